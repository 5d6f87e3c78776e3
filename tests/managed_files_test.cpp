/*
 * Checks the managed-files stage piece by piece and then end to end against a test server. Data
 * moves in one direction: parseTrackedFiles turns the server's list into path and hash pairs,
 * collectChangedPaths hashes the local files and keeps the paths that differ, fetchConfigUpdates
 * posts that set, and applyConfigUpdates writes the returned entries and then runs their commands.
 * The tests share the global logFilePath, which the fixtures point into a temporary directory and
 * the table tests point elsewhere for each case, because much of the behaviour is pinned by exact
 * log lines. Several tests change owners, switch user or mount a file system, so they need root.
 */
#include "managed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "config.h"
#include "file_writer.h"
#include "kestro-agent.h"
#include "log.h"
#include "server_api.h"
#include "support/harness.h"

using nlohmann::json;
using testing_support::FakeTools;
using testing_support::Firewall;
using testing_support::readFile;
using testing_support::runInChild;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

// SHA-1 of zero bytes. It is what an empty file gives, and is distinct from the empty string that
// hashFile returns for a path it can't open.
const char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const char kListFiles[] = "/api/agent/list-files";
const char kGetUpdates[] = "/api/agent/get-updates";

// Keeps the order of the remaining entries, so a test can still pin the sequence of INFO, WARNING
// and ERROR lines without spelling out the chatter between them.
std::vector<std::string> withoutDebug(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test: an entry that mentions DEBUG further along is kept.
        if (entry.rfind("DEBUG ", 0) != 0) kept.push_back(entry);
    }
    return kept;
}

// Names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." but returns other dot names, so a temporary file left
    // behind by a write shows up in the comparisons that use this.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory order is unspecified; without the sort, comparisons with a fixed list would depend
    // on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

// The hash is taken as json and not as a string so that tests can pass a wrong type, such as the
// number 40. Many callers pass "h": no digest equals it, so the entry counts as changed and gets
// written. The result has no post_update_command member at all, which is a different shape from
// one that is null.
json entry(const std::string& path, const std::string& content, const json& hash) {
    return {{"target_path", path}, {"content", content}, {"hash", hash}};
}

// Adds the command as json for the same reason as the hash: nullptr and "" are both valid
// arguments, and tests use them to show that neither yields a command.
json entry(const std::string& path, const std::string& content, const json& hash,
           const json& command) {
    json e = entry(path, content, hash);
    e["post_update_command"] = command;
    return e;
}

// The log goes to a file of the test's own.
class LogInTempDir : public testing::Test {
  protected:
    // Reads the global at the time of the call, so after a test assigns a new logFilePath this
    // returns the entries of the new file and not those of agent.log.
    std::vector<std::string> log() const { return testing_support::logEntries(logFilePath); }
    std::string rawLog() const { return readFile(logFilePath); }

    // Must stay declared before logFile_, whose initializer calls dir.file(). Members are
    // destroyed in reverse order, so the log redirection ends while the directory object still
    // exists.
    TempDir dir;

  private:
    // The log lies inside the test's own directory, which is why agent.log appears in the expected
    // directory listings.
    testing_support::ScopedLogFile logFile_{dir.file("agent.log")};
};

// Adds nothing to the base; the separate names only give each group of tests its own suite in the
// output and in test filters.
class TrackedFiles : public LogInTempDir {};
class UpdateFetch : public LogInTempDir {};

// Post-update commands are recorded through the runner seam: none reaches a shell.
class UpdateApply : public LogInTempDir {
  protected:
    // Holds the commands in the order the runner got them. Nothing clears it during a test, so one
    // emptiness check after a loop over cases speaks for the whole loop.
    std::vector<std::string> ran;
    // Stands in for runCommand and reports success for whatever it is given. It captures the
    // fixture's this pointer, so it may be used only while the fixture lives. The bool argument is
    // ignored.
    const CommandRunner record = [this](const std::string& command, bool) {
        ran.push_back(command);
        return true;
    };
};

// The whole stage runs its post-update commands through runCommand, into a fake csf that
// records its calls.
class ManagedFilesStage : public LogInTempDir {
  protected:
    // Runs before each test body, so the fake csf can be found by name by the time a command gets
    // to the shell.
    void SetUp() override { tools.installOnPath(); }
    FakeTools tools{Firewall::Csf};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fingerprints

TEST(HashFile, KnownDigestsOfFilesAndBytes) {
    // The last case passes its length, 7, because building a string from the bare literal would
    // stop at the zero byte and hash only the first three bytes.
    static const struct {
        std::string content;
        const char* sha1;
    } cases[] = {
        {"", kEmptySha1},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Line feeds, carriage returns and a zero byte are hashed as they are stored.
        {std::string("a\r\n\0b\n\r", 7), "73fc1a434c48303db0c04633ebc493481025cb28"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.file("f"), c.content);
        EXPECT_EQ(hashFile(dir.file("f")), c.sha1) << c.content.size() << " bytes";
        // Both functions are held to the same published digests. Later tests compute the
        // fingerprints they expect with sha1Hex, and that is sound only while it agrees with
        // hashFile.
        EXPECT_EQ(sha1Hex(c.content), c.sha1) << c.content.size() << " bytes";
    }
}

// A mistake at the edge of a read would lose or repeat bytes, and a single size would not reveal
// it. Each size is therefore hashed from disk and compared with sha1Hex over the same bytes in
// memory. The largest, 3 * 65536 + 1 = 196609, takes three full 64 KiB reads and leaves one byte
// for a fourth.
TEST(HashFile, ChunkBoundaries) {
    // Around the 64 KiB read and two of them, and sizes that were boundaries of smaller reads.
    for (size_t size : {8191u, 8192u, 8193u, 65535u, 65536u, 65537u, 131071u, 131072u, 131073u,
                        3u * 65536u + 1u}) {
        std::string content(size, '\0');
        // Every byte value turns up, zero, CR and LF included, and no chunk equals another.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
        TempDir dir;
        writeFile(dir.file("f"), content);
        EXPECT_EQ(hashFile(dir.file("f")), sha1Hex(content)) << size << " bytes";
    }
}

// The result is an empty string, not kEmptySha1, so a caller can tell a file that isn't there from
// one that is there but empty. The comparison with the server's hashes depends on this difference.
TEST(HashFile, UnopenablePathsGiveEmptyString) {
    TempDir dir;
    writeFile(dir.file("x"), "x");
    EXPECT_EQ(hashFile(dir.file("missing")), "");
    EXPECT_EQ(hashFile(""), "");
    // A zero byte must not cut the path down to an existing file.
    EXPECT_EQ(hashFile(dir.file("x") + std::string(1, '\0') + "y"), "");
}

TEST(HashFile, UnreadableFileGivesEmptyString) {
    TempDir dir;
    // The other user must be able to search the directory, so that the refusal comes from the
    // file's own mode 0000.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    writeFile(dir.file("secret"), "s");
    ASSERT_EQ(chmod(dir.file("secret").c_str(), 0000), 0);
    // Root reads anything, so the check runs as nobody.
    int pipeFds[2];
    // The child's result comes back through a pipe, since changes to variables in the child are
    // not seen here. The pipe has to exist before the child starts.
    ASSERT_EQ(pipe(pipeFds), 0);
    int code = runInChild([&] {
        // The group goes first: once the user ID is no longer root's, the process may not change
        // its group. Code 2 tells a failed switch from a failed write, which gives 3.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        // The bar makes the expected answer one byte long. An empty hash alone would look the same
        // as a child that wrote nothing.
        std::string hash = hashFile(dir.file("secret")) + "|";
        return write(pipeFds[1], hash.data(), hash.size()) == static_cast<ssize_t>(hash.size()) ? 0
                                                                                                : 3;
    });
    // While this process holds the write end open, read() would wait forever if the child ended
    // without writing. With it closed, the read returns 0 in that case.
    close(pipeFds[1]);
    char buffer[64] = {};
    ssize_t got = read(pipeFds[0], buffer, sizeof buffer - 1);
    close(pipeFds[0]);
    ASSERT_EQ(code, 0);
    // read() returns -1 on error, which must not become a huge unsigned length in the string
    // constructor; a failure is treated as no bytes and fails the comparison.
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "|");
}

