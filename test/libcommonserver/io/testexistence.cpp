/*
 * Tests IoHelper's swappable function hooks and its checks for existence, hidden items, directory
 * size and junctions, using real items in temporary folders. ExchangedFunctionsTest assigns
 * lambdas that fail on purpose to static members such as _getFileStatFunction, and calls
 * resetFunctions in TearDown so no swapped hook is left for later tests. Most other tests are
 * tables traced with SCOPED_TRACE that compare both the return value and the IoError each call
 * reports. The permission-dependent case clears a folder's bits, runs under
 * runWithoutAccessOverride and restores the bits afterwards.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

class ExchangedFunctionsTest : public ::testing::Test {
    protected:
        // gtest runs TearDown even after a failed ASSERT, so the hooks are reset on every path out
        // of a test.
        void TearDown() override { IoHelper::resetFunctions(); }
        test::TempDir dir;
};

} // namespace

TEST_F(ExchangedFunctionsTest, InjectedFailuresReachTheCallers) {
    test::writeFile(dir.path() / "file", "12345");
    fs::create_directories(dir.path() / "folder");

    // With this hook, getFileStat passes on FileOrDirectoryCorrupted, checkIfFileChanged fails
    // too, and the overload taking bool exists throws std::runtime_error while still setting
    // exists to true.
    IoHelper::_getFileStatFunction = [](const SyncPath &, FileStat *, IoError &ioError) {
        ioError = IoError::FileOrDirectoryCorrupted;
        return false;
    };
    FileStat stat;
    IoError ioError = IoError::Success;
    EXPECT_FALSE(IoHelper::getFileStat(dir.path() / "file", &stat, ioError));
    EXPECT_EQ(ioError, IoError::FileOrDirectoryCorrupted);
    bool changed = true;
    EXPECT_FALSE(IoHelper::checkIfFileChanged(dir.path() / "file", 5, 0, 0, changed, ioError));
    bool exists = false;
    // The (void) cast drops the result, since this overload reports failures by throwing.
    EXPECT_THROW((void)IoHelper::getFileStat(dir.path() / "file", &stat, exists), std::runtime_error);
    EXPECT_TRUE(exists);

    // The hook returns the largest uint64_t with permission_denied. getFileSize still returns true
    // but reports AccessDenied, so callers have to read ioError as well as the return value.
    IoHelper::_fileSizeFunction = [](const SyncPath &, std::error_code &ec) {
        ec = std::make_error_code(std::errc::permission_denied);
        return static_cast<uint64_t>(-1);
    };
    uint64_t size = 0;
    EXPECT_TRUE(IoHelper::getFileSize(dir.path() / "file", size, ioError));
    EXPECT_EQ(ioError, IoError::AccessDenied);

    // io_error has no closer IoError, so getItemType fails and reports Unknown.
    IoHelper::_isDirectoryFunction = [](const SyncPath &, std::error_code &ec) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    };
    ItemType itemType;
    EXPECT_FALSE(IoHelper::getItemType(dir.path() / "folder", itemType));
    EXPECT_EQ(itemType.ioError, IoError::Unknown);

    // The hook moves nothing and reports no_space_on_device. moveItem maps that to DiskFull, and
    // the file is still in its old place.
    IoHelper::_renameFunction = [](const SyncPath &, const SyncPath &, std::error_code &ec) {
        ec = std::make_error_code(std::errc::no_space_on_device);
    };
    EXPECT_FALSE(IoHelper::moveItem(dir.path() / "file", dir.path() / "moved", ioError));
    EXPECT_EQ(ioError, IoError::DiskFull);
    EXPECT_TRUE(fs::exists(dir.path() / "file"));

    // With the real functions back, stat reads the 5 bytes of "12345" and the move succeeds.
    IoHelper::resetFunctions();
    EXPECT_TRUE(IoHelper::getFileStat(dir.path() / "file", &stat, ioError));
    EXPECT_EQ(stat.size, 5);
    EXPECT_TRUE(IoHelper::moveItem(dir.path() / "file", dir.path() / "moved", ioError));
}

TEST_F(ExchangedFunctionsTest, ExactNameCheckIsAskedOnlyForExactName) {
    test::writeFile(dir.path() / "file");
    int calls = 0;
    // The counted hook gets the status already read (regular for this file) and decides only
    // whether the exact name exists.
    IoHelper::_checkIfPathExistsFunction = [&](const SyncPath &, const fs::file_status &status, bool &exists, IoError &ioError) {
        ++calls;
        EXPECT_EQ(status.type(), fs::file_type::regular);
        exists = false; // as for a name that differs in letter case only
        ioError = IoError::Success;
        return true;
    };
    bool exists = true;
    IoError ioError = IoError::Unknown;
    // ExactName goes through the hook, which answers "absent" for an existing file.
    EXPECT_TRUE(IoHelper::checkIfPathExists(dir.path() / "file", exists, ioError, IoHelper::PathCheckOption::ExactName));
    EXPECT_FALSE(exists);
    // StatusOnly does not call the hook, so the file exists and calls stays 1.
    EXPECT_TRUE(IoHelper::checkIfPathExists(dir.path() / "file", exists, ioError, IoHelper::PathCheckOption::StatusOnly));
    EXPECT_TRUE(exists);
    EXPECT_EQ(calls, 1);

    FileStat stat;
    // With ExactName, getFileStat still returns true but reports NoSuchFileOrDirectory once the
    // hook says the exact name is absent.
    EXPECT_TRUE(IoHelper::getFileStat(dir.path() / "file", &stat, ioError, IoHelper::PathCheckOption::ExactName));
    EXPECT_EQ(ioError, IoError::NoSuchFileOrDirectory);
}

// The overload taking bool exists returns true in all four cases. Only "file" exists;
// "missing/item" has a missing parent and "file/item" has a file as its parent, and both read as
// absent rather than as errors.
TEST(FileStatTest, RaisingFormTellsWhetherTheItemExists) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file", "123");
    const struct {
            const char *name;
            bool exists;
    } cases[] = {{"file", true}, {"missing", false}, {"missing/item", false}, {"file/item", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FileStat stat;
        // exists starts opposite to the expected value, so each case proves it gets written.
        bool exists = !c.exists;
        EXPECT_TRUE(IoHelper::getFileStat(dir.path() / c.name, &stat, exists));
        EXPECT_EQ(exists, c.exists);
    }
}

TEST(ExactNameTest, DefaultCheckOnThisFileSystem) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "Name");
    bool exists = false;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::checkIfPathExists(dir.path() / "Name", exists, ioError));
    EXPECT_TRUE(exists);
    // By default, a name that differs only in letter case ("name" for "Name") counts as absent.
    EXPECT_TRUE(IoHelper::checkIfPathExists(dir.path() / "name", exists, ioError));
    EXPECT_FALSE(exists);
}

TEST(HiddenTest, AncestorsAreCheckedUpToTheSyncRoot) {
    const test::TempDir dir;
    // The root sits below .config, which checks bounded by the root must ignore.
    const SyncPath syncRoot = dir.path() / ".config" / "sync"; // a sync may live below a hidden folder
    fs::create_directories(syncRoot / "visible" / "deep");
    fs::create_directories(syncRoot / ".hidden" / "deep");
    test::writeFile(syncRoot / ".dotfile");

    const struct {
            SyncPath path;
            bool checkAncestors;
            bool hidden;
    } cases[] = {
            {syncRoot / "visible" / "deep", true, false},
            {syncRoot / ".hidden" / "deep", true, true},
            {syncRoot / ".hidden" / "deep", false, false},
            {syncRoot / ".dotfile", false, true},
            {syncRoot, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.native());
        // hidden starts opposite to the expected value, so each case proves it gets written.
        bool hidden = !c.hidden;
        IoError ioError = IoError::Unknown;
        EXPECT_TRUE(IoHelper::checkIfIsHiddenFile(c.path, c.checkAncestors, hidden, ioError, syncRoot));
        EXPECT_EQ(hidden, c.hidden);
        EXPECT_EQ(ioError, IoError::Success);
    }
    // Without a root, every ancestor counts.
    bool hidden = false;
    IoError ioError = IoError::Unknown;
    // This overload has no root, so the .config folder above syncRoot makes syncRoot/visible
    // hidden.
    EXPECT_TRUE(IoHelper::checkIfIsHiddenFile(syncRoot / "visible", hidden, ioError));
    EXPECT_TRUE(hidden);
}

TEST(DirectorySizeTest, DepthLimitAndFiles) {
    const test::TempDir dir;
    const SyncPath root = dir.path();
    fs::create_directories(root / "flat");
    test::writeFile(root / "flat" / "a", "12");
    test::writeFile(root / "flat" / "b", "345");
    fs::create_directories(root / "tree" / "one" / "two");
    test::writeFile(root / "tree" / "top", "1");
    test::writeFile(root / "tree" / "one" / "mid", "22");
    test::writeFile(root / "tree" / "one" / "two" / "low", "333");
    fs::create_directories(root / "empty");

    const struct {
            const char *name;
            unsigned int maxDepth;
            bool result;
            IoError ioError;
            uint64_t size;
    } cases[] = {
            {"empty", 50, true, IoError::Success, 0},         {"flat", 0, true, IoError::Success, 5},
            {"tree", 50, true, IoError::Success, 6},          {"tree", 2, true, IoError::Success, 6},
            {"tree", 1, false, IoError::MaxDepthExceeded, 0}, {"tree", 0, false, IoError::MaxDepthExceeded, 0},
            {"flat/a", 50, false, IoError::IsAFile, 0},       {"missing", 50, true, IoError::NoSuchFileOrDirectory, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " depth " + std::to_string(c.maxDepth));
        // 99 is a marker value, and size is compared only where the call succeeds.
        uint64_t size = 99;
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::getDirectorySize(root / c.name, size, ioError, c.maxDepth), c.result);
        EXPECT_EQ(ioError, c.ioError);
        if (c.result) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// A closed folder asked for directly returns true with AccessDenied and size 0. As part of tree it
// is passed over, leaving Success and the 2 bytes of open.
TEST(DirectorySizeTest, AFolderThatCannotBeReadHasNoSize) {
    const test::TempDir dir;
    const SyncPath root = dir.path();
    fs::create_directories(root / "tree" / "closed");
    test::writeFile(root / "tree" / "open", "12");
    test::writeFile(root / "tree" / "closed" / "hidden", "345");
    // perms::none makes closed unreadable, so its 3-byte file cannot be counted.
    fs::permissions(root / "tree" / "closed", fs::perms::none);
    const struct {
            const char *name;
            IoError ioError;
            uint64_t size;
    } cases[] = {
            {"tree/closed", IoError::AccessDenied, 0},
            {"tree", IoError::Success, 2}, // what could be read; the closed folder is passed over
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 99;
        IoError ioError = IoError::Unknown;
        bool result = false;
        ASSERT_TRUE(test::runWithoutAccessOverride([&] { result = IoHelper::getDirectorySize(root / c.name, size, ioError); }));
        EXPECT_TRUE(result);
        EXPECT_EQ(ioError, c.ioError);
        EXPECT_EQ(size, c.size);
    }
    // Restores the bits so the closed folder can be removed again.
    fs::permissions(root / "tree" / "closed", fs::perms::owner_all);
}

TEST(JunctionTest, NoneOnThisPlatform) {
    const test::TempDir dir;
    fs::create_directories(dir.path() / "folder");
    bool isJunction = true;
    IoError ioError = IoError::Unknown;
    // On this platform no folder is a junction, and the check itself succeeds.
    EXPECT_TRUE(IoHelper::checkIfIsJunction(dir.path() / "folder", isJunction, ioError));
    EXPECT_FALSE(isJunction);
    EXPECT_EQ(ioError, IoError::Success);

    // A junction that arrives from elsewhere is refused, never made into something else.
    EXPECT_FALSE(IoHelper::createJunction(std::string("\x03\x00\x00\xA0", 4), dir.path() / "junction", ioError));
    EXPECT_FALSE(IoHelper::createJunctionFromPath(dir.path() / "folder", dir.path() / "junction", ioError));
    // symlink_status is used so that even a dangling link left at that path would count as
    // created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "junction")));
    std::string data;
    SyncPath target;
    // Reading a junction from a plain folder must fail with an error other than Success.
    EXPECT_FALSE(IoHelper::readJunction(dir.path() / "folder", data, target, ioError));
    EXPECT_NE(ioError, IoError::Success);
}

} // namespace ZYN
