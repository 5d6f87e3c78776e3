// A hostile server's answer shapes: the entries the agent takes from one tracked-file list are
// capped, and reading any answer costs little beyond its body, whatever its shape.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "config.h"
#include "cycle_report.h"
#include "fingerprint.h"
#include "kestro-agent.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "settings.h"
#include "support/harness.h"

using testing_support::runInChild;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

const char kListFiles[] = "/api/agent/list-files";
const char kGetUpdates[] = "/api/agent/get-updates";

// {"tracked_files":{"/n/0":"0","/n/1":"0",...}}: count paths that exist nowhere, so that the
// agent would ask for every one.
std::string listOfMissingFiles(size_t count) {
    std::string body = "{\"tracked_files\":{";
    for (size_t i = 0; i < count; ++i) {
        if (i) body += ',';
        body += "\"/n/" + std::to_string(i) + "\":\"0\"";
    }
    return body + "}}";
}

class TrackedFileCap : public testing::Test {
  protected:
    std::vector<std::string> errors() const {
        std::vector<std::string> kept;
        for (const auto& line : testing_support::logEntries(logFilePath)) {
            if (line.rfind("ERROR ", 0) == 0) kept.push_back(line);
        }
        return kept;
    }

    TempDir dir;
    testing_support::ScopedLogFile logFile{dir.file("agent.log")};
};

TEST_F(TrackedFileCap, ALongerListIsRefusedAndNothingIsAskedFor) {
    // The default cap, on both sides of it: one entry more posts nothing at all.
    const size_t cap = kDefaultMaxTrackedFiles;
    ASSERT_EQ(maxTrackedFiles(), cap);
    for (size_t count : {cap + 1, cap}) {
        std::remove(logFilePath.c_str());
        TestServer server;
        server.respond(kListFiles, 200, listOfMissingFiles(count));
        server.respond(kGetUpdates, 200, "{\"configs\":[]}");
        runManagedFilesStage("localhost", "t", false);
        auto posted = server.requestsTo(kGetUpdates);
        if (count > cap) {
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(errors(), std::vector<std::string>{
                                    "ERROR Refusing the tracked-file list: 100001 entries, more "
                                    "than max_tracked_files (100000)"});
        } else {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(nlohmann::json::parse(posted[0].body)["files"].size(), cap);
            EXPECT_TRUE(errors().empty());
        }
    }
}

TEST_F(TrackedFileCap, TheSettingMovesTheCapAndRepeatsCount) {
    setMaxTrackedFiles(3);
    // Entries as the answer holds them: a path named twice counts twice, an array's elements
    // and the entries of a "tracked_files" that a later one replaces do not add up.
    const struct {
        const char* body;
        bool refused;
        size_t entries;
    } cases[] = {
        {R"({"tracked_files":{"/a":"0","/b":"0","/c":"0"}})", false, 3},
        {R"({"tracked_files":{"/a":"0","/a":"1","/b":"0","/b":"1"}})", true, 4},
        {R"({"tracked_files":[1,2,3,4,5]})", true, 5},
        {R"({"tracked_files":[1,2,3,4,5],"tracked_files":{"/a":"0"}})", false, 1},
    };
    for (const auto& c : cases) {
        TrackedFileList list = parseTrackedFiles(c.body, false);
        EXPECT_EQ(list.kind == TrackedFileList::Kind::Refused, c.refused) << c.body;
        EXPECT_EQ(list.entries, c.entries) << c.body;
        if (c.refused) {
            EXPECT_TRUE(list.files.empty()) << c.body;
        }
    }
    setMaxTrackedFiles(kDefaultMaxTrackedFiles);
}

TEST_F(TrackedFileCap, TheSettingIsReadAndCheckedAsACount) {
    const struct {
        const char* line;
        size_t cap;
        bool warned;
    } cases[] = {{"", kDefaultMaxTrackedFiles, false},
                 {"max_tracked_files=250\n", 250, false},
                 {"max_tracked_files=0\n", kDefaultMaxTrackedFiles, true},
                 {"max_tracked_files=many\n", kDefaultMaxTrackedFiles, true}};
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        testing_support::writeFile(dir.file("agent.conf"),
                                   std::string("api_url=localhost\nauth_token=t\n") + c.line);
        ConfigParser config;
        ASSERT_TRUE(config.loadConfig(dir.file("agent.conf")));
        EXPECT_EQ(readSettings(config, false).maxTrackedFiles, c.cap) << c.line;
        EXPECT_EQ(
            testing_support::countMessage(
                logFilePath, "Invalid 'max_tracked_files' in config. Using default (100000)."),
            c.warned ? 1 : 0)
            << c.line;
        // A warning for --check-config, read as the default at a start and a reload.
        std::string value = config.get("max_tracked_files", "");
        EXPECT_EQ(
            configValueProblem(*findConfigKey("max_tracked_files"), value, settingProblem).empty(),
            !c.warned)
            << c.line;
        EXPECT_EQ(firstSettingProblem(config), "") << c.line;
    }
}

