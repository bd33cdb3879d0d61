/*
 * Tests IoHelper's file operations on real trees in temporary folders: deletion, copy, move,
 * rename without replacing, cross-device move and symlink creation. Throughout, links are handled
 * as links and never followed. Existing destinations are kept, except that moveItem replaces a
 * file with a file. A cross-device move that cannot copy everything leaves the source whole and
 * nothing at the destination. The cross-device tests take their second folder from otherDeviceThan
 * and are skipped when it returns empty.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace ZYN {

namespace fs = std::filesystem;

TEST(ChangesTest, DeletingATreeNeverFollowsLinksOutOfIt) {
    const test::TempDir dir;
    const SyncPath outside = dir.path() / "outside";
    fs::create_directories(outside / "keep");
    test::writeFile(outside / "keep" / "precious");
    const SyncPath tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    test::writeFile(tree / "sub" / "file");
    // Both a directory link and a file link point out of the tree, and deletion must remove only
    // the links.
    fs::create_directory_symlink(outside, tree / "sub" / "linkToOutside");
    fs::create_symlink(outside / "keep" / "precious", tree / "linkToFile");

    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::deleteItem(tree, ioError));
    EXPECT_EQ(ioError, IoError::Success);
    // symlink_status is used so a link left behind would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // "content" is what test::writeFile writes when no text is given, so the file outside is
    // unchanged.
    EXPECT_EQ(test::readFile(outside / "keep" / "precious"), "content");
}

TEST(ChangesTest, DeletingALinkRemovesTheLinkOnly) {
    const test::TempDir dir;
    fs::create_directories(dir.path() / "target");
    test::writeFile(dir.path() / "target" / "file");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
    // The link is recreated each round. With "link/", a path walk would resolve to the target
    // folder, but only the link may go.
    for (const char *name : {"link/", "link"}) { // a trailing separator must not reach the target
        fs::remove(dir.path() / "link");
        fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
        IoError ioError = IoError::Unknown;
        EXPECT_TRUE(IoHelper::deleteItem(SyncPath(dir.path().native() + "/" + name), ioError)) << name;
        EXPECT_TRUE(fs::exists(dir.path() / "target" / "file")) << name;
    }
}

TEST(ChangesTest, Copy) {
    const test::TempDir dir;
    const SyncPath source = dir.path() / "source";
    fs::create_directories(source / "sub");
    test::writeFile(source / "sub" / "file", "data");
    fs::create_directories(dir.path() / "outside");
    test::writeFile(dir.path() / "outside" / "big", "outside data");
    fs::create_directory_symlink(dir.path() / "outside", source / "linkToOutside");
    test::writeFile(dir.path() / "existing");

    IoError ioError = IoError::Unknown;
    // The link keeps its absolute target, so the copy still points at the original outside folder.
    ASSERT_TRUE(IoHelper::copyFileOrDirectory(source, dir.path() / "copy", ioError));
    EXPECT_EQ(test::readFile(dir.path() / "copy" / "sub" / "file"), "data");
    // The link is copied as a link, never as the tree it points to.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "copy" / "linkToOutside"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "copy" / "linkToOutside"), dir.path() / "outside");

    // Copying onto an existing file fails with FileExists and leaves that file's text as it was.
    EXPECT_FALSE(IoHelper::copyFileOrDirectory(source / "sub" / "file", dir.path() / "existing", ioError));
    EXPECT_EQ(ioError, IoError::FileExists);
    EXPECT_EQ(test::readFile(dir.path() / "existing"), "content");
}

TEST(ChangesTest, MoveReplacesFilesButNeverDirectories) {
    const test::TempDir dir;
    const SyncPath root = dir.path();
    test::writeFile(root / "file", "new");
    test::writeFile(root / "oldFile", "old");
    fs::create_directories(root / "dir");
    fs::create_directories(root / "emptyDir");
    fs::create_directories(root / "fullDir");
    test::writeFile(root / "fullDir" / "inner", "kept");

    const struct {
            const char *source;
            const char *destination;
            bool result;
            IoError ioError;
    } cases[] = {
            {"file", "oldFile", true, IoError::Success},
            {"dir", "emptyDir", false, IoError::FileExists},
            {"dir", "fullDir", false, IoError::FileExists},
            {"oldFile", "dir", false, IoError::IsADirectory},
    };
    // The cases run in order on shared state: after the first one, "file" is gone and "oldFile"
    // holds "new".
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        IoError ioError = IoError::Unknown;
        // A directory onto an empty directory is refused too, unlike a plain POSIX rename, which
        // would replace it.
        EXPECT_EQ(IoHelper::moveItem(root / c.source, root / c.destination, ioError), c.result);
        EXPECT_EQ(ioError, c.ioError);
    }
    EXPECT_EQ(test::readFile(root / "oldFile"), "new");
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_TRUE(fs::is_directory(root / "emptyDir"));
    EXPECT_EQ(test::readFile(root / "fullDir" / "inner"), "kept");
}

TEST(ChangesTest, RenameWithoutReplacingTakesFreeNamesOnly) {
    const test::TempDir dir;
    const SyncPath root = dir.path();
    test::writeFile(root / "file", "moved");
    test::writeFile(root / "taken", "kept");
    fs::create_directories(root / "dir");
    fs::create_directories(root / "emptyDir");
    fs::create_symlink(root / "taken", root / "link");

    const struct {
            const char *source;
            const char *destination;
            IoError ioError;
    } cases[] = {
            {"file", "taken", IoError::FileExists}, {"dir", "emptyDir", IoError::FileExists},
            {"link", "taken", IoError::FileExists}, {"file", "free", IoError::Success},
            {"dir", "freeDir", IoError::Success},   {"missing", "other", IoError::NoSuchFileOrDirectory},
            {"link", "freeLink", IoError::Success}, // the link itself, never what it points to
    };
    // Order matters: "file" is first refused onto "taken", then renamed to "free". "link" is
    // refused onto "taken" even though it points there, then moved to "freeLink".
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::renameNoReplace(root / c.source, root / c.destination, ioError), c.ioError == IoError::Success);
        EXPECT_EQ(ioError, c.ioError);
    }
    EXPECT_EQ(test::readFile(root / "taken"), "kept");
    EXPECT_EQ(test::readFile(root / "free"), "moved");
    EXPECT_TRUE(fs::is_symlink(root / "freeLink"));
    EXPECT_TRUE(fs::is_directory(root / "freeDir"));
    EXPECT_TRUE(fs::is_directory(root / "emptyDir"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
}

TEST(ChangesTest, MoveToAnotherDevice) {
    const test::TempDir dir;
    const SyncPath otherDevice = test::otherDeviceThan(dir.path());
    if (otherDevice.empty()) GTEST_SKIP() << "no writable folder on another device";
    // The pid in the name keeps concurrent runs on the shared other device apart.
    const SyncPath destination = otherDevice / ("zyndro-test-move-" + std::to_string(getpid()));
    fs::create_directories(dir.path() / "tree" / "sub");
    test::writeFile(dir.path() / "tree" / "sub" / "file", "data");
    // The relative target "sub/file" still resolves after the move, and the check below requires
    // it to stay a link.
    fs::create_symlink("sub/file", dir.path() / "tree" / "link");
    // A fixed time, 1'000'000'000 seconds on the file_time_type clock, so the check can tell
    // copied times from fresh ones.
    fs::last_write_time(dir.path() / "tree" / "sub" / "file", fs::file_time_type(std::chrono::seconds(1'000'000'000)));

    IoError ioError = IoError::Unknown;
    const bool moved = IoHelper::moveItem(dir.path() / "tree", destination, ioError);
    std::error_code ec;
    const bool linkKept = fs::is_symlink(destination / "link", ec);
    const std::string content = test::readFile(destination / "sub" / "file");
    const auto time = fs::last_write_time(destination / "sub" / "file", ec);
    // Results are gathered first and the destination is removed before any check, so the other
    // device is cleaned whatever the outcome.
    fs::remove_all(destination, ec);

    EXPECT_TRUE(moved);
    EXPECT_EQ(ioError, IoError::Success);
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_TRUE(linkKept);
    EXPECT_EQ(content, "data");
    EXPECT_EQ(time, fs::file_time_type(std::chrono::seconds(1'000'000'000)));
}

// The move removes its source once copied: what it cannot copy must keep the whole tree where it is.
TEST(ChangesTest, ATreeHoldingWhatCannotBeCopiedIsNotMovedToAnotherDevice) {
    const test::TempDir dir;
    const SyncPath otherDevice = test::otherDeviceThan(dir.path());
    if (otherDevice.empty()) GTEST_SKIP() << "no writable folder on another device";
    const SyncPath destination = otherDevice / ("zyndro-test-move-" + std::to_string(getpid()));
    const SyncPath tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    test::writeFile(tree / "file", "data");
    // A FIFO cannot be copied, so the move must fail with InvalidArgument before anything is left
    // on the other device.
    ASSERT_TRUE(test::makeFifo(tree / "sub" / "fifo"));

    IoError ioError = IoError::Unknown;
    const bool moved = IoHelper::moveItem(tree, destination, ioError);
    std::error_code ec;
    const bool leftAtDestination = fs::exists(fs::symlink_status(destination, ec));
    fs::remove_all(destination, ec);

    EXPECT_FALSE(moved);
    EXPECT_EQ(ioError, IoError::InvalidArgument);
    EXPECT_FALSE(leftAtDestination);
    EXPECT_TRUE(fs::is_fifo(tree / "sub" / "fifo"));
    EXPECT_EQ(test::readFile(tree / "file"), "data");
}

TEST(ChangesTest, Symlinks) {
    const test::TempDir dir;
    IoError ioError = IoError::Unknown;
    // A link whose target is its own path is refused with InvalidArgument, and nothing is created.
    EXPECT_FALSE(IoHelper::createSymlink(dir.path() / "self", dir.path() / "self", false, ioError));
    EXPECT_EQ(ioError, IoError::InvalidArgument);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "self")));

    // Backslashes are name characters here: the target is stored as given.
    EXPECT_TRUE(IoHelper::createSymlink("missing\\name", dir.path() / "link", false, ioError));
    EXPECT_EQ(fs::read_symlink(dir.path() / "link"), "missing\\name");

    // The name "link" already exists, so creation fails with FileExists and the earlier link
    // stays.
    EXPECT_FALSE(IoHelper::createSymlink("elsewhere", dir.path() / "link", false, ioError));
    EXPECT_EQ(ioError, IoError::FileExists);
}

} // namespace ZYN
