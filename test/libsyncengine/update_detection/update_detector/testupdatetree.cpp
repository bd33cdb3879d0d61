/*
 * Tests for UpdateTree: building its root from a database row for one replica side, looking nodes
 * up by id and by raw or normalised path, re-keying ids, ancestry, deleting or marking subtrees
 * under a depth limit, clearing, and the text dump. The helpers put each directory into both
 * structures a tree relies on: the parent's child links, which path lookups follow, and the tree's
 * id map, which id lookups use. Every test calls init() first, because until then the map is
 * empty. The deep-tree test runs inside runOnSmallStack to show that walks, clearing and release
 * do not nest one call per level.
 */
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "smallstack.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ZYN::test {

namespace {

// One row carries both sides' columns. The local tree takes "lroot", "LocalRoot" and 200, the
// remote tree takes "rroot", "RemoteRoot" and 300, as the first test checks.
DbNode treeTestRootRow() {
    return DbNode(1, std::nullopt, "LocalRoot", "RemoteRoot", NodeId("lroot"), NodeId("rroot"), 100, 200, 300,
                  NodeType::Directory, 0, std::nullopt);
}

// A directory placed under `parent` and entered in the tree's map, as the workers do.
NodePtr treeTestAddDir(UpdateTree &tree, const NodePtr &parent, const NodeId &id, const SyncName &name) {
    auto node = std::make_shared<Node>(std::nullopt, tree.side(), name, NodeType::Directory, OperationType::None, id,
                                       std::nullopt, std::nullopt, 0, parent);
    // Both steps are needed. Without the link, path lookups and ancestry walks miss the node.
    // Without insertNode, getNodeById misses it, which is how the linked-only temporary nodes
    // further down are set up.
    EXPECT_TRUE(parent->insertChildren(node));
    tree.insertNode(node);
    return node;
}

// A chain of `length` directories below `top`; returns the deepest.
NodePtr treeTestAddChain(UpdateTree &tree, NodePtr top, int length, const std::string &prefix = "c") {
    // Every level is named "d" and given the id prefix plus its index. For example, a length of 3
    // under the root gives ids c0, c1, c2 and the deepest path d/d/d.
    for (int i = 0; i < length; ++i) top = treeTestAddDir(tree, top, prefix + std::to_string(i), "d");
    return top;
}

} // namespace

TEST(UpdateTreeTest, RootIsBuiltFromTheSideColumnsAndEnteredByInit) {
    UpdateTree local(ReplicaSide::Local, treeTestRootRow());
    UpdateTree remote(ReplicaSide::Remote, treeTestRootRow());
    EXPECT_TRUE(local.nodes().empty());
    local.init();
    remote.init();
    ASSERT_EQ(local.nodes().size(), 1u);
    EXPECT_EQ(local.getNodeById("lroot"), local.rootNode());
    EXPECT_EQ(local.rootNode()->name(), "LocalRoot");
    EXPECT_EQ(local.rootNode()->lastmodified(), 200);
    EXPECT_EQ(remote.rootNode()->id(), "rroot");
    EXPECT_EQ(remote.rootNode()->name(), "RemoteRoot");
    EXPECT_EQ(remote.rootNode()->lastmodified(), 300);
    EXPECT_EQ(remote.rootNode()->idb(), 1);
    EXPECT_EQ(remote.rootNode()->type(), NodeType::Directory);
    // Stays false until markAllNodesUnprocessed sets it.
    EXPECT_FALSE(local.updated());
}

TEST(UpdateTreeTest, PathWalksRawAndNormalised) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr e = treeTestAddDir(tree, tree.rootNode(), "e", nfdE);
    const NodePtr child = treeTestAddDir(tree, e, "c", "child");

    struct Case {
            SyncPath path;
            NodePtr raw;
            NodePtr normalized;
    };
    // A raw lookup matches the stored bytes only, so the composed spelling of a name stored
    // decomposed finds nothing. The normalised lookup finds it. An empty path yields the root.
    const Case cases[] = {
            {SyncPath(), tree.rootNode(), tree.rootNode()},
            {SyncPath(nfdE), e, e},
            {SyncPath(nfcE), nullptr, e},
            {SyncPath(nfcE) / "child", nullptr, child},
            {SyncPath(nfdE) / "child", child, child},
            {SyncPath("missing") / "child", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tree.getNodeByPath(c.path), c.raw) << c.path;
        EXPECT_EQ(tree.getNodeByPathNormalized(c.path), c.normalized) << c.path;
    }
}

