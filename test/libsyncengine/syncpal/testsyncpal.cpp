#include "syncpalfixture.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/db/db.h"
#include "libcommonserver/io/iohelper.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "version.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace ZYN::test {
namespace {

TEST_F(SyncPalTest, ConstructionReadsTheIdentityAndNamesTheDatabaseOnce) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    EXPECT_EQ(syncPal->syncDbId(), syncDbId);
    EXPECT_EQ(syncPal->driveDbId(), 1);
    EXPECT_EQ(syncPal->driveId(), 9001);
    EXPECT_EQ(syncPal->accountDbId(), 1);
    EXPECT_EQ(syncPal->userDbId(), 1);
    EXPECT_EQ(syncPal->userId(), 101);
    EXPECT_EQ(syncPal->driveName(), "drive");
    EXPECT_EQ(syncPal->localPath(), localPath());
    EXPECT_EQ(syncPal->targetPath(), SyncPath("/remote")); // forward slashes stay on Linux
    ASSERT_TRUE(syncPal->syncDb());

    const SyncPath dbPath = syncRow().dbPath();
    ASSERT_FALSE(dbPath.empty());
    EXPECT_EQ(dbPath.parent_path(), CommonUtility::getAppSupportDir());
    EXPECT_TRUE(std::filesystem::exists(dbPath));
    syncPal.reset();

    // A second build of the same row reuses the stored name.
    syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    EXPECT_EQ(syncRow().dbPath(), dbPath);
}

TEST_F(SyncPalTest, ADatabaseFileThatHoldsTheNameAlreadyIsLeftAlone) {
    // Another sync whose short name hash collides owns this file: it must survive, the new sync takes another name.
    bool alreadyExists = false;
    const SyncPath taken = Db::makeDbName(101, 501, 9001, syncDbId, alreadyExists);
    ASSERT_FALSE(alreadyExists);
    std::ofstream(taken, std::ios::binary) << "another sync's database";
    std::ofstream(taken.string() + "-wal", std::ios::binary) << "wal";

    ExitInfo result;
    const auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    const SyncPath dbPath = syncRow().dbPath();
    EXPECT_NE(dbPath, taken);
    EXPECT_TRUE(std::filesystem::exists(dbPath));
    std::ifstream kept(taken, std::ios::binary);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "another sync's database");
    EXPECT_TRUE(std::filesystem::exists(taken.string() + "-wal"));
}

TEST_F(SyncPalTest, AMissingSyncRowRefusesTheConstruction) {
    // The settings database's foreign keys keep drive, account and user rows behind every sync row.
    ExitInfo result;
    EXPECT_FALSE(SyncPal::create(_parmsDb, nullptr, 42, ZYNDRO_VERSION_STR, result));
    EXPECT_EQ(result.code(), ExitCode::DataError);
    const SyncPath appDir = CommonUtility::getAppSupportDir();
    EXPECT_TRUE(!std::filesystem::exists(appDir) || std::filesystem::is_empty(appDir)) << "no database file is made";
}

TEST_F(SyncPalTest, StatusFollowsTheLifeCycle) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    std::vector<Error> errors;
    syncPal->_addErrorCallback = [&errors](const Error &error) { errors.push_back(error); };

    EXPECT_EQ(syncPal->status(), SyncStatus::Stopped);
    EXPECT_FALSE(syncPal->isRunning());
    EXPECT_EQ(syncPal->step(), SyncStep::None);
    syncPal->pause(); // no loop: nothing happens
    EXPECT_FALSE(syncPal->isPaused());

    bool found = false;
    ASSERT_TRUE(_parmsDb->setSyncPaused(syncDbId, true, found));
    syncPal->start();
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(syncRow().paused()) << "a start clears the row's paused flag";
    EXPECT_NE(syncPal->status(), SyncStatus::Stopped);

    syncPal->stop(SyncPal::PauseCaller::User);
    EXPECT_EQ(syncPal->status(), SyncStatus::Stopped);
    EXPECT_FALSE(syncPal->isRunning());
    EXPECT_TRUE(syncRow().paused()) << "a stop by the user is remembered";

    syncPal->start();
    syncPal->stop(SyncPal::PauseCaller::Internal);
    EXPECT_FALSE(syncRow().paused()) << "an internal stop leaves the flag";

    // The workers hold the sync; once stopped, nothing does but its owner.
    const std::weak_ptr<SyncPal> weak = syncPal;
    syncPal.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(SyncPalTest, AStartWithoutItsRowReportsAndBuildsNothing) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    std::vector<Error> errors;
    syncPal->_addErrorCallback = [&errors](const Error &error) { errors.push_back(error); };
    bool found = false;
    ASSERT_TRUE(_parmsDb->deleteSync(syncDbId, found));

    syncPal->start();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().exitCode(), ExitCode::DataError);
    EXPECT_EQ(syncPal->status(), SyncStatus::Stopped);
}

