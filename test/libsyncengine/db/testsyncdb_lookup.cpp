/*
 * Checks SyncDb's single-row look-ups on the small tree plus one file whose every column holds a
 * value, with different local and remote names and modification times. A look-up returns false
 * only when it refuses the request. A key that matches nothing gives true with found false, and
 * most calls then leave their output as it was. Every look-up that takes a side refuses the
 * unknown side, and the revision counter shows that none of those calls writes.
 */
#include "syncdbfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace ZYN::test {

namespace {

// Puts a fully filled file under D and keeps the expected node for whole-row comparisons.
class SyncDbLookupTest : public SyncDbFixture {
    protected:
        void SetUp() override {
            SyncDbFixture::SetUp();
            _tree = insertSmallTree();
            DbNode file(_tree.d, "full.txt", "full-remote.txt", NodeId("lfull"), NodeId("rfull"), SyncTime(10), SyncTime(20),
                        SyncTime(30), NodeType::File, 99, std::string("abc"), SyncFileStatus::Conflict, true);
            _full = insert(file);
            // insert returns the new database id; the copy takes it so _fullNode equals the row
            // the database gives back.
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
    // A look-up by database id needs no side.
    ASSERT_TRUE(_syncDb->node(_full, node, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(node, _fullNode);

    for (const auto &[side, id] :
         {std::pair{ReplicaSide::Local, NodeId("lfull")}, std::pair{ReplicaSide::Remote, NodeId("rfull")}}) {
        DbNode bySide;
        ASSERT_TRUE(_syncDb->node(side, id, bySide, found));
        EXPECT_TRUE(found) << id;
        EXPECT_EQ(bySide, _fullNode) << id;
    }
}

// Each key belongs to the other side or to no row: "rfull" is a remote id used as a local one, and
// 4242 is no database id.
TEST_F(SyncDbLookupTest, MissingKeysLeaveTheCallersValues) {
    bool found = true;
    DbNode node = _fullNode;
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, "rfull", node, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(node, _fullNode);

    found = true;
    ASSERT_TRUE(_syncDb->node(DbNodeId(4242), node, found));
    EXPECT_FALSE(found);

    // dbId is the exception: on a miss it sets its output to 0 instead of keeping 77.
    DbNodeId dbNodeId = 77;
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Remote, "lfull", dbNodeId, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(dbNodeId, 0);

    NodeId id = "untouched";
    // Only the output is checked here; it must keep "untouched" when the database id matches no
    // row.
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, DbNodeId(4242), id, found));
    EXPECT_EQ(id, "untouched");
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Local, "nope", id, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(id, "untouched");

    // size must not write its output on a miss, so the sentinel -1 survives.
    int64_t size = -1;
    ASSERT_TRUE(_syncDb->size(ReplicaSide::Local, "nope", size, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(size, -1);
}

TEST_F(SyncDbLookupTest, IdsAcrossSides) {
    bool found = false;
    DbNodeId dbNodeId = 0;
    // The unknown side names no column, so the call fails and also clears found and the id.
    EXPECT_FALSE(_syncDb->dbId(ReplicaSide::Unknown, "rfull", dbNodeId, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(dbNodeId, 0);

    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Local, "lfull", dbNodeId, found));
    EXPECT_EQ(dbNodeId, _full);

    NodeId id;
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Remote, _full, id, found));
    EXPECT_EQ(id, "rfull");
    // correspondingNodeId maps an id on one side to the other side's id for the same row, so
    // "lfull" gives "rfull" and back.
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Local, "lfull", id, found));
    EXPECT_EQ(id, "rfull");
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Remote, "rfull", id, found));
    EXPECT_EQ(id, "lfull");
    // The unknown side is refused here as well, with false.
    EXPECT_FALSE(_syncDb->correspondingNodeId(ReplicaSide::Unknown, "rfull", id, found));
}

