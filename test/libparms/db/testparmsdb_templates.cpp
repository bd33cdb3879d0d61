/*
 * Checks how ParmsDb reads the default exclusion list file and how it merges default and user
 * patterns in the exclusion_template table. Each fixture test writes a list with writeExcludeList,
 * opens a ParmsDb, and then inspects the table through a separate CheckedRawDb connection on the
 * same file, using templates() to get rows in a fixed order. The tests cover line splitting,
 * refreshing the defaults from the file, replacing one list while the other stays, single-row
 * writes, and rollback when a trigger refuses a row. The last test runs outside the fixture: it
 * finds the lists copied next to the build and checks that they load without blank, padded or
 * repeated lines.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/exclusiontemplate.h"

#include <unistd.h>

#include <set>

namespace ZYN::test {

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Values come back as text, so warning and def read as "0" or "1". Sorting by def DESC and then by
// template puts defaults first, each group in alphabetical order, which every expected Rows
// literal below relies on.
Rows templates(CheckedRawDb &raw) {
    return raw.rows("SELECT template, warning, def FROM exclusion_template ORDER BY def DESC, template;");
}

} // namespace

TEST_F(ParmsDbTest, ListFileIsReadLineByLine) {
    struct Case {
            std::string name;
            std::string content;
            std::vector<std::string> lines;
    };
    // Only "\n" ends a line, and a "\r" directly before it is dropped. A "\r" elsewhere and all
    // other whitespace are kept, and a blank line gives an empty pattern.
    const std::vector<Case> cases = {
            {"line feeds", "a\nb\n", {"a", "b"}},
            {"carriage returns dropped", "a\r\nb\r\n", {"a", "b"}},
            {"last line without line feed", "a\nb", {"a", "b"}},
            {"spaces kept", " a \nb\t\n", {" a ", "b\t"}},
            {"blank line is a pattern", "a\n\nb\n", {"a", "", "b"}},
            {"lone carriage return inside kept", "a\rb\n", {"a\rb"}},
            {"empty file", "", {}},
    };
    for (const auto &c : cases) {
        writeExcludeList(c.content);
        // Seeded with "stale" to show that the call replaces the vector's content rather than
        // appending to it.
        std::vector<std::string> lines{"stale"};
        EXPECT_TRUE(ParmsDb::getDefaultExclusionTemplatesFromFile(ParmsDb::excludeListFileName, lines)) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
    }

    std::vector<std::string> lines{"stale"};
    // A missing file makes the call return false, and the vector is still cleared.
    EXPECT_FALSE(ParmsDb::getDefaultExclusionTemplatesFromFile(dir() / "missing.lst", lines));
    EXPECT_TRUE(lines.empty());
}

TEST_F(ParmsDbTest, DefaultsFollowTheListFile) {
    writeExcludeList("b\nc\nd\n");
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    raw.exec("INSERT INTO exclusion_template VALUES ('user*', 1, 0);"
             "INSERT INTO exclusion_template VALUES ('shared', 1, 0);");

    // Carriage returns, trailing spaces, a duplicate, and a pattern the user already had.
    writeExcludeList("a\r\nb\r\nc \r\na\r\nshared\r\n");
    // "a" is stored once and "c " keeps its space, because only the "\r" is stripped. "d" goes
    // because the file no longer lists it. "shared" becomes a default with warning 0, and "user*"
    // is left as it was.
    ASSERT_TRUE(db->updateExclusionTemplates());
    const Rows expected = {{"a", "0", "1"}, {"b", "0", "1"}, {"c ", "0", "1"}, {"shared", "0", "1"}, {"user*", "1", "0"}};
    EXPECT_EQ(templates(raw), expected);

    // Running the update again with the same file must leave the table as it is.
    ASSERT_TRUE(db->updateExclusionTemplates());
    EXPECT_EQ(templates(raw), expected);

    writeExcludeList("");
    // An empty list removes every default but keeps the user rows.
    ASSERT_TRUE(db->updateExclusionTemplates());
    EXPECT_EQ(templates(raw), (Rows{{"user*", "1", "0"}}));
}

TEST_F(ParmsDbTest, MissingListFileChangesNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    const Rows before = templates(raw);
    std::filesystem::remove(dir() / ParmsDb::excludeListFileName);
    // Without the file, the update reports failure and keeps the current defaults rather than
    // wiping them.
    EXPECT_FALSE(db->updateExclusionTemplates());
    EXPECT_EQ(templates(raw), before);
}

TEST_F(ParmsDbTest, ReplacingOneListKeepsTheOther) {
    writeExcludeList("*.tmp\n.DS_Store\n");
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    raw.exec("INSERT INTO exclusion_template VALUES ('old', 0, 0);");

    // A user pattern equal to a default, or listed twice, is stored once.
    const std::vector<ExclusionTemplate> userList = {
            ExclusionTemplate("new1", true, false), ExclusionTemplate("*.tmp", true, false),
            ExclusionTemplate("new2", false, false), ExclusionTemplate("new1", false, false)};
    // The first argument false replaces the user patterns only. "old" is removed, "*.tmp" stays a
    // single default row with warning 0, and the duplicate "new1" keeps the warning of its first
    // entry, true.
    ASSERT_TRUE(db->updateAllExclusionTemplates(false, userList));
    EXPECT_EQ(templates(raw), (Rows{{"*.tmp", "0", "1"}, {".DS_Store", "0", "1"}, {"new1", "1", "0"}, {"new2", "0", "0"}}));

    // The first argument true replaces the defaults instead. "*.tmp" goes, ".DS_Store" takes the
    // given warning 1, and the user rows stay.
    ASSERT_TRUE(db->updateAllExclusionTemplates(true, {ExclusionTemplate(".DS_Store", true, true)}));
    EXPECT_EQ(templates(raw), (Rows{{".DS_Store", "1", "1"}, {"new1", "1", "0"}, {"new2", "0", "0"}}));

    // An empty user list removes all user rows.
    ASSERT_TRUE(db->updateAllExclusionTemplates(false, {}));
    EXPECT_EQ(templates(raw), (Rows{{".DS_Store", "1", "1"}}));
}

TEST_F(ParmsDbTest, SingleTemplateWrites) {
    writeExcludeList("*.tmp\n");
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());

    bool constraintError = false;
    // The table's key is the template text, so inserting a pattern that already exists as a
    // default fails and sets constraintError.
    ASSERT_TRUE(db->insertExclusionTemplate(ExclusionTemplate("mine", false, false), constraintError));
    EXPECT_FALSE(db->insertExclusionTemplate(ExclusionTemplate("*.tmp", true, false), constraintError));
    EXPECT_TRUE(constraintError);

    bool found = false;
    ASSERT_TRUE(db->updateExclusionTemplate(ExclusionTemplate("mine", true, false), found));
    EXPECT_TRUE(found);
    // An update of an absent template still returns true; only found tells that no row matched.
    // The same holds for the repeated delete below.
    ASSERT_TRUE(db->updateExclusionTemplate(ExclusionTemplate("absent", true, false), found));
    EXPECT_FALSE(found);
    EXPECT_EQ(templates(raw), (Rows{{"*.tmp", "0", "1"}, {"mine", "1", "0"}}));

    ASSERT_TRUE(db->deleteExclusionTemplate("mine", found));
    EXPECT_TRUE(found);
    ASSERT_TRUE(db->deleteExclusionTemplate("mine", found));
    EXPECT_FALSE(found);
}

// A statement that fails part-way undoes what the same call already changed.
TEST_F(ParmsDbTest, FailedTemplateUpdatesRollBack) {
    writeExcludeList("a\nb\n");
    auto db = open();
    ASSERT_TRUE(db);
    CheckedRawDb raw(dbPath());
    raw.exec("INSERT INTO exclusion_template VALUES ('old', 1, 0);"
             "CREATE TRIGGER refuse BEFORE INSERT ON exclusion_template WHEN NEW.template='boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const Rows before = templates(raw);

    // "old" would already have been removed and "new" inserted when "boom" is refused, so an
    // unchanged table shows that the whole call was undone.
    EXPECT_FALSE(db->updateAllExclusionTemplates(
            false, {ExclusionTemplate("new", false, false), ExclusionTemplate("boom", false, false)}));
    EXPECT_EQ(templates(raw), before);

    // "a" would be deleted and "c" inserted before the refused line.
    writeExcludeList("b\nc\nboom\n");
    EXPECT_FALSE(db->updateExclusionTemplates());
    EXPECT_EQ(templates(raw), before);

    // The connection is usable afterwards.
    raw.exec("DROP TRIGGER refuse;");
    // Once the trigger is gone, the same file applies: "a" is deleted, "c" and "boom" become
    // defaults, and the user row "old" stays.
    EXPECT_TRUE(db->updateExclusionTemplates());
    EXPECT_EQ(templates(raw), (Rows{{"b", "0", "1"}, {"boom", "0", "1"}, {"c", "0", "1"}, {"old", "1", "0"}}));
}

// The lists shipped with the program must load as they are: one pattern a line, no blank, padded or repeated line.
TEST(ShippedExcludeListsTest, AreCleanLists) {
    char buffer[4096] = {};
    // readlink does not add a terminating null, so one byte is kept spare and length bounds the
    // string built below.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(length, 0);
    // The build copies them to <build>/bin; the test program lives somewhere below <build>.
    std::filesystem::path folder = std::filesystem::path(std::string(buffer, static_cast<size_t>(length))).parent_path();
    std::filesystem::path binFolder;
    // Walks up from the test program's folder toward the root, stopping at the first folder whose
    // bin holds the main list.
    for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "bin" / ParmsDb::excludeListFileName)) {
            binFolder = folder / "bin";
            break;
        }
    }
    ASSERT_FALSE(binFolder.empty());

    // Both shipped lists are read with the same parser that the program uses for its defaults.
    for (const char *name : {ParmsDb::excludeListFileName, ParmsDb::cumuloExcludeListFileName}) {
        std::vector<std::string> lines;
        ASSERT_TRUE(ParmsDb::getDefaultExclusionTemplatesFromFile(binFolder / name, lines)) << name;
        EXPECT_FALSE(lines.empty()) << name;
        std::set<std::string> seen;
        for (const auto &line : lines) {
            EXPECT_FALSE(line.empty()) << name;
            // Skipping the empty line keeps front() and back() below from being called on an empty
            // string.
            if (line.empty()) continue;
            EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos) << name << ": " << line;
            EXPECT_NE(line.back(), ' ') << name << ": " << line;
            EXPECT_NE(line.front(), ' ') << name << ": " << line;
            EXPECT_TRUE(seen.insert(line).second) << name << " repeats " << line;
        }
    }
}

} // namespace ZYN::test
