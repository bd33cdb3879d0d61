/*
 * Checks DbNode's value behaviour: what a default node holds, how the side-taking accessors choose
 * the local or remote field, and how equality and hashing treat names. Equality compares names
 * byte for byte, while the hash may match nodes that equality tells apart, so hashed sets still
 * keep both nodes.
 */
#include "libsyncengine/db/dbnode.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ZYN::test {

namespace {

// Node id 0, no parent, both names "a", and every other optional absent.
DbNode nodeWithAbsentOptionals() {
    return DbNode(0, std::nullopt, "a", "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  NodeType::Unknown, 0, std::nullopt, SyncFileStatus::Unknown, false);
}

// A default node holds parent 0, an empty id and an empty checksum as present values, so it
// differs from a node whose optionals are absent, even once the names are emptied to match.
TEST(DbNodeTest, DefaultNodeHasPresentEmptyOptionals) {
    const DbNode node;
    EXPECT_EQ(node.parentNodeId(), DbNodeId(0));
    EXPECT_EQ(node.nodeIdLocal(), NodeId());
    EXPECT_EQ(node.checksum(), std::string());
    DbNode absent = nodeWithAbsentOptionals();
    absent.setNameLocal("");
    absent.setNameRemote("");
    EXPECT_FALSE(node == absent);
}

TEST(DbNodeTest, SideAccessors) {
    DbNode node = nodeWithAbsentOptionals();
    node.setNodeIdRemote(NodeId("r"));
    node.setNameRemote("remote");
    node.setLastModifiedLocal(5);

    // With no local id, nodeId(Local) reads as empty. The Unknown side gives empty values, and an
    // unset remote modification time reads as 0.
    EXPECT_EQ(node.nodeId(ReplicaSide::Local), "");
    EXPECT_EQ(node.nodeId(ReplicaSide::Remote), "r");
    EXPECT_EQ(node.nodeId(ReplicaSide::Unknown), "");
    EXPECT_EQ(node.name(ReplicaSide::Remote), "remote");
    EXPECT_EQ(node.name(ReplicaSide::Unknown), "");
    EXPECT_EQ(node.lastModified(ReplicaSide::Local), 5);
    EXPECT_EQ(node.lastModified(ReplicaSide::Remote), 0);
}

TEST(DbNodeTest, NamesCompareWithoutNormalisationAndSetsKeepSameIdNodes) {
    DbNode composed = nodeWithAbsentOptionals();
    DbNode decomposed = nodeWithAbsentOptionals();
    composed.setNameLocal("\xC3\xA9");    // é, NFC
    decomposed.setNameLocal("e\xCC\x81"); // é, NFD
    EXPECT_FALSE(composed == decomposed);
    // The NFC and NFD spellings of é differ in bytes and so compare unequal, yet hash the same;
    // the set keeps both. NodeIds equal in all three fields collapse into one entry.
    EXPECT_EQ(DbNode::HashFunction{}(composed), DbNode::HashFunction{}(decomposed));

    std::unordered_set<DbNode, DbNode::HashFunction> set{composed, decomposed};
    EXPECT_EQ(set.size(), 2u);

    std::unordered_set<NodeIds, NodeIds::HashFunction> ids{{1, "a", "r"}, {1, "b", "r"}, {1, "a", "r"}};
    EXPECT_EQ(ids.size(), 2u);
}

} // namespace

} // namespace ZYN::test
