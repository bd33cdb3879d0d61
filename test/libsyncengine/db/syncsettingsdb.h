#pragma once

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "support/tempdir.h"
#include "version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace ZYN::test {

// The process-wide settings database (test mode) in a folder of its own, with one drive to hang sync rows
// on. The repairs of old sync databases find their sync there, by the path of the sync database file.
class SyncSettingsDb {
    public:
        SyncSettingsDb() {
            ParmsDb::reset();
            // In test mode the settings database reads its default exclusion list from the working directory.
            std::ofstream(_dir.path() / ParmsDb::excludeListFileName, std::ios::binary) << "";
            _previousDir = std::filesystem::current_path();
            std::filesystem::current_path(_dir.path());
            _db = ParmsDb::instance(_dir.path() / ".parms.db", ZYNDRO_VERSION_STR, false, true);
            if (!_db) {
                ADD_FAILURE() << "settings database not opened";
                return;
            }
            EXPECT_TRUE(_db->insertUser(User(1, 101, "key", "ann", "", "", nullptr, false)));
            EXPECT_TRUE(_db->insertAccount(Account(1, 501, 1, "account")));
            EXPECT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "drive", 0, "", true, false)));
        }
        ~SyncSettingsDb() {
            _db.reset();
            ParmsDb::reset();
            std::filesystem::current_path(_previousDir);
        }
        SyncSettingsDb(const SyncSettingsDb &) = delete;
        SyncSettingsDb &operator=(const SyncSettingsDb &) = delete;

        // Adds (or replaces) the row of the sync whose database file is syncDbPath.
        void setSync(const SyncPath &syncDbPath, const SyncPath &localPath, VirtualFileMode mode) {
            removeSync(syncDbPath);
            if (!_db) return;
            ASSERT_TRUE(_db->insertSync(
                    Sync(++_lastSyncDbId, 1, localPath, "", "/", "r1", false, true, mode, false, syncDbPath, false, "", "", 0)));
        }

        void removeSync(const SyncPath &syncDbPath) {
            if (!_db) return;
            std::vector<Sync> syncs;
            ASSERT_TRUE(_db->selectAllSyncs(syncs));
            for (const auto &sync : syncs) {
                bool found = false;
                if (sync.dbPath() != syncDbPath) continue;
                ASSERT_TRUE(_db->deleteSync(sync.dbId(), found));
            }
        }

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
        std::shared_ptr<ParmsDb> _db;
        int _lastSyncDbId = 0;
};

} // namespace ZYN::test
