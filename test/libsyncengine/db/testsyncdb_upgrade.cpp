/*
 * Writes sync database files in an older layout with raw SQL, runs SyncDb's upgrade or init on
 * them, and inspects the result through a raw connection. The stored version text decides which
 * steps run. The steps rebuild the node table with a parent foreign key, move undecided ids into
 * the black list and drop the white list, repair name encodings against the items in the sync
 * folder, and, for some placeholder syncs, remove rows of files missing from disk. Each upgrade
 * runs twice on one object, so every step must accept a file it has already changed. A failing
 * step must leave the file and its version as they were.
 */
#include "syncdbfixture.h"
#include "syncsettingsdb.h"

#include "libcommonserver/io/iohelper.h"
#include "support/unicode.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ZYN::test {

namespace {

// A sync database as an older version left it, written with plain SQL: node table without the parent key,
// no upload-session table, the given version text.
void writeOldFile(const SyncPath &path, const std::string &version, const std::string &extraSql = std::string()) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The base rows are a root (1, no parent), folder A (2) under it and x.txt (3) under A, plus
    // one sync_node row for each type 1 to 4 and an extra empty id in type 3. extraSql runs after
    // these rows.
    const std::string sql =
            "CREATE TABLE version(value TEXT);"
            "INSERT INTO version (value) VALUES ('" +
            version +
            "');"
            "CREATE TABLE node(nodeId INTEGER PRIMARY KEY,parentNodeId INTEGER,nameLocal TEXT,nameDrive TEXT,"
            "nodeIdLocal TEXT,nodeIdDrive TEXT,created INTEGER,lastModifiedLocal INTEGER,lastModifiedDrive INTEGER,"
            "type INTEGER,size INTEGER,checksum TEXT,status INTEGER,syncing INTEGER);"
            "CREATE INDEX node_idx1 ON node(parentNodeId);"
            "CREATE UNIQUE INDEX node_idx2 ON node(nodeIdLocal);"
            "CREATE UNIQUE INDEX node_idx3 ON node(nodeIdDrive);"
            "CREATE TABLE sync_node(nodeId TEXT,type INTEGER);"
            "INSERT INTO node VALUES (1, NULL, '', '', '1', 'r1', NULL, NULL, NULL, 2, 0, NULL, 0, 0);"
            "INSERT INTO node VALUES (2, 1, 'A', 'A', 'lA', 'rA', NULL, NULL, NULL, 2, 0, NULL, 0, 0);"
            "INSERT INTO node VALUES (3, 2, 'x.txt', 'x.txt', 'lx', 'rx', 10, 11, 12, 1, 5, 'sum', 2, 0);"
            "INSERT INTO sync_node VALUES ('black', 1), ('white', 2), ('undecided', 3), ('', 3), ('tmp', 4);" +
            extraSql;
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    // sqlite3_free accepts a null pointer, so this runs whether or not an error text was set.
    sqlite3_free(error);
    sqlite3_close_v2(db);
}

// The ids of one selective-sync list, sorted and joined by commas.
std::string syncNodeList(RawSyncDb &raw, int type) {
    return raw
            .text("SELECT group_concat(nodeId, ',') FROM (SELECT nodeId FROM sync_node WHERE type=" + std::to_string(type) +
                  " ORDER BY nodeId);")
            .value_or("<none>");
}

bool hasParentForeignKey(RawSyncDb &raw) {
    // "from" is quoted because FROM is an SQL keyword. The count is 1 only when exactly one key
    // starts at parentNodeId.
    return raw.text("SELECT COUNT(*) FROM pragma_foreign_key_list('node') WHERE \"from\"='parentNodeId';") == "1";
}

bool hasTable(RawSyncDb &raw, const std::string &name) {
    return raw.text("SELECT 1 FROM sqlite_master WHERE type='table' AND name='" + name + "';").has_value();
}

class SyncDbUpgradeTest : public ::testing::Test {
    protected:
        SyncPath dbPath() const { return _dir.path() / ".sync_old.db"; }
        SyncPath syncDir() const { return _dir.path() / "sync"; }

        // The sync folder must exist before any test puts files in it. One test removes it again.
        void SetUp() override { std::filesystem::create_directories(syncDir()); }

        // Runs the upgrade twice on one object, as a failed and retried opening would.
        void upgradeTwice(const std::string &fromVersion, VirtualFileMode mode = VirtualFileMode::Off) {
            _settings.setSync(dbPath(), syncDir(), mode);
            SyncDb syncDb(dbPath().string(), syncDbTestVersion);
            // The second call meets a file the first call has already upgraded.
            EXPECT_TRUE(syncDb.upgrade(fromVersion, syncDbTestVersion)) << fromVersion;
            EXPECT_TRUE(syncDb.upgrade(fromVersion, syncDbTestVersion)) << fromVersion;
        }

