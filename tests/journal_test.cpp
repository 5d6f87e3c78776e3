// The journal: one record per message through journald's native protocol, so that no length
// or byte of a message can start a record of its own; and, where standard error is the
// journal's stream, every line there carries its priority.
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "support/child_process.h"
#include "support/harness.h"
#include "support/process_state.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

// The fields of one native record, in order; a malformed record fails the test.
Record parseRecord(const std::string& data) {
    Record fields;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find_first_of("=\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a field without its end at " << at;
            break;
        }
        std::string name = data.substr(at, end - at);
        if (data[end] == '=') {
            size_t line = data.find('\n', end);
            if (line == std::string::npos) {
                ADD_FAILURE() << "a field without its line feed: " << name;
                break;
            }
            fields.emplace_back(name, data.substr(end + 1, line - end - 1));
            at = line + 1;
            continue;
        }
        if (end + 9 > data.size()) {
            ADD_FAILURE() << "a binary field without its length: " << name;
            break;
        }
        unsigned long long size = 0;
        for (int byte = 7; byte >= 0; --byte)
            size = size << 8 | static_cast<unsigned char>(data[end + 1 + byte]);
        size_t value = end + 9;
        if (value + size + 1 > data.size() || data[value + size] != '\n') {
            ADD_FAILURE() << "a binary field longer than its record: " << name;
            break;
        }
        fields.emplace_back(name, data.substr(value, size));
        at = value + size + 1;
    }
    return fields;
}

// journald's socket as the agent finds it, in the test's private /run.
class FakeJournal {
  public:
    FakeJournal() {
        std::filesystem::create_directories("/run/systemd/journal");
        path_ = kJournalSocket;
        // Only in the private /run the test entry mounts: a socket there is ours alone.
        if (std::filesystem::exists(path_)) return;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~FakeJournal() {
        closeJournalSocket();
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
        }
    }
    bool bound() const { return fd_ >= 0; }

    // Every record received until none comes for quietMs (a memory file read whole).
    std::vector<Record> records(int quietMs = 300) {
        std::vector<Record> all;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, quietMs) <= 0) break;
            iovec part{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t got = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
            if (got < 0) break;
            EXPECT_EQ(message.msg_flags & MSG_TRUNC, 0) << "a datagram was cut";
            std::string data(buffer.data(), static_cast<size_t>(got));
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header && header->cmsg_type == SCM_RIGHTS) {
                int memory = -1;
                std::memcpy(&memory, CMSG_DATA(header), sizeof memory);
                EXPECT_EQ(got, 0) << "a memory file comes alone";
                int seals = fcntl(memory, F_GET_SEALS);
                EXPECT_TRUE(seals & F_SEAL_WRITE) << "journald takes a sealed file only";
                struct stat st {};
                fstat(memory, &st);
                data.resize(static_cast<size_t>(st.st_size));
                EXPECT_EQ(pread(memory, data.data(), data.size(), 0),
                          static_cast<ssize_t>(data.size()));
                close(memory);
            }
            all.push_back(parseRecord(data));
        }
        return all;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

const char kForged[] = "<0>EMERG kestro-agent: forged entry";

// The three fields of every record, and its MESSAGE.
void expectOurRecord(const Record& record, const char* priority, const std::string& message) {
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0].first, "MESSAGE");
    EXPECT_EQ(record[0].second, message);
    EXPECT_EQ(record[1], (std::pair<std::string, std::string>{"PRIORITY", priority}));
    EXPECT_EQ(record[2],
              (std::pair<std::string, std::string>{"SYSLOG_IDENTIFIER", "kestro-agent"}));
}

}  // namespace

TEST(Journal, EveryMessageIsOneRecordWhateverItsLengthOrBytes) {
    FakeJournal journal;
    if (!journal.bound()) GTEST_SKIP() << "no private /run to bind a journal socket in";
    TempDir dir;
    ScopedLogFile log(dir.file("agent.log"));
    setLogTarget(LogTarget::Journal);
    // On a stream journald would cut this at 48 KiB and read the rest as a line of its own.
    std::string command = std::string(48 * 1024, 'x') + kForged;
    logMessage("ERROR", "Blocked unsafe command: " + command, false);
    // A dump keeps its line breaks: one record still, its MESSAGE in the binary form.
    logDump("DEBUG", "Answer:", nlohmann::json::parse(R"({"a":"<0>b","c":[1,2]})"), false);
    logMessages({{"INFO", "first"}, {"WARNING", "second"}}, false);
    setLogTarget(LogTarget::File);

    std::vector<Record> records = journal.records();
    ASSERT_EQ(records.size(), 4u);
    expectOurRecord(records[0], "3", "ERROR - Blocked unsafe command: " + command);
    expectOurRecord(records[1], "7",
                    "DEBUG - Answer:{\n    \"a\": \"<0>b\",\n    \"c\": [\n        1,\n        "
                    "2\n    ]\n}");
    expectOurRecord(records[2], "6", "INFO - first");
    expectOurRecord(records[3], "4", "WARNING - second");
    EXPECT_FALSE(std::filesystem::exists(dir.file("agent.log"))) << "journal alone";

    // Too large for one datagram: a sealed memory file, one record all the same.
    std::string huge(4 << 20, 'y');
    ASSERT_TRUE(sendJournalRecord(journalRecord({{"MESSAGE", huge + "\n" + kForged},
                                                 {"PRIORITY", "6"},
                                                 {"SYSLOG_IDENTIFIER", "kestro-agent"}})))
        << std::strerror(errno);
    records = journal.records();
    ASSERT_EQ(records.size(), 1u);
    expectOurRecord(records[0], "6", huge + "\n" + kForged);
}

