/*
 * Tests when SqliteDb creates, keeps or moves aside a database file. A missing file is created. A
 * garbage or damaged file is moved to a new .broken- backup name, together with its -wal and -shm
 * companions, and a fresh empty database takes its place. A healthy file that another connection
 * holds, or that cannot be checked, is left untouched. Read-only opens never move anything.
 * Auto-delete at close, transactions without a connection and the normalizeSyncName SQL function
 * are covered as well.
 */
#include "dbtesthelpers.h"
#include "faultvfs.h"
#include "support/tempdir.h"

#include "libcommonserver/db/sqlitedb.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace ZYN::test {

namespace {

// Every file of the folder whose name starts with the database's name, except the database itself.
std::set<std::string> backupFiles(const SyncPath &dbPath) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dbPath.parent_path())) {
        const std::string name = entry.path().filename().string();
        // Only names with .broken- right after the database's name are listed, so the live file's
        // own -wal and -shm are left out.
        if (name != dbPath.filename().string() && name.starts_with(dbPath.filename().string() + ".broken-")) {
            names.insert(name);
        }
    }
    return names;
}

// Builds a valid database with one table and rows rows of a 200-character name, inserted in one
// transaction.
void makeHealthyDb(const SyncPath &path, int rows = 1) {
    RawDb raw(path);
    raw.exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
    raw.exec("BEGIN;");
    for (int i = 0; i < rows; ++i) raw.exec("INSERT INTO items (name) VALUES ('" + std::string(200, 'a') + "');");
    raw.exec("COMMIT;");
}

void writeGarbage(const SyncPath &path) {
    writeFile(path, std::string(8192, 'x'));
}

