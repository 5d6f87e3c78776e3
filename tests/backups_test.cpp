// The backup store: what it keeps, how long, what a full disk does to an update, the settings,
// a wrong push undone with --restore against the local management server, and what the
// store may hold and where a restore may write.
#include "backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup_restore.h"
#include "config.h"
#include "log.h"
#include "managed_files.h"
#include "support/harness.h"

using nlohmann::json;
using testing_support::logEntries;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

json entry(const std::string& path, const std::string& content, const std::string& command = "") {
    json e = {{"target_path", path}, {"content", content}, {"hash", sha1Hex(content)}};
    if (!command.empty()) e["post_update_command"] = command;
    return e;
}

// The blobs of a store: every name that is a SHA-1.
std::vector<std::string> blobs(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) {
        std::string name = item.path().filename();
        if (name.size() == 40) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> versionsOf(const BackupSettings& settings, const std::string& path) {
    std::vector<BackupEntry> versions;
    std::string error;
    EXPECT_TRUE(listBackups(settings, path, versions, error)) << error;
    std::vector<std::string> sha1s;
    for (const auto& version : versions) sha1s.push_back(version.oldSha1);
    return sha1s;
}

// A store in the test's directory, its settings handed to the stage, and the log there too,
// put back afterwards.
class BackupStore : public testing::Test {
  protected:
    void SetUp() override {
        savedLog_ = logFilePath;
        logFilePath = dir.file("agent.log");
        settings.dir = dir.file("store");
    }
    void TearDown() override { logFilePath = savedLog_; }
    // The stage under this store's settings (and managedPaths), as a cycle would run it.
    void apply(const json& updates, bool debug, const CommandRunner& run = runCommand) {
        applyConfigUpdates(updates, debug, run, nullptr, {managedPaths, settings});
    }
    int restore(const std::string& path, const std::string& prefix, bool debug) {
        return restoreBackup(path, prefix, debug, settings, managedPaths);
    }
    // Replaces path's content through the store, as one cycle would.
    void keep(const std::string& path, const std::string& next) {
        auto results = keepCurrentContents(settings, {{path, sha1Hex(next)}});
        ASSERT_TRUE(results[0].ok) << results[0].error;
        writeFile(path, next);
    }
    std::vector<std::string> log() const { return testing_support::logEntries(logFilePath); }

    // Root's all the way down, as a store's directory must be.
    TempDir dir{testing_support::kPrivateBase};
    BackupSettings settings;
    std::vector<std::string> managedPaths;  // none: no limit

  private:
    std::string savedLog_;
};

TEST_F(BackupStore, KeepsContentOnceUnderItsSha1Privately) {
    const std::string a = dir.file("a.conf"), b = dir.file("b.conf");
    const std::string shared = "listen 80;\n";
    writeFile(a, shared);
    writeFile(b, shared);
    ASSERT_EQ(chmod(b.c_str(), 0640), 0);
    ASSERT_EQ(chown(b.c_str(), 1234, 2345), 0);
    auto results = keepCurrentContents(
        settings, {{a, sha1Hex("x")}, {b, sha1Hex("y")}, {dir.file("absent"), sha1Hex("z")}});
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results) EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(results[0].sha1, sha1Hex(shared));
    EXPECT_EQ(results[1].sha1, sha1Hex(shared));
    EXPECT_EQ(results[2].sha1, "") << "a missing file has nothing to keep";

    EXPECT_EQ(blobs(settings.dir), std::vector<std::string>{sha1Hex(shared)});
    EXPECT_EQ(readFile(settings.dir + "/" + sha1Hex(shared)), shared);
    struct stat st {};
    ASSERT_EQ(stat(settings.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((settings.dir + "/" + sha1Hex(shared)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((settings.dir + "/index").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // One index line per backup: time, old SHA-1, new SHA-1, size, mode and owner, path.
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    char attributes[32];
    std::snprintf(attributes, sizeof attributes, "\\m%04o:0:0 ", st.st_mode & 07777);
    std::string index = readFile(settings.dir + "/index");
    EXPECT_NE(
        index.find(" " + sha1Hex(shared) + " " + sha1Hex("x") + " 11 " + attributes + a + "\n"),
        std::string::npos)
        << index;
    EXPECT_NE(index.find(" " + sha1Hex(shared) + " " + sha1Hex("y") + " 11 \\m0640:1234:2345 " + b +
                         "\n"),
              std::string::npos)
        << index;
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2);
    EXPECT_EQ(versionsOf(settings, a), std::vector<std::string>{sha1Hex(shared)});

    std::string back;
    std::string error;
    ASSERT_TRUE(readBackup(settings, sha1Hex(shared), back, error)) << error;
    EXPECT_EQ(back, shared);
}

TEST_F(BackupStore, PathsWithLineBreaksAndRetriesKeepTheIndexReadable) {
    // A hostile server names the path; it must not be able to forge index lines.
    const std::string odd = dir.file("odd\n0 " + std::string(40, 'a') + " - 1 forged\\x");
    writeFile(odd, "v1");
    // A replacement that failed is tried again next cycle: the same version is not listed twice.
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_TRUE(keepCurrentContents(settings, {{odd, sha1Hex("v2")}})[0].ok);
    }
    EXPECT_EQ(versionsOf(settings, odd), std::vector<std::string>{sha1Hex("v1")});
    EXPECT_TRUE(versionsOf(settings, "forged\\x").empty());
    std::string index = readFile(settings.dir + "/index");
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 1) << index;
}

TEST_F(BackupStore, RetentionByCountDropsTheOldestAndKeepsSharedContent) {
    settings.keep = 3;
    const std::string a = dir.file("a.conf"), b = dir.file("b.conf");
    writeFile(b, "v1");
    keep(b, "b-now");  // b's history holds v1
    writeFile(a, "v1");
    for (const char* next : {"v2", "v3", "v4", "v5"}) keep(a, next);

    EXPECT_EQ(versionsOf(settings, a),
              (std::vector<std::string>{sha1Hex("v4"), sha1Hex("v3"), sha1Hex("v2")}))
        << "newest first, at most backup_keep";
    EXPECT_EQ(versionsOf(settings, b), std::vector<std::string>{sha1Hex("v1")});
    // v1 left a's history but is still b's previous content.
    std::vector<std::string> expected{sha1Hex("v1"), sha1Hex("v2"), sha1Hex("v3"), sha1Hex("v4")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(blobs(settings.dir), expected);

    // Once b's history lets go of it too, its bytes go.
    keep(b, "b2");
    keep(b, "b3");
    keep(b, "b4");
    auto left = blobs(settings.dir);
    EXPECT_EQ(std::count(left.begin(), left.end(), sha1Hex("v1")), 0);
}

TEST_F(BackupStore, RetentionBySizeDropsTheOldestFirstButNeverTheNewBackup) {
    settings.maxBytes = 250;
    const std::string a = dir.file("a.conf"), b = dir.file("b.conf");
    writeFile(a, std::string(100, '1'));
    keep(a, std::string(100, '2'));
    writeFile(b, std::string(100, 'b'));
    keep(b, "b-now");
    EXPECT_EQ(blobs(settings.dir).size(), 2u) << "200 bytes fit in 250";

    keep(a, std::string(100, '3'));  // 300 bytes: the oldest (a's first version) goes
    EXPECT_EQ(versionsOf(settings, a), std::vector<std::string>{sha1Hex(std::string(100, '2'))});
    EXPECT_EQ(versionsOf(settings, b), std::vector<std::string>{sha1Hex(std::string(100, 'b'))});
    EXPECT_EQ(blobs(settings.dir).size(), 2u);

    // A version larger than the whole budget is not kept: it would push out every other one.
    settings.maxBytes = 10;
    auto results = keepCurrentContents(settings, {{a, sha1Hex("small")}});
    ASSERT_TRUE(results[0].ok) << results[0].error;
    EXPECT_EQ(results[0].tooLarge, 100u);
    EXPECT_EQ(results[0].sha1, "");
    // The older versions do not fit the new budget either.
    EXPECT_TRUE(versionsOf(settings, a).empty());
    EXPECT_TRUE(blobs(settings.dir).empty());
}

TEST_F(BackupStore, TheStageKeepsWhatItReplacesAndSaysSo) {
    const std::string path = dir.file("app.conf");
    writeFile(path, "old\n");
    apply(
        {{"configs", json::array({entry(path, "new\n"), entry(dir.file("made.conf"), "made\n")})}},
        false, [](const std::string&, bool) { return true; });
    EXPECT_EQ(readFile(path), "new\n");
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO Previous content of " + path + " kept as " + sha1Hex("old\n")),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("made.conf kept") != std::string::npos;
                            }),
              0)
        << "a created file had nothing to keep";
    EXPECT_EQ(versionsOf(settings, path), std::vector<std::string>{sha1Hex("old\n")});

    // Off: no store, no line.
    settings.dir = "";
    apply({{"configs", json::array({entry(path, "newer\n")})}}, false);
    EXPECT_EQ(readFile(path), "newer\n");
    EXPECT_EQ(log().back(), "INFO Updated " + path);
}

