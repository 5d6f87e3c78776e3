// Signed answers (instruction_key) against the real agent binary, the real kestro-sign and the
// bundled management server serving a signed scenario; the documented test vector; the header
// readers on their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "answer_signature.h"
#include "file_io.h"
#include "fingerprint.h"
#include "support/child_process.h"
#include "support/harness.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::readFile;
using testing_support::runAgentBinary;
using testing_support::startProcess;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeAgentConfig;
using testing_support::writeFile;

const char kToken[] = "signed-trial-token";
const char kHost[] = "web1.example";
const char kExecutionPath[] = "/api/agent/execution-check";
const char kUnblocksPath[] = "/api/blocklist/pending-unblocks";
const char kListPath[] = "/api/agent/list-files";
const char kUpdatesPath[] = "/api/agent/get-updates";
const char kStateFile[] = "/var/lib/kestro-agent/answer-state";

// A fresh Ed25519 pair as openssl genpkey and openssl pkey -pubout write them.
void writeKeyPair(const std::string& privatePath, const std::string& publicPath) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(key, nullptr);
    BIO* priv = BIO_new_file(privatePath.c_str(), "w");
    BIO* pub = BIO_new_file(publicPath.c_str(), "w");
    ASSERT_TRUE(priv && pub);
    EXPECT_EQ(PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(PEM_write_bio_PUBKEY(pub, key), 1);
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
    chmod(privatePath.c_str(), 0600);
}

// What a signing is asked for; the defaults make a valid answer for kHost.
struct Signing {
    std::string path;
    std::string audience = std::string(kHost) + ", other.example";
    std::string sequence = "1";
    std::string notAfter;  // "" for one hour from now
    std::string key;       // "" for the owner's key
};

Signing signingFor(const std::string& path) {
    Signing signing;
    signing.path = path;
    return signing;
}

// The bundled server on 127.0.0.1:443 with the test certificate, serving a signed scenario, and
// an agent configured with instruction_key.
class SignedScenario : public testing::Test {
  public:
    void SetUp() override {
        tools_.installOnPath();
        fs::create_directories(scenario("signed"));
        writeKeyPair(work_.file("owner.key"), work_.file("owner.pub"));
        writeKeyPair(work_.file("stranger.key"), work_.file("stranger.pub"));
        fs::remove(kStateFile);
        log_ = writeAgentConfig(agent_, kToken,
                                {{"instruction_key", work_.file("owner.pub")},
                                 {"host_name", kHost},
                                 {"managed_paths", agent_.file("managed")},
                                 {"backup_dir", agent_.file("backups")}});
        fs::create_directories(agent_.file("managed"));
        // Nothing to do for the stages a case does not look at.
        serve("pending-unblocks", R"({"pending_unblocks": []})", signingFor(kUnblocksPath));
        serve("list-files", R"({"tracked_files": {}})", signingFor(kListPath));
        std::vector<std::string> args{"--token",    kToken,
                                      "--cert",     KESTRO_CERT_DIR "/localhost.pem",
                                      "--key",      KESTRO_CERT_DIR "/localhost.key",
                                      scenarioDir()};
        server_ = startProcess(MGMT_SERVER_BIN, args, "", work_.file("server.out"),
                               work_.file("server.err"));
        ASSERT_TRUE(waitUntil([&] {
            return readFile(work_.file("server.out")).find("listening on") != std::string::npos;
        })) << readFile(work_.file("server.err"));
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            testing_support::waitOrKill(server_, 5000);
        }
        fs::remove(kStateFile);
    }

    std::string scenarioDir() const { return work_.file("scenario"); }
    std::string scenario(const std::string& name) const { return scenarioDir() + "/" + name; }
    std::string document(const std::string& answer) const {
        return scenario("signed/" + answer + ".json");
    }

    // Writes signed/<answer>.json and signs it with kestro-sign as signing says.
    void serve(const std::string& answer, const std::string& body, Signing signing) {
        writeFile(document(answer), body);
        if (signing.notAfter.empty()) signing.notAfter = formatNotAfter(std::time(nullptr) + 3600);
        std::string key = signing.key.empty() ? work_.file("owner.key") : signing.key;
        pid_t signer = startProcess(
            KESTRO_SIGN_BIN,
            {"--key", key, "--path", signing.path, "--audience", signing.audience, "--sequence",
             signing.sequence, "--not-after", signing.notAfter, document(answer)},
            "", work_.file("sign.out"), work_.file("sign.err"));
        ASSERT_EQ(testing_support::waitOrKill(signer, 10000), 0)
            << readFile(work_.file("sign.err"));
    }

    // Replaces the line of header in signed/<answer>.json.sig (or drops it for value nullopt).
    void editHeader(const std::string& answer, const std::string& header,
                    std::optional<std::string> value) {
        std::istringstream in(readFile(document(answer) + ".sig"));
        std::string out;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, header.size() + 1, header + ":") == 0) {
                if (value) out += header + ": " + *value + "\n";
            } else {
                out += line + "\n";
            }
        }
        writeFile(document(answer) + ".sig", out);
    }

    // Runs one cycle of the agent; the log of that run alone.
    std::string cycle() {
        fs::remove(log_);
        // Its exit status tells whether every stage was ok, which a refusal makes it not.
        runAgentBinary({"--once"}, agent_.path());
        return readFile(log_);
    }

    // Whether the command of executions(n) ran since the last forget().
    bool ran(int n) const {
        std::string call = "csf -r " + std::to_string(n);
        for (const std::string& line : tools_.calls()) {
            if (line == call) return true;
        }
        return false;
    }
    void forget() { fs::remove(tools_.file("calls.log")); }
    // An execution document whose one command is "csf -r <n>".
    std::string executions(int n) const {
        return R"({"executions": [{"command": "csf -r )" + std::to_string(n) + R"("}]})";
    }

    testing_support::FakeTools tools_{testing_support::Firewall::Csf};
    TempDir work_;
    TempDir agent_;
    std::string log_;
    pid_t server_ = -1;
};

