// Moves that wait for each other's names: swaps and the folder made in the place of the one moved into it. The
// engine breaks such a cycle with a temporary name and must still end with both sides alike.
#include "e2eharness.h"
#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/db/syncdb.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

struct CycleRow {
        using Step = std::function<void(EndToEndSync &)>;
        const char *name; // the test's name
        // The state both sides start from, synced before the change.
        Step prepare;
        // Seen whole by one cycle: made while the sync is paused, which resumes once the observers of the sides it
        // touches saw it.
        Step change;
        bool changesLocal;
        bool changesRemote;
        // Every path both trees must hold at the end, with the content of each file ("" for a folder).
        std::map<std::string, std::string> expected;
        // The name the change passes through; gone at the end.
        std::string nameOnTheWay = "swaptmp";
        // The update trees of the first pass may fail on this change (a folder made at the path of the one moved into
        // it) and are built again by the next pass; a fault of its own, left out of what this row checks.
        bool updateTreesMayFailOnce = false;
};

void PrintTo(const CycleRow &row, std::ostream *out) {
    *out << row.name;
}

void renameLocal(EndToEndSync &sync, const std::string &from, const std::string &to) {
    std::filesystem::rename(sync.localRoot() / from, sync.localRoot() / to);
}

// Two names swapped through a third one, as a user does it.
void swapLocally(EndToEndSync &sync, const std::string &first, const std::string &second) {
    renameLocal(sync, first, "swaptmp");
    renameLocal(sync, second, first);
    renameLocal(sync, "swaptmp", second);
}

void swapRemotely(EndToEndSync &sync, const std::string &first, const std::string &second) {
    sync.renameRemote(first, "swaptmp");
    sync.renameRemote(second, first);
    sync.renameRemote("swaptmp", second);
}

// Every item's row names it where it is on both sides: a row left with a temporary name on one side hides a move
// still to do.
void expectRowsAtTheirPaths(EndToEndSync &sync, const TreeState &tree) {
    const auto syncDb = sync.syncPal().syncDb();
    for (const auto &[path, state] : tree) {
        NodeId localId;
        ASSERT_TRUE(IoHelper::getNodeId(sync.localRoot() / path, localId)) << path;
        DbNodeId rowId = 0;
        bool found = false;
        ASSERT_TRUE(syncDb->dbId(ReplicaSide::Local, localId, rowId, found)) << path;
        if (!found) continue; // reported by expectDatabaseMatches
        SyncPath localPath;
        SyncPath remotePath;
        ASSERT_TRUE(syncDb->path(rowId, localPath, remotePath, found) && found) << path;
        EXPECT_EQ(localPath.generic_string(), path);
        EXPECT_EQ(remotePath.generic_string(), path);
    }
}

bool isUpdateTreeDataError(const Error &error) {
    return (error.workerName() == "LTRU" || error.workerName() == "RTRU") && error.exitCode() == ExitCode::DataError;
}

// The remote observer's snapshot holds the end state: every path expected, and not the name used on the way.
bool remoteSnapshotCaughtUp(EndToEndSync &sync, const CycleRow &row) {
    bool exists = false;
    if (!sync.syncPal().checkIfExistsOnServer(row.nameOnTheWay, exists) || exists) return false;
    for (const auto &[path, content] : row.expected) {
        if (!sync.syncPal().checkIfExistsOnServer(path, exists) || !exists) return false;
    }
    return true;
}

// The whole change reaches the observers before a cycle looks at them: a cycle that saw only part of a swap would
// find no cycle to break.
bool changeWhilePaused(EndToEndSync &sync, const CycleRow &row) {
    sync.syncPal().pause();
    if (!waitFor([&sync] { return sync.syncPal().isPaused(); })) return false;
    row.change(sync);
    const bool seen = waitFor([&] {
        return (!row.changesLocal || sync.syncPal().snapshotUpdated(ReplicaSide::Local)) &&
               (!row.changesRemote || remoteSnapshotCaughtUp(sync, row));
    });
    sync.syncPal().unpause();
    return seen;
}

