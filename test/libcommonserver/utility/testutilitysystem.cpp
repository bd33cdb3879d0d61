/*
 * Tests the system-facing helpers of Utility against the real file system and process environment.
 * They cover free disk space against statvfs, the temporary-file probe in the application temp
 * folder, file and buffer hashing, log and exclusion-list names, long paths and detached
 * processes. Small string, date and environment helpers are tested too. Tests that use the shared
 * app temp folder compare its listing before and after, so nothing may be left behind. Tests that
 * change permissions, the working folder or XDG_CURRENT_DESKTOP set them back.
 */
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace ZYN {
namespace {

// The EXPECT records a failure but does not stop the test, so the caller continues with whatever
// path the call left.
SyncPath appTmpDir() {
    SyncPath path;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::appTmpDirectoryPath(path, ioError));
    return path;
}

// Lists the full paths of a folder's direct entries, used as a before-and-after snapshot.
std::vector<SyncPath> entriesOf(const SyncPath &dir) {
    std::vector<SyncPath> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) entries.push_back(entry.path());
    return entries;
}

// Bytes free for unprivileged use: available blocks times fragment size, with both widened to
// int64_t before the multiplication.
int64_t statvfsFree(const SyncPath &dir) {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(dir.c_str(), &info), 0);
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

TEST(UtilitySystemTest, FreeDiskSpaceMeasuresTheFolderOfThePath) {
    const test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // Other processes write meanwhile: compare within a margin.
    constexpr int64_t margin = 256LL * 1024 * 1024;
    const int64_t reference = statvfsFree(dir.path());

    // A folder, a file in it and a missing name in it all give about the same free space, so a
    // missing last component is measured through its existing folder. One level deeper, where the
    // folder itself is missing, the result is -1.
    for (const SyncPath &path : {dir.path(), dir.path() / "file", dir.path() / "missing"}) {
        const int64_t free = Utility::getFreeDiskSpace(path);
        EXPECT_GT(free, 0) << path;
        EXPECT_LT(std::llabs(free - reference), margin) << path;
    }
    EXPECT_EQ(Utility::getFreeDiskSpace(dir.path() / "missing" / "deeper"), -1);
}

TEST(UtilitySystemTest, UnknownFreeSpaceNeverBlocks) {
    const test::TempDir dir;
    // When free space is unknown (-1, for a path under a missing folder), enoughSpace answers
    // true. Otherwise it matches statvfs free space compared with the 250000000 limit.
    EXPECT_EQ(Utility::freeDiskSpaceLimit(), 250000000);
    EXPECT_TRUE(Utility::enoughSpace(dir.path() / "missing" / "deeper"));
    EXPECT_EQ(Utility::enoughSpace(dir.path()), statvfsFree(dir.path()) >= 250000000);
}

TEST(UtilitySystemTest, TmpFileProbeLeavesNothingBehind) {
    const SyncPath dir = appTmpDir();
    const auto before = entriesOf(dir);
    // Success alone is not enough: the folder listing must equal the earlier one, which shows the
    // probe file was removed.
    EXPECT_EQ(Utility::tryCreateTmpFile("testFile"), IoError::Success);
    EXPECT_EQ(entriesOf(dir), before);
}

TEST(UtilitySystemTest, TmpFileProbeTakesAnotherNameWhenTheNameIsTaken) {
    const SyncPath dir = appTmpDir();
    const SyncPath taken = dir / "takenName";
    // The taken name is a folder holding a file, so removing it by name would lose content. The
    // probe must pick another name and leave both in place.
    std::filesystem::create_directory(taken);
    std::ofstream(taken / "content") << "keep";
    const auto before = entriesOf(dir);

    EXPECT_EQ(Utility::tryCreateTmpFile("takenName"), IoError::Success);

    EXPECT_EQ(entriesOf(dir), before);
    EXPECT_TRUE(std::filesystem::exists(taken / "content"));
}