// Linux lets a directory be opened for reading but gives no bytes from it, so the digest is that
// of no content. EntriesWrittenUnchangedSkippedAndFailed sees the same value logged as the current
// hash of "adir".
TEST(HashFile, DirectoryHashesAsEmptyContent) {
    TempDir dir;
    EXPECT_EQ(hashFile(dir.path()), kEmptySha1);
}

// ---------------------------------------------------------------------------------------------
// Tracked-file list

TEST_F(TrackedFiles, ParseEchoesDocumentOnlyWithDebug) {
    // The members are out of order and the text has outer blanks, a null and a two-byte UTF-8
    // letter. The expected echo is a fresh dump of the parsed document and not the received text:
    // keys sorted, four spaces of indent, the letter unescaped and the outer blanks gone.
    const std::string body =
        " {\"zeta\": 1, \"tracked_files\": {\"/b\": \"x\", \"/a\": null}, "
        "\"name\": \"caf\xc3\xa9\"} \n";
    using Files = std::map<std::string, std::optional<std::string>>;
    TrackedFileList quiet = parseTrackedFiles(body, false);
    EXPECT_EQ(quiet.kind, TrackedFileList::Kind::List);
    // A null hash is kept as an entry without a value, not dropped, so that its path can still
    // count as changed later.
    EXPECT_EQ(quiet.files, (Files{{"/a", std::nullopt}, {"/b", "x"}}));
    EXPECT_TRUE(log().empty());

    TrackedFileList loud = parseTrackedFiles(body, true);
    EXPECT_EQ(loud.files, quiet.files);
    EXPECT_EQ(log(), std::vector<std::string>{"DEBUG Received tracked files: {\n"
                                              "    \"name\": \"caf\xc3\xa9\",\n"
                                              "    \"tracked_files\": {\n"
                                              "        \"/a\": null,\n"
                                              "        \"/b\": \"x\"\n"
                                              "    },\n"
                                              "    \"zeta\": 1\n"
                                              "}"});
}

TEST_F(TrackedFiles, EmptyBodyIsAParseError) {
    // A body of zero bytes is a failed fetch and not an empty list. Treating it as a list would
    // hide a broken answer as "nothing to do". The quoted response at the end of the log line is
    // empty too.
    EXPECT_TRUE(parseTrackedFiles("", false).kind == TrackedFileList::Kind::Missing);
    EXPECT_EQ(log(),
              std::vector<std::string>{
                  "ERROR JSON parsing error: [json.exception.parse_error.101] parse error at "
                  "line 1, column 1: syntax error while parsing value - unexpected end "
                  "of input; expected '[', '{', or a literal | Response: "});
}

TEST_F(TrackedFiles, ParseErrorsQuoteTheFirst100Bytes) {
    const std::string longText = "<html>" + std::string(294, 'x');
    const std::string bodies[] = {
        longText,                 // 300 bytes that are no JSON
        "{\"a\": 1} // comment",  // comments are refused
        "/* c */ {}",
        "{} {}",              // text after the value
        "{\"a\": \"\xff\"}",  // no UTF-8
        "{\"a\": [1, 2}",
    };
    for (const auto& body : bodies) {
        // Each case gets a log of its own by removing the file of the case before; otherwise the
        // count of one line below would see earlier errors. The result of remove() is ignored
        // because there is no file on the first pass. Other table tests do the same.
        logFilePath = dir.file("parse.log");
        std::remove(logFilePath.c_str());
        // The echo is switched on, yet just one line is expected below: a body that doesn't parse
        // leaves no document to show.
        EXPECT_EQ(parseTrackedFiles(body, true).kind, TrackedFileList::Kind::Missing) << body;
        auto lines = testing_support::readLog(logFilePath);
        ASSERT_EQ(lines.size(), 1u) << body;
        EXPECT_EQ(lines[0].level, "ERROR");
        const std::string prefix = "JSON parsing error: [json.exception.parse_error.";
        // For the 300-byte body this is "<html>" and 94 of the x's. Bodies shorter than 100 bytes
        // are quoted whole.
        const std::string suffix = " | Response: " + body.substr(0, 100);
        const std::string& message = lines[0].message;
        // Only the start and the end of the message are pinned. The part between them is the JSON
        // library's wording, which differs from case to case.
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
        // The lengths are unsigned, so in a message shorter than the suffix the subtraction below
        // would wrap around and substr would throw. Hence ASSERT and not EXPECT.
        ASSERT_GE(message.size(), suffix.size());
        EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
    }
}

