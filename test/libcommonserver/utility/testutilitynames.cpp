/*
 * Exercises the name and path helpers of Utility: comparing normal forms, equality up to case and
 * encoding, path normalization, and the check that decides whether a directory entry is managed.
 * Each table-driven test presets its output to the opposite of the expected value, so a helper
 * that returns true without writing the output is caught. The managed-entry tests build real
 * files, directories, symlinks and FIFOs in a TempDir. They then check the return value, the
 * managed flag and the IoError together through ManagedResult.
 */
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace ZYN {
namespace {

// nfc and nfd are the same word in the two Unicode normal forms. Their bytes differ, so any
// sameness seen between them comes from normalization.
const SyncName nfc = "\u00e9t\u00e9";   // été, composed
const SyncName nfd = "e\u0301te\u0301"; // été, decomposed

// Case still matters here: "abc" and "ABC" stay different, while two empty names count as the
// same.
TEST(UtilityNamesTest, SameNormalizationOfNames) {
    const struct {
            SyncName a;
            SyncName b;
            bool same;
    } cases[] = {
            {nfc, nfd, true}, {nfd, nfd, true}, {"abc", "ABC", false}, {"", "", true}, {"a", "b", false},
    };
    for (const auto &c : cases) {
        bool same = !c.same;
        ASSERT_TRUE(Utility::checkIfSameNormalization(c.a, c.b, same));
        EXPECT_EQ(same, c.same) << c.a << " / " << c.b;
    }
}

TEST(UtilityNamesTest, SameNormalizationOfPaths) {
    bool same = false;
    // Only the middle component differs in form, and the whole paths compare as same.
    ASSERT_TRUE(Utility::checkIfSameNormalization(SyncPath("/x/" + nfc + "/y"), SyncPath("/x/" + nfd + "/y"), same));
    EXPECT_TRUE(same);
    // A case difference in a folder component (x against X) is not hidden by normalization, so
    // same turns false. The variable is reused and carries true from the previous call.
    ASSERT_TRUE(Utility::checkIfSameNormalization(SyncPath("/x/" + nfc), SyncPath("/X/" + nfc), same));
    EXPECT_FALSE(same);
}

// Differences of case and of normal form are both forgiven, even together ("D" with nfc against
// "d" with nfd). A longer name, or a backslash where a slash stands, keeps paths apart.
TEST(UtilityNamesTest, EqualUpToCaseAndEncoding) {
    const struct {
            SyncPath a;
            SyncPath b;
            bool equal;
    } cases[] = {
            {"/Dir/File.TXT", "/dir/file.txt", true},
            {"/d/" + nfc, "/d/" + nfd, true},
            {"/D/" + nfc, "/d/" + nfd, true},
            {"/d/file", "/d/files", false},
            {"/d/a", "/d/b", false},
            {"/d/a\\b", "/d/a/b", false}, // a backslash is a character of the name
    };
    for (const auto &c : cases) {
        bool equal = !c.equal;
        ASSERT_TRUE(Utility::checkIfEqualUpToCaseAndEncoding(c.a, c.b, equal));
        EXPECT_EQ(equal, c.equal) << c.a << " / " << c.b;
    }
}

// Normalization acts per component: the root, a trailing separator and a relative start all come
// out unchanged.
TEST(UtilityNamesTest, NormalizedSyncPathKeepsTheShape) {
    const struct {
            SyncPath in;
            UnicodeNormalization form;
            SyncPath out;
    } cases[] = {
            {"/", UnicodeNormalization::NFC, "/"},
            {"/a/" + nfc + "/", UnicodeNormalization::NFD, "/a/" + nfd + "/"},
            {"/a/" + nfd + "/b", UnicodeNormalization::NFC, "/a/" + nfc + "/b"},
            {"rel/" + nfd, UnicodeNormalization::NFC, "rel/" + nfc},
    };
    for (const auto &c : cases) {
        SyncPath out;
        ASSERT_TRUE(Utility::normalizedSyncPath(c.in, out, c.form));
        EXPECT_EQ(out.native(), c.out.native()) << c.in;
    }

    // An empty input returns true and leaves the output as it was, here "/kept", rather than
    // clearing it.
    SyncPath untouched("/kept");
    EXPECT_TRUE(Utility::normalizedSyncPath(SyncPath(), untouched));
    EXPECT_EQ(untouched, SyncPath("/kept"));
}

TEST(UtilityNamesTest, SpecialFolderNames) {
    EXPECT_EQ(Utility::sharedFolderName(), "Shared");
    EXPECT_EQ(Utility::commonDocumentsFolderName(), "Common documents");
}

// Gathers the return value and both out-parameters of checkIfDirEntryIsManaged, so a case table
// can compare all three.
struct ManagedResult {
        bool result;
        bool managed;
        IoError ioError;
};

ManagedResult managedState(const SyncPath &path) {
    // Every case expects Success, so starting ioError at Unknown makes a helper that never writes
    // it fail each case.
    ManagedResult r{false, false, IoError::Unknown};
    const std::filesystem::directory_entry entry(path);
    r.result = Utility::checkIfDirEntryIsManaged(entry, r.managed, r.ioError);
    return r;
}

// Symlinks count as managed whatever their target is: a file, a folder, nothing, or one of a pair
// pointing at each other. Only the FIFO is unmanaged, and none of these cases is an error.
TEST(UtilityNamesTest, ManagedDirectoryEntries) {
    const test::TempDir dir;
    const SyncPath root = dir.path();
    std::ofstream(root / "file") << "x";
    std::filesystem::create_directory(root / "dir");
    std::filesystem::create_symlink(root / "file", root / "linkToFile");
    std::filesystem::create_symlink(root / "dir", root / "linkToDir");
    std::filesystem::create_symlink(root / "nowhere", root / "dangling");
    std::filesystem::create_symlink(root / "loopB", root / "loopA");
    std::filesystem::create_symlink(root / "loopA", root / "loopB");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    const struct {
            const char *name;
            ManagedResult expected;
    } cases[] = {
            {"file", {true, true, IoError::Success}},       {"dir", {true, true, IoError::Success}},
            {"linkToFile", {true, true, IoError::Success}}, {"linkToDir", {true, true, IoError::Success}},
            {"dangling", {true, true, IoError::Success}},   {"loopA", {true, true, IoError::Success}},
            {"fifo", {true, false, IoError::Success}},
    };
    for (const auto &c : cases) {
        const ManagedResult r = managedState(root / c.name);
        EXPECT_EQ(r.result, c.expected.result) << c.name;
        EXPECT_EQ(r.managed, c.expected.managed) << c.name;
        EXPECT_EQ(r.ioError, c.expected.ioError) << c.name;
    }
}

// The entry is built while the link exists, and then the link is removed. The helper still returns
// true, reports not managed, and passes NoSuchFileOrDirectory through ioError.
TEST(UtilityNamesTest, VanishedEntryIsNotManaged) {
    const test::TempDir dir;
    const SyncPath link = dir.path() / "link";
    std::filesystem::create_symlink(dir.path() / "target", link);
    const std::filesystem::directory_entry entry(link);
    std::filesystem::remove(link);

    bool managed = true;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(Utility::checkIfDirEntryIsManaged(entry, managed, ioError));
    EXPECT_FALSE(managed);
    EXPECT_EQ(ioError, IoError::NoSuchFileOrDirectory);
}

// A FIFO on its own is unmanaged. Passing an ItemType that marks it as a symlink makes it managed,
// so the given type is used instead of one read from disk.
TEST(UtilityNamesTest, KnownItemTypeIsUsedAsGiven) {
    const test::TempDir dir;
    const SyncPath fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ItemType asLink;
    asLink.linkType = LinkType::Symlink;

    bool managed = false;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(Utility::checkIfDirEntryIsManaged(std::filesystem::directory_entry(fifo), managed, ioError, asLink));
    EXPECT_TRUE(managed);
}

TEST(UtilityNamesTest, PathsOverTheLimitAreIgnoredUnexamined) {
    // 4097 characters: a slash and 4096 letters.
    const SyncPath overLimit = "/" + std::string(4096, 'a');
    // Slash-and-200-letter components are added while the total stays at or below 4000, ending at
    // 8 + 19 × 201 = 3827 characters.
    std::string withinLimit = "/nowhere";
    while (withinLimit.size() + 201 <= 4000) withinLimit += "/" + std::string(200, 'b');

    // The constructor drops a path whose status cannot be read; assign keeps it.
    std::error_code ec;
    std::filesystem::directory_entry entry;
    entry.assign(overLimit, ec);
    ASSERT_EQ(entry.path(), overLimit);
    // managed starts true, so the false checked below must come from the helper.
    ManagedResult r{false, true, IoError::Unknown};
    r.result = Utility::checkIfDirEntryIsManaged(entry, r.managed, r.ioError);
    EXPECT_TRUE(r.result);
    EXPECT_FALSE(r.managed);
    // Success with managed false means the over-long path was ignored without a lookup. The
    // shorter path, also missing, is looked up and gives NoSuchFileOrDirectory.
    EXPECT_EQ(r.ioError, IoError::Success);

    entry.assign(withinLimit, ec);
    r.result = Utility::checkIfDirEntryIsManaged(entry, r.managed, r.ioError);
    EXPECT_TRUE(r.result);
    EXPECT_FALSE(r.managed);
    EXPECT_EQ(r.ioError, IoError::NoSuchFileOrDirectory) << "examined: the item type was asked";
}

// Entries from IoHelper::DirectoryIterator go through the same check. Both the regular file and
// the FIFO are visited, and only the file is managed.
TEST(UtilityNamesTest, EntriesOfTheDirectoryIterator) {
    const test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator it(dir.path(), false, ioError);
    ASSERT_EQ(ioError, IoError::Success);
    DirectoryEntry entry;
    bool end = false;
    int seen = 0;
    // The loop stops when next returns false or sets end, and seen then holds the number of
    // entries visited.
    while (it.next(entry, end, ioError) && !end) {
        bool managed = false;
        ASSERT_TRUE(Utility::checkIfDirEntryIsManaged(entry, managed, ioError));
        EXPECT_EQ(managed, entry.path().filename() == "file") << entry.path();
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

} // namespace
} // namespace ZYN