// Every name tried fails although the folder is writable: the probe must not report success.
TEST(UtilitySystemTest, TmpFileProbeFailsWhenEveryNameFails) {
    const SyncPath dir = appTmpDir();
    struct Case {
            const char *name;
            SyncName fileName;
            bool takeFirstName;
    };
    // Further names add ten characters: past 255 bytes the name cannot exist.
    const Case cases[] = {
            {"every name too long", SyncName(260, 'n'), false},
            {"first name taken, the longer ones too long", SyncName(250, 't'), true},
    };
    // In the first case, 260 bytes is already past 255. In the second, 250 bytes fits but is taken
    // by a file written here, and the next name of 260 bytes is too long. Both cases must end in
    // FileNameTooLong.
    for (const auto &c : cases) {
        if (c.takeFirstName) std::ofstream(dir / c.fileName) << "keep";
        const auto before = entriesOf(dir);
        EXPECT_EQ(Utility::tryCreateTmpFile(c.fileName), IoError::FileNameTooLong) << c.name;
        EXPECT_EQ(entriesOf(dir), before) << c.name;
        // The blocking file is removed after its case, so the next case starts from the earlier
        // listing.
        if (c.takeFirstName) std::filesystem::remove(dir / c.fileName);
    }
}

TEST(UtilitySystemTest, TmpFileProbeOnAnUnwritableDirectory) {
    const SyncPath dir = appTmpDir();
    const auto before = entriesOf(dir);
    // Read and execute only: entries can be listed but not created.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    IoError result = IoError::Success;
    (void)test::runWithoutAccessOverride([&] { result = Utility::tryCreateTmpFile("testFile"); });
    // The mode is restored before the checks, so the shared temp folder is writable again for
    // later tests.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_EQ(result, IoError::AccessDenied);
    EXPECT_EQ(entriesOf(dir), before);
}

TEST(UtilitySystemTest, FileHashEqualsTheHashOfTheBytesAcrossPieceBoundaries) {
    const test::TempDir dir;
    // Sizes around the 1 MiB read piece: a bug at the boundary drops or repeats bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1},
                                   std::size_t{3 * 1024 * 1024 - 7}}) {
        std::string content(size, '\0');
        // Byte i is (i × 131) mod 251; for example, byte 2 is 262 mod 251 = 11. A period of 251
        // does not divide 1 MiB, so a piece read twice or skipped changes the byte sequence that
        // is hashed.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) % 251);
        const SyncPath path = dir.path() / ("f" + std::to_string(size));
        ASSERT_TRUE(test::writeFile(path, content));
        std::string hash;
        EXPECT_EQ(Utility::computeFileXxHash(path, hash), IoError::Success) << size;
        // The file hash must equal computeXxHash over the same bytes held in memory, and this
        // includes the empty file.
        EXPECT_EQ(hash, Utility::computeXxHash(content)) << size;
    }
}

// Three failures in turn: a missing file, a file with no permissions, and a symlink to that file.
// None of them may write to hash, which must still read "untouched" at the end.
TEST(UtilitySystemTest, FileHashFailuresLeaveTheHashAlone) {
    const test::TempDir dir;
    std::string hash = "untouched";
    EXPECT_EQ(Utility::computeFileXxHash(dir.path() / "missing", hash), IoError::NoSuchFileOrDirectory);

    const SyncPath closed = dir.path() / "closed";
    ASSERT_TRUE(test::writeFile(closed));
    std::filesystem::permissions(closed, std::filesystem::perms::none);
    IoError refused = IoError::Success;
    (void)test::runWithoutAccessOverride([&] { refused = Utility::computeFileXxHash(closed, hash); });
    EXPECT_EQ(refused, IoError::AccessDenied);

    std::filesystem::create_symlink(closed, dir.path() / "link");
    // Through the link, any result other than Success passes; the exact error is left open.
    EXPECT_NE(Utility::computeFileXxHash(dir.path() / "link", hash), IoError::Success);
    EXPECT_EQ(hash, "untouched");
}

TEST(UtilitySystemTest, LogFileNames) {
    EXPECT_EQ(Utility::logFileName(), "Zyndro.log");
    // Eight digits, an underscore and four digits must come before the fixed log name.
    EXPECT_TRUE(std::regex_match(Utility::logFileNameWithTime(), std::regex(R"(\d{8}_\d{4}_Zyndro\.log)")))
            << Utility::logFileNameWithTime();
}

TEST(UtilitySystemTest, ExcludedTemplateFilePath) {
    // true gives the bare file name; false gives an absolute path ending in that same name.
    EXPECT_EQ(Utility::getExcludedTemplateFilePath(true), SyncPath("sync-exclude.lst"));
    const SyncPath path = Utility::getExcludedTemplateFilePath(false);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path.filename(), "sync-exclude.lst");
}

