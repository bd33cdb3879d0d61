/*
 * Gives each test a freshly opened settings database: SetUp resets the shared instance, moves into
 * the temporary folder and seeds one user, account, drive and sync, and TearDown undoes this in
 * reverse order.
 */
#include "settingsdb.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "version.h"

#include <fstream>

namespace ZYN::test {

void SettingsDbTest::SetUp() {
    // Drops any instance a previous test left, so this test opens its own file.
    ParmsDb::reset();
    _previousDir = std::filesystem::current_path();
    std::filesystem::current_path(_dir.path());
    // An empty exclusion list in the working directory, where opening the database looks for it.
    std::ofstream(_dir.path() / ParmsDb::excludeListFileName).close();
    _db = ParmsDb::instance(_dir.path() / ".parms.db", ZYNDRO_VERSION_STR, false, true);
    ASSERT_TRUE(_db);
    ASSERT_TRUE(_db->insertUser(User(userDbId, 11, "key", "User", "user@example.test", "", nullptr, false)));
    ASSERT_TRUE(_db->insertAccount(Account(1, 12, userDbId, "Account")));
    ASSERT_TRUE(_db->insertDrive(Drive(1, 13, 1, "Drive", 0, "", true, true)));
    ASSERT_TRUE(_db->insertSync(Sync(syncDbId, 1, _dir.path() / "sync", NodeId(), SyncPath(), NodeId(), false, false,
                                     VirtualFileMode::Off, true, _dir.path() / "sync.db", false, "", "", 0)));
}

void SettingsDbTest::TearDown() {
    // The fixture lets go of its reference before the shared instance is reset; then the saved
    // working directory is restored.
    _db.reset();
    ParmsDb::reset();
    std::filesystem::current_path(_previousDir);
}

} // namespace ZYN::test
