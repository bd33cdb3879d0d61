/*
 * Tests SyncDb::ids and pushChildIds, which collect one side's ids by walking the tree breadth
 * first from a starting row. A row with no id on that side is left out, and so is its subtree,
 * unless that row is the root. The helpers preset found to the opposite of the expected value, so
 * each call has to write it. freshDb replaces the database file with a new one, so that every
 * raw-SQL case starts from an untouched tree.
 */
#include "syncdbfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ZYN::test {

namespace {

class SyncDbSideIdsTest : public SyncDbFixture {
    protected:
        // Returns the side's ids in walk order. With expectFound false, the call must still
        // succeed but report found false.
        std::vector<NodeId> list(ReplicaSide side, bool expectFound = true) {
            std::vector<NodeId> ids;
            bool found = !expectFound;
            EXPECT_TRUE(_syncDb->ids(side, ids, found));
            EXPECT_EQ(found, expectFound);
            return ids;
        }

        // Returns the same walk collected into a NodeSet, for comparing the content without its
        // order.
        NodeSet set(ReplicaSide side) {
            NodeSet ids;
            bool found = false;
            EXPECT_TRUE(_syncDb->ids(side, ids, found));
            EXPECT_TRUE(found);
            return ids;
        }

        void freshDb() {
            _syncDb.reset();
            // The file is removed together with its -wal, -shm and -journal companions, so that no
            // side file of the old database remains beside the new one.
            for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
                std::filesystem::remove(dbPath().string() + suffix);
            }
            reopen();
        }

        void rawExec(const std::string &sql) {
            RawSyncDb raw(dbPath());
            ASSERT_EQ(raw.exec("PRAGMA foreign_keys=OFF;" + sql), SQLITE_OK) << sql;
        }
};

// Breadth first, children in the order of their rows: root, A, D, then A's children B and f, then B's c.
TEST_F(SyncDbSideIdsTest, WalkOrderPerSide) {
    insertSmallTree();
    const NodeId rootLocal = _syncDb->rootNode().nodeIdLocal().value();
    const NodeId rootRemote = _syncDb->rootNode().nodeIdRemote().value();
    const struct {
            ReplicaSide side;
            std::vector<NodeId> expected;
    } cases[] = {
            {ReplicaSide::Local, {rootLocal, "lA", "lD", "lB", "lf", "lc"}},
            {ReplicaSide::Remote, {rootRemote, "rA", "rD", "rB", "rf", "rc"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(list(c.side), c.expected) << toString(c.side);
        const NodeSet asSet = set(c.side);
        EXPECT_EQ(asSet, NodeSet(c.expected.begin(), c.expected.end())) << toString(c.side);
    }
}

TEST_F(SyncDbSideIdsTest, CollectionsAreAddedTo) {
    const SmallTree tree = insertSmallTree();
    // The vector is appended to: 2 earlier entries plus 6 walked ids make 8, and "lA" appears
    // twice.
    std::vector<NodeId> ids{"earlier", "lA"};
    bool found = false;
    ASSERT_TRUE(_syncDb->ids(ReplicaSide::Local, ids, found));
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids[0], "earlier");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "lA"), 2);

    NodeSet set{"earlier", "lA"};
    ASSERT_TRUE(_syncDb->ids(ReplicaSide::Local, set, found));
    // The set also only adds: "earlier", then the six ids, with "lA" counted once, make 7.
    EXPECT_EQ(set.size(), 7u);

    std::vector<NodeId> below;
    ASSERT_TRUE(_syncDb->pushChildIds(ReplicaSide::Remote, tree.a, below));
    // Only rows below a, in breadth-first order: B and f, then c.
    EXPECT_EQ(below, (std::vector<NodeId>{"rB", "rf", "rc"}));
    NodeSet belowSet;
    ASSERT_TRUE(_syncDb->pushChildIds(ReplicaSide::Local, tree.c, belowSet));
    // A file has no rows below it, so nothing is added.
    EXPECT_TRUE(belowSet.empty());
}

TEST_F(SyncDbSideIdsTest, TablesOutOfTheOrdinary) {
    const struct {
            const char *name;
            std::string sql;
            std::vector<NodeId> expectedLocal; // root's local id is "1"
            // An empty table has no root row: the call succeeds with found false and an empty
            // list. A NULL or empty local id drops that folder and its whole subtree, but a root
            // without an id is still walked through. Rows below a file, and a second parentless
            // row, are never reached.
            bool found;
    } cases[] = {
            {"only the root row", "DELETE FROM node WHERE parentNodeId IS NOT NULL;", {"1"}, true},
            {"no root row", "DELETE FROM node;", {}, false},
            {"a folder missing on this side hides its subtree",
             "UPDATE node SET nodeIdLocal=NULL WHERE nodeIdLocal='lA';",
             {"1", "lD"},
             true},
            {"an empty id counts as missing", "UPDATE node SET nodeIdLocal='' WHERE nodeIdLocal='lA';", {"1", "lD"}, true},
            {"root without id: children still walked",
             "UPDATE node SET nodeIdLocal=NULL WHERE parentNodeId IS NULL;",
             {"lA", "lD", "lB", "lf", "lc"},
             true},
            {"rows below a file are not walked",
             "INSERT INTO node (parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, type, size) "
             "SELECT nodeId, 'under', 'under', 'lunder', 'runder', 1, 0 FROM node WHERE nodeIdLocal='lc';",
             {"1", "lA", "lD", "lB", "lf", "lc"},
             true},
            {"rows without parent beside the root are not walked",
             "INSERT INTO node (parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, type, size) "
             "VALUES (NULL, 'stray', 'stray', 'lstray', 'rstray', 2, 0);",
             {"1", "lA", "lD", "lB", "lf", "lc"},
             true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file and tree, so its damage does not carry into the next
        // case.
        freshDb();
        insertSmallTree();
        rawExec(c.sql);
        EXPECT_EQ(list(ReplicaSide::Local, c.found), c.expectedLocal);
    }
}

} // namespace

} // namespace ZYN::test