// On the file's own file system a kept version is the replaced inode itself, taken by a
// second name, when that inode is root's alone; a file with another name stays live after the
// rename, and another user's could still be written by its owner, so both are copied.
TEST_F(BackupStore, AReplacedFileIsKeptByItsInodeOnlyWhenItIsRootsAlone) {
    const std::string alone = dir.file("alone.conf"), twice = dir.file("twice.conf");
    const std::string users = dir.file("users.conf"), other = dir.file("other-name");
    writeFile(alone, "alone v1\n");
    writeFile(twice, "twice v1\n");
    writeFile(users, "users v1\n");
    ASSERT_EQ(chmod(alone.c_str(), 0640), 0);
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    ASSERT_EQ(link(twice.c_str(), other.c_str()), 0);
    struct stat before[3] = {};
    const std::string* files[3] = {&alone, &twice, &users};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(stat(files[i]->c_str(), &before[i]), 0);
    int held = open(alone.c_str(), O_WRONLY);  // a descriptor of root's, kept past the push
    ASSERT_GE(held, 0);
    apply({{"configs", json::array({entry(alone, "alone v2\n"), entry(twice, "twice v2\n"),
                                    entry(users, "users v2\n")})}},
          false, [](const std::string&, bool) { return true; });
    ASSERT_EQ(readFile(alone), "alone v2\n");

    static const struct {
        const char* content;
        bool byInode;
    } kept[] = {{"alone v1\n", true}, {"twice v1\n", false}, {"users v1\n", false}};
    for (int i = 0; i < 3; ++i) {
        struct stat blob {};
        ASSERT_EQ(stat((settings.dir + "/" + sha1Hex(kept[i].content)).c_str(), &blob), 0);
        EXPECT_EQ(blob.st_ino == before[i].st_ino, kept[i].byInode) << kept[i].content;
        EXPECT_EQ(blob.st_uid, 0u) << kept[i].content;
        EXPECT_EQ(blob.st_mode & 07777, kept[i].byInode ? 0640u : 0600u) << kept[i].content;
    }
    writeFile(other, "changed through the other name\n");
    std::string content, error;
    EXPECT_TRUE(readBackup(settings, sha1Hex("twice v1\n"), content, error)) << error;
    EXPECT_EQ(content, "twice v1\n");

    // What is still written through a descriptor held from before is no version: it is
    // reported, never handed back, and --backups says so.
    ASSERT_EQ(pwrite(held, "X", 1, 0), 1);
    close(held);
    EXPECT_FALSE(readBackup(settings, sha1Hex("alone v1\n"), content, error));
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
    testing::internal::CaptureStdout();
    EXPECT_EQ(printBackups(alone, settings), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  sha1Hex("alone v1\n") + "  9  (cannot be restored: the kept version " +
                  sha1Hex("alone v1\n") + " is damaged (its content has another SHA-1))\n"),
              std::string::npos);
    EXPECT_EQ(restore(alone, "", false), 1);
    EXPECT_EQ(readFile(alone), "alone v2\n");

    // A later file with that old content is kept anew: the damaged blob is not taken for it.
    const std::string again = dir.file("again.conf");
    writeFile(again, "alone v1\n");
    apply({{"configs", json::array({entry(again, "again v2\n")})}}, false,
          [](const std::string&, bool) { return true; });
    EXPECT_TRUE(readBackup(settings, sha1Hex("alone v1\n"), content, error)) << error;
    EXPECT_EQ(restore(again, "", false), 0);
    EXPECT_EQ(readFile(again), "alone v1\n");
}