// The list is looked for beside the executable, then in the installation, then in the data folder beside
// the executable's prefix; found nowhere, the installation's place is the one named.
TEST(UtilitySystemTest, ExcludedTemplateFileIsSearchedWhereBuildsAndInstallationsPutIt) {
    const test::TempDir dir;
    const SyncPath bin = dir.path() / "bin";
    const SyncPath share = dir.path() / "share" / "zyndro";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(share);
    // The working folder stands for the executable's folder here. It is saved to be put back at
    // the end, and only EXPECT checks come between, so the restore is always reached.
    const SyncPath previousWorkingDir = CommonUtility::workingDirPath();
    CommonUtility::setWorkingDirPath(bin);
    const SyncPath installed = Utility::installedDataDir() / "sync-exclude.lst";
    // An installed list that already exists wins over the share folder, so the expected path at
    // the next step depends on it.
    const bool installedExists = std::filesystem::exists(installed);

    std::ofstream(share / "sync-exclude.lst") << "*.tmp\n";
    EXPECT_EQ(Utility::getExcludedTemplateFilePath(false), installedExists ? installed : share / "sync-exclude.lst");
    std::ofstream(bin / "sync-exclude.lst") << "*.tmp\n";
    // A list beside the executable wins over both other places.
    EXPECT_EQ(Utility::getExcludedTemplateFilePath(false), bin / "sync-exclude.lst");
    std::filesystem::remove(bin / "sync-exclude.lst");
    std::filesystem::remove(share / "sync-exclude.lst");
    // With no list found anywhere, the installation's path is returned even if nothing exists
    // there.
    EXPECT_EQ(Utility::getExcludedTemplateFilePath(false), installed);

    CommonUtility::setWorkingDirPath(previousWorkingDir);
    EXPECT_EQ(Utility::installedDataDir().filename(), "zyndro");
    EXPECT_TRUE(Utility::installedDataDir().is_absolute());
}

TEST(UtilitySystemTest, LongPathIsThePathItselfWhenItExists) {
    const test::TempDir dir;
    SyncPath longPath;
    bool notFound = false;
    // A path that exists comes back unchanged.
    ASSERT_TRUE(Utility::longPath(dir.path(), longPath, notFound));
    EXPECT_EQ(longPath, dir.path());

    // A missing path gives false and sets notFound.
    EXPECT_FALSE(Utility::longPath(dir.path() / "missing", longPath, notFound));
    EXPECT_TRUE(notFound);
}

TEST(UtilitySystemTest, RunDetachedProcessStartsTheProgramWithItsArguments) {
    const test::TempDir dir;
    // The marker name holds a semicolon and a command substitution. A shell reading it would
    // create "injected", so the absence of that file shows the argument reached touch as one
    // literal name.
    const SyncPath marker = dir.path() / "it ran; $(touch injected)";
    ASSERT_TRUE(Utility::runDetachedProcess("/usr/bin/touch", {marker.native()}));
    // The child is detached: wait for its file without a time limit of our own beyond ctest's.
    while (!std::filesystem::exists(marker)) Utility::msleep(10);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "injected")) << "arguments never go through a shell";

    // A program that does not exist makes runDetachedProcess return false, here called with no
    // arguments.
    EXPECT_FALSE(Utility::runDetachedProcess(dir.path() / "no-such-program"));
}

