/*
 * Exercises the Db layer through the TestDb helper and then reads the resulting file through a
 * separate RawDb connection to see what was really stored. Every test calls checkConnect before
 * init and passes a version string. The counters createCalls, prepareCalls and upgradeCalls show
 * which path init took: a new file, an existing file, a failed create or a failed upgrade. The
 * transaction tests hold the database's mutex while they start, commit or roll back, either
 * directly or through the scoped Transaction. Schema inspection helpers, journal mode selection
 * and database file naming are checked as well.
 */
#include "dbtesthelpers.h"
#include "libcommonserver/db/transaction.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include "libcommon/utility/commonutility.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>

namespace ZYN::test {

namespace {

// Resets the prepared statement named insert_item and binds the name to its first parameter.
// Because ASSERT in a void helper only returns from the helper, a failed reset or bind ends
// insertItem but not the calling test. A failed exec is reported with the SQLite error id and
// message.
void insertItem(TestDb &db, const std::string &name) {
    ASSERT_TRUE(db.queryResetAndClearBindings("insert_item"));
    ASSERT_TRUE(db.queryBindValue("insert_item", 1, name));
    int errId = 0;
    std::string error;
    EXPECT_TRUE(db.queryExec("insert_item", errId, error)) << errId << " " << error;
}

} // namespace

// On a fresh file, init is expected to create once, prepare once and never upgrade. fromVersion()
// stays empty because nothing was stored before.
TEST(DbTest, NewFileGetsVersionRowSchemaAndStatements) {
    TempDir dir;
    const SyncPath path = dir.path() / "new.db";
    {
        // The inner scope ends this TestDb before RawDb opens the same file.
        TestDb db(path);
        ASSERT_TRUE(db.checkConnect(testDbVersion));
        ASSERT_TRUE(db.init(testDbVersion));
        EXPECT_EQ(db.createCalls, 1);
        EXPECT_EQ(db.prepareCalls, 1);
        EXPECT_TRUE(db.upgradeCalls.empty());
        EXPECT_TRUE(db.fromVersion().empty());
        insertItem(db, "one");
    }
    RawDb raw(path);
    EXPECT_EQ(raw.count("version"), 1);
    EXPECT_EQ(raw.text("SELECT value FROM version;"), testDbVersion);
    EXPECT_EQ(raw.count("items"), 1);
    EXPECT_EQ(raw.text("PRAGMA foreign_keys;"), "0"); // a per-connection setting: ours does not leak
}

// Reads back the settings each TestDb connection is expected to have: foreign keys on, the journal
// mode chosen for the file's file system, synchronous 1 under WAL and 2 otherwise, and
// case-sensitive LIKE, so 'a' LIKE 'A' gives 0.
TEST(DbTest, ConnectionGetsItsPragmas) {
    TempDir dir;
    TestDb db(dir.path() / "pragmas.db");
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    ASSERT_TRUE(db.init(testDbVersion));

    // Prepares the statement under the given id, steps once and reads column 0 as text. It then
    // frees the statement so the next call can reuse nothing stale. The found flag is not checked.
    const auto pragma = [&db](const char *id, const char *sql) {
        EXPECT_TRUE(db.createAndPrepareRequest(id, sql));
        bool found = false;
        EXPECT_TRUE(db.queryNext(id, found));
        std::string value;
        EXPECT_TRUE(db.queryStringValue(id, 0, value));
        db.queryFree(id);
        return value;
    };
    EXPECT_EQ(pragma("fk", "PRAGMA foreign_keys;"), "1");
    // SQLite reports the journal mode in lower case, hence the toUpper before comparing with
    // journalMode().
    EXPECT_EQ(CommonUtility::toUpper(pragma("jm", "PRAGMA journal_mode;")), db.journalMode());
    EXPECT_EQ(pragma("sync", "PRAGMA synchronous;"), db.journalMode() == "WAL" ? "1" : "2");
    EXPECT_EQ(pragma("like", "SELECT 'a' LIKE 'A';"), "0");
}

// One upgrade run: the version written by the first open and the version used by the second. The
// name becomes the test's suffix.
struct UpgradeCase {
        const char *name;
        const char *storedVersion;
        const char *runningVersion;
};

class DbUpgradeTest : public testing::TestWithParam<UpgradeCase> {};

// The second open must skip create, prepare once and call the upgrade hook exactly once with
// (stored, running). This holds even when the two versions are equal or the stored one is newer.
// Afterwards the version row holds runningVersion and the column added by the hook exists.
TEST_P(DbUpgradeTest, ExistingFileIsUpgradedWithStoredAndRunningVersion) {
    TempDir dir;
    const SyncPath path = dir.path() / "existing.db";
    {
        TestDb db(path);
        ASSERT_TRUE(db.checkConnect(GetParam().storedVersion));
        ASSERT_TRUE(db.init(GetParam().storedVersion));
    }

    TestDb db(path);
    // The hook adds an integer column size to items and returns whether that succeeded, which is
    // the upgrade's outcome.
    db.upgradeHook = [](TestDb &self, const std::string &, const std::string &) {
        return self.addIntegerColumnIfMissing("items", "size");
    };
    ASSERT_TRUE(db.checkConnect(GetParam().runningVersion));
    ASSERT_TRUE(db.init(GetParam().runningVersion));
    EXPECT_EQ(db.createCalls, 0);
    EXPECT_EQ(db.prepareCalls, 1);
    ASSERT_EQ(db.upgradeCalls.size(), 1u);
    EXPECT_EQ(db.upgradeCalls[0].first, GetParam().storedVersion);
    EXPECT_EQ(db.upgradeCalls[0].second, GetParam().runningVersion);
    EXPECT_EQ(db.fromVersion(), GetParam().storedVersion);
    // Closed so that RawDb reads the file after this connection is finished with it.
    db.close();

    RawDb raw(path);
    EXPECT_EQ(raw.count("version"), 1);
    EXPECT_EQ(raw.text("SELECT value FROM version;"), GetParam().runningVersion);
    // The query yields a row only when items has a column named size, so has_value tests for the
    // column.
    EXPECT_TRUE(raw.text("SELECT 1 FROM pragma_table_info('items') WHERE name='size';").has_value());
}

// Stored 3.8.4 against running 3.8.5, both 3.8.5, and stored 3.9.0 against running 3.8.5. All
// three expect the same single upgrade call.
INSTANTIATE_TEST_SUITE_P(Versions, DbUpgradeTest,
                         testing::Values(UpgradeCase{"Older", "3.8.4", "3.8.5"}, UpgradeCase{"Equal", "3.8.5", "3.8.5"},
                                         UpgradeCase{"Newer", "3.9.0", "3.8.5"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DbTest, FailedUpgradeKeepsStoredVersion) {
    TempDir dir;
    const SyncPath path = dir.path() / "existing.db";
    {
        TestDb db(path);
        ASSERT_TRUE(db.checkConnect("3.8.4"));
        ASSERT_TRUE(db.init("3.8.4"));
    }
    TestDb db(path);
    db.upgradeHook = [](TestDb &, const std::string &, const std::string &) { return false; };
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    EXPECT_FALSE(db.init(testDbVersion));
    EXPECT_EQ(db.prepareCalls, 0);
    db.close();
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT value FROM version;"), "3.8.4");
}

// SQL run right after an empty version table is created. SELECT 1 leaves that table with no row at
// all.
struct BadVersionTableCase {
        const char *name;
        const char *rows;
};

class BadVersionTableTest : public testing::TestWithParam<BadVersionTableCase> {};

// A version table with zero rows or with two rows is rejected: init fails, and neither create nor
// prepare runs.
TEST_P(BadVersionTableTest, InitFailsWithoutExactlyOneVersionRow) {
    TempDir dir;
    const SyncPath path = dir.path() / "bad.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE version(value TEXT);");
        raw.exec(GetParam().rows);
    }
    TestDb db(path);
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    EXPECT_FALSE(db.init(testDbVersion));
    EXPECT_EQ(db.createCalls, 0);
    EXPECT_EQ(db.prepareCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadVersionTableTest,
                         testing::Values(BadVersionTableCase{"NoRow", "SELECT 1;"},
                                         BadVersionTableCase{"TwoRows", "INSERT INTO version VALUES ('3.8.4'); "
                                                                        "INSERT INTO version VALUES ('3.8.4');"}),
                         [](const auto &info) { return std::string(info.param.name); });

// With an empty version string, init neither creates nor upgrades, prepares once, and makes no
// version table on a file that had only items.
TEST(DbTest, EmptyVersionSkipsVersionTable) {
    TempDir dir;
    const SyncPath path = dir.path() / "noversion.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
    }
    TestDb db(path);
    ASSERT_TRUE(db.checkConnect(""));
    ASSERT_TRUE(db.init(""));
    EXPECT_EQ(db.createCalls, 0);
    EXPECT_EQ(db.prepareCalls, 1);
    EXPECT_TRUE(db.upgradeCalls.empty());
    bool exist = true;
    ASSERT_TRUE(db.tableExists("version", exist));
    EXPECT_FALSE(exist);
}

// The process dies after the version row and part of the schema were written: the next start
// must create the schema, not take the file for an existing one.
TEST(DbTest, CrashBetweenVersionRowAndSchemaIsCompletedAtNextOpen) {
    TempDir dir;
    const SyncPath path = dir.path() / "crash.db";

    // EXPECT_EXIT runs this block in a child process. The create hook writes items and then ends
    // the child with _exit(3), which runs no destructors. The Db is therefore never closed, and
    // the file stays as the crash left it. The parent checks only the exit code.
    EXPECT_EXIT(
            {
                TestDb db(path);
                db.createHook = [](TestDb &self, bool &) {
                    self.runOnce("create_items", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
                    _exit(3);
                    // Never reached; it gives the lambda its bool return type.
                    return true;
                };
                if (db.checkConnect(testDbVersion)) (void)db.init(testDbVersion); // the child only has to leave its file behind
                _exit(0);
            },
            testing::ExitedWithCode(3), "");

    // Back in the parent, the reopen must take the create path (once, with no upgrade). The final
    // counts show a single version row and only the item inserted after the reopen.
    TestDb db(path);
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    ASSERT_TRUE(db.init(testDbVersion));
    EXPECT_EQ(db.createCalls, 1);
    EXPECT_TRUE(db.upgradeCalls.empty());
    insertItem(db, "after crash");
    db.close();

    RawDb raw(path);
    EXPECT_EQ(raw.count("version"), 1);
    EXPECT_EQ(raw.count("items"), 1);
}

// The hook creates items and then fails on a second CREATE TABLE items. init must leave neither
// the version table nor items behind, so the next open creates from scratch with createCalls at 1.
TEST(DbTest, FailedCreateLeavesNoVersionRow) {
    TempDir dir;
    const SyncPath path = dir.path() / "failed.db";
    {
        TestDb db(path);
        db.createHook = [](TestDb &self, bool &) {
            self.runOnce("create_items", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
            return self.runOnce("create_bad", "CREATE TABLE items(id INTEGER);"); // already exists
        };
        ASSERT_TRUE(db.checkConnect(testDbVersion));
        EXPECT_FALSE(db.init(testDbVersion));
    }
    {
        RawDb raw(path);
        EXPECT_FALSE(raw.hasTable("version"));
        EXPECT_FALSE(raw.hasTable("items"));
    }
    TestDb db(path);
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    ASSERT_TRUE(db.init(testDbVersion));
    EXPECT_EQ(db.createCalls, 1);
}

// On its first call the hook sees WAL, switches to DELETE, sets retry and fails. init then calls
// it again, and this time it creates items. That is why createCalls is 2 and the file ends in
// delete mode.
TEST(DbTest, CreateRetryReopensInDeleteJournalMode) {
    TempDir dir;
    const SyncPath path = dir.path() / "retry.db";
    {
        TestDb db(path);
        db.createHook = [](TestDb &self, bool &retry) {
            if (self.journalMode() != "DELETE") {
                self.setJournalMode("DELETE");
                retry = true;
                return false;
            }
            return self.runOnce("create_items", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
        };
        ASSERT_TRUE(db.checkConnect(testDbVersion));
        // WAL is forced after the first connect so that the hook's first call takes the retry
        // branch whatever mode the file system would give.
        db.setJournalMode("WAL");
        ASSERT_TRUE(db.checkConnect(testDbVersion));
        ASSERT_TRUE(db.init(testDbVersion));
        EXPECT_EQ(db.createCalls, 2);
        insertItem(db, "one");
    }
    RawDb raw(path);
    // WAL is recorded in the file itself and shows on a new connection, so delete here means the
    // retried create left the file out of WAL.
    EXPECT_EQ(raw.text("PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(raw.count("version"), 1);
    EXPECT_EQ(raw.count("items"), 1);
}

// Deleting the file under an open connection turns exists() false. The next checkConnect reports
// failure, and the one after it opens again and recreates the file.
TEST(DbTest, CheckConnectOpensAgainAfterTheFileVanished) {
    TempDir dir;
    const SyncPath path = dir.path() / "vanish.db";
    TestDb db(path);
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    EXPECT_TRUE(db.checkConnect(testDbVersion));
    EXPECT_TRUE(db.exists());

    std::filesystem::remove(path);
    EXPECT_FALSE(db.exists());
    EXPECT_FALSE(db.checkConnect(testDbVersion));
    EXPECT_TRUE(db.checkConnect(testDbVersion));
    EXPECT_TRUE(std::filesystem::exists(path));
}

// An empty path never connects and never counts as existing.
TEST(DbTest, EmptyPathIsRefused) {
    TestDb db{SyncPath()};
    EXPECT_FALSE(db.checkConnect(testDbVersion));
    EXPECT_FALSE(db.exists());
}

// Each test gets a fresh tx.db with three tables. child.parentId references parent through a
// deferred foreign key, so an orphan row passes its INSERT and is refused only at COMMIT.
class DbTransactionTest : public testing::Test {
    protected:
        void SetUp() override {
            _db = std::make_unique<TestDb>(path());
            _db->createHook = [](TestDb &self, bool &) {
                return self.runOnce("create_items", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);") &&
                       self.runOnce("create_parent", "CREATE TABLE parent(id INTEGER PRIMARY KEY);") &&
                       self.runOnce("create_child", "CREATE TABLE child(id INTEGER PRIMARY KEY, parentId INTEGER "
                                                    "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
            };
            ASSERT_TRUE(_db->checkConnect(testDbVersion));
            ASSERT_TRUE(_db->init(testDbVersion));
        }

        SyncPath path() const { return _dir.path() / "tx.db"; }
        // Counts items through a second connection, so only committed rows are seen.
        int64_t storedItems() {
            RawDb raw(path());
            return raw.count("items");
        }

        TempDir _dir;
        std::unique_ptr<TestDb> _db;
};

// Only the first insert survives: the second is rolled back, leaving a count of 1.
TEST_F(DbTransactionTest, CommitKeepsAndRollbackUndoes) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "kept");
    ASSERT_TRUE(_db->commitTransaction());
    EXPECT_FALSE(_db->isTransactionRunning());

    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "undone");
    ASSERT_TRUE(_db->rollbackTransaction());
    EXPECT_EQ(storedItems(), 1);
}

TEST_F(DbTransactionTest, FailingStatementInsideTransactionIsRolledBack) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->createAndPrepareRequest("insert_item_id", "INSERT INTO items (id, name) VALUES (?1, ?2);"));
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "first");

    // In the empty table, insertItem gave "first" rowid 1, so binding id 1 here hits the primary
    // key. queryExec then fails with SQLITE_CONSTRAINT, while the transaction stays open for the
    // rollback below.
    ASSERT_TRUE(_db->queryBindValue("insert_item_id", 1, 1));
    ASSERT_TRUE(_db->queryBindValue("insert_item_id", 2, std::string("duplicate id")));
    int errId = 0;
    std::string error;
    ASSERT_FALSE(_db->queryExec("insert_item_id", errId, error));
    EXPECT_EQ(errId, SQLITE_CONSTRAINT);
    EXPECT_FALSE(error.empty());

    EXPECT_TRUE(_db->rollbackTransaction());
    EXPECT_EQ(storedItems(), 0);
}

TEST_F(DbTransactionTest, SqlFailInsideTransactionRollsBackAndDisconnects) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "not committed");
    // SELEC is a syntax error, so preparing fails while the transaction runs.
    EXPECT_FALSE(_db->createAndPrepareRequest("broken", "SELEC nothing;"));
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_FALSE(_db->commitTransaction());
    EXPECT_EQ(storedItems(), 0);

    // Disconnected: every statement is gone, also after the next checkConnect.
    int errId = 0;
    std::string error;
    EXPECT_FALSE(_db->queryExec("insert_item", errId, error));
    EXPECT_TRUE(_db->checkConnect(testDbVersion));
    EXPECT_FALSE(_db->queryResetAndClearBindings("insert_item"));
}