// The unknown side names no column: every look-up taking a side refuses it and leaves found and the outputs as
// they were (dbId by side id excepted: it always clears them).
TEST_F(SyncDbLookupTest, UnknownSideIsRefused) {
    const ReplicaSide unknown = ReplicaSide::Unknown;
    DbNode node = _fullNode;
    DbNodeId dbNodeId = -7;
    NodeId nodeId = "untouched";
    std::optional<NodeId> optionalId = NodeId("untouched");
    std::optional<std::string> text = "untouched";
    std::optional<SyncTime> time = 5;
    SyncName name = "untouched";
    int64_t size = -1;
    NodeType type = NodeType::Unknown;
    SyncPath path = "untouched";
    bool isAncestor = false;
    std::vector<NodeId> list;
    NodeSet set;
    SyncFileStatus status = SyncFileStatus::Ignored;
    bool syncing = true;
    // Each case makes one call with the unknown side and says whether found must keep the true it
    // starts with. pushChildIds takes no found flag, so its lambdas ignore it.
    const struct {
            const char *name;
            std::function<bool(bool &found)> call;
            bool foundKept;
    } cases[] = {
            {"node", [&](bool &f) { return _syncDb->node(unknown, "rfull", node, f); }, true},
            {"dbId by side id", [&](bool &f) { return _syncDb->dbId(unknown, "rfull", dbNodeId, f); }, false},
            {"dbId by path", [&](bool &f) { return _syncDb->dbId(unknown, SyncPath("D"), dbNodeId, f); }, true},
            {"id by db id", [&](bool &f) { return _syncDb->id(unknown, _full, nodeId, f); }, true},
            {"id by path", [&](bool &f) { return _syncDb->id(unknown, SyncPath("D"), optionalId, f); }, true},
            {"correspondingNodeId", [&](bool &f) { return _syncDb->correspondingNodeId(unknown, "rfull", nodeId, f); }, true},
            {"checksum", [&](bool &f) { return _syncDb->checksum(unknown, "rfull", text, f); }, true},
            {"created", [&](bool &f) { return _syncDb->created(unknown, "rfull", time, f); }, true},
            {"lastModified", [&](bool &f) { return _syncDb->lastModified(unknown, "rfull", time, f); }, true},
            {"name", [&](bool &f) { return _syncDb->name(unknown, "rfull", name, f); }, true},
            {"size", [&](bool &f) { return _syncDb->size(unknown, "rfull", size, f); }, true},
            {"type", [&](bool &f) { return _syncDb->type(unknown, "rfull", type, f); }, true},
            {"path", [&](bool &f) { return _syncDb->path(unknown, "rfull", path, f); }, true},
            {"parent", [&](bool &f) { return _syncDb->parent(unknown, "rfull", nodeId, f); }, true},
            {"ancestor", [&](bool &f) { return _syncDb->ancestor(unknown, "rD", "rfull", isAncestor, f); }, true},
            {"ancestor of itself", [&](bool &f) { return _syncDb->ancestor(unknown, "rfull", "rfull", isAncestor, f); }, true},
            {"ids as a list", [&](bool &f) { return _syncDb->ids(unknown, list, f); }, true},
            {"ids as a set", [&](bool &f) { return _syncDb->ids(unknown, set, f); }, true},
            {"child ids as a list", [&](bool) { return _syncDb->pushChildIds(unknown, _tree.root, list); }, true},
            {"child ids as a set", [&](bool) { return _syncDb->pushChildIds(unknown, _tree.root, set); }, true},
            {"status by path", [&](bool &f) { return _syncDb->status(unknown, SyncPath("D"), status, f); }, true},
            {"syncing by path", [&](bool &f) { return _syncDb->syncing(unknown, SyncPath("D"), syncing, f); }, true},
            {"set status by path", [&](bool &f) { return _syncDb->setStatus(unknown, SyncPath("D"), SyncFileStatus::Error, f); },
             true},
            {"set syncing by path", [&](bool &f) { return _syncDb->setSyncing(unknown, SyncPath("D"), false, f); }, true},
    };
    // The revision is read first, so the end of the test can show that no case wrote, the two
    // setters included.
    const uint64_t revision = _syncDb->revision();
    for (const auto &c : cases) {
        bool found = true;
        EXPECT_FALSE(c.call(found)) << c.name;
        EXPECT_EQ(found, c.foundKept) << c.name;
    }
    // All outputs are checked once after the loop, so a value changed by any case shows up here;
    // dbNodeId is the only one expected to change.
    EXPECT_EQ(node, _fullNode);
    EXPECT_EQ(dbNodeId, 0); // cleared by dbId by side id, untouched by dbId by path
    EXPECT_EQ(nodeId, "untouched");
    EXPECT_EQ(optionalId, NodeId("untouched"));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(time, 5);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(size, -1);
    EXPECT_EQ(type, NodeType::Unknown);
    EXPECT_EQ(path, "untouched");
    EXPECT_FALSE(isAncestor);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(status, SyncFileStatus::Ignored);
    EXPECT_TRUE(syncing);
    EXPECT_EQ(_syncDb->revision(), revision) << "nothing written";
}

// Checksum, creation time, size and type are shared by both sides. Name and last modification time
// follow the side: 20 for local and 30 for remote.
TEST_F(SyncDbLookupTest, SingleColumns) {
    bool found = false;
    for (const auto &[side, id] :
         {std::pair{ReplicaSide::Local, NodeId("lfull")}, std::pair{ReplicaSide::Remote, NodeId("rfull")}}) {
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
    // c.txt came from makeDbNode, which leaves its checksum and times unset, so those columns hold
    // NULL.
    ASSERT_TRUE(_syncDb->checksum(ReplicaSide::Local, "lc", checksum, found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(checksum.has_value());
    // The remote modification time of c.txt is NULL too, so the held 5 must be cleared.
    std::optional<SyncTime> time = 5;
    ASSERT_TRUE(_syncDb->lastModified(ReplicaSide::Remote, "rc", time, found));
    EXPECT_FALSE(time.has_value());
}

} // namespace

} // namespace ZYN::test