TEST_F(TrackedFiles, ParseErrorInALargeBrokenBodyStaysShort) {
    // Cut short inside a string: the library's message quotes the whole token read so far.
    const std::string body = "{\"tracked_files\": {\"/etc/x\": \"" + std::string(1 << 20, 'k');
    EXPECT_EQ(parseTrackedFiles(body, false).kind, TrackedFileList::Kind::Missing);
    auto lines = testing_support::readLog(logFilePath);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& message = lines[0].message;
    // Quoting the unfinished string in full would take over a megabyte. The limit leaves room for
    // a shortened library message and the 100 quoted bytes of the body.
    EXPECT_LT(message.size(), 1300u);
    // The error is reported one past the last byte. The text before the k's is 30 bytes long, so
    // the body has 30 + 1048576 = 1048606 bytes and the column is 1048607.
    const std::string head =
        "JSON parsing error: [json.exception.parse_error.101] parse error at "
        "line 1, column " +
        std::to_string(body.size() + 1) +
        ": syntax error while parsing value - invalid string: missing "
        "closing quote; last read: '\"kkk";
    EXPECT_EQ(message.compare(0, head.size(), head), 0) << message.substr(0, 200);
    // The tail begins after the number of omitted bytes, and the search below ends before it, so
    // the test shows that a count is given without fixing its value or the exact place of the cut.
    const std::string tail = " more bytes) | Response: " + body.substr(0, 100);
    ASSERT_GT(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    EXPECT_NE(message.find("kkk... ("), std::string::npos);
}

// Comparing the header lists with one-element vectors also catches a header that is sent twice,
// for example by a default and an explicit Content-Type.
TEST_F(TrackedFiles, FetchSendsGetWithStandardHeadersAndJsonType) {
    TestServer server;
    server.respond(kListFiles, 200, "{\"tracked_files\": {\"/etc/x\": \"abc\"}}");
    TrackedFileList result = fetchTrackedFiles("localhost", "tok-123", false);
    EXPECT_EQ(result.files, (std::map<std::string, std::optional<std::string>>{{"/etc/x", "abc"}}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kListFiles);
    EXPECT_EQ(requests[0].headerValues("Token"), std::vector<std::string>{"tok-123"});
    EXPECT_EQ(requests[0].headerValues("Content-Type"),
              std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].headerValues("Accept"), std::vector<std::string>{"application/json"});
    // The debug argument is false and the DEBUG line is expected all the same: the argument
    // governs the echo of the received document, not whether lines of that level are written.
    EXPECT_EQ(log(), std::vector<std::string>{"DEBUG Requesting tracked files from: localhost"});
}

TEST_F(TrackedFiles, FetchFailuresGiveNull) {
    // The status is judged before the body: 500 fails although its body is a well-formed list, and
    // 204 fails although it is a success code. A 200 helps only if the body parses.
    static const struct {
        bool serverUp;
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {false, 0, "",
         "ERROR Failed to fetch tracked files from localhost (no response from server)"},
        {true, 204, "", "ERROR HTTP error 204 while fetching tracked files from localhost"},
        {true, 500, "{\"tracked_files\": {}}",
         "ERROR HTTP error 500 while fetching tracked files from localhost"},
        {true, 200, "tracked",
         "ERROR JSON parsing error: [json.exception.parse_error.101] parse error at line 1, "
         "column 3: syntax error while parsing value - invalid literal; last read: 'tra' | "
         "Response: tracked"},
    };
    for (const auto& c : cases) {
        logFilePath = dir.file("fetch.log");
        std::remove(logFilePath.c_str());
        // Declared inside the loop so that a server lives for one case only. The first case has
        // none, and the request must find nobody listening.
        std::unique_ptr<TestServer> server;
        if (c.serverUp) {
            server = std::make_unique<TestServer>();
            server->respond(kListFiles, c.status, c.body);
        }
        EXPECT_EQ(fetchTrackedFiles("localhost", "t", false).kind, TrackedFileList::Kind::Missing)
            << c.error;
        // The order matters: the announcement of the request, then the transport's own warning
        // when there was no connection, and last the reason why the fetch as a whole failed.
        std::vector<std::string> expected = {"DEBUG Requesting tracked files from: localhost"};
        if (!c.serverUp) {
            expected.push_back(
                "WARNING Request failed: GET https://localhost/api/agent/list-files: "
                "connection refused");
        }
        expected.push_back(c.error);
        EXPECT_EQ(log(), expected);
    }
}

TEST_F(TrackedFiles, ChangedPathsAreTheFilesThatDiffer) {
    writeFile(dir.file("same"), "same\n");
    writeFile(dir.file("other"), "mine\n");
    writeFile(dir.file("upper"), "up\n");
    writeFile(dir.file("null"), "n");
    writeFile(dir.file("number"), "n");
    std::string upper = sha1Hex("up\n");
    // The digest is right apart from its letter case, and the path is still expected among the
    // changed ones: hashes are compared byte for byte.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Only "same" and "missing-empty" are left out of the result. The null and the number can
    // match no digest, so their files count as changed. "missing" expects the digest of empty
    // content, but an absent file fingerprints as an empty string, so it differs as well.
    json list = {{"tracked_files",
                  {{dir.file("same"), sha1Hex("same\n")},
                   {dir.file("other"), sha1Hex("theirs\n")},
                   {dir.file("upper"), upper},
                   {dir.file("null"), nullptr},
                   {dir.file("number"), 5},
                   {dir.file("missing"), sha1Hex("")},
                   {dir.file("missing-empty"), ""}}},
                 {"ignored", 1}};
    // A missing file fingerprints as "", so a "" expectation is met by it.
    EXPECT_EQ(collectChangedPaths(parseTrackedFiles(list.dump(), false)),
              (std::set<std::string>{dir.file("missing"), dir.file("null"), dir.file("number"),
                                     dir.file("other"), dir.file("upper")}));
    EXPECT_TRUE(log().empty());
}

TEST_F(TrackedFiles, ChangedPathsOfEveryListShape) {
    // No digest is "0", so the /etc paths count as changed whether or not the machine running the
    // test has such files. Without a tracked_files member, or with a null one, the list has no
    // entries and nothing has changed.
    static const struct {
        const char* list;
        std::set<std::string> changed;
    } cases[] = {
        {"{\"tracked_files\": {}}", {}},
        {"{\"files\": {\"/etc/x\": \"0\"}}", {}},
        {"{\"tracked_files\": null}", {}},
        {"{\"tracked_files\": {\"/etc/b\": \"0\", \"/etc/B\": \"0\", \"/etc/a\": \"0\"}}",
         {"/etc/B", "/etc/a", "/etc/b"}},
        // An array is walked by element positions; a lone value is one member with no path.
        {"{\"tracked_files\": [\"a\", \"b\", null]}", {"0", "1", "2"}},
        {"{\"tracked_files\": \"0123\"}", {""}},
        {"{\"tracked_files\": 7}", {""}},
        {"{\"tracked_files\": false}", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collectChangedPaths(parseTrackedFiles(c.list, false)), c.changed) << c.list;
    }
    // Pins the byte order of the set: 'B' is 0x42 and 'a' is 0x61, so capitals come first. The
    // update request lists its files in this same order.
    std::set<std::string> order = collectChangedPaths(parseTrackedFiles(cases[3].list, false));
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.end()),
              (std::vector<std::string>{"/etc/B", "/etc/a", "/etc/b"}));
}

// A document whose root is the wrong type throws instead of giving Kind::Missing. In the agent the
// exception ends the whole check cycle; ShapeErrorsEndTheCycleThroughItsHandler shows how it is
// logged.
TEST_F(TrackedFiles, ListThatIsNoObjectIsATypeError) {
    for (const char* list :
         {"[{\"tracked_files\": {}}]", "[1]", "\"tracked_files\"", "3", "true"}) {
        EXPECT_THROW(collectChangedPaths(parseTrackedFiles(list, false)), json::type_error) << list;
    }
}

// ---------------------------------------------------------------------------------------------
// Update request

TEST_F(UpdateFetch, EmptySetSendsNoRequest) {
    // The server runs although it has no answer prepared, so that a request sent by mistake would
    // be recorded and fail the test, not vanish in a refused connection.
    TestServer server;
    EXPECT_TRUE(fetchConfigUpdates("localhost", "t", {}, true).is_null());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log(), std::vector<std::string>{"INFO No updates required. Skipping request."});
}

TEST_F(UpdateFetch, PostsCompactBodyInByteOrder) {
    TestServer server;
    const std::string answer = "{\"configs\": []}";
    server.respond(kGetUpdates, 200, answer);
    // The paths are given out of order on purpose. The set sorts them, and both the compact body
    // and the indented log copy must show the sorted order, which keeps equal sets of files giving
    // equal requests.
    json result = fetchConfigUpdates("localhost", "tok", {"/etc/b", "/etc/B", "/etc/a"}, false);
    EXPECT_EQ(result, json::parse(answer));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kGetUpdates);
    EXPECT_EQ(requests[0].body, "{\"files\":[\"/etc/B\",\"/etc/a\",\"/etc/b\"]}");
    EXPECT_EQ(requests[0].headerValues("Content-Type"),
              std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].headerValues("Token"), std::vector<std::string>{"tok"});
    EXPECT_EQ(log(), std::vector<std::string>{"DEBUG Requesting updates for files: {\n"
                                              "    \"files\": [\n"
                                              "        \"/etc/B\",\n"
                                              "        \"/etc/a\",\n"
                                              "        \"/etc/b\"\n"
                                              "    ]\n"
                                              "}"});
}