TEST(UpdateTreeTest, UpdateNodeIdRekeysMapAndParent) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    // The id map and the parent's id index are re-keyed, but the name index is untouched, so
    // findChild("a") still finds the node.
    ASSERT_TRUE(tree.updateNodeId(a, "a2"));
    EXPECT_EQ(tree.getNodeById("a2"), a);
    EXPECT_FALSE(tree.exists("a"));
    EXPECT_EQ(tree.rootNode()->getChildById("a2"), a);
    EXPECT_EQ(tree.rootNode()->getChildById("a"), nullptr);
    EXPECT_EQ(tree.rootNode()->findChild("a"), a);

    ASSERT_TRUE(tree.updateNodeId(a, "a2")); // same id: out and back in
    EXPECT_EQ(tree.getNodeById("a2"), a);

    // The root has no parent to re-key it in, so the call is refused and its id is left as it was.
    EXPECT_FALSE(tree.updateNodeId(tree.rootNode(), "x")); // no parent
    EXPECT_EQ(tree.rootNode()->id(), "lroot");
}

TEST(UpdateTreeTest, UpdateNodeIdToATakenIdLeavesTheMapEntryToItsOwner) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    const NodePtr b = treeTestAddDir(tree, tree.rootNode(), "b", "b");
    // The call reports success, yet the "b" entry keeps its owner and the "a" key is gone, so a
    // can no longer be reached by id.
    ASSERT_TRUE(tree.updateNodeId(a, "b"));
    EXPECT_EQ(tree.getNodeById("b"), b);
    EXPECT_FALSE(tree.exists("a"));
}

TEST(UpdateTreeTest, IsAncestorWalksTheIndexedParents) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    treeTestAddDir(tree, a, "b", "b");
    // The first argument is the descendant and the second is the candidate ancestor.
    EXPECT_TRUE(tree.isAncestor("b", "a"));
    EXPECT_TRUE(tree.isAncestor("b", "lroot"));
    EXPECT_FALSE(tree.isAncestor("a", "b"));
    EXPECT_FALSE(tree.isAncestor("missing", "a"));
}

TEST(UpdateTreeTest, DeleteNodeRemovesOrMarksTheSubtree) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    const NodePtr b = treeTestAddDir(tree, a, "b", "b");
    treeTestAddDir(tree, b, "c", "c");
    treeTestAddDir(tree, a, "d", "d");

    // In marking mode every node of the subtree becomes ToDelete and stays in the map: the root
    // plus four, so five.
    ASSERT_TRUE(tree.deleteNode(a, true));
    for (const NodeId id : {"a", "b", "c", "d"}) EXPECT_EQ(tree.getNodeById(id)->status(), NodeStatus::ToDelete) << id;
    EXPECT_EQ(tree.nodes().size(), 5u);

    // In removing mode a and its descendants leave the map, dropping it from 5 to 1, and a's
    // children are unlinked. Deleting a again fails because the id is gone.
    ASSERT_TRUE(tree.deleteNode(NodeId("a"), false));
    EXPECT_EQ(tree.nodes().size(), 1u);
    EXPECT_TRUE(tree.rootNode()->children().empty());
    EXPECT_TRUE(a->children().empty());
    EXPECT_EQ(a->parentNode(), tree.rootNode()); // its own links stay for who still holds it
    EXPECT_FALSE(tree.deleteNode(NodeId("a"), false));
}

