/*
 * Tests the layout SyncDb gives a database file: the root row written on creation, the stored
 * version, what reopening with another target keeps, which indexes the look-ups use, and which row
 * is treated as root when row 1 no longer carries the root's ids. RawSyncDb reads the file
 * directly, so that the stored rows are checked apart from SyncDb's memory.
 */
#include "syncdbfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class SyncDbSchemaTest : public SyncDbFixture {};

// A new file holds one row: row 1 with local id "1", drive id "1", no parent and type 2, next to
// the test version in the version table.
TEST_F(SyncDbSchemaTest, NewFileGetsRootRowWithIdOne) {
    const DbNode root = _syncDb->rootNode();
    EXPECT_EQ(root.nodeId(), 1);
    EXPECT_EQ(root.nodeIdLocal(), NodeId("1"));
    EXPECT_EQ(root.nodeIdRemote(), NodeId("1"));

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count(), 1);
    EXPECT_EQ(raw.text("SELECT nodeIdDrive FROM node WHERE nodeId=1;"), "1");
    EXPECT_FALSE(raw.text("SELECT parentNodeId FROM node WHERE nodeId=1;").has_value());
    EXPECT_EQ(raw.text("SELECT type FROM node WHERE nodeId=1;"), "2");
    EXPECT_EQ(raw.text("SELECT value FROM version;"), syncDbTestVersion);
}

// The revision is 1 before init; init then stores the target passed to the constructor as the root
// row's drive id.
TEST(SyncDbLifecycleTest, FreshObjectReportsRevisionOneAndTargetIdAsRootRemoteId) {
    TempDir dir;
    SyncDb syncDb((dir.path() / "t.db").string(), syncDbTestVersion, "remote-root");
    EXPECT_EQ(syncDb.revision(), 1u);
    ASSERT_TRUE(syncDb.init(syncDbTestVersion));
    EXPECT_EQ(syncDb.rootNode().nodeIdRemote(), NodeId("remote-root"));

    RawSyncDb raw(dir.path() / "t.db");
    EXPECT_EQ(raw.text("SELECT nodeIdLocal FROM node WHERE nodeId=1;"), "1");
    EXPECT_EQ(raw.text("SELECT nodeIdDrive FROM node WHERE nodeId=1;"), "remote-root");
}

// In memory the root takes the new target, but the stored row 1 keeps its old drive id "1" and no
// row is added.
TEST_F(SyncDbSchemaTest, ReopeningWithAnotherTargetKeepsTheStoredRootRow) {
    reopen("other-target");
    EXPECT_EQ(_syncDb->rootNode().nodeId(), 1);
    EXPECT_EQ(_syncDb->rootNode().nodeIdRemote(), NodeId("other-target"));
    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count(), 1);
    EXPECT_EQ(raw.text("SELECT nodeIdDrive FROM node WHERE nodeId=1;"), "1");
}

TEST_F(SyncDbSchemaTest, ContentSurvivesReopening) {
    const SmallTree tree = insertSmallTree();
    reopen();
    DbNodeId id = 0;
    bool found = false;
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Local, SyncPath("A/B/c.txt"), id, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(id, tree.c);
}

// The walk down a path must cost one index look-up per name, never a scan of a folder's children.
TEST_F(SyncDbSchemaTest, LookUpsByNameAndByIdUseAnIndex) {
    struct Case {
            const char *where;
            const char *index;
    };
    const Case cases[] = {
            {"parentNodeId=1 AND nameLocal='x'", "node_idx4"},
            {"parentNodeId=1 AND nameDrive='x'", "node_idx5"},
            {"nodeIdLocal='x'", "node_idx2"},
            {"nodeIdDrive='x'", "node_idx3"},
            {"parentNodeId=1", "node_idx"},
    };
    RawSyncDb raw(dbPath());
    for (const auto &c : cases) {
        // Column 3 of EXPLAIN QUERY PLAN is the detail text. It must start with SEARCH rather than
        // SCAN and name the expected index.
        const std::string plan =
                raw.text(std::string("EXPLAIN QUERY PLAN SELECT nodeId FROM node WHERE ") + c.where + ";", 3).value_or("");
        EXPECT_EQ(plan.rfind("SEARCH", 0), 0u) << c.where << ": " << plan;
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.where << ": " << plan;
    }
}

// A file whose row 1 no longer carries the root's local id gets a new root row with another id; every
// write that spares the root must then spare that row, not row 1.
TEST_F(SyncDbSchemaTest, RootRowWithAnotherIdIsTheOneKept) {
    _syncDb.reset();
    {
        RawSyncDb raw(dbPath());
        // Once row 1 holds neither root id, reopening creates a new root row.
        ASSERT_EQ(raw.exec("UPDATE node SET nodeIdLocal='old', nodeIdDrive='old' WHERE nodeId=1;"), SQLITE_OK);
    }
    reopen();
    const DbNodeId root = _syncDb->rootNode().nodeId();
    ASSERT_NE(root, 1);

    bool found = false;
    // Deleting the root row is refused and reports failure.
    EXPECT_FALSE(_syncDb->deleteNode(root, found));
    // clearNodes removes every other row, row 1 included, and leaves only the new root.
    ASSERT_TRUE(_syncDb->clearNodes());

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count(), 1);
    EXPECT_EQ(raw.text("SELECT nodeId FROM node;"), std::to_string(root));
}

} // namespace

} // namespace ZYN::test
