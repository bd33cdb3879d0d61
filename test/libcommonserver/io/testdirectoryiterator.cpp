#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"
#include "iotestutils.h"

#include <gtest/gtest.h>

#include <set>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

class DirectoryIteratorTest : public ::testing::Test {
    protected:
        void SetUp() override {
            fs::create_directories(dir.path() / "a" / "aa");
            test::writeFile(dir.path() / "a" / "aa" / "deep");
            test::writeFile(dir.path() / "a" / "inA");
            fs::create_directories(dir.path() / "b");
            test::writeFile(dir.path() / "top");
        }

        // Relative paths of everything the walk hands out; `skip` names directories whose content is skipped.
        std::set<std::string> walk(bool recursive, const std::set<std::string> &skip = {}) {
            IoHelper::DirectoryIterator it;
            IoError ioError = IoError::Unknown;
            EXPECT_TRUE(IoHelper::getDirectoryIterator(dir.path(), recursive, ioError, it));
            std::set<std::string> seen;
            DirectoryEntry entry;
            bool end = false;
            while (it.next(entry, end, ioError) && !end) {
                const std::string relative = entry.path().lexically_relative(dir.path()).native();
                seen.insert(relative);
                if (skip.contains(relative)) it.disableRecursionPending();
            }
            EXPECT_TRUE(end);
            EXPECT_EQ(ioError, IoError::Success);
            // The end stays the end.
            EXPECT_TRUE(it.next(entry, end, ioError));
            EXPECT_TRUE(end);
            return seen;
        }

        test::TempDir dir;
};

} // namespace

TEST_F(DirectoryIteratorTest, flatRecursiveAndSkipped) {
    EXPECT_EQ(walk(false), (std::set<std::string>{"a", "b", "top"}));
    EXPECT_EQ(walk(true), (std::set<std::string>{"a", "a/aa", "a/aa/deep", "a/inA", "b", "top"}));
    EXPECT_EQ(walk(true, {"a"}), (std::set<std::string>{"a", "b", "top"}));
    EXPECT_EQ(walk(true, {"a/aa"}), (std::set<std::string>{"a", "a/aa", "a/inA", "b", "top"}));
}

TEST_F(DirectoryIteratorTest, linksAreHandedOutButNeverEntered) {
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "b" / "linkToA");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "b" / "dangling");
    const auto seen = walk(true);
    EXPECT_TRUE(seen.contains("b/linkToA"));
    EXPECT_TRUE(seen.contains("b/dangling"));
    EXPECT_FALSE(seen.contains("b/linkToA/inA"));
}

TEST_F(DirectoryIteratorTest, emptyDirectory) {
    const test::TempDir empty;
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator it(empty.path(), true, ioError);
    EXPECT_EQ(ioError, IoError::Success);
    DirectoryEntry entry;
    bool end = false;
    EXPECT_TRUE(it.next(entry, end, ioError));
    EXPECT_TRUE(end);
}

TEST_F(DirectoryIteratorTest, unusableIterators) {
    DirectoryEntry entry;
    bool end = true;
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator defaultIterator;
    EXPECT_FALSE(defaultIterator.next(entry, end, ioError));
    EXPECT_FALSE(end);
    EXPECT_EQ(ioError, IoError::InvalidArgument);

    IoHelper::DirectoryIterator onFile(dir.path() / "top", true, ioError);
    EXPECT_EQ(ioError, IoError::NoSuchFileOrDirectory);
    EXPECT_FALSE(IoHelper::recursiveDirectoryIterator(dir.path() / "missing", onFile));
}

TEST_F(DirectoryIteratorTest, unreadableSubdirectory) {
    if (test::isRoot()) GTEST_SKIP() << "access is never refused to root";
    fs::permissions(dir.path() / "a", fs::perms::none);
    {
        const std::set<std::string> seen = walk(true); // skips by default
        EXPECT_TRUE(seen.contains("a"));
        EXPECT_FALSE(seen.contains("a/inA"));
    }
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator it(dir.path(), true, ioError, false);
    DirectoryEntry entry;
    bool end = false;
    bool failed = false;
    while (!end) {
        if (!it.next(entry, end, ioError)) {
            failed = true;
            break;
        }
    }
    fs::permissions(dir.path() / "a", fs::perms::owner_all);
    ASSERT_TRUE(failed);
    EXPECT_EQ(ioError, IoError::AccessDenied);
    EXPECT_FALSE(it.next(entry, end, ioError));
    EXPECT_EQ(ioError, IoError::InvalidDirectoryIterator);
}

TEST_F(DirectoryIteratorTest, movedIteratorGoesOn) {
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator first(dir.path(), false, ioError);
    DirectoryEntry entry;
    bool end = false;
    ASSERT_TRUE(first.next(entry, end, ioError));
    IoHelper::DirectoryIterator second;
    second = std::move(first);
    int rest = 0;
    while (second.next(entry, end, ioError) && !end) ++rest;
    EXPECT_TRUE(end);
    EXPECT_EQ(rest, 2);
}

TEST(DirectoryIteratorInterruptionTest, outcomes) {
    const DirectoryEntry entry;
    const struct {
            bool end;
            IoError ioError;
            bool errorCaught;
            ExitInfo expected;
    } cases[] = {
            {true, IoError::Success, false, ExitInfo(ExitCode::Ok)},
            {true, IoError::Success, true, ExitInfo(ExitCode::SystemError)},
            {false, IoError::Success, false, ExitInfo(ExitCode::SystemError)},
            {true, IoError::AccessDenied, false, ExitInfo(ExitCode::SystemError)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IoHelper::checkDirectoryIteratorInterruption(c.end, c.ioError, entry, c.errorCaught), c.expected);
    }
}

TEST(DirectoryEntryTest, builtFromAPath) {
    const test::TempDir dir;
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    DirectoryEntry entry;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::getDirectoryEntry(dir.path() / "link", ioError, entry));
    EXPECT_EQ(ioError, IoError::Success);
    EXPECT_TRUE(entry.is_symlink());
    EXPECT_TRUE(entry.is_directory());
    EXPECT_TRUE(IoHelper::getDirectoryEntry(dir.path() / "missing", ioError, entry));
    EXPECT_FALSE(entry.exists());
}

} // namespace ZYN
