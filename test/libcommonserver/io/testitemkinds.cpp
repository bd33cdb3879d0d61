/*
 * Tests how IoHelper classifies and handles each kind of item, using a fixture folder with a
 * regular file, a directory, a link to each, a dangling link, a FIFO and a socket. The kinds table
 * lists, for each name, the node, link and target types expected from getItemType and the node
 * type expected from getFileStat. TypesAndStatus checks every row, and the other tests cover
 * sizes, opening, iterator entries and directory size for each kind. SetUp ends a test through
 * ASSERT_TRUE when the FIFO or socket cannot be made.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>

namespace ZYN {

namespace {

// One folder holding one item of each kind.
class ItemKindsTest : public ::testing::Test {
    protected:
        void SetUp() override {
            root = dir.path();
            test::writeFile(root / "file", "12345");
            std::filesystem::create_directory(root / "dir");
            std::filesystem::create_symlink(root / "file", root / "linkToFile");
            std::filesystem::create_directory_symlink(root / "dir", root / "linkToDir");
            std::filesystem::create_symlink(root / "nowhere", root / "danglingLink");
            // gtest skips the test body when SetUp has a fatal failure, so no test runs without
            // these two items.
            ASSERT_TRUE(test::makeFifo(root / "fifo"));
            ASSERT_TRUE(test::makeSocketFile(root, "socket"));
        }

        test::TempDir dir;
        SyncPath root;
};

struct Kind {
        const char *name;
        // nodeType, linkType and targetType are compared with getItemType's result, and statType
        // with getFileStat's.
        NodeType nodeType; // getItemType
        LinkType linkType;
        NodeType targetType;
        NodeType statType; // getFileStat
};

// getItemType reports every symlink as File and puts what it points to in targetType, while
// getFileStat follows linkToDir to Directory. The dangling link is File in both, and the FIFO and
// socket are Unknown everywhere.
const Kind kinds[] = {
        {"file", NodeType::File, LinkType::None, NodeType::Unknown, NodeType::File},
        {"dir", NodeType::Directory, LinkType::None, NodeType::Unknown, NodeType::Directory},
        {"linkToFile", NodeType::File, LinkType::Symlink, NodeType::File, NodeType::File},
        {"linkToDir", NodeType::File, LinkType::Symlink, NodeType::Directory, NodeType::Directory},
        {"danglingLink", NodeType::File, LinkType::Symlink, NodeType::File, NodeType::File},
        {"fifo", NodeType::Unknown, LinkType::None, NodeType::Unknown, NodeType::Unknown},
        {"socket", NodeType::Unknown, LinkType::None, NodeType::Unknown, NodeType::Unknown},
};

} // namespace

TEST_F(ItemKindsTest, TypesAndStatus) {
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const SyncPath path = root / kind.name;

        ItemType itemType;
        EXPECT_TRUE(IoHelper::getItemType(path, itemType));
        EXPECT_EQ(itemType.ioError, IoError::Success);
        EXPECT_EQ(itemType.nodeType, kind.nodeType);
        EXPECT_EQ(itemType.linkType, kind.linkType);
        EXPECT_EQ(itemType.targetType, kind.targetType);

        FileStat stat;
        IoError ioError = IoError::Unknown;
        EXPECT_TRUE(IoHelper::getFileStat(path, &stat, ioError));
        EXPECT_EQ(ioError, IoError::Success);
        EXPECT_EQ(stat.nodeType, kind.statType);
        // Every kind, links and special files included, must get a nonzero inode.
        EXPECT_NE(stat.inode, 0u);

        bool exists = false;
        EXPECT_TRUE(IoHelper::checkIfPathExists(path, exists, ioError));
        EXPECT_TRUE(exists); // a dangling link exists: its own status is read
        EXPECT_EQ(ioError, IoError::Success);

        bool isDirectory = true;
        EXPECT_TRUE(IoHelper::checkIfIsDirectory(path, isDirectory, ioError));
        // checkIfIsDirectory does not follow links, so only the plain "dir" gives true.
        EXPECT_EQ(isDirectory, std::string(kind.name) == "dir"); // a link to a directory is no directory
    }
}

TEST_F(ItemKindsTest, LinkTargetIsTheStoredText) {
    ItemType itemType;
    ASSERT_TRUE(IoHelper::getItemType(root / "danglingLink", itemType));
    // targetPath is the text stored in the link, even though nothing exists at that path.
    EXPECT_EQ(itemType.targetPath, root / "nowhere");

    uint64_t size = 0;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileSize(root / "linkToFile", size, ioError));
    EXPECT_EQ(size, (root / "file").native().size()); // a link's size is its target text, not the file's
}

TEST_F(ItemKindsTest, SizesOfKinds) {
    const struct {
            const char *name;
            bool result;
            IoError ioError;
            uint64_t size;
    } cases[] = {
            {"file", true, IoError::Success, 5},
            {"dir", false, IoError::IsADirectory, 0},
            {"fifo", false, IoError::Success, 0}, // no file: never sized, never read
            {"socket", false, IoError::Success, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is a marker: every row expects 0, so even failing calls reset size.
        uint64_t size = 99;
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::getFileSize(root / c.name, size, ioError), c.result);
        EXPECT_EQ(ioError, c.ioError);
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(ItemKindsTest, OnlyRegularFilesAreOpened) {
    const struct {
            const char *name;
            bool result;
            IoError ioError;
    } cases[] = {
            {"file", true, IoError::Success},
            {"linkToFile", true, IoError::Success},
            {"dir", false, IoError::IsADirectory},
            {"fifo", false, IoError::InvalidArgument}, // must not block waiting for a writer
            {"socket", false, IoError::InvalidArgument},
            {"danglingLink", true, IoError::NoSuchFileOrDirectory},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ifstream file;
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::openFile(root / c.name, file, ioError), c.result);
        EXPECT_EQ(ioError, c.ioError);
        // The stream is open only on Success, so the dangling link's true result does not mean a
        // file was opened.
        EXPECT_EQ(file.is_open(), c.ioError == IoError::Success);

        ioError = IoError::Unknown;
        // checkIfFileCanBeOpened returns true exactly for the rows whose open succeeded.
        EXPECT_EQ(IoHelper::checkIfFileCanBeOpened(root / c.name, ioError), c.ioError == IoError::Success);
    }
    std::ifstream file;
    // The ExitInfo overload reports a missing file as SystemError with NotFound.
    EXPECT_EQ(IoHelper::openFile(root / "missing", file), ExitInfo(ExitCode::SystemError, ExitCause::NotFound));
    EXPECT_EQ(IoHelper::openFile(root / "file", file), ExitInfo(ExitCode::Ok));
    std::string content;
    file >> content;
    EXPECT_EQ(content, "12345");
}

TEST_F(ItemKindsTest, IteratorEntriesTellKindsApart) {
    IoHelper::DirectoryIterator it;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getDirectoryIterator(root, true, ioError, it));
    std::map<std::string, DirectoryEntry> seen;
    DirectoryEntry entry;
    bool end = false;
    while (it.next(entry, end, ioError) && !end) seen[entry.path().filename().native()] = entry;
    ASSERT_TRUE(end);
    ASSERT_EQ(seen.size(), std::size(kinds));

    // The predicates other than is_symlink follow links, so linkToDir counts as a directory and
    // linkToFile as a regular file. The dangling link is not a regular file, and the FIFO and
    // socket only pass is_other.
    EXPECT_TRUE(seen["file"].is_regular_file());
    EXPECT_TRUE(seen["dir"].is_directory());
    EXPECT_FALSE(seen["dir"].is_symlink());
    EXPECT_TRUE(seen["linkToDir"].is_symlink());
    EXPECT_TRUE(seen["linkToDir"].is_directory());
    EXPECT_TRUE(seen["linkToFile"].is_regular_file());
    EXPECT_TRUE(seen["danglingLink"].is_symlink());
    EXPECT_FALSE(seen["danglingLink"].is_regular_file());
    EXPECT_TRUE(seen["fifo"].is_other());
    EXPECT_TRUE(seen["socket"].is_other());
}

TEST_F(ItemKindsTest, DirectorySizeSkipsLinksAndSpecialFiles) {
    test::writeFile(root / "dir" / "inner", "123");
    uint64_t size = 0;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getDirectorySize(root, size, ioError));
    EXPECT_EQ(ioError, IoError::Success);
    // Neither link's own size is added either, or the total would be more than 5 + 3.
    EXPECT_EQ(size, 8u); // "file" and "dir/inner"; the link to "dir" is not followed
}

} // namespace ZYN
