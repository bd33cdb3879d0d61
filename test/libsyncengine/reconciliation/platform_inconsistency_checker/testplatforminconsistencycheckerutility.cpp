/*
 * Tests the file-name rules of the platform inconsistency checker as they hold on Linux. It covers
 * forbidden characters, reserved names, the 255-byte name limit and the 4096-byte path limit,
 * whitespace-only names, percent-encoding of backslashes, and replacement names carrying a
 * conflict, orphan or blacklisted suffix. It also covers moving a local file aside under such a
 * name, probing a folder for case insensitivity, and clash keys that compare names after Unicode
 * normalization and optional case folding. The name checks go through the shared instance, while
 * renameLocalFile, probeCaseInsensitiveVolume and clashKey are called as static members.
 */
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerutility.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace ZYN {
namespace {

using NameRules = PlatformInconsistencyCheckerUtility;

std::shared_ptr<NameRules> rules() {
    return NameRules::instance();
}

// One row of the name table: the name and the expected answer of each of the four checks, with
// `what` labelling the row in failure output.
struct NameCase {
        const char *what;
        SyncName name;
        bool forbiddenChar;
        bool reserved;
        bool tooLong;
        bool onlySpaces;
};

TEST(PlatformNameRules, LinuxNameTable) {
    SyncName twoByte;
    for (int i = 0; i < 128; ++i) twoByte += "\xC3\xA9"; // 128 x 'é' = 256 bytes
    // On Linux only NUL and slash are forbidden, and only "." and ".." are reserved. Length counts
    // bytes, not characters: 128 two-byte characters make 256 bytes, one over the limit. The NUL
    // row passes an explicit length of 3, because the string constructor would otherwise stop at
    // the NUL and give just "a".
    const NameCase cases[] = {
            {"plain", "report.docx", false, false, false, false},
            {"NUL inside", SyncName("a\0b", 3), true, false, false, false},
            {"slash", "a/b", true, false, false, false},
            {"Windows-only characters are fine", "a:b*c?\"<>|\\", false, false, false, false},
            {"control character is fine", "x\x07", false, false, false, false},
            {"Windows device names are fine", "CON", false, false, false, false},
            {"trailing dot is fine", "a.", false, false, false, false},
            {"only dots beyond two are fine", "...", false, false, false, false},
            {"dot", ".", false, true, false, false},
            {"dot dot", "..", false, true, false, false},
            {"255 bytes", SyncName(255, 'a'), false, false, false, false},
            {"256 bytes", SyncName(256, 'a'), false, false, true, false},
            {"128 two-byte characters", twoByte, false, false, true, false},
            {"three spaces", "   ", false, false, false, true},
            {"tab and space", "\t ", false, false, false, true},
            {"leading spaces only", "  a", false, false, false, false},
    };
    for (const auto &c : cases) {
        // Each failure is labelled with its row's description, so a wrong answer names the case
        // that broke.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rules()->nameHasForbiddenChars(c.name), c.forbiddenChar);
        EXPECT_EQ(rules()->checkReservedNames(c.name), c.reserved);
        EXPECT_EQ(rules()->nameIsTooLong(c.name), c.tooLong);
        EXPECT_EQ(rules()->nameHasOnlySpaces(c.name), c.onlySpaces);
    }
}

TEST(PlatformNameRules, PathLengthBoundaryIsFourKilobytes) {
    // 4096 bytes is still allowed and one byte more is too long.
    EXPECT_FALSE(rules()->pathIsTooLong(4096));
    EXPECT_TRUE(rules()->pathIsTooLong(4097));
}

TEST(PlatformNameRules, BackslashesArePercentEncoded) {
    SyncName newName;
    // Each backslash becomes "%5c", so the three-part name gains two encodings.
    EXPECT_TRUE(rules()->fixNameWithBackslash("a\\b\\c", newName));
    EXPECT_EQ(newName, "a%5cb%5cc");

    newName.clear();
    // A name that is already encoded holds no backslash: the call answers false and leaves newName
    // untouched.
    EXPECT_FALSE(rules()->fixNameWithBackslash("x%5cy", newName));
    EXPECT_TRUE(newName.empty());
}

struct NewNameCase {
        const char *what;
        SyncName name;
        const char *pattern; // the suffix stands for "_conflict_<date>_<time>_<10 characters>"
};

TEST(PlatformNameRules, ReplacementNamesKeepTheExtensionAndTheEnding) {
    // Matches the date as 8 digits, the time as 6 digits and then 10 letters or digits.
    const std::string suffix = "_conflict_[0-9]{8}_[0-9]{6}_[0-9A-Za-z]{10}";
    const NewNameCase cases[] = {
            {"extension after the suffix", "report.docx", "report{S}\\.docx"},
            {"last dot only", "archive.tar.gz", "archive\\.tar{S}\\.gz"},
            {"leading dot is no extension", ".profile", "\\.profile{S}"},
            {"trailing dot stays inside", "notes.", "notes\\.{S}"},
            {"trailing space stays inside", "memo ", "memo {S}"},
            {"no extension", "folder", "folder{S}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string pattern = c.pattern;
        pattern.replace(pattern.find("{S}"), 3, suffix);
        // The whole result must match the pattern, so the answer is the new file name alone,
        // without the "dir" parent.
        const SyncName newName = rules()->generateNewValidName(SyncPath("dir") / c.name, RenameSuffix::Conflict);
        EXPECT_TRUE(std::regex_match(newName, std::regex(pattern))) << newName;
    }
}

TEST(PlatformNameRules, LongReplacementNameIsCutToNameMaxWithoutSplittingACharacter) {
    const SyncName plain(300, 'a');
    // The suffix "_orphan_" plus date, time and code takes 8+8+1+6+1+10 = 34 bytes, so the
    // 300-byte stem is cut to 221 bytes to fit 255.
    const SyncName orphan = rules()->generateNewValidName(plain, RenameSuffix::Orphan);
    EXPECT_EQ(orphan.size(), 255u);
    EXPECT_TRUE(std::regex_search(orphan, std::regex("_orphan_[0-9]{8}_[0-9]{6}_[0-9A-Za-z]{10}$")));

    SyncName accents;
    for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
    // The 150 two-byte characters make 300 bytes before ".txt". The stem is cut while both the
    // suffix and the extension are kept, and an even stem length shows that no character was
    // split.
    const SyncName cut = rules()->generateNewValidName(accents + ".txt", RenameSuffix::Blacklisted);
    EXPECT_LE(cut.size(), 255u);
    const SyncName stem = cut.substr(0, cut.find("_blacklisted_"));
    EXPECT_EQ(stem.size() % 2, 0u) << "a two-byte character was split";
    EXPECT_TRUE(cut.ends_with(".txt"));
}

TEST(PlatformNameRules, RenameLocalFileMovesAsideAndReportsTheDestinationEvenOnFailure) {
    test::TempDir dir;
    const SyncPath item = dir.path() / "data.bin";
    std::ofstream(item) << "x";

    SyncPath newPath;
    // The file is renamed aside in its own folder, and the source name no longer exists.
    ASSERT_TRUE(NameRules::renameLocalFile(item, RenameSuffix::Blacklisted, &newPath));
    EXPECT_EQ(newPath.parent_path(), dir.path());
    EXPECT_TRUE(std::filesystem::exists(newPath));
    EXPECT_FALSE(std::filesystem::exists(item));

    SyncPath missingNewPath;
    // Renaming a missing file fails, yet it still reports the destination it would have used in
    // the same folder, and creates nothing there.
    const ExitInfo failed = NameRules::renameLocalFile(dir.path() / "missing", RenameSuffix::Conflict, &missingNewPath);
    EXPECT_FALSE(failed);
    EXPECT_EQ(missingNewPath.parent_path(), dir.path());
    EXPECT_FALSE(std::filesystem::exists(missingNewPath));
}

TEST(PlatformNameRules, CaseProbeOfTheTestVolumeLeavesNothingBehind) {
    test::TempDir dir;
    // The flag starts true, so the false answer shows the probe wrote it. The empty folder
    // afterwards shows the probe left no files behind.
    bool insensitive = true;
    ASSERT_TRUE(NameRules::probeCaseInsensitiveVolume(dir.path(), insensitive));
    EXPECT_FALSE(insensitive) << "the test folder lies on a case-sensitive Linux file system";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PlatformNameRules, ClashKeys) {
    const SyncName nfc = "\xC3\xA9t\xC3\xA9";   // "été" composed
    const SyncName nfd = "e\xCC\x81te\xCC\x81"; // "été" decomposed
    // Composed and decomposed forms of the same word give one key. Case is kept apart unless the
    // second argument asks for folding, and then "Été" meets the decomposed lowercase form.
    EXPECT_EQ(NameRules::clashKey(nfc, false), NameRules::clashKey(nfd, false));
    EXPECT_NE(NameRules::clashKey("Report.txt", false), NameRules::clashKey("report.txt", false));
    EXPECT_EQ(NameRules::clashKey("Report.txt", true), NameRules::clashKey("report.txt", true));
    EXPECT_EQ(NameRules::clashKey("\xC3\x89t\xC3\xA9", true), NameRules::clashKey(nfd, true)); // "Été" folds too
    const SyncName invalid = "a\xFF";
    // Invalid UTF-8 comes back unchanged even with folding, and two different invalid names keep
    // different keys.
    EXPECT_EQ(NameRules::clashKey(invalid, true), invalid);
    EXPECT_NE(NameRules::clashKey("a\xFE", false), NameRules::clashKey(invalid, false));
}

} // namespace
} // namespace ZYN
