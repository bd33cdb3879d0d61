/*
 * Drives the real sync against the service emulator through a table of scenarios, plus a test for
 * a sync folder that vanishes while the sync works. For each Scenario, prepare builds a state, the
 * sync starts and settles, and the change is applied. The change runs either directly or inside
 * changeBothSidesAtOnce, so both sides fall in one cycle, and the sync then settles again.
 * BothSidesConverge then requires equal local and remote trees, paths matching the row's patterns
 * in order, the row's own checks, a database that matches the local tree, and no reported error
 * except the row's conflict type and file rescues. Every helper reads the single EndToEndSync of
 * one test, whose trees, errors and emulator counters all the checks share.
 */
#include "e2eharness.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

// One table row. Each of its callbacks is handed the single EndToEndSync of the test that runs the
// row.
struct Scenario {
        using Step = std::function<void(EndToEndSync &)>;
        // The trailing arguments have defaults, so most rows give only name, prepare, change and
        // paths. A row that needs a conflict type must also pass bothSidesAtOnce and verify before
        // it, as the conflict rows do.
        Scenario(const char *name, Step prepare, Step change, std::vector<std::string> expectedPaths,
                 bool bothSidesAtOnce = false, Step verify = {}, ConflictType conflict = ConflictType::None) :
            name(name),
            prepare(std::move(prepare)),
            change(std::move(change)),
            expectedPaths(std::move(expectedPaths)),
            bothSidesAtOnce(bothSidesAtOnce),
            verify(std::move(verify)),
            conflict(conflict) {}

        // Also becomes the gtest name once every non-alphanumeric character is turned into '_' at
        // instantiation. Names must therefore stay distinct after that rewrite.
        const char *name;
        // The state both sides start from (made on either side, then synced).
        std::function<void(EndToEndSync &)> prepare;
        // The change under test.
        std::function<void(EndToEndSync &)> change;
        // What both trees must hold at the end, in order; '*' stands for any text (conflict names carry a date).
        std::vector<std::string> expectedPaths;
        // The change touches both sides in one cycle (see changeBothSidesAtOnce).
        bool bothSidesAtOnce = false;
        // Checks of the end state beyond the paths (contents, who won a conflict).
        std::function<void(EndToEndSync &)> verify;
        // The conflict record the user is shown; None where the resolution leaves nothing to show (a delete that
        // wins over an unchanged item, a folder brought back or rescued).
        ConflictType conflict = ConflictType::None;
};

// The path of an item inside the rescue folder, relative to the sync root, as the trees list it.
// For example, rescued("new.txt") is the rescue folder's name, then '/', then "new.txt".
std::string rescued(const std::string &name) {
    return std::string(FileRescuer::rescueFolderName) + "/" + name;
}

// The user is told where a local item went when the rescue took it.
void expectRescueReported(EndToEndSync &sync, const std::string &path) {
    // Only a FileRescued cancel on exactly the given path counts. That path is where the item was
    // before the rescue, such as e/new.txt, compared in generic form so '/' separators match.
    bool reported = false;
    for (const Error &error : sync.errors())
        reported |= error.cancelType() == CancelType::FileRescued && error.path().generic_string() == path;
    EXPECT_TRUE(reported) << "no rescue reported for " << path;
}

// A move is synced as a move: the service deleted nothing.
void expectNoDelete(EndToEndSync &sync) {
    // Used on local folder moves: a move sent to the service as a delete plus a new upload would
    // raise this count above zero.
    EXPECT_EQ(sync.emulator().requestCount("delete"), 0);
}

// The local file's content at the end; the trees are already equal, so it is the remote content too.
void expectContent(EndToEndSync &sync, const std::string &path, const std::string &content) {
    // Reads only the local copy. The test calls verify after comparing the trees, so any
    // difference between the sides is already reported there.
    EXPECT_EQ(readFile(sync.localRoot() / path), content) << path;
}

// The one local path matching the pattern (see Scenario::expectedPaths), or "" when there is none.
std::string findPath(EndToEndSync &sync, const std::string &pattern) {
    // Returns the first match in the iteration order of localTree. FNM_PATHNAME stops '*' from
    // matching across a '/'.
    for (const auto &[path, state] : sync.localTree())
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) return path;
    return {};
}