// A real database whose table pages are overwritten.
void writeDamagedDb(const SyncPath &path) {
    // 200 rows of about 200 bytes span far more than the four 4096-byte pages from offset 0.
    // Overwriting bytes 4096 to 16383 therefore hits table pages while the first page, with the
    // header, stays intact.
    makeHealthyDb(path, 200);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(4096);
    const std::string junk(4096 * 3, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

} // namespace

TEST(SqliteDbTest, MissingFileIsCreated) {
    TempDir dir;
    const SyncPath path = dir.path() / "new.db";
    SqliteDb db;
    ASSERT_TRUE(db.openOrCreateReadWrite(path));
    EXPECT_TRUE(db.isConnected());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(db.brokenDbBackupPath().empty());
}

struct BrokenCase {
        const char *name;
        void (*make)(const SyncPath &);
};

class BrokenDbTest : public testing::TestWithParam<BrokenCase> {};

// The companions get known content so the test can see them follow the database to the backup
// name. Afterwards no -wal is left beside the new file.
TEST_P(BrokenDbTest, BrokenFileIsMovedAsideWithCompanionsAndCreatedAgain) {
    TempDir dir;
    const SyncPath path = dir.path() / "broken.db";
    GetParam().make(path);
    const std::string brokenContent = readFile(path);
    writeFile(SyncPath(path.string() + "-wal"), "wal content");
    writeFile(SyncPath(path.string() + "-shm"), "shm content");

    SqliteDb db;
    ASSERT_TRUE(db.openOrCreateReadWrite(path));

    // The damaged data is kept, under one name with its companions.
    const SyncPath backup = db.brokenDbBackupPath();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(backup.parent_path(), path.parent_path());
    EXPECT_EQ(readFile(backup), brokenContent);
    EXPECT_EQ(readFile(SyncPath(backup.string() + "-wal")), "wal content");
    // The shared-memory index holds no data of its own; SQLite rebuilds it, so only its place matters.
    EXPECT_TRUE(std::filesystem::exists(backup.string() + "-shm"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

    // The new file is an empty, usable database.
    db.close();
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA quick_check;"), "ok");
    // An empty sqlite_master means the new file holds no schema.
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sqlite_master;"), "0");
}

// openReadOnly fails on the same files but leaves the content and the folder unchanged.
TEST_P(BrokenDbTest, ReadOnlyOpenNeverTouchesABrokenFile) {
    TempDir dir;
    const SyncPath path = dir.path() / "broken.db";
    GetParam().make(path);
    const std::string brokenContent = readFile(path);

    SqliteDb db;
    EXPECT_FALSE(db.openReadOnly(path));
    EXPECT_FALSE(db.isConnected());
    EXPECT_EQ(readFile(path), brokenContent);
    EXPECT_TRUE(backupFiles(path).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenDbTest,
                         testing::Values(BrokenCase{"Garbage", writeGarbage}, BrokenCase{"DamagedPages", writeDamagedDb}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two garbage files in turn at the same path must give two distinct backup names, and both must be
// present in the folder.
TEST(SqliteDbTest, SecondBrokenFileGetsItsOwnBackupName) {
    TempDir dir;
    const SyncPath path = dir.path() / "broken.db";
    std::set<std::string> backups;
    for (int i = 0; i < 2; ++i) {
        writeGarbage(path);
        SqliteDb db;
        ASSERT_TRUE(db.openOrCreateReadWrite(path));
        backups.insert(db.brokenDbBackupPath().filename().string());
    }
    EXPECT_EQ(backups.size(), 2u);
    EXPECT_EQ(backupFiles(path), backups);
}

struct LockCase {
        const char *name;
        const char *journalMode;
        const char *holdSql;
};

class LockedDbTest : public testing::TestWithParam<LockCase> {};

// A healthy file that another connection holds is never replaced, whatever the flags of the opener.
TEST_P(LockedDbTest, HealthyLockedFileIsKept) {
    ShortWaits shortWaits;
    TempDir dir;
    const SyncPath path = dir.path() / "locked.db";
    makeHealthyDb(path);
    {
        RawDb raw(path);
        raw.exec(std::string("PRAGMA journal_mode=") + GetParam().journalMode + ";");
    }

    // Each pass uses a fresh holder whose write lock lasts until the ROLLBACK at the end of the
    // loop body.
    for (const bool autoDelete : {false, true}) {
        RawDb holder(path);
        ASSERT_EQ(holder.exec(GetParam().holdSql), SQLITE_OK);

        SqliteDb db;
        db.setAutoDelete(autoDelete);
        EXPECT_FALSE(db.openOrCreateReadWrite(path)) << "autoDelete=" << autoDelete;
        EXPECT_FALSE(db.isConnected());
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(db.brokenDbBackupPath().empty());
        EXPECT_TRUE(backupFiles(path).empty());
        holder.exec("ROLLBACK;");
    }

    // Once released, the same file opens with its data.
    SqliteDb db;
    ASSERT_TRUE(db.openOrCreateReadWrite(path));
    db.close();
    RawDb raw(path);
    EXPECT_EQ(raw.count("items"), 1);
}

INSTANTIATE_TEST_SUITE_P(
        Holders, LockedDbTest,
        testing::Values(LockCase{"ExclusiveTransaction", "DELETE", "BEGIN EXCLUSIVE; INSERT INTO items (name) VALUES ('b');"},
                        LockCase{"ExclusiveLockingModeWal", "WAL",
                                 "PRAGMA locking_mode=EXCLUSIVE; BEGIN; INSERT INTO items (name) VALUES ('b');"}),
        [](const auto &info) { return std::string(info.param.name); });

struct CheckFaultCase {
        const char *name;
        FaultVfs::Fault fault;
};

class CheckFaultTest : public testing::TestWithParam<CheckFaultCase> {};

// The consistency check starts (its statement is prepared) and then cannot read the file: a healthy file
// that could not be checked is kept, never moved aside as broken.
TEST_P(CheckFaultTest, HealthyFileThatCannotBeCheckedIsKept) {
    ShortWaits shortWaits;
    TempDir dir;
    const SyncPath path = dir.path() / "healthy.db";
    makeHealthyDb(path, 50);
    const std::string content = readFile(path);

    {
        FaultVfs faults(GetParam().fault);
        SqliteDb db;
        EXPECT_FALSE(db.openOrCreateReadWrite(path));
        EXPECT_FALSE(db.isConnected());
        EXPECT_TRUE(db.brokenDbBackupPath().empty());
    }
    EXPECT_TRUE(backupFiles(path).empty());
    EXPECT_TRUE(readFile(path) == content) << "the file changed";

    // Without the fault the same file opens with its data.
    SqliteDb db;
    ASSERT_TRUE(db.openOrCreateReadWrite(path));
    db.close();
    RawDb raw(path);
    EXPECT_EQ(raw.count("items"), 50);
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckFaultTest,
                         testing::Values(CheckFaultCase{"ReadError", FaultVfs::Fault::ReadPastFirstPage},
                                         CheckFaultCase{"Busy", FaultVfs::Fault::BusyAfterFirstLock}),
                         [](const auto &info) { return std::string(info.param.name); });

// A second open on an already open object reports success but is ignored: dbPath stays first.db,
// and second.db is never created.
TEST(SqliteDbTest, OpenOnAnOpenObjectKeepsTheFirstFile) {
    TempDir dir;
    SqliteDb db;
    ASSERT_TRUE(db.openOrCreateReadWrite(dir.path() / "first.db"));
    EXPECT_TRUE(db.openOrCreateReadWrite(dir.path() / "second.db"));
    EXPECT_EQ(db.dbPath(), dir.path() / "first.db");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "second.db"));
}

// With auto-delete, close removes the database and its -wal.
TEST(SqliteDbTest, AutoDeleteRemovesTheFileAtClose) {
    TempDir dir;
    const SyncPath path = dir.path() / "gone.db";
    SqliteDb db;
    db.setAutoDelete(true);
    ASSERT_TRUE(db.openOrCreateReadWrite(path));
    db.close();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    db.close(); // nothing more happens
}

// With no open connection, starting, committing and rolling back all fail.
TEST(SqliteDbTest, TransactionsNeedAConnection) {
    SqliteDb db;
    EXPECT_FALSE(db.startTransaction());
    EXPECT_FALSE(db.commitTransaction());
    EXPECT_FALSE(db.rollbackTransaction());
}

struct NormalizeCase {
        const char *name;
        std::optional<std::string> input;
        std::optional<std::string> expected;
};

class NormalizeSyncNameTest : public testing::TestWithParam<NormalizeCase> {};

// The test expects NULL for an empty or NULL input and the listed expected text for any other
// input.
TEST_P(NormalizeSyncNameTest, SqlFunctionGivesComposedForm) {
    TempDir dir;
    TestDb db(dir.path() / "names.db");
    ASSERT_TRUE(db.checkConnect(""));
    // The function is registered on this connection before the statement that calls it is
    // prepared; otherwise preparing would fail.
    ASSERT_EQ(db.sqlite().createNormalizeSyncNameFunction(), SQLITE_OK);
    ASSERT_TRUE(db.createAndPrepareRequest("normalize", "SELECT normalizeSyncName(?1);"));

    const auto &param = GetParam();
    // An absent input binds a default dbtype, which the Null case expects to reach the function as
    // NULL.
    ASSERT_TRUE(db.queryBindValue("normalize", 1, param.input ? dbtype(*param.input) : dbtype()));
    bool found = false;
    ASSERT_TRUE(db.queryNext("normalize", found));
    ASSERT_TRUE(found);
    bool isNull = false;
    ASSERT_TRUE(db.queryIsNullValue("normalize", 0, isNull));
    EXPECT_EQ(isNull, !param.expected.has_value());
    if (param.expected) {
        std::string value;
        ASSERT_TRUE(db.queryStringValue("normalize", 0, value));
        EXPECT_EQ(value, *param.expected);
    }
}

// For AlreadyComposed, Ascii and InvalidUtf8Unchanged the expected text is byte for byte the
// input.
INSTANTIATE_TEST_SUITE_P(
        Names, NormalizeSyncNameTest,
        testing::Values(NormalizeCase{"Decomposed", "Cafe\xcc\x81 na\xc3\xafve", "Caf\xc3\xa9 na\xc3\xafve"},
                        NormalizeCase{"DecomposedHangul", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},
                        NormalizeCase{"AlreadyComposed", "Caf\xc3\xa9", "Caf\xc3\xa9"},
                        NormalizeCase{"Ascii", "report.txt", "report.txt"},
                        NormalizeCase{"InvalidUtf8Unchanged", "bad\xff\xfe", "bad\xff\xfe"},
                        NormalizeCase{"Empty", std::string(), std::nullopt}, NormalizeCase{"Null", std::nullopt, std::nullopt}),
        [](const auto &info) { return std::string(info.param.name); });

// Used in an UPDATE, the function rewrites each stored name in place. The NULL row stays NULL, and
// the plain name is unchanged.
TEST(SqliteDbTest, NormalizeSyncNameRewritesStoredNames) {
    TempDir dir;
    TestDb db(dir.path() / "names.db");
    ASSERT_TRUE(db.checkConnect(""));
    ASSERT_TRUE(db.runOnce("create_node", "CREATE TABLE node(nodeId INTEGER PRIMARY KEY, nameDrive TEXT);"));
    ASSERT_TRUE(db.runOnce("insert_nodes", "INSERT INTO node (nameDrive) VALUES ('e\xcc\x81t\xc3\xa9'), (NULL), ('plain');"));
    ASSERT_EQ(db.sqlite().createNormalizeSyncNameFunction(), SQLITE_OK);
    ASSERT_TRUE(db.runOnce("renormalize", "UPDATE node SET nameDrive = normalizeSyncName(nameDrive);"));
    db.close();

    RawDb raw(dir.path() / "names.db");
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=1;"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=2;"), std::nullopt);
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=3;"), "plain");
}

} // namespace ZYN::test
