/*
 * Builds a settings file the way an older release left it, opens it through ParmsDb, and checks
 * the upgrade that this opening performs. writeOldFile creates the old tables and a known set of
 * rows. OldFile chooses the stored version, whether the uploadSessionParallelJobs column exists,
 * and whether parameters has a row. The tests then read the upgraded file through a separate
 * CheckedRawDb: added columns and tables, the version stamp, the extra form added for accented
 * user exclusion templates, and the fact that a second opening leaves every table and the schema
 * unchanged. The fixture subclass also writes a default list that holds resumeNfd.
 */
#include "testparmsdb_fixture.h"

#include <map>

namespace ZYN::test {

namespace {

// Each pair is one pattern in the two Unicode normalization forms its names give. Only the Nfc
// strings go into the old file, and resumeNfd reaches the database only through the default list.
const std::string cafeNfc = "caf\xC3\xA9*";
const std::string cafeNfd = "cafe\xCC\x81*";
const std::string resumeNfc = "r\xC3\xA9sum\xC3\xA9";
const std::string resumeNfd = "re\xCC\x81sume\xCC\x81";

// The defaults describe a 3.7.1 file without the upload jobs column and with one parameters row,
// the case that gets every upgrade step.
struct OldFile {
        std::string version = "3.7.1";
        bool hasUploadJobsColumn = false;
        bool hasParametersRow = true;
};

// The settings file as an older version left it: fewer parameters columns, no app_state, no sync.localNodeId,
// no account.name.
void writeOldFile(const std::filesystem::path &path, const OldFile &old) {
    CheckedRawDb raw(path);
    raw.exec("CREATE TABLE version(value TEXT);"
             "INSERT INTO version (value) VALUES ('" +
             old.version + "');");
    // When the column is present the row stores 7 in it, which lets the cases below show that the
    // upgrade resets the value.
    raw.exec(std::string("CREATE TABLE parameters(language INTEGER,monoIcons INTEGER,autoStart INTEGER,moveToTrash "
                         "INTEGER,notifications INTEGER,uselog INTEGER,logLevel INTEGER,purgeOldLogs INTEGER,syncHiddenFiles "
                         "INTEGER,proxyType INTEGER,proxyHostName TEXT,proxyPort INTEGER,proxyNeedsAuth INTEGER,proxyUser "
                         "TEXT,proxyToken TEXT,useBigFolderSizeLimit INTEGER,bigFolderSizeLimit INTEGER,darkTheme "
                         "INTEGER,showShortcuts INTEGER,updateFileAvailable TEXT,updateTargetVersion TEXT,"
                         "updateTargetVersionString TEXT,autoUpdateAttempted INTEGER,seenVersion TEXT,dialogGeometry "
                         "BLOB,extendedLog INTEGER") +
             (old.hasUploadJobsColumn ? ",uploadSessionParallelJobs INTEGER" : "") + ");");
    // Without this row the parameters table stays empty, so the upgrade has no existing row to
    // fill.
    if (old.hasParametersRow) {
        raw.exec(std::string("INSERT INTO parameters (language, logLevel, proxyType, proxyHostName, proxyPort, darkTheme, "
                             "extendedLog") +
                 (old.hasUploadJobsColumn ? ", uploadSessionParallelJobs" : "") +
                 ") VALUES (2, 1, 3, 'proxy.example', 8080, 1, 0" + (old.hasUploadJobsColumn ? ", 7" : "") + ");");
    }
    raw.exec("CREATE TABLE user(dbId INTEGER PRIMARY KEY,userId INTEGER UNIQUE,keychainKey TEXT,name TEXT,email "
             "TEXT,avatarUrl TEXT,avatar BLOB, toMigrate INTEGER) WITHOUT ROWID;"
             "CREATE TABLE account(dbId INTEGER PRIMARY KEY,accountId INTEGER,userDbId INTEGER, FOREIGN KEY (userDbId) "
             "REFERENCES user(dbId) ON DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;"
             "CREATE TABLE drive(dbId INTEGER PRIMARY KEY,driveId INTEGER,accountDbId INTEGER,driveName TEXT, size "
             "INTEGER, color TEXT, notifications INTEGER, admin INTEGER, FOREIGN KEY (accountDbId) REFERENCES "
             "account(dbId) ON DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;"
             "CREATE TABLE sync(dbId INTEGER PRIMARY KEY,driveDbId INTEGER,localPath TEXT,targetPath TEXT,targetNodeId "
             "TEXT,paused INTEGER,supportVfs INTEGER,virtualFileMode INTEGER,dbPath TEXT,notificationsDisabled "
             "INTEGER,hasFullyCompleted INTEGER,navigationPaneClsid TEXT,listingCursor TEXT,listingCursorTimestamp "
             "INTEGER,FOREIGN KEY (driveDbId) REFERENCES drive(dbId) ON DELETE CASCADE ON UPDATE NO ACTION) WITHOUT "
             "ROWID;"
             "CREATE TABLE exclusion_template(template TEXT PRIMARY KEY,warning INTEGER,def INTEGER);"
             "CREATE TABLE error(dbId INTEGER PRIMARY KEY,time INTEGER,level INTEGER,functionName TEXT,syncDbId "
             "INTEGER,workerName TEXT,exitCode INTEGER,exitCause INTEGER,localNodeId TEXT,remoteNodeId TEXT,nodeType "
             "INTEGER,path TEXT,status INTEGER,conflictType INTEGER,inconsistencyType INTEGER,cancelType "
             "INTEGER,destinationPath TEXT, FOREIGN KEY (syncDbId) REFERENCES sync(dbId) ON DELETE CASCADE ON UPDATE NO "
             "ACTION);"
             "CREATE TABLE migration_selectivesync(syncDbId INTEGER,path TEXT,type INTEGER);");
    // One user, account, drive and sync chain is inserted so that deleteAccount can be checked
    // later. The exclusion templates are one default, "*.tmp", and three user rows, with only
    // cafeNfc carrying warning 1.
    raw.exec("INSERT INTO user (dbId, userId, keychainKey, name) VALUES (1, 10, 'key', 'Ann');"
             "INSERT INTO account (dbId, accountId, userDbId) VALUES (1, 20, 1);"
             "INSERT INTO drive (dbId, driveId, accountDbId, driveName, size, color, notifications, admin) "
             "VALUES (1, 30, 1, 'Drive', 1000, '#fff', 1, 0);"
             "INSERT INTO sync (dbId, driveDbId, localPath, targetPath, dbPath, paused) "
             "VALUES (1, 1, '/home/ann/Drive', '/', '/data/.sync_1.db', 0);"
             "INSERT INTO exclusion_template VALUES ('*.tmp', 0, 1);"
             "INSERT INTO exclusion_template VALUES ('" +
             cafeNfc + "', 1, 0);" + "INSERT INTO exclusion_template VALUES ('plain*', 0, 0);" +
             "INSERT INTO exclusion_template VALUES ('" + resumeNfc + "', 0, 0);");
}

// Every table's rows and the schema, as text, to tell whether an opening changed anything.
std::map<std::string, std::vector<std::vector<std::string>>> dump(const std::filesystem::path &path) {
    CheckedRawDb raw(path);
    std::map<std::string, std::vector<std::vector<std::string>>> content;
    // The schema text is included so that an added column or table also counts as a change, not
    // only changed rows.
    content["schema"] = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    for (const auto &row : raw.rows("SELECT name FROM sqlite_master WHERE type='table';")) {
        // Sorting each table by its first column makes the comparison independent of the order in
        // which rows are stored.
        content[row[0]] = raw.rows("SELECT * FROM " + row[0] + " ORDER BY 1;");
    }
    return content;
}

std::vector<std::vector<std::string>> userTemplates(CheckedRawDb &raw) {
    // Only user rows (def=0) are returned. SQLite's default binary ordering is why cafeNfd comes
    // before cafeNfc in the expected lists.
    return raw.rows("SELECT template, warning FROM exclusion_template WHERE def=0 ORDER BY template;");
}

} // namespace

class ParmsDbUpgradeTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            // The list holds the decomposed form of a user template: that form must stay a default.
            writeExcludeList("*.tmp\n" + resumeNfd + "\n");
        }
};

