/*
 * Tests the error-table reads: newest-first listing with a row limit, filtering by level and sync,
 * and conflict look-ups per sync and type. The fixture creates one user, account and drive plus
 * syncs 1 and 2, so errors can point at real syncs. add inserts each error and returns the row id
 * that insertError writes back into it. Unlike the drive and sync lists, the error selects append
 * to the vector they are given. Stored values outside an enumeration, and NULL columns, come back
 * without the select failing.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

#include <algorithm>

namespace ZYN::test {
namespace {

class ParmsDbErrorSelectTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
            ASSERT_TRUE(_db->insertUser(User(1, 101, "key", "ann", "", "", nullptr, false)));
            ASSERT_TRUE(_db->insertAccount(Account(1, 501, 1, "first")));
            ASSERT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "One", 0, "", true, false)));
            for (const int dbId : {1, 2}) {
                ASSERT_TRUE(_db->insertSync(Sync(dbId, 1, SyncPath("/l" + std::to_string(dbId)), "", SyncPath("/r"), "", false,
                                                 false, VirtualFileMode::Off, false, SyncPath("/d" + std::to_string(dbId)), false,
                                                 "", "", 0)));
            }
        }

        // Inserts an error and gives back its row id.
        int64_t add(int64_t time, ErrorLevel level, int syncDbId, ConflictType conflictType = ConflictType::None,
                    const std::string &name = "item") {
            // The id 0 is replaced by insertError, which writes the new row id into this object.
            // functionName is filled only at Server level and workerName only at SyncPal level.
            // Node ids and paths are built from name, so each row can be told apart.
            Error error(0, time, level, level == ErrorLevel::Server ? "fn" : "", syncDbId,
                        level == ErrorLevel::SyncPal ? "worker" : "", ExitCode::DataError, ExitCause::NotFound, "L" + name,
                        "R" + name, NodeType::File, SyncPath("/dir/" + name), conflictType, InconsistencyType::None,
                        CancelType::None, SyncPath("/dest/" + name));
            EXPECT_TRUE(_db->insertError(error));
            return error.dbId();
        }

        // Keeps list order, so comparing against an expected vector checks the sort as well as the
        // contents.
        static std::vector<int64_t> timesOf(const std::vector<Error> &errors) {
            std::vector<int64_t> times;
            for (const auto &error : errors) times.push_back(error.time());
            return times;
        }

        std::shared_ptr<ParmsDb> _db;
};

TEST_F(ParmsDbErrorSelectTest, NewestFirstAndALimitKeepsTheNewest) {
    // Inserted out of time order, so a newest-first result must come from sorting on time, not on
    // insertion.
    for (const int64_t time : {300, 100, 500, 200, 400}) add(time, ErrorLevel::Node, 1);

    struct LimitCase {
            int limit;
            std::vector<int64_t> expected;
    };
    // 2147483647 is the largest int and returns all five rows. 2 keeps the two newest, 500 and
    // 400, and 0 returns nothing. -1 is expected to act as no limit. Both select forms share the
    // same cases.
    const std::vector<LimitCase> cases = {
            {2147483647, {500, 400, 300, 200, 100}},
            {2, {500, 400}},
            {0, {}},
            {-1, {500, 400, 300, 200, 100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        std::vector<Error> all;
        ASSERT_TRUE(_db->selectAllErrors(c.limit, all));
        EXPECT_EQ(timesOf(all), c.expected);

        std::vector<Error> ofSync;
        ASSERT_TRUE(_db->selectAllErrors(ErrorLevel::Node, 1, c.limit, ofSync));
        EXPECT_EQ(timesOf(ofSync), c.expected);
    }
}

TEST_F(ParmsDbErrorSelectTest, SameTimeComesInReverseInsertionOrder) {
    // Equal times force the tie to be broken by insertion, so with a limit of 1 only the later
    // insert, b, comes back.
    const int64_t first = add(100, ErrorLevel::Server, 0, ConflictType::None, "a");
    const int64_t second = add(100, ErrorLevel::Server, 0, ConflictType::None, "b");
    std::vector<Error> errors;
    ASSERT_TRUE(_db->selectAllErrors(ErrorLevel::Server, 0, 1, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].dbId(), second);
    EXPECT_NE(first, second);
}

TEST_F(ParmsDbErrorSelectTest, LevelAndSyncSelectOnlyTheirRows) {
    // Each time equals the insertion rank, so the expected vectors can list times. Server errors
    // carry sync 0.
    add(1, ErrorLevel::Server, 0);
    add(2, ErrorLevel::SyncPal, 1);
    add(3, ErrorLevel::SyncPal, 2);
    add(4, ErrorLevel::Node, 1);
    add(5, ErrorLevel::Node, 2);
    add(6, ErrorLevel::Server, 0);

    struct SelectCase {
            ErrorLevel level;
            int syncDbId;
            std::vector<int64_t> expected;
    };
    // For example, Server of sync 0 gives {6, 1}, newest first, while Server of sync 1 gives
    // nothing, because both level and sync must match.
    const std::vector<SelectCase> cases = {
            {ErrorLevel::Server, 0, {6, 1}}, {ErrorLevel::Server, 1, {}},   {ErrorLevel::SyncPal, 0, {}},
            {ErrorLevel::SyncPal, 1, {2}},   {ErrorLevel::SyncPal, 2, {3}}, {ErrorLevel::Node, 1, {4}},
            {ErrorLevel::Node, 2, {5}},      {ErrorLevel::Node, 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.level) + " of sync " + std::to_string(c.syncDbId));
        std::vector<Error> errors;
        ASSERT_TRUE(_db->selectAllErrors(c.level, c.syncDbId, 2147483647, errors));
        EXPECT_EQ(timesOf(errors), c.expected);
        for (const auto &error : errors) {
            EXPECT_EQ(error.level(), c.level);
            EXPECT_EQ(error.syncDbId(), c.syncDbId);
        }
    }

    std::vector<Error> all;
    ASSERT_TRUE(_db->selectAllErrors(2147483647, all));
    ASSERT_EQ(all.size(), 6u);
    // All six rows newest first means times 6 down to 1, so the pairs are the add calls above read
    // from bottom to top.
    const std::vector<std::pair<ErrorLevel, int>> levelsAndSyncs = {{ErrorLevel::Server, 0},  {ErrorLevel::Node, 2},
                                                                    {ErrorLevel::Node, 1},    {ErrorLevel::SyncPal, 2},
                                                                    {ErrorLevel::SyncPal, 1}, {ErrorLevel::Server, 0}};
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].level(), levelsAndSyncs[i].first) << i;
        EXPECT_EQ(all[i].syncDbId(), levelsAndSyncs[i].second) << i;
    }
}

TEST_F(ParmsDbErrorSelectTest, EveryColumnReadsBackAndTheListIsAppendedTo) {
    // The non-ASCII name checks that text and path columns round-trip, and EditEdit checks that
    // the conflict type is stored.
    const int64_t dbId = add(42, ErrorLevel::Node, 2, ConflictType::EditEdit, "é");
    std::vector<Error> errors;
    ASSERT_TRUE(_db->selectAllErrors(ErrorLevel::SyncPal, 2, 10, errors)); // none
    ASSERT_TRUE(_db->selectAllErrors(ErrorLevel::Node, 2, 10, errors));
    ASSERT_TRUE(_db->selectAllErrors(10, errors));
    // Two entries after three calls shows that each select appends: the SyncPal call adds none,
    // and the other two calls add the same row once each.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto &error : errors) {
        EXPECT_EQ(error.dbId(), dbId);
        EXPECT_EQ(error.time(), 42);
        EXPECT_EQ(error.level(), ErrorLevel::Node);
        EXPECT_EQ(error.syncDbId(), 2);
        EXPECT_EQ(error.exitCode(), ExitCode::DataError);
        EXPECT_EQ(error.exitCause(), ExitCause::NotFound);
        EXPECT_EQ(error.localNodeId(), "Lé");
        EXPECT_EQ(error.remoteNodeId(), "Ré");
        EXPECT_EQ(error.nodeType(), NodeType::File);
        EXPECT_EQ(error.path(), SyncPath("/dir/é"));
        EXPECT_EQ(error.conflictType(), ConflictType::EditEdit);
        EXPECT_EQ(error.destinationPath(), SyncPath("/dest/é"));
    }
}

TEST_F(ParmsDbErrorSelectTest, NullsAndOutOfRangeValuesPassThrough) {
    CheckedRawDb raw(dbPath());
    // Raw insert with NULLs and codes that no enumeration value here is built from. The row with
    // level 3 and sync 1 is the one the Node filter of sync 1 is expected to find.
    raw.exec("INSERT INTO error (time, level, functionName, syncDbId, workerName, exitCode, exitCause, localNodeId, "
             "remoteNodeId, nodeType, path, status, conflictType, inconsistencyType, cancelType, destinationPath) VALUES "
             "(7, 3, NULL, 1, NULL, 99, NULL, NULL, NULL, 42, NULL, 5, 77, NULL, NULL, NULL);");
    std::vector<Error> errors;
    ASSERT_TRUE(_db->selectAllErrors(ErrorLevel::Node, 1, 10, errors));
    ASSERT_EQ(errors.size(), 1u);
    const Error &error = errors[0];
    // Out-of-range integers pass through as their raw values. A NULL exitCause reads as Unknown,
    // and NULL text and paths read as empty.
    EXPECT_EQ(toInt(error.exitCode()), 99);
    EXPECT_EQ(error.exitCause(), ExitCause::Unknown);
    EXPECT_EQ(toInt(error.nodeType()), 42);
    EXPECT_EQ(toInt(error.conflictType()), 77);
    EXPECT_EQ(error.functionName(), "");
    EXPECT_EQ(error.path(), SyncPath());
    EXPECT_EQ(error.destinationPath(), SyncPath());
}

TEST_F(ParmsDbErrorSelectTest, ConflictsOfOneSyncAllOrByType) {
    // Sync 1 gets two conflicts at Node level and one non-conflict. Rows d and e sit on other
    // syncs and must not be counted for sync 1.
    const int64_t editEdit = add(1, ErrorLevel::Node, 1, ConflictType::EditEdit, "a");
    const int64_t createCreate = add(2, ErrorLevel::Node, 1, ConflictType::CreateCreate, "b");
    add(3, ErrorLevel::Node, 1, ConflictType::None, "c");
    add(4, ErrorLevel::Node, 2, ConflictType::EditEdit, "d");
    add(5, ErrorLevel::Node, 0, ConflictType::EditEdit, "e");
    // A conflict stored at another level is still a conflict of the sync.
    const int64_t atSyncLevel = add(6, ErrorLevel::SyncPal, 1, ConflictType::MoveCreate, "f");

    struct ConflictCase {
            int syncDbId;
            ConflictType filter;
            std::vector<int64_t> expected;
    };
    // A None filter means every conflict type of the sync. It therefore returns all three conflict
    // rows of sync 1 and excludes the row stored with ConflictType::None.
    const std::vector<ConflictCase> cases = {
            {1, ConflictType::None, {editEdit, createCreate, atSyncLevel}},
            {1, ConflictType::EditEdit, {editEdit}},
            {1, ConflictType::CreateCreate, {createCreate}},
            {1, ConflictType::MoveDelete, {}},
            {0, ConflictType::None, {}},
            {0, ConflictType::EditEdit, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("sync " + std::to_string(c.syncDbId) + " filter " + toString(c.filter));
        std::vector<Error> errors;
        ASSERT_TRUE(_db->selectConflicts(c.syncDbId, c.filter, errors));
        std::vector<int64_t> ids;
        for (const auto &error : errors) {
            ids.push_back(error.dbId());
            EXPECT_EQ(error.level(), ErrorLevel::Node);
            EXPECT_EQ(error.syncDbId(), c.syncDbId);
        }
        // Sorting the ids lets the cases check contents without relying on any result order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.expected);
    }

    // One call per type into one list, as the request facade does.
    std::vector<Error> gathered;
    for (const auto type : {ConflictType::EditEdit, ConflictType::CreateCreate}) {
        ASSERT_TRUE(_db->selectConflicts(1, type, gathered));
    }
    // The list is appended to in call order, so EditEdit comes before CreateCreate.
    ASSERT_EQ(gathered.size(), 2u);
    EXPECT_EQ(gathered[0].dbId(), editEdit);
    EXPECT_EQ(gathered[1].dbId(), createCreate);
}

} // namespace
} // namespace ZYN::test
