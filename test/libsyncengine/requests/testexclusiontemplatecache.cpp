/*
 * Tests ExclusionTemplateCache over a settings database that the fixture seeds with four default
 * templates. The cache matches the last element of a path against the default list and the user
 * list. It reports through warning whether a user template that asks for one matched. User lists
 * go to the database and are read back after a reset. When the write fails, both the cached list
 * and the stored rows stay as they were, and a user template equal to a default is kept only once.
 */
#include "cachetestsupport.h"

#include "libparms/db/parmsdb.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZYN {

namespace {

// Lists are compared by template text alone.
std::vector<std::string> texts(const std::vector<ExclusionTemplate> &templates) {
    std::vector<std::string> result;
    for (const auto &exclusionTemplate : templates) result.push_back(exclusionTemplate.templ());
    return result;
}

class ExclusionTemplateCacheTest : public testing::Test {
    protected:
        // Each test gets its own database whose default list holds these four templates.
        test::ParmsDbFixture _parms{{"desktop.ini", "*.tmp", "~$*", ".~lock.*#"}};
};

} // namespace

TEST_F(ExclusionTemplateCacheTest, TestsTheLastElementOfThePathAgainstBothLists) {
    ASSERT_TRUE(_parms.opened());
    // The user list is written to the table before the cache first exists, so the first instance
    // has to load it.
    ASSERT_TRUE(ParmsDb::instance()->updateAllExclusionTemplates(false, {ExclusionTemplate("*.bak", true, false)}));
    const auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);

    struct Case {
            std::string path;
            bool excluded;
            bool warning;
    };
    const std::vector<Case> cases = {
            {"desktop.ini", true, false},
            {"folder/sub/desktop.ini", true, false},
            {"desktop.ini/notes.txt", false, false}, // a folder that matches does not exclude its content here
            {"folder/Desktop.ini", false, false},
            {"a/b.tmp", true, false},
            {"~$report.docx", true, false},
            {".~lock.report.odt#", true, false},
            {"old.bak", true, true},
            {"notes.txt", false, false},
    };
    for (const auto &c : cases) {
        // warning starts opposite the expected value, which shows that isExcluded writes it in
        // both the true and the false case.
        bool warning = !c.warning;
        EXPECT_EQ(cache->isExcluded(SyncPath(c.path), warning), c.excluded) << c.path;
        EXPECT_EQ(warning, c.warning) << c.path;
        // The overload without a warning output gives the same answer.
        EXPECT_EQ(cache->isExcluded(SyncPath(c.path)), c.excluded) << c.path;
    }
}

TEST_F(ExclusionTemplateCacheTest, UpdateStoresTheUserListAndAReloadReadsItBack) {
    ASSERT_TRUE(_parms.opened());
    auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    // *.bak is in neither list yet.
    EXPECT_FALSE(cache->isExcluded(SyncPath("draft.bak")));

    const std::vector<ExclusionTemplate> userList = {ExclusionTemplate("*.bak", true, false),
                                                     ExclusionTemplate("caf" + test::nfcE, false, false)};
    ASSERT_EQ(cache->update(false, userList), ExitCode::Ok);
    EXPECT_TRUE(cache->isExcluded(SyncPath("draft.bak")));
    // The template stored in composed form also excludes the name in decomposed form.
    EXPECT_TRUE(cache->isExcluded(SyncPath("caf" + test::nfdE)));
    EXPECT_EQ(texts(cache->exclusionTemplates(false)), texts(userList));

    // Dropping the instance makes the next one load both lists from the database.
    ExclusionTemplateCache::reset();
    cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_EQ(texts(cache->exclusionTemplates(false)), texts(userList));
    // The defaults come back in list-file order.
    EXPECT_EQ(texts(cache->exclusionTemplates(true)), (std::vector<std::string>{"desktop.ini", "*.tmp", "~$*", ".~lock.*#"}));
    bool warning = false;
    EXPECT_TRUE(cache->isExcluded(SyncPath("draft.bak"), warning));
    EXPECT_TRUE(warning);

    // An empty list leaves only the defaults, in memory and in the table.
    ASSERT_EQ(cache->update(false, {}), ExitCode::Ok);
    EXPECT_FALSE(cache->isExcluded(SyncPath("draft.bak")));
    EXPECT_TRUE(cache->isExcluded(SyncPath("desktop.ini")));
    std::vector<ExclusionTemplate> stored;
    ASSERT_TRUE(ParmsDb::instance()->selectAllExclusionTemplates(false, stored));
    // The user table is left with no rows.
    EXPECT_TRUE(stored.empty());
}

TEST_F(ExclusionTemplateCacheTest, FailedUpdateChangesNothing) {
    ASSERT_TRUE(_parms.opened());
    const auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->update(false, {ExclusionTemplate("*.bak", false, false)}), ExitCode::Ok);

    // A trigger created on a second connection aborts every insert into the table, so the update's
    // write fails.
    ASSERT_TRUE(test::execSql(_parms.dbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON exclusion_template "
                                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    EXPECT_EQ(cache->update(false, {ExclusionTemplate("*.old", false, false)}), ExitCode::DbError);

    // The cache still holds *.bak and has not applied *.old. The table also keeps *.bak, so the
    // failed write removed nothing.
    EXPECT_EQ(texts(cache->exclusionTemplates(false)), std::vector<std::string>{"*.bak"});
    EXPECT_TRUE(cache->isExcluded(SyncPath("draft.bak")));
    EXPECT_FALSE(cache->isExcluded(SyncPath("draft.old")));
    std::vector<ExclusionTemplate> stored;
    ASSERT_TRUE(ParmsDb::instance()->selectAllExclusionTemplates(false, stored));
    EXPECT_EQ(texts(stored), std::vector<std::string>{"*.bak"});
}

TEST_F(ExclusionTemplateCacheTest, UserTemplateEqualToADefaultIsHeldOnce) {
    ASSERT_TRUE(_parms.opened());
    const auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    // The caller's def flag is not trusted: a user list stays a user list.
    ASSERT_EQ(cache->update(false, {ExclusionTemplate("*.tmp", true, true), ExclusionTemplate("*.bak", true, true)}),
              ExitCode::Ok);

    // *.tmp, already a default, is dropped from the user list, and only *.bak is kept.
    EXPECT_EQ(texts(cache->exclusionTemplates(false)), std::vector<std::string>{"*.bak"});
    bool warning = true;
    EXPECT_TRUE(cache->isExcluded(SyncPath("x.tmp"), warning));
    EXPECT_FALSE(warning); // the default template answers

    std::vector<ExclusionTemplate> stored;
    ASSERT_TRUE(ParmsDb::instance()->selectAllExclusionTemplates(false, stored));
    EXPECT_EQ(texts(stored), std::vector<std::string>{"*.bak"});
    ASSERT_TRUE(ParmsDb::instance()->selectAllExclusionTemplates(true, stored));
    // The default table keeps its four rows; the user's *.tmp did not join it.
    EXPECT_EQ(stored.size(), 4U);
}

TEST(ExclusionTemplateCacheNoDbTest, NoCacheWithoutSettingsDatabase) {
    // No fixture opened a settings database, so instance returns no cache.
    EXPECT_FALSE(ExclusionTemplateCache::instance());
}

} // namespace ZYN
