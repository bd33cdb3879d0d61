/*
 * Exercises RunnerSettings, which keeps in the settings database the user, account, drive and sync
 * that a data folder was made for. A first run calls prepareDataDir, open, ensureUser, findSync
 * and addSync in that order, and later runs reopen the database and must find the same rows.
 * ParmsDb is used through a shared instance, so TearDown resets it, and reopen resets it before
 * opening the database again. The fixture points the program directory at a temporary folder
 * holding the exclusion list that the database reads.
 */
#include "runnersettings.h"

#include "libcommon/utility/commonutility.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace ZYN {
namespace {

class RunnerSettingsTest : public testing::Test {
    protected:
        void SetUp() override {
            // The settings database reads its default exclusion list beside the program.
            std::ofstream(_programDir.path() / ParmsDb::excludeListFileName) << "*.tmp\n";
            // The previous program directory is saved and restored in TearDown, because
            // setWorkingDirPath changes a value that later tests also read.
            _previousProgramDir = CommonUtility::workingDirPath();
            CommonUtility::setWorkingDirPath(_programDir.path());
            // Base options: a data folder and a local folder that do not exist yet, drive 7 and
            // user 9. The token is never read by these calls.
            _options.dataDir = _dir.path() / "data";
            _options.localPath = _dir.path() / "sync";
            _options.driveId = 7;
            _options.userId = 9;
            _options.refreshToken = "unused";
        }
        void TearDown() override {
            // Drops the shared database instance so the next test opens its own.
            ParmsDb::reset();
            CommonUtility::setWorkingDirPath(_previousProgramDir);
        }

        // What a first run does with the settings; the new sync's row id.
        int firstRun(const RunnerOptions &options) {
            std::string error;
            int userDbId = 0;
            std::string key;
            EXPECT_TRUE(RunnerSettings::prepareDataDir(options.dataDir, error)) << error;
            EXPECT_TRUE(RunnerSettings::open(options.dataDir, error)) << error;
            EXPECT_TRUE(RunnerSettings::ensureUser(options.userId, userDbId, key, error)) << error;
            // findSync must set 0 when the data folder holds no sync yet; starting from -1 shows
            // that it actually wrote the value.
            int syncDbId = -1;
            EXPECT_TRUE(RunnerSettings::findSync(options, syncDbId, error)) << error;
            EXPECT_EQ(syncDbId, 0);
            // The name "Drive" given here is the name the drive row later holds.
            EXPECT_TRUE(RunnerSettings::addSync(options, userDbId, {3, "Drive"}, syncDbId, error)) << error;
            return syncDbId;
        }

        void reopen() {
            // Resetting before open makes the following reads go through a newly opened database.
            ParmsDb::reset();
            std::string error;
            ASSERT_TRUE(RunnerSettings::open(_options.dataDir, error)) << error;
        }

        // Counts the rows of the four tables. The tests expect one of each, so any duplicate row
        // from a repeated run shows up.
        static std::array<size_t, 4> rowCounts() {
            std::vector<User> users;
            std::vector<Account> accounts;
            std::vector<Drive> drives;
            std::vector<Sync> syncs;
            const auto db = ParmsDb::instance();
            EXPECT_TRUE(db->selectAllUsers(users) && db->selectAllAccounts(accounts) && db->selectAllDrives(drives) &&
                        db->selectAllSyncs(syncs));
            return {users.size(), accounts.size(), drives.size(), syncs.size()};
        }