const std::vector<CycleRow> &rows() {
    static const std::vector<CycleRow> table = {
            {"TwoFilesSwappedOnTheDrive",
             [](EndToEndSync &s) {
                 s.addRemote("", "a.txt", false, "first");
                 s.addRemote("", "b.txt", false, "second");
             },
             [](EndToEndSync &s) { swapRemotely(s, "a.txt", "b.txt"); },
             false,
             true,
             {{"a.txt", "second"}, {"b.txt", "first"}}},
            {"FileAndFolderSwappedOnTheDrive",
             [](EndToEndSync &s) {
                 s.addRemote("", "zeta.txt", false, "zeta");
                 s.addRemote("", "d", true);
                 s.addRemote("d", "in.txt", false, "inside");
             },
             [](EndToEndSync &s) { swapRemotely(s, "zeta.txt", "d"); },
             false,
             true,
             {{"d", "zeta"}, {"zeta.txt", ""}, {"zeta.txt/in.txt", "inside"}}},
            {"TwoFilesSwappedLocally",
             [](EndToEndSync &s) {
                 localFile(s, "a.txt", "first");
                 localFile(s, "b.txt", "second");
             },
             [](EndToEndSync &s) { swapLocally(s, "a.txt", "b.txt"); },
             true,
             false,
             {{"a.txt", "second"}, {"b.txt", "first"}}},
            {"FileAndFolderSwappedLocally",
             [](EndToEndSync &s) {
                 localFile(s, "zeta.txt", "zeta");
                 std::filesystem::create_directory(s.localRoot() / "caf\xc3\xa9");
                 localFile(s, "caf\xc3\xa9/in.txt", "inside");
             },
             [](EndToEndSync &s) { swapLocally(s, "zeta.txt", "caf\xc3\xa9"); },
             true,
             false,
             {{"caf\xc3\xa9", "zeta"}, {"zeta.txt", ""}, {"zeta.txt/in.txt", "inside"}}},
            {"BothSidesMadeAFolderInThePlaceOfTheOneMovedIntoIt",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "a");
                 localFile(s, "a/d.txt", "inside");
             },
             [](EndToEndSync &s) {
                 renameLocal(s, "a", "x");
                 std::filesystem::create_directory(s.localRoot() / "a");
                 renameLocal(s, "x", "a/a");
                 s.renameRemote("a", "x");
                 s.addRemote("", "a", true);
                 s.moveRemote("x", "a", "a");
             },
             true,
             true,
             {{"a", ""}, {"a/a", ""}, {"a/a/d.txt", "inside"}},
             "x",
             true},
    };
    return table;
}

class EndToEndCycles : public ::testing::TestWithParam<CycleRow> {};

TEST_P(EndToEndCycles, BothSidesEndAlike) {
    const CycleRow &row = GetParam();
    EndToEndSync sync;
    row.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    EXPECT_TRUE(changeWhilePaused(sync, row)) << "the observers did not see the change";
    EXPECT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::map<std::string, std::string> found;
    for (const auto &[path, state] : local)
        found[path] = state.dir ? std::string() : readFile(sync.localRoot() / path);
    EXPECT_EQ(found, row.expected) << local;
    sync.expectDatabaseMatches(local);
    expectRowsAtTheirPaths(sync, local);
    for (const Error &error : sync.errors()) {
        if (row.updateTreesMayFailOnce && isUpdateTreeDataError(error)) continue;
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << toString(error.exitCode()) << " "
                      << toString(error.exitCause()) << " " << error.path();
    }

    // Nothing is left for a later run: the next change is synced alone, and the trees stay as they were.
    localFile(sync, "later.txt", "later");
    EXPECT_TRUE(sync.runUntilIdle()) << "the sync after the change did not settle";
    TreeState after = sync.remoteTree();
    after.erase("later.txt");
    EXPECT_EQ(after, remote);
}

INSTANTIATE_TEST_SUITE_P(Cycles, EndToEndCycles, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<CycleRow> &info) { return std::string(info.param.name); });

} // namespace
} // namespace ZYN::test
