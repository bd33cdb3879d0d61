// A file replaced by a folder on both sides at once, each side putting its own new file in it: one sync must bring
// both new files to both sides, leaving nothing for a later start of the program.
#include "e2eharness.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace ZYN::test {
namespace {

struct ReplacedRow {
        const char *name;
        std::string localChild;  // the file the local side puts in the new folder
        std::string remoteChild; // the file the drive puts in it
};

void PrintTo(const ReplacedRow &row, std::ostream *out) {
    *out << row.name;
}

std::map<std::string, std::string> contents(EndToEndSync &sync, const TreeState &tree) {
    std::map<std::string, std::string> found;
    for (const auto &[path, state] : tree) found[path] = state.dir ? std::string() : readFile(sync.localRoot() / path);
    return found;
}

class FileReplacedByFolderOnBothSides : public ::testing::TestWithParam<ReplacedRow> {};

// Off until the local update tree can hold a deleted file and the new folder that took its inode side by side: today
// the folder is missing from its parent's children, neither side finds the other's folder of the same name, both
// creations fail with FileExists and the folders wait, blacklisted, for the next start.
TEST_P(FileReplacedByFolderOnBothSides, DISABLED_OneSyncReachesTheEndState) {
    const ReplacedRow &row = GetParam();
    EndToEndSync sync;
    localFile(sync, "a.md", "the file");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";

    EXPECT_TRUE(sync.changeBothSidesAtOnce([&] {
        std::filesystem::remove(sync.localRoot() / "a.md");
        std::filesystem::create_directory(sync.localRoot() / "a.md");
        localFile(sync, "a.md/" + row.localChild, "local child");
        sync.trashRemote("a.md");
        sync.addRemote("", "a.md", true);
        sync.addRemote("a.md", row.remoteChild, false, "remote child");
    })) << "not one cycle for both changes";
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    const std::map<std::string, std::string> expected{
            {"a.md", ""}, {"a.md/" + row.localChild, "local child"}, {"a.md/" + row.remoteChild, "remote child"}};
    EXPECT_EQ(contents(sync, local), expected);
    sync.expectDatabaseMatches(local);

    // A fresh start finds nothing left to do.
    sync.restart();
    ASSERT_TRUE(sync.runUntilIdle()) << "the restarted sync did not settle";
    EXPECT_EQ(sync.localTree(), local);
    EXPECT_EQ(sync.remoteTree(), remote);
    for (const Error &error : sync.errors())
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << toString(error.exitCode()) << " "
                      << toString(error.exitCause()) << " " << error.path();
}

INSTANTIATE_TEST_SUITE_P(Replaced, FileReplacedByFolderOnBothSides,
                         ::testing::Values(ReplacedRow{"PlainNames", "b.txt", "c.txt"},
                                           ReplacedRow{"DecomposedNameOnTheDrive", "B 19", "e\xcc\x81te\xcc\x81 18"}),
                         [](const ::testing::TestParamInfo<ReplacedRow> &info) { return std::string(info.param.name); });

} // namespace
} // namespace ZYN::test
