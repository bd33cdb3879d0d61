/*
 * Tests the path helpers: ancestor checks, relative paths, splitting, volume-root detection,
 * Unicode normalization of names and paths, file-system detection and the running executable's
 * path. Most tests are tables run in a loop, with the inputs streamed into each failure message.
 * The expected values show that comparison works on whole elements split at '/', is case-sensitive
 * and treats a backslash as part of a name.
 */
#include "libcommon/utility/commonutility.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <QString>

#include <fstream>

namespace ZYN {

TEST(CommonUtilityPathsTest, AncestorRelations) {
    struct Case {
            SyncPath ancestor;
            SyncPath path;
            bool isSubDir;
    };
    // The expectations compare whole elements, so "/a" vs "/ab" fails because "a" is not "ab", not
    // by a string prefix. An empty ancestor contains everything, and a trailing slash on the path,
    // as in "/a/b/", still counts as inside "/a/b".
    const Case cases[] = {
            {"/a", "/a/b", true},    {"/a", "/a", true},     {"/a/b", "/a", false},
            {"/a", "/ab", false},    {"/a", "/ab/c", false}, {"/a/", "/a/b", false}, // the empty last element does not match b
            {"/A", "/a/b", false},                                                   // case-sensitive
            {"", "/a/b", true},      {"a", "a/b\\c", true},  {"/a\\b", "/a/b/c", false}, // a backslash is part of a name
            {"/a/b", "/a/b/", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CommonUtility::isSubDir(c.ancestor, c.path), c.isSubDir) << c.ancestor << " vs " << c.path;
        // isDescendantOrEqual takes its arguments in the reverse order to isSubDir and must agree
        // with it on every row.
        EXPECT_EQ(CommonUtility::isDescendantOrEqual(c.path, c.ancestor), c.isSubDir) << c.ancestor << " vs " << c.path;
    }
    // The strict form excludes equality, so "/a" is not its own strict descendant.
    EXPECT_FALSE(CommonUtility::isStrictDescendant("/a", "/a"));
    EXPECT_TRUE(CommonUtility::isStrictDescendant("/a/b", "/a"));
    EXPECT_FALSE(CommonUtility::isStrictDescendant("/ab", "/a"));
}

TEST(CommonUtilityPathsTest, RelativePathComparesWholeElements) {
    using Relation = CommonUtility::PathRelation;
    struct Case {
            SyncPath root;
            SyncPath path;
            Relation relation;
            SyncPath relative;
    };
    // Repeated and trailing slashes are ignored on both sides, so "/sync//x//y/" gives "x/y". A
    // relative root such as "sync" never matches an absolute path, and both Outside and Equal
    // yield an empty relative path.
    const Case cases[] = {
            {"/sync", "/sync/x/y", Relation::Inside, "x/y"},
            {"/sync", "/sync", Relation::Equal, ""},
            {"/sync", "/sync//", Relation::Equal, ""},
            {"/sync/", "/sync/x", Relation::Inside, "x"},
            {"/sync", "/sync//x//y/", Relation::Inside, "x/y"},
            {"/sync", "/syncx/y", Relation::Outside, ""},
            {"/a", "/ab/c", Relation::Outside, ""},
            {"/sync", "/other/sync/x", Relation::Outside, ""},
            {"/sync/deep", "/sync", Relation::Outside, ""},
            {"/sync", "/sync/x\\y", Relation::Inside, "x\\y"},
            {"", "/a/b", Relation::Inside, "a/b"},
            {"", "a/b", Relation::Inside, "a/b"},
            {"", "", Relation::Equal, ""},
            {"sync", "/sync/x", Relation::Outside, ""},
    };
    for (const auto &c : cases) {
        // Preset to "junk" so the check proves pathRelation clears the out value for Outside and
        // Equal instead of leaving it.
        SyncPath relative = "junk";
        EXPECT_EQ(CommonUtility::pathRelation(c.root, c.path, relative), c.relation) << c.root << " vs " << c.path;
        EXPECT_EQ(relative, c.relative) << c.root << " vs " << c.path;
        // relativePath must return the same path that pathRelation puts in its out parameter.
        EXPECT_EQ(CommonUtility::relativePath(c.root, c.path), c.relative) << c.root << " vs " << c.path;
    }
}

TEST(CommonUtilityPathsTest, SplitPathAndVolumeRoot) {
    struct Case {
            SyncPath path;
            std::vector<SyncName> names;
    };
    // Unlike pathRelation, splitPath keeps a trailing slash as a final empty name, while "/" and
    // the empty path give no names at all.
    const Case cases[] = {
            {"/a/b", {"a", "b"}}, {"a/b", {"a", "b"}}, {"/", {}}, {"", {}}, {"/a/b/", {"a", "b", ""}}, {"/a\\b", {"a\\b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(CommonUtility::splitPath(c.path), c.names) << c.path;

    SyncPath suggested = "x";
    // Only "/" counts as a volume root, and the suggested path is cleared when it does. The later
    // calls reuse suggested without checking it.
    EXPECT_TRUE(CommonUtility::isVolumeRoot("/", suggested));
    EXPECT_TRUE(suggested.empty());
    EXPECT_FALSE(CommonUtility::isVolumeRoot("/a", suggested));
    EXPECT_FALSE(CommonUtility::isVolumeRoot("", suggested));
    EXPECT_FALSE(CommonUtility::isVolumeRoot("a", suggested));
}

TEST(CommonUtilityPathsTest, Normalization) {
    const SyncName nfc = "\xC3\xA9";  // U+00E9
    const SyncName nfd = "e\xCC\x81"; // e + U+0301
    struct Case {
            SyncName name;
            UnicodeNormalization form;
            SyncName expected;
    };
    // Invalid UTF-8 still returns true and passes through byte for byte, whatever form was
    // requested.
    const Case cases[] = {
            {nfd, UnicodeNormalization::NFC, nfc},
            {nfc, UnicodeNormalization::NFD, nfd},
            {nfc, UnicodeNormalization::NFC, nfc},
            {"", UnicodeNormalization::NFC, ""},
            {"plain", UnicodeNormalization::NFD, "plain"},
            {"bad\xFF\xC3", UnicodeNormalization::NFC, "bad\xFF\xC3"}, // invalid UTF-8 stays as it is
            {"e\xCC\x81\xFF", UnicodeNormalization::NFC, "e\xCC\x81\xFF"},
    };
    for (const auto &c : cases) {
        SyncName result = "junk";
        EXPECT_TRUE(CommonUtility::normalizedSyncName(c.name, result, c.form));
        EXPECT_EQ(result, c.expected);
    }
    // Round trips.
    SyncName there;
    SyncName back;
    const SyncName mixed = "Ma\xCC\x88rz \xC3\xA9t\xC3\xA9";
    ASSERT_TRUE(CommonUtility::normalizedSyncName(mixed, there, UnicodeNormalization::NFD));
    // Going to NFD and then back to NFC must equal a direct NFC conversion of the same mixed
    // string.
    ASSERT_TRUE(CommonUtility::normalizedSyncName(there, back, UnicodeNormalization::NFC));
    SyncName direct;
    ASSERT_TRUE(CommonUtility::normalizedSyncName(mixed, direct, UnicodeNormalization::NFC));
    EXPECT_EQ(back, direct);

    // The set holds each distinct form once, so a name with no composed characters yields a single
    // entry.
    EXPECT_EQ(CommonUtility::computeSyncNameNormalizations(nfc), (std::unordered_set<SyncName>{nfc, nfd}));
    EXPECT_EQ(CommonUtility::computeSyncNameNormalizations("abc"), (std::unordered_set<SyncName>{"abc"}));
    EXPECT_EQ(CommonUtility::computePathNormalizations(SyncPath("a") / nfc),
              (std::unordered_set<SyncName>{"a/" + nfc, "a/" + nfd}));
    EXPECT_EQ(CommonUtility::computePathNormalizations("a/b"), (std::unordered_set<SyncName>{"a/b"}));
    EXPECT_EQ(CommonUtility::computePathNormalizations(""), (std::unordered_set<SyncName>{""}));
    // Each element's forms combine independently: two accented elements give 2 × 2 = 4 paths.
    EXPECT_EQ(CommonUtility::computePathNormalizations("/" + nfc + "/" + nfd).size(), 4u);
}

TEST(CommonUtilityPathsTest, FileSystems) {
    const test::TempDir dir;
    const std::string name = CommonUtility::fileSystemName(dir.path());
    EXPECT_FALSE(name.empty());
    // A path that does not exist yet lies on its nearest existing ancestor's volume.
    EXPECT_EQ(CommonUtility::fileSystemName(dir.path() / "not/yet"), name);
    // The cached variant returns the name upper-cased, so "proc" becomes "PROC". It also resolves
    // a missing path through an existing ancestor.
    EXPECT_EQ(CommonUtility::fileSystemNameCached(dir.path() / "x"), CommonUtility::toUpper(name));
    EXPECT_EQ(CommonUtility::fileSystemName("/proc/self"), "proc");
    EXPECT_EQ(CommonUtility::fileSystemNameCached("/proc"), "PROC");
    EXPECT_FALSE(CommonUtility::isFAT("/proc"));
    EXPECT_FALSE(CommonUtility::isNTFS("/proc"));
    EXPECT_FALSE(CommonUtility::isAPFS(dir.path()));
    EXPECT_TRUE(CommonUtility::isFileSystemSupported(dir.path()));
    EXPECT_EQ(CommonUtility::maxPathLength(), 4096u);

    const int64_t freeSpace = CommonUtility::freeDiskSpace(QString::fromStdString(dir.path().string()));
    EXPECT_GE(freeSpace, 0);
    // -1 marks a path whose free space cannot be read; a real directory gives zero or more.
    EXPECT_EQ(CommonUtility::freeDiskSpace(QString::fromStdString((dir.path() / "missing").string())), -1);
}

TEST(CommonUtilityPathsTest, ApplicationFilePath) {
    const SyncPath exe = CommonUtility::applicationFilePath();
    EXPECT_TRUE(exe.is_absolute());
    // The test binary's own file name, which shows the result is the running executable and not
    // the working directory.
    EXPECT_EQ(exe.filename(), "test_common");
}

} // namespace ZYN