TEST_F(ParmsDbUpgradeTest, OldFileGetsMissingColumnsTablesAndNormalizations) {
    writeOldFile(dbPath(), OldFile{});
    auto db = open();
    ASSERT_TRUE(db);

    CheckedRawDb raw(dbPath());
    // The stored version is rewritten to the running version.
    EXPECT_EQ(raw.value("SELECT value FROM version;"), testAppVersion);

    // Values from the old row survive. Columns that did not exist get either NULL or a default;
    // uploadSessionParallelJobs, for instance, reads "3".
    const std::vector<std::pair<std::string, std::string>> parameters = {
            {"language", "2"},
            {"logLevel", "1"},
            {"proxyType", "3"},
            {"proxyHostName", "proxy.example"},
            {"proxyPort", "8080"},
            {"darkTheme", "1"},
            {"maxAllowedCpu", "NULL"},
            {"uploadSessionParallelJobs", "3"},
            {"jobPoolCapacityFactor", "0"},
            {"distributionChannel", "NULL"},
            {"sentryEnabled", "NULL"},
            {"matomoEnabled", "NULL"},
    };
    for (const auto &[column, value] : parameters) {
        EXPECT_EQ(raw.value("SELECT " + column + " FROM parameters;"), value) << column;
    }
    EXPECT_EQ(raw.count("parameters"), 1);
    // The app_state table did not exist before and is created with nine rows.
    EXPECT_EQ(raw.count("app_state"), 9);
    EXPECT_EQ(raw.value("SELECT localNodeId FROM sync WHERE dbId=1;"), "NULL");
    EXPECT_EQ(raw.value("SELECT localPath FROM sync WHERE dbId=1;"), "/home/ann/Drive");
    EXPECT_EQ(raw.value("SELECT name FROM account WHERE dbId=1;"), "NULL");

    // Both forms of an accented user template, with its flag; its form that is a default is not duplicated.
    const std::vector<std::vector<std::string>> expectedUserTemplates = {
            {cafeNfd, "1"}, {cafeNfc, "1"}, {"plain*", "0"}, {resumeNfc, "0"}};
    // cafeNfc gains a cafeNfd copy with the same warning 1, and "plain*" is left alone. The Nfd
    // form of resumeNfc is not added as a user row, because the default list already holds it.
    EXPECT_EQ(userTemplates(raw), expectedUserTemplates);
    EXPECT_EQ(raw.value("SELECT def FROM exclusion_template WHERE template='" + resumeNfd + "';"), "1");

    // The statements of the current format work on the upgraded file.
    bool found = false;
    EXPECT_TRUE(db->deleteAccount(1, found));
    EXPECT_TRUE(found);
    // The test expects the sync row to be removed along with account 1 through the old file's
    // foreign keys.
    EXPECT_EQ(raw.count("sync"), 0);
}

