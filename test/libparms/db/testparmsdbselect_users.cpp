/*
 * Checks how the settings database reads users and accounts back: the order of lists, which fields
 * a look-up fills and which it leaves alone, what a miss reports, and how a user is reached
 * through an account or a drive. Each test starts from a database opened in SetUp and fills it
 * through addUser, the insert calls, or raw SQL sent over a second connection to the same file.
 * Output vectors are seeded with a stale entry so a test can tell whether a select replaces the
 * contents or appends to them. Misses are checked with found preset to true and a record of known
 * values, so a test can see that found is cleared and the record is kept.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/user.h"

namespace ZYN::test {
namespace {

// Holds one open settings database per test. The assertion in SetUp ends the test before its body
// when opening fails, so the test bodies use _db without checking it.
class ParmsDbUserSelectTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
        }

        void addUser(int dbId, int userId, const std::string &name) {
            ASSERT_TRUE(_db->insertUser(User(dbId, userId, "key" + std::to_string(dbId), name, name + "@example.org",
                                             "https://example.org/" + name, nullptr, false)));
        }

        // Reduces users to their dbIds in list order, so one comparison checks both which rows
        // came back and their order.
        std::vector<int> dbIdsOf(const std::vector<User> &users) {
            std::vector<int> ids;
            for (const auto &user : users) ids.push_back(user.dbId());
            return ids;
        }

        std::shared_ptr<ParmsDb> _db;
};

// Users are inserted as 1, 3, 2, so an ascending result shows the select sorts and does not follow
// insertion order. The last connected user is expected to be dbId 3, the highest, and not 2, the
// last one inserted.
TEST_F(ParmsDbUserSelectTest, UsersComeInAscendingIdAndTheLastConnectedIsTheHighest) {
    addUser(1, 101, "ann");
    addUser(3, 103, "cid");
    addUser(2, 102, "bob");

    // The stale entry must be gone afterwards, which shows the select replaces the vector's
    // contents instead of appending to them.
    std::vector<User> users{User(9, 9, "", "stale", "", "", nullptr, false)};
    ASSERT_TRUE(_db->selectAllUsers(users));
    EXPECT_EQ(dbIdsOf(users), (std::vector<int>{1, 2, 3}));
    // users[1] is bob (dbId 2), checked field by field against the values addUser derived.
    EXPECT_EQ(users[1].name(), "bob");
    EXPECT_EQ(users[1].userId(), 102);
    EXPECT_EQ(users[1].keychainKey(), "key2");
    EXPECT_EQ(users[1].email(), "bob@example.org");
    EXPECT_EQ(users[1].avatarUrl(), "https://example.org/bob");

    User last;
    bool found = false;
    ASSERT_TRUE(_db->selectLastConnectedUser(last, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(last.dbId(), 3);
    EXPECT_EQ(last.name(), "cid");
}

// Both selects still succeed on an empty table; the miss shows only in the empty list and in
// found.
TEST_F(ParmsDbUserSelectTest, EmptyTableGivesEmptyListAndNoLastUser) {
    std::vector<User> users{User(9, 9, "", "stale", "", "", nullptr, false)};
    ASSERT_TRUE(_db->selectAllUsers(users));
    EXPECT_TRUE(users.empty());

    // dbId 5 and found true are preset so the checks show found is cleared while the record is not
    // reset.
    User last(5, 6, "k", "n", "e", "u", nullptr, true);
    bool found = true;
    ASSERT_TRUE(_db->selectLastConnectedUser(last, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(last.dbId(), 5);
}

// The staff flag is set before the look-up and must survive it, because the row holds no such
// state and the select only writes the fields it reads.
TEST_F(ParmsDbUserSelectTest, SingleLookUpsFillFromTheRowAndTheKeyFromTheArgument) {
    addUser(4, 404, "dee");
    User byDbId;
    byDbId.setIsStaff(true);
    bool found = false;
    ASSERT_TRUE(_db->selectUser(4, byDbId, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(byDbId.dbId(), 4);
    EXPECT_EQ(byDbId.userId(), 404);
    EXPECT_EQ(byDbId.name(), "dee");
    EXPECT_TRUE(byDbId.isStaff()) << "state the table does not hold is left alone";

    User byUserId;
    // byUserId is built by default, so dbId 4 in the result must come from the row; the look-up by
    // userId fills the database id as well.
    ASSERT_TRUE(_db->selectUserByUserId(404, byUserId, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(byUserId.dbId(), 4);
    EXPECT_EQ(byUserId.userId(), 404);
    EXPECT_EQ(byUserId.email(), "dee@example.org");
}

// Row 1 exists, so the misses for dbId 2 and userId 999 come from a key that matches nothing and
// not from an empty table.
TEST_F(ParmsDbUserSelectTest, UnknownIdLeavesTheRecordAsItWas) {
    addUser(1, 101, "ann");
    User user(77, 78, "k", "n", "e", "u", nullptr, true);
    bool found = true;
    ASSERT_TRUE(_db->selectUser(2, user, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(user.dbId(), 77);
    EXPECT_EQ(user.userId(), 78);
    EXPECT_EQ(user.name(), "n");

    // found is set back to true, so the second miss must clear it again itself.
    found = true;
    ASSERT_TRUE(_db->selectUserByUserId(999, user, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(user.dbId(), 77);
}

// One stored row for the table-driven test: the SQL literals written straight into the avatar and
// toMigrate columns, and the values User should read from them.
struct StoredUserCase {
        std::string avatarSql;
        std::string toMigrateSql;
        std::optional<std::vector<char>> avatar; // nullopt: no buffer
        bool toMigrate;
};

// Raw SQL lets the columns hold values that insertUser does not write, such as NULL. The cases
// expect an empty blob to read as no buffer, the same as NULL, and any non-zero integer, 7
// included, to read as true. Each row is also read by selectUser, which must agree with
// selectAllUsers.
TEST_F(ParmsDbUserSelectTest, AvatarAndMigrationFlagReadAsStored) {
    const std::vector<StoredUserCase> cases = {
            {"NULL", "NULL", std::nullopt, false},
            {"x''", "0", std::nullopt, false},
            {"x'00ff41'", "1", std::vector<char>{'\0', '\xff', 'A'}, true},
            {"x'41'", "7", std::vector<char>{'A'}, true},
    };
    CheckedRawDb raw(dbPath());
    // dbIds 1 to 4 and userIds 101 to 104 follow the case order, so users[i] in the ascending list
    // matches cases[i].
    int dbId = 1;
    for (const auto &c : cases) {
        raw.exec("INSERT INTO user (dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate) VALUES (" +
                 std::to_string(dbId) + ", " + std::to_string(100 + dbId) + ", '', '', '', '', " + c.avatarSql + ", " +
                 c.toMigrateSql + ");");
        ++dbId;
    }

    std::vector<User> users;
    ASSERT_TRUE(_db->selectAllUsers(users));
    ASSERT_EQ(users.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("avatar " + cases[i].avatarSql + ", toMigrate " + cases[i].toMigrateSql);
        EXPECT_EQ(users[i].toMigrate(), cases[i].toMigrate);
        if (cases[i].avatar) {
            ASSERT_TRUE(users[i].avatar());
            // The expected bytes begin with a zero byte in the first filled case, so the blob must
            // be read by its length and not as a C string.
            EXPECT_EQ(*users[i].avatar(), *cases[i].avatar);
        } else {
            EXPECT_FALSE(users[i].avatar());
        }

        User single;
        bool found = false;
        ASSERT_TRUE(_db->selectUser(users[i].dbId(), single, found));
        ASSERT_TRUE(found);
        EXPECT_EQ(single.toMigrate(), cases[i].toMigrate);
        // For the single look-up, only whether an avatar is present is compared, not its bytes.
        EXPECT_EQ(static_cast<bool>(single.avatar()), cases[i].avatar.has_value());
    }
}

// Two single look-ups run, then a second connection writes the same row, then _db updates it. Both
// writes can go through only if neither look-up left a read open on _db's connection.
TEST_F(ParmsDbUserSelectTest, ASingleLookUpKeepsNoReadOpenThatWouldBlockALaterWrite) {
    addUser(1, 101, "ann");
    User user;
    bool found = false;
    ASSERT_TRUE(_db->selectUser(1, user, found));
    ASSERT_TRUE(found);
    ASSERT_TRUE(_db->selectLastConnectedUser(user, found));
    ASSERT_TRUE(found);

    // Another program changes the table in between.
    CheckedRawDb raw(dbPath());
    raw.exec("UPDATE user SET name='changed' WHERE dbId=1;");

    user.setEmail("new@example.org");
    ASSERT_TRUE(_db->updateUser(user, found));
    EXPECT_TRUE(found);
    // Reading the email over the second connection shows the update reached the file.
    EXPECT_EQ(raw.value("SELECT email FROM user WHERE dbId=1;"), "new@example.org");
}

// Accounts are inserted as 2, 1, 3, so the expected order shows sorting by dbId. The third
// constructor argument is the owning user's dbId, and the per-user select must keep the same
// order.
TEST_F(ParmsDbUserSelectTest, AccountsInIdOrderAndPerUser) {
    addUser(1, 101, "ann");
    addUser(2, 102, "bob");
    ASSERT_TRUE(_db->insertAccount(Account(2, 500, 1, "second")));
    ASSERT_TRUE(_db->insertAccount(Account(1, 501, 1, "first")));
    ASSERT_TRUE(_db->insertAccount(Account(3, 500, 2, "other user")));

    std::vector<Account> all{Account(9, 9, 9, "stale")};
    ASSERT_TRUE(_db->selectAllAccounts(all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], Account(1, 501, 1, "first"));
    EXPECT_EQ(all[1], Account(2, 500, 1, "second"));
    EXPECT_EQ(all[2], Account(3, 500, 2, "other user"));

    std::vector<Account> ofAnn{Account(9, 9, 9, "stale")};
    ASSERT_TRUE(_db->selectAllAccounts(1, ofAnn));
    EXPECT_EQ(ofAnn, (std::vector<Account>{Account(1, 501, 1, "first"), Account(2, 500, 1, "second")}));

    // User 42 owns no accounts; the select still succeeds and leaves the vector empty, with the
    // stale entry removed.
    std::vector<Account> ofNobody{Account(9, 9, 9, "stale")};
    ASSERT_TRUE(_db->selectAllAccounts(42, ofNobody));
    EXPECT_TRUE(ofNobody.empty());

    // The record is preset to other values, so equality afterwards shows every field came from row
    // 3.
    Account account(8, 8, 8, "kept");
    bool found = false;
    ASSERT_TRUE(_db->selectAccount(3, account, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(account, Account(3, 500, 2, "other user"));

    // After the miss for account 4, the record still holds row 3 from the earlier hit, so a miss
    // changes nothing.
    found = true;
    ASSERT_TRUE(_db->selectAccount(4, account, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(account, Account(3, 500, 2, "other user"));
}

// Expects the accounts of a deleted user to be gone as well, so none are listed for dbId 1.
TEST_F(ParmsDbUserSelectTest, AccountsOfADeletedUserAreGone) {
    addUser(1, 101, "ann");
    ASSERT_TRUE(_db->insertAccount(Account(1, 501, 1, "first")));
    bool found = false;
    ASSERT_TRUE(_db->deleteUser(1, found));
    ASSERT_TRUE(found);
    std::vector<Account> accounts;
    ASSERT_TRUE(_db->selectAllAccounts(1, accounts));
    EXPECT_TRUE(accounts.empty());
}

// Account 1 belongs to bob (user 2) and drive 1 belongs to account 1. Both look-ups must follow
// these links to bob, not match id 1 against the user table, where dbId 1 is ann.
TEST_F(ParmsDbUserSelectTest, UserFoundFromAccountOrDrive) {
    addUser(1, 101, "ann");
    addUser(2, 102, "bob");
    ASSERT_TRUE(_db->insertAccount(Account(1, 501, 2, "bob's")));
    ASSERT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "Drive", 0, "", true, false)));

    User user;
    bool found = false;
    ASSERT_TRUE(_db->selectUserFromAccountDbId(1, user, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(user.dbId(), 2);
    EXPECT_EQ(user.name(), "bob");

    User viaDrive;
    found = false;
    ASSERT_TRUE(_db->selectUserFromDriveDbId(1, viaDrive, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(viaDrive.dbId(), 2);
}

// Unlike the other look-ups, a missing account or drive is an error: the call returns false, found
// ends false, and the user keeps its values.
TEST_F(ParmsDbUserSelectTest, MissingAccountOrDriveIsAFailureWithoutTouchingTheUser) {
    const User untouched(5, 55, "k", "kept", "e", "u", nullptr, false);
    User user = untouched;
    bool found = true;
    EXPECT_FALSE(_db->selectUserFromAccountDbId(12, user, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(user.name(), "kept");

    found = true;
    EXPECT_FALSE(_db->selectUserFromDriveDbId(13, user, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(user.dbId(), 5);
}

// A keyed select whose key did not bind would answer for another row: it must fail, not run.
TEST_F(ParmsDbUserSelectTest, AKeyedSelectWhoseKeyDoesNotBindIsNotRun) {
    // A row exists, so a query that ran without its key would still find ann.
    addUser(1, 101, "ann");
    // The same columns with no parameter: binding the key fails as an unbound value would.
    _db->queryFree("select_user");
    // Replaces the prepared select_user with one that has no parameter and would return ann first,
    // so a successful call would fill the user with a row the key did not choose.
    ASSERT_TRUE(_db->createAndPrepareRequest(
            "select_user", "SELECT userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId;"));

    const User untouched(5, 55, "k", "kept", "e", "u", nullptr, false);
    User user = untouched;
    bool found = false;
    // Key 2 matches no row, so any field that changes could only have come from ann's row.
    EXPECT_FALSE(_db->selectUser(2, user, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(user.name(), "kept");
    EXPECT_EQ(user.dbId(), 5);
}

} // namespace
} // namespace ZYN::test
