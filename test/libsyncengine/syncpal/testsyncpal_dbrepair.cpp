// The database repairs a SyncPal makes when it opens the sync database of an older version.
#include "syncpalfixture.h"

#include "support/files.h"
#include "support/rawdb.h"

#include <filesystem>
#include <string>

namespace ZYN::test {
namespace {

std::string inodeOf(const SyncPath &path) {
    FileStat fileStat;
    IoError ioError = IoError::Success;
    EXPECT_TRUE(IoHelper::getFileStat(path, &fileStat, ioError)) << path;
    return std::to_string(fileStat.inode);
}

class SyncPalDbRepairTest : public SyncPalTest {
    protected:
        SyncPath dbPath() const { return _appDir.path() / ".sync_old.db"; }

        // A sync database as version 3.4.0 left it: node table without the parent key, the given rows below the root.
        void writeOldDb(const std::string &rows) {
            RawDb raw(dbPath(), RawDb::Open::CreateIfMissing, RawDb::Failures::Reported);
            raw.exec("CREATE TABLE version(value TEXT);"
                     "INSERT INTO version (value) VALUES ('3.4.0');"
                     "CREATE TABLE node(nodeId INTEGER PRIMARY KEY,parentNodeId INTEGER,nameLocal TEXT,nameDrive TEXT,"
                     "nodeIdLocal TEXT,nodeIdDrive TEXT,created INTEGER,lastModifiedLocal INTEGER,lastModifiedDrive INTEGER,"
                     "type INTEGER,size INTEGER,checksum TEXT,status INTEGER,syncing INTEGER);"
                     "CREATE INDEX node_idx1 ON node(parentNodeId);"
                     "CREATE UNIQUE INDEX node_idx2 ON node(nodeIdLocal);"
                     "CREATE UNIQUE INDEX node_idx3 ON node(nodeIdDrive);"
                     "CREATE TABLE sync_node(nodeId TEXT,type INTEGER);"
                     "INSERT INTO node VALUES (1, NULL, '', '', '1', 'r1', NULL, NULL, NULL, 2, 0, NULL, 0, 0);" +
                     rows);
            Sync sync = syncRow();
            sync.setDbPath(dbPath());
            bool found = false;
            ASSERT_TRUE(_parmsDb->updateSync(sync, found));
            ASSERT_TRUE(found);
        }
};

// Rows whose local and remote names differ are dropped so that the next pass matches the items again; the local
// items themselves, a folder with its content included, stay on the disk as they are.
TEST_F(SyncPalDbRepairTest, OldDatabaseLosesRowsWithDifferingNamesButNoLocalItem) {
    ASSERT_TRUE(writeFile(localPath() / "Local name.txt", "local content"));
    ASSERT_TRUE(writeFile(localPath() / "Dossier" / "inside.txt", "inside"));
    ASSERT_TRUE(writeFile(localPath() / "same.txt", "same"));
    writeOldDb("INSERT INTO node VALUES (2, 1, 'Local name.txt', 'Remote name.txt', '" + inodeOf(localPath() / "Local name.txt") +
               "', 'r2', 10, 11, 12, 1, 13, NULL, 0, 0);"
               "INSERT INTO node VALUES (3, 1, 'Dossier', 'Folder', '" +
               inodeOf(localPath() / "Dossier") +
               "', 'r3', 10, 11, 12, 2, 0, NULL, 0, 0);"
               "INSERT INTO node VALUES (4, 3, 'inside.txt', 'inside.txt', '" +
               inodeOf(localPath() / "Dossier" / "inside.txt") +
               "', 'r4', 10, 11, 12, 1, 6, NULL, 0, 0);"
               "INSERT INTO node VALUES (5, 1, 'same.txt', 'same.txt', '" +
               inodeOf(localPath() / "same.txt") + "', 'r5', 10, 11, 12, 1, 4, NULL, 0, 0);");
    if (HasFatalFailure()) return;

    ExitInfo result;
    auto syncPal = makeSyncPal(result);
    ASSERT_TRUE(syncPal) << static_cast<int>(result.code());
    syncPal.reset();

    EXPECT_EQ(readFile(localPath() / "Local name.txt"), "local content");
    EXPECT_EQ(readFile(localPath() / "Dossier" / "inside.txt"), "inside");
    EXPECT_EQ(readFile(localPath() / "same.txt"), "same");
    RawDb raw(dbPath(), RawDb::Open::ExistingOnly, RawDb::Failures::Reported);
    EXPECT_EQ(raw.value("SELECT group_concat(nodeId, ',') FROM (SELECT nodeId FROM node ORDER BY nodeId);"), "1,5");
}

} // namespace
} // namespace ZYN::test
