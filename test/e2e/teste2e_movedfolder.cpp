// End to end: a file written here inside a folder the drive moves in the same cycle. The folder's move is carried out
// here first, and the upload must still find the file, now in the folder's new place.
#include "e2eharness.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace ZYN::test {
namespace {

struct MovedFolderRow {
        using Step = std::function<void(EndToEndSync &)>;
        const char *name; // the test's name
        Step prepare; // the state both sides start from, synced before the change
        Step change; // seen whole by one cycle
        // Every path both trees must hold at the end, with the content of each file ("" for a folder).
        std::map<std::string, std::string> expected;
};

void PrintTo(const MovedFolderRow &row, std::ostream *out) {
    *out << row.name;
}

const std::vector<MovedFolderRow> &movedFolderRows() {
    static const std::vector<MovedFolderRow> table = {
            {"FileMadeInAFolderTheDriveMovedIntoAnother",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "L\xc3\xb6sung");
                 s.addRemote("", "a 8", true);
             },
             [](EndToEndSync &s) {
                 s.moveRemote("a 8", "L\xc3\xb6sung");
                 localFile(s, "a 8/L\xc3\xb6sung 8.md", "made here");
             },
             {{"L\xc3\xb6sung", ""}, {"L\xc3\xb6sung/a 8", ""}, {"L\xc3\xb6sung/a 8/L\xc3\xb6sung 8.md", "made here"}}},
            {"FileMadeDeepInAFolderTheDriveMovedDeeper",
             [](EndToEndSync &s) {
                 s.addRemote("", "top", true);
                 s.addRemote("top", "sub", true);
                 s.addRemote("", "p", true);
                 s.addRemote("p", "q", true);
             },
             [](EndToEndSync &s) {
                 s.moveRemote("top", "p/q");
                 localFile(s, "top/sub/new.txt", "deep");
             },
             {{"p", ""}, {"p/q", ""}, {"p/q/top", ""}, {"p/q/top/sub", ""}, {"p/q/top/sub/new.txt", "deep"}}},
            {"FileEditedInAFolderTheDriveMovedDeeper",
             [](EndToEndSync &s) {
                 s.addRemote("", "dest", true);
                 s.addRemote("dest", "deeper", true);
                 s.addRemote("", "d", true);
                 s.addRemote("d", "f.txt", false, "before");
             },
             [](EndToEndSync &s) {
                 s.moveRemote("d", "dest/deeper");
                 localFile(s, "d/f.txt", "edited here");
             },
             {{"dest", ""}, {"dest/deeper", ""}, {"dest/deeper/d", ""}, {"dest/deeper/d/f.txt", "edited here"}}},
    };
    return table;
}

class EndToEndMovedFolder : public ::testing::TestWithParam<MovedFolderRow> {};

TEST_P(EndToEndMovedFolder, TheFileReachesTheDriveInTheFolderNewPlace) {
    const MovedFolderRow &row = GetParam();
    EndToEndSync sync;
    row.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    EXPECT_TRUE(sync.changeBothSidesAtOnce([&] { row.change(sync); })) << "not one cycle for both changes";
    EXPECT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::map<std::string, std::string> found;
    for (const auto &[path, state] : local)
        found[path] = state.dir ? std::string() : readFile(sync.localRoot() / path);
    EXPECT_EQ(found, row.expected) << local;
    sync.expectDatabaseMatches(local);
    for (const Error &error : sync.errors()) {
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << toString(error.exitCode()) << " "
                      << toString(error.exitCause()) << " " << error.path();
    }
}

INSTANTIATE_TEST_SUITE_P(MovedFolder, EndToEndMovedFolder, ::testing::ValuesIn(movedFolderRows()),
                         [](const ::testing::TestParamInfo<MovedFolderRow> &info) { return std::string(info.param.name); });

} // namespace
} // namespace ZYN::test