std::string refusal(const std::string& path, const std::string& reason) {
    return "ERROR - Refusing the answer of " + path + ": " + reason;
}

TEST_F(SignedScenario, OnlyAnAnswerThatVerifiesForThisHostRunsItsCommands) {
    const std::time_t now = std::time(nullptr);
    const std::string expired = formatNotAfter(now - 600);
    struct Case {
        const char* name;
        std::function<void(SignedScenario&)> prepare;
        std::string reason;  // "" when the command runs
    };
    const Case cases[] = {
        {"a valid answer", [](SignedScenario&) {}, ""},
        {"no document signed: the unsigned answer",
         [](SignedScenario& t) { fs::remove(t.document("execution-check")); }, "no signature"},
        {"without X-Kestro-Signature",
         [](SignedScenario& t) { t.editHeader("execution-check", kSignatureHeader, {}); },
         "no signature"},
        {"without X-Kestro-Audience",
         [](SignedScenario& t) { t.editHeader("execution-check", kAudienceHeader, {}); },
         "no signature"},
        {"without X-Kestro-Sequence",
         [](SignedScenario& t) { t.editHeader("execution-check", kSequenceHeader, {}); },
         "no signature"},
        {"without X-Kestro-Not-After",
         [](SignedScenario& t) { t.editHeader("execution-check", kNotAfterHeader, {}); },
         "no signature"},
        {"an audience widened to every host",
         [](SignedScenario& t) { t.editHeader("execution-check", kAudienceHeader, "*"); },
         "signature does not verify"},
        {"a sequence raised",
         [](SignedScenario& t) { t.editHeader("execution-check", kSequenceHeader, "2"); },
         "signature does not verify"},
        {"an expiry pushed out",
         [](SignedScenario& t) {
             t.editHeader("execution-check", kNotAfterHeader, "2099-01-01T00:00:00Z");
         },
         "signature does not verify"},
        {"a signature of another document",
         [](SignedScenario& t) {
             std::string sig = readFile(t.document("list-files") + ".sig");
             std::smatch m;
             std::regex_search(sig, m, std::regex("X-Kestro-Signature: (\\S+)"));
             t.editHeader("execution-check", kSignatureHeader, m[1].str());
         },
         "signature does not verify"},
        {"a signature that is no base64",
         [](SignedScenario& t) { t.editHeader("execution-check", kSignatureHeader, "!!!!"); },
         "signature does not verify"},
        {"a flipped body byte",
         [](SignedScenario& t) {
             std::string body = readFile(t.document("execution-check"));
             body[body.size() - 4] ^= 0x01;
             writeFile(t.document("execution-check"), body);
         },
         "signature does not verify"},
        {"the answer of another path",
         [](SignedScenario& t) {
             Signing other;
             other.path = kListPath;
             t.serve("execution-check", t.executions(0), other);
         },
         "signature does not verify"},
        {"a key not in instruction_key",
         [](SignedScenario& t) {
             Signing stranger;
             stranger.path = kExecutionPath;
             stranger.key = t.work_.file("stranger.key");
             t.serve("execution-check", t.executions(0), stranger);
         },
         "signature does not verify"},
        {"another host's answer",
         [](SignedScenario& t) {
             Signing foreign;
             foreign.path = kExecutionPath;
             foreign.audience = "web2.example";
             t.serve("execution-check", t.executions(0), foreign);
         },
         "not for this host (web1.example)"},
        {"an expired answer",
         [&](SignedScenario& t) {
             Signing old;
             old.path = kExecutionPath;
             old.notAfter = expired;
             t.serve("execution-check", t.executions(0), old);
         },
         "expired at " + expired},
        {"an expiry within the allowed clock skew",
         [&](SignedScenario& t) {
             Signing skewed;
             skewed.path = kExecutionPath;
             skewed.notAfter = formatNotAfter(now - 120);
             t.serve("execution-check", t.executions(0), skewed);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(kStateFile);
        forget();
        Signing signing;
        signing.path = kExecutionPath;
        serve("execution-check", executions(0), signing);
        c.prepare(*this);
        std::string log = cycle();
        EXPECT_EQ(ran(0), c.reason.empty()) << log;
        if (c.reason.empty()) {
            EXPECT_EQ(log.find("Refusing the answer of " + std::string(kExecutionPath)),
                      std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find(refusal(kExecutionPath, c.reason) + "\n"), std::string::npos) << log;
        }
    }
}

TEST_F(SignedScenario, ADocumentRunsOnceAndOnlyAHigherSequenceRunsAgain) {
    Signing signing;
    signing.path = kExecutionPath;
    signing.sequence = "5";
    serve("execution-check", executions(5), signing);
    cycle();
    ASSERT_TRUE(ran(5));

    // The server replays the same still-valid document: nothing runs, and it is no failure.
    forget();
    std::string replay = cycle();
    EXPECT_FALSE(ran(5));
    EXPECT_NE(replay.find("INFO - Already acted on the answer of " + std::string(kExecutionPath) +
                          " (sequence 5); nothing to do\n"),
              std::string::npos)
        << replay;
    EXPECT_EQ(replay.find("ERROR"), std::string::npos) << replay;

    // An older document, signed and valid, is held back by its sequence.
    signing.sequence = "4";
    serve("execution-check", executions(4), signing);
    EXPECT_NE(cycle().find(refusal(kExecutionPath, "sequence 4 is older than 5")),
              std::string::npos);
    EXPECT_FALSE(ran(4));

    // The same sequence with other commands is a new document; the owner re-signs to repeat.
    signing.sequence = "5";
    serve("execution-check", executions(6), signing);
    cycle();
    EXPECT_TRUE(ran(6));
    signing.sequence = "7";
    serve("execution-check", executions(5), signing);
    cycle();
    EXPECT_TRUE(ran(5));
}

TEST_F(SignedScenario, TamperedOrOlderUpdatesWriteNothing) {
    const std::string target = agent_.file("managed/app.conf");
    writeFile(target, "old\n");
    const std::string content = "new\n";
    auto updates = [&](const std::string& text) {
        return R"({"configs": [{"target_path": ")" + target + R"(", "content": ")" + text +
               R"(\n", "hash": ")" + sha1Hex(text + "\n") + R"(", "post_update_command": null}]})";
    };
    Signing list;
    list.path = kListPath;
    list.sequence = "3";
    serve("list-files", R"({"tracked_files": {")" + target + R"(": ")" + sha1Hex(content) + "\"}}",
          list);
    Signing update;
    update.path = kUpdatesPath;
    update.sequence = "3";
    serve("get-updates", updates("evil"), update);
    // The document is changed after it was signed.
    std::string body = readFile(document("get-updates"));
    writeFile(document("get-updates"), std::regex_replace(body, std::regex("evil"), "new"));
    EXPECT_NE(cycle().find(refusal(kUpdatesPath, "signature does not verify")), std::string::npos);
    EXPECT_EQ(readFile(target), "old\n");

    serve("get-updates", updates("new"), update);
    cycle();
    EXPECT_EQ(readFile(target), content);

    // A signed but older update document cannot roll the file back.
    writeFile(target, "drifted\n");
    update.sequence = "2";
    serve("get-updates", updates("old"), update);
    EXPECT_NE(cycle().find(refusal(kUpdatesPath, "sequence 2 is older than 3")), std::string::npos);
    EXPECT_EQ(readFile(target), "drifted\n");
}