        // Opens the file as the program does; the statements of a current file must all prepare.
        bool openAsProgram(VirtualFileMode mode = VirtualFileMode::Off) {
            _settings.setSync(dbPath(), syncDir(), mode);
            SyncDb syncDb(dbPath().string(), syncDbTestVersion);
            return syncDb.init(syncDbTestVersion);
        }

        TempDir _dir;
        SyncSettingsDb _settings;
};

TEST_F(SyncDbUpgradeTest, StepsChosenByStoredVersion) {
    struct Case {
            const char *version;
            bool foreignKeyAdded;
            bool undecidedMerged;
    };
    const Case cases[] = {
            {"3.4.0.0", true, true},           {"3.4.0 (build 9)", true, true}, {"3.4.4 (build 1)", true, true},
            {"3.4.4.0", false, true},          {"3.4.4.1", false, true},        {"3.8.1 (build 4)", false, true},
            {"3.8.2 (build 3)", false, true},  {"3.8.2.5", false, false},       {"3.8.5 (build 2)", false, false},
            {"3.9.0 (build 1)", false, false},
    };
    for (const auto &c : cases) {
        // Each case needs a fresh old file, because the previous case left an upgraded one at this
        // path.
        std::filesystem::remove(dbPath());
        writeOldFile(dbPath(), c.version);
        upgradeTwice(c.version);

        RawSyncDb raw(dbPath());
        EXPECT_EQ(hasParentForeignKey(raw), c.foreignKeyAdded) << c.version;
        EXPECT_EQ(raw.count(), 3) << c.version;
        if (c.undecidedMerged) {
            // After the merge, undecided has joined black, and the white and undecided lists,
            // including the empty id, are gone.
            EXPECT_EQ(syncNodeList(raw, 1), "black,undecided") << c.version;
            EXPECT_EQ(syncNodeList(raw, 2), "<none>") << c.version;
            EXPECT_EQ(syncNodeList(raw, 3), "<none>") << c.version;
        } else {
            EXPECT_EQ(syncNodeList(raw, 1), "black") << c.version;
            EXPECT_EQ(syncNodeList(raw, 2), "white") << c.version;
            // Without the merge the lists stay as written, with the empty id sorted first.
            EXPECT_EQ(syncNodeList(raw, 3), ",undecided") << c.version;
        }
        // Type 4 is left alone by every step.
        EXPECT_EQ(syncNodeList(raw, 4), "tmp") << c.version;
    }
}

TEST_F(SyncDbUpgradeTest, ForeignKeyStepRebuildsTheTableWithRowsAndIndexes) {
    writeOldFile(dbPath(), "3.4.0.0");
    upgradeTwice("3.4.0.0");

    RawSyncDb raw(dbPath());
    EXPECT_TRUE(hasParentForeignKey(raw));
    // The old file had no upload-session table, so the upgrade must create it.
    EXPECT_TRUE(hasTable(raw, "upload_session_token"));
    EXPECT_FALSE(hasTable(raw, "node_fk_rebuild"));
    EXPECT_EQ(raw.text("PRAGMA integrity_check;"), "ok");
    // Every column of every row came across.
    EXPECT_EQ(raw.text("SELECT parentNodeId || nameLocal || nameDrive || nodeIdLocal || nodeIdDrive || created || "
                       "lastModifiedLocal || lastModifiedDrive || type || size || checksum || status || syncing "
                       "FROM node WHERE nodeId=3;"),
              "2x.txtx.txtlxrx10111215sum20");
    // The old file had only node_idx1 to node_idx3, so node_idx4 and node_idx5 come from the
    // upgrade.
    for (const char *index : {"node_idx1", "node_idx2", "node_idx3", "node_idx4", "node_idx5"}) {
        EXPECT_TRUE(raw.text(std::string("SELECT 1 FROM sqlite_master WHERE type='index' AND name='") + index + "';")) << index;
    }
    // The one clause of the table, not one per parenthesis.
    const std::string sql = raw.text("SELECT sql FROM sqlite_master WHERE name='node';").value_or("");
    // find and rfind agree only when the phrase occurs at most once.
    EXPECT_EQ(sql.find("FOREIGN KEY"), sql.rfind("FOREIGN KEY"));

    // A new sqlite connection has foreign keys off by default, so the raw connection turns them
    // on. Deleting A then also removes x.txt, which leaves only the root.
    ASSERT_EQ(raw.exec("PRAGMA foreign_keys=ON; DELETE FROM node WHERE nodeId=2;"), SQLITE_OK);
    EXPECT_EQ(raw.count(), 1);
}