TEST(UpdateTreeTest, DeleteNodeRefusesASubtreeDeeperThanTheLimitWhole) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr top = treeTestAddDir(tree, tree.rootNode(), "top", "top");
    treeTestAddDir(tree, top, "sibling", "s"); // a shallow branch beside the deep one must survive too
    // top and its chain span maxDeleteDepth + 1 levels. Both modes refuse the whole subtree, so
    // neither the map size nor the shallow sibling's status changes.
    treeTestAddChain(tree, top, UpdateTree::maxDeleteDepth);
    const size_t before = tree.nodes().size();
    EXPECT_FALSE(tree.deleteNode(top));
    EXPECT_FALSE(tree.deleteNode(top, true));
    EXPECT_EQ(tree.nodes().size(), before);
    EXPECT_EQ(top->getChildById("sibling")->status(), NodeStatus::Unprocessed);

    const NodePtr other = treeTestAddDir(tree, tree.rootNode(), "other", "other");
    // other plus its chain spans exactly maxDeleteDepth levels and is accepted. Those nodes were
    // added and then removed, so the size returns to before.
    treeTestAddChain(tree, other, UpdateTree::maxDeleteDepth - 1, "o");
    EXPECT_TRUE(tree.deleteNode(other));
    EXPECT_EQ(tree.nodes().size(), before);
}

// A tree deeper than a recursive walk could go on a small stack: every operation still answers.
TEST(UpdateTreeTest, DeepTreeIsWalkedClearedAndReleasedOnASmallStack) {
    constexpr int depth = 5000;
    std::weak_ptr<Node> deepestWatch;
    runOnSmallStack([&deepestWatch] {
        UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
        tree.init();
        const NodePtr deepest = treeTestAddChain(tree, tree.rootNode(), depth);
        deepestWatch = deepest;
        EXPECT_TRUE(tree.isAncestor(*deepest->id(), "c0"));
        EXPECT_EQ(tree.getNodeByPath(deepest->getPath()), deepest);
        const std::string text = tree.treeText();
        // One line per node: the root plus 5000 directories gives depth + 1 newlines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), depth + 1);
        // This subtree is far deeper than maxDeleteDepth, so it is refused, as in the previous
        // test.
        EXPECT_FALSE(tree.deleteNode(NodeId("c0")));
        tree.clear();
        EXPECT_EQ(tree.nodes().size(), 1u);
        // This second chain is released only by the tree's destructor, still on the small stack.
        // The expiry check after the lambda covers that release.
        treeTestAddChain(tree, tree.rootNode(), depth); // left for the destructor
    });
    EXPECT_TRUE(deepestWatch.expired());
}

TEST(UpdateTreeTest, ClearLeavesTheRootAloneAndReleasesLinkedOnlyNodes) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    // Temporary nodes are linked but not in the map.
    auto tmp = std::make_shared<Node>(ReplicaSide::Local, "t", NodeType::Directory, a);
    ASSERT_TRUE(a->insertChildren(tmp));
    auto tmpChild = std::make_shared<Node>(ReplicaSide::Local, "u", NodeType::Directory, tmp);
    ASSERT_TRUE(tmp->insertChildren(tmpChild));
    std::weak_ptr<Node> tmpWatch = tmp;
    // Once the local pointers are dropped, only the tree's links keep tmp and tmpChild alive.
    // Their expiry after clear() shows that clear unlinks nodes it reaches through the links, not
    // only those in the map.
    tmp.reset();
    tmpChild.reset();
    // The previous-id map is emptied by clear() as well.
    tree.previousIds()["x"] = "y";

    tree.clear();
    EXPECT_EQ(tree.nodes().size(), 1u);
    EXPECT_TRUE(tree.rootNode()->children().empty());
    EXPECT_TRUE(tree.previousIds().empty());
    EXPECT_TRUE(tmpWatch.expired());
}

TEST(UpdateTreeTest, MarkAllNodesUnprocessedSetsTheFlag) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    a->setStatus(NodeStatus::Processed);
    tree.markAllNodesUnprocessed();
    EXPECT_TRUE(tree.updated());
    EXPECT_EQ(a->status(), NodeStatus::Unprocessed);
}

TEST(UpdateTreeTest, TreeTextIndentsChildrenAndNamesTheirEvents) {
    UpdateTree tree(ReplicaSide::Local, treeTestRootRow());
    tree.init();
    const NodePtr a = treeTestAddDir(tree, tree.rootNode(), "a", "a");
    a->insertChangeEvent(OperationType::Create);
    // Each line shows the quoted name and then the id and the event name in brackets. The root
    // carries no event and shows "-", and each child is indented by one tab per level.
    EXPECT_EQ(tree.treeText(), "'LocalRoot'[lroot / -]\n\t'a'[a / " + toString(OperationType::Create) + "]\n");
}

} // namespace ZYN::test