// Parent 99 does not exist, but the deferred key lets the orphan insert through. COMMIT then fails
// and leaves the transaction running, and the rollback removes both rows.
TEST_F(DbTransactionTest, FailedCommitIsReportedAndCanBeRolledBack) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "with orphan");
    ASSERT_TRUE(_db->runOnce("orphan", "INSERT INTO child (id, parentId) VALUES (1, 99);"));

    EXPECT_FALSE(_db->commitTransaction());
    EXPECT_TRUE(_db->isTransactionRunning());
    EXPECT_TRUE(_db->rollbackTransaction());
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_EQ(storedItems(), 0);
}

TEST_F(DbTransactionTest, FailedRollbackOfAnEndedTransactionLetsTheNextOneBegin) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "rolled back by SQLite");
    // SQLite ends the transaction on its own, as it does after some I/O errors.
    ASSERT_TRUE(_db->runOnce("end", "ROLLBACK;"));

    // The ROLLBACK issued here finds no open transaction and fails. The running flag must still be
    // cleared, because startTransaction refuses to begin while it is set.
    EXPECT_FALSE(_db->rollbackTransaction());
    EXPECT_FALSE(_db->isTransactionRunning());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "next");
    EXPECT_TRUE(_db->commitTransaction());
    EXPECT_EQ(storedItems(), 1);
}