TEST_F(SyncDbUpgradeTest, ForeignKeyStepOnRowsWithMissingParentLeavesTheFileAsItWas) {
    // Row 4 names parent 77, which no row has, so the table cannot be rebuilt with the parent key.
    writeOldFile(dbPath(), "3.4.0.0",
                 "INSERT INTO node VALUES (4, 77, 'lost', 'lost', 'l4', 'r4', NULL, NULL, NULL, 1, 0, NULL, 0, 0);");
    {
        // The SyncDb object closes at the end of this block, before the raw connection reads the
        // file.
        _settings.setSync(dbPath(), syncDir(), VirtualFileMode::Off);
        SyncDb syncDb(dbPath().string(), syncDbTestVersion);
        EXPECT_FALSE(syncDb.upgrade("3.4.0.0", syncDbTestVersion));
    }
    RawSyncDb raw(dbPath());
    EXPECT_FALSE(hasParentForeignKey(raw));
    EXPECT_FALSE(hasTable(raw, "node_fk_rebuild"));
    // All four rows remain, and no half-built table is left behind.
    EXPECT_EQ(raw.count(), 4);
}

TEST_F(SyncDbUpgradeTest, UpgradedFileOpensAndStoresTheNewVersion) {
    writeOldFile(dbPath(), "3.4.0.0");
    _settings.setSync(dbPath(), syncDir(), VirtualFileMode::Off);
    SyncDb syncDb(dbPath().string(), syncDbTestVersion);
    ASSERT_TRUE(syncDb.init(syncDbTestVersion));
    // Opening runs the upgrade, and the row written with nodeId 1 is found as the root.
    EXPECT_EQ(syncDb.rootNode().nodeId(), 1);

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.text("SELECT value FROM version;"), syncDbTestVersion);
    EXPECT_TRUE(raw.text("SELECT 1 FROM sqlite_master WHERE name='upload_session_token';").has_value());
    EXPECT_EQ(raw.count(), 3);

    // Foreign keys are enforced again on the connection that rebuilt the table.
    bool found = false;
    ASSERT_TRUE(syncDb.deleteNode(2, found));
    EXPECT_TRUE(found);
    // Deleting A removes x.txt as well, which leaves only the root.
    EXPECT_EQ(raw.count(), 1);
}

TEST_F(SyncDbUpgradeTest, FailedUpgradeKeepsTheOldVersionForTheNextOpening) {
    // The encoding repair needs the sync's settings row; without it the upgrade fails as a whole.
    writeOldFile(dbPath(), "3.6.4");
    {
        // setSync is not called here, so the settings row that the repair needs is absent and init
        // fails.
        SyncDb syncDb(dbPath().string(), syncDbTestVersion);
        EXPECT_FALSE(syncDb.init(syncDbTestVersion));
    }
    {
        // This check sits in its own block, so its connection is closed before the next opening.
        RawSyncDb raw(dbPath());
        EXPECT_EQ(raw.text("SELECT value FROM version;"), "3.6.4");
    }
    // Once the settings row exists, the same file upgrades from the version it kept.
    ASSERT_TRUE(openAsProgram());
    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.text("SELECT value FROM version;"), syncDbTestVersion);
}

TEST_F(SyncDbUpgradeTest, EncodingRepairMatchesItemsByLocalIdAndRunsTwiceToTheSameResult) {
    // On disk: a decomposed name, and a plain name that differs in case from its row.
    const SyncPath decomposed = syncDir() / (std::string(nfdE) + ".txt");
    const SyncPath plain = syncDir() / "Plain.txt";
    const SyncPath renamed = syncDir() / "renamed-on-disk.txt";
    // Each temporary stream writes one byte and closes at the end of its statement, so the files
    // exist before their ids are read.
    for (const auto &path : {decomposed, plain, renamed}) std::ofstream(path) << "x";
    NodeId decomposedId;
    NodeId plainId;
    NodeId renamedId;
    ASSERT_TRUE(IoHelper::getNodeId(decomposed, decomposedId));
    ASSERT_TRUE(IoHelper::getNodeId(plain, plainId));
    ASSERT_TRUE(IoHelper::getNodeId(renamed, renamedId));

    const std::string composedName = std::string(nfcE) + ".txt";
    // Row 10 stores the composed local name for the decomposed file. Row 11 stores a lowercase
    // name for Plain.txt. Row 12 carries renamed-on-disk.txt's id under another name. Row 13 has
    // an id that no item on disk has.
    writeOldFile(dbPath(), "3.6.4",
                 "INSERT INTO node VALUES (10, 1, '" + composedName + "', '" + std::string(nfdE) + ".txt', '" + decomposedId +
                         "', 'r10', NULL, NULL, NULL, 1, 0, NULL, 0, 0);"
                         "INSERT INTO node VALUES (11, 1, 'plain.txt', 'plain.txt', '" +
                         plainId +
                         "', 'r11', NULL, NULL, NULL, 1, 0, NULL, 0, 0);"
                         "INSERT INTO node VALUES (12, 1, 'caf" +
                         std::string(nfcE) + "', 'caf" + std::string(nfcE) + "', '" + renamedId +
                         "', 'r12', NULL, NULL, NULL, 1, 0, NULL, 0, 0);"
                         "INSERT INTO node VALUES (13, 1, 'gon" +
                         std::string(nfcE) + "', '', '999999999999', 'r13', NULL, NULL, NULL, 1, 0, NULL, 0, 0);");
    upgradeTwice("3.6.4");

    RawSyncDb raw(dbPath());
    // Row 10 takes the name found on disk, while its remote name is stored in composed form.
    EXPECT_EQ(raw.text("SELECT nameLocal FROM node WHERE nodeId=10;"), decomposed.filename().string());
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=10;"), composedName);
    // Row 11 keeps its stored name even though the item on disk is spelled Plain.txt.
    EXPECT_EQ(raw.text("SELECT nameLocal FROM node WHERE nodeId=11;"), "plain.txt");
    // Items are matched by local id, not by name, so row 12 takes the name its item has on disk.
    EXPECT_EQ(raw.text("SELECT nameLocal FROM node WHERE nodeId=12;"), "renamed-on-disk.txt");
    // When an id is found nowhere on disk, the stored local name stays as written.
    EXPECT_EQ(raw.text("SELECT nameLocal FROM node WHERE nodeId=13;"), "gon" + std::string(nfcE));
    EXPECT_FALSE(raw.text("SELECT nameDrive FROM node WHERE nodeId=13;").has_value());
}

