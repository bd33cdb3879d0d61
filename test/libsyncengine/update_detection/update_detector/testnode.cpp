#include "libsyncengine/update_detection/update_detector/node.h"
#include "smallstack.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ZYN::test {

namespace {

NodePtr nodeTestDir(const NodeId &id, const SyncName &name, const NodePtr &parent = nullptr) {
    return std::make_shared<Node>(std::nullopt, ReplicaSide::Local, name, NodeType::Directory, OperationType::None, id,
                                  std::nullopt, std::nullopt, 0, parent);
}

// Nodes hold their parent and their children by shared pointer; outside a tree nothing breaks those
// links, so the fixture keeps every node it made and unlinks them all at the end of the test.
class NodeTest : public testing::Test {
    protected:
        void TearDown() override {
            for (const NodePtr &node : _made) node->clearLinks();
        }

        NodePtr dir(const NodeId &id, const SyncName &name, const NodePtr &parent = nullptr) {
            return _made.emplace_back(nodeTestDir(id, name, parent));
        }

        // A node placed under `parent` (links both ways).
        NodePtr placed(const NodeId &id, const SyncName &name, const NodePtr &parent) {
            NodePtr node = dir(id, name, parent);
            EXPECT_TRUE(parent->insertChildren(node));
            return node;
        }

    private:
        std::vector<NodePtr> _made;
};

} // namespace

TEST_F(NodeTest, PathIsBuiltFromTheParentChainWithoutTheRoot) {
    const NodePtr root = dir("root", "Sync");
    const NodePtr a = placed("a", "a", root);
    const NodePtr b = placed("b", "b", a);
    EXPECT_EQ(root->getPath(), SyncPath("Sync"));
    EXPECT_EQ(a->getPath(), SyncPath("a"));
    EXPECT_EQ(b->getPath(), SyncPath("a/b"));
    b->setName("c");
    EXPECT_EQ(b->getPath(), SyncPath("a/c"));
}

TEST_F(NodeTest, ChangeEventBits) {
    const NodePtr node = dir("n", "n");
    EXPECT_TRUE(node->hasChangeEvent(OperationType::None));
    node->insertChangeEvent(OperationType::Create);
    node->insertChangeEvent(OperationType::Edit);
    EXPECT_TRUE(node->hasChangeEvent(OperationType::Create));
    EXPECT_FALSE(node->hasChangeEvent(OperationType::MoveEdit));
    EXPECT_FALSE(node->isEditWithPreviousId());
    node->setPreviousId(NodeId("old"));
    EXPECT_TRUE(node->isEditWithPreviousId());
    node->setChangeEvents(OperationType::Delete);
    EXPECT_EQ(node->changeEvents(), OperationType::Delete);
}

TEST_F(NodeTest, MoveEventKeepsItsOriginOrStaysWithoutOne) {
    const NodePtr parent = dir("p", "p");
    const Node withOrigin(1, ReplicaSide::Remote, "f", NodeType::File, OperationType::Move, NodeId("f"), 1, 2, 3, parent,
                          Node::MoveOriginInfos("old/f", "oldParent"));
    EXPECT_TRUE(withOrigin.hasChangeEvent(OperationType::Move));
    ASSERT_TRUE(withOrigin.moveOriginInfos().isValid());
    EXPECT_EQ(withOrigin.moveOriginInfos().path(), SyncPath("old/f"));
    EXPECT_EQ(withOrigin.moveOriginInfos().parentNodeId(), "oldParent");

    const NodePtr withoutOrigin = dir("n", "n");
    withoutOrigin->insertChangeEvent(OperationType::Move); // fails the logged check, the event stays
    EXPECT_TRUE(withoutOrigin->hasChangeEvent(OperationType::Move));
}

TEST_F(NodeTest, MoveOriginKeepsTheNormalisedPath) {
    const Node::MoveOriginInfos origin(SyncPath(nfdE) / "x", "p");
    EXPECT_EQ(origin.normalizedPath(), SyncPath(nfcE) / "x");
    Node::MoveOriginInfos copy;
    copy = origin;
    EXPECT_EQ(copy.path(), SyncPath(nfdE) / "x");
    copy.clear();
    EXPECT_FALSE(copy.isValid());
}