TEST_F(SignedScenario, AKeyFileOthersMayWriteStopsTheAgent) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"group-writable", [](const std::string& p) { chmod(p.c_str(), 0664); },
         "writable by group or others (mode 0664)"},
        {"owned by another user",
         [](const std::string& p) { EXPECT_EQ(chown(p.c_str(), 1234, 0), 0); },
         "owned by uid 1234, not root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = work_.file(std::string("spoiled-") + c.name + ".pub");
        fs::copy_file(work_.file("owner.pub"), key);
        c.spoil(key);
        writeAgentConfig(agent_, kToken, {{"instruction_key", key}, {"host_name", kHost}});
        auto run = runAgentBinary({"--once"}, agent_.path());
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("Refusing instruction_key " + key + ": " + c.reason),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(SignedScenario, AnyKeyOfTheFileSignsAndALeavingKeyTakesItsSequences) {
    // Both keys in the file: the owner rolls to the new one without a gap.
    writeFile(work_.file("both.pub"),
              readFile(work_.file("owner.pub")) + readFile(work_.file("stranger.pub")));
    writeAgentConfig(agent_, kToken,
                     {{"instruction_key", work_.file("both.pub")}, {"host_name", kHost}});
    Signing signing;
    signing.path = kExecutionPath;
    signing.key = work_.file("stranger.key");
    signing.sequence = "9";
    serve("execution-check", executions(9), signing);
    cycle();
    EXPECT_TRUE(ran(9));
    EXPECT_NE(readFile(kStateFile).find(" 9 " + std::string(kExecutionPath)), std::string::npos);

    // The old key leaves; the next accepted answer drops what the stranger key had.
    writeAgentConfig(agent_, kToken,
                     {{"instruction_key", work_.file("owner.pub")}, {"host_name", kHost}});
    signing.key = "";
    signing.sequence = "1";
    serve("execution-check", executions(1), signing);
    cycle();
    EXPECT_TRUE(ran(1));
    EXPECT_EQ(readFile(kStateFile).find(" 9 "), std::string::npos) << readFile(kStateFile);
}

// The vector of docs/signed-instructions.md: the text, the key and the signature a server of
// another maker checks its implementation against.
TEST(SignedInstructions, TheDocumentedTestVectorVerifies) {
    std::string doc = readFile(KESTRO_SOURCE_DIR "/docs/signed-instructions.md");
    auto block = [&](const std::string& label) {
        std::smatch m;
        std::regex pattern("<!-- " + label + " -->\\n```[a-z]*\\n([\\s\\S]*?)```");
        EXPECT_TRUE(std::regex_search(doc, m, pattern)) << label;
        return m[1].str();
    };
    std::string publicKey = block("public key");
    std::string body = block("document");
    body.pop_back();  // the block's own line end is not the document's
    std::string headers = block("headers");
    std::string text = block("canonical text");
    auto header = [&](const std::string& name) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(headers, m, std::regex(name + ": (.*)"))) << name;
        return m[1].str();
    };
    EXPECT_EQ(canonicalAnswerText(kExecutionPath, header(kAudienceHeader), header(kSequenceHeader),
                                  header(kNotAfterHeader), sha256Hex(body)),
              text);

    TempDir dir;
    writeFile(dir.file("key.pub"), publicKey);
    ASSERT_EQ(useInstructionKey(dir.file("key.pub"), "web1.example.com", dir.path()), "");
    HeaderList answer{{kAudienceHeader, header(kAudienceHeader)},
                      {kSequenceHeader, header(kSequenceHeader)},
                      {kNotAfterHeader, header(kNotAfterHeader)},
                      {kSignatureHeader, header(kSignatureHeader)}};
    const std::time_t before = *parseNotAfter(header(kNotAfterHeader)) - 60;
    EXPECT_EQ(checkAnswer(kExecutionPath, answer, body, AnswerUse::Look, before).kind,
              AnswerVerdict::Kind::Accepted);
    EXPECT_EQ(checkAnswer(kExecutionPath, answer, body + " ", AnswerUse::Look, before).reason,
              "signature does not verify");
    EXPECT_EQ(useInstructionKey("", ""), "");
}

