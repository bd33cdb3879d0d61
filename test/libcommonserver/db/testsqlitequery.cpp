/*
 * Tests the prepared-query layer of TestDb against a real SQLite file in a temporary folder. The
 * fixture creates an items table through the create hook and prepares an insert and a select by
 * name under string ids; its helpers reset and clear bindings before every bind, so each id can be
 * run again and again. The tests check reuse of a statement with new bindings, preparing again
 * under an id already in use, stepping rows until they run out, reading nulls, empty text and
 * blobs, running statements that return rows, preparations that yield no statement, and a write
 * blocked by a lock held by a second connection.
 */
#include "dbtesthelpers.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace ZYN::test {

class QueryTest : public testing::Test {
    protected:
        // The two requests are prepared only after init has run the hook, because SQLite cannot
        // prepare a statement against a table that does not exist yet.
        void SetUp() override {
            _db = std::make_unique<TestDb>(path());
            // The hook ignores its bool argument and reports only whether runOnce succeeded.
            _db->createHook = [](TestDb &self, bool &) {
                return self.runOnce("create_items", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, size INTEGER, "
                                                    "ratio REAL, data BLOB);");
            };
            ASSERT_TRUE(_db->checkConnect(testDbVersion));
            ASSERT_TRUE(_db->init(testDbVersion));
            ASSERT_TRUE(_db->createAndPrepareRequest("insert_full",
                                                     "INSERT INTO items (name, size, ratio, data) VALUES (?1, ?2, ?3, ?4);"));
            ASSERT_TRUE(_db->createAndPrepareRequest("select_by_name",
                                                     "SELECT id, name, size, ratio, data FROM items WHERE name=?1;"));
        }

        SyncPath path() const { return _dir.path() / "query.db"; }

        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void. The four values go to ?1..?4 in column order. *rowId receives whatever
        // queryExecAndGetRowId left in id, even when it failed.
        bool insert(const dbtype &name, const dbtype &size, const dbtype &ratio, const dbtype &data, int64_t *rowId = nullptr) {
            EXPECT_TRUE(_db->queryResetAndClearBindings("insert_full"));
            EXPECT_TRUE(_db->queryBindValue("insert_full", 1, name));
            EXPECT_TRUE(_db->queryBindValue("insert_full", 2, size));
            EXPECT_TRUE(_db->queryBindValue("insert_full", 3, ratio));
            EXPECT_TRUE(_db->queryBindValue("insert_full", 4, data));
            int errId = 0;
            std::string error;
            int64_t id = -1;
            const bool ok = _db->queryExecAndGetRowId("insert_full", id, errId, error);
            if (rowId) *rowId = id;
            return ok;
        }

        // Leaves the statement on the first matching row. found is false when no row matches,
        // while the return value reports only whether the step itself worked.
        bool selectByName(const std::string &name, bool &found) {
            EXPECT_TRUE(_db->queryResetAndClearBindings("select_by_name"));
            EXPECT_TRUE(_db->queryBindValue("select_by_name", 1, name));
            return _db->queryNext("select_by_name", found);
        }

        TempDir _dir;
        std::unique_ptr<TestDb> _db;
};

// The table is fresh in each test, so INTEGER PRIMARY KEY hands out row ids 1, 2, 3. The sizes do
// not fit in 32 bits: for i=1, 1<<31 = 2147483648, one past INT32_MAX. This checks that 64-bit
// binding and reading do not truncate.
TEST_F(QueryTest, PreparedQueryIsReusedWithNewBindings) {
    for (int i = 1; i <= 3; ++i) {
        int64_t rowId = 0;
        ASSERT_TRUE(insert("item" + std::to_string(i), int64_t{1} << (30 + i), 0.5 * i, dbtype(), &rowId));
        EXPECT_EQ(rowId, i);
    }
    // Reading back in reverse order shows that each new binding replaces the last, not that rows
    // come back in insertion order.
    for (int i = 3; i >= 1; --i) {
        bool found = false;
        ASSERT_TRUE(selectByName("item" + std::to_string(i), found));
        ASSERT_TRUE(found);
        int id = 0;
        int64_t size = 0;
        double ratio = 0;
        ASSERT_TRUE(_db->queryIntValue("select_by_name", 0, id));
        ASSERT_TRUE(_db->queryInt64Value("select_by_name", 2, size));
        ASSERT_TRUE(_db->queryDoubleValue("select_by_name", 3, ratio));
        EXPECT_EQ(id, i);
        EXPECT_EQ(size, int64_t{1} << (30 + i));
        EXPECT_DOUBLE_EQ(ratio, 0.5 * i);
    }
}