// The bulk of a shape, about bytes long, where each stage reads it.
std::string shapedBody(const std::string& shape, bool list, size_t bytes) {
    std::string open = list ? "{\"tracked_files\":" : "{\"executions\":[],\"data\":";
    std::string body;
    body.reserve(bytes + 64);
    auto fill = [&](const std::string& head, const std::string& item, const std::string& tail) {
        body = head;
        for (size_t i = 0; body.size() < bytes; ++i) {
            if (i) body += ',';
            body += item.empty() ? std::to_string(i) : item;
        }
        body += tail;
    };
    if (shape == "string") {
        body = (list ? open + "{\"/n/x\":\"" : "{\"executions\":[{\"command\":\"refused ");
        body.append(bytes, 'a');
        body += list ? "\"}}" : "\"}]}";
    } else if (shape == "entries") {
        if (list) {
            body = listOfMissingFiles(bytes / 14);
        } else {
            fill(open + "[", "{}", "]}");
        }
    } else if (shape == "numbers") {
        fill(open + "[", "", "]}");
    } else if (shape == "keys") {
        body = open + "{";
        for (size_t i = 0; body.size() < bytes; ++i) {
            if (i) body += ',';
            body += "\"k" + std::to_string(i) + "\":0";
        }
        body += "}}";
    } else {  // nesting: 500 levels, again and again
        std::string nest = std::string(500, '[') + std::string(500, ']');
        fill(open + "[", nest, "]}");
    }
    return body;
}

// The high-water mark of this process's resident memory, in bytes.
long residentPeak(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size())) * 1024;
    }
    return -1;
}

// What reading body costs above the body itself, as a multiple of its size: measured in a
// child whose high-water mark is set back to its size with the body made.
double readingCost(const std::string& shape, bool list, size_t bytes) {
    int tenths = runInChild([&] {
        std::string body = shapedBody(shape, list, bytes);
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = residentPeak("VmRSS:");
        if (list) {
            parseTrackedFiles(body, false);
        } else {
            handleExecutionTargets(body, false, [](const std::string&, bool) { return true; });
        }
        long peak = residentPeak("VmHWM:");
        if (before < 0 || peak < 0) return 255;
        return std::min(250, static_cast<int>(10.0 * (peak - before) / body.size()));
    });
    return tenths / 10.0;
}

TEST(AnswerMemory, ReadingAnyShapeCostsLittleBeyondTheBody) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are no measure of RSS";
#endif
    const size_t bytes = 32u << 20;
    // With the body, at most 3x its size for one huge string (read once, and the scheduled
    // command's log line made of it), 1.5x for every other shape: walked past, and the many
    // small values capped or ignored.
    for (const char* shape : {"string", "entries", "numbers", "keys", "nesting"}) {
        double limit = std::string(shape) == "string" ? 2.0 : 0.5;
        for (bool list : {true, false}) {
            double cost = readingCost(shape, list, bytes);
            EXPECT_LE(cost, limit)
                << shape << (list ? " as the list-files" : " as the execution-check")
                << " answer costs " << cost << "x its body";
        }
    }
}

}  // namespace