        test::TempDir _dir;
        test::TempDir _programDir;
        SyncPath _previousProgramDir;
        RunnerOptions _options;
};

TEST_F(RunnerSettingsTest, AFirstRunWritesOneSyncThatLaterRunsFindAgain) {
    _options.remoteFolderId = "42";
    const int syncDbId = firstRun(_options);
    ASSERT_GT(syncDbId, 0);
    EXPECT_TRUE(std::filesystem::is_directory(_options.localPath));
    struct stat info {};
    ASSERT_EQ(::stat(_options.dataDir.c_str(), &info), 0);
    // prepareDataDir makes the data folder private to its owner: mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    Sync sync;
    bool found = false;
    ASSERT_TRUE(ParmsDb::instance()->selectSync(syncDbId, sync, found) && found);
    EXPECT_EQ(sync.localPath(), _options.localPath);
    EXPECT_EQ(sync.targetNodeId(), "42");
    // The sync's own database lives in the data folder, not in the user's application folder.
    EXPECT_EQ(sync.dbPath().parent_path(), _options.dataDir);
    Drive drive;
    ASSERT_TRUE(ParmsDb::instance()->selectDrive(sync.driveDbId(), drive, found) && found);
    EXPECT_EQ(drive.driveId(), 7);
    EXPECT_EQ(drive.name(), "Drive");
    User user;
    ASSERT_TRUE(ParmsDb::instance()->selectUserFromDriveDbId(sync.driveDbId(), user, found) && found);
    EXPECT_EQ(user.userId(), 9);
    // The user row must carry a non-empty keychain key.
    ASSERT_FALSE(user.keychainKey().empty());
    EXPECT_EQ(rowCounts(), (std::array<size_t, 4>{1, 1, 1, 1}));

    reopen();
    std::string error;
    int userDbId = 0;
    std::string key;
    // After reopening, ensureUser finds user 9's existing row and returns its key instead of
    // adding a new user.
    ASSERT_TRUE(RunnerSettings::ensureUser(9, userDbId, key, error)) << error;
    EXPECT_EQ(userDbId, user.dbId());
    EXPECT_EQ(key, user.keychainKey()); // the stored token stays reachable
    int again = 0;
    ASSERT_TRUE(RunnerSettings::findSync(_options, again, error)) << error;
    EXPECT_EQ(again, syncDbId);
    EXPECT_EQ(rowCounts(), (std::array<size_t, 4>{1, 1, 1, 1}));
}

TEST_F(RunnerSettingsTest, ADataFolderServesOnlyTheSyncItWasMadeFor) {
    (void)firstRun(_options);
    reopen();
    const struct {
            const char *change;
            void (*apply)(RunnerOptions &);
    } cases[] = {
            {"local folder", [](RunnerOptions &o) { o.localPath /= "other"; }},
            {"drive", [](RunnerOptions &o) { o.driveId = 8; }},
            {"user", [](RunnerOptions &o) { o.userId = 10; }},
            {"remote folder", [](RunnerOptions &o) { o.remoteFolderId = "55"; }},
    };
    // Each case changes one option. findSync must refuse and describe the stored sync: its local
    // path, drive 7 and user 9.
    for (const auto &c : cases) {
        RunnerOptions other = _options;
        c.apply(other);
        std::string error;
        int syncDbId = -1;
        EXPECT_FALSE(RunnerSettings::findSync(other, syncDbId, error)) << c.change;
        EXPECT_NE(error.find("the data folder holds the sync of " + _options.localPath.string() + " with drive 7 of user 9"),
                  std::string::npos)
                << c.change << ": " << error;
    }
}

TEST_F(RunnerSettingsTest, AFirstRunCutShortIsCompletedWithoutSecondRows) {
    const int syncDbId = firstRun(_options);
    // As if the previous run had stopped after the account and drive rows.
    bool found = false;
    // Deleting only the sync row leaves the user, account and drive rows.
    ASSERT_TRUE(ParmsDb::instance()->deleteSync(syncDbId, found) && found);
    reopen();
    // Running the first-run steps again reuses those rows and adds only the sync.
    EXPECT_GT(firstRun(_options), 0);
    EXPECT_EQ(rowCounts(), (std::array<size_t, 4>{1, 1, 1, 1}));
}

TEST_F(RunnerSettingsTest, AUserWhoseTokenWasDroppedGetsANewKey) {
    (void)firstRun(_options);
    std::string error;
    int userDbId = 0;
    std::string key;
    ASSERT_TRUE(RunnerSettings::ensureUser(9, userDbId, key, error)) << error;
    // A refused refresh token clears the key, as the jobs do when the service signs the user out.
    User user;
    bool found = false;
    ASSERT_TRUE(ParmsDb::instance()->selectUser(userDbId, user, found) && found);
    // An empty keychain key is how a dropped token is recorded here.
    user.setKeychainKey("");
    ASSERT_TRUE(ParmsDb::instance()->updateUser(user, found) && found);

    int sameUser = 0;
    std::string newKey;
    // ensureUser keeps the same user row and writes a new, non-empty key into it.
    ASSERT_TRUE(RunnerSettings::ensureUser(9, sameUser, newKey, error)) << error;
    EXPECT_EQ(sameUser, userDbId);
    EXPECT_FALSE(newKey.empty());
    ASSERT_TRUE(ParmsDb::instance()->selectUser(userDbId, user, found) && found);
    EXPECT_EQ(user.keychainKey(), newKey);
    EXPECT_EQ(rowCounts(), (std::array<size_t, 4>{1, 1, 1, 1}));
}

} // namespace
} // namespace ZYN