TEST_F(UpdateFetch, FailuresGiveNull) {
    const std::string longBody(300, '#');
    // The library's "last read" excerpt, which is part of the invalid-literal error in
    // FetchFailuresGiveNull, is missing from the one here, and the size stands where the response
    // would be quoted: 300 '#' bytes become "<300 bytes>". A 204 is an error even with a body that
    // parses.
    static const struct {
        bool serverUp;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {false, 0, "", "ERROR Failed to fetch updates from localhost (no response from server)"},
        {true, 204, "{}", "ERROR HTTP error 204 while fetching updates from localhost"},
        {true, 401, "", "ERROR HTTP error 401 while fetching updates from localhost"},
        // An update response carries managed content: its parse errors quote none of it.
        {true, 200, "",
         "ERROR JSON parsing error: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal | Response: <0 bytes>"},
        {true, 200, longBody,
         "ERROR JSON parsing error: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - invalid literal | Response: <300 bytes>"},
    };
    for (const auto& c : cases) {
        logFilePath = dir.file("fetch.log");
        std::remove(logFilePath.c_str());
        std::unique_ptr<TestServer> server;
        if (c.serverUp) {
            server = std::make_unique<TestServer>();
            server->respond(kGetUpdates, c.status, c.body);
        }
        EXPECT_TRUE(fetchConfigUpdates("localhost", "t", {"/x"}, false).is_null()) << c.error;
        // Drops the line that announces the request, which is the same for each case, so that only
        // the failure lines are compared.
        auto lines = withoutDebug(log());
        std::vector<std::string> expected = {c.error};
        if (!c.serverUp) {
            // The transport's warning goes in front because it is logged while the request is
            // made, before the caller reports the missing response.
            expected.insert(expected.begin(),
                            "WARNING Request failed: POST https://localhost/api/agent/get-updates: "
                            "connection refused");
        }
        // A refused token gets a second line that names the configuration file in use. It follows
        // the general HTTP error, and the other statuses in the table don't get it.
        if (c.status == 401) {
            expected.push_back("WARNING The server refused the token (401); check auth_token in " +
                               configFilePath);
        }
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(UpdateFetch, DebugEchoShowsContentSizesOnly) {
    // Masking covers string content in the direct members of "configs", whether that is an array
    // or an object. The size counts the decoded bytes: "s3cret", a line feed and "pass" make 11,
    // and the single escaped letter makes 2 in UTF-8. A number, a loose string, a content member
    // at the top level and a root that is an array are shown as they came.
    static const struct {
        const char* body;
        const char* echoed;
    } cases[] = {
        {"{\"content\": \"top\", \"configs\": ["
         "{\"target_path\": \"/x\", \"content\": \"s3cret\\npass\", \"hash\": \"h\", "
         "\"post_update_command\": null},"
         "{\"target_path\": \"/y\", \"content\": \"\\u00e9\", \"hash\": \"h2\"},"
         "{\"target_path\": \"/z\", \"content\": 7},"
         "\"loose\"]}",
         "Received config updates: {\n"
         "    \"configs\": [\n"
         "        {\n"
         "            \"content\": \"<11 bytes>\",\n"
         "            \"hash\": \"h\",\n"
         "            \"post_update_command\": null,\n"
         "            \"target_path\": \"/x\"\n"
         "        },\n"
         "        {\n"
         "            \"content\": \"<2 bytes>\",\n"
         "            \"hash\": \"h2\",\n"
         "            \"target_path\": \"/y\"\n"
         "        },\n"
         "        {\n"
         "            \"content\": 7,\n"
         "            \"target_path\": \"/z\"\n"
         "        },\n"
         "        \"loose\"\n"
         "    ],\n"
         "    \"content\": \"top\"\n"
         "}"},
        {"{\"configs\": {\"k\": {\"content\": \"s3cret\"}}}",
         "Received config updates: {\n"
         "    \"configs\": {\n"
         "        \"k\": {\n"
         "            \"content\": \"<6 bytes>\"\n"
         "        }\n"
         "    }\n"
         "}"},
        {"[{\"content\": \"open\"}]",
         "Received config updates: [\n"
         "    {\n"
         "        \"content\": \"open\"\n"
         "    }\n"
         "]"},
    };
    for (const auto& c : cases) {
        logFilePath = dir.file("debug.log");
        std::remove(logFilePath.c_str());
        json document = parseConfigUpdates(c.body, true);
        // Only the echo is masked; the entries keep their content, and the stage keeps nothing
        // beside "configs" but the shape of the rest.
        json full = json::parse(c.body);
        EXPECT_EQ(document.type(), full.type());
        // Indexing an array by name would throw a type error, so the third case compares the types
        // only.
        if (full.is_object()) {
            EXPECT_EQ(document["configs"], full["configs"]);
        }
        EXPECT_EQ(log(), std::vector<std::string>{std::string("DEBUG ") + c.echoed});
        // Searches the raw file and not just the parsed entries, so that a secret can't slip
        // through in text that the entry reader might drop or change.
        EXPECT_EQ(rawLog().find("s3cret"), std::string::npos);
    }
    logFilePath = dir.file("quiet.log");
    EXPECT_FALSE(parseConfigUpdates(cases[0].body, false).is_null());
    EXPECT_TRUE(log().empty());
}

// ---------------------------------------------------------------------------------------------
// Update application

TEST_F(UpdateApply, ResponseShapes) {
    const std::string none = "INFO No config updates needed. Skipping processing.";
    const std::string processing = "DEBUG Processing received config updates...";
    const std::string invalid = "WARNING Skipping invalid config update. Missing required fields.";
    // There are three outcomes. A null or an empty document is passed over in silence. A document
    // with no entries, because "configs" is absent, null or an empty container, gives one INFO
    // line. The rest is processed: a lone value, even an empty string, is walked as one member and
    // fails as an invalid entry. The last case has five bad members and so gives five warnings.
    const struct {
        const char* updates;
        std::vector<std::string> log;
    } cases[] = {
        {"null", {}},
        {"{}", {}},
        {"[]", {}},
        {"[1]", {none}},
        {"\"configs\"", {none}},
        {"{\"other\": 1}", {none}},
        {"{\"configs\": null}", {none}},
        {"{\"configs\": []}", {none}},
        {"{\"configs\": {}}", {none}},
        {"{\"configs\": \"\"}", {processing, invalid}},
        {"{\"configs\": 5}", {processing, invalid}},
        {"{\"configs\": [null, [], {\"content\": \"x\", \"hash\": \"h\"}, "
         "{\"target_path\": \"/x\", \"hash\": \"h\"}, {\"target_path\": \"/x\", \"content\": "
         "\"c\"}]}",
         {processing, invalid, invalid, invalid, invalid, invalid}},
    };
    for (const auto& c : cases) {
        logFilePath = dir.file("shape.log");
        std::remove(logFilePath.c_str());
        applyConfigUpdates(json::parse(c.updates), false, record);
        EXPECT_EQ(log(), c.log) << c.updates;
    }
    EXPECT_TRUE(ran.empty());
}

TEST_F(UpdateApply, EntriesWrittenUnchangedSkippedAndFailed) {
    writeFile(dir.file("same.conf"), "local\n");
    fs::create_directory(dir.file("adir"));
    const std::string nul = dir.file("nul") + std::string(1, '\0') + "x";
    const std::string nulLogged = dir.file("nul") + "\\x00x";  // as the log shows it
    // One entry for each way through the loop: new file, unchanged file, empty content, empty
    // path, no parent directory, target that is a directory, no hash, absent file whose expected
    // hash is "", and a path with a zero byte. same.conf carries other content than its hash
    // describes and is still skipped, because the decision compares the hash with the local file
    // only.
    json updates = {
        {"configs",
         json::array({
             entry(dir.file("new.conf"), "fresh\n", sha1Hex("fresh\n"), "csf -r"),
             entry(dir.file("same.conf"), "server copy\n", sha1Hex("local\n"), "csf -unused"),
             entry(dir.file("empty.conf"), "", "h", "csf -unused"),
             entry("", "content", "h", "csf -unused"),
             entry(dir.file("nodir/x.conf"), "x", "h", "csf -q"),
             entry(dir.file("adir"), "x", "h"),
             {{"target_path", dir.file("nohash")}, {"content", "x"}},
             entry(dir.file("missing"), "x", ""),
             entry(nul, "x", "h"),
         })}};
    applyConfigUpdates(updates, false, record);

    // The check for empty values comes before the file is looked at, so these two entries have no
    // "Checking file" lines in the expected log.
    const std::string empty = "WARNING Skipping config update with empty path or content.";
    EXPECT_EQ(
        log(),
        (std::vector<std::string>{
            "DEBUG Processing received config updates...",
            "DEBUG Checking file: " + dir.file("new.conf"),
            "DEBUG Current Hash: ",
            "DEBUG New Hash: " + sha1Hex("fresh\n"),
            "INFO Updated " + dir.file("new.conf"),
            "DEBUG Checking file: " + dir.file("same.conf"),
            "DEBUG Current Hash: " + sha1Hex("local\n"),
            "DEBUG New Hash: " + sha1Hex("local\n"),
            "INFO No changes detected for " + dir.file("same.conf") + ". Skipping update.",
            empty,
            empty,
            "DEBUG Checking file: " + dir.file("nodir/x.conf"),
            "DEBUG Current Hash: ",
            "DEBUG New Hash: h",
            "ERROR Failed to write to " + dir.file("nodir/x.conf") + ": No such file or directory",
            "DEBUG Checking file: " + dir.file("adir"),
            "DEBUG Current Hash: " + std::string(kEmptySha1),
            "DEBUG New Hash: h",
            "ERROR Failed to write to " + dir.file("adir") + ": Is a directory",
            "WARNING Skipping invalid config update. Missing required fields.",
            "DEBUG Checking file: " + dir.file("missing"),
            "DEBUG Current Hash: ",
            "DEBUG New Hash: ",
            "INFO No changes detected for " + dir.file("missing") + ". Skipping update.",
            "DEBUG Checking file: " + nulLogged,
            "DEBUG Current Hash: ",
            "DEBUG New Hash: h",
            "ERROR Failed to write to " + nulLogged + ": Invalid argument",
            // A failed write still has its command run.
            "INFO Executing post-update command: csf -q",
            "INFO Executing post-update command: csf -r",
        }));
    EXPECT_EQ(readFile(dir.file("new.conf")), "fresh\n");
    EXPECT_EQ(readFile(dir.file("same.conf")), "local\n");
    // Entries that were skipped add no command, so "csf -unused" never appears. The order is that
    // of the command strings and not of the entries: "csf -r" belongs to the first entry and runs
    // last.
    EXPECT_EQ(ran, (std::vector<std::string>{"csf -q", "csf -r"}));
    // The listing shows as well that the failed writes left no temporary file beside their
    // targets.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"adir", "agent.log", "new.conf", "same.conf"}));
    EXPECT_TRUE(fs::is_empty(dir.file("adir")));
}

TEST_F(UpdateApply, DistinctCommandsRunInByteOrderAfterAllEntries) {
    // This command isn't one the guard lets through, yet it is expected in the list of the
    // recording runner: applying the updates hands over what it collected, and the refusal is the
    // job of runCommand.
    const std::string refused = "touch " + dir.file("ran");
    json updates = {{"configs", json::array({
                                    entry(dir.file("a"), "a", "h", "csf B"),
                                    entry(dir.file("b"), "b", "h", "csf A"),
                                    entry(dir.file("c"), "c", "h", "csf B"),
                                    entry(dir.file("d"), "d", "h", nullptr),
                                    entry(dir.file("e"), "e", "h", ""),
                                    entry(dir.file("f"), "f", "h", refused),
                                })}};
    // Six entries give three commands: "csf B" is named twice and runs once, while the null and
    // the empty string count as no command. "csf A" runs first although it was listed second.
    applyConfigUpdates(updates, false, record);

    EXPECT_EQ(withoutDebug(log()), (std::vector<std::string>{
                                       "INFO Updated " + dir.file("a"),
                                       "INFO Updated " + dir.file("b"),
                                       "INFO Updated " + dir.file("c"),
                                       "INFO Updated " + dir.file("d"),
                                       "INFO Updated " + dir.file("e"),
                                       "INFO Updated " + dir.file("f"),
                                       "INFO Executing post-update command: csf A",
                                       "INFO Executing post-update command: csf B",
                                       "INFO Executing post-update command: " + refused,
                                   }));
    EXPECT_EQ(ran, (std::vector<std::string>{"csf A", "csf B", refused}));
}

TEST_F(UpdateApply, ObjectConfigsApplyInNameOrderAndSeeEarlierWrites) {
    const std::string path = dir.file("f");
    // JSON objects keep their members sorted by name, so the entries are applied as a, b, c. Entry
    // a creates the file, b replaces "first" and reports the old content as kept, and c finds that
    // the file already has the hash of "second" and is skipped.
    json updates = {{"configs",
                     {{"b", entry(path, "second", sha1Hex("second"))},
                      {"a", entry(path, "first", sha1Hex("first"))},
                      {"c", entry(path, "second", sha1Hex("second"))}}}};
    applyConfigUpdates(updates, false, record);
    EXPECT_EQ(withoutDebug(log()),
              (std::vector<std::string>{
                  "INFO Updated " + path,
                  "INFO Updated " + path,
                  "INFO Previous content of " + path + " kept as " + sha1Hex("first"),
                  "INFO No changes detected for " + path + ". Skipping update.",
              }));
    EXPECT_EQ(readFile(path), "second");
}

// An entry for a file written further up the same response, hundreds of entries apart, sees
// that write as the file's content, as it would one entry at a time.
TEST_F(UpdateApply, ALaterEntryForAFileSeesItsEarlierWriteFarApart) {
    const std::string path = dir.file("f");
    writeFile(path, "old");
    json configs = json::array({entry(path, "new", sha1Hex("new"))});
    for (int i = 0; i < 600; ++i) {
        std::string other = dir.file("g" + std::to_string(i));
        configs.push_back(entry(other, "x", sha1Hex("x")));
    }
    // If the earlier write were still pending and went unseen, the file would seem to hold "old"
    // already, this entry would be skipped, and "new" would be left behind. Two "Updated" lines
    // prove that both writes took place.
    configs.push_back(entry(path, "old", sha1Hex("old")));
    applyConfigUpdates({{"configs", configs}}, false, record);
    EXPECT_EQ(readFile(path), "old");
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Updated " + path), 2);
}

TEST_F(UpdateApply, MalformedMemberLeavesBeforeItsFileIsTouched) {
    // Each second entry has one member of the wrong type. A bad hash, path or content throws while
    // the entry is being read, before the write; a bad command throws only afterwards, which the
    // last column makes visible.
    const struct {
        json second;
        const char* secondFileAfter;
    } cases[] = {
        {{{"target_path", dir.file("two")}, {"content", "new"}, {"hash", 5}}, "old"},
        {{{"target_path", nullptr}, {"content", "new"}, {"hash", "h"}}, "old"},
        {{{"target_path", dir.file("two")}, {"content", json::array({"new"})}, {"hash", "h"}},
         "old"},
        // The command is read after the write, so the file is already new.
        {{{"target_path", dir.file("two")},
          {"content", "new"},
          {"hash", "h"},
          {"post_update_command", 1}},
         "new"},
    };
    for (const auto& c : cases) {
        // Both files are put back for each case, since the case before has changed "one" and may
        // have changed "two".
        writeFile(dir.file("one"), "old");
        writeFile(dir.file("two"), "old");
        logFilePath = dir.file("malformed.log");
        std::remove(logFilePath.c_str());
        json updates = {
            {"configs", json::array({entry(dir.file("one"), "new", "h", "csf -first"), c.second,
                                     entry(dir.file("three"), "new", "h", "csf -x")})}};
        // The exception leaves the loop at the second entry. What the first one wrote stays, the
        // third is never reached, and since commands wait until all entries are done, the first
        // entry's command doesn't run either.
        EXPECT_THROW(applyConfigUpdates(updates, false, record), json::type_error) << c.second;
        EXPECT_EQ(readFile(dir.file("one")), "new");
        EXPECT_EQ(readFile(dir.file("two")), c.secondFileAfter) << c.second;
        EXPECT_FALSE(fs::exists(dir.file("three")));
        EXPECT_EQ(
            testing_support::countMessage(logFilePath, "Executing post-update command: csf -first"),
            0);
    }
    EXPECT_TRUE(ran.empty());
}

TEST_F(UpdateApply, ModeOwnerAndGroupAreKept) {
    const std::string path = dir.file("owned.conf");
    writeFile(path, "old\n");
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    // Set-user-ID survives only if the mode is set after the owner.
    ASSERT_EQ(chmod(path.c_str(), 04750), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    // The umask belongs to the whole process, so it is restored right after the call. It decides
    // the mode of the new file only: 0666 without the bits of 027 is 0640, while the replaced file
    // has to keep its 04750.
    mode_t savedMask = umask(027);
    applyConfigUpdates({{"configs", json::array({entry(path, "new\n", "h"),
                                                 entry(dir.file("created.conf"), "c", "h")})}},
                       false, record);
    umask(savedMask);

    struct stat after {};
    // lstat looks at the path itself and doesn't follow a link, so the regular-file check below
    // covers what really lies there.
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 04750u);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    // A new file, not the old one truncated: a reader holding the old one never sees it empty.
    EXPECT_NE(after.st_ino, before.st_ino);

    struct stat created {};
    ASSERT_EQ(stat(dir.file("created.conf").c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, 0640u);
    // The list holds no temporary file, and no copy of the old content either: what is kept of a
    // replaced file lies outside the directory it was in.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"agent.log", "created.conf", "owned.conf"}));
}

TEST_F(UpdateApply, SymbolicLinksStayLinks) {
    fs::create_directory(dir.file("real"));
    writeFile(dir.file("real/app.conf"), "old\n");
    ASSERT_EQ(chmod(dir.file("real/app.conf").c_str(), 0600), 0);
    // A relative link, reached through an absolute one, and a link to a file not there yet.
    fs::create_symlink("real/app.conf", dir.file("relative"));
    fs::create_symlink(dir.file("relative"), dir.file("absolute"));
    fs::create_symlink("real/later.conf", dir.file("dangling"));

    // The new content has to be moved into place at the end of the chain of links. Renaming over
    // the path as given would replace the link with a plain file and leave real/app.conf with its
    // old content.
    applyConfigUpdates({{"configs", json::array({entry(dir.file("absolute"), "new\n", "h"),
                                                 entry(dir.file("dangling"), "later\n", "h")})}},
                       false, record);

    // The log names the path from the entry, not the file the link leads to. The dangling link has
    // no "Previous content" line because there was no file to replace.
    EXPECT_EQ(withoutDebug(log()), (std::vector<std::string>{
                                       "INFO Updated " + dir.file("absolute"),
                                       "INFO Previous content of " + dir.file("absolute") +
                                           " kept as " + sha1Hex("old\n"),
                                       "INFO Updated " + dir.file("dangling"),
                                   }));
    EXPECT_TRUE(fs::is_symlink(dir.file("absolute")));
    EXPECT_EQ(fs::read_symlink(dir.file("absolute")), dir.file("relative"));
    EXPECT_TRUE(fs::is_symlink(dir.file("relative")));
    EXPECT_EQ(fs::read_symlink(dir.file("relative")), "real/app.conf");
    EXPECT_TRUE(fs::is_symlink(dir.file("dangling")));
    EXPECT_EQ(readFile(dir.file("real/app.conf")), "new\n");
    // The mode comes from the file behind the links, so the 0600 set above survives the
    // replacement.
    EXPECT_EQ(fs::status(dir.file("real/app.conf")).permissions(), fs::perms(0600));
    EXPECT_EQ(readFile(dir.file("real/later.conf")), "later\n");
    EXPECT_EQ(listing(dir.file("real")), (std::vector<std::string>{"app.conf", "later.conf"}));
}

TEST_F(UpdateApply, ManagedPathsLimitTheWritesToTheirDirectories) {
    fs::create_directories(dir.file("www/sub"));
    fs::create_directories(dir.file("other"));
    fs::create_directories(dir.file("wwwx"));
    // Root's links: one from inside to outside, one from outside to inside, one to the
    // managed directory itself.
    fs::create_symlink(dir.file("other/out.conf"), dir.file("www/leak.conf"));
    fs::create_symlink(dir.file("www/in.conf"), dir.file("other/in.conf"));
    fs::create_symlink(dir.file("www"), dir.file("wwwlink"));
    const std::string www = dir.file("www");
    const std::string other = dir.file("other");
    // A match needs whole path components, so "wwwx" isn't inside "www". A target with ".." is
    // refused even when it would end inside, as "www/sub/../d.conf" would, and so is a relative
    // one. Links are judged by where they lead, for the target and for the setting alike. An empty
    // setting means no limit, while a relative one matches nothing and refuses the write.
    const struct {
        std::string setting;
        std::string target;
        std::string written;  // the file that must hold the content; "" when refused
    } cases[] = {
        {www, www + "/a.conf", www + "/a.conf"},
        {www + "/", www + "/sub/b.conf", www + "/sub/b.conf"},
        {www, other + "/c.conf", ""},
        {www, dir.file("wwwx/c.conf"), ""},
        {www, www + "/../other/c.conf", ""},
        {www, www + "/sub/../d.conf", ""},
        {www, "relative.conf", ""},
        {www, www + "/leak.conf", ""},
        {www, other + "/in.conf", www + "/in.conf"},
        {www, dir.file("wwwlink/e.conf"), www + "/e.conf"},
        {dir.file("wwwlink"), www + "/f.conf", www + "/f.conf"},
        {" " + other + " , " + www + ",", www + "/g.conf", www + "/g.conf"},
        {"/", other + "/h.conf", other + "/h.conf"},
        {"", other + "/c.conf", other + "/c.conf"},
        {"www", www + "/i.conf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting + " | " + c.target);
        logFilePath = dir.file("managed.log");
        std::remove(logFilePath.c_str());
        ManagedFilesSettings files;
        // Splitting drops the blanks around an item and the empty item after the last comma, so "
        // other , www," gives two directories.
        files.managedPaths = splitList(c.setting);
        applyConfigUpdates(
            {{"configs", json::array({entry(c.target, "content\n", "h", "csf -r")})}}, false,
            runCommand, nullptr, files);
        std::string outcome =
            c.written.empty() ? "ERROR Refusing to write " + c.target + ": outside managed_paths"
                              : "INFO Updated " + c.target;
        EXPECT_EQ(withoutDebug(log()).front(), outcome);
        if (c.written.empty()) {
            // A refused entry must not bring in its command. That differs from a write that was
            // tried and failed, whose command still runs; here the refusal has to be the only line
            // above DEBUG.
            EXPECT_EQ(withoutDebug(log()).size(), 1u) << "the command was collected";
        } else {
            EXPECT_EQ(readFile(c.written), "content\n");
            // Removes the file so that the next case starts without it, and so that the checks
            // after the loop hold: the case with the empty setting does write other/c.conf.
            fs::remove(c.written);
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("other/out.conf")));
    EXPECT_FALSE(fs::exists(dir.file("other/c.conf")));
    EXPECT_FALSE(fs::exists(dir.file("wwwx/c.conf")));
    EXPECT_FALSE(fs::exists(dir.file("d.conf")));
}

TEST(ManagedPaths, CheckConfigShowsTheSetting) {
    // A null pointer leaves the key out of the configuration, whereas "" and " , " write it with
    // no usable item; all three are shown as no limit. A trailing slash is shown as it was typed,
    // and a relative item is kept but marked as matching nothing.
    const struct {
        const char* setting;
        const char* shown;
    } cases[] = {
        {nullptr, "managed_paths: (any)"},
        {"", "managed_paths: (any)"},
        {" , ", "managed_paths: (any)"},
        {"/var/www, /etc/nginx/", "managed_paths: /var/www,/etc/nginx/"},
        {"/srv,www", "managed_paths: /srv,www (\"www\" is no absolute path and matches nothing)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> extra;
        if (c.setting) extra.push_back({"managed_paths", c.setting});
        testing_support::writeAgentConfig(dir, "t", extra);
        auto result = testing_support::runAgentBinary({"--check-config"}, dir.path());
        // The line feed is part of the search, so the shown text has to reach the end of its line;
        // a remark after "(any)" would fail the test.
        EXPECT_NE(result.out.find(std::string(c.shown) + "\n"), std::string::npos) << result.out;
    }
}

TEST_F(UpdateApply, ManyFilesKeepTheirOrderAcrossGroupCommits) {
    // More entries than one group commit holds, over three directories, with unchanged files
    // and failures among them: the log reads entry after entry as if each were written alone.
    for (const char* sub : {"a", "b", "c"}) fs::create_directory(dir.file(sub));
    json configs = json::array();
    std::vector<std::string> expected = {"DEBUG Processing received config updates..."};
    std::vector<std::pair<std::string, std::string>> written;
    // The remainders mix three kinds of entry. With i = 3 the path goes into a directory that
    // doesn't exist, and the write fails. With i = 5 the file c/f5 is there beforehand with the
    // same content, and is skipped. Where both rules meet, as with i = 38, the missing directory
    // wins. The other files are new.
    for (int i = 0; i < 2600; ++i) {
        std::string path = dir.file(std::string(1, "abc"[i % 3]) + "/f" + std::to_string(i));
        std::string content = "content " + std::to_string(i) + "\n";
        std::string current;
        if (i % 7 == 3) path = dir.file("missing/f" + std::to_string(i));
        if (i % 11 == 5 && i % 7 != 3) {
            writeFile(path, content);
            current = sha1Hex(content);
        }
        configs.push_back(entry(path, content, sha1Hex(content)));
        // The expected lines are built in the same pass as the entries, so the comparison proves
        // the order as well as the wording: each result line must follow its own entry's hashes,
        // even when the writes are committed in groups.
        expected.push_back("DEBUG Checking file: " + path);
        expected.push_back("DEBUG Current Hash: " + current);
        expected.push_back("DEBUG New Hash: " + sha1Hex(content));
        if (!current.empty()) {
            expected.push_back("INFO No changes detected for " + path + ". Skipping update.");
        } else if (i % 7 == 3) {
            expected.push_back("ERROR Failed to write to " + path + ": No such file or directory");
        } else {
            expected.push_back("INFO Updated " + path);
            written.emplace_back(path, content);
        }
    }
    // The two-argument form can be used because no entry here has a command.
    applyConfigUpdates({{"configs", configs}}, false);
    EXPECT_EQ(log(), expected);
    for (const auto& [path, content] : written) ASSERT_EQ(readFile(path), content) << path;
    for (const char* sub : {"a", "b", "c"}) {
        // Temporary names start with a dot, so one left behind in any of the three directories
        // fails this check.
        for (const auto& name : listing(dir.file(sub))) EXPECT_EQ(name[0], 'f') << name;
    }
}

TEST_F(UpdateApply, LeftoversOfAnInterruptedRewriteAreRemoved) {
    // What an agent killed between creating its temporary file and the rename leaves behind:
    // ".kestro-" and twelve letters or digits, or, from agents before the names were short,
    // ".<name>.kestro-" and six, beside the file that is written again.
    writeFile(dir.file("app.conf"), "old\n");
    writeFile(dir.file(".kestro-Ab3xZ9Qw12Er"), "half");
    writeFile(dir.file(".app.conf.kestro-Ab3xZ9"), "half");
    // Names that only look alike are someone else's.
    const std::vector<std::string> kept = {
        ".app.conf.kestro-Ab3xZ9x", ".kestro-Ab3xZ9Qw12E",       ".kestro-Ab3xZ9Qw12E-",
        ".kestro-Ab3xZ9Qw12Er3",    ".other.conf.kestro-Ab3xZ9", "app.conf.kestro-Ab3xZ9",
    };
    for (const auto& name : kept) writeFile(dir.file(name), "keep");
    // The name fits the pattern, but it belongs to a directory, and only files may be cleared
    // away.
    fs::create_directory(dir.file(".kestro-AAAAAAAAAAAA"));

    applyConfigUpdates({{"configs", json::array({entry(dir.file("app.conf"), "new\n", "h")})}},
                       false, record);

    EXPECT_EQ(readFile(dir.file("app.conf")), "new\n");
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".kestro-AAAAAAAAAAAA", "agent.log", "app.conf"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dir.path()), expected);
}

TEST_F(UpdateApply, LongFileNamesAreWritten) {
    // The temporary name does not grow with the target's: a name of 245 bytes, and one of the
    // longest a file system allows.
    for (size_t length : {245u, 255u}) {
        const std::string path = dir.file(std::string(length, 'n'));
        // The first round creates the file and the second replaces it, so both ways of writing are
        // tried with the long name. The log isn't reset between them, hence the counts 1 and then
        // 2.
        for (const char* content : {"first\n", "second\n"}) {
            applyConfigUpdates({{"configs", json::array({entry(path, content, "h")})}}, false);
            EXPECT_EQ(readFile(path), content) << length;
            EXPECT_EQ(testing_support::countMessage(logFilePath, "Updated " + path),
                      content[0] == 'f' ? 1 : 2);
        }
        fs::remove(path);
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"agent.log"});
}

TEST_F(UpdateApply, FullFileSystemLeavesTheOldFile) {
    // The small file system exists only in a child's mount namespace and goes with it.
    const std::string mnt = dir.file("mnt");
    const std::string path = mnt + "/app.conf";
    fs::create_directory(mnt);
    // 100 KiB can never fit into the 64 KiB file system. With 40 KiB of it filled, at most 24 KiB
    // are free, so the write fails partway and not at its first byte.
    const std::string content(100 * 1024, 'n');
    int code = runInChild([&] {
        if (unshare(CLONE_NEWNS) != 0) return 10;
        // Makes the mounts private, all the way down, before adding one. On systems that share
        // mounts between namespaces, the small file system would otherwise show up outside the
        // child as well.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
        writeFile(path, "old content\n");
        // Leave some room, so that part of the new content fits before the disk is full.
        writeFile(mnt + "/filler", std::string(40 * 1024, 'f'));
        applyConfigUpdates({{"configs", json::array({entry(path, content, "h", "csf -reload")})}},
                           false, record);
        // The mounted files go away with the child, so the file's content and the directory's
        // names are copied to the outer directory, where the checks below can read them.
        writeFile(dir.file("after"), readFile(path));
        std::string names;
        for (const auto& name : listing(mnt)) names += name + "\n";
        writeFile(dir.file("names"), names);
        // The commands recorded in the child are not visible to the parent, so they have to be
        // compared here. The codes 10 to 13 tell which step went wrong.
        return ran == std::vector<std::string>{"csf -reload"} ? 0 : 13;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(readFile(dir.file("after")), "old content\n");
    EXPECT_EQ(readFile(dir.file("names")), "app.conf\nfiller\n");
    // The log lies outside the full file system and can still be written. The command runs
    // although the write failed, as it does for the other write errors.
    EXPECT_EQ(withoutDebug(log()),
              (std::vector<std::string>{
                  "ERROR Failed to write to " + path + ": No space left on device",
                  "INFO Executing post-update command: csf -reload",
              }));
}

// ---------------------------------------------------------------------------------------------
// The whole stage against the test server

// The two-argument form hands the commands to runCommand: through the guard to the shell.
TEST_F(ManagedFilesStage, ApplyWithoutARunnerGoesThroughTheGuard) {
    // Would leave a file behind if a shell ever ran it, so its absence at the end proves that the
    // command was stopped and not merely reported as blocked.
    const std::string refused = "touch " + dir.file("ran");
    json updates = {{"configs", json::array({entry(dir.file("a"), "a", "h", "csf B"),
                                             entry(dir.file("b"), "b", "h", refused)})}};
    applyConfigUpdates(updates, false);
    // Each command is announced twice, first by the update step and then by runCommand, but the
    // refused one gets no "Executing command" line: the guard decides before that point.
    EXPECT_EQ(withoutDebug(log()), (std::vector<std::string>{
                                       "INFO Updated " + dir.file("a"),
                                       "INFO Updated " + dir.file("b"),
                                       "INFO Executing post-update command: csf B",
                                       "INFO Executing command: csf B",
                                       "INFO Command succeeded: csf B",
                                       "INFO Executing post-update command: " + refused,
                                       "ERROR Blocked unsafe command: " + refused,
                                   }));
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"csf B"});
    EXPECT_FALSE(fs::exists(dir.file("ran")));
}

TEST_F(ManagedFilesStage, FetchesOnlyChangedFilesAndAppliesThem) {
    writeFile(dir.file("kept.conf"), "kept\n");
    writeFile(dir.file("changed.conf"), "old\n");
    TestServer server;
    // One file that matches, one that differs and one that is absent. Only the last two may be
    // asked for, so kept.conf must not appear in the request body below.
    json list = {{"tracked_files",
                  {{dir.file("kept.conf"), sha1Hex("kept\n")},
                   {dir.file("changed.conf"), sha1Hex("new\n")},
                   {dir.file("missing.conf"), sha1Hex("made\n")}}}};
    server.respond(kListFiles, 200, list.dump());
    json updates = {
        {"configs", json::array({
                        entry(dir.file("changed.conf"), "new\n", sha1Hex("new\n"), "csf -r"),
                        entry(dir.file("missing.conf"), "made\n", sha1Hex("made\n"), "csf -r"),
                    })}};
    server.respond(kGetUpdates, 200, updates.dump());

    runManagedFilesStage("localhost", "tok", false);

    auto posts = server.requestsTo(kGetUpdates);
    ASSERT_EQ(posts.size(), 1u);
    const std::string changed = dir.file("changed.conf");
    const std::string missing = dir.file("missing.conf");
    EXPECT_EQ(posts[0].body, "{\"files\":[\"" + changed + "\",\"" + missing + "\"]}");
    EXPECT_EQ(server.requestsTo(kListFiles).size(), 1u);
    // Both entries name the same command and it runs once, after the second write. With the echo
    // switched off, no "Received" lines appear between the requests and the processing.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "DEBUG Requesting tracked files from: localhost",
                         "DEBUG Requesting updates for files: {\n    \"files\": [\n        \"" +
                             changed + "\",\n        \"" + missing + "\"\n    ]\n}",
                         "DEBUG Processing received config updates...",
                         "DEBUG Checking file: " + changed,
                         "DEBUG Current Hash: " + sha1Hex("old\n"),
                         "DEBUG New Hash: " + sha1Hex("new\n"),
                         "INFO Updated " + changed,
                         "INFO Previous content of " + changed + " kept as " + sha1Hex("old\n"),
                         "DEBUG Checking file: " + missing,
                         "DEBUG Current Hash: ",
                         "DEBUG New Hash: " + sha1Hex("made\n"),
                         "INFO Updated " + missing,
                         "INFO Executing post-update command: csf -r",
                         "INFO Executing command: csf -r",
                         "INFO Command succeeded: csf -r",
                     }));
    EXPECT_EQ(readFile(changed), "new\n");
    EXPECT_EQ(readFile(missing), "made\n");
    EXPECT_EQ(readFile(dir.file("kept.conf")), "kept\n");
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"csf -r"});
}