// Lets gtest print a failing row by its name.
void PrintTo(const Scenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

const std::vector<Scenario> &scenarios() {
    // Built on the first call and kept. The instantiation at the end of this file reads it to
    // register one test per row.
    static const std::vector<Scenario> table = {
            {"local file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { localFile(s, "a.txt"); }, {"a.txt"}},
            {"local folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // The folder is made before the file that is written into it.
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/b.txt");
             },
             {"d", "d/b.txt"}},
            {"remote file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { s.addRemote("", "r.txt", false); }, {"r.txt"}},
            {"remote folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // addRemote takes the parent's path ("" for the root), the name, and whether the
                 // item is a folder. in.txt goes into the folder made just before it.
                 s.addRemote("", "rd", true);
                 s.addRemote("rd", "in.txt", false);
             },
             {"rd", "rd/in.txt"}},
            {"local file edited",
             [](EndToEndSync &s) { localFile(s, "e.txt", "before"); },
             [](EndToEndSync &s) { localFile(s, "e.txt", "after, longer"); },
             {"e.txt"}},
            {"remote file edited",
             [](EndToEndSync &s) { s.addRemote("", "e.txt", false, "before"); },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("PUT", "/admin/items/" + s.remoteId("e.txt") + "/content",
                                          R"({"content":"after, longer"})");
             },
             {"e.txt"}},
            {"local file renamed",
             [](EndToEndSync &s) { localFile(s, "old.txt"); },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "old.txt", s.localRoot() / "new.txt"); },
             {"new.txt"}},
            {"remote file renamed",
             [](EndToEndSync &s) { s.addRemote("", "old.txt", false); },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("POST", "/admin/items/" + s.remoteId("old.txt") + "/rename", R"({"name":"new.txt"})");
             },
             {"new.txt"}},
            {"local file moved",
             [](EndToEndSync &s) {
                 // "to" exists on both sides after the first sync, so the change under test is a
                 // move and nothing else.
                 std::filesystem::create_directory(s.localRoot() / "to");
                 localFile(s, "m.txt");
             },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "to" / "m.txt"); },
             {"to", "to/m.txt"}},
            {"remote file moved",
             [](EndToEndSync &s) {
                 s.addRemote("", "to", true);
                 s.addRemote("", "m.txt", false);
             },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("POST", "/admin/items/" + s.remoteId("m.txt") + "/move",
                                          "{\"parent_id\":" + s.remoteId("to") + "}");
             },
             {"to", "to/m.txt"}},
            {"local folder renamed",
             [](EndToEndSync &s) {
                 // Two levels with contents, so a rename that loses deeper items or their bytes
                 // shows in the expected paths and in verify.
                 std::filesystem::create_directories(s.localRoot() / "old" / "sub");
                 localFile(s, "old/in.txt", "inside");
                 localFile(s, "old/sub/b.txt", "deeper");
             },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "old", s.localRoot() / "new"); },
             {"new", "new/in.txt", "new/sub", "new/sub/b.txt"},
             false,
             [](EndToEndSync &s) {
                 // A local folder rename must reach the service as one move: not one delete
                 // request, and the deepest file keeps its content.
                 expectNoDelete(s);
                 expectContent(s, "new/sub/b.txt", "deeper");
             }},
            {"remote folder renamed",
             [](EndToEndSync &s) {
                 // Built top down, each parent before what it holds; "old/sub" names the parent of
                 // b.txt.
                 s.addRemote("", "old", true);
                 s.addRemote("old", "sub", true);
                 s.addRemote("old", "in.txt", false, "inside");
                 s.addRemote("old/sub", "b.txt", false, "deeper");
             },
             [](EndToEndSync &s) { s.renameRemote("old", "new"); },
             {"new", "new/in.txt", "new/sub", "new/sub/b.txt"},
             false,
             [](EndToEndSync &s) { expectContent(s, "new/sub/b.txt", "deeper"); }},
            {"local folder moved",
             [](EndToEndSync &s) {
                 std::filesystem::create_directories(s.localRoot() / "to");
                 std::filesystem::create_directories(s.localRoot() / "d" / "sub");
                 localFile(s, "d/in.txt", "inside");
                 localFile(s, "d/sub/b.txt", "deeper");
             },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "d", s.localRoot() / "to" / "d"); },
             {"to", "to/d", "to/d/in.txt", "to/d/sub", "to/d/sub/b.txt"},
             false,
             [](EndToEndSync &s) {
                 // The same move check as for the rename: no delete request, and the deepest
                 // content is intact after the move.
                 expectNoDelete(s);
                 expectContent(s, "to/d/sub/b.txt", "deeper");
             }},
            {"remote folder moved",
             [](EndToEndSync &s) {
                 // Builds a nested folder d beside "to". moveRemote below takes the item's path
                 // and the path of its new parent.
                 s.addRemote("", "to", true);
                 s.addRemote("", "d", true);
                 s.addRemote("d", "sub", true);
                 s.addRemote("d", "in.txt", false, "inside");
                 s.addRemote("d/sub", "b.txt", false, "deeper");
             },
             [](EndToEndSync &s) { s.moveRemote("d", "to"); },
             {"to", "to/d", "to/d/in.txt", "to/d/sub", "to/d/sub/b.txt"},
             false,
             [](EndToEndSync &s) { expectContent(s, "to/d/sub/b.txt", "deeper"); }},
            {"local file deleted",
             [](EndToEndSync &s) {
                 // kept.txt stays in the tree, so the end state shows that only gone.txt went.
                 localFile(s, "gone.txt");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove(s.localRoot() / "gone.txt"); },
             {"kept.txt"}},
            {"local folder deleted",
             [](EndToEndSync &s) {
                 // The expected paths are empty: the whole folder, with its subfolder and files,
                 // must be gone on both sides.
                 std::filesystem::create_directories(s.localRoot() / "d" / "sub");
                 localFile(s, "d/a.txt");
                 localFile(s, "d/sub/b.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove_all(s.localRoot() / "d"); },
             {}},
            {"remote file deleted",
             [](EndToEndSync &s) {
                 // The trashed file must disappear locally while kept.txt stays.
                 s.addRemote("", "gone.txt", false);
                 s.addRemote("", "kept.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("gone.txt"); },
             {"kept.txt"}},
            {"remote folder deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "d", true);
                 s.addRemote("d", "sub", true);
                 s.addRemote("d", "a.txt", false);
                 s.addRemote("d/sub", "b.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("d"); },
             {}},
            // Conflicts: both sides change in the same cycle.
            {"edit edit conflict",
             [](EndToEndSync &s) { localFile(s, "e.txt", "base"); },
             [](EndToEndSync &s) {
                 // Both edits land in one cycle. The remote content keeps the name and the local
                 // edit goes to a conflict copy whose name carries a date, which is why the row
                 // uses a '*' pattern and findPath.
                 localFile(s, "e.txt", "local edit");
                 s.editRemote("e.txt", "remote edit, longer");
             },
             {"e.txt", "e_conflict_*.txt"},
             true,
             [](EndToEndSync &s) {
                 expectContent(s, "e.txt", "remote edit, longer");
                 expectContent(s, findPath(s, "e_conflict_*.txt"), "local edit");
             },
             ConflictType::EditEdit},
            {"create create conflict with different contents",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // The same name is created on both sides with different bytes. The remote file
                 // keeps c.txt and the local bytes are kept in c_conflict_*.
                 localFile(s, "c.txt", "local content");
                 s.addRemote("", "c.txt", false, "remote content, longer");
             },
             {"c.txt", "c_conflict_*.txt"},
             true,
             [](EndToEndSync &s) {
                 expectContent(s, "c.txt", "remote content, longer");
                 expectContent(s, findPath(s, "c_conflict_*.txt"), "local content");
             },
             ConflictType::CreateCreate},
            {"move move conflict to different places",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "a");
                 std::filesystem::create_directory(s.localRoot() / "b");
                 localFile(s, "m.txt", "moved");
             },
             [](EndToEndSync &s) {
                 // m.txt is moved into a locally and into b remotely. The remote move wins, so a
                 // ends empty and a MoveMoveSource record is shown.
                 std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "a" / "m.txt");
                 s.moveRemote("m.txt", "b");
             },
             {"a", "b", "b/m.txt"},
             true,
             [](EndToEndSync &s) { expectContent(s, "b/m.txt", "moved"); },
             ConflictType::MoveMoveSource},
            {"move create conflict on one name",
             [](EndToEndSync &s) { localFile(s, "x.txt", "moved"); },
             [](EndToEndSync &s) {
                 // The local rename targets the name the service creates in the same cycle. The
                 // local move is undone, so x.txt is back with its content and y.txt holds the
                 // remote file.
                 std::filesystem::rename(s.localRoot() / "x.txt", s.localRoot() / "y.txt");
                 s.addRemote("", "y.txt", false, "created");
             },
             {"x.txt", "y.txt"},
             true,
             [](EndToEndSync &s) {
                 expectContent(s, "x.txt", "moved");
                 expectContent(s, "y.txt", "created");
             },
             ConflictType::MoveCreate},
            {"local edit remote delete conflict",
             [](EndToEndSync &s) { localFile(s, "e.txt", "base"); },
             [](EndToEndSync &s) {
                 // The edited local file survives the remote delete. No conflict record is
                 // expected for this row.
                 localFile(s, "e.txt", "local edit");
                 s.trashRemote("e.txt");
             },
             {"e.txt"},
             true,
             [](EndToEndSync &s) { expectContent(s, "e.txt", "local edit"); }},
            {"remote edit local delete conflict",
             [](EndToEndSync &s) { localFile(s, "e.txt", "base"); },
             [](EndToEndSync &s) {
                 // The remote edit brings back the file that was deleted locally, with the remote
                 // content, and no conflict record is expected.
                 std::filesystem::remove(s.localRoot() / "e.txt");
                 s.editRemote("e.txt", "remote edit");
             },
             {"e.txt"},
             true,
             [](EndToEndSync &s) { expectContent(s, "e.txt", "remote edit"); }},
            // The moved file is unchanged: it goes with the folder (it stays in the remote trash).
            {"local move into a folder deleted remotely",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/old.txt");
                 localFile(s, "m.txt");
             },
             [](EndToEndSync &s) {
                 // The expected paths are empty: the folder goes on both sides, and the unchanged
                 // m.txt that moved into it goes too.
                 std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "d" / "m.txt");
                 s.trashRemote("d");
             },
             {},
             true},
            // A remote change wins over a local delete: the folder comes back with the moved file only.
            {"remote move into a folder deleted locally",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/old.txt");
                 localFile(s, "m.txt", "moved");
             },
             [](EndToEndSync &s) {
                 // The local delete of d and the remote move of m.txt into d fall in one cycle.
                 std::filesystem::remove_all(s.localRoot() / "d");
                 s.moveRemote("m.txt", "d");
             },
             {"d", "d/m.txt"},
             true,
             [](EndToEndSync &s) { expectContent(s, "d/m.txt", "moved"); }},
            // Two items moved to one place: the remote move wins, the local one is undone.
            {"move move conflict on one destination",
             [](EndToEndSync &s) {
                 localFile(s, "a.txt", "from a");
                 localFile(s, "b.txt", "from b");
             },
             [](EndToEndSync &s) {
                 std::filesystem::rename(s.localRoot() / "a.txt", s.localRoot() / "c.txt");
                 s.renameRemote("b.txt", "c.txt");
             },
             {"a.txt", "c.txt"},
             true,
             [](EndToEndSync &s) {
                 // a.txt is back under its old name with its own bytes, which shows that the
                 // undone local move lost nothing.
                 expectContent(s, "a.txt", "from a");
                 expectContent(s, "c.txt", "from b");
             },
             ConflictType::MoveMoveDest},
            // Each folder moved into the other, one on each side: the remote move wins, the local one is undone.
            {"move move cycle conflict",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "a");
                 std::filesystem::create_directory(s.localRoot() / "b");
                 localFile(s, "a/in-a.txt", "a");
                 localFile(s, "b/in-b.txt", "b");
             },
             [](EndToEndSync &s) {
                 std::filesystem::rename(s.localRoot() / "a", s.localRoot() / "b" / "a");
                 s.moveRemote("b", "a");
             },
             {"a", "a/b", "a/b/in-b.txt", "a/in-a.txt"},
             true,
             [](EndToEndSync &s) {
                 // Both files keep their content even though both folders were moved on one side
                 // or the other.
                 expectContent(s, "a/in-a.txt", "a");
                 expectContent(s, "a/b/in-b.txt", "b");
             },
             ConflictType::MoveMoveCycle},
            // An unchanged item moved on one side and deleted on the other: the delete wins (the service keeps the
            // file in its trash).
            {"local move remote delete conflict",
             [](EndToEndSync &s) {
                 localFile(s, "m.txt", "moved");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) {
                 // The unchanged m.txt is renamed locally while the service trashes it. Neither
                 // m.txt nor n.txt remains, and no conflict is shown.
                 std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "n.txt");
                 s.trashRemote("m.txt");
             },
             {"kept.txt"},
             true},
            {"remote move local delete conflict",
             [](EndToEndSync &s) {
                 localFile(s, "m.txt", "moved");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) {
                 // The mirror of the row above: the remote rename loses to the local delete.
                 std::filesystem::remove(s.localRoot() / "m.txt");
                 s.renameRemote("m.txt", "n.txt");
             },
             {"kept.txt"},
             true},
            // A folder renamed locally with a new file in it, deleted remotely: the new file is not lost.
            {"local folder move with a new file remote delete conflict",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/old.txt");
             },
             [](EndToEndSync &s) {
                 // The local folder rename, the new file inside it and the remote trash of the old
                 // folder all fall in one cycle. Only the new file survives, in the rescue folder.
                 std::filesystem::rename(s.localRoot() / "d", s.localRoot() / "e");
                 localFile(s, "e/new.txt", "made locally");
                 s.trashRemote("d");
             },
             {FileRescuer::rescueFolderName, rescued("new.txt")},
             true,
             [](EndToEndSync &s) {
                 // The rescue is checked twice: the bytes under the rescue folder, and the
                 // reported error naming where the file was locally.
                 expectContent(s, rescued("new.txt"), "made locally");
                 expectRescueReported(s, "e/new.txt");
             }},
            // A file created locally in a folder deleted remotely: the folder goes, the file to the rescue folder.
            {"local create remote parent delete conflict",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/old.txt");
             },
             [](EndToEndSync &s) {
                 // The new local file appears in d in the same cycle as the remote trash of d.
                 localFile(s, "d/new.txt", "made locally");
                 s.trashRemote("d");
             },
             {FileRescuer::rescueFolderName, rescued("new.txt")},
             true,
             [](EndToEndSync &s) {
                 expectContent(s, rescued("new.txt"), "made locally");
                 expectRescueReported(s, "d/new.txt");
             }},
            // A file created remotely in a folder deleted locally: the folder comes back with the new file only.
            {"remote create local parent delete conflict",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/old.txt");
             },
             [](EndToEndSync &s) {
                 // addRemote puts the file into d, which still exists on the service while it is
                 // deleted locally.
                 std::filesystem::remove_all(s.localRoot() / "d");
                 s.addRemote("d", "new.txt", false, "made remotely");
             },
             {"d", "d/new.txt"},
             true,
             [](EndToEndSync &s) { expectContent(s, "d/new.txt", "made remotely"); }},
            // Names.
            {"local case only rename",
             [](EndToEndSync &s) { localFile(s, "name.txt", "content"); },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "name.txt", s.localRoot() / "Name.txt"); },
             {"Name.txt"}},
            {"remote case only rename",
             [](EndToEndSync &s) { s.addRemote("", "name.txt", false); },
             [](EndToEndSync &s) { s.renameRemote("name.txt", "Name.txt"); },
             {"Name.txt"}},
            // "é" as e and a combining acute accent: the local name must be the remote one, byte for byte.
            {"remote name in NFD",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) { s.addRemote("", "cafe\xCC\x81.txt", false, "accent"); },
             {"cafe\xCC\x81.txt"}},
            {"remote rename to a name in NFD",
             [](EndToEndSync &s) { s.addRemote("", "cafe.txt", false, "accent"); },
             [](EndToEndSync &s) { s.renameRemote("cafe.txt", "cafe\xCC\x81.txt"); },
             {"cafe\xCC\x81.txt"}},
            // Faults of the service while the change is synced: the same end state, reached through retries.
            {"upload answered 500",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // The first upload is answered with status 500, once. The row expects the same
                 // end state as a plain local create.
                 s.emulator().addFault(R"({"route":"upload","kind":"status","status":500,"times":1})");
                 localFile(s, "a.txt");
             },
             {"a.txt"}},
            {"download connection dropped twice",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // The first two downloads lose their connection; r.txt must still arrive.
                 s.emulator().addFault(R"({"route":"download","kind":"drop","times":2})");
                 s.addRemote("", "r.txt", false);
             },
             {"r.txt"}},
            {"listing rate limited",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 // One rate-limited answer, with a retry_after of 1, on the route that continues a
                 // listing; the remote file must still be found.
                 s.emulator().addFault(R"({"route":"listing_continue","kind":"rate_limit","retry_after":1,"times":1})");
                 s.addRemote("", "r.txt", false);
             },
             {"r.txt"}},
            {"access token expired",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("POST", "/admin/tokens/expire",
                                          "{\"user_id\":" + std::to_string(s.account().userId) + "}");
                 // Both changes come after the admin call expires the account's token, and both
                 // must still reach the other side.
                 localFile(s, "a.txt");
                 s.addRemote("", "r.txt", false);
             },
             {"a.txt", "r.txt"}},
            {"deletes through 503 and a dropped connection",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/a.txt");
                 localFile(s, "b.txt");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) {
                 // Two faults on the delete route, a 503 status and a dropped connection. The
                 // folder and the file deleted below must still end up gone on the service,
                 // leaving only kept.txt.
                 s.emulator().addFault(R"({"route":"delete","kind":"status","status":503,"times":1})");
                 s.emulator().addFault(R"({"route":"delete","kind":"drop","skip":1,"times":1})");
                 std::filesystem::remove_all(s.localRoot() / "d");
                 std::filesystem::remove(s.localRoot() / "b.txt");
             },
             {"kept.txt"}},
    };
    return table;
}