TEST_F(SyncPalTest, TheRootFolderCheckTellsAReplacedFolder) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());

    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    EXPECT_FALSE(syncPal->localNodeId().empty());
    EXPECT_EQ(syncRow().localNodeId(), syncPal->localNodeId()) << "the first check stores the node id";
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);

    // Replaced by an empty folder: keep the old one alive so the inode number cannot be reused at once.
    std::filesystem::rename(localPath(), _syncDir.path() / "old");
    std::filesystem::create_directory(localPath());
    EXPECT_EQ(syncPal->isRootFolderValid(), ExitInfo(ExitCode::DataError, ExitCause::SyncDirChanged));

    std::filesystem::remove(localPath());
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::SystemError);
}

// A file system without birth times, through the status seam; the root reports `reusedInode` when it is set, as a new
// folder does that gets the freed inode number of the old one (ext4 hands it out again at once).
class SyncPalWithoutBirthTimesTest : public SyncPalTest {
    protected:
        void SetUp() override {
            SyncPalTest::SetUp();
            IoHelper::_getFileStatFunction = [this](const SyncPath &path, FileStat *stat, IoError &ioError) {
                const bool ok = IoHelper::_getFileStatFn(path, stat, ioError);
                if (!ok || !stat || ioError != IoError::Success) return ok;
                stat->hasBirthTime = false;
                stat->creationTime = stat->modtime;
                if (reusedInode && path == localPath()) stat->inode = *reusedInode;
                return true;
            };
        }
        void TearDown() override {
            IoHelper::resetFunctions();
            SyncPalTest::TearDown();
        }
        static std::string marker(const SyncPath &path) {
            char value[128] = {};
            const ssize_t length = getxattr(path.c_str(), "user.zyndro.syncfolder", value, sizeof(value));
            return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
        }

        std::optional<uint64_t> reusedInode;
};

// Only the marker written on the synced folder tells it from a new folder that took its inode number.
TEST_F(SyncPalWithoutBirthTimesTest, AMarkerTellsAFolderThatTookTheInodeNumber) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());

    ASSERT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    const std::string written = marker(localPath());
    EXPECT_FALSE(written.empty()) << "the synced folder is marked";
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);

    reusedInode = std::stoull(syncPal->localNodeId());
    std::filesystem::rename(localPath(), _syncDir.path() / "old");
    std::filesystem::create_directory(localPath());
    EXPECT_EQ(syncPal->isRootFolderValid(), ExitInfo(ExitCode::DataError, ExitCause::SyncDirChanged));

    // The synced folder put back is the synced folder, and so it is for a sync built anew (the server restarted).
    std::filesystem::remove(localPath());
    std::filesystem::rename(_syncDir.path() / "old", localPath());
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    syncPal.reset();
    syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal);
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    EXPECT_EQ(marker(localPath()), written) << "the marker found is kept";
}

// The repair of the node ids after the folder changed stores the new folder's id: from then on it is the synced one.
TEST_F(SyncPalWithoutBirthTimesTest, TheFolderWhoseIdWasStoredAfterARepairIsTheSyncedOne) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    ASSERT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    std::filesystem::rename(localPath(), _syncDir.path() / "old");
    std::filesystem::create_directory(localPath());
    ASSERT_EQ(syncPal->isRootFolderValid(), ExitInfo(ExitCode::DataError, ExitCause::SyncDirChanged));

    NodeId newId;
    ASSERT_TRUE(IoHelper::getNodeId(localPath(), newId));
    ASSERT_EQ(syncPal->setLocalNodeId(newId).code(), ExitCode::Ok);
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    EXPECT_EQ(syncPal->isRootFolderValid().code(), ExitCode::Ok);
    EXPECT_FALSE(marker(localPath()).empty());
}

TEST_F(SyncPalTest, DestructionDropsTheSyncFromTheNodeCache) {
    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    NodeSet nodes;
    EXPECT_EQ(SyncNodeCache::instance()->syncNodes(syncDbId, SyncNodeType::BlackList, nodes), ExitCode::Ok);
    syncPal.reset();
    EXPECT_NE(SyncNodeCache::instance()->syncNodes(syncDbId, SyncNodeType::BlackList, nodes), ExitCode::Ok);
}

} // namespace
} // namespace ZYN::test
