/*
 * Tests SyncDb look-ups that turn paths into database ids and side ids, and ids back into paths,
 * parents and ancestry, all on the fixture's small tree, which SetUp inserts fresh for each test.
 * Every table case presets its outputs to sentinels: -7, "untouched", "stale", or the opposite of
 * the expected found flag. A call that skips an output, or writes a wrong one, therefore fails the
 * check. The returned bool is asserted true wherever the query itself should run, while `found`
 * says whether a row matched. The last test edits the file through RawSyncDb to make parent links
 * loop, then reopens it to check that every walk still ends.
 */
#include "syncdbfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class SyncDbPathTest : public SyncDbFixture {
    protected:
        // The base SetUp runs first; the row ids that insertSmallTree returns are kept in _tree,
        // so the case tables can compare against them.
        void SetUp() override {
            SyncDbFixture::SetUp();
            _tree = insertSmallTree();
        }

        // Database ids of the small tree's rows (root, a, b, c, d, f). Each test starts from a new
        // insertion, so these differ between runs and are never hard-coded.
        SmallTree _tree;
};

TEST_F(SyncDbPathTest, ResolvesPathsOneNameAtATime) {
    struct Case {
            ReplicaSide side;
            const char *path;
            // A pointer to a member of SmallTree lets a static table name a row whose id is only
            // known once SetUp has run.
            DbNodeId SmallTree::*expected; // null: not found
            std::optional<NodeId> expectedId;
    };
    // Resolution goes one exact name per level, using the names of the given side. Letter case
    // must match ("a/B" fails), and a leading slash is accepted ("/A/B" finds B). A trailing
    // slash, ".", ".." and a backslash are not treated as separators or steps, so those paths find
    // nothing. Row f is named "f.txt" locally and "f-remote.txt" remotely, so each name resolves
    // only on its own side.
    const Case cases[] = {
            {ReplicaSide::Local, "", &SmallTree::root, NodeId("1")},
            {ReplicaSide::Local, "A", &SmallTree::a, NodeId("lA")},
            {ReplicaSide::Local, "A/B/c.txt", &SmallTree::c, NodeId("lc")},
            {ReplicaSide::Local, "/A/B", &SmallTree::b, NodeId("lB")},
            {ReplicaSide::Local, "A/f.txt", &SmallTree::f, NodeId("lf")},
            {ReplicaSide::Remote, "A/f-remote.txt", &SmallTree::f, NodeId("rf")},
            {ReplicaSide::Remote, "A/f.txt", nullptr, std::nullopt},
            {ReplicaSide::Local, "A/f-remote.txt", nullptr, std::nullopt},
            {ReplicaSide::Local, "a/B", nullptr, std::nullopt},
            {ReplicaSide::Local, "A/B/", nullptr, std::nullopt},
            {ReplicaSide::Local, "A/./B", nullptr, std::nullopt},
            {ReplicaSide::Local, "A/../D", nullptr, std::nullopt},
            {ReplicaSide::Local, "missing/B", nullptr, std::nullopt},
            {ReplicaSide::Local, "A/B/c.txt/deeper", nullptr, std::nullopt},
            {ReplicaSide::Local, "A\\B", nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
        // The -7 sentinel shows whether dbId writes its output on a miss; the expectation below
        // requires that it stays -7.
        DbNodeId dbNodeId = -7;
        bool found = false;
        // Asserted true for every case: a path that names no row is still a successful query,
        // reported only through found.
        ASSERT_TRUE(_syncDb->dbId(c.side, SyncPath(c.path), dbNodeId, found)) << c.path;
        EXPECT_EQ(found, c.expected != nullptr) << c.path;
        // Nothing is written when the path names no row.
        EXPECT_EQ(dbNodeId, c.expected ? _tree.*c.expected : -7) << c.path;

        // The optional holds a value rather than nullopt, so a miss that leaves it unwritten can
        // be told apart from one that writes an empty result.
        std::optional<NodeId> nodeId = NodeId("untouched");
        ASSERT_TRUE(_syncDb->id(c.side, SyncPath(c.path), nodeId, found)) << c.path;
        EXPECT_EQ(nodeId, c.expected ? c.expectedId : NodeId("untouched")) << c.path;
    }
}

// path() climbs from the row through its parents and joins each row's name on the given side; the
// root contributes nothing, so its path is empty.
TEST_F(SyncDbPathTest, BuildsPathsFromTheNamesUpToTheRoot) {
    struct Case {
            ReplicaSide side;
            NodeId nodeId;
            bool found;
            SyncPath expected;
    };
    // A side id is looked up only on its own side: "rf" is not found on Local. Every not-found
    // case expects "", so path() empties the "stale" output even when it finds nothing.
    const Case cases[] = {
            {ReplicaSide::Local, "lc", true, "A/B/c.txt"}, {ReplicaSide::Remote, "rf", true, "A/f-remote.txt"},
            {ReplicaSide::Local, "lf", true, "A/f.txt"},   {ReplicaSide::Local, "1", true, ""},
            {ReplicaSide::Local, "rf", false, ""},         {ReplicaSide::Remote, "nothing", false, ""},
    };
    for (const auto &c : cases) {
        SyncPath path = "stale";
        // found starts as the opposite of the expected value, so the call has to write it.
        bool found = !c.found;
        ASSERT_TRUE(_syncDb->path(c.side, c.nodeId, path, found)) << c.nodeId;
        EXPECT_EQ(found, c.found) << c.nodeId;
        EXPECT_EQ(path, c.expected) << c.nodeId;
    }

    SyncPath localPath = "stale";
    SyncPath remotePath = "stale";
    bool found = false;
    // The DbNodeId overload builds both sides' paths in one call; f gives a different path on each
    // side because its names differ.
    ASSERT_TRUE(_syncDb->path(_tree.f, localPath, remotePath, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(localPath, SyncPath("A/f.txt"));
    EXPECT_EQ(remotePath, SyncPath("A/f-remote.txt"));

    ASSERT_TRUE(_syncDb->path(_tree.root, localPath, remotePath, found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(localPath.empty() && remotePath.empty());

    // An unknown database id is a successful query with found false; both paths are still empty
    // from the root case above.
    ASSERT_TRUE(_syncDb->path(DbNodeId(4242), localPath, remotePath, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(localPath.empty() && remotePath.empty());
}

TEST_F(SyncDbPathTest, ParentOfANode) {
    struct Case {
            ReplicaSide side;
            NodeId nodeId;
            bool found;
            NodeId parent;
    };
    // The root (local id "1") has no parent, so it reports not found, just like an unknown id, and
    // in both cases the output stays "untouched".
    const Case cases[] = {
            {ReplicaSide::Local, "lc", true, "lB"},
            {ReplicaSide::Remote, "rc", true, "rB"},
            {ReplicaSide::Local, "lA", true, "1"},
            {ReplicaSide::Local, "1", false, "untouched"},
            {ReplicaSide::Local, "nope", false, "untouched"},
    };
    for (const auto &c : cases) {
        NodeId parent = "untouched";
        bool found = !c.found;
        ASSERT_TRUE(_syncDb->parent(c.side, c.nodeId, parent, found)) << c.nodeId;
        EXPECT_EQ(found, c.found) << c.nodeId;
        EXPECT_EQ(parent, c.parent) << c.nodeId;
    }
}

TEST_F(SyncDbPathTest, AncestryOfANode) {
    struct Case {
            NodeId candidate;
            NodeId node;
            bool found;
            bool isAncestor;
    };
    // found follows the second id only: the candidate "nope" names no row, yet found is true with
    // isAncestor false. A node counts as its own ancestor ("lc", "lc"), while a child is never the
    // ancestor of its parent ("lc", "lB") and nothing is above the root ("lA", "1").
    const Case cases[] = {
            {"lB", "lc", true, true},  {"lA", "lc", true, true},    {"1", "lc", true, true},
            {"lc", "lc", true, true},  {"lf", "lc", true, false},   {"lc", "lB", true, false},
            {"lD", "lc", true, false}, {"nope", "lc", true, false}, {"lA", "1", true, false},
    };
    for (const auto &c : cases) {
        // Both outputs are preset to the opposite of the expected values, so a row that is checked
        // must be written.
        bool isAncestor = !c.isAncestor;
        bool found = !c.found;
        ASSERT_TRUE(_syncDb->ancestor(ReplicaSide::Local, c.candidate, c.node, isAncestor, found)) << c.candidate << c.node;
        EXPECT_EQ(found, c.found) << c.candidate << " " << c.node;
        EXPECT_EQ(isAncestor, c.isAncestor) << c.candidate << " " << c.node;
    }

    // The node id names no row, so found is false and isAncestor keeps its preset true: the call
    // does not write it.
    bool isAncestor = true;
    bool found = true;
    ASSERT_TRUE(_syncDb->ancestor(ReplicaSide::Local, "lA", "nope", isAncestor, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(isAncestor); // untouched

    // An id that names no row is not its own ancestor.
    isAncestor = false;
    found = true;
    ASSERT_TRUE(_syncDb->ancestor(ReplicaSide::Local, "nope", "nope", isAncestor, found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(isAncestor); // untouched
}

TEST_F(SyncDbPathTest, WholeTreeEnumerations) {
    std::unordered_set<DbNodeId> dbIds;
    bool found = false;
    // dbIds collects the ids of the root's whole subtree, which is all six rows of the small tree.
    ASSERT_TRUE(_syncDb->dbIds(dbIds, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(dbIds, (std::unordered_set<DbNodeId>{_tree.root, _tree.a, _tree.b, _tree.c, _tree.f, _tree.d}));

    // Each NodeIds joins a row's database id with its local and remote ids; the root's ids are "1"
    // on both sides.
    std::unordered_set<NodeIds, NodeIds::HashFunction> ids;
    ASSERT_TRUE(_syncDb->ids(ids, found));
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids.count(NodeIds{_tree.root, "1", "1"}), 1u);
    EXPECT_EQ(ids.count(NodeIds{_tree.c, "lc", "rc"}), 1u);

    std::unordered_set<DbNodeId> below;
    // Only rows below a: a itself is not added, but its grandchild c is.
    ASSERT_TRUE(_syncDb->pushChildDbIds(_tree.a, below));
    EXPECT_EQ(below, (std::unordered_set<DbNodeId>{_tree.b, _tree.c, _tree.f}));

    std::unordered_set<DbNode, DbNode::HashFunction> nodes;
    uint64_t revision = 0;
    found = false;
    // dbNodes also reports a revision, which must equal the current one, so a caller can tell
    // which state the nodes came from.
    ASSERT_TRUE(_syncDb->dbNodes(nodes, revision, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(nodes.size(), 6u);
    EXPECT_EQ(revision, _syncDb->revision());
    // The root row is found by database id, since the set has no order.
    const auto root = std::find_if(nodes.begin(), nodes.end(), [&](const DbNode &n) { return n.nodeId() == _tree.root; });
    ASSERT_NE(root, nodes.end());
    EXPECT_FALSE(root->parentNodeId().has_value());
    EXPECT_FALSE(root->created().has_value());
    EXPECT_FALSE(root->checksum().has_value());
}

// A damaged table whose parent links loop must give an answer, not hang.
TEST_F(SyncDbPathTest, LoopingParentLinksEndTheWalks) {
    // SyncDb is closed before the raw connection edits the file; reopen() below loads the damaged
    // table.
    _syncDb.reset();
    {
        RawSyncDb raw(dbPath());
        // Foreign-key enforcement is turned off on this raw connection before the damaging update.
        ASSERT_EQ(raw.exec("PRAGMA foreign_keys=OFF;"), SQLITE_OK);
        // A's parent becomes B, and B's parent is still A: this makes a two-row loop A→B→A, cut
        // off from the root.
        ASSERT_EQ(raw.exec("UPDATE node SET parentNodeId=" + std::to_string(_tree.b) +
                           " WHERE nodeId=" + std::to_string(_tree.a) + ";"),
                  SQLITE_OK);
    }
    reopen();

    SyncPath path;
    bool found = false;
    // Climbing from c goes c→B→A→B…; the call returns false instead of looping, and leaves the
    // path empty.
    EXPECT_FALSE(_syncDb->path(ReplicaSide::Local, "lc", path, found));
    EXPECT_TRUE(path.empty());

    bool isAncestor = false;
    // The ancestry walk from c meets the same loop and also returns false.
    EXPECT_FALSE(_syncDb->ancestor(ReplicaSide::Local, "1", "lc", isAncestor, found));

    // The loop is out of reach of the root: the walks from the root and the path look-ups still end.
    std::unordered_set<DbNodeId> dbIds;
    ASSERT_TRUE(_syncDb->dbIds(dbIds, found));
    // Walking down from the root no longer reaches A or its rows; only the root and D remain.
    EXPECT_EQ(dbIds, (std::unordered_set<DbNodeId>{_tree.root, _tree.d}));
    DbNodeId id = 0;
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Local, SyncPath("A/B"), id, found));
    // "A/B" is not found because A is no longer a child of the root.
    EXPECT_FALSE(found);

    // A walk started inside the loop goes round it once.
    std::unordered_set<DbNodeId> below;
    ASSERT_TRUE(_syncDb->pushChildDbIds(_tree.a, below));
    // Starting at a, the walk reaches B, then A again through B. The set holds each row once, so a
    // itself is now included: a, b, c, f.
    EXPECT_EQ(below, (std::unordered_set<DbNodeId>{_tree.a, _tree.b, _tree.c, _tree.f}));
    std::unordered_set<NodeIds, NodeIds::HashFunction> belowIds;
    ASSERT_TRUE(_syncDb->pushChildDbIds(_tree.b, belowIds));
    // From b the walk collects c and A, then A's children B and f: four entries, each row only
    // once.
    EXPECT_EQ(belowIds.size(), 4u);
}

} // namespace

} // namespace ZYN::test