// Parameterised over Scenario. Each row runs as its own test with a fresh EndToEndSync.
class EndToEnd : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndToEnd, BothSidesConverge) {
    const Scenario &scenario = GetParam();
    EndToEndSync sync;
    // prepare runs before start, so its items form the initial state that the first sync brings to
    // both sides.
    scenario.prepare(sync);
    sync.start();
    // ASSERT ends the row here, because applying the change before the first sync settles would
    // leave the starting state undefined.
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    if (scenario.bothSidesAtOnce) {
        // changeBothSidesAtOnce runs change and reports whether both sides' changes fell in one
        // sync cycle. A false is recorded, but the checks below still run.
        EXPECT_TRUE(sync.changeBothSidesAtOnce([&] { scenario.change(sync); })) << "not one cycle for both changes";
    } else {
        scenario.change(sync);
    }
    // The trees are compared even when the sync does not settle: a row that guards against a loss reports the loss.
    const bool settled = sync.runUntilIdle();
    EXPECT_TRUE(settled) << "the sync of the change did not settle";

    // Both trees are read once and reused by every check below, so all the checks see the same
    // moment.
    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    // Paths are taken in the local tree's iteration order and matched one for one against
    // expectedPaths. For example, {"e.txt", "e_conflict_*.txt"} needs exactly two entries: "e.txt"
    // first, then a name matching the pattern with any date.
    std::vector<std::string> paths;
    for (const auto &[path, state] : local) paths.push_back(path);
    bool pathsMatch = paths.size() == scenario.expectedPaths.size();
    for (std::size_t i = 0; pathsMatch && i < paths.size(); ++i)
        pathsMatch = fnmatch(scenario.expectedPaths[i].c_str(), paths[i].c_str(), FNM_PATHNAME) == 0;
    EXPECT_TRUE(pathsMatch) << "expected:" << ::testing::PrintToString(scenario.expectedPaths) << local;
    if (scenario.verify) scenario.verify(sync);
    // The engine's stored state is checked against the final local tree.
    sync.expectDatabaseMatches(local);
    std::set<ConflictType> conflicts;
    // Every reported error is sorted. Conflict records are collected for the check below, rescues
    // are left to their rows' verify, and anything else fails the row, showing its worker, exit
    // code, cause and path.
    for (const Error &error : sync.errors()) {
        if (error.conflictType() != ConflictType::None) { // a conflict is reported to the user, as it should
            conflicts.insert(error.conflictType());
            continue;
        }
        if (error.cancelType() == CancelType::FileRescued) continue; // a rescue too (its rows check it)
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << static_cast<int>(error.exitCode()) << " "
                      << static_cast<int>(error.exitCause()) << " " << error.path();
    }
    // A set, so one conflict type reported several times counts once. A row with None expects no
    // conflict record at all, as in the local edit remote delete row.
    const std::set<ConflictType> expectedConflicts =
            scenario.conflict == ConflictType::None ? std::set<ConflictType>{} : std::set<ConflictType>{scenario.conflict};
    EXPECT_EQ(conflicts, expectedConflicts) << "the conflict records shown";
}

