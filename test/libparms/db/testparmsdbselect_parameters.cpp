/*
 * Tests reading the single settings row, the exclusion templates and the migrated selective-sync
 * entries. expectSameSettings compares every setting field by field and is shared by the default
 * and round-trip tests. Raw writes through CheckedRawDb plant values the writer cannot produce. A
 * select that finds a row overwrites the record it is given, a missing row leaves the record as it
 * was, and list selects replace any elements already in the vector.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/exclusiontemplate.h"
#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/parameters.h"

#include <algorithm>

namespace ZYN::test {
namespace {

class ParmsDbParametersSelectTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
        }

        std::shared_ptr<ParmsDb> _db;
};

// Comparing field by field gives a named failure for each setting. The dialog geometry is a
// pointer, so presence is compared first and contents only when both sides are set.
void expectSameSettings(const Parameters &actual, const Parameters &expected) {
    EXPECT_EQ(actual.language(), expected.language());
    EXPECT_EQ(actual.monoIcons(), expected.monoIcons());
    EXPECT_EQ(actual.autoStart(), expected.autoStart());
    EXPECT_EQ(actual.moveToTrash(), expected.moveToTrash());
    EXPECT_EQ(actual.notificationsDisabled(), expected.notificationsDisabled());
    EXPECT_EQ(actual.useLog(), expected.useLog());
    EXPECT_EQ(actual.logLevel(), expected.logLevel());
    EXPECT_EQ(actual.extendedLog(), expected.extendedLog());
    EXPECT_EQ(actual.purgeOldLogs(), expected.purgeOldLogs());
    EXPECT_EQ(actual.proxyConfig(), expected.proxyConfig());
    EXPECT_EQ(actual.darkTheme(), expected.darkTheme());
    EXPECT_EQ(actual.updateFileAvailable(), expected.updateFileAvailable());
    EXPECT_EQ(actual.updateTargetVersion(), expected.updateTargetVersion());
    EXPECT_EQ(actual.updateTargetVersionString(), expected.updateTargetVersionString());
    EXPECT_EQ(actual.autoUpdateAttempted(), expected.autoUpdateAttempted());
    EXPECT_EQ(actual.seenVersion(), expected.seenVersion());
    EXPECT_EQ(static_cast<bool>(actual.dialogGeometry()), static_cast<bool>(expected.dialogGeometry()));
    if (actual.dialogGeometry() && expected.dialogGeometry()) {
        EXPECT_EQ(*actual.dialogGeometry(), *expected.dialogGeometry());
    }
    EXPECT_EQ(actual.maxAllowedCpu(), expected.maxAllowedCpu());
    EXPECT_EQ(actual.uploadSessionParallelJobs(), expected.uploadSessionParallelJobs());
    EXPECT_EQ(actual.distributionChannel(), expected.distributionChannel());
    EXPECT_EQ(actual.sentryEnabled(), expected.sentryEnabled());
    EXPECT_EQ(actual.matomoEnabled(), expected.matomoEnabled());
}

TEST_F(ParmsDbParametersSelectTest, ANewDatabaseReadsBackTheDefaults) {
    Parameters parameters;
    // Preset to a non-default value so the comparison shows the select overwrote it.
    parameters.setMaxAllowedCpu(99);
    bool found = false;
    ASSERT_TRUE(_db->selectParameters(parameters, found));
    ASSERT_TRUE(found);
    Parameters expected;
    expected.setExtendedLog(true); // the test database stores it on
    expectSameSettings(parameters, expected);
}

TEST_F(ParmsDbParametersSelectTest, EveryFieldRoundTripsThroughTheWriter) {
    // Each setting is moved off its default, so a field that the writer or reader skips shows up
    // as a mismatch.
    Parameters stored;
    stored.setLanguage(Language::German);
    stored.setMonoIcons(true);
    stored.setAutoStart(false);
    stored.setMoveToTrash(false);
    stored.setNotificationsDisabled(NotificationsDisabled::ThreeDays);
    stored.setUseLog(false);
    stored.setLogLevel(LogLevel::Warning);
    stored.setExtendedLog(true);
    stored.setPurgeOldLogs(false);
    stored.setProxyConfig(ProxyConfig(ProxyType::HTTP, "proxy.example.org", 3128, true, "ann", "proxy-key"));
    stored.setDarkTheme(true);
    stored.setUpdateFileAvailable("/tmp/setup");
    stored.setUpdateTargetVersion("3.9.0");
    stored.setUpdateTargetVersionString("3.9.0 (build 7)");
    stored.setAutoUpdateAttempted(true);
    stored.setSeenVersion("3.8.5");
    std::vector<char> geometry(300);
    // 300 bytes counting up from zero include an embedded zero byte and run past the 256 values a
    // char holds. This checks that the geometry is read as a binary blob, not as text.
    for (size_t i = 0; i < geometry.size(); ++i) geometry[i] = static_cast<char>(i);
    stored.setDialogGeometry(std::make_shared<std::vector<char>>(geometry));
    stored.setMaxAllowedCpu(25);
    stored.setUploadSessionParallelJobs(6);
    stored.setDistributionChannel(VersionChannel::Beta);
    stored.setSentryEnabled(true);
    stored.setMatomoEnabled(true);
    bool found = false;
    ASSERT_TRUE(_db->updateParameters(stored, found));
    ASSERT_TRUE(found);

    // Reopening checks that the values were written to the file, not only made visible through the
    // first handle.
    reopen(_db);
    Parameters read;
    ASSERT_TRUE(_db->selectParameters(read, found));
    ASSERT_TRUE(found);
    expectSameSettings(read, stored);
    ASSERT_TRUE(read.dialogGeometry());
    EXPECT_EQ(read.dialogGeometry()->size(), 300u);
}

TEST_F(ParmsDbParametersSelectTest, RawValuesAndUnreadColumns) {
    CheckedRawDb raw(dbPath());
    // language 9 is outside the enumeration, proxyNeedsAuth 2 is a non-zero flag, and an empty
    // blob stands for no geometry. The last five columns are written, but none of them is checked.
    raw.exec("UPDATE parameters SET language=9, proxyNeedsAuth=2, uploadSessionParallelJobs=-1, dialogGeometry=x'', "
             "syncHiddenFiles=5, useBigFolderSizeLimit=5, bigFolderSizeLimit=5, showShortcuts=5, jobPoolCapacityFactor=5;");
    Parameters parameters;
    // A one-byte geometry is preset, so the empty stored blob must reset the pointer to null.
    parameters.setDialogGeometry(std::make_shared<std::vector<char>>(1, 'x'));
    bool found = false;
    ASSERT_TRUE(_db->selectParameters(parameters, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(toInt(parameters.language()), 9);
    EXPECT_TRUE(parameters.proxyConfig().needsAuth());
    EXPECT_EQ(parameters.uploadSessionParallelJobs(), -1);
    EXPECT_FALSE(parameters.dialogGeometry());
}

TEST_F(ParmsDbParametersSelectTest, NoRowLeavesTheRecordAsBuilt) {
    CheckedRawDb raw(dbPath());
    // Removing the only settings row makes selectParameters report found as false.
    raw.exec("DELETE FROM parameters;");
    Parameters parameters;
    parameters.setMaxAllowedCpu(12);
    // found is preset to true so the call must clear it. The preset CPU value shows that the
    // record is left as built.
    bool found = true;
    ASSERT_TRUE(_db->selectParameters(parameters, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(parameters.maxAllowedCpu(), 12);
}

// Sorted so the comparisons ignore the order in which the templates come back.
std::vector<std::string> patternsOf(std::vector<ExclusionTemplate> templates) {
    std::vector<std::string> patterns;
    for (const auto &templ : templates) patterns.push_back(templ.templ());
    std::sort(patterns.begin(), patterns.end());
    return patterns;
}

TEST_F(ParmsDbParametersSelectTest, TemplatesByKindCarryTheirFlagsAndComplexity) {
    // Defaults come from the list file of the fixture: "*.tmp" and ".DS_Store".
    CheckedRawDb raw(dbPath());
    raw.exec("INSERT INTO exclusion_template (template, warning, def) VALUES ('a*b', 2, 0), ('notes', 0, 0);");

    // The stale element must be gone after the select, which replaces the list.
    std::vector<ExclusionTemplate> defaults{ExclusionTemplate("stale", false, false)};
    ASSERT_TRUE(_db->selectAllExclusionTemplates(true, defaults));
    EXPECT_EQ(patternsOf(defaults), (std::vector<std::string>{"*.tmp", ".DS_Store"}));
    for (const auto &templ : defaults) EXPECT_TRUE(templ.def());

    std::vector<ExclusionTemplate> user{ExclusionTemplate("stale", false, false)};
    ASSERT_TRUE(_db->selectAllExclusionTemplates(false, user));
    ASSERT_EQ(patternsOf(user), (std::vector<std::string>{"a*b", "notes"}));
    for (const auto &templ : user) {
        EXPECT_FALSE(templ.def());
        // warning was stored as 2 for a*b and 0 for notes, so a non-zero value reads as true.
        EXPECT_EQ(templ.warning(), templ.templ() == "a*b");
    }

    std::vector<ExclusionTemplate> all{ExclusionTemplate("stale", false, false)};
    ASSERT_TRUE(_db->selectAllExclusionTemplates(all));
    ASSERT_EQ(all.size(), 4u);
    for (const auto &templ : all) {
        EXPECT_EQ(templ.def(), templ.templ() == "*.tmp" || templ.templ() == ".DS_Store") << templ.templ();
        // The raw rows set no complexity, so each read template must carry what complexityOf gives
        // for its pattern.
        EXPECT_EQ(templ.complexity(), ExclusionTemplate::complexityOf(templ.templ())) << templ.templ();
    }
    const auto tmp = std::find_if(all.begin(), all.end(), [](const auto &t) { return t.templ() == "*.tmp"; });
    ASSERT_NE(tmp, all.end());
    EXPECT_EQ(tmp->complexity(), ExclusionTemplateComplexity::Simple);
}

TEST_F(ParmsDbParametersSelectTest, MigratedSelectiveSyncEntriesAsStored) {
    // The prefilled entry must be cleared when the select runs on an empty table.
    std::vector<MigrationSelectiveSync> entries{MigrationSelectiveSync(9, SyncPath("/stale"), SyncNodeType::WhiteList)};
    ASSERT_TRUE(_db->selectAllMigrationSelectiveSync(entries));
    EXPECT_TRUE(entries.empty());

    ASSERT_TRUE(
            _db->insertMigrationSelectiveSync(MigrationSelectiveSync(3, SyncPath("Documents/Café"), SyncNodeType::BlackList)));
    CheckedRawDb raw(dbPath());
    // A raw row with a NULL path and type 9, which must read back as an empty path and the raw
    // integer.
    raw.exec("INSERT INTO migration_selectivesync (syncDbId, path, type) VALUES (4, NULL, 9);");
    ASSERT_TRUE(_db->selectAllMigrationSelectiveSync(entries));
    ASSERT_EQ(entries.size(), 2u);
    // Sorted by sync id because the order of the select's results is not asserted.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.syncDbId() < b.syncDbId(); });
    EXPECT_EQ(entries[0], MigrationSelectiveSync(3, SyncPath("Documents/Café"), SyncNodeType::BlackList));
    EXPECT_EQ(entries[1].path(), SyncPath());
    EXPECT_EQ(toInt(entries[1].type()), 9);
}

} // namespace
} // namespace ZYN::test