TEST(UtilitySystemTest, Hashes) {
    EXPECT_EQ(Utility::computeMd5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utility::computeMd5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Three bytes with a NUL inside. The std::string and pointer-plus-size overloads must agree,
    // so neither may stop at the NUL.
    const std::string bytes("a\0b", 3);
    EXPECT_EQ(Utility::computeMd5Hash(bytes), Utility::computeMd5Hash(bytes.data(), bytes.size()));
    // An MD5 digest written in hex is 32 characters long.
    EXPECT_EQ(Utility::computeMd5Hash(bytes).size(), 32u);

    EXPECT_EQ(Utility::computeXxHash(""), "2d06800538d394c2");
    EXPECT_EQ(Utility::computeXxHash(bytes), Utility::computeXxHash(bytes.data(), bytes.size()));
    // xxHashToStr pads to 16 lower-case hex digits, so 0xab becomes fourteen zeros followed by ab.
    EXPECT_EQ(Utility::xxHashToStr(0xabULL), "00000000000000ab");
    EXPECT_EQ(Utility::xxHashToStr(0x0123456789abcdefULL), "0123456789abcdef");
}

TEST(UtilitySystemTest, HexTexts) {
    std::string hex;
    // The third argument picks upper-case digits; without it, an empty input gives an empty text.
    Utility::str2HexStr(std::string("\x0a\xff", 2), hex, true);
    EXPECT_EQ(hex, "0AFF");
    Utility::str2HexStr(std::string("\x0a\xff", 2), hex, false);
    EXPECT_EQ(hex, "0aff");
    Utility::str2HexStr("", hex);
    EXPECT_EQ(hex, "");

    const struct {
            const char *hex;
            std::string bytes;
    } cases[] = {{"0AFF", std::string("\x0a\xff", 2)}, {"0aff", std::string("\x0a\xff", 2)}, {"abc", "\xab\xc0"}, {"", ""}};
    // An odd count of digits is completed with a low zero nibble, so "abc" reads as the bytes ab
    // and c0.
    for (const auto &c : cases) {
        // bytes starts as "junk", so each case shows the output is replaced rather than appended
        // to.
        std::string bytes = "junk";
        Utility::strHex2Str(c.hex, bytes);
        EXPECT_EQ(bytes, c.bytes) << c.hex;
    }
}

TEST(UtilitySystemTest, SplitAndJoin) {
    using Pieces = std::vector<std::string>;
    // Empty pieces between separators are kept but a trailing one is not: "a,,b," gives three
    // pieces, and an empty input gives none.
    EXPECT_EQ(Utility::splitStr("a,,b,", ','), (Pieces{"a", "", "b"}));
    EXPECT_EQ(Utility::splitStr("", ','), Pieces{});
    EXPECT_EQ(Utility::splitStr("abc", ','), Pieces{"abc"});

    EXPECT_EQ(Utility::joinStr({"a", "", "b"}, ';'), "a;;b");
    // A zero separator and the byte 0xC3 both join the pieces with nothing between them.
    EXPECT_EQ(Utility::joinStr({"a", "b"}, 0), "ab");
    EXPECT_EQ(Utility::joinStr({"a", "b"}, static_cast<char>(0xC3)), "ab");
    EXPECT_EQ(Utility::joinStr({}, ';'), "");

    EXPECT_EQ(Utility::joinStringSet({}), "");
    // An empty member must not put a comma first: the result has to start with 'a'.
    EXPECT_EQ(Utility::joinStringSet({"", "a"}).front(), 'a');
    const std::string two = Utility::joinStringSet({"a", "b"});
    // The order of a set's members is not fixed here, so either order passes.
    EXPECT_TRUE(two == "a,b" || two == "b,a") << two;
}

TEST(UtilitySystemTest, CreationDates) {
    const struct {
            int64_t date;
            bool valid;
    } cases[] = {{0, false}, {443779200, false}, {443779199, true}, {443779201, true}, {1, true}, {-1, true}};
    // Zero and exactly 443779200 are rejected. The values one on either side of it, 1 and -1, are
    // all accepted.
    for (const auto &c : cases) EXPECT_EQ(Utility::isCreationDateValid(c.date), c.valid) << c.date;
}

TEST(UtilitySystemTest, LinuxDesktopType) {
    const struct {
            const char *value;
            bool found;
            const char *desktop;
    } cases[] = {{"ubuntu:GNOME", true, "GNOME"}, {"a:b:c", true, "b:c"}, {"KDE", false, "kept"}, {"", false, "kept"}};
    for (const auto &c : cases) {
        // setenv changes this process's environment. The variable is unset at the end so later
        // tests do not see it.
        setenv("XDG_CURRENT_DESKTOP", c.value, 1);
        std::string desktop = "kept";
        // The text after the first colon is returned, later colons included. With no colon, the
        // call returns false and leaves desktop unchanged, even for an empty value.
        EXPECT_EQ(Utility::getLinuxDesktopType(desktop), c.found) << c.value;
        EXPECT_EQ(desktop, c.desktop) << c.value;
    }
    unsetenv("XDG_CURRENT_DESKTOP");
}

TEST(UtilitySystemTest, MsleepReturnsAtOnceForNothing) {
    // There is no check: the test passes just by returning, so zero and negative durations must
    // not block.
    Utility::msleep(0);
    Utility::msleep(-5);
}

} // namespace
} // namespace ZYN