TEST(SignedInstructions, HeaderFieldsAreReadStrictly) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{{"0", true},
                                           {"9223372036854775807", true},
                                           {"9223372036854775808", false},
                                           {"07", false},
                                           {"+7", false},
                                           {"", false},
                                           {"7 ", false}}) {
        EXPECT_EQ(parseSequence(c.text).has_value(), c.valid) << "sequence '" << c.text << "'";
    }
    for (const Case& c : std::vector<Case>{{"2027-01-09T00:00:00Z", true},
                                           {"2028-02-29T23:59:59Z", true},
                                           {"2027-02-29T00:00:00Z", false},
                                           {"2027-01-09T00:00:00+00:00", false},
                                           {"2027-01-09 00:00:00Z", false},
                                           {"2027-01-09T24:00:00Z", false},
                                           {"2027-1-09T00:00:00Z", false}}) {
        EXPECT_EQ(parseNotAfter(c.text).has_value(), c.valid) << "not-after '" << c.text << "'";
    }
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"Zg==", true},
                                           {"Zm8=", true},
                                           {"Zm9v", true},
                                           {"Zh==", false},
                                           {"Zm9=", false},
                                           {"Zg=", false},
                                           {"Z===", false},
                                           {"Zm 9", false},
                                           {"Zg==Zg==", false}}) {
        EXPECT_EQ(decodeBase64(c.text).has_value(), c.valid) << "base64 '" << c.text << "'";
    }
    EXPECT_EQ(*decodeBase64(encodeBase64(std::string("\0\xff\x10", 3))),
              std::string("\0\xff\x10", 3));
    EXPECT_EQ(*parseNotAfter("1970-01-01T00:01:00Z"), 60);

    std::string reason;
    HeaderList twice{{"x-kestro-audience", "*"},
                     {kSequenceHeader, "1"},
                     {kNotAfterHeader, "2027-01-09T00:00:00Z"},
                     {kSignatureHeader, "a"},
                     {kSignatureHeader, "b"}};
    EXPECT_FALSE(readAnswerSignature(twice, reason));
    EXPECT_EQ(reason, "signature does not verify");
    twice.pop_back();
    EXPECT_TRUE(readAnswerSignature(twice, reason)) << "names are compared without case";

    EXPECT_TRUE(audienceHolds("a.example, WEB1.example", "web1.example"));
    EXPECT_TRUE(audienceHolds("*", "web1.example"));
    EXPECT_FALSE(audienceHolds("web1.example.org", "web1.example"));
    EXPECT_FALSE(audienceHolds("", "web1.example"));
}

}  // namespace

