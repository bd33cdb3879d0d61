/*
 * Checks the node identifiers that IoHelper::getNodeId reports. It shows they match the inode from
 * getFileStat and that a symbolic link gets an identifier distinct from its target's. Identifiers
 * survive a rename and a move but not a copy. The file also checks how
 * checkIfPathExistsWithSameNodeId answers for the same item, another item and a missing one, and
 * that an item behind an unsearchable folder is an error, not an absence.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

namespace ZYN {

namespace {

// Fails the current test whenever getNodeId returns false, yet still returns whatever id holds
// afterwards.
NodeId nodeIdOf(const SyncPath &path) {
    NodeId id;
    EXPECT_TRUE(IoHelper::getNodeId(path, id));
    return id;
}

} // namespace

// The file and a link to it are both checked. For each, the identifier must equal the inode
// getFileStat reports and the device must match the test helper's own reading.
TEST(NodeIdTest, IdentifierIsTheStatusInode) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
    for (const char *name : {"file", "link"}) {
        FileStat stat;
        IoError ioError = IoError::Unknown;
        ASSERT_TRUE(IoHelper::getFileStat(dir.path() / name, &stat, ioError));
        EXPECT_EQ(nodeIdOf(dir.path() / name), std::to_string(stat.inode)) << name;
        EXPECT_EQ(stat.device, test::deviceOf(dir.path() / name)) << name;
    }
    // A link has an identifier of its own.
    EXPECT_NE(nodeIdOf(dir.path() / "file"), nodeIdOf(dir.path() / "link"));
}

// The file is renamed, then moved into folder "a", then "a" itself is moved to "c". The ids of the
// folder and of the nested file must survive each step. Only the copy gets a new one. ioError is
// reused and never checked.
TEST(NodeIdTest, SurvivesRenameAndMoveButNotCopy) {
    const test::TempDir dir;
    const SyncPath original = dir.path() / "file";
    test::writeFile(original);
    std::filesystem::create_directories(dir.path() / "a" / "b");
    test::writeFile(dir.path() / "a" / "b" / "inner");
    const NodeId fileId = nodeIdOf(original);
    const NodeId dirId = nodeIdOf(dir.path() / "a");
    const NodeId innerId = nodeIdOf(dir.path() / "a" / "b" / "inner");

    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::renameItem(original, dir.path() / "renamed", ioError));
    EXPECT_EQ(nodeIdOf(dir.path() / "renamed"), fileId);
    ASSERT_TRUE(IoHelper::moveItem(dir.path() / "renamed", dir.path() / "a" / "moved", ioError));
    EXPECT_EQ(nodeIdOf(dir.path() / "a" / "moved"), fileId);
    ASSERT_TRUE(IoHelper::moveItem(dir.path() / "a", dir.path() / "c", ioError));
    EXPECT_EQ(nodeIdOf(dir.path() / "c"), dirId);
    EXPECT_EQ(nodeIdOf(dir.path() / "c" / "b" / "inner"), innerId);

    ASSERT_TRUE(IoHelper::copyFileOrDirectory(dir.path() / "c" / "moved", dir.path() / "copy", ioError));
    EXPECT_NE(nodeIdOf(dir.path() / "copy"), fileId);
}

TEST(NodeIdTest, ExistsWithSameNodeId) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    test::writeFile(dir.path() / "other");
    const NodeId fileId = nodeIdOf(dir.path() / "file");

    // For the matching item, otherNodeId comes back as fileId. Another item gives exists false
    // with its own id, and a missing path gives false with an empty id.
    const struct {
            const char *name;
            bool exists;
            NodeId otherNodeId;
    } cases[] = {
            {"file", true, fileId},
            {"other", false, nodeIdOf(dir.path() / "other")}, // another item: its real id comes back
            {"missing", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // exists starts opposite to the expectation and otherNodeId starts as "stale", so both
        // must be written by the call.
        bool exists = !c.exists;
        NodeId otherNodeId = "stale";
        IoError ioError = IoError::Unknown;
        EXPECT_TRUE(IoHelper::checkIfPathExistsWithSameNodeId(dir.path() / c.name, fileId, exists, otherNodeId, ioError));
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(otherNodeId, c.otherNodeId);
        EXPECT_EQ(ioError, IoError::Success);
    }
}

// An item in a folder that cannot be searched may well be there: an error, never an absent item.
TEST(NodeIdTest, AnItemThatCannotBeLookedAtIsAnErrorNotAbsent) {
    const test::TempDir dir;
    const SyncPath closed = dir.path() / "closed";
    std::filesystem::create_directory(closed);
    test::writeFile(closed / "file");
    const NodeId fileId = nodeIdOf(closed / "file");
    // With no rights on "closed", the file inside cannot be looked up. Both check options must
    // then fail with AccessDenied instead of reporting the file absent.
    std::filesystem::permissions(closed, std::filesystem::perms::none);

    ASSERT_TRUE(test::runWithoutAccessOverride([&] {
        for (const auto option : {IoHelper::PathCheckOption::StatusOnly, IoHelper::PathCheckOption::ExactName}) {
            SCOPED_TRACE(static_cast<int>(option));
            bool exists = true;
            NodeId otherNodeId = "stale";
            IoError ioError = IoError::Unknown;
            EXPECT_FALSE(
                    IoHelper::checkIfPathExistsWithSameNodeId(closed / "file", fileId, exists, otherNodeId, ioError, option));
            EXPECT_EQ(ioError, IoError::AccessDenied);
        }
    }));
    // Owner rights are given back only after the lambda has run.
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
}

TEST(NodeIdTest, MissingItemHasNoIdentifier) {
    const test::TempDir dir;
    NodeId id = "kept";
    // A missing item gives false and leaves the caller's id untouched.
    EXPECT_FALSE(IoHelper::getNodeId(dir.path() / "missing", id));
    EXPECT_EQ(id, "kept");
}

} // namespace ZYN
