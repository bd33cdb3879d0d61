/*
 * Checks the conflicts the conflict finder reports for small local and remote trees built with the
 * reconciliation fixture. Each test sets up known items and creations, then moves, edits or
 * deletes on either side. It drains the queue that findConflicts returns into a list and compares
 * type, node and corresponding node in the order the queue yields them. Changes that must give no
 * conflict sit in the same trees, so any extra conflict fails the size check.
 */
#include "../reconciliationfixture.h"

#include <functional>

namespace ZYN {
namespace {

// One drained queue entry: the conflict type and the two nodes it names, kept so they can still be
// compared after the queue is emptied.
struct FoundConflict {
        ConflictType type;
        NodePtr node;
        NodePtr correspondingNode;
};

class ConflictFinderTest : public test::ReconciliationFixture {
    protected:
        // Pops until the queue is empty, so the vector lists conflicts in the queue's top-first
        // order. findConflicts runs anew on each call.
        std::vector<FoundConflict> find() {
            const auto queue = findConflicts();
            std::vector<FoundConflict> found;
            while (!queue->empty()) {
                found.push_back({queue->top().type(), queue->top().node(), queue->top().correspondingNode()});
                queue->pop();
            }
            return found;
        }

        // Compares position by position, so an expected list must follow the queue's order, not
        // just hold the same conflicts.
        void expectConflicts(const std::vector<FoundConflict> &expected) {
            const auto found = find();
            // ASSERT ends the test on a size mismatch, before the loop could index expected past
            // its end.
            ASSERT_EQ(found.size(), expected.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                // Labels each failure with the index of the conflict that differs.
                SCOPED_TRACE(i);
                EXPECT_EQ(found[i].type, expected[i].type);
                EXPECT_EQ(found[i].node, expected[i].node);
                EXPECT_EQ(found[i].correspondingNode, expected[i].correspondingNode);
            }
        }
};

// One test per kind: the two trees before, the conflicts after.
TEST_F(ConflictFinderTest, CreateCreateOfDifferentContentAndNoneForTwinFolders) {
    const auto local = created(ReplicaSide::Local, "a.txt");
    const auto remote = created(ReplicaSide::Remote, "a.txt");
    // Only the local file gets content, so the two a.txt differ. The folders named d, created on
    // both sides, must add no conflict.
    writeLocal(local, "local bytes");
    (void)created(ReplicaSide::Local, "d", NodeType::Directory);
    (void)created(ReplicaSide::Remote, "d", NodeType::Directory);
    expectConflicts({{ConflictType::CreateCreate, local, remote}});
}

// Both sides made folder d with a different a.txt in it: the database knows neither folder, yet the files clash.
TEST_F(ConflictFinderTest, CreateCreateInAFolderBothSidesCreated) {
    const auto localFolder = created(ReplicaSide::Local, "d", NodeType::Directory);
    const auto remoteFolder = created(ReplicaSide::Remote, "d", NodeType::Directory);
    const auto local = created(ReplicaSide::Local, "a.txt", NodeType::File, localFolder);
    const auto remote = created(ReplicaSide::Remote, "a.txt", NodeType::File, remoteFolder);
    writeLocal(local, "local bytes");
    // Neither folder d is in the database, yet the two files inside them are still matched by
    // path.
    expectConflicts({{ConflictType::CreateCreate, local, remote}});
}

// Both sides made folder d; one side moved x.txt into it as a.txt, the other created an a.txt there.
TEST_F(ConflictFinderTest, MoveCreateInAFolderBothSidesCreated) {
    const auto localFolder = created(ReplicaSide::Local, "d", NodeType::Directory);
    const auto remoteFolder = created(ReplicaSide::Remote, "d", NodeType::Directory);
    const Pair x = known("x.txt");
    move(x.remote, remoteFolder, "a.txt");
    const auto local = created(ReplicaSide::Local, "a.txt", NodeType::File, localFolder);
    // The moved remote node is named first and the local creation second.
    expectConflicts({{ConflictType::MoveCreate, x.remote, local}});
}

TEST_F(ConflictFinderTest, EditEditOnceForThePair) {
    const Pair file = known("f.txt");
    edit(file.local, 11);
    edit(file.remote, 12);
    // Edits on both sides of one file give a single EditEdit, not one per side, with the local
    // node first.
    expectConflicts({{ConflictType::EditEdit, file.local, file.remote}});
}

TEST_F(ConflictFinderTest, EditEditStillWhenBothSidesMovedTheFileAlike) {
    // The file is moved the same way on both sides first. That shared move must not hide the edit
    // clash.
    const Pair file = movedAlikeOnBothSides();
    edit(file.local, 11);
    edit(file.remote, 12);
    expectConflicts({{ConflictType::EditEdit, file.local, file.remote}});
}

TEST_F(ConflictFinderTest, EditDeleteButNotForADeletedDirectory) {
    const Pair file = known("f.txt");
    remove(file.local);
    edit(file.remote, 12);
    const Pair dir = known("dir", NodeType::Directory);
    remove(dir.remote);
    // The remotely deleted directory gets a local edit event. Directories give no EditDelete, so
    // only the file's conflict is expected.
    dir.local->insertChangeEvent(OperationType::Edit);
    // The deleted side's node comes first and the edited side's node second.
    expectConflicts({{ConflictType::EditDelete, file.local, file.remote}});
}

TEST_F(ConflictFinderTest, ParentDeleteConflictsForEveryMoveAndCreationBelowTheOtherSide) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair elsewhere = known("elsewhere.txt");
    remove(dir.local);
    const auto new1 = created(ReplicaSide::Remote, "n1.txt", NodeType::File, dir.remote);
    const auto new2 = created(ReplicaSide::Remote, "n2.txt", NodeType::File, dir.remote);
    move(elsewhere.remote, dir.remote, "moved.txt");
    // The local delete of dir clashes with each of the three remote changes below it, giving three
    // conflicts.
    const auto found = find();
    ASSERT_EQ(found.size(), 3u);
    // The MoveParentDelete comes ahead of both CreateParentDelete conflicts.
    EXPECT_EQ(found[0].type, ConflictType::MoveParentDelete);
    EXPECT_EQ(found[0].correspondingNode, elsewhere.remote);
    EXPECT_EQ(found[1].type, ConflictType::CreateParentDelete);
    EXPECT_EQ(found[2].type, ConflictType::CreateParentDelete);
    for (const auto &conflict : found) EXPECT_EQ(conflict.node, dir.local);
    // The two creations may come in either order, so both orders are accepted.
    EXPECT_TRUE((found[1].correspondingNode == new1 && found[2].correspondingNode == new2) ||
                (found[1].correspondingNode == new2 && found[2].correspondingNode == new1));
}

TEST_F(ConflictFinderTest, NoParentDeleteWhenBothSidesDeletedTheFolder) {
    const Pair dir = known("dir", NodeType::Directory);
    remove(dir.local);
    remove(dir.remote);
    (void)created(ReplicaSide::Remote, "n1.txt", NodeType::File, dir.remote);
    // dir is deleted on both sides, so the creation below dir.remote gives no parent-delete
    // conflict.
    expectConflicts({});
}

TEST_F(ConflictFinderTest, MoveDelete) {
    const Pair target = known("target", NodeType::Directory);
    const Pair file = known("f.txt");
    remove(file.local);
    move(file.remote, target.remote, "f.txt");
    // The locally deleted node is named first and the remotely moved node second.
    expectConflicts({{ConflictType::MoveDelete, file.local, file.remote}});
}

TEST_F(ConflictFinderTest, MoveMoveSourceOnceAndNoneForTheSameDestination) {
    const Pair a = known("a", NodeType::Directory);
    const Pair b = known("b", NodeType::Directory);
    const Pair file = known("f.txt");
    move(file.local, a.local, "f.txt");
    move(file.remote, b.remote, "f.txt");
    const Pair same = known("s.txt");
    move(same.local, a.local, "s2.txt");
    move(same.remote, a.remote, "s2.txt");
    // f.txt went to different folders, which gives one MoveMoveSource. s.txt went to the same
    // folder under the same name on both sides and gives none.
    expectConflicts({{ConflictType::MoveMoveSource, file.local, file.remote}});
}

TEST_F(ConflictFinderTest, MoveMoveDestAndMoveCreate) {
    const Pair x = known("x.txt");
    const Pair y = known("y.txt");
    move(x.local, _localTree->rootNode(), "dest.txt");
    move(y.remote, _remoteTree->rootNode(), "dest.txt");
    const Pair z = known("z.txt");
    move(z.local, _localTree->rootNode(), "taken.txt");
    const auto createdRemote = created(ReplicaSide::Remote, "taken.txt");
    const auto found = find();
    // Two moves onto dest.txt give MoveMoveDest. A local move onto a name the remote side created
    // gives MoveCreate, listed after it.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, ConflictType::MoveMoveDest);
    EXPECT_EQ(found[0].node, x.local);
    EXPECT_EQ(found[0].correspondingNode, y.remote);
    EXPECT_EQ(found[1].type, ConflictType::MoveCreate);
    EXPECT_EQ(found[1].node, z.local);
    EXPECT_EQ(found[1].correspondingNode, createdRemote);
}

TEST_F(ConflictFinderTest, MoveMoveCycleIsFoundOnce) {
    const auto [a, b] = moveMoveCycle();
    const auto found = find();
    std::vector<FoundConflict> cycles;
    // Only cycle conflicts are kept; any other types found are ignored.
    for (const auto &conflict : found) {
        if (conflict.type == ConflictType::MoveMoveCycle) cycles.push_back(conflict);
    }
    // The cycle is reported once, not once per node, naming a's local node and b's remote node.
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].node, a.local);
    EXPECT_EQ(cycles[0].correspondingNode, b.remote);
}

} // namespace
} // namespace ZYN