// A store on a file system of 80 MiB of its own, mounted in this test process's own mount
// namespace (the test binary runs in one): 64 MiB of it must stay free.
class SmallStore : public BackupStore {
  protected:
    void SetUp() override {
        BackupStore::SetUp();
        mountPoint_ = dir.file("small");
        fs::create_directory(mountPoint_);
        ASSERT_EQ(mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=80m,mode=0700"), 0)
            << std::strerror(errno);
        settings.dir = mountPoint_ + "/store";
        // The store and its index exist.
        writeFile(dir.file("seed"), "seed");
        ASSERT_TRUE(keepCurrentContents(settings, {{dir.file("seed"), ""}})[0].ok);
    }
    void TearDown() override {
        umount2(mountPoint_.c_str(), MNT_DETACH);
        BackupStore::TearDown();
    }
    // Takes all but about `left` bytes of the file system.
    void fillUpTo(size_t left) {
        int fd = open((mountPoint_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(1 << 20, 'f');
        struct statvfs vfs {};
        while (fstatvfs(fd, &vfs) == 0 && vfs.f_bavail * vfs.f_frsize > left + block.size() &&
               write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    // Pushes content over path; the lines of the log that this produced.
    void push(const std::string& path, const std::string& content) {
        ran_.clear();
        apply({{"configs", json::array({entry(path, content, "systemctl reload x")})}}, false,
              [&](const std::string& command, bool) {
                  ran_.push_back(command);
                  return true;
              });
    }
    std::string mountPoint_;
    std::vector<std::string> ran_;
};

// What a store too full to take the copy leaves: the file as it was, one ERROR with the
// cause, no reload, no half-written copy.
void expectUntouched(const std::string& path, const std::string& old, const struct stat& before,
                     const std::vector<std::string>& ran, const std::vector<std::string>& lines,
                     const std::string& store, const std::string& cause) {
    EXPECT_TRUE(readFile(path) == old) << "the managed file changed";
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_TRUE(ran.empty()) << "nothing changed, so nothing is reloaded";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Updated " + path), 0);
    auto error = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("ERROR Failed to back up " + path + ": ", 0) == 0;
    });
    ASSERT_NE(error, lines.end()) << testing::PrintToString(lines);
    EXPECT_NE(error->find(cause), std::string::npos) << *error;
    EXPECT_NE(error->find("Not replacing it in this cycle."), std::string::npos) << *error;
    for (const auto& item : fs::directory_iterator(store)) {
        EXPECT_EQ(item.path().filename().string().rfind(".tmp-", 0), std::string::npos);
    }
}

TEST_F(SmallStore, NoCopyEatsTheLastFivePercentOr64MiBAndTheFileStaysAsItWas) {
    const char* reserve = "less than 5 % or 64 MiB free";
    // A copy that fits the disk but not the reserve: 20 MiB into 80 MiB.
    const std::string big = dir.file("big.conf");
    const std::string old(20 << 20, 'o');
    writeFile(big, old);
    struct stat before {};
    ASSERT_EQ(stat(big.c_str(), &before), 0);
    push(big, "pushed\n");
    expectUntouched(big, old, before, ran_, log(), settings.dir, reserve);

    // A disk that is full: the reserve speaks before the kernel's "No space left".
    fillUpTo(4096);
    const std::string small = dir.file("site.conf");
    writeFile(small, std::string(10000, 's'));
    ASSERT_EQ(chmod(small.c_str(), 0640), 0);
    ASSERT_EQ(stat(small.c_str(), &before), 0);
    push(small, "pushed\n");
    expectUntouched(small, std::string(10000, 's'), before, ran_, log(), settings.dir, reserve);
}

// A user who owns a managed file makes it a 2 GiB sparse file, 4 KiB on disk: the backup must
// neither read nor store its 2 GiB, and the push still goes through.
TEST_F(SmallStore, ASparseFileMadeHugeIsReplacedWithoutACopy) {
    settings.maxBytes = 1 << 20;
    const std::string path = dir.file("user.conf");
    writeFile(path, "user's\n");
    ASSERT_EQ(truncate(path.c_str(), 2ll << 30), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    push(path, "pushed\n");

    // Its size first: a failure never reads, let alone prints, the 2 GiB.
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, 7) << "not replaced";
    EXPECT_EQ(readFile(path), "pushed\n");
    EXPECT_EQ(ran_, std::vector<std::string>{"systemctl reload x"});
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING Not keeping the previous content of " + path + ": " +
                             std::to_string(2ll << 30) + " bytes, more than backup_max_size"),
              1)
        << testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Updated " + path), 1);
    EXPECT_TRUE(versionsOf(settings, path).empty());
    EXPECT_EQ(blobs(settings.dir).size(), 1u) << "only the seed's";
}

// A blob whose index line cannot be written names nothing: it goes again.
TEST_F(BackupStore, ABlobWhoseIndexLineFailsIsNotLeftBehind) {
    const std::string seed = dir.file("seed"), path = dir.file("app.conf");
    writeFile(seed, "seed");
    ASSERT_TRUE(keepCurrentContents(settings, {{seed, ""}})[0].ok);
    {
        // An index past the file-size limit set below: appending to it fails, the blob fits.
        std::ofstream index(settings.dir + "/index", std::ios::app);
        index << std::string(64 << 10, '#') << "\n";
    }
    writeFile(path, "old content");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 32 << 10;
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto results = keepCurrentContents(settings, {{path, sha1Hex("new")}});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(results[0].ok);
    EXPECT_NE(results[0].error.find("backup index"), std::string::npos) << results[0].error;
    EXPECT_EQ(blobs(settings.dir), std::vector<std::string>{sha1Hex("seed")});
}

TEST(BackupSettingsTest, KeysAndTheirFallbacks) {
    TempDir dir;
    std::string saved = logFilePath;
    logFilePath = dir.file("agent.log");
    // The documented store, written out here so that the test catches a changed default.
    const char* const kStore = "/var/lib/kestro-agent/backups";
    const struct {
        const char* lines;
        const char* dir;
        size_t keep;
        unsigned long long maxBytes;
        bool warns;
    } cases[] = {
        {"", kStore, 10, 256ull << 20, false},
        {"backup_dir=\n", "", 10, 256ull << 20, false},
        {"backup_dir=/srv/keep/\nbackup_keep=3\nbackup_max_size=1M\n", "/srv/keep", 3, 1 << 20,
         false},
        {"backup_dir=/srv/keep\nbackup_dir=\n", "", 10, 256ull << 20, false},
        {"backup_dir=\nbackup_dir=/x\n", "/x", 10, 256ull << 20, false},
        {"backup_max_size=4096\n", kStore, 10, 4096, false},
        {"backup_dir=relative/dir\n", kStore, 10, 256ull << 20, true},
        {"backup_keep=0\n", kStore, 10, 256ull << 20, true},
        {"backup_keep=ten\n", kStore, 10, 256ull << 20, true},
        {"backup_max_size=2T\n", kStore, 10, 256ull << 20, true},
        {"backup_max_size=-5\n", kStore, 10, 256ull << 20, true},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("c.conf"), c.lines);
        std::remove(logFilePath.c_str());
        ConfigParser config;
        ASSERT_TRUE(config.loadConfig(dir.file("c.conf")));
        BackupSettings got = readBackupSettings(config, false);
        EXPECT_EQ(got.dir, c.dir) << c.lines;
        EXPECT_EQ(got.keep, c.keep) << c.lines;
        EXPECT_EQ(got.maxBytes, c.maxBytes) << c.lines;
        auto lines = testing_support::logEntries(logFilePath);
        EXPECT_EQ(!lines.empty() && lines[0].rfind("WARNING Invalid 'backup_", 0) == 0, c.warns)
            << c.lines;
    }
    logFilePath = saved;
}