// The agent binary, as the default unit runs it: the 48 KiB command a server sends is one
// record at its own priority, and no record of another priority appears.
TEST(Journal, AServersLongCommandForgesNoEntry) {
    FakeJournal journal;
    if (!journal.bound()) GTEST_SKIP() << "no private /run to bind a journal socket in";
    TestServer server;
    server.respondNothingToDo();
    std::string command = "rm -rf /srv/" + std::string(48 * 1024, 'a') + kForged;
    server.respond("/api/agent/execution-check", 200,
                   nlohmann::json({{"executions", {{{"command", command}}}}}).dump());
    TempDir dir;
    writeAgentConfig(dir, "journal-token", {{"log_target", "journal"}});
    ProcessResult result = runAgentBinary({"--once"}, dir.path());
    EXPECT_EQ(result.err, "") << "nothing went to the stream";
    std::vector<Record> records = journal.records();
    ASSERT_FALSE(records.empty());
    int blocked = 0;
    for (const Record& record : records) {
        ASSERT_EQ(record.size(), 3u);
        EXPECT_NE(record[1].second, "0");
        // Every record whole: the command's bytes end inside the record that began them.
        bool quotes = record[0].second.find("forged entry") != std::string::npos;
        EXPECT_EQ(quotes, record[0].second.find("/srv/aaaa") != std::string::npos);
        if (record[0].second.rfind("ERROR - Blocked unsafe command: ", 0) == 0) {
            ++blocked;
            expectOurRecord(record, "3", "ERROR - Blocked unsafe command: " + command);
        }
    }
    EXPECT_EQ(blocked, 1);
}

// Standard error as the journal's stream (the unit's ExecStartPre, a start that fails): each
// line carries its priority, refusals <3>, warnings <4>, and none is long enough for journald
// to cut it.
TEST(Journal, LinesOnTheJournalsStreamCarryTheirPriority) {
    TempDir dir;
    writeFile(dir.file("kestro-agent.conf"),
              "api_url=https://x\nauth_token=t\ncheck_intervall=60\nlog_file=" +
                  dir.file("agent.log") + "\nstatus_file=" + dir.file("status.json") +
                  "\nallowed_commands=" + std::string(60 * 1024, 'c') + "\n");
    chmod(dir.file("kestro-agent.conf").c_str(), 0600);
    auto run = [&](const std::string& args) {
        std::string script = std::string("JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec ") +
                             KESTRO_AGENT_BIN + " " + args;
        pid_t pid =
            startProcess("/bin/sh", {"-c", script}, dir.path(), dir.file("out"), dir.file("err"));
        int status = waitOrKill(pid, 60000);
        std::vector<std::string> lines;
        std::string err = readFile(dir.file("err"));
        for (size_t at = 0; at < err.size();) {
            size_t end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            lines.push_back(err.substr(at, end - at));
            at = end + 1;
        }
        return std::make_pair(status, lines);
    };
    auto [checkStatus, check] = run("--check-config --quiet");
    EXPECT_EQ(checkStatus, 1);
    ASSERT_EQ(check.size(), 2u);
    EXPECT_EQ(check[0],
              "<3>kestro-agent.conf:1: api_url 'https://x': must be a host name only, but holds a "
              "scheme");
    EXPECT_EQ(check[1].rfind("<4>kestro-agent.conf:3: warning: unknown key 'check_intervall'", 0),
              0u)
        << check[1];

    auto [startStatus, start] = run("--once");
    EXPECT_EQ(startStatus, 1);
    ASSERT_FALSE(start.empty());
    for (const std::string& line : start) {
        EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 ||
                    line.rfind("<6>", 0) == 0)
            << line;
        EXPECT_LT(line.size(), 48u * 1024) << "below LineMax";
    }
    EXPECT_NE(start.back().find("Refusing config file kestro-agent.conf: api_url 'https://x'"),
              std::string::npos)
        << start.back();
    EXPECT_EQ(start.back().rfind("<3>", 0), 0u);
}