namespace {

TEST(UpdateAnswer, OnlyWhatTheStageReadsIsKeptAndALongerOneIsRefused) {
    TempDir dir;
    testing_support::ScopedLogFile logFile{dir.file("agent.log")};
    const struct {
        const char* body;
        const char* kept;  // the document the stage plans from; "" for a refused answer
    } cases[] = {
        // The four members of each entry; of other members, nothing.
        {R"({"configs":[{"target_path":"/a","content":"x","hash":"h","post_update_command":"c",
             "extra":[1,2,3]},{"content":{"deep":[1]}},[1,2],"loose"],"padding":"pppp"})",
         R"({"configs":[{"content":"x","hash":"h","post_update_command":"c","target_path":"/a"},
             {"content":{}},[],"loose"],"padding":null})"},
        {R"({"configs":{"k":{"hash":"h","x":1}},"configs":{"m":{"hash":"g"}}})",
         R"({"configs":{"m":{"hash":"g"}}})"},
        // Without "configs", only the shape the stage's checks see.
        {R"({"a":1,"b":2,"c":3})", R"({"a":null})"},
        {R"([1,2,3])", R"([null])"},
        {R"([])", R"([])"},
        {R"("text")", R"("text")"},
        {R"({"configs":[1,2,3,4,5]})", ""},
        {R"({"configs":[1,2,3,4,5],"configs":[1]})", R"({"configs":[1]})"},
    };
    setMaxTrackedFiles(4);
    for (const auto& c : cases) {
        nlohmann::json document = parseConfigUpdates(c.body, false);
        if (*c.kept) {
            EXPECT_EQ(document, nlohmann::json::parse(c.kept)) << c.body;
        } else {
            EXPECT_TRUE(document.is_null()) << c.body;
        }
    }
    setMaxTrackedFiles(kDefaultMaxTrackedFiles);
    EXPECT_EQ(testing_support::logEntries(logFilePath),
              std::vector<std::string>{"ERROR Refusing the update answer: 5 entries, more than "
                                       "max_tracked_files (4)"});
}

}  // namespace

namespace {

// What one way of reading and acting on an update answer did: its log, the files it left, the
// commands it ran, and the error the stage ended with ("" for none).
struct UpdateOutcome {
    std::vector<std::string> log;
    std::map<std::string, std::string> files;
    std::vector<std::string> commands;
    std::string error;
    int updated = 0, failed = 0;