TEST_F(NodeTest, InsertChildrenReplacesTheEntryOfTheSameId) {
    const NodePtr root = dir("root", "");
    const NodePtr first = placed("x", "first", root);
    const NodePtr second = dir("x", "second");
    ASSERT_TRUE(root->insertChildren(second));
    EXPECT_EQ(root->children().size(), 1u);
    EXPECT_EQ(root->getChildById("x"), second);
    EXPECT_EQ(second->parentNode(), root);
    // The replaced node is gone from the name index as well.
    EXPECT_EQ(root->findChild("first"), nullptr);
    EXPECT_EQ(root->findChild("second"), second);
}

TEST_F(NodeTest, InsertChildrenRefusesAChildWithoutId) {
    const NodePtr root = dir("root", "");
    const NodePtr noId = dir("", "x");
    noId->setId(std::nullopt);
    EXPECT_FALSE(root->insertChildren(noId));
    EXPECT_FALSE(root->deleteChildren(noId));
    EXPECT_TRUE(root->children().empty());
}

// Every link that would close a loop is refused, whatever the ids say.
TEST_F(NodeTest, LinksThatWouldMakeACycleAreRefused) {
    const NodePtr root = dir("root", "");
    const NodePtr a = placed("a", "a", root);
    const NodePtr b = placed("b", "b", a);

    EXPECT_FALSE(b->insertChildren(a));    // an ancestor below the root
    EXPECT_FALSE(b->insertChildren(root)); // the root itself
    EXPECT_FALSE(a->insertChildren(a));    // a node under itself
    EXPECT_FALSE(a->setParentNode(b));     // a descendant as parent
    EXPECT_FALSE(a->setParentNode(a));
    EXPECT_EQ(a->parentNode(), root);
    EXPECT_TRUE(b->children().empty());

    // Nodes without ids: the id-based ancestry test cannot see the loop, the object walk does.
    const NodePtr x = dir("x", "x");
    const NodePtr y = dir("y", "y", x);
    x->setId(std::nullopt);
    EXPECT_FALSE(x->setParentNode(y));
    EXPECT_EQ(x->parentNode(), nullptr);
}

TEST_F(NodeTest, SetParentWithNoPointerKeepsTheParent) {
    const NodePtr root = dir("root", "");
    const NodePtr a = placed("a", "a", root);
    EXPECT_TRUE(a->setParentNode(nullptr));
    EXPECT_EQ(a->parentNode(), root);
}

TEST_F(NodeTest, IsParentOfJudgesByIds) {
    const NodePtr root = dir("root", "");
    const NodePtr a = placed("a", "a", root);
    const NodePtr b = placed("b", "b", a);
    EXPECT_TRUE(root->isParentOf(b));
    EXPECT_TRUE(a->isParentOf(b));
    EXPECT_FALSE(b->isParentOf(a));
    EXPECT_FALSE(a->isParentOf(a));
    EXPECT_FALSE(a->isParentOf(nullptr));
    const NodePtr sameIdElsewhere = dir("a", "other");
    EXPECT_TRUE(sameIdElsewhere->isParentOf(b));
}

TEST_F(NodeTest, NameLookupsUseTheIndexAndFollowRenames) {
    const NodePtr root = dir("root", "");
    const NodePtr decomposed = placed("d", nfdE, root);
    const NodePtr plain = placed("p", "plain", root);

    // Exact look-up: raw names only.
    EXPECT_EQ(root->findChild(nfdE), decomposed);
    EXPECT_EQ(root->findChild(nfcE), nullptr);
    EXPECT_EQ(root->findChild("Plain"), nullptr);
    EXPECT_EQ(root->findChild("whatever", "p"), plain);
    // Normalised look-up: both forms meet.
    EXPECT_EQ(root->getChildByNormalizedName(nfcE), decomposed);
    EXPECT_EQ(root->getChildExcept(nfcE, OperationType::Delete), decomposed);
    decomposed->insertChangeEvent(OperationType::Delete);
    EXPECT_EQ(root->getChildExcept(nfcE, OperationType::Delete), nullptr);
    EXPECT_EQ(root->getChildExcept("plain", OperationType::None), nullptr); // every node carries None

    plain->setName("renamed");
    EXPECT_EQ(root->findChild("plain"), nullptr);
    EXPECT_EQ(root->findChild("renamed"), plain);
    EXPECT_TRUE(root->deleteChildren(plain));
    EXPECT_EQ(root->findChild("renamed"), nullptr);
}

