#include "syncdbfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class SyncDbLookupTest : public SyncDbFixture {
    protected:
        void SetUp() override {
            SyncDbFixture::SetUp();
            _tree = insertSmallTree();
            DbNode file(_tree.d, "full.txt", "full-remote.txt", NodeId("lfull"), NodeId("rfull"), SyncTime(10), SyncTime(20),
                        SyncTime(30), NodeType::File, 99, std::string("abc"), SyncFileStatus::Conflict, true);
            _full = insert(file);
            file.setNodeId(_full);
            _fullNode = file;
        }

        SmallTree _tree;
        DbNodeId _full = 0;
        DbNode _fullNode;
};

// Both look-ups by side id and the one by database id give the whole row, both modification times included.
TEST_F(SyncDbLookupTest, NodeByAnyKeyGivesTheWholeRow) {
    bool found = false;
    DbNode node;
    ASSERT_TRUE(_syncDb->node(_full, node, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(node, _fullNode);

    for (const auto &[side, id] : {std::pair{ReplicaSide::Local, NodeId("lfull")}, std::pair{ReplicaSide::Remote, NodeId("rfull")},
                                   std::pair{ReplicaSide::Unknown, NodeId("rfull")}}) {
        DbNode bySide;
        ASSERT_TRUE(_syncDb->node(side, id, bySide, found));
        EXPECT_TRUE(found) << id;
        EXPECT_EQ(bySide, _fullNode) << id;
    }
}

TEST_F(SyncDbLookupTest, MissingKeysLeaveTheCallersValues) {
    bool found = true;
    DbNode node = _fullNode;
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, "rfull", node, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(node, _fullNode);

    found = true;
    ASSERT_TRUE(_syncDb->node(DbNodeId(4242), node, found));
    EXPECT_FALSE(found);

    DbNodeId dbNodeId = 77;
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Remote, "lfull", dbNodeId, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(dbNodeId, 0);

    NodeId id = "untouched";
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, DbNodeId(4242), id, found));
    EXPECT_EQ(id, "untouched");
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Local, "nope", id, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(id, "untouched");

    int64_t size = -1;
    ASSERT_TRUE(_syncDb->size(ReplicaSide::Local, "nope", size, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(size, -1);
}

TEST_F(SyncDbLookupTest, IdsAcrossSides) {
    bool found = false;
    DbNodeId dbNodeId = 0;
    EXPECT_FALSE(_syncDb->dbId(ReplicaSide::Unknown, "rfull", dbNodeId, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(dbNodeId, 0);

    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Local, "lfull", dbNodeId, found));
    EXPECT_EQ(dbNodeId, _full);

    NodeId id;
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Remote, _full, id, found));
    EXPECT_EQ(id, "rfull");
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Local, "lfull", id, found));
    EXPECT_EQ(id, "rfull");
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Remote, "rfull", id, found));
    EXPECT_EQ(id, "lfull");
    EXPECT_FALSE(_syncDb->correspondingNodeId(ReplicaSide::Unknown, "rfull", id, found));
}

TEST_F(SyncDbLookupTest, SingleColumns) {
    bool found = false;
    for (const auto &[side, id] : {std::pair{ReplicaSide::Local, NodeId("lfull")}, std::pair{ReplicaSide::Remote, NodeId("rfull")}}) {
        const bool local = side == ReplicaSide::Local;
        std::optional<std::string> checksum;
        ASSERT_TRUE(_syncDb->checksum(side, id, checksum, found));
        EXPECT_EQ(checksum, "abc");
        std::optional<SyncTime> time;
        ASSERT_TRUE(_syncDb->created(side, id, time, found));
        EXPECT_EQ(time, 10);
        ASSERT_TRUE(_syncDb->lastModified(side, id, time, found));
        EXPECT_EQ(time, local ? 20 : 30);
        SyncName name;
        ASSERT_TRUE(_syncDb->name(side, id, name, found));
        EXPECT_EQ(name, local ? "full.txt" : "full-remote.txt");
        int64_t size = 0;
        ASSERT_TRUE(_syncDb->size(side, id, size, found));
        EXPECT_EQ(size, 99);
        NodeType type = NodeType::Unknown;
        ASSERT_TRUE(_syncDb->type(side, id, type, found));
        EXPECT_EQ(type, NodeType::File);
    }

    // NULL columns make the optionals absent, replacing what they held.
    std::optional<std::string> checksum = "held";
    ASSERT_TRUE(_syncDb->checksum(ReplicaSide::Local, "lc", checksum, found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(checksum.has_value());
    std::optional<SyncTime> time = 5;
    ASSERT_TRUE(_syncDb->lastModified(ReplicaSide::Remote, "rc", time, found));
    EXPECT_FALSE(time.has_value());
}

} // namespace

} // namespace ZYN::test