    bool operator==(const UpdateOutcome& other) const {
        return log == other.log && files == other.files && commands == other.commands &&
               error == other.error && updated == other.updated && failed == other.failed;
    }
};

std::ostream& operator<<(std::ostream& out, const UpdateOutcome& outcome) {
    out << "error \"" << outcome.error << "\", " << outcome.updated << " updated, "
        << outcome.failed << " failed\n";
    for (const auto& line : outcome.log) out << "  log: " << line << "\n";
    for (const auto& [path, content] : outcome.files)
        out << "  file " << path << ": " << content << "\n";
    for (const auto& command : outcome.commands) out << "  ran: " << command << "\n";
    return out;
}

// Runs body through one of the two readings in dir, which holds one old file "old" (content
// "old\n") and nothing else.
UpdateOutcome actOnAnswer(const TempDir& dir, const std::string& body, bool inText) {
    std::filesystem::remove_all(dir.file("files"));
    testing_support::writeFile(dir.file("files/old"), "old\n");
    const std::string log = dir.file("agent.log");
    std::remove(log.c_str());
    UpdateOutcome outcome;
    CommandRunner record = [&outcome](const std::string& command, bool) {
        outcome.commands.push_back(command);
        return true;
    };
    CycleReport report = startCycleReport({"files"});
    beginStage(report, 0);
    try {
        if (inText) {
            UpdateAnswer answer = parseUpdateAnswer(std::string(body), false, &report);
            applyUpdateAnswer(answer, false, record, &report);
        } else {
            nlohmann::json document = parseConfigUpdates(body, false, &report);
            applyConfigUpdates(document, false, record, &report);
        }
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    outcome.log = testing_support::logEntries(log);
    for (const auto& file : std::filesystem::directory_iterator(dir.file("files")))
        outcome.files[file.path().filename()] = testing_support::readFile(file.path());
    outcome.updated = report.counts.filesUpdated;
    outcome.failed = report.counts.filesFailed;
    return outcome;
}

// The stage's own run keeps the answer's entries as views into its text; whatever the answer,
// it must do what the document's reading does, line for line and file for file.
TEST(UpdateAnswer, EntriesKeptInTheTextActAsTheDocument) {
    TempDir dir;
    testing_support::ScopedLogFile logFile{dir.file("agent.log")};
    const std::string d = dir.file("files");
    const std::string oldHash = sha1Hex("old\n");
    auto entry = [&d](const std::string& name, const std::string& content, const std::string& hash,
                      const std::string& command = "null") {
        return "{\"target_path\":\"" + d + "/" + name + "\",\"content\":" + content +
               ",\"hash\":" + hash + ",\"post_update_command\":" + command + "}";
    };
    const std::string aHash = "\"" + sha1Hex("a\n") + "\"";
    const std::string escaped = "\"line\\n\\\"quoted\\\" \\u00e9\\ud83d\\ude00\\t/\\/\"";
    const std::vector<std::string> bodies = {
        // Plain entries, with and without a command; an unchanged file.
        "{\"configs\":[" + entry("a", "\"a\\n\"", aHash, "\"cmd-a\"") + "," +
            entry("b", "\"b\"", "\"x\"") + "," + entry("old", "\"old\\n\"", "\"" + oldHash + "\"") +
            "]}",
        // Escapes and multi-byte text in content and path.
        "{\"configs\":[" + entry("\\u00e9t\\u00e9", escaped, "\"h\"") + "]}",
        // Repeated members: the last one counts, a null command is none.
        "{\"configs\":[{\"target_path\":\"" + d + "/r\",\"content\":\"one\",\"content\":\"two\"," +
            "\"hash\":\"h\",\"post_update_command\":\"c1\",\"post_update_command\":null}," +
            "{\"target_path\":\"" + d + "/s\",\"content\":\"s\",\"hash\":1,\"hash\":\"h\"," +
            "\"post_update_command\":null,\"post_update_command\":\"c2\"}]}",
        // A member of the wrong type ends the stage at its entry, after the earlier ones.
        "{\"configs\":[" + entry("a", "\"a\\n\"", aHash) + "," + entry("n", "\"n\"", "42") + "," +
            entry("z", "\"z\"", "\"h\"") + "]}",
        "{\"configs\":[" + entry("o", "{\"deep\":[1,{}]}", "\"h\"") + "]}",
        "{\"configs\":[" + entry("c", "\"c\"", "\"h\"", "[\"x\"]") + "," +
            entry("y", "\"y\"", "\"h\"") + "]}",
        // Entries that are no objects or lack members; empty path or content.
        "{\"configs\":[1,[2],\"three\",null,{},{\"target_path\":\"" + d +
            "/m\",\"content\":\"m\"}," + entry("e", "\"\"", "\"h\"") +
            ",{\"target_path\":\"\",\"content\":\"x\",\"hash\":\"h\"}]}",
        // Two entries for one file: the second sees the first's content.
        "{\"configs\":[" + entry("t", "\"first\"", "\"h\"") + "," +
            entry("t", "\"a\\n\"", aHash, "\"after\"") + "]}",
        // "configs" as an object, twice, not at all, empty, of another type.
        "{\"configs\":[" + entry("early", "\"e\"", "\"h\"") +
            "],\"configs\":{\"k\":" + entry("k", "\"k\"", "\"h\"") + "}}",
        "{\"configs\":{\"k\":" + entry("k", "\"k\"", "\"h\"") + "},\"configs\":[" +
            entry("late", "\"l\"", "\"h\"") + "],\"other\":[1]}",
        "{\"other\":1}",
        "{\"configs\":[]}",
        "{\"configs\":\"text\"}",
        "[" + entry("t", "\"t\"", "\"h\"") + "]",
        "null",
        // Refused: no JSON, or past max_tracked_files (4).
        "{\"configs\":[" + entry("a", "\"a\\n\"", aHash) + ",{\"content\":\"s3cret\" }",
        "{\"configs\":[1,2,3,4,5]}",
        "{\"configs\":[" + entry("a", "\"a\\n\"", aHash) + "," + std::string(600, '[') + "]}",
    };
    setMaxTrackedFiles(4);
    for (const auto& body : bodies) {
        UpdateOutcome document = actOnAnswer(dir, body, false);
        UpdateOutcome inText = actOnAnswer(dir, body, true);
        EXPECT_EQ(inText, document) << body;
    }
    setMaxTrackedFiles(kDefaultMaxTrackedFiles);
    // The cases did reach the files: the first wrote a and b and ran its command.
    UpdateOutcome first = actOnAnswer(dir, bodies[0], true);
    EXPECT_EQ(first.files["a"], "a\n");
    EXPECT_EQ(first.files["b"], "b");
    EXPECT_EQ(first.commands, std::vector<std::string>{"cmd-a"});
    EXPECT_EQ(actOnAnswer(dir, bodies[1], true).files["\xc3\xa9t\xc3\xa9"],
              "line\n\"quoted\" \xc3\xa9\xf0\x9f\x98\x80\t//");
}

}  // namespace