TEST_F(QueryTest, QueryIsPreparedAgainUnderTheSameId) {
    ASSERT_TRUE(insert("a", 1, 0.0, dbtype()));
    ASSERT_TRUE(insert("b", 2, 0.0, dbtype()));

    // A second preparation under the same id replaces the statement.
    int errId = 0;
    std::string error;
    // With name<>?1, looking up "a" lands on row "b", so the size read must be 2 and not 1. That
    // proves the new text replaced the old statement.
    ASSERT_TRUE(_db->queryPrepare("select_by_name", "SELECT size FROM items WHERE name<>?1;", false, errId, error));
    bool found = false;
    ASSERT_TRUE(selectByName("a", found));
    ASSERT_TRUE(found);
    int size = 0;
    ASSERT_TRUE(_db->queryIntValue("select_by_name", 0, size));
    EXPECT_EQ(size, 2);

    // createAndPrepareRequest on an id in use prepares the new text too.
    EXPECT_FALSE(_db->queryCreate("select_by_name"));
    ASSERT_TRUE(_db->createAndPrepareRequest("select_by_name", "SELECT size FROM items WHERE name=?1;"));
    ASSERT_TRUE(selectByName("a", found));
    ASSERT_TRUE(found);
    ASSERT_TRUE(_db->queryIntValue("select_by_name", 0, size));
    EXPECT_EQ(size, 1);
}

TEST_F(QueryTest, RowsAreReadUntilExhaustedThenTheQueryIsReset) {
    ASSERT_TRUE(insert("same", 1, 0.0, dbtype()));
    ASSERT_TRUE(insert("same", 2, 0.0, dbtype()));

    int value = -1;
    // No step has run yet, so there is no current row to read from.
    EXPECT_FALSE(_db->queryIntValue("select_by_name", 2, value)); // before any step

    bool found = false;
    ASSERT_TRUE(selectByName("same", found));
    int rows = 0;
    while (found) {
        ++rows;
        // After the second row, this step sets found to false and ends the loop.
        ASSERT_TRUE(_db->queryNext("select_by_name", found));
    }
    EXPECT_EQ(rows, 2);
    // Once the rows are used up, reading fails and leaves value untouched at -1.
    EXPECT_FALSE(_db->queryIntValue("select_by_name", 2, value));
    EXPECT_EQ(value, -1);

    // Reset and bindings cleared: a new run without binding matches nothing.
    ASSERT_TRUE(_db->queryNext("select_by_name", found));
    EXPECT_FALSE(found);

    // An unknown id fails for both stepping and reading.
    EXPECT_FALSE(_db->queryNext("missing", found));
    EXPECT_FALSE(_db->queryIntValue("missing", 0, value));
}