namespace {

// A 304 has no body to sign: the kept list stands on the signature it came with, checked again
// at each 304, so a server answering 304 cannot stretch the list past its expiry.
TEST_F(SignedScenario, ANotModifiedAnswerCannotOutliveTheKeptListsSignature) {
    writeAgentConfig(agent_, kToken,
                     {{"instruction_key", work_.file("owner.pub")},
                      {"host_name", kHost},
                      {"conditional_list", "yes"},
                      {"check_interval", "3"}});
    const std::string target = agent_.file("managed/app.conf");
    writeFile(target, "same\n");
    // Accepted within the clock skew now, past it two seconds later.
    Signing list = signingFor(kListPath);
    list.notAfter = formatNotAfter(std::time(nullptr) - kAllowedClockSkew + 2);
    serve("list-files", R"({"tracked_files": {")" + target + R"(": ")" + sha1Hex("same\n") + "\"}}",
          list);
    AgentProcess agent({}, agent_.path());
    ASSERT_TRUE(agent.waitForMessage(log_, "No updates required. Skipping request.", 1));
    EXPECT_TRUE(agent.waitForMessage(
        log_, "Refusing the answer of " + std::string(kListPath) + ": expired at " + list.notAfter,
        1))
        << readFile(log_);
    // The next cycle asks unconditionally, and the same document is refused again.
    EXPECT_TRUE(agent.waitForMessage(
        log_, "Refusing the answer of " + std::string(kListPath) + ": expired at " + list.notAfter,
        2));
    agent.stop();
    std::string served = readFile(work_.file("server.out"));
    size_t notModified = served.find("GET /api/agent/list-files 304");
    ASSERT_NE(notModified, std::string::npos) << served;
    // Forgotten once refused: the next list request is unconditional.
    EXPECT_NE(served.find("GET /api/agent/list-files 200", notModified), std::string::npos)
        << served;
}

}  // namespace

