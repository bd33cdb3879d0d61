/*
 * Checks SyncDb's selective-sync lists. updateAllSyncNodes replaces one list, picked by its type,
 * selectAllSyncNodes reads one list back, and deleteSyncNode removes an id from the lists. Some
 * tests write to or read the sync_node table through a second raw connection on the fixture's
 * file, so the checks see what is stored and not only what SyncDb reports.
 */
#include "syncdbfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class SyncDbSyncNodeTest : public SyncDbFixture {
    protected:
        // The read goes into a fresh set. A failed read is recorded without stopping the test,
        // which then compares an empty set.
        NodeSet list(SyncNodeType type) {
            NodeSet ids;
            EXPECT_TRUE(_syncDb->selectAllSyncNodes(type, ids));
            return ids;
        }
};

TEST_F(SyncDbSyncNodeTest, EachListIsReplacedAsAWholeAndAloneWithoutEmptyIds) {
    // The empty id is dropped when the list is written, so the black list reads back as {b1, b2}.
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"b1", "b2", ""}));
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::WhiteList, {"w1"}));
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::TmpLocalBlacklist, {"t1"}));
    EXPECT_EQ(list(SyncNodeType::BlackList), (NodeSet{"b1", "b2"}));

    // Replacing only the black list must leave the white and temporary lists from the first step
    // as they were.
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"b3"}));
    EXPECT_EQ(list(SyncNodeType::BlackList), NodeSet{"b3"});
    EXPECT_EQ(list(SyncNodeType::WhiteList), NodeSet{"w1"});
    EXPECT_EQ(list(SyncNodeType::TmpLocalBlacklist), NodeSet{"t1"});

    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::WhiteList, {}));
    EXPECT_TRUE(list(SyncNodeType::WhiteList).empty());
    // The count covers every type in the raw table, so no list may have stored an empty id.
    EXPECT_EQ(RawSyncDb(dbPath()).text("SELECT COUNT(*) FROM sync_node WHERE nodeId='';"), "0");
}

TEST_F(SyncDbSyncNodeTest, ReadingAddsToWhatTheSetHoldsAndSkipsStoredEmptyIds) {
    // Rows of type 1 come back as the black list, except the row with the empty id.
    ASSERT_EQ(RawSyncDb(dbPath()).exec("INSERT INTO sync_node VALUES ('x', 1), ('', 1);"), SQLITE_OK);
    NodeSet ids{"kept"};
    ASSERT_TRUE(_syncDb->selectAllSyncNodes(SyncNodeType::BlackList, ids));
    EXPECT_EQ(ids, (NodeSet{"kept", "x"}));
}

TEST_F(SyncDbSyncNodeTest, FailedReplacementLeavesTheListAsItWas) {
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"old1", "old2"}));
    // RAISE(ABORT) stops the replacement in the middle, at the 'bad' id. The list still reading
    // {old1, old2} shows that the rows written before it and the delete of the old list were
    // undone together.
    ASSERT_EQ(RawSyncDb(dbPath()).exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_node WHEN NEW.nodeId='bad' "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              SQLITE_OK);
    const uint64_t revisionBefore = _syncDb->revision();

    EXPECT_FALSE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"a", "b", "bad", "c", "d"}));
    EXPECT_EQ(list(SyncNodeType::BlackList), (NodeSet{"old1", "old2"}));
    EXPECT_EQ(_syncDb->revision(), revisionBefore); // not a node-table write
    // The connection is usable again afterwards.
    EXPECT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"new"}));
    EXPECT_EQ(list(SyncNodeType::BlackList), NodeSet{"new"});
}

TEST_F(SyncDbSyncNodeTest, DeleteRemovesAnIdFromEveryList) {
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"both", "one"}));
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::TmpRemoteBlacklist, {"both"}));
    struct Case {
            NodeId id;
            bool found;
    };
    // 'both' sits in two lists, but the first call clears it from both, so the second 'both' finds
    // nothing.
    const Case cases[] = {{"both", true}, {"one", true}, {"none", false}, {"both", false}};
    for (const auto &c : cases) {
        // found starts opposite to the expected value, so a call that never sets it fails the
        // check.
        bool found = !c.found;
        ASSERT_TRUE(_syncDb->deleteSyncNode(c.id, found)) << c.id;
        EXPECT_EQ(found, c.found) << c.id;
    }
    EXPECT_TRUE(list(SyncNodeType::BlackList).empty());
    EXPECT_TRUE(list(SyncNodeType::TmpRemoteBlacklist).empty());
}

} // namespace

} // namespace ZYN::test