// A second start while one is running fails without ending the first. After the commit, both
// commit and rollback fail because nothing is running.
TEST_F(DbTransactionTest, TransactionsDoNotNest) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    EXPECT_FALSE(_db->startTransaction());
    EXPECT_TRUE(_db->isTransactionRunning());
    insertItem(*_db, "one");
    EXPECT_TRUE(_db->commitTransaction());
    EXPECT_FALSE(_db->commitTransaction());
    EXPECT_FALSE(_db->rollbackTransaction());
    EXPECT_EQ(storedItems(), 1);
}

// The lock's scope ends before close is called. close then rolls back the open transaction and
// leaves the Db disconnected, so a new start fails.
TEST_F(DbTransactionTest, CloseRollsBackAnOpenTransaction) {
    {
        const std::scoped_lock lock(_db->mutex());
        ASSERT_TRUE(_db->startTransaction());
        insertItem(*_db, "unfinished");
    }
    _db->close();
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_FALSE(_db->startTransaction());
    EXPECT_EQ(storedItems(), 0);
}

// The Transaction goes out of scope without a commit, which ends the transaction it began and
// discards the insert.
TEST_F(DbTransactionTest, ScopedTransactionRollsBackWhenNotCommitted) {
    const std::scoped_lock lock(_db->mutex());
    {
        Transaction transaction(*_db);
        ASSERT_TRUE(transaction.begin());
        insertItem(*_db, "left uncommitted");
        EXPECT_TRUE(transaction.isOpen());
    }
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_EQ(storedItems(), 0);
}