// The sync folder disappears, or an empty folder takes its place, while the sync works: the local side has not
// lost its files, so not one delete may reach the service.
class SyncFolderLost : public ::testing::TestWithParam<bool> {};

// Runs twice: once with the sync root deleted, once with it replaced by an empty folder.
TEST_P(SyncFolderLost, NoDeleteReachesTheService) {
    const bool replacedByEmptyFolder = GetParam();
    EndToEndSync sync;
    // After the first sync there are four items: d, d/a.txt, b.txt and r.txt, which the size check
    // below requires.
    std::filesystem::create_directory(sync.localRoot() / "d");
    localFile(sync, "d/a.txt");
    localFile(sync, "b.txt");
    sync.addRemote("", "r.txt", false);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    const TreeState before = sync.remoteTree();
    ASSERT_EQ(before.size(), 4u) << before;

    // Work in flight on both sides when the folder goes.
    sync.addRemote("", "new.txt", false);
    localFile(sync, "d/c.txt");
    std::filesystem::remove_all(sync.localRoot());
    // For the true parameter an empty folder takes the root's place.
    if (replacedByEmptyFolder) std::filesystem::create_directory(sync.localRoot());
    // The sync notices and holds: paused while the folder is missing, in error once another folder is in its place.
    // (Waiting for idle here would wait the whole bound when the pause comes during that wait.)
    const bool held = waitFor([&sync] {
        const SyncStatus status = sync.syncPal().status();
        return status == SyncStatus::Paused || status == SyncStatus::Stopped || status == SyncStatus::Error;
    });
    EXPECT_TRUE(held) << "the sync did not hold: status " << static_cast<int>(sync.syncPal().status()) << ", step "
                      << static_cast<int>(sync.syncPal().step());

    // Zero over the whole run. The first sync only creates items, so any delete request would come
    // from the missing or empty folder.
    EXPECT_EQ(sync.emulator().requestCount("delete"), 0);
    // Only the four paths seen before are required; new.txt may or may not be listed as well.
    TreeState remote = sync.remoteTree();
    for (const auto &[path, state] : before) EXPECT_TRUE(remote.count(path)) << path << " is gone from the service";
}

// Names the two runs; true is the empty-folder case.
INSTANTIATE_TEST_SUITE_P(SyncFolder, SyncFolderLost, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "ReplacedByAnEmptyFolder" : "Deleted";
});

// Test names may hold only letters, digits and '_', so every other character becomes '_'. For
// example, "upload answered 500" becomes upload_answered_500. The cast to unsigned char keeps
// isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEnd, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
} // namespace ZYN::test
