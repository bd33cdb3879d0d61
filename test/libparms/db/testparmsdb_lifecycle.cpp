/*
 * Tests opening the settings database: what a new file holds, that one process-wide instance is
 * fixed by the first successful call, that failed openings leave no instance and can be retried,
 * which rows survive a reopen, and that a locked file is left untouched. Each test opens through
 * the fixture and reads the file back through a separate raw connection, so the checks see what
 * was actually written rather than what the instance caches.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/parameters.h"

#include <set>

namespace ZYN::test {

namespace {

// Collects every table name in the file from sqlite_master.
std::set<std::string> tableNames(CheckedRawDb &raw) {
    std::set<std::string> names;
    for (const auto &row : raw.rows("SELECT name FROM sqlite_master WHERE type='table';")) names.insert(row[0]);
    return names;
}

} // namespace

TEST_F(ParmsDbTest, InstanceWithoutPathCreatesNothing) {
    // Without a path no instance is made and no file appears.
    EXPECT_FALSE(ParmsDb::instance());
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(ParmsDbTest, NewFileGetsSchemaDefaultsAndVersion) {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->dbType(), "Parms");

    CheckedRawDb raw(dbPath());
    const std::set<std::string> expected = {"version", "parameters",         "user",  "account",   "drive",
                                            "sync",    "exclusion_template", "error", "app_state", "migration_selectivesync"};
    EXPECT_EQ(tableNames(raw), expected);
    // The version table holds the version passed to open.
    EXPECT_EQ(raw.value("SELECT value FROM version;"), testAppVersion);
    EXPECT_EQ(raw.count("parameters"), 1);
    // A new file has one parameters row and nine app_state rows.
    EXPECT_EQ(raw.count("app_state"), 9);

    // Stored defaults; a test instance logs extended.
    const std::vector<std::pair<std::string, std::string>> columns = {
            {"language", "0"},
            {"monoIcons", "0"},
            {"autoStart", "1"},
            {"moveToTrash", "1"},
            {"notifications", "0"},
            {"useLog", "1"},
            {"logLevel", "0"},
            {"purgeOldLogs", "1"},
            {"syncHiddenFiles", "0"},
            {"proxyType", "1"},
            {"proxyHostName", ""},
            {"proxyPort", "0"},
            {"proxyNeedsAuth", "0"},
            {"proxyUser", ""},
            {"proxyToken", ""},
            {"useBigFolderSizeLimit", "0"},
            {"bigFolderSizeLimit", "0"},
            {"darkTheme", "0"},
            {"showShortcuts", "1"},
            {"updateFileAvailable", ""},
            {"seenVersion", ""},
            {"dialogGeometry", "NULL"},
            {"extendedLog", "1"},
            {"maxAllowedCpu", "50"},
            {"uploadSessionParallelJobs", "3"},
            {"jobPoolCapacityFactor", "0"},
            {"distributionChannel", "0"},
            {"sentryEnabled", "0"},
            {"matomoEnabled", "0"},
    };
    // The raw reader returns a NULL column as the text NULL, as dialogGeometry shows, and an empty
    // string as empty.
    for (const auto &[column, value] : columns) {
        EXPECT_EQ(raw.value("SELECT " + column + " FROM parameters;"), value) << column;
    }

    // The exclusion list written in SetUp becomes one template per line, each with warning 0 and
    // def 1.
    const auto templates = raw.rows("SELECT template, warning, def FROM exclusion_template ORDER BY template;");
    const std::vector<std::vector<std::string>> expectedTemplates = {{"*.tmp", "0", "1"}, {".DS_Store", "0", "1"}};
    EXPECT_EQ(templates, expectedTemplates);
}

TEST_F(ParmsDbTest, LaterCallsReturnTheFirstInstance) {
    auto db = open();
    ASSERT_TRUE(db);
    const auto otherPath = dir() / "other.db";
    // A later call with another path gets the first instance back and does not create the other
    // file.
    EXPECT_EQ(ParmsDb::instance(otherPath, testAppVersion, false, true), db);
    EXPECT_EQ(ParmsDb::instance(), db);
    EXPECT_FALSE(std::filesystem::exists(otherPath));
}

TEST_F(ParmsDbTest, FailedOpeningLeavesNoInstanceAndCanBeRetried) {
    // The folder does not exist: the connection cannot be opened.
    EXPECT_FALSE(ParmsDb::instance(dir() / "missing" / "parms.db", testAppVersion, false, true));
    // A failed opening leaves nothing behind for a call without a path.
    EXPECT_FALSE(ParmsDb::instance());

    // Without its default exclusion list the initial data cannot be written: no instance either.
    std::filesystem::remove(dir() / ParmsDb::excludeListFileName);
    EXPECT_FALSE(open());
    EXPECT_FALSE(ParmsDb::instance());

    writeExcludeList("*.tmp\n");
    // Once the list exists again the same call succeeds, so the earlier failure is not kept.
    EXPECT_TRUE(open());
}

// The settings cannot open without the default exclusion list: the failure names the file it missed.
TEST_F(ParmsDbTest, AMissingExclusionListIsNamedInTheError) {
    std::filesystem::remove(dir() / ParmsDb::excludeListFileName);
    EXPECT_FALSE(open());
    // lastOpenError keeps the reason of the failed opening, and a successful opening clears it to
    // empty.
    const std::string error = ParmsDb::lastOpenError();
    EXPECT_NE(error.find("Missing default exclusion list"), std::string::npos) << error;
    EXPECT_NE(error.find((dir() / ParmsDb::excludeListFileName).string()), std::string::npos) << error;

    writeExcludeList("*.tmp\n");
    EXPECT_TRUE(open());
    EXPECT_EQ(ParmsDb::lastOpenError(), "");
}

TEST_F(ParmsDbTest, ReopeningClearsServerAndSyncErrorsOnly) {
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    // Parent rows go in directly so the sync error below has sync 1 to point to.
    raw.exec("INSERT INTO user (dbId, userId) VALUES (1, 10);"
             "INSERT INTO account (dbId, accountId, userDbId) VALUES (1, 20, 1);"
             "INSERT INTO drive (dbId, driveId, accountDbId) VALUES (1, 30, 1);"
             "INSERT INTO sync (dbId, driveDbId, localPath) VALUES (1, 1, '/a');");

    Error serverError("APP:1", ExitCode::NetworkError, ExitCause::Unknown);
    Error syncError(1, "worker", ExitCode::SystemError, ExitCause::Unknown);
    Error nodeError(1, "11", "r11", NodeType::File, "dir/file", ConflictType::EditDelete, InconsistencyType::None,
                    CancelType::None, "", ExitCode::Ok, ExitCause::Unknown);
    for (Error *err : {&serverError, &syncError, &nodeError}) ASSERT_TRUE(db->insertError(*err));

    Parameters parameters;
    parameters.setLanguage(Language::French);
    parameters.setMaxAllowedCpu(20);
    bool found = false;
    ASSERT_TRUE(db->updateParameters(parameters, found));
    ASSERT_TRUE(found);

    // Reopening drops the server and sync errors but keeps the node error, the user, sync and
    // parameters rows, and the changed language and CPU values.
    reopen(db);
    const auto levels = raw.rows("SELECT level FROM error;");
    const std::vector<std::vector<std::string>> expectedLevels = {{std::to_string(toInt(ErrorLevel::Node))}};
    EXPECT_EQ(levels, expectedLevels);
    EXPECT_EQ(raw.count("user"), 1);
    EXPECT_EQ(raw.count("sync"), 1);
    EXPECT_EQ(raw.count("parameters"), 1);
    EXPECT_EQ(raw.value("SELECT language FROM parameters;"), std::to_string(toInt(Language::French)));
    EXPECT_EQ(raw.value("SELECT maxAllowedCpu FROM parameters;"), "20");
}

// A settings database that another connection holds is not touched, let alone replaced, by a failed opening.
TEST_F(ParmsDbTest, LockedHealthyFileIsKept) {
    {
        auto db = open();
        ASSERT_TRUE(db);
        CheckedRawDb raw(dbPath());
        raw.exec("INSERT INTO user (dbId, userId, name) VALUES (1, 10, 'kept');");
        db.reset();
        ParmsDb::reset();
    }

    // The default wait policy is saved and replaced by a 10 ms busy timeout with one retry, so the
    // locked opening gives up quickly; it is restored afterwards so later tests keep the default.
    auto waitPolicy = SqliteDb::defaultWaitPolicy();
    SqliteWaitPolicy shortWait;
    shortWait.busyTimeout = std::chrono::milliseconds(10);
    shortWait.maxRetries = 1;
    shortWait.retryPause = std::chrono::milliseconds(1);
    SqliteDb::setDefaultWaitPolicy(shortWait);

    {
        CheckedRawDb locker(dbPath());
        // An exclusive transaction on another connection holds the file, so the opening must fail.
        locker.exec("BEGIN EXCLUSIVE;");
        EXPECT_FALSE(open());
        locker.exec("ROLLBACK;");
    }
    SqliteDb::setDefaultWaitPolicy(waitPolicy);
    // The failed opening left the file in place with its row intact.
    EXPECT_TRUE(std::filesystem::exists(dbPath()));

    CheckedRawDb raw(dbPath());
    EXPECT_EQ(raw.value("SELECT name FROM user WHERE dbId=1;"), "kept");
}

} // namespace ZYN::test