// After a successful commit the Transaction is closed, so a second commit fails and its
// destruction changes nothing.
TEST_F(DbTransactionTest, ScopedTransactionCommitsWhenAsked) {
    const std::scoped_lock lock(_db->mutex());
    {
        Transaction transaction(*_db);
        ASSERT_TRUE(transaction.begin());
        insertItem(*_db, "kept");
        EXPECT_TRUE(transaction.commit());
        EXPECT_FALSE(transaction.isOpen());
        EXPECT_FALSE(transaction.commit());
    }
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_EQ(storedItems(), 1);
}

// The deferred-key orphan makes the commit fail and the Transaction stays open. Its destruction
// then rolls back, removing both the item and the orphan.
TEST_F(DbTransactionTest, ScopedTransactionFailedCommitRollsBack) {
    const std::scoped_lock lock(_db->mutex());
    {
        Transaction transaction(*_db);
        ASSERT_TRUE(transaction.begin());
        insertItem(*_db, "with orphan");
        ASSERT_TRUE(_db->runOnce("orphan", "INSERT INTO child (id, parentId) VALUES (1, 99);"));
        EXPECT_FALSE(transaction.commit());
        EXPECT_TRUE(transaction.isOpen());
    }
    EXPECT_FALSE(_db->isTransactionRunning());
    EXPECT_EQ(storedItems(), 0);
}

