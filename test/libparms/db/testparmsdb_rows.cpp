/*
 * Tests the row operations of the settings database: cascading deletes down the user, account,
 * drive and sync tree, how new ids are chosen, how writes to missing rows and refused inserts
 * behave, and that rows, look-ups, sync paths and parameters are stored and read back as written.
 * Most tests write through ParmsDb and check the file through a separate raw connection. fillTree
 * builds the tree each cascade case removes from, and ids lists a table's dbIds for comparison.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/parameters.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

#include <functional>

namespace ZYN::test {

namespace {

// One user (1) with two accounts (1, 2), a drive each (1, 2), and syncs 1, 2 on drive 1 and 3 on drive 2,
// each sync with a sync-level and an item-level error. A second user (2) owns account 3, drive 3 and sync 4.
void fillTree(ParmsDb &db) {
    ASSERT_TRUE(db.insertUser(User(1, 101, "key1", "Ann", "ann@example.org", "", nullptr, false)));
    ASSERT_TRUE(db.insertUser(User(2, 102, "key2", "Bob", "bob@example.org", "", nullptr, false)));
    ASSERT_TRUE(db.insertAccount(Account(1, 201, 1, "a1")));
    ASSERT_TRUE(db.insertAccount(Account(2, 202, 1, "a2")));
    ASSERT_TRUE(db.insertAccount(Account(3, 203, 2, "b1")));
    ASSERT_TRUE(db.insertDrive(Drive(1, 301, 1, "d1", 10, "#111", true, false)));
    ASSERT_TRUE(db.insertDrive(Drive(2, 302, 2, "d2", 20, "#222", true, false)));
    ASSERT_TRUE(db.insertDrive(Drive(3, 303, 3, "d3", 30, "#333", true, false)));
    // Each sync also gets one migrated selective-sync entry, so the tree holds four of them.
    const std::vector<std::pair<int, int>> syncs = {{1, 1}, {2, 1}, {3, 2}, {4, 3}};
    for (const auto &[syncDbId, driveDbId] : syncs) {
        Sync sync;
        sync.setDbId(syncDbId);
        sync.setDriveDbId(driveDbId);
        sync.setLocalPath("/sync" + std::to_string(syncDbId));
        ASSERT_TRUE(db.insertSync(sync));
        Error syncError(syncDbId, "worker", ExitCode::SystemError, ExitCause::Unknown);
        Error nodeError(syncDbId, "1", "r1", NodeType::File, "f", ConflictType::EditEdit, InconsistencyType::None,
                        CancelType::None, "", ExitCode::Ok, ExitCause::Unknown);
        ASSERT_TRUE(db.insertError(syncError));
        ASSERT_TRUE(db.insertError(nodeError));
        ASSERT_TRUE(db.insertMigrationSelectiveSync(MigrationSelectiveSync(syncDbId, "dir", SyncNodeType::BlackList)));
    }
    // The server error belongs to no sync and must survive every cascade; with two errors for each
    // of the four syncs the tree holds 4·2+1 = 9 errors.
    Error serverError("APP:1", ExitCode::NetworkError, ExitCause::Unknown);
    ASSERT_TRUE(db.insertError(serverError));
}

// dbIds come back as text in ascending order, so results compare with string vectors.
std::vector<std::string> ids(CheckedRawDb &raw, const std::string &table) {
    std::vector<std::string> result;
    for (const auto &row : raw.rows("SELECT dbId FROM " + table + " ORDER BY dbId;")) result.push_back(row[0]);
    return result;
}

} // namespace

TEST_F(ParmsDbTest, DeletesCascadeDownTheTree) {
    struct Case {
            std::string name;
            std::function<bool(ParmsDb &, bool &)> remove;
            std::vector<std::string> users, accounts, drives, syncs;
            int errors; // the server error and two per remaining sync
    };
    // Worked counts: removing user 1 takes accounts 1 and 2, drives 1 and 2 and syncs 1 to 3,
    // leaving sync 4's two errors plus the server error, 3 rows. Removing account 1 takes drive 1
    // with syncs 1 and 2, leaving 2·2+1 = 5. Removing drive 2 or sync 1 takes one sync, leaving
    // 2·3+1 = 7.
    const std::vector<Case> cases = {
            {"user", [](ParmsDb &db, bool &found) { return db.deleteUser(1, found); }, {"2"}, {"3"}, {"3"}, {"4"}, 3},
            {"account",
             [](ParmsDb &db, bool &found) { return db.deleteAccount(1, found); },
             {"1", "2"},
             {"2", "3"},
             {"2", "3"},
             {"3", "4"},
             5},
            {"drive",
             [](ParmsDb &db, bool &found) { return db.deleteDrive(2, found); },
             {"1", "2"},
             {"1", "2", "3"},
             {"1", "3"},
             {"1", "2", "4"},
             7},
            {"sync",
             [](ParmsDb &db, bool &found) { return db.deleteSync(1, found); },
             {"1", "2"},
             {"1", "2", "3"},
             {"1", "2", "3"},
             {"2", "3", "4"},
             7},
    };

    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a new file so the removals of earlier cases do not carry over.
        removeDb();
        auto db = open();
        ASSERT_TRUE(db);
        fillTree(*db);

        bool found = false;
        EXPECT_TRUE(testCase.remove(*db, found));
        // found is true because each removed row exists in the tree.
        EXPECT_TRUE(found);

        CheckedRawDb raw(dbPath());
        EXPECT_EQ(ids(raw, "user"), testCase.users);
        EXPECT_EQ(ids(raw, "account"), testCase.accounts);
        EXPECT_EQ(ids(raw, "drive"), testCase.drives);
        EXPECT_EQ(ids(raw, "sync"), testCase.syncs);
        EXPECT_EQ(raw.count("error"), testCase.errors);
        // Exactly one error without sync, the server error, is left in every case.
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM error WHERE syncDbId IS NULL;"), "1");
        // Migrated entries hang on no sync row.
        EXPECT_EQ(raw.count("migration_selectivesync"), 4);
        // The pointer is dropped before the next case removes and reopens the file.
        db.reset();
    }
}

TEST_F(ParmsDbTest, NewIdsFillTheFirstGap) {
    struct Case {
            std::vector<int> existing;
            int expected;
    };
    // The cases show gaps being filled: no ids gives 1, ids 1, 2, 3 give 4, ids 1, 2, 4 give 3,
    // and ids 2, 5 give 1.
    const std::vector<Case> cases = {{{}, 1}, {{1, 2, 3}, 4}, {{1, 2, 4}, 3}, {{2, 5}, 1}, {{0, 1}, 3}};

    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    for (const auto &testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.existing));
        // Tables are cleared for each case; rows 1000 give every inserted child row a parent to
        // refer to.
        raw.exec("DELETE FROM user; DELETE FROM account; DELETE FROM drive; DELETE FROM sync;");
        raw.exec("INSERT INTO user (dbId, userId) VALUES (1000, 1000);"
                 "INSERT INTO account (dbId, userDbId) VALUES (1000, 1000);"
                 "INSERT INTO drive (dbId, accountDbId) VALUES (1000, 1000);");
        for (const int id : testCase.existing) {
            const std::string value = std::to_string(id);
            raw.exec("INSERT INTO user (dbId, userId) VALUES (" + value + ", " + value +
                     ");"
                     "INSERT INTO account (dbId, userDbId) VALUES (" +
                     value +
                     ", 1000);"
                     "INSERT INTO drive (dbId, accountDbId) VALUES (" +
                     value +
                     ", 1000);"
                     "INSERT INTO sync (dbId, driveDbId) VALUES (" +
                     value + ", 1000);");
        }
        // Rows 1000 of the parent tables stand above every gap of these cases.
        int userDbId = -1, accountDbId = -1, driveDbId = -1, syncDbId = -1;
        // Each table holds the same ids below 1000, so all four queries must give the same answer.
        ASSERT_TRUE(db->getNewUserDbId(userDbId));
        ASSERT_TRUE(db->getNewAccountDbId(accountDbId));
        ASSERT_TRUE(db->getNewDriveDbId(driveDbId));
        ASSERT_TRUE(db->getNewSyncDbId(syncDbId));
        EXPECT_EQ(userDbId, testCase.expected);
        EXPECT_EQ(accountDbId, testCase.expected);
        EXPECT_EQ(driveDbId, testCase.expected);
        EXPECT_EQ(syncDbId, testCase.expected);
    }
}

TEST_F(ParmsDbTest, WritesOfMissingRowsReportNotFound) {
    auto db = open();
    ASSERT_TRUE(db);
    // Every write targets a row that does not exist: id 7, a default Sync and an unstored Error.
    const std::vector<std::pair<std::string, std::function<bool(bool &)>>> writes = {
            {"updateUser", [&](bool &found) { return db->updateUser(User(7, 7, "", "", "", "", nullptr, false), found); }},
            {"deleteUser", [&](bool &found) { return db->deleteUser(7, found); }},
            {"updateAccount", [&](bool &found) { return db->updateAccount(Account(7, 7, 7, ""), found); }},
            {"deleteAccount", [&](bool &found) { return db->deleteAccount(7, found); }},
            {"updateDrive", [&](bool &found) { return db->updateDrive(Drive(7, 7, 7, "", 0, "", true, false), found); }},
            {"deleteDrive", [&](bool &found) { return db->deleteDrive(7, found); }},
            {"updateSync", [&](bool &found) { return db->updateSync(Sync(), found); }},
            {"deleteSync", [&](bool &found) { return db->deleteSync(7, found); }},
            {"updateError", [&](bool &found) { return db->updateError(Error("f", ExitCode::Ok, ExitCause::Unknown), found); }},
            {"deleteError", [&](bool &found) { return db->deleteError(7, found); }},
    };
    for (const auto &[name, write] : writes) {
        // found starts true so the test sees each write set it to false.
        bool found = true;
        // A missing row is not a failure: the call returns true and only found tells.
        EXPECT_TRUE(write(found)) << name;
        EXPECT_FALSE(found) << name;
    }
}

TEST_F(ParmsDbTest, RefusedInsertsChangeNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertUser(User(1, 101, "", "", "", "", nullptr, false)));
    ASSERT_TRUE(db->insertAccount(Account(1, 201, 1, "")));
    ASSERT_TRUE(db->insertDrive(Drive(1, 301, 1, "", 0, "", true, false)));

    // orphan points at drive 9 and orphanError at sync 9, neither of which exists.
    Sync orphan;
    orphan.setDbId(1);
    orphan.setDriveDbId(9);
    Error orphanError(9, "worker", ExitCode::SystemError, ExitCause::Unknown);
    // The two user cases repeat an id already taken, userId 101 and dbId 1; the others name a
    // parent that does not exist.
    const std::vector<std::pair<std::string, std::function<bool()>>> inserts = {
            {"same user id", [&] { return db->insertUser(User(2, 101, "", "", "", "", nullptr, false)); }},
            {"same user dbId", [&] { return db->insertUser(User(1, 999, "", "", "", "", nullptr, false)); }},
            {"account of no user", [&] { return db->insertAccount(Account(2, 202, 9, "")); }},
            {"drive of no account", [&] { return db->insertDrive(Drive(2, 302, 9, "", 0, "", true, false)); }},
            {"sync of no drive", [&] { return db->insertSync(orphan); }},
            {"error of no sync", [&] { return db->insertError(orphanError); }},
    };
    for (const auto &[name, insert] : inserts) EXPECT_FALSE(insert()) << name;
    // A refused insert writes no id back into the record.
    EXPECT_EQ(orphanError.dbId(), 0);

    bool found = true;
    // An update that would move account 1 to missing user 9 fails, yet found is set because the
    // row itself exists.
    EXPECT_FALSE(db->updateAccount(Account(1, 201, 9, ""), found));
    EXPECT_TRUE(found);

    // None of the refused writes reached the file: account 1 still belongs to user 1 and no sync
    // or error row exists.
    CheckedRawDb raw(dbPath());
    EXPECT_EQ(raw.count("user"), 1);
    EXPECT_EQ(raw.value("SELECT userDbId FROM account WHERE dbId=1;"), "1");
    EXPECT_EQ(raw.count("drive"), 1);
    EXPECT_EQ(raw.count("sync"), 0);
    EXPECT_EQ(raw.count("error"), 0);
}

TEST_F(ParmsDbTest, RowsAreStoredAsWritten) {
    auto db = open();
    ASSERT_TRUE(db);
    // The avatar includes a zero byte, so the blob must keep its full three-byte length; the raw
    // reader shows it as x'0100ff'.
    auto avatar = std::make_shared<std::vector<char>>(std::vector<char>{'\x01', '\x00', '\xff'});
    ASSERT_TRUE(db->insertUser(User(1, 101, "key", "Ann", "ann@example.org", "https://a/b.png", avatar, true)));
    ASSERT_TRUE(db->insertUser(User(2, 102, "", "Bob", "", "", nullptr, false)));
    ASSERT_TRUE(db->insertAccount(Account(1, 201, 1, "acc")));
    // 5 << 40 is 5497558138880, beyond 32 bits, so the size column must keep 64-bit values.
    ASSERT_TRUE(db->insertDrive(Drive(1, 301, 1, "drive", int64_t{5} << 40, "#123456", Drive().notifications(), false)));

    CheckedRawDb raw(dbPath());
    using Rows = std::vector<std::vector<std::string>>;
    // Empty strings stay empty while a missing avatar is stored as NULL; toMigrate is stored as 1
    // or 0.
    EXPECT_EQ(raw.rows("SELECT dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId;"),
              (Rows{{"1", "101", "key", "Ann", "ann@example.org", "https://a/b.png", "x'0100ff'", "1"},
                    {"2", "102", "", "Bob", "", "", "NULL", "0"}}));
    EXPECT_EQ(raw.rows("SELECT dbId, accountId, userDbId, name FROM account;"), (Rows{{"1", "201", "1", "acc"}}));
    EXPECT_EQ(raw.rows("SELECT dbId, driveId, accountDbId, driveName, size, color, notifications, admin FROM drive;"),
              (Rows{{"1", "301", "1", "drive", std::to_string(int64_t{5} << 40), "#123456", "1", "0"}}));

    // isStaff and the drive's service state are not stored.
    User user(2, 102, "", "Bob", "", "", nullptr, false);
    user.setIsStaff(true);
    bool found = false;
    ASSERT_TRUE(db->updateUser(user, found));
    EXPECT_TRUE(found);
    Drive drive(1, 301, 1, "drive", int64_t{5} << 40, "#123456", true, false);
    // usedSize and locked are set only to show that updateDrive leaves them out.
    drive.setUsedSize(42);
    drive.setLocked(true);
    ASSERT_TRUE(db->updateDrive(drive, found));
    EXPECT_TRUE(found);
    // Bob's row is unchanged and has no column for isStaff.
    EXPECT_EQ(raw.rows("SELECT * FROM user WHERE dbId=2;"), (Rows{{"2", "102", "", "Bob", "", "", "NULL", "0"}}));
    EXPECT_EQ(raw.rows("SELECT size, notifications FROM drive;"), (Rows{{std::to_string(int64_t{5} << 40), "1"}}));
}

TEST_F(ParmsDbTest, AccountAndDriveLookUps) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertUser(User(1, 101, "", "", "", "", nullptr, false)));
    ASSERT_TRUE(db->insertUser(User(2, 102, "", "", "", "", nullptr, false)));
    ASSERT_TRUE(db->insertAccount(Account(1, 500, 1, "first")));
    ASSERT_TRUE(db->insertAccount(Account(2, 500, 1, "second")));
    ASSERT_TRUE(db->insertAccount(Account(3, 600, 2, "other user")));
    ASSERT_TRUE(db->insertDrive(Drive(1, 700, 1, "", 0, "", true, false)));
    ASSERT_TRUE(db->insertDrive(Drive(2, 800, 3, "", 0, "", true, false)));

    // account is preset so the test can see that a failed look-up leaves it as it was.
    Account account(99, 0, 0, "untouched");
    bool found = true;
    // Account id 600 exists only under user 2, so the look-up under user 1 finds nothing.
    ASSERT_TRUE(db->accountFromUserDbIdAndAccountId(1, 600, account, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(account, Account(99, 0, 0, "untouched"));
    // Account id 500 exists twice under user 1; the look-up returns the row with dbId 1.
    ASSERT_TRUE(db->accountFromUserDbIdAndAccountId(1, 500, account, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(account, Account(1, 500, 1, "first"));

    struct Case {
            int accountDbId, driveId, expected;
    };
    // A drive is found only under its own account: drive 800 under account 3 gives dbId 2, under
    // account 1 gives 0. A miss still returns true and sets the id to 0.
    for (const auto &c : std::vector<Case>{{1, 700, 1}, {1, 800, 0}, {3, 800, 2}, {9, 700, 0}}) {
        int dbId = -1;
        ASSERT_TRUE(db->driveDbId(c.accountDbId, c.driveId, dbId));
        EXPECT_EQ(dbId, c.expected) << c.accountDbId << "/" << c.driveId;
    }
}

// Paths are stored exactly as given: a decomposed name stays decomposed, as the local file system holds it.
TEST_F(ParmsDbTest, SyncRowRoundTripKeepsEveryFieldAndPathBytes) {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insertUser(User(1, 101, "", "", "", "", nullptr, false)));
    ASSERT_TRUE(db->insertAccount(Account(1, 201, 1, "")));
    ASSERT_TRUE(db->insertDrive(Drive(1, 301, 1, "", 0, "", true, false)));

    // The escaped bytes and the backslashes must come back unchanged, with no normalisation or
    // separator conversion.
    const std::string nfdLocal = "/home/ann/Cafe\xCC\x81 \xE6\x97\xA5\xE6\x9C\xAC/dir\\with\\backslash";
    const std::string nfdTarget = "/Re\xCC\x81sume\xCC\x81s";
    // Every field is given a value so the equality check below covers them all.
    const Sync written(3, 1, nfdLocal, "1234", nfdTarget, "remote-9", true, true, VirtualFileMode::Win, true,
                       "/data/.sync_abc.db", true, "{clsid}", "cursor-1", int64_t{1700000000123});
    ASSERT_TRUE(db->insertSync(written));

    CheckedRawDb raw(dbPath());
    EXPECT_EQ(raw.value("SELECT localPath FROM sync WHERE dbId=3;"), nfdLocal);
    EXPECT_EQ(raw.value("SELECT targetPath FROM sync WHERE dbId=3;"), nfdTarget);

    Sync read;
    bool found = false;
    ASSERT_TRUE(db->selectSync(3, read, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(read, written);
    // Equality alone could hide a normalised path, so the native bytes are compared too.
    EXPECT_EQ(read.localPath().native(), nfdLocal);

    // The update changes the listing cursor, paused flag and local node id, and the row read back
    // must match the changed record.
    Sync changed = written;
    changed.setListingCursor("cursor-2", 5);
    changed.setPaused(false);
    changed.setLocalNodeId("5678");
    ASSERT_TRUE(db->updateSync(changed, found));
    EXPECT_TRUE(found);
    ASSERT_TRUE(db->selectSync(3, read, found));
    EXPECT_EQ(read, changed);
}

TEST_F(ParmsDbTest, ParametersUpdateStoresRecordAndConstants) {
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    // These five columns are set directly to other values to show that updateParameters overwrites
    // them.
    raw.exec("UPDATE parameters SET syncHiddenFiles=1, useBigFolderSizeLimit=1, bigFolderSizeLimit=9, showShortcuts=0, "
             "jobPoolCapacityFactor=4;");

    Parameters parameters;
    parameters.setProxyConfig(ProxyConfig(ProxyType::Undefined, "host", 3128, true, "me", "keychain-key"));
    parameters.setExtendedLog(false);
    parameters.setDialogGeometry(std::make_shared<std::vector<char>>(std::vector<char>{'g', 'e', 'o'}));
    parameters.setDistributionChannel(VersionChannel::Beta);
    bool found = false;
    ASSERT_TRUE(db->updateParameters(parameters, found));
    EXPECT_TRUE(found);

    using Rows = std::vector<std::vector<std::string>>;
    // updateParameters writes fixed values to these columns whatever the file held: 0, 0, 0, 1 and
    // 0.
    EXPECT_EQ(raw.rows("SELECT syncHiddenFiles, useBigFolderSizeLimit, bigFolderSizeLimit, showShortcuts, "
                       "jobPoolCapacityFactor FROM parameters;"),
              (Rows{{"0", "0", "0", "1", "0"}}));
    // ProxyType::Undefined is stored as 0 where a new file holds 1, the geometry bytes as a blob,
    // and the Beta channel as 2.
    EXPECT_EQ(raw.rows("SELECT proxyType, proxyHostName, proxyPort, proxyNeedsAuth, proxyUser, proxyToken, extendedLog, "
                       "dialogGeometry, distributionChannel FROM parameters;"),
              (Rows{{"0", "host", "3128", "1", "me", "keychain-key", "0", "x'67656f'", "2"}}));

    parameters.setDialogGeometry(nullptr);
    ASSERT_TRUE(db->updateParameters(parameters, found));
    // A null geometry clears the column to NULL.
    EXPECT_EQ(raw.value("SELECT dialogGeometry FROM parameters;"), "NULL");

    raw.exec("DELETE FROM parameters;");
    found = true;
    // With the single parameters row gone, the update succeeds, reports not found and inserts no
    // row.
    ASSERT_TRUE(db->updateParameters(parameters, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(raw.count("parameters"), 0);
}

} // namespace ZYN::test