TEST_F(SyncDbUpgradeTest, EncodingRepairWithoutSyncFolderChangesNothing) {
    // With no sync folder nothing can be matched, and even row 10's decomposed remote name stays
    // as it is.
    std::filesystem::remove(syncDir());
    writeOldFile(dbPath(), "3.6.4",
                 "INSERT INTO node VALUES (10, 1, 'n', '" + std::string(nfdE) +
                         "', '5', 'r10', NULL, NULL, NULL, 1, 0, "
                         "NULL, 0, 0);");
    upgradeTwice("3.6.4");

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=10;"), nfdE);
}

TEST_F(SyncDbUpgradeTest, RevertOfLocalDeletesRunsOnlyFor382PlaceholderSyncs) {
    const SyncPath kept = syncDir() / "kept.txt";
    std::ofstream(kept) << "x";
    NodeId keptId;
    ASSERT_TRUE(IoHelper::getNodeId(kept, keptId));
    // Row 10 exists on disk. Rows 11 and 12 are a file and a directory whose ids are nowhere on
    // disk. Row 13 has type 0.
    const std::string rows = "INSERT INTO node VALUES (10, 1, 'kept.txt', 'kept.txt', '" + keptId +
                             "', 'r10', NULL, NULL, NULL, 1, 0, NULL, 0, 0);"
                             "INSERT INTO node VALUES (11, 1, 'gone.txt', 'gone.txt', '999999999991', 'r11', NULL, NULL, "
                             "NULL, 1, 0, NULL, 0, 0);"
                             "INSERT INTO node VALUES (12, 1, 'GoneDir', 'GoneDir', '999999999992', 'r12', NULL, NULL, "
                             "NULL, 2, 0, NULL, 0, 0);"
                             "INSERT INTO node VALUES (13, 1, 'odd', 'odd', '999999999993', 'r13', NULL, NULL, NULL, 0, 0, "
                             "NULL, 0, 0);";
    struct Case {
            const char *version;
            VirtualFileMode mode;
            bool goneRemoved;
    };
    // Only the two 3.8.2 spellings with VirtualFileMode::Win remove missing files. Other modes and
    // the neighbouring versions keep them.
    const Case cases[] = {
            {"3.8.2 (build 7)", VirtualFileMode::Win, true},  {"3.8.2.5", VirtualFileMode::Win, true},
            {"3.8.2.5", VirtualFileMode::Off, false},         {"3.8.2.5", VirtualFileMode::Mac, false},
            {"3.8.1 (build 4)", VirtualFileMode::Win, false}, {"3.8.3 (build 1)", VirtualFileMode::Win, false},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(dbPath());
        writeOldFile(dbPath(), c.version, rows);
        // The mode is written into the settings before the upgrade runs, because the step depends
        // on it.
        upgradeTwice(c.version, c.mode);

        RawSyncDb raw(dbPath());
        // Rows 3 and 11 are files whose local ids are found nowhere below the folder.
        EXPECT_EQ(raw.count("nodeId IN (3, 11)"), c.goneRemoved ? 0 : 2) << c.version;
        // Present files, directories and rows of unknown type always stay.
        EXPECT_EQ(raw.count("nodeId IN (1, 2, 10, 12, 13)"), 5) << c.version;
    }
}

} // namespace

} // namespace ZYN::test
