// The backup store keeps only what an update was allowed to replace, and --restore writes only
// where an update could write: a refused target leaves no copy behind, a user's link to a
// root-only file is never read, and a restored file gets back the mode and owner it had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backup_restore.h"
#include "backups.h"
#include "fingerprint.h"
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

const uid_t kUser = 65534;
const char kShadow[] = "root:$6$secret:19000:0:99999:7:::\n";

json updateOf(const std::string& path, const std::string& content) {
    return {
        {"configs",
         json::array({{{"target_path", path}, {"content", content}, {"hash", sha1Hex(content)}}})}};
}

// A host in a temporary directory: "etc" is root's with a stand-in for /etc/shadow (0600),
// "www" is the managed directory, "home" belongs to a local user. The store and the log are
// the test's own.
class BackupContainment : public testing::Test {
  protected:
    void SetUp() override {
        savedLog_ = logFilePath;
        savedSettings_ = backupSettings();
        logFilePath = dir.file("agent.log");
        settings.dir = dir.file("store");
        setBackupSettings(settings);
        fs::create_directories(dir.file("etc"));
        fs::create_directories(dir.file("www"));
        fs::create_directories(dir.file("home"));
        ASSERT_EQ(chown(dir.file("home").c_str(), kUser, kUser), 0);
        writeFile(shadow(), kShadow);
        ASSERT_EQ(chmod(shadow().c_str(), 0600), 0);
    }
    void TearDown() override {
        setManagedPaths("");
        logFilePath = savedLog_;
        setBackupSettings(savedSettings_);
    }
    std::string shadow() const { return dir.file("etc/shadow"); }
    std::vector<BackupEntry> versionsOf(const std::string& path) const {
        std::vector<BackupEntry> versions;
        std::string error;
        EXPECT_TRUE(listBackups(settings, path, versions, error)) << error;
        return versions;
    }
    // True when any blob of the store holds content.
    bool storeHolds(const std::string& content) const {
        if (!fs::exists(settings.dir)) return false;
        for (const auto& item : fs::directory_iterator(settings.dir)) {
            if (item.path().filename() == sha1Hex(content)) return true;
        }
        return false;
    }

    TempDir dir;
    BackupSettings settings;

  private:
    std::string savedLog_;
    BackupSettings savedSettings_;
};

}  // namespace

TEST_F(BackupContainment, ATargetOutsideManagedPathsIsNeitherWrittenNorKept) {
    const std::string outside = dir.file("etc/app.conf");
    writeFile(outside, "db_password=hunter2\n");
    setManagedPaths(dir.file("www"));
    applyConfigUpdates(updateOf(outside, "pushed\n"), false,
                       [](const std::string&, bool) { return true; });
    EXPECT_EQ(readFile(outside), "db_password=hunter2\n");
    EXPECT_TRUE(versionsOf(outside).empty());
    EXPECT_FALSE(storeHolds("db_password=hunter2\n"));
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Refusing to write " + outside + ": outside managed_paths");
}

TEST_F(BackupContainment, AUsersLinkToARootOnlyFileIsNeverCopiedNorRestored) {
    const std::string site = dir.file("home/site.conf");
    // A version of the user's own file is kept the ordinary way first.
    writeFile(site, "user's own\n");
    ASSERT_EQ(chown(site.c_str(), kUser, kUser), 0);
    applyConfigUpdates(updateOf(site, "pushed\n"), false,
                       [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(site).size(), 1u);

    // Then the user swaps the file for a link to the root-only file.
    fs::remove(site);
    ASSERT_EQ(symlink(shadow().c_str(), site.c_str()), 0);
    ASSERT_EQ(lchown(site.c_str(), kUser, kUser), 0);
    applyConfigUpdates(updateOf(site, "pushed again\n"), false,
                       [](const std::string&, bool) { return true; });
    EXPECT_EQ(readFile(shadow()), kShadow);
    EXPECT_FALSE(storeHolds(kShadow)) << "the root-only content was copied into the store";
    EXPECT_EQ(versionsOf(site).size(), 1u);

    // A restore through the link is refused like the write.
    EXPECT_EQ(restoreBackup(site, "", false), 1);
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Refusing to restore " + site +
                  ": refusing to follow a symbolic link owned by uid 65534");
    EXPECT_EQ(readFile(shadow()), kShadow);
    EXPECT_TRUE(fs::is_symlink(site));
}

TEST_F(BackupContainment, ARestoreRefusesWhereAnUpdateWouldRefuse) {
    const std::string kept = dir.file("www/a.conf");
    writeFile(kept, "old\n");
    applyConfigUpdates(updateOf(kept, "new\n"), false,
                       [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(kept).size(), 1u);
    // The path became a directory, or lies outside managed_paths now.
    fs::remove(kept);
    fs::create_directory(kept);
    EXPECT_EQ(restoreBackup(kept, "", false), 1);
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Refusing to restore " + kept + ": Is a directory");
    fs::remove(kept);
    setManagedPaths(dir.file("etc"));
    EXPECT_EQ(restoreBackup(kept, "", false), 1);
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Refusing to restore " + kept + ": outside managed_paths");
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(BackupContainment, ARestoredFileGetsTheModeAndOwnerItWasKeptWith) {
    const std::string path = dir.file("www/secret.conf");
    writeFile(path, "secret\n");
    ASSERT_EQ(chown(path.c_str(), kUser, 2345), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    applyConfigUpdates(updateOf(path, "new\n"), false,
                       [](const std::string&, bool) { return true; });
    ASSERT_EQ(versionsOf(path).size(), 1u);
    EXPECT_EQ(versionsOf(path)[0].mode, 0640u);
    EXPECT_EQ(versionsOf(path)[0].uid, kUser);
    EXPECT_EQ(versionsOf(path)[0].gid, 2345u);

    // Deleted meanwhile: the restore makes it anew, as it was kept, not with the umask's mode.
    fs::remove(path);
    EXPECT_EQ(restoreBackup(path, "", false), 0);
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

    EXPECT_EQ(restoreBackup(path, "", false), 0);
    EXPECT_EQ(readFile(path), content);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}