// A failed begin owns nothing: it must not end the transaction that made it fail.
TEST_F(DbTransactionTest, ScopedTransactionReportsFailedBegin) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->startTransaction());
    insertItem(*_db, "outer");
    {
        // begin fails because the outer transaction is running. inner stays closed, and its
        // destructor must leave the outer transaction running.
        Transaction inner(*_db);
        EXPECT_FALSE(inner.begin());
        EXPECT_FALSE(inner.isOpen());
        EXPECT_FALSE(inner.commit());
    }
    EXPECT_TRUE(_db->isTransactionRunning());
    EXPECT_TRUE(_db->commitTransaction());
    EXPECT_EQ(storedItems(), 1);

    // After close there is no connection, so begin fails as well.
    _db->close();
    Transaction disconnected(*_db);
    EXPECT_FALSE(disconnected.begin());
    EXPECT_FALSE(disconnected.isOpen());
}

TEST_F(DbTransactionTest, BindStopsAtFirstFailedValueAndClearsTheOthers) {
    const std::scoped_lock lock(_db->mutex());
    ASSERT_TRUE(_db->createAndPrepareRequest("insert_item_id", "INSERT INTO items (id, name) VALUES (?1, ?2);"));
    // The third value has no parameter: the first two took, and must not stay bound.
    EXPECT_FALSE(_db->resetAndBind("insert_item_id", {7, std::string("seven"), std::string("extra")}));
    int errId = 0;
    std::string error;
    // The statement runs with nothing bound. SQLite assigns the integer primary key itself and
    // name stays NULL, which the next two checks confirm.
    ASSERT_TRUE(_db->queryExec("insert_item_id", errId, error)) << error;
    RawDb raw(path());
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM items WHERE id=7 OR name='seven';"), "0");
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM items WHERE name IS NULL;"), "1");

    // An unknown statement id fails. A list that matches the two parameters binds both values, and
    // the row is stored as given.
    EXPECT_FALSE(_db->resetAndBind("no_such_statement", {1}));
    EXPECT_TRUE(_db->resetAndBind("insert_item_id", {8, std::string("eight")}));
    ASSERT_TRUE(_db->queryExec("insert_item_id", errId, error)) << error;
    EXPECT_EQ(raw.text("SELECT name FROM items WHERE id=8;"), "eight");
}

