/*
 * Tests the error record and its storage: the text form of each error level, which fields decide
 * that two errors are similar, and how the settings database inserts, updates and deletes error
 * rows. nodeError builds a node-level error whose remote id is the local id prefixed with "r".
 * addSync inserts the user, account and drive that a sync row needs before the sync itself, so
 * that errors tied to that sync can be stored.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

#include <chrono>

namespace ZYN::test {

namespace {

// The defaults give exit code Ok and local id "1"; callers vary only the conflict, paths, code and
// id.
Error nodeError(ConflictType conflict, const SyncPath &path, const SyncPath &destination, ExitCode code = ExitCode::Ok,
                const NodeId &localId = "1") {
    return Error(1, localId, "r" + localId, NodeType::File, path, conflict, InconsistencyType::None, CancelType::None,
                 destination, code, ExitCause::Unknown);
}

// Errors of a sync can be stored only once the sync row and its parents exist, as the refused
// orphan error in the row tests shows.
void addSync(ParmsDb &db, int syncDbId) {
    ASSERT_TRUE(db.insertUser(User(1, 101, "", "", "", "", nullptr, false)));
    ASSERT_TRUE(db.insertAccount(Account(1, 201, 1, "")));
    ASSERT_TRUE(db.insertDrive(Drive(1, 301, 1, "", 0, "", true, false)));
    Sync sync;
    sync.setDbId(syncDbId);
    sync.setDriveDbId(1);
    ASSERT_TRUE(db.insertSync(sync));
}

} // namespace

TEST(ErrorRecordTest, Description) {
    // The record takes the current time in whole seconds since the epoch; it must fall between
    // this reading and five seconds later.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A server-level error carries a function name but no sync, so dbId and syncDbId stay 0 until
    // it is stored.
    const Error server("APP:1093", ExitCode::NetworkError, ExitCause::Unknown);
    EXPECT_EQ(server.level(), ErrorLevel::Server);
    EXPECT_EQ(server.dbId(), 0);
    EXPECT_EQ(server.syncDbId(), 0);
    EXPECT_GE(server.time(), before.count());
    EXPECT_LE(server.time(), before.count() + 5);

    struct Case {
            Error error;
            std::string text;
    };
    // Each level writes its own fields: server errors the function, sync errors the worker, node
    // errors the conflict, inconsistency and cancel types. Enum values print as Name(number), for
    // example NetworkError(2). An unknown level prints only the level.
    const std::vector<Case> cases = {
            {server, "Level: Server - function: APP:1093 - exitCode: NetworkError(2) - exitCause: Unknown(0)"},
            {Error(3, "Executor", ExitInfo(ExitCode::SystemError, ExitCause::Unknown)),
             "Level: SyncPal - worker: Executor - exitCode: SystemError(7) - exitCause: Unknown(0)"},
            {nodeError(ConflictType::EditDelete, "a", "", ExitCode::DataError),
             "Level: SyncPal - conflictType: EditDelete(1) - inconsistencyType: None(0) - cancelType: None(0) - ExitCode: "
             "DataError(4) - ExitCause: Unknown(0)"},
            {Error(0, 0, ErrorLevel::Unknown, "", 0, "", ExitCode::Ok, ExitCause::Unknown, "", "", NodeType::Unknown, "",
                   ConflictType::None, InconsistencyType::None, CancelType::None, ""),
             "Level: Unknown"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.error.errorString(), c.text);
}

TEST(ErrorRecordTest, Similarity) {
    const Error server("APP:1", ExitCode::NetworkError, ExitCause::Unknown);
    // The copy differs only in dbId and time, which similarity ignores.
    Error serverLater = server;
    serverLater.setDbId(5);
    serverLater.setTime(server.time() + 100);
    const Error unknown(0, 0, ErrorLevel::Unknown, "", 0, "", ExitCode::Ok, ExitCause::Unknown, "", "", NodeType::Unknown, "",
                        ConflictType::None, InconsistencyType::None, CancelType::None, "");

    struct Case {
            std::string name;
            Error a, b;
            bool similar;
    };
    // For node errors the exit code and ids are ignored but the destination is compared, and paths
    // are compared by elements, so a//b matches a/b. An unknown-level error is not similar even to
    // an identical one.
    const std::vector<Case> cases = {
            {"server: dbId and time differ", server, serverLater, true},
            {"server: function differs", server, Error("APP:2", ExitCode::NetworkError, ExitCause::Unknown), false},
            {"server: code differs", server, Error("APP:1", ExitCode::DataError, ExitCause::Unknown), false},
            {"syncpal: same worker", Error(1, "w", ExitCode::SystemError, ExitCause::Unknown),
             Error(2, "w", ExitCode::SystemError, ExitCause::Unknown), true},
            {"syncpal: other worker", Error(1, "w", ExitCode::SystemError, ExitCause::Unknown),
             Error(1, "v", ExitCode::SystemError, ExitCause::Unknown), false},
            {"node: codes and ids differ", nodeError(ConflictType::EditEdit, "a/b", "", ExitCode::Ok, "1"),
             nodeError(ConflictType::EditEdit, "a/b", "", ExitCode::DataError, "2"), true},
            {"node: destination differs", nodeError(ConflictType::MoveCreate, "a", "x"),
             nodeError(ConflictType::MoveCreate, "a", "y"), false},
            {"node: path compared by elements", nodeError(ConflictType::EditEdit, "a//b", ""),
             nodeError(ConflictType::EditEdit, "a/b", ""), true},
            {"unknown level", unknown, unknown, false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.a.isSimilarTo(c.b), c.similar) << c.name;
}

TEST_F(ParmsDbTest, ErrorWrites) {
    auto db = open();
    ASSERT_TRUE(db);
    addSync(*db, 1);
    CheckedRawDb raw(dbPath());

    // Insertion writes the new dbId back into the record, which is why it is not const.
    Error server("APP:1", ExitCode::InvalidToken, ExitCause::Unknown);
    ASSERT_TRUE(db->insertError(server));
    EXPECT_NE(server.dbId(), 0);
    using Rows = std::vector<std::vector<std::string>>;
    // A server error is stored with level 1, a NULL syncDbId and status 0.
    EXPECT_EQ(raw.rows("SELECT dbId, level, functionName, syncDbId, status FROM error;"),
              (Rows{{std::to_string(server.dbId()), "1", "APP:1", "NULL", "0"}}));

    Error syncError(1, "worker", ExitCode::InvalidToken, ExitCause::Unknown);
    Error node = nodeError(ConflictType::MoveCreate, "dir/old", "dir/new", ExitCode::DataError);
    ASSERT_TRUE(db->insertError(syncError));
    ASSERT_TRUE(db->insertError(node));
    // Each insert gets its own id.
    EXPECT_NE(node.dbId(), syncError.dbId());

    // Only the time and the path of a stored error change.
    Error refreshed(node.dbId(), node.time() + 60, ErrorLevel::Node, "", 1, "", ExitCode::SystemError, ExitCause::Unknown,
                    "other", "other", NodeType::Directory, "dir/renamed", ConflictType::None, InconsistencyType::None,
                    CancelType::None, "");
    bool found = false;
    // The update is found by dbId; the expected row still holds DataError, MoveCreate and dir/new
    // although refreshed carries other values.
    ASSERT_TRUE(db->updateError(refreshed, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(raw.rows("SELECT time, path, exitCode, conflictType, destinationPath FROM error WHERE dbId=" +
                       std::to_string(node.dbId()) + ";"),
              (Rows{{std::to_string(node.time() + 60), "dir/renamed", std::to_string(toInt(ExitCode::DataError)),
                     std::to_string(toInt(ConflictType::MoveCreate)), "dir/new"}}));

    // Deleting by level removes the one server row and leaves the sync and node errors, two rows.
    ASSERT_TRUE(db->deleteErrors(ErrorLevel::Server));
    EXPECT_EQ(raw.count("error"), 2);
    ASSERT_TRUE(db->deleteErrors(ErrorLevel::Server)); // nothing left of that level
    // Deleting by exit code removes the sync error (InvalidToken) and keeps the node error
    // (DataError).
    ASSERT_TRUE(db->deleteAllErrorsByExitCode(ExitCode::InvalidToken));
    EXPECT_EQ(raw.rows("SELECT dbId FROM error;"), (Rows{{std::to_string(node.dbId())}}));
    // Every remaining row has cause Unknown, so this empties the table.
    ASSERT_TRUE(db->deleteAllErrorsByExitCause(ExitCause::Unknown));
    EXPECT_EQ(raw.count("error"), 0);

    // Deleting an id that is gone still returns true; only found reports the miss.
    ASSERT_TRUE(db->deleteError(node.dbId(), found));
    EXPECT_FALSE(found);
}

} // namespace ZYN::test