namespace {

// The dry run checks the unblocks' signature but leaves the document to the real run.
TEST_F(SignedScenario, TheDryRunLooksAtASignedUnblockWithoutUsingItUp) {
    serve("pending-unblocks",
          R"({"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"}]})",
          signingFor(kUnblocksPath));
    auto dry = runAgentBinary({"--once", "--dry-run"}, agent_.path());
    EXPECT_NE(dry.out.find("192.0.2.10"), std::string::npos) << dry.out;
    EXPECT_TRUE(tools_.calls().empty());
    std::string log = cycle();
    EXPECT_NE(log.find("Confirmed unblock execution for 192.0.2.10"), std::string::npos) << log;
    EXPECT_FALSE(tools_.calls().empty());

    // Tampered, the dry run refuses it as the real run would.
    std::string body = readFile(document("pending-unblocks"));
    writeFile(document("pending-unblocks"), std::regex_replace(body, std::regex("17"), "18"));
    dry = runAgentBinary({"--once", "--dry-run"}, agent_.path());
    EXPECT_NE(dry.out.find("Pending unblocks: the answer was refused (see the log)"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(readFile(log_).find(refusal(kUnblocksPath, "signature does not verify")),
              std::string::npos);
}

}  // namespace

namespace {

// The headers kestro-sign writes for the document at path, signed as signing says.
HeaderList signedHeaders(const std::string& key, const std::string& document,
                         const Signing& signing, const TempDir& dir) {
    pid_t signer =
        startProcess(KESTRO_SIGN_BIN,
                     {"--key", key, "--path", signing.path, "--audience", signing.audience,
                      "--sequence", signing.sequence, "--valid-for", "1h", document},
                     "", dir.file("sign.out"), dir.file("sign.err"));
    EXPECT_EQ(testing_support::waitOrKill(signer, 10000), 0) << readFile(dir.file("sign.err"));
    HeaderList headers;
    std::istringstream in(readFile(document + ".sig"));
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return headers;
}

// A redirect does not change what the answer must be signed for: the path the agent asked.
TEST(SignedRedirect, TheSignatureIsOfThePathAskedNotOfTheOneThatServedIt) {
    TempDir dir, agent;
    testing_support::FakeTools tools(testing_support::Firewall::Csf);
    tools.installOnPath();
    fs::remove(kStateFile);
    writeKeyPair(dir.file("owner.key"), dir.file("owner.pub"));
    std::string log = writeAgentConfig(
        agent, kToken, {{"instruction_key", dir.file("owner.pub")}, {"host_name", kHost}});
    const std::string body = R"({"executions": [{"command": "csf -r 1"}]})";
    writeFile(dir.file("executions.json"), body);

    testing_support::TestServer server;
    testing_support::CannedResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", "/moved/execution-check"}};
    server.respond(kExecutionPath, moved);
    for (const char* signedFor : {"/moved/execution-check", kExecutionPath}) {
        SCOPED_TRACE(signedFor);
        testing_support::CannedResponse answer;
        answer.body = body;
        answer.headers = signedHeaders(dir.file("owner.key"), dir.file("executions.json"),
                                       signingFor(signedFor), dir);
        server.respond("/moved/execution-check", answer);
        fs::remove(log);
        runAgentBinary({"--once"}, agent.path());
        bool refused = readFile(log).find(refusal(kExecutionPath, "signature does not verify")) !=
                       std::string::npos;
        EXPECT_EQ(refused, std::string(signedFor) != kExecutionPath) << readFile(log);
        EXPECT_EQ(tools.calls().empty(), refused);
    }
    fs::remove(kStateFile);
}

}  // namespace
