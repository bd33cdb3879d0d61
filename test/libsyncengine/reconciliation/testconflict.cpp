/*
 * Tests how ConflictQueue orders conflicts and how Conflict finds its local and remote nodes, on
 * the trees the reconciliation fixture builds. editDelete builds a file that is deleted locally
 * and edited remotely, at any depth. It goes through folder, which reuses a folder made earlier so
 * that paths sharing a prefix share one parent Pair. drainTypes pops a queue until it is empty and
 * returns the types in pop order. The tests check that conflicts pop by type first, then by the
 * shallower path, then by the smaller path, and that the key of an edit-delete conflict is taken
 * from the deleted node's counterpart.
 */
#include "reconciliationfixture.h"

namespace ZYN {
namespace {

class ConflictQueueTest : public test::ReconciliationFixture {
    protected:
        // A file deleted locally at `path` (folders made as needed) and edited remotely.
        Conflict editDelete(const std::vector<SyncName> &path) {
            // Each component except the last becomes a folder under the one before it. A default
            // Pair stands for the two roots, so a one-element path puts the file straight under
            // the roots.
            Pair parent;
            for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = folder(path[i], parent);
            const Pair file = known(path.back(), NodeType::File, parent);
            // A local removal plus a remote edit gives the edit-delete case, and the conflict
            // names the local node first.
            remove(file.local);
            edit(file.remote, 20);
            return Conflict(file.local, file.remote, ConflictType::EditDelete);
        }

        Pair folder(const SyncName &name, const Pair &parent) {
            // The name is looked up under the parent, or under the root when the parent Pair is
            // empty. A second path through x therefore gets the same x nodes instead of a
            // duplicate sibling.
            const auto existing = (parent.local ? parent.local : _localTree->rootNode())->findChild(name);
            if (existing) {
                // The remote half is looked up by the same name under the remote parent, or under
                // the remote root.
                return {existing, (parent.remote ? parent.remote : _remoteTree->rootNode())->findChild(name)};
            }
            return known(name, NodeType::Directory, parent);
        }

        std::vector<ConflictType> drainTypes(ConflictQueue &queue) {
            std::vector<ConflictType> types;
            // Emptying the queue yields the types in exactly the order the queue hands them out.
            while (!queue.empty()) {
                types.push_back(queue.top().type());
                queue.pop();
            }
            return types;
        }
};

TEST_F(ConflictQueueTest, SmallerTypesComeFirstAndTypesAreRememberedUntilClear) {
    ConflictQueue queue(_localTree, _remoteTree);
    const Pair a = known("a");
    queue.push(Conflict(a.local, a.remote, ConflictType::EditEdit));
    queue.push(Conflict(a.local, a.remote, ConflictType::MoveDelete));
    queue.push(Conflict(a.local, a.remote, ConflictType::MoveMoveSource));

    // The conflicts were pushed as EditEdit, MoveDelete, MoveMoveSource and come out as
    // MoveDelete, MoveMoveSource, EditEdit. The type alone decides the order here, because all
    // three share one node.
    EXPECT_EQ(drainTypes(queue),
              (std::vector<ConflictType>{ConflictType::MoveDelete, ConflictType::MoveMoveSource, ConflictType::EditEdit}));
    EXPECT_TRUE(queue.hasConflictType(ConflictType::EditEdit)) << "popping keeps the type";

    queue.push(Conflict(a.local, a.remote, ConflictType::EditEdit));
    // pop keeps the record of which types were seen, but clear drops the pending conflicts and
    // that record together.
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.hasConflictType(ConflictType::EditEdit));
}

TEST_F(ConflictQueueTest, WithinOneTypeTheShallowerThenTheSmallerPathComesFirst) {
    ConflictQueue queue(_localTree, _remoteTree);
    // z.txt sits three levels deep and the two others sit at depth one. b.txt is pushed before
    // a.txt, so only the path comparison can bring a.txt out first.
    const Conflict deep = editDelete({"x", "y", "z.txt"});
    const Conflict shallowB = editDelete({"b.txt"});
    const Conflict shallowA = editDelete({"a.txt"});
    queue.push(deep);
    queue.push(shallowB);
    queue.push(shallowA);

    EXPECT_EQ(queue.top().node(), shallowA.node());
    queue.pop();
    EXPECT_EQ(queue.top().node(), shallowB.node());
    queue.pop();
    EXPECT_EQ(queue.top().node(), deep.node());
}

TEST_F(ConflictQueueTest, KeyPathOfARemoteDeleteIsTheCorrespondingNodesPath) {
    const Pair file = known("f.txt", NodeType::File, folder("dir", {}));
    remove(file.remote);
    edit(file.local, 30);
    const Conflict conflict(file.remote, file.local, ConflictType::EditDelete);
    // The remote node is the deleted one, so the key comes from its local counterpart, which sits
    // at dir/f.txt.
    EXPECT_EQ(ConflictCmp::pathOfEvent(conflict, OperationType::Delete), SyncPath("dir/f.txt"));

    // Neither node deleted: the key is empty, which comes out before any other conflict of the type.
    const Pair other = known("z.txt");
    ConflictQueue queue(_localTree, _remoteTree);
    queue.push(conflict);
    queue.push(Conflict(other.local, other.remote, ConflictType::EditDelete));
    EXPECT_EQ(queue.top().node(), other.local);
}

TEST_F(ConflictQueueTest, LocalAndRemoteNodeOfAConflict) {
    const Pair a = known("a");
    const Pair b = known("b");
    // The nodes are passed remote first. localNode and remoteNode still pick each one by its side,
    // not by argument position.
    const Conflict mixed(a.remote, a.local, ConflictType::EditEdit);
    EXPECT_EQ(mixed.localNode(), a.local);
    EXPECT_EQ(mixed.remoteNode(), a.remote);

    const Conflict bothRemote(a.remote, b.remote, ConflictType::MoveMoveDest);
    // With two remote nodes there is no local node, and remoteNode returns the first argument.
    EXPECT_EQ(bothRemote.localNode(), nullptr);
    EXPECT_EQ(bothRemote.remoteNode(), a.remote);
}

} // namespace
} // namespace ZYN
