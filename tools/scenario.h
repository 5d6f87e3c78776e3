// The scenario directory of the local management server: what it serves to agents and where it
// records what they send. Every answer is computed from the files at the moment of the request,
// so an operator can edit the directory while the server runs.
//
//   executions.json        served once as the answer to "/api/agent/execution-check", then
//                          renamed to executions.served.json (no file: {"executions":[]})
//   pending-unblocks.json  served on every "/api/blocklist/pending-unblocks" until a
//                          confirmation names an entry's id, which removes that entry
//   files/                 the managed files, mirroring their absolute paths on the host:
//                          files/etc/app.conf is the server's copy of /etc/app.conf (a link
//                          is offered only when it leads inside the scenario)
//   post-update.json       {"<target path>": "<command>", ...}: the post-update command
//                          sent with a file's update
//   received.log           every report and confirmation received, one line each
//   signed/                a signed scenario (instruction_key): signed/<answer>.json served
//                          as it is with the headers of signed/<answer>.json.sig (written by
//                          kestro-sign), for <answer> execution-check, pending-unblocks,
//                          list-files and get-updates; the server never holds the key
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mgmt {

// The status and JSON body of an answer, and its entity tag when it has one (sent as ETag).
struct Reply {
    Reply(int status, std::string body, std::string etag = "")
        : status(status), body(std::move(body)), etag(std::move(etag)) {}
    int status;
    std::string body;
    std::string etag;
    std::vector<std::pair<std::string, std::string>> headers;  // a signed answer's X-Kestro-*
};

// Whether an If-None-Match value names the entity tag: "*", or a comma-separated list of tags
// compared weakly (a W/ prefix on either side is ignored), as a cache revalidating does.
bool ifNoneMatchHolds(const std::string& ifNoneMatch, const std::string& etag);

// The body with backslashes, control bytes and DEL escaped, so that it fits on one log line.
std::string oneLine(const std::string& body);

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, now.
std::string timestamp();

class Scenario {
  public:
    // note receives remarks meant for the operator's console (served, removed, skipped ...).
    Scenario(std::string dir, std::function<void(const std::string&)> note);

    // Problems found in the directory, one message each. Fatal ones make the server refuse to
    // start (post-update.json that is not an object of strings); the rest are warnings.
    struct Findings {
        std::vector<std::string> fatal;
        std::vector<std::string> warnings;
    };
    Findings check();

    Reply executionCheck();
    Reply pendingUnblocks();
    // The list with a strong ETag (the quoted SHA-1 of the body); 304 with no body when
    // ifNoneMatch (the request's If-None-Match, "" when absent) names the list as it is now.
    Reply listFiles(const std::string& ifNoneMatch = "");
    Reply getUpdates(const std::string& requestBody);
    // remote is the peer's address, written into received.log with the path and body.
    Reply report(const std::string& remote, const std::string& path, const std::string& body);
    Reply confirmUnblock(const std::string& remote, const std::string& body);

    const std::string& dir() const { return dir_; }
    // Whether the directory holds signed/: then the four answers the agent acts on are the
    // signed documents, served unchanged.
    bool isSigned() const;

  private:
    struct ManagedFile {
        std::string content;
        std::string hash;
    };
    // Target path -> server copy. Files that cannot travel in a JSON string are left out (noted).
    std::map<std::string, ManagedFile> managedFiles();
    // Target path -> command; throws std::runtime_error with a readable message when malformed.
    std::map<std::string, std::string> postUpdateCommands() const;
    void record(const std::string& remote, const std::string& path, const std::string& body);
    void noteOnce(const std::string& key, const std::string& message);
    // signed/<name>.json with the headers of its .sig; none when the scenario is unsigned or
    // that document is missing (then the unsigned answer is served, which an agent refuses).
    std::optional<Reply> signedReply(const std::string& name);
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::function<void(const std::string&)> note_;
    std::mutex mutex_;
    std::set<std::string> noted_;
};

}  // namespace mgmt