TEST_F(ManagedFilesStage, ListOutcomesThatEndTheStageEarly) {
    const std::string skip = "ERROR Failed to fetch file list. Skipping this interval.";
    const std::string noUpdates = "INFO No updates required. Skipping request.";
    const std::string asking = "DEBUG Requesting tracked files from: localhost";
    // An empty object, an empty array and null count as a failed fetch and skip the interval. A
    // document that has members but lists no files is a valid answer with nothing to do. The
    // update request is left out in either case.
    const struct {
        int status;
        const char* body;
        std::vector<std::string> log;
    } cases[] = {
        {200, "{}", {asking, skip}},
        {200, "[]", {asking, skip}},
        {200, "null", {asking, skip}},
        {200, "{\"tracked_files\": {}}", {asking, noUpdates}},
        {200, "{\"something\": {\"/etc/x\": 1}}", {asking, noUpdates}},
        {204,
         "",
         {asking, "ERROR HTTP error 204 while fetching tracked files from localhost", skip}},
        {200,
         "",
         {asking,
          "ERROR JSON parsing error: [json.exception.parse_error.101] parse error at line 1, "
          "column 1: syntax error while parsing value - unexpected end of input; expected "
          "'[', '{', or a literal | Response: ",
          skip}},
    };
    TestServer server;
    for (const auto& c : cases) {
        logFilePath = dir.file("stage.log");
        std::remove(logFilePath.c_str());
        // One server answers for all the cases, so its record is emptied each time; otherwise a
        // request from one case would be blamed on the next.
        server.clearRequests();
        server.respond(kListFiles, c.status, c.body);
        runManagedFilesStage("localhost", "t", false);
        EXPECT_EQ(log(), c.log) << c.body;
        EXPECT_TRUE(server.requestsTo(kGetUpdates).empty()) << c.body;
    }
}