// --- a wrong push and its restore, end to end ---------------------------------------------

// The real kestro-mgmt-server on 127.0.0.1:443, killed with the object.
class MgmtServerProcess {
  public:
    MgmtServerProcess(const std::string& scenario, const std::string& token,
                      const std::string& outPath)
        : out_(outPath) {
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(MGMT_SERVER_BIN, MGMT_SERVER_BIN, "--token", token.c_str(), scenario.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~MgmtServerProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool waitListening() const {
        return testing_support::waitUntil(
            [&] { return readFile(out_).find("listening on") != std::string::npos; });
    }
    // The requests it served, "METHOD path" each, in order.
    std::vector<std::string> served() const {
        std::vector<std::string> requests;
        std::istringstream in(readFile(out_));
        for (std::string line; std::getline(in, line);) {
            for (const char* method : {" GET /", " POST /"}) {
                size_t at = line.find(method);
                if (at == std::string::npos) continue;
                std::string rest = line.substr(at + 1);
                requests.push_back(rest.substr(0, rest.rfind(' ')));
            }
        }
        return requests;
    }

  private:
    pid_t pid_ = -1;
    std::string out_;
};

TEST_F(BackupStore, AWrongPushIsUndoneByRestoreByteForByteWithOwnerAndMode) {
    const std::string token = "restore-test-token";
    const std::string scenario = dir.file("scenario");
    const std::string target = dir.file("host/etc/app.conf");
    fs::create_directories(dir.file("host/etc"));
    fs::create_directories(scenario + "/files" + dir.file("host/etc"));
    // The good content has every byte value a text file may hold, and no final line feed.
    std::string good = "# good\r\n\tkey = \"v\\al\" \xc3\xa9\n";
    for (int c = 1; c < 128; ++c) good.push_back(static_cast<char>(c));
    writeFile(target, good);
    ASSERT_EQ(chown(target.c_str(), 1234, 2345), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    writeFile(scenario + "/files" + target, "# wrong push\n");

    (void)testing_support::writeAgentConfig(dir, token, {{"backup_dir", settings.dir}});
    setenv("SSL_CERT_FILE", (scenario + "/server.pem").c_str(), 1);
    MgmtServerProcess server(scenario, token, dir.file("server.out"));
    ASSERT_TRUE(server.waitListening()) << readFile(dir.file("server.out"));

    auto agent = [&](const std::vector<std::string>& args) {
        return testing_support::runAgentBinary(args, dir.path());
    };
    auto once = agent({"--once"});
    EXPECT_EQ(once.exitStatus, 0);
    ASSERT_EQ(readFile(target), "# wrong push\n") << readFile(dir.file("agent.log"));
    EXPECT_EQ(testing_support::countMessage(dir.file("agent.log"), "Previous content of " + target +
                                                                       " kept as " + sha1Hex(good)),
              1);

    auto listed = agent({"--backups", target, "-c", "kestro-agent.conf"});
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_NE(listed.out.find("  " + sha1Hex(good) + "  " + std::to_string(good.size()) + "\n"),
              std::string::npos)
        << listed.out;

    auto restored = agent({"--restore", target, sha1Hex(good).substr(0, 8)});
    EXPECT_EQ(restored.exitStatus, 0) << restored.err;
    EXPECT_EQ(readFile(target), good);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // What it replaced is kept too, and it says so.
    EXPECT_NE(restored.out.find("Previous content of " + target + " kept as " +
                                sha1Hex("# wrong push\n")),
              std::string::npos)
        << restored.out;
    EXPECT_NE(restored.out.find("Restored " + target + " to " + sha1Hex(good)), std::string::npos);
    auto relisted = agent({"--backups", target});
    EXPECT_LT(relisted.out.find(sha1Hex("# wrong push\n")), relisted.out.find(sha1Hex(good)))
        << "newest first:\n"
        << relisted.out;

    // Restoring what the file already holds changes nothing; an unknown version is an error.
    EXPECT_EQ(agent({"--restore", target, sha1Hex(good)}).exitStatus, 0);
    auto unknown = agent({"--restore", target, "0123abc"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_NE(unknown.err.find("no kept version of it starts with 0123abc"), std::string::npos)
        << unknown.err;
    EXPECT_EQ(readFile(target), good);

    // The server still has the wrong copy: the next cycle writes it again.
    EXPECT_EQ(agent({"--once"}).exitStatus, 0);
    EXPECT_EQ(readFile(target), "# wrong push\n");
    setenv("SSL_CERT_FILE", testing_support::certPath("ca.pem").c_str(), 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store keeps only what an update was allowed to replace, and --restore writes only where
// an update could write: a refused target leaves no copy behind, a user's link to a root-only
// file is never read, and a restored file gets back the mode and owner it had.

namespace {

const uid_t kUser = 65534;
const char kShadow[] = "root:$6$secret:19000:0:99999:7:::\n";

json updateOf(const std::string& path, const std::string& content) {
    return {
        {"configs",
         json::array({{{"target_path", path}, {"content", content}, {"hash", sha1Hex(content)}}})}};
}

// A host in the test's directory: "etc" is root's with a stand-in for /etc/shadow (0600),
// "www" is the managed directory, "home" belongs to a local user.
class BackupContainment : public BackupStore {
  protected:
    void SetUp() override {
        BackupStore::SetUp();
        fs::create_directories(dir.file("etc"));
        fs::create_directories(dir.file("www"));
        fs::create_directories(dir.file("home"));
        ASSERT_EQ(chown(dir.file("home").c_str(), kUser, kUser), 0);
        writeFile(shadow(), kShadow);
        ASSERT_EQ(chmod(shadow().c_str(), 0600), 0);
    }
    std::string shadow() const { return dir.file("etc/shadow"); }
    std::vector<BackupEntry> versionsOf(const std::string& path) const {
        std::vector<BackupEntry> versions;
        std::string error;
        EXPECT_TRUE(listBackups(settings, path, versions, error)) << error;
        return versions;
    }
    // True when a blob of the store holds content.
    bool storeHolds(const std::string& content) const {
        return fs::exists(settings.dir + "/" + sha1Hex(content));
    }
};

}  // namespace

TEST_F(BackupContainment, ATargetOutsideManagedPathsIsNeitherWrittenNorKept) {
    const std::string outside = dir.file("etc/app.conf");
    writeFile(outside, "db_password=hunter2\n");
    managedPaths = {dir.file("www")};
    apply(updateOf(outside, "pushed\n"), false, [](const std::string&, bool) { return true; });
    EXPECT_EQ(readFile(outside), "db_password=hunter2\n");
    EXPECT_TRUE(versionsOf(outside).empty());
    EXPECT_FALSE(storeHolds("db_password=hunter2\n"));
    EXPECT_EQ(log().back(), "ERROR Refusing to write " + outside + ": outside managed_paths");
}

TEST_F(BackupContainment, AUsersLinkToARootOnlyFileIsNeverCopiedNorRestored) {
    const std::string site = dir.file("home/site.conf");
    // A version of the user's own file is kept the ordinary way first.
    writeFile(site, "user's own\n");
    ASSERT_EQ(chown(site.c_str(), kUser, kUser), 0);
    apply(updateOf(site, "pushed\n"), false, [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(site).size(), 1u);

    // Then the user swaps the file for a link to the root-only file.
    fs::remove(site);
    ASSERT_EQ(symlink(shadow().c_str(), site.c_str()), 0);
    ASSERT_EQ(lchown(site.c_str(), kUser, kUser), 0);
    apply(updateOf(site, "pushed again\n"), false, [](const std::string&, bool) { return true; });
    EXPECT_EQ(readFile(shadow()), kShadow);
    EXPECT_FALSE(storeHolds(kShadow)) << "the root-only content was copied into the store";
    EXPECT_EQ(versionsOf(site).size(), 1u);

    // A restore through the link is refused like the write.
    EXPECT_EQ(restore(site, "", false), 1);
    EXPECT_EQ(log().back(), "ERROR Refusing to restore " + site +
                                ": refusing to follow a symbolic link owned by uid 65534");
    EXPECT_EQ(readFile(shadow()), kShadow);
    EXPECT_TRUE(fs::is_symlink(site));
}

TEST_F(BackupContainment, ARestoreRefusesWhereAnUpdateWouldRefuse) {
    const std::string kept = dir.file("www/a.conf");
    writeFile(kept, "old\n");
    apply(updateOf(kept, "new\n"), false, [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(kept).size(), 1u);
    // The path became a directory, or lies outside managed_paths now.
    fs::remove(kept);
    fs::create_directory(kept);
    EXPECT_EQ(restore(kept, "", false), 1);
    EXPECT_EQ(log().back(), "ERROR Refusing to restore " + kept + ": Is a directory");
    fs::remove(kept);
    managedPaths = {dir.file("etc")};
    EXPECT_EQ(restore(kept, "", false), 1);
    EXPECT_EQ(log().back(), "ERROR Refusing to restore " + kept + ": outside managed_paths");
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(BackupContainment, ARestoredFileGetsTheModeAndOwnerItWasKeptWith) {
    const std::string path = dir.file("www/secret.conf");
    writeFile(path, "secret\n");
    ASSERT_EQ(chown(path.c_str(), kUser, 2345), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    apply(updateOf(path, "new\n"), false, [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(path).size(), 1u);
    EXPECT_EQ(versionsOf(path)[0].mode, 0640u);
    EXPECT_EQ(versionsOf(path)[0].uid, kUser);
    EXPECT_EQ(versionsOf(path)[0].gid, 2345u);

    // Deleted meanwhile: the restore makes it anew, as it was kept, not with the umask's mode.
    fs::remove(path);
    EXPECT_EQ(restore(path, "", false), 0);
    EXPECT_EQ(readFile(path), "secret\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(BackupContainment, IndexLinesWithoutModeAndOwnerReadAsPrivateToRoot) {
    const std::string path = dir.file("www/old.conf");
    fs::create_directories(settings.dir);
    ASSERT_EQ(chmod(settings.dir.c_str(), 0700), 0);
    const std::string content = "kept by an older agent\n";
    writeFile(settings.dir + "/" + sha1Hex(content), content);
    writeFile(settings.dir + "/index", "1700000000 " + sha1Hex(content) + " - " +
                                           std::to_string(content.size()) + " " + path + "\n");
    auto versions = versionsOf(path);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].mode, 0600u);
    EXPECT_EQ(versions[0].uid, 0u);
    EXPECT_EQ(versions[0].gid, 0u);

    EXPECT_EQ(restore(path, "", false), 0);
    EXPECT_EQ(readFile(path), content);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

// ---------------------------------------------------------------------------------------------
// A store only root can touch: a restore writes back, as root and with the kept mode, whatever
// the store holds, so a store that anyone else could have written into keeps nothing, lists
// nothing and restores nothing, and says why; nothing is chmod-ed to make it do.

namespace {

const uid_t kStranger = 4321;

// A store another user could have written into: made under base, the store's path and the
// reason it is refused.
struct HostileStore {
    const char* name;
    std::function<std::pair<std::string, std::string>(const std::string& base)> make;
};

void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A root store at path holding one planted file (name, made by plant) beside a sound index.
std::string storeWith(const std::string& path, const std::string& name,
                      const std::function<void(const std::string&)>& plant) {
    makeDir(path, 0700);
    writeFile(path + "/index", "");
    plant(path + "/" + name);
    return path;
}

const std::vector<HostileStore>& hostileStores() {
    using Made = std::pair<std::string, std::string>;
    static const std::string blob = std::string(40, 'a');
    static const std::vector<HostileStore> stores = {
        {"a user's store",
         [](const std::string& base) {
             makeDir(base + "/s", 0700, kStranger);
             return Made{base + "/s", base + "/s is owned by uid 4321, not root"};
         }},
        {"a store others may write",
         [](const std::string& base) {
             makeDir(base + "/s", 0707);
             return Made{base + "/s", base + "/s is writable by group or others (mode 0707)"};
         }},
        {"a group-writable directory above",
         [](const std::string& base) {
             makeDir(base + "/up", 0770);
             makeDir(base + "/up/s", 0700);
             return Made{base + "/up/s", base + "/up is writable by group or others (mode 0770)"};
         }},
        {"a sticky directory above, as /var/tmp",
         [](const std::string& base) {
             makeDir(base + "/up", 01777);
             return Made{base + "/up/s", base + "/up is writable by group or others (mode 1777)"};
         }},
        {"a user's directory above",
         [](const std::string& base) {
             makeDir(base + "/up", 0755, kStranger);
             makeDir(base + "/up/s", 0700);
             return Made{base + "/up/s", base + "/up is owned by uid 4321, not root"};
         }},
        {"a user's link as the store",
         [](const std::string& base) {
             makeDir(base + "/good", 0700);
             EXPECT_EQ(symlink((base + "/good").c_str(), (base + "/s").c_str()), 0);
             EXPECT_EQ(lchown((base + "/s").c_str(), kStranger, kStranger), 0);
             return Made{base + "/s", "refusing to follow a symbolic link owned by uid 4321"};
         }},
        {"root's link to /tmp",
         [](const std::string& base) {
             EXPECT_EQ(symlink("/tmp", (base + "/s").c_str()), 0);
             return Made{base + "/s", "/tmp is writable by group or others (mode 1777)"};
         }},
        {"a user's index",
         [](const std::string& base) {
             makeDir(base + "/s", 0700);
             writeFile(base + "/s/index", "");
             EXPECT_EQ(chown((base + "/s/index").c_str(), kStranger, kStranger), 0);
             return Made{base + "/s", base + "/s/index is owned by uid 4321, not root"};
         }},
        {"an index with a second name",
         [](const std::string& base) {
             makeDir(base + "/s", 0700);
             writeFile(base + "/s/index", "");
             EXPECT_EQ(link((base + "/s/index").c_str(), (base + "/elsewhere").c_str()), 0);
             return Made{base + "/s", base + "/s/index has 2 links"};
         }},
        {"a user's blob",
         [](const std::string& base) {
             storeWith(base + "/s", blob, [](const std::string& path) {
                 writeFile(path, "x");
                 EXPECT_EQ(chown(path.c_str(), kStranger, kStranger), 0);
             });
             return Made{base + "/s", base + "/s/" + blob + " is owned by uid 4321, not root"};
         }},
        {"a blob others may write",
         [](const std::string& base) {
             storeWith(base + "/s", blob, [](const std::string& path) {
                 writeFile(path, "x");
                 EXPECT_EQ(chmod(path.c_str(), 0606), 0);
             });
             return Made{base + "/s",
                         base + "/s/" + blob + " is writable by group or others (mode 0606)"};
         }},
        {"a blob that is a FIFO",
         [](const std::string& base) {
             storeWith(base + "/s", blob,
                       [](const std::string& path) { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); });
             return Made{base + "/s", base + "/s/" + blob + " is not a regular file"};
         }},
        {"a blob that is a link",
         [](const std::string& base) {
             storeWith(base + "/s", blob, [](const std::string& path) {
                 EXPECT_EQ(symlink("/etc/hostname", path.c_str()), 0);
             });
             return Made{base + "/s", base + "/s/" + blob + " is not a regular file"};
         }},
    };
    return stores;
}

}  // namespace

TEST_F(BackupStore, AStoreAnotherUserCouldTouchKeepsNothingAndSaysWhyOnce) {
    for (const HostileStore& hostile : hostileStores()) {
        TempDir base{testing_support::kPrivateBase};
        auto [store, reason] = hostile.make(base.path());
        settings.dir = store;
        struct stat before {};
        const bool existed = lstat(store.c_str(), &before) == 0;
        const std::string a = base.file("a.conf"), b = base.file("b.conf");
        writeFile(a, "a old\n");
        writeFile(b, "b old\n");
        std::remove(logFilePath.c_str());
        apply({{"configs", json::array({entry(a, "a new\n"), entry(b, "b new\n")})}}, false,
              [](const std::string&, bool) { return true; });

        // The push goes on without backups, and the log says why, once.
        EXPECT_EQ(readFile(a), "a new\n") << hostile.name;
        EXPECT_EQ(readFile(b), "b new\n") << hostile.name;
        const std::string warning = "WARNING Not keeping backups in " + store + ": " + reason;
        auto lines = log();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << hostile.name << "\n"
                                                                      << readFile(logFilePath);
        EXPECT_EQ(storeProblem(store), reason) << hostile.name;
        struct stat after {};
        lstat(store.c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode) << hostile.name << ": chmod-ed";
        // Nor is a missing store made below a directory someone else could swap it in.
        if (!existed) {
            EXPECT_FALSE(fs::exists(store)) << hostile.name << ": created";
        }
        EXPECT_FALSE(fs::exists(store + "/" + sha1Hex("a old\n"))) << hostile.name;

        // --backups and --restore refuse with the same reason.
        std::vector<BackupEntry> versions;
        std::string error;
        EXPECT_FALSE(listBackups(settings, a, versions, error)) << hostile.name;
        EXPECT_EQ(error, reason) << hostile.name;
        EXPECT_EQ(restore(a, "", false), 1) << hostile.name;
        EXPECT_EQ(log().back(), "ERROR Cannot restore " + a + ": " + reason) << hostile.name;
        EXPECT_EQ(readFile(a), "a new\n") << hostile.name;
    }
}

// A user plants an index line and a blob in a store that others may write (a backup_dir under
// /var/tmp): before, the store was made private with chmod and --restore wrote the user's
// program back as root 4755.
TEST_F(BackupStore, APlantedStoreNeverBecomesARestore) {
    const std::string store = dir.file("shared");
    makeDir(store, 0777);
    settings.dir = store;
    const std::string target = dir.file("tool");
    writeFile(target, "#!/bin/sh\necho good\n");
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    const std::string script = "#!/bin/sh\nexec /bin/sh -p\n";
    writeFile(store + "/" + sha1Hex(script), script);
    ASSERT_EQ(chown((store + "/" + sha1Hex(script)).c_str(), kStranger, kStranger), 0);
    writeFile(store + "/index",
              formatEntry({1, target, sha1Hex(script), "-", script.size(), 04755, 0, 0}));
    ASSERT_EQ(chown((store + "/index").c_str(), kStranger, kStranger), 0);

    EXPECT_EQ(restore(target, "", false), 1);
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho good\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const std::string reason = store + " is writable by group or others (mode 0777)";
    EXPECT_EQ(log().back(), "ERROR Cannot restore " + target + ": " + reason);
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "the store was chmod-ed";

    // --check-config reports it as the warning a start gives (the agent runs on without
    // backups, so the unit's check before each start lets it start), --strict fails on it, and
    // the real binary's --restore and --backups refuse it.
    (void)testing_support::writeAgentConfig(dir, "store-test-token", {{"backup_dir", store}});
    const std::string warning =
        "kestro-agent.conf: warning: Not keeping backups in " + store + ": " + reason + "\n";
    auto check = testing_support::runAgentBinary({"--check-config"}, dir.path());
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_NE(check.err.find(warning), std::string::npos) << check.err;
    EXPECT_NE(check.out.find("Configuration OK, with 1 warning\n"), std::string::npos) << check.out;
    auto strict = testing_support::runAgentBinary({"--check-config", "--strict"}, dir.path());
    EXPECT_EQ(strict.exitStatus, 1);
    EXPECT_NE(strict.err.find(warning), std::string::npos) << strict.err;
    EXPECT_NE(strict.out.find("Configuration has 1 problem\n"), std::string::npos) << strict.out;
    auto quiet = testing_support::runAgentBinary({"--check-config", "--quiet"}, dir.path());
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.err, warning);
    auto restored = testing_support::runAgentBinary({"--restore", target}, dir.path());
    EXPECT_EQ(restored.exitStatus, 1);
    EXPECT_EQ(restored.err, "Cannot restore " + target + ": " + reason + "\n");
    auto listed = testing_support::runAgentBinary({"--backups", target}, dir.path());
    EXPECT_EQ(listed.exitStatus, 1);
    EXPECT_EQ(listed.err, "Cannot list the kept versions of " + target + ": " + reason + "\n");
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho good\n");
}

// A user who held their file open before the push gives the replaced inode a new name through
// /proc and rewrites it, or grows it to a sparse GiB. The kept version is a copy of root's, so
// none of that reaches it. (The test, as root, does what the user's own descriptor allows.)
TEST_F(BackupStore, AUsersHeldDescriptorCannotRewriteTheKeptVersion) {
    const std::string home = dir.file("home");
    makeDir(home, 0755, 65534);
    const std::string site = home + "/site.conf";
    writeFile(site, "user v1\n");
    ASSERT_EQ(chown(site.c_str(), 65534, 65534), 0);
    int held = open(site.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    apply({{"configs", json::array({entry(site, "pushed\n")})}}, false,
          [](const std::string&, bool) { return true; });
    ASSERT_EQ(readFile(site), "pushed\n");

    // Before, the store's name kept the inode alive and this gave the user one of their own;
    // now the inode has no name left to link.
    const std::string relinked = home + "/again";
    bool relinkedIt = linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(held)).c_str(), AT_FDCWD,
                             relinked.c_str(), AT_SYMLINK_FOLLOW) == 0;
    EXPECT_FALSE(relinkedIt);
    ASSERT_EQ(pwrite(held, "EVIL!!!", 7, 0), 7);
    ASSERT_EQ(ftruncate(held, 1LL << 30), 0);
    close(held);

    EXPECT_EQ(storeProblem(settings.dir), "");
    std::vector<BackupEntry> versions;
    std::vector<std::string> damage;
    std::string error;
    ASSERT_TRUE(listBackups(settings, site, versions, error, &damage)) << error;
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], "");
    EXPECT_EQ(restore(site, "", false), 0) << readFile(logFilePath);
    EXPECT_EQ(readFile(site), "user v1\n");
}

// A blob grown past backup_max_size (only root can now, but a restore trusts no size) is
// refused by its size: --restore reads no more than backup_max_size of it, and --backups says
// it cannot be restored.
TEST_F(BackupStore, ARestoreReadsNoMoreThanBackupMaxSize) {
    const std::string path = dir.file("app.conf");
    writeFile(path, "v1\n");
    keep(path, "v2\n");
    const std::string blob = settings.dir + "/" + sha1Hex("v1\n");
    ASSERT_EQ(truncate(blob.c_str(), 1LL << 30), 0);
    settings.maxBytes = 1 << 20;
    std::string content, error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(readBackup(settings, sha1Hex("v1\n"), content, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    const std::string reason = "the kept version " + sha1Hex("v1\n") +
                               " is damaged (1073741824 bytes, more than backup_max_size)";
    EXPECT_EQ(error, reason);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(restore(path, "", false), 1);
    EXPECT_EQ(log().back(), "ERROR Cannot restore " + path + ": " + reason);
    EXPECT_EQ(readFile(path), "v2\n");
}