TEST_F(QueryTest, NullsEmptyTextAndBlobsReadBack) {
    // The middle byte is NUL, so the comparison checks all three bytes and does not stop at a
    // C-string end.
    const auto bytes = std::make_shared<std::vector<char>>(std::vector<char>{'a', '\0', 'b'});
    // A default dbtype binds NULL to size and ratio; the checks below read that NULL back from
    // column 2.
    ASSERT_TRUE(insert("blob", dbtype(), dbtype(), bytes));
    ASSERT_TRUE(insert("emptyblob", 0, 0.0, std::make_shared<std::vector<char>>()));
    ASSERT_TRUE(insert("nullblob", 0, 0.0, std::shared_ptr<std::vector<char>>()));
    ASSERT_TRUE(insert(std::string(), 0, 0.0, dbtype()));

    bool found = false;
    ASSERT_TRUE(selectByName("blob", found));
    ASSERT_TRUE(found);
    std::shared_ptr<std::vector<char>> blob;
    ASSERT_TRUE(_db->queryBlobValue("select_by_name", 4, blob));
    ASSERT_TRUE(blob);
    EXPECT_EQ(*blob, *bytes);
    bool isNull = false;
    ASSERT_TRUE(_db->queryIsNullValue("select_by_name", 2, isNull));
    EXPECT_TRUE(isNull);
    int64_t size = -1;
    // Reading a NULL column as int64 still succeeds and yields 0, so only queryIsNullValue can
    // tell NULL apart from a stored 0.
    ASSERT_TRUE(_db->queryInt64Value("select_by_name", 2, size));
    EXPECT_EQ(size, 0);

    for (const char *name : {"emptyblob", "nullblob"}) {
        ASSERT_TRUE(selectByName(name, found));
        ASSERT_TRUE(found);
        // blob is preset to non-null so the check proves the read overwrote it. Both an empty blob
        // and a null pointer come back as a null pointer.
        blob = bytes;
        ASSERT_TRUE(_db->queryBlobValue("select_by_name", 4, blob));
        EXPECT_FALSE(blob) << name;
    }

    ASSERT_TRUE(selectByName("", found));
    ASSERT_TRUE(found);
    std::string text = "x";
    // text is preset to "x" so the check proves it was overwritten with the empty string.
    ASSERT_TRUE(_db->queryStringValue("select_by_name", 1, text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(_db->queryIsNullValue("select_by_name", 1, isNull));
    // An empty string is stored as text, not as NULL, which is why the lookup by "" found the row.
    EXPECT_FALSE(isNull);
}

TEST_F(QueryTest, SyncNameRoundTripsUnchanged) {
    // The name holds non-ASCII bytes. EXPECT_EQ below requires them to come back byte for byte,
    // with no normalization on the way.
    const SyncName name = "Cafe\xcc\x81 \xe2\x80\x94 r\xc3\xa9sum\xc3\xa9";
    ASSERT_TRUE(insert(name, 0, 0.0, dbtype()));
    bool found = false;
    ASSERT_TRUE(selectByName(name, found));
    ASSERT_TRUE(found);
    SyncName read;
    ASSERT_TRUE(_db->querySyncNameValue("select_by_name", 1, read));
    EXPECT_EQ(read, name);
}

TEST_F(QueryTest, ExecRunsOnlyStatementsWithoutRows) {
    int errId = 0;
    std::string error;
    EXPECT_FALSE(_db->queryExec("select_by_name", errId, error));
    ASSERT_TRUE(_db->createAndPrepareRequest("pragma", "PRAGMA user_version;"));
    EXPECT_FALSE(_db->queryExec("pragma", errId, error));

    ASSERT_TRUE(insert("a", 1, 0.0, dbtype()));
    ASSERT_TRUE(_db->createAndPrepareRequest("update_size", "UPDATE items SET size=?1 WHERE name=?2;"));
    int64_t rowId = 42;
    // The UPDATE inserts no row, so asking for a row id fails and rowId keeps its preset 42.
    EXPECT_FALSE(_db->queryExecAndGetRowId("update_size", rowId, errId, error));
    EXPECT_EQ(rowId, 42);

    struct UpdateCase {
            const char *name;
            int changed;
    };
    // The second case matches no row, yet queryExec still succeeds and numRowsAffected reports 0.
    for (const UpdateCase &updateCase : {UpdateCase{"a", 1}, UpdateCase{"nobody", 0}}) {
        ASSERT_TRUE(_db->queryResetAndClearBindings("update_size"));
        ASSERT_TRUE(_db->queryBindValue("update_size", 1, 7));
        ASSERT_TRUE(_db->queryBindValue("update_size", 2, std::string(updateCase.name)));
        EXPECT_TRUE(_db->queryExec("update_size", errId, error));
        EXPECT_EQ(_db->numRowsAffected(), updateCase.changed) << updateCase.name;
    }

    EXPECT_FALSE(_db->queryExec("missing", errId, error));
}

TEST_F(QueryTest, PreparationsThatGiveNoStatement) {
    int errId = 0;
    std::string error;
    ASSERT_TRUE(_db->queryCreate("blank"));
    // Whitespace-only text yields no statement. errId is set to -1, which is not an SQLite result
    // code, so the caller can tell this case apart from a syntax error.
    EXPECT_FALSE(_db->queryPrepare("blank", " \t\n ", true, errId, error));
    EXPECT_EQ(errId, -1);
    EXPECT_FALSE(_db->queryExec("blank", errId, error));

    ASSERT_TRUE(_db->queryCreate("comment"));
    // Text made only of a comment prepares successfully, but there is nothing to run, so exec
    // fails.
    EXPECT_TRUE(_db->queryPrepare("comment", "-- nothing to run", true, errId, error));
    EXPECT_FALSE(_db->queryExec("comment", errId, error));
    // "blank" has no statement after its failed preparation, so binding fails.
    EXPECT_FALSE(_db->queryBindValue("blank", 1, 1));

    errId = 123;
    // An unknown id fails before SQLite is reached, leaving errId at the caller's 123.
    EXPECT_FALSE(_db->queryPrepare("missing", "SELECT 1;", true, errId, error));
    EXPECT_EQ(errId, 123);

    ASSERT_TRUE(_db->queryCreate("syntax"));
    EXPECT_FALSE(_db->queryPrepare("syntax", "SELEC 1;", true, errId, error));
    // A real syntax error surfaces SQLite's own code together with a non-empty message.
    EXPECT_EQ(errId, SQLITE_ERROR);
    EXPECT_FALSE(error.empty());
}

TEST_F(QueryTest, WriteOnALockedDatabaseFailsAndWorksOnceReleased) {
    // The fixture's connection is closed so this test controls the only library-side connection to
    // the file.
    _db->close();
    ShortWaits shortWaits;
    TestDb db(path());
    ASSERT_TRUE(db.checkConnect(testDbVersion));
    ASSERT_TRUE(db.init(testDbVersion));

    RawDb holder(path());
    // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE; INSERT INTO items (name) VALUES ('holder');"), SQLITE_OK);

    int errId = 0;
    std::string error;
    ASSERT_TRUE(db.queryBindValue("insert_item", 1, std::string("blocked")));
    // insert_item is used without being prepared in this test. While the holder's transaction is
    // open, the write fails with SQLITE_BUSY.
    EXPECT_FALSE(db.queryExec("insert_item", errId, error));
    EXPECT_EQ(errId, SQLITE_BUSY);
    EXPECT_FALSE(error.empty());

    ASSERT_EQ(holder.exec("COMMIT;"), SQLITE_OK);
    ASSERT_TRUE(db.queryBindValue("insert_item", 1, std::string("after release")));
    EXPECT_TRUE(db.queryExec("insert_item", errId, error)) << errId << " " << error;
    // Two rows: the holder's row and "after release". The blocked insert left nothing behind.
    EXPECT_EQ(holder.count("items"), 2);
}

} // namespace ZYN::test