TEST_F(ParmsDbUpgradeTest, SecondOpeningChangesNothing) {
    writeOldFile(dbPath(), OldFile{});
    auto db = open();
    ASSERT_TRUE(db);
    const auto afterUpgrade = dump(dbPath());

    reopen(db);
    // Comparing full dumps catches any added row, changed value or schema change that the second
    // opening might make.
    EXPECT_EQ(dump(dbPath()), afterUpgrade);
}

TEST_F(ParmsDbUpgradeTest, ColumnAndDataStepsByStoredVersion) {
    struct Case {
            std::string name;
            OldFile old;
            std::string uploadSessionParallelJobs;
            std::vector<std::vector<std::string>> userTemplates;
    };
    const std::vector<std::vector<std::string>> normalized = {{cafeNfd, "1"}, {cafeNfc, "1"}, {"plain*", "0"}, {resumeNfc, "0"}};
    const std::vector<std::vector<std::string>> unchanged = {{cafeNfc, "1"}, {"plain*", "0"}, {resumeNfc, "0"}};
    // The 7 stored in uploadSessionParallelJobs still reads "3" after the upgrade, because the
    // jobPoolCapacityFactor column was missing. A stored 3.7.2 or the current version skips the
    // template normalization but still gets the missing columns.
    const std::vector<Case> cases = {
            {"3.7.1 without the job columns", {"3.7.1", false, true}, "3", normalized},
            // A stored value is reset when the column that goes with it was missing.
            {"3.7.1 with uploadSessionParallelJobs only", {"3.7.1", true, true}, "3", normalized},
            {"3.7.2: no normalization", {"3.7.2", false, true}, "3", unchanged},
            {"same version: columns only", {testAppVersion, false, true}, "3", unchanged},
            // No row to fill: the default row is written when the data are initialised.
            {"no parameters row", {"3.7.1", false, false}, "3", normalized},
    };

    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from a fresh file, so no upgrade result from an earlier case carries
        // over.
        removeDb();
        writeOldFile(dbPath(), testCase.old);

        auto db = open();
        ASSERT_TRUE(db);
        CheckedRawDb raw(dbPath());
        EXPECT_EQ(raw.count("parameters"), 1);
        EXPECT_EQ(raw.value("SELECT uploadSessionParallelJobs FROM parameters;"), testCase.uploadSessionParallelJobs);
        EXPECT_EQ(raw.value("SELECT jobPoolCapacityFactor FROM parameters;"), "0");
        EXPECT_EQ(userTemplates(raw), testCase.userTemplates);
        EXPECT_EQ(raw.value("SELECT value FROM version;"), testAppVersion);
        db.reset();
        // Releasing the handle and resetting ParmsDb lets the next case's open() start anew on its
        // own file.
        ParmsDb::reset();
    }
}

} // namespace ZYN::test