// tableExists and columnExists report through their out-parameter, and columnExists fails on a
// missing table. The add...IfMissing helpers succeed unchanged when the column is already there,
// set added only when they alter the table, fail on a missing table and refuse a name that carries
// SQL. The final hasTable check shows items survived that attempt.
TEST(DbTest, SchemaInspectionAndAddedColumns) {
    TempDir dir;
    TestDb db(dir.path() / "schema.db");
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    ASSERT_TRUE(db.init(testDbVersion));

    bool exist = false;
    ASSERT_TRUE(db.tableExists("items", exist));
    EXPECT_TRUE(exist);
    ASSERT_TRUE(db.tableExists("missing", exist));
    EXPECT_FALSE(exist);

    ASSERT_TRUE(db.columnExists("items", "name", exist));
    EXPECT_TRUE(exist);
    ASSERT_TRUE(db.columnExists("items", "missing", exist));
    EXPECT_FALSE(exist);
    EXPECT_FALSE(db.columnExists("missing", "name", exist));
    EXPECT_FALSE(exist);

    bool added = false;
    EXPECT_TRUE(db.addTextColumnIfMissing("items", "name", &added));
    EXPECT_FALSE(added);
    EXPECT_TRUE(db.addTextColumnIfMissing("items", "comment", &added));
    EXPECT_TRUE(added);
    // Reset because added is still true from the previous call.
    added = false;
    EXPECT_TRUE(db.addIntegerColumnIfMissing("items", "size", &added));
    EXPECT_TRUE(added);
    // size now exists, so this call succeeds without altering the table and without an
    // out-parameter.
    EXPECT_TRUE(db.addIntegerColumnIfMissing("items", "size"));
    EXPECT_FALSE(db.addIntegerColumnIfMissing("missing", "size"));
    EXPECT_FALSE(db.addIntegerColumnIfMissing("items", "x INTEGER; DROP TABLE items"));

    RawDb raw(dir.path() / "schema.db");
    EXPECT_EQ(raw.text("SELECT type FROM pragma_table_info('items') WHERE name='comment';"), "TEXT");
    EXPECT_EQ(raw.text("SELECT type FROM pragma_table_info('items') WHERE name='size';"), "INTEGER");
    EXPECT_TRUE(raw.hasTable("items"));
}

