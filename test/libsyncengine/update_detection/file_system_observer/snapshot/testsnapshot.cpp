/*
 * Tests the observer's snapshots: LiveSnapshot, updated in place; ConstSnapshot, a frozen copy of
 * it; and the SnapshotItem values both hold. Items are built with dir and file and inserted
 * through put. dump renders everything a snapshot answers as ordered text, so a frozen copy can be
 * compared with the live picture at freeze time. expectConsistent checks that the children index,
 * the orphan set and path lookups agree with the parent ids. The tests cover stamps from a shared
 * SnapshotRevisionHandler, the change history read by changedIdsSince and trimmed by
 * forgetChangesUpTo, tree rules, orphans, name clashes settled by an arbiter, and copies taken
 * while another thread writes.
 */
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ZYN::test {

namespace {

// The root row uses this id for both replica ids, with no parent and empty names, so it serves as
// the root on either side.
const NodeId rootId = "root";

DbNode rootRow() {
    return DbNode(1, std::nullopt, "", "", rootId, rootId, 0, 0, 0, NodeType::Directory, 0, std::nullopt);
}

// dir and file differ only in type and size; every other argument is fixed, so tests vary just id,
// parent, name and, for files, size.
SnapshotItem dir(const NodeId &id, const NodeId &parentId, const SyncName &name) {
    return SnapshotItem(id, parentId, name, 1, 2, NodeType::Directory, 0, false, true, true);
}

SnapshotItem file(const NodeId &id, const NodeId &parentId, const SyncName &name, int64_t size = 1) {
    return SnapshotItem(id, parentId, name, 1, 2, NodeType::File, size, false, true, true);
}

// An ASSERT inside a void helper only returns from the helper, so a refused insert fails the test
// but the test body carries on.
void put(LiveSnapshot &snapshot, const SnapshotItem &item) {
    ASSERT_TRUE(snapshot.updateItem(item)) << item.id();
}

SyncPath pathOf(const Snapshot &snapshot, const NodeId &id) {
    SyncPath path;
    bool ignore = false;
    if (!snapshot.path(id, path, ignore)) return "<none>";
    return path;
}

// Everything a reader can ask of a snapshot, in a stable order, so that two pictures compare as text.
std::string dump(const Snapshot &snapshot) {
    NodeSet ids;
    snapshot.ids(ids);
    // Lines go into a std::map and children into a std::set, so the order in which NodeSet yields
    // ids never changes the text.
    std::map<NodeId, std::string> lines;
    for (const auto &id : ids) {
        NodeSet children;
        EXPECT_TRUE(snapshot.getChildrenIds(id, children));
        std::ostringstream line;
        line << "parent=" << snapshot.parentId(id) << " name=" << snapshot.name(id) << " size=" << snapshot.size(id)
             << " mtime=" << snapshot.lastModified(id) << " stamp=" << snapshot.lastChangedSnapshotVersion(id)
             << " path=" << pathOf(snapshot, id).native() << " orphan=" << snapshot.isOrphan(id)
             << " children=" << std::set<NodeId>(children.begin(), children.end()).size();
        for (const auto &child : std::set<NodeId>(children.begin(), children.end())) line << " " << child;
        lines[id] = line.str();
    }
    std::ostringstream out;
    // The revision heads the text, so two pictures differ as soon as their revisions do, even if
    // every item line matches.
    out << "revision=" << snapshot.revision() << "\n";
    for (const auto &[id, line] : lines) out << id << ": " << line << "\n";
    return out.str();
}

// The children index agrees with the parent ids, and every item is found again by its path.
void expectConsistent(const Snapshot &snapshot) {
    NodeSet ids;
    snapshot.ids(ids);
    std::map<NodeId, std::set<NodeId>> expectedChildren;
    for (const auto &id : ids) {
        // The root has no parent, and items whose parent is not in the snapshot add no child entry
        // anywhere.
        if (id == snapshot.rootFolderId()) continue;
        if (ids.contains(snapshot.parentId(id))) expectedChildren[snapshot.parentId(id)].insert(id);
    }
    // orphans() returns the whole set in one call; it must equal asking isOrphan item by item.
    NodeSet orphans;
    for (const auto &id : ids) {
        if (snapshot.isOrphan(id)) orphans.insert(id);
    }
    EXPECT_EQ(snapshot.orphans(), orphans) << "the one-pass sweep and the walk up agree";
    for (const auto &id : ids) {
        NodeSet children;
        ASSERT_TRUE(snapshot.getChildrenIds(id, children));
        EXPECT_EQ(std::set<NodeId>(children.begin(), children.end()), expectedChildren[id]) << "children of " << id;
        // Only items reachable from the root have a path, so the round trip through itemId skips
        // the root and orphans.
        if (id != snapshot.rootFolderId() && !snapshot.isOrphan(id)) {
            EXPECT_EQ(snapshot.itemId(pathOf(snapshot, id)), id) << pathOf(snapshot, id);
        }
    }
}

std::vector<NodeId> allIds(const Snapshot &snapshot) {
    NodeSet ids;
    snapshot.ids(ids);
    return {ids.begin(), ids.end()};
}

// Keeps the existing item only when its id is in the given set, and records the refused newcomer.
// For any other clash it returns false, letting the newcomer replace the existing item.
class RecordingArbiter : public SnapshotNameClashArbiter {
    public:
        explicit RecordingArbiter(NodeSet known) : _known(std::move(known)) {}
        bool keepExisting(const SnapshotItem &existing, const SnapshotItem &newcomer) override {
            if (!_known.contains(existing.id())) return false;
            refused.push_back(newcomer.id());
            return true;
        }
        std::vector<NodeId> refused;

    private:
        NodeSet _known;
};

} // namespace

// Attaching the shared handler stamps each item with its next revision (a gets 2, b gets 3), and a
// change takes another (4), so the handler's revision is the latest stamp handed out. A copy keeps
// the stamp but not the handler; its next change resets the stamp to 0 and leaves the handler's
// counter at 4.
TEST(SnapshotItemTest, StampsComeFromTheHandlerAndAreLostWithoutOne) {
    auto handler = std::make_shared<SnapshotRevisionHandler>();
    SnapshotItem a("a");
    SnapshotItem b("b");
    a.setRevisionHandler(handler);
    b.setRevisionHandler(handler);
    EXPECT_EQ(a.lastChangedSnapshotVersion(), 2u);
    EXPECT_EQ(b.lastChangedSnapshotVersion(), 3u);
    a.setSize(5);
    EXPECT_EQ(a.lastChangedSnapshotVersion(), 4u);
    EXPECT_EQ(handler->revision(), 4u);

    SnapshotItem copy(a);
    EXPECT_EQ(copy.lastChangedSnapshotVersion(), 4u);
    EXPECT_EQ(copy.revisionHandler(), nullptr);
    copy.setSize(6); // no handler: the stamp is gone, the source's counter untouched
    EXPECT_EQ(copy.lastChangedSnapshotVersion(), 0u);
    EXPECT_EQ(handler->revision(), 4u);

    a.setLastChangedSnapshotVersion(4); // not above: refused
    EXPECT_EQ(a.lastChangedSnapshotVersion(), 4u);
    a.setLastChangedSnapshotVersion(40);
    EXPECT_EQ(a.lastChangedSnapshotVersion(), 40u);
}

// A non-zero source stamp is kept as it is. A zero stamp makes a target with a handler take a
// fresh one, and stays 0 without a handler. The id is copied in every case.
TEST(SnapshotItemTest, CopyExceptChildrenKeepsAGivenStampOrTakesAFreshOne) {
    auto handler = std::make_shared<SnapshotRevisionHandler>();
    struct Case {
            uint64_t sourceStamp;
            bool targetHasHandler;
            uint64_t expected;
    };
    for (const auto &c : {Case{7, true, 7}, Case{0, true, 3}, Case{0, false, 0}, Case{7, false, 7}}) {
        SnapshotItem source("s");
        source.setLastChangedSnapshotVersion(c.sourceStamp == 0 ? 0 : c.sourceStamp);
        SnapshotItem target("t");
        if (c.targetHasHandler) {
            // A fresh handler per case keeps the numbers fixed: attaching it stamps the target 2,
            // so copying a zero stamp yields 3.
            handler = std::make_shared<SnapshotRevisionHandler>();
            target.setRevisionHandler(handler); // stamps 2
        }
        target.copyExceptChildren(source);
        EXPECT_EQ(target.lastChangedSnapshotVersion(), c.expected) << c.sourceStamp << " " << c.targetHasHandler;
        EXPECT_EQ(target.id(), "s");
    }
}

// name() keeps the form that was set while normalizedName() gives the nfcE form. A name that is
// not valid UTF-8 comes back unchanged as its own normalized name.
TEST(SnapshotItemTest, NamesAreNormalisedAndBrokenOnesKeptAsTheyAre) {
    SnapshotItem item("x");
    item.setName("caf" + nfdE);
    EXPECT_EQ(item.name(), "caf" + nfdE);
    EXPECT_EQ(item.normalizedName(), "caf" + nfcE);
    const SyncName broken = "bad\xFF\xFEname";
    item.setName(broken);
    EXPECT_EQ(item.normalizedName(), broken);
}

TEST(SnapshotItemTest, CopiesCarryTheNormalisedNameAndAssignmentKeepsTheTargetsHandler) {
    auto handler = std::make_shared<SnapshotRevisionHandler>();
    SnapshotItem accented("x");
    accented.setName("caf" + nfdE);
    SnapshotItem plain("p");
    plain.setName("plain");

    // The copy holds its own normalized name, so renaming the source afterwards leaves it alone.
    const SnapshotItem copy(accented);
    EXPECT_EQ(copy.normalizedName(), "caf" + nfcE);
    accented.setName("other" + nfdE); // the copy holds its own form
    EXPECT_EQ(copy.normalizedName(), "caf" + nfcE);

    SnapshotItem target("t");
    target.setRevisionHandler(handler);
    // Assignment takes the name and normalized name from the source but keeps the target's
    // handler. The next change is therefore stamped at that handler's revision plus one.
    target = copy;
    EXPECT_EQ(target.normalizedName(), "caf" + nfcE);
    target = plain; // a name that is its own form replaces the accented one
    EXPECT_EQ(target.name(), "plain");
    EXPECT_EQ(target.normalizedName(), "plain");
    EXPECT_EQ(target.revisionHandler(), handler);
    const uint64_t before = handler->revision();
    target.setSize(3);
    EXPECT_EQ(target.lastChangedSnapshotVersion(), before + 1) << "still stamped by its own handler";

    target.setName("again" + nfdE);
    // Detaching the handler clears the stamp to 0, while the normalized form of the name just set
    // remains.
    target.setRevisionHandler(nullptr);
    EXPECT_EQ(target.revisionHandler(), nullptr);
    EXPECT_EQ(target.normalizedName(), "again" + nfcE);
    EXPECT_EQ(target.lastChangedSnapshotVersion(), 0u);
}

// findItem hands out the item as it was. Renaming f7, putting it again with size 777, removing its
// folder and adding 200 more items leave that object at name f7, size 7 and parent d, even though
// f7 is no longer in the snapshot.
TEST(LiveSnapshotTest, AnItemHandedOutStaysAsItWasWhileTheSnapshotChanges) {
    LiveSnapshot live(ReplicaSide::Local, rootRow());
    put(live, dir("d", rootId, "D"));
    for (int i = 0; i < 200; ++i) put(live, file("f" + std::to_string(i), "d", "f" + std::to_string(i), i));
    const auto held = live.findItem("f7");
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(live.setName("f7", "renamed"));
    put(live, file("f7", "d", "renamed", 777));
    EXPECT_TRUE(live.removeItem("d"));
    for (int i = 0; i < 200; ++i) put(live, file("g" + std::to_string(i), rootId, "g" + std::to_string(i)));
    EXPECT_EQ(held->id(), "f7");
    EXPECT_EQ(held->name(), "f7");
    EXPECT_EQ(held->size(), 7);
    EXPECT_EQ(held->parentId(), "d");
    EXPECT_FALSE(live.exists("f7"));
    expectConsistent(live);
}

// The history behind changedIdsSince is read from revisions of earlier copies. taken marks the
// point after d and a were added; between sees b added and a changed.
TEST(LiveSnapshotTest, AReaderStillSeesEveryChangeAfterTheHistoryForgetsWhatItTook) {
    LiveSnapshot live(ReplicaSide::Remote, rootRow());
    put(live, dir("d", rootId, "D"));
    put(live, file("a", "d", "a"));
    const ConstSnapshot taken(live); // the reader's last quiet picture
    put(live, file("b", "d", "b"));
    put(live, file("a", "d", "a", 5));
    const ConstSnapshot between(live); // frozen before the history forgets
    // Forgetting through taken's revision must still leave every change after it answerable by
    // later copies and by the live snapshot.
    taken.forgetChangesUpTo(taken.revision());
    put(live, file("c", rootId, "c"));
    EXPECT_TRUE(live.removeItem("d"));
    const ConstSnapshot next(live);

    NodeSet ids;
    ASSERT_TRUE(between.changedIdsSince(taken.revision(), ids));
    EXPECT_EQ(ids, (NodeSet{"a", "b"})) << "a copy made before the front was dropped still sees its own entries only";
    ids.clear();
    ASSERT_TRUE(next.changedIdsSince(taken.revision(), ids));
    EXPECT_EQ(ids, (NodeSet{"a", "b", "c", "d"}));
    ids.clear();
    // Since between, c was added and d removed; d's removal also names a and b, which were inside
    // it.
    ASSERT_TRUE(next.changedIdsSince(between.revision(), ids));
    EXPECT_EQ(ids, (NodeSet{"c", "d", "a", "b"})) << "the removal of d names what was below it";

    // Further back than what was forgotten: unknown, never a partial answer.
    ids.clear();
    EXPECT_FALSE(next.changedIdsSince(taken.revision() - 1, ids));
    // between was frozen before the forget, yet it also refuses a revision older than what was
    // forgotten.
    EXPECT_FALSE(between.changedIdsSince(taken.revision() - 1, ids));
    EXPECT_TRUE(ids.empty());

    // Forgetting up to the newest copy leaves later changes to be told.
    next.forgetChangesUpTo(next.revision());
    // After forgetting through next, live reports only e as new since next. next itself, frozen
    // before e, has nothing since its own revision.
    put(live, file("e", rootId, "e"));
    ids.clear();
    ASSERT_TRUE(live.changedIdsSince(next.revision(), ids));
    EXPECT_EQ(ids, (NodeSet{"e"}));
    ids.clear();
    ASSERT_TRUE(next.changedIdsSince(next.revision(), ids));
    EXPECT_TRUE(ids.empty());
}

// A rebuild fills the snapshot with new items only: it keeps no history of them, so a copy taken meanwhile cannot
// tell what changed, and after it the history starts with the first change.
TEST(LiveSnapshotTest, ARebuildKeepsNoHistoryUntilTheSnapshotIsValid) {
    LiveSnapshot live(ReplicaSide::Local, rootRow());
    put(live, dir("d", rootId, "D"));
    live.setValid(true);
    const ConstSnapshot beforeRebuild(live);

    // init empties the snapshot back to its root and clears valid; the items put afterwards form
    // the rebuild.
    live.init();
    put(live, dir("d", rootId, "D"));
    const ConstSnapshot early(live);
    for (int i = 0; i < 50; ++i) put(live, file("f" + std::to_string(i), "d", "f" + std::to_string(i)));
    const ConstSnapshot during(live);
    NodeSet ids;
    EXPECT_FALSE(during.changedIdsSince(early.revision(), ids)) << "no partial answer from the middle of a rebuild";
    EXPECT_TRUE(ids.empty());
    EXPECT_GT(live.lastChangedSnapshotVersion("f49"), early.revision()) << "items are stamped all the same";

    // Marking the snapshot valid ends the rebuild; from quiet on, changes are recorded again, so g
    // alone is reported.
    live.setValid(true);
    const ConstSnapshot quiet(live);
    put(live, file("g", rootId, "g"));
    ids.clear();
    const ConstSnapshot next(live);
    ASSERT_TRUE(next.changedIdsSince(quiet.revision(), ids));
    EXPECT_EQ(ids, NodeSet{"g"});
    ids.clear();
    // The rebuild removed what it did not find again without naming it: no answer reaches back across it.
    EXPECT_FALSE(next.changedIdsSince(beforeRebuild.revision(), ids)) << "the rebuild lies in between";
    // early was taken during the rebuild, so its revision also lies before the point where history
    // restarts.
    EXPECT_FALSE(next.changedIdsSince(early.revision(), ids));
}

// A fresh snapshot holds only the root, stamped 2, which is also its revision. It is neither valid
// nor updated, and the empty path finds the root. init then drops f, clears valid, sets updated
// and moves the revision forward.
TEST(LiveSnapshotTest, ANewSnapshotHoldsItsStampedRootOnly) {
    LiveSnapshot snapshot(ReplicaSide::Remote, rootRow());
    EXPECT_EQ(snapshot.nbItems(), 1u);
    EXPECT_EQ(snapshot.lastChangedSnapshotVersion(rootId), 2u);
    EXPECT_EQ(snapshot.revision(), 2u);
    EXPECT_FALSE(snapshot.isValid());
    EXPECT_FALSE(snapshot.updated());
    EXPECT_TRUE(snapshot.exists(rootId));
    EXPECT_EQ(snapshot.itemId(""), rootId);

    put(snapshot, file("f", rootId, "f"));
    snapshot.setValid(true);
    const auto before = snapshot.revision();
    snapshot.init();
    EXPECT_EQ(snapshot.nbItems(), 1u);
    EXPECT_FALSE(snapshot.isValid());
    EXPECT_TRUE(snapshot.updated());
    EXPECT_GT(snapshot.revision(), before);
}

// The revision tells the change computation whether anything happened: a removal must move it too.
TEST(LiveSnapshotTest, RemovingAnItemTakesANewRevision) {
    LiveSnapshot snapshot(ReplicaSide::Local, rootRow());
    put(snapshot, dir("d", rootId, "D"));
    put(snapshot, file("f", "d", "f"));
    const auto beforeFile = snapshot.revision();
    EXPECT_TRUE(snapshot.removeItem("f"));
    EXPECT_GT(snapshot.revision(), beforeFile);
    const auto beforeFolder = snapshot.revision();
    // Removing d, which is empty by now, still takes a revision.
    EXPECT_TRUE(snapshot.removeItem("d"));
    EXPECT_GT(snapshot.revision(), beforeFolder);
    const auto afterFolder = snapshot.revision();
    EXPECT_TRUE(snapshot.removeItem("d")); // already gone: nothing changes
    EXPECT_EQ(snapshot.revision(), afterFolder);
}

TEST(LiveSnapshotTest, RefusesItemsThatWouldBreakTheTree) {
    LiveSnapshot snapshot(ReplicaSide::Local, rootRow());
    put(snapshot, dir("a", rootId, "A"));
    put(snapshot, dir("b", "a", "B"));
    // Refused: an empty parent id, an item that is its own parent, and moving a under b, its own
    // child. Nothing changes: a keeps the root as parent and the count stays at three (root, a,
    // b).
    EXPECT_FALSE(snapshot.updateItem(dir("c", "", "C")));
    EXPECT_FALSE(snapshot.updateItem(dir("c", "c", "C")));
    EXPECT_FALSE(snapshot.updateItem(dir("a", "b", "A"))); // below its own child
    EXPECT_EQ(snapshot.parentId("a"), rootId);
    EXPECT_EQ(snapshot.nbItems(), 3u);
    expectConsistent(snapshot);
}

TEST(LiveSnapshotTest, MovesRenamesAndRemovalsKeepIndexAndPaths) {
    LiveSnapshot snapshot(ReplicaSide::Local, rootRow());
    put(snapshot, dir("a", rootId, "A"));
    put(snapshot, dir("b", "a", "B"));
    put(snapshot, file("f", "b", "f", 10));
    put(snapshot, file("g", "b", "g", 20));
    // A folder's size is the sum of what lies below it: 10 + 20 = 30 for a, through b.
    EXPECT_EQ(snapshot.size("a"), 30);
    EXPECT_EQ(snapshot.itemId("A/B/g"), "g");
    EXPECT_EQ(snapshot.itemId("a/B/g"), ""); // names are exact

    put(snapshot, dir("b", rootId, "C")); // move and rename with its content
    // Putting b again with a new parent and name moves its subtree: f and g now resolve under C,
    // and a has no descendants left.
    EXPECT_EQ(snapshot.itemId("A/B/g"), "");
    EXPECT_EQ(snapshot.itemId("C/g"), "g");
    EXPECT_EQ(pathOf(snapshot, "f"), SyncPath("C/f"));
    EXPECT_EQ(snapshot.getDescendantIds("a"), NodeSet{});
    EXPECT_EQ(snapshot.getDescendantIds("b"), (NodeSet{"f", "g"}));

    ASSERT_TRUE(snapshot.setName("g", "h"));
    EXPECT_EQ(snapshot.itemId("C/h"), "g");
    EXPECT_EQ(snapshot.itemId("C/g"), "");
    EXPECT_FALSE(snapshot.setName("g", "f")); // held by another item of the folder
    EXPECT_EQ(snapshot.itemId("C/f"), "f");

    EXPECT_TRUE(snapshot.removeItem("b"));
    EXPECT_EQ(snapshot.nbItems(), 2u);
    EXPECT_FALSE(snapshot.exists("f"));
    // Removing an unknown id reports success and changes nothing.
    EXPECT_TRUE(snapshot.removeItem("absent"));
    expectConsistent(snapshot);
}

TEST(LiveSnapshotTest, AnItemBelowAMissingParentIsAnOrphanUntilTheParentComes) {
    LiveSnapshot snapshot(ReplicaSide::Local, rootRow());
    // f is put under p before p exists: it is an orphan, counts as not existing and has no path.
    // orphans() lists both f and its missing parent p, and the insert still marked the snapshot
    // updated.
    put(snapshot, file("f", "p", "f"));
    EXPECT_TRUE(snapshot.updated());
    EXPECT_TRUE(snapshot.isOrphan("f"));
    EXPECT_FALSE(snapshot.exists("f"));
    EXPECT_EQ(snapshot.orphans(), (NodeSet{"f", "p"}));
    SyncPath path;
    bool ignore = false;
    EXPECT_FALSE(snapshot.path("f", path, ignore));

    snapshot.setUpdated(false);
    ASSERT_TRUE(snapshot.setLastModified("f", 9)); // an orphan's change does not wake the sync loop
    EXPECT_FALSE(snapshot.updated());

    // Once p arrives under the root, f joins the tree with the modification time set while it was
    // an orphan, and no orphans remain.
    put(snapshot, dir("p", rootId, "P"));
    EXPECT_TRUE(snapshot.exists("f"));
    EXPECT_TRUE(snapshot.orphans().empty());
    EXPECT_EQ(snapshot.itemId("P/f"), "f");
    EXPECT_EQ(snapshot.lastModified("f"), 9);
}

TEST(LiveSnapshotTest, NameClashes) {
    struct Case {
            const char *what;
            SyncName existingName;
            SyncName newName;
            NodeSet known;
            bool clash;
            bool existingKept;
    };
    const std::vector<Case> cases = {
            {"other case is no clash", "Caf" + nfcE, "caf" + nfcE, {}, false, true},
            {"other normal form replaces an unknown item", "caf" + nfcE, "caf" + nfdE, {}, true, false},
            {"same name replaces an unknown item", "x", "x", {}, true, false},
            {"the known item stays", "caf" + nfcE, "caf" + nfdE, {"old"}, true, true},
            {"an unknown item gives way to a known one", "x", "x", {"new"}, true, false},
    };
    // Each case puts old, with a child, and then new under d. Names differing only by case do not
    // clash; equal names, or names equal after normalization, do. On a clash the newcomer replaces
    // old and its child, unless old's id is known, in which case the arbiter keeps old and refuses
    // new.
    for (const auto &c : cases) {
        LiveSnapshot snapshot(ReplicaSide::Local, rootRow());
        RecordingArbiter arbiter(c.known);
        snapshot.setNameClashArbiter(&arbiter);
        put(snapshot, dir("d", rootId, "D"));
        put(snapshot, dir("old", "d", c.existingName));
        put(snapshot, file("child", "old", "c"));
        put(snapshot, file("new", "d", c.newName));
        EXPECT_EQ(snapshot.exists("old"), c.existingKept) << c.what;
        EXPECT_EQ(snapshot.exists("child"), c.existingKept) << c.what;
        EXPECT_EQ(snapshot.exists("new"), !(c.clash && c.existingKept)) << c.what;
        EXPECT_EQ(arbiter.refused.size(), c.clash && c.existingKept ? 1u : 0u) << c.what;
        expectConsistent(snapshot);
    }
}

TEST(LiveSnapshotTest, AClashingFolderHoldingTheUpdatedItemTakesItAlong) {
    LiveSnapshot snapshot(ReplicaSide::Remote, rootRow());
    put(snapshot, dir("old", rootId, "x"));
    put(snapshot, dir("sub", "old", "s"));
    put(snapshot, file("f", "sub", "f"));
    // old is removed for the clash and takes what was below it, so f disappears. sub, the updated
    // item, ends up at the root holding x.
    put(snapshot, dir("sub", rootId, "x")); // takes the name of its own ancestor
    EXPECT_FALSE(snapshot.exists("old"));
    EXPECT_FALSE(snapshot.exists("f"));
    EXPECT_EQ(snapshot.itemId("x"), "sub");
    expectConsistent(snapshot);
}

TEST(ConstSnapshotTest, AFrozenCopyKeepsItsPictureWhileTheLiveOneChanges) {
    LiveSnapshot live(ReplicaSide::Local, rootRow());
    put(live, dir("a", rootId, "A"));
    put(live, dir("b", "a", "B"));
    put(live, file("f", "b", "f", 10));
    const std::string picture = dump(live);
    const ConstSnapshot frozen(live);
    EXPECT_EQ(frozen.revision(), live.revision());
    EXPECT_EQ(dump(frozen), picture);

    // The live snapshot moves b, changes f, adds g, renames a and removes b; the frozen copy must
    // still answer as at freeze time.
    put(live, dir("b", rootId, "Moved"));
    put(live, file("f", "b", "f", 99));
    put(live, file("g", "a", "g"));
    ASSERT_TRUE(live.setName("a", "Renamed"));
    EXPECT_TRUE(live.removeItem("b"));
    EXPECT_EQ(dump(frozen), picture);
    EXPECT_EQ(frozen.itemId("A/B/f"), "f");
    EXPECT_EQ(live.itemId("Renamed/g"), "g");
    EXPECT_FALSE(live.exists("f"));
    EXPECT_NE(frozen.revision(), live.revision());
}

TEST(ConstSnapshotTest, FrozenCopiesAgreeWithThePictureTakenAtFreezeTime) {
    // Random changes on folders large enough to span many chunks; each frozen copy must keep answering
    // exactly what the live snapshot answered when it was frozen, and the live one must stay consistent.
    std::mt19937 random(20261213);
    LiveSnapshot live(ReplicaSide::Remote, rootRow());
    std::vector<NodeId> dirs{rootId};
    std::vector<std::pair<std::unique_ptr<ConstSnapshot>, std::string>> frozen;
    int next = 0;
    for (int round = 0; round < 12; ++round) {
        for (int change = 0; change < 150; ++change) {
            // Each change adds a file or, one time in four, a folder; moves and renames an item;
            // removes an item (one pick in three); sets a modification time; or sets a folder
            // checksum. A refused update is simply ignored.
            const auto pick = [&](const std::vector<NodeId> &from) { return from[random() % from.size()]; };
            switch (random() % 6) {
                case 0:
                case 1: {
                    const NodeId id = "n" + std::to_string(next++);
                    const NodeId parent = pick(dirs);
                    if (random() % 4 == 0) {
                        if (live.updateItem(dir(id, parent, "d" + std::to_string(random() % 50)))) dirs.push_back(id);
                    } else {
                        (void)live.updateItem(file(id, parent, "f" + std::to_string(random() % 80), random() % 100));
                    }
                    break;
                }
                case 2: { // move or rename anything but the root
                    const std::vector<NodeId> all = allIds(live);
                    const NodeId id = pick(all);
                    if (id == rootId || live.isOrphan(id)) break;
                    SnapshotItem moved(*live.findItem(id));
                    moved.setParentId(pick(dirs));
                    moved.setName("m" + std::to_string(random() % 60));
                    (void)live.updateItem(moved);
                    break;
                }
                case 3: {
                    const std::vector<NodeId> all = allIds(live);
                    const NodeId id = pick(all);
                    if (id != rootId && random() % 3 == 0) (void)live.removeItem(id);
                    break;
                }
                case 4: {
                    const std::vector<NodeId> all = allIds(live);
                    (void)live.setLastModified(pick(all), random());
                    break;
                }
                case 5:
                    (void)live.setContentChecksum(pick(dirs), "c");
                    break;
            }
        }
        // Removals take descendants with them, so folder ids no longer present are dropped before
        // the next round picks parents from the list.
        std::erase_if(dirs, [&live](const NodeId &id) { return !live.findItem(id); });
        expectConsistent(live);
        frozen.emplace_back(std::make_unique<ConstSnapshot>(live), dump(live));
        // Every copy made so far is compared again, so a later change that reached an earlier copy
        // fails in the round it happened.
        for (const auto &[copy, picture] : frozen) ASSERT_EQ(dump(*copy), picture) << "round " << round;
    }
    EXPECT_GT(live.nbItems(), 300u);
}

TEST(ConstSnapshotTest, CopiesTakenWhileAnotherThreadWritesAreWhole) {
    LiveSnapshot live(ReplicaSide::Local, rootRow());
    for (int d = 0; d < 20; ++d) put(live, dir("d" + std::to_string(d), rootId, "D" + std::to_string(d)));
    std::atomic<bool> done{false};
    // The writer adds files; every fifth step it removes a folder with its content and puts the
    // folder back, so the main thread freezes copies in the middle of both.
    std::thread writer([&live, &done] {
        for (int i = 0; i < 4000; ++i) {
            const NodeId id = "f" + std::to_string(i % 300);
            const NodeId parent = "d" + std::to_string((i * 7) % 20);
            if (i % 5 == 4) {
                (void)live.removeItem("d" + std::to_string(i % 20)); // the folder and all below it
                (void)live.updateItem(dir("d" + std::to_string(i % 20), rootId, "D" + std::to_string(i % 20)));
            } else {
                (void)live.updateItem(file(id, parent, "n" + std::to_string(i % 40), i));
            }
        }
        done = true;
    });
    int copies = 0;
    // The copies == 0 condition forces at least one copy, even if the writer finishes before the
    // loop starts.
    while (!done || copies == 0) {
        const ConstSnapshot frozen(live);
        expectConsistent(frozen);
        ++copies;
    }
    writer.join();
    expectConsistent(live);
}

TEST(ConstSnapshotTest, PathsOfTheRootAndOfBrokenChains) {
    LiveSnapshot live(ReplicaSide::Local, rootRow());
    put(live, dir("a", rootId, "A"));
    put(live, file("f", "a", "f"));
    put(live, file("o", "missing", "o"));
    const ConstSnapshot frozen(live);
    for (const Snapshot *snapshot : {static_cast<const Snapshot *>(&live), static_cast<const Snapshot *>(&frozen)}) {
        SyncPath path;
        // ignore starts true to show that a failed call for the root still resets it to false and
        // leaves path empty.
        bool ignore = true;
        EXPECT_FALSE(snapshot->path(rootId, path, ignore));
        EXPECT_TRUE(path.empty());
        EXPECT_FALSE(ignore);
        // An orphan and the empty id both have no path; f resolves to A/f, and a second call gives
        // the same result.
        EXPECT_FALSE(snapshot->path("o", path, ignore));
        EXPECT_FALSE(snapshot->path("", path, ignore));
        EXPECT_TRUE(snapshot->path("f", path, ignore));
        EXPECT_EQ(path, SyncPath("A/f"));
        EXPECT_TRUE(snapshot->path("f", path, ignore)); // from the cache on the frozen copy
        EXPECT_EQ(path, SyncPath("A/f"));
    }
    // isAncestor(item, ancestor): a and the root are ancestors of f, nothing is an ancestor of the
    // root, and an unknown id has no ancestors.
    EXPECT_TRUE(frozen.isAncestor("f", "a"));
    EXPECT_TRUE(frozen.isAncestor("f", rootId));
    EXPECT_FALSE(frozen.isAncestor("a", "f"));
    EXPECT_FALSE(frozen.isAncestor(rootId, "a"));
    EXPECT_FALSE(frozen.isAncestor("absent", "a"));
}

} // namespace ZYN::test