TEST_F(ManagedFilesStage, ShapeErrorsEndTheCycleThroughItsHandler) {
    writeFile(dir.file("f"), "old");
    // The /x entries have a number for a hash, which matches no file, so the stage goes on to
    // request updates and meets the malformed entry. The first case fails at the list itself and
    // never gets that far.
    const struct {
        std::string list;
        std::string updates;
        std::string error;
    } cases[] = {
        {"[{\"tracked_files\": {}}]", "{}",
         "Unexpected error in main loop: [json.exception.type_error.304] cannot use at() with "
         "array"},
        {"{\"tracked_files\": {\"/x\": 1}}",
         json({{"configs", json::array({entry(dir.file("f"), "new", 40, "csf -r")})}}).dump(),
         "Unexpected error in main loop: [json.exception.type_error.302] type must be string, "
         "but is number"},
        {"{\"tracked_files\": {\"/x\": 1}}",
         json({{"configs", json::array({{{"target_path", dir.file("f")},
                                         {"content", json::array({"new"})},
                                         {"hash", "h"}}})}})
             .dump(),
         "Unexpected error in main loop: [json.exception.type_error.302] type must be string, "
         "but is array"},
    };
    TestServer server;
    Settings settings;
    settings.server = "localhost";
    settings.token = "t";
    for (const auto& c : cases) {
        logFilePath = dir.file("cycle.log");
        std::remove(logFilePath.c_str());
        server.respond(kListFiles, 200, c.list);
        server.respond(kGetUpdates, 200, c.updates);
        // Goes through the whole cycle and not the stage alone, because the handler that turns the
        // exception into a log line belongs to the cycle.
        runCheckCycle(settings, false);
        auto lines = testing_support::readLog(logFilePath);
        // Calling back() on an empty vector is undefined, so a missing log has to end the test
        // here.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, "ERROR");
        EXPECT_EQ(lines.back().message, c.error);
        EXPECT_EQ(readFile(dir.file("f")), "old");
    }
    // The requests pile up over the loop: three cases, of which the first stops before asking for
    // updates, leave two.
    EXPECT_EQ(server.requestsTo(kGetUpdates).size(), 2u);
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(ManagedFilesStage, NoManagedContentInTheLogWithDebug) {
    const std::string secret = "db_password=hunter2\n";
    const std::string path = dir.file("db.conf");
    TestServer server;
    // The list carries a digest only, so the update response is the one place from which the
    // secret could reach the log.
    server.respond(kListFiles, 200, json({{"tracked_files", {{path, sha1Hex(secret)}}}}).dump());
    server.respond(kGetUpdates, 200,
                   json({{"configs", json::array({entry(path, secret, sha1Hex(secret))})}}).dump());

    runManagedFilesStage("localhost", "t", true);

    EXPECT_EQ(readFile(path), secret);
    EXPECT_EQ(testing_support::countMessage(logFilePath, "Updated " + path), 1);
    const std::string text = rawLog();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // Shows that the echo was in fact written, with the content replaced by its 20 bytes' size.
    // Without this, the check above would also pass if nothing had been logged.
    EXPECT_NE(text.find("\"content\": \"<20 bytes>\""), std::string::npos) << text;
}

// A temporary file is created with its final mode where it can be; where the umask, the
// set-ID bits or a set-group-ID directory stand in the way, the replaced file still ends up
// with exactly the old mode, owner and group (a new one with the umask's mode).
TEST(WriterAttributes, TheReplacedFileKeepsItsModeAndOwnerWhateverTheUmask) {
    // Each case has one obstacle. A umask of 077 would cut 0664 down to 0600 at creation. Handing
    // a file to another user clears its set-user-ID bit, so the mode has to be set again after
    // that. A set-group-ID directory gives new files its own group, 65534, and the old group 0 has
    // to be restored. The new file has no mode to copy and gets 0666 less 027, which is 0640.
    struct Case {
        const char* name;
        mode_t umask;
        bool exists;
        mode_t mode;  // the old file's, or the expected one of a new file
        uid_t uid;
        gid_t gid;
        bool setgidDirectory;  // the directory's group 65534, set-group-ID
    } cases[] = {
        {"usual", 022, true, 0644, 0, 0, false},
        {"umask takes bits", 077, true, 0664, 0, 0, false},
        {"set-user-ID of a user", 022, true, 04755, 65534, 65534, false},
        {"new file", 027, false, 0640, 0, 0, false},
        {"set-group-ID directory", 022, true, 0640, 0, 0, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string sub = dir.file("d"), path = sub + "/f.conf";
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        if (c.setgidDirectory) {
            ASSERT_EQ(chown(sub.c_str(), 0, 65534), 0);
            ASSERT_EQ(chmod(sub.c_str(), 02755), 0);
        }
        if (c.exists) {
            writeFile(path, "old\n");
            // Owner first and mode second here too, since changing the owner would clear the
            // set-user-ID bit of 04755. In the set-group-ID directory this also takes the file
            // back from the inherited group to group 0.
            ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        mode_t saved = umask(c.umask);
        std::string reason;
        bool ok = replaceFileContent(path, "new\n", reason);
        // Restored before the first assertion, because a failing ASSERT returns at once and would
        // leave the changed umask to the tests that follow.
        umask(saved);
        ASSERT_TRUE(ok) << c.name << ": " << reason;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(readFile(path), "new\n") << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_uid, c.uid) << c.name;
        EXPECT_EQ(st.st_gid, c.gid) << c.name;
    }
}
