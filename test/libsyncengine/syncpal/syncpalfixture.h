/*
 * Per-test setups for SyncPal tests. SyncPalTest resets the settings database singleton, points
 * XDG_DATA_HOME at a temporary folder, moves the working directory into another, and fills a new
 * database with user 1, account 1, drive 1 and the sync syncDbId at localPath().
 * SyncPalWithErrorsTest also builds a SyncPal of that sync, collects its errors under a mutex, and
 * adds helpers that write and look up rows of its sync database. Each TearDown undoes its SetUp in
 * reverse: the SyncPal goes first, then the database, and the working directory is restored last.
 */
#pragma once

#include "libcommonserver/io/iohelper.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {

// The sync row id shared by the fixtures and the tests that use them.
constexpr int syncDbId = 1;

// A settings database of its own, in an application folder of its own, with a user, an account, a drive and
// one sync row whose database path is still empty.
class SyncPalTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // Reset before instance() so a database left by an earlier test is not reused.
            ParmsDb::reset();
            // An empty exclusion list file in the settings folder, written before the database
            // opens.
            std::ofstream(_settingsDir.path() / ParmsDb::excludeListFileName, std::ios::binary) << "";
            _previousDir = std::filesystem::current_path();
            // The previous directory is kept first so TearDown can return to it.
            std::filesystem::current_path(_settingsDir.path());
            _parmsDb = ParmsDb::instance(_settingsDir.path() / ".parms.db", ZYNDRO_VERSION_STR, false, true);
            ASSERT_TRUE(_parmsDb);
            ASSERT_TRUE(_parmsDb->insertUser(User(1, 101, "key", "ann", "", "", nullptr, false)));
            ASSERT_TRUE(_parmsDb->insertAccount(Account(1, 501, 1, "account")));
            ASSERT_TRUE(_parmsDb->insertDrive(Drive(1, 9001, 1, "drive", 0, "", true, false)));
            // The sync folder is made before its row is inserted.
            std::filesystem::create_directory(localPath());
            ASSERT_TRUE(_parmsDb->insertSync(Sync(syncDbId, 1, localPath(), "", "/remote", "r1", false, true,
                                                  VirtualFileMode::Off, false, SyncPath(), false, "", "", 0)));
        }
        void TearDown() override {
            // This handle is dropped before the singleton is reset, so no reference to the old
            // database remains.
            _parmsDb.reset();
            ParmsDb::reset();
            std::filesystem::current_path(_previousDir);
        }

        SyncPath localPath() const { return _syncDir.path() / "sync"; }
        Sync syncRow() const {
            Sync sync;
            bool found = false;
            // When the select fails or finds nothing, both expectations fail and a default Sync is
            // returned.
            EXPECT_TRUE(_parmsDb->selectSync(syncDbId, sync, found));
            EXPECT_TRUE(found);
            return sync;
        }
        std::shared_ptr<SyncPal> makeSyncPal(ExitInfo &result) {
            return SyncPal::create(_parmsDb, nullptr, syncDbId, ZYNDRO_VERSION_STR, result);
        }

        // Declaration order matters: _appDir exists before _dataHome reads its path, and on
        // destruction the variable is restored before the folder is removed.
        TempDir _appDir;
        ScopedEnv _dataHome{"XDG_DATA_HOME", _appDir.path().c_str()};
        TempDir _settingsDir;
        TempDir _syncDir;
        std::filesystem::path _previousDir;
        std::shared_ptr<ParmsDb> _parmsDb;
};

// A SyncPal of the fixture's sync, with the errors it reports collected (callback on any thread; read them once the
// jobs that report have ended).
class SyncPalWithErrorsTest : public SyncPalTest {
    protected:
        void SetUp() override {
            SyncPalTest::SetUp();
            ExitInfo result;
            _syncPal = makeSyncPal(result);
            ASSERT_TRUE(_syncPal) << static_cast<int>(result.code());
            // May run on any SyncPal thread, hence the mutex around _errors.
            _syncPal->_addErrorCallback = [this](const Error &error) {
                const std::scoped_lock lock(_errorsMutex);
                _errors.push_back(error);
            };
        }
        void TearDown() override {
            // The SyncPal is stopped and released before the base TearDown resets the settings
            // database.
            if (_syncPal) _syncPal->stop();
            _syncPal.reset();
            SyncPalTest::TearDown();
        }

        std::vector<Error> errors() {
            const std::scoped_lock lock(_errorsMutex);
            return _errors;
        }
        // A row for the local item at the relative path, as the last sync left it (its id, size and time now),
        // under the row of `parent` (the root row when empty).
        DbNodeId insertRow(const SyncPath &relativePath, const NodeId &remoteId, std::optional<DbNodeId> parent = std::nullopt) {
            FileStat fileStat;
            IoError ioError = IoError::Success;
            EXPECT_TRUE(IoHelper::getFileStat(localPath() / relativePath, &fileStat, ioError));
            EXPECT_EQ(ioError, IoError::Success) << relativePath;
            const auto syncDb = _syncPal->syncDb();
            const SyncName name = relativePath.filename().native();
            // Folders are stored with size 0, files with their size on disk.
            const int64_t size = fileStat.nodeType == NodeType::Directory ? 0 : fileStat.size;
            DbNodeId dbId = 0;
            bool constraintError = false;
            // The file name serves as both names and the inode, as text, as the local id; the
            // stat's modification time fills both time fields after the creation time.
            EXPECT_TRUE(syncDb->insertNode(DbNode(parent.value_or(syncDb->rootNode().nodeId()), name, name,
                                                  std::to_string(fileStat.inode), remoteId, fileStat.creationTime,
                                                  fileStat.modtime, fileStat.modtime, fileStat.nodeType, size, std::nullopt),
                                           dbId, constraintError))
                    << relativePath;
            return dbId;
        }
        bool hasRow(const SyncPath &relativePath) {
            DbNodeId dbId = 0;
            bool found = false;
            // Looked up by the local relative path; a failed query fails the test and gives false.
            EXPECT_TRUE(_syncPal->syncDb()->dbId(ReplicaSide::Local, relativePath, dbId, found));
            return found;
        }

        std::shared_ptr<SyncPal> _syncPal;
        std::mutex _errorsMutex; // guards _errors
        std::vector<Error> _errors;
};

} // namespace ZYN::test