// A child handed to a new parent stays in the old parent's map (as when a temporary node takes a real
// node's children); renaming it and removing it from either map must leave no stale name entry behind.
TEST_F(NodeTest, AChildFiledInTwoParentsIsRenamedAndRemovedCleanly) {
    const NodePtr root = dir("root", "");
    const NodePtr oldParent = placed("a", "a", root);
    const NodePtr newParent = placed("t", "t", root);
    const NodePtr child = placed("x", "old", oldParent);
    ASSERT_TRUE(newParent->insertChildren(child));
    ASSERT_EQ(child->parentNode(), newParent);

    child->setName("new");
    EXPECT_EQ(newParent->findChild("new"), child);
    EXPECT_EQ(newParent->findChild("old"), nullptr);
    EXPECT_EQ(oldParent->getChildByNormalizedName("old"), nullptr); // filed under its old name, no longer its name
    EXPECT_TRUE(oldParent->deleteChildren(child));
    EXPECT_TRUE(oldParent->childrenNamed("old").empty());
    EXPECT_TRUE(oldParent->children().empty());
    EXPECT_EQ(newParent->getChildByNormalizedName("new"), child);
}

TEST_F(NodeTest, SiblingsWithOneNameAreAllFound) {
    const NodePtr root = dir("root", "");
    const NodePtr first = placed("1", "same", root);
    const NodePtr second = placed("2", "same", root);
    EXPECT_EQ(root->childrenNamed("same").size(), 2u);
    EXPECT_TRUE(root->deleteChildren(first));
    EXPECT_EQ(root->findChild("same"), second);
}

TEST_F(NodeTest, TemporaryNode) {
    const NodePtr root = dir("root", "");
    const Node tmp(ReplicaSide::Local, "t", NodeType::Directory, root);
    ASSERT_TRUE(tmp.id().has_value());
    EXPECT_EQ(tmp.id()->size(), 14u);
    EXPECT_EQ(tmp.id()->rfind("tmp_", 0), 0u);
    EXPECT_TRUE(tmp.isTmp());
    EXPECT_FALSE(tmp.hasValidId());
    EXPECT_EQ(tmp.size(), 0);
    EXPECT_FALSE(tmp.idb().has_value());
    EXPECT_EQ(tmp.parentNode(), root);
}

TEST_F(NodeTest, SharedAndCommonDocumentsFoldersOnlyUnderTheRoot) {
    const NodePtr root = dir("root", "");
    const NodePtr shared = placed("s", "Shared", root);
    const NodePtr common = placed("c", "Common documents", root);
    const NodePtr deeper = placed("d", "Shared", shared);
    EXPECT_TRUE(shared->isSharedFolder());
    EXPECT_TRUE(common->isCommonDocumentsFolder());
    EXPECT_FALSE(deeper->isSharedFolder());
    EXPECT_FALSE(root->isSharedFolder());
}

TEST_F(NodeTest, ConsideredConflictTypes) {
    const NodePtr node = dir("n", "n");
    EXPECT_FALSE(node->isConflictTypeConsidered(ConflictType::EditEdit));
    node->addConsideredConflictType(ConflictType::EditEdit);
    EXPECT_TRUE(node->isConflictTypeConsidered(ConflictType::EditEdit));
}

// What a deleted subtree leaves: each node holds its parent only. Releasing the deepest one must not run
// one nested destructor per level.
TEST_F(NodeTest, ADeepParentChainIsReleasedOnASmallStack) {
    constexpr int depth = 5000;
    std::weak_ptr<Node> rootWatch;
    runOnSmallStack([&rootWatch] {
        NodePtr current = nodeTestDir("root", "");
        rootWatch = current;
        for (int i = 0; i < depth; ++i) current = nodeTestDir(std::to_string(i), "d", current);
        EXPECT_EQ(current->getPath().native().size(), size_t(2 * depth - 1));
        EXPECT_FALSE(rootWatch.expired());
    });
    EXPECT_TRUE(rootWatch.expired());
}

} // namespace ZYN::test