struct JournalCase {
        const char *name;
        int64_t fileSystemType;
        const char *mode;
};

class JournalModeTest : public testing::TestWithParam<JournalCase> {};

// Only the file system type number decides the mode here; no file is touched.
TEST_P(JournalModeTest, ModeFollowsFileSystem) {
    EXPECT_EQ(Db::journalModeForFileSystem(GetParam().fileSystemType), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, JournalModeTest,
                         testing::Values(JournalCase{"Vfat", 0x4d44, "DELETE"}, JournalCase{"Exfat", 0x2011BAB0, "DELETE"},
                                         JournalCase{"Nfs", 0x6969, "DELETE"}, JournalCase{"Smb", 0x517B, "DELETE"},
                                         JournalCase{"Cifs", 0xFF534D42, "DELETE"}, JournalCase{"Smb2", 0xFE534D42, "DELETE"},
                                         JournalCase{"Fuse", 0x65735546, "DELETE"}, JournalCase{"Ext4", 0xEF53, "WAL"},
                                         JournalCase{"Tmpfs", 0x01021994, "WAL"}, JournalCase{"Btrfs", 0x9123683E, "WAL"},
                                         JournalCase{"Overlay", 0x794c7630, "WAL"}),
                         [](const auto &info) { return std::string(info.param.name); });

// For a path whose folders do not exist yet, the mode must equal that of the existing folder two
// levels up. A TestDb built on a file not yet created already carries that mode.
TEST(DbTest, JournalModeOfAMissingFileComesFromItsFolder) {
    TempDir dir;
    EXPECT_EQ(Db::journalModeForPath(dir.path() / "missing" / "deeper" / "file.db"), Db::journalModeForPath(dir.path()));
    EXPECT_EQ(TestDb(dir.path() / "x.db").journalMode(), Db::journalModeForPath(dir.path()));
}

struct NameCase {
        const char *name;
        int userId;
        int accountId;
        int driveId;
        int syncDbId;
        const char *fileName;
};

class DbFileNameTest : public testing::TestWithParam<NameCase> {};

// With all four ids at zero the name is .parms; otherwise it is .sync_ followed by a suffix fixed
// by the ids.
TEST_P(DbFileNameTest, NameComesFromTheIds) {
    const NameCase &param = GetParam();
    EXPECT_EQ(Db::defaultDbFileName(param.userId, param.accountId, param.driveId, param.syncDbId), param.fileName);
}

INSTANTIATE_TEST_SUITE_P(Ids, DbFileNameTest,
                         testing::Values(NameCase{"Settings", 0, 0, 0, 0, ".parms"},
                                         NameCase{"Sync", 1, 2, 3, 4, ".sync_336436366666"},
                                         // md5("-1:2:3:4") begins with 6f974a
                                         NameCase{"NegativeId", -1, 2, 3, 4, ".sync_366639373461"},
                                         // md5("0:0:0:1") begins with 8ba92d
                                         NameCase{"OneIdSet", 0, 0, 0, 1, ".sync_386261393264"}),
                         [](const auto &info) { return std::string(info.param.name); });

// makeDbName puts the name in the app support folder with a .db suffix and reports whether it
// exists, without creating it. Once a TestDb connection has created the file, the same call
// reports it as existing. A custom builder supplies the name part.
TEST(DbTest, MakeDbNameProbesWithoutLeavingAFile) {
    bool alreadyExist = true;
    const SyncPath path = Db::makeDbName(1, 2, 3, 4, alreadyExist);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path, CommonUtility::getAppSupportDir() / ".sync_336436366666.db");
    EXPECT_FALSE(alreadyExist);
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        TestDb db(path);
        ASSERT_TRUE(db.checkConnect(testDbVersion));
    }
    EXPECT_EQ(Db::makeDbName(1, 2, 3, 4, alreadyExist), path);
    EXPECT_TRUE(alreadyExist);

    bool parmsExist = true;
    EXPECT_EQ(Db::makeParmsDbName(parmsExist), CommonUtility::getAppSupportDir() / ".parms.db");
    EXPECT_FALSE(parmsExist);

    const auto builder = [](int, int, int, int) { return std::string("test"); };
    EXPECT_EQ(Db::makeDbName(5, 6, 7, 8, alreadyExist, builder), CommonUtility::getAppSupportDir() / "test.db");
}

TEST(DbTest, MakeDbNameFailsInAFolderWithoutWriteAccess) {
    // A folder of its own: a file that another test left in the shared one would be found instead.
    const TempDir data;
    const ScopedEnv dataHome("XDG_DATA_HOME", data.path().c_str());
    const SyncPath dir = CommonUtility::getAppSupportDir();
    ASSERT_EQ(dir, data.path() / "Zyndro");
    // The folder gets owner read and execute only, with no write, so nothing can be created inside
    // it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    bool alreadyExist = true;
    SyncPath path = "unset";
    (void)runWithoutAccessOverride([&] { path = Db::makeDbName(1, 2, 3, 4, alreadyExist); });
    // Write access is restored before the checks so the folder is writable again when the test
    // ends.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // An empty path signals failure. alreadyExist keeps its earlier true, and the folder holds
    // nothing.
    EXPECT_TRUE(path.empty()) << path;
    EXPECT_TRUE(alreadyExist);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

} // namespace ZYN::test
