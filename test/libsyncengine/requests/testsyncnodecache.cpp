/*
 * Tests the process-wide SyncNodeCache against a real sync database file made in a temporary
 * folder. The fixture opens the database, takes the cache singleton and, after each test, drops
 * the entry for syncDbId so the next test starts with that sync unregistered. Tests compare the
 * cache's lists with the sync_node table through tableIds and cachedIds. plantFailure installs an
 * SQLite trigger that aborts writes, so the cache's own database calls fail. The tests check four
 * things: loading and updating keep memory equal to the table, failed writes change neither,
 * unknown syncs are refused with DataError, and so are list kinds without a list.
 */
#include "cachetestsupport.h"

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "version.h"

#include <gtest/gtest.h>

#include <memory>

namespace ZYN {

namespace {

// The sync identifier under which every test registers its database with the cache.
constexpr int syncDbId = 7;

class SyncNodeCacheTest : public testing::Test {
    protected:
        // Each test gets a fresh folder, so the database file starts with an empty sync_node
        // table.
        void SetUp() override {
            _dbPath = _dir.path() / ".sync_test.db";
            _syncDb = openSyncDb();
            ASSERT_TRUE(_syncDb);
            _cache = SyncNodeCache::instance();
            ASSERT_TRUE(_cache);
        }

        // The cache is a singleton shared by all tests. Clearing the entry keeps one test's lists
        // from reaching the next. In tests that already cleared it, the DataError this call
        // returns is ignored.
        void TearDown() override { _cache->clearCache(syncDbId); }

        std::shared_ptr<SyncDb> openSyncDb() const {
            auto syncDb = std::make_shared<SyncDb>(_dbPath.native(), ZYNDRO_VERSION_STR);
            // A database whose init fails yields nullptr, which makes the assertion in SetUp stop
            // the test.
            return syncDb->init(ZYNDRO_VERSION_STR) ? syncDb : nullptr;
        }

        NodeSet tableIds(SyncNodeType type) const {
            NodeSet ids;
            // The EXPECT reports a failed read but still returns the set, so the calling
            // comparison runs and fails visibly.
            EXPECT_TRUE(_syncDb->selectAllSyncNodes(type, ids));
            return ids;
        }

        NodeSet cachedIds(SyncNodeType type) const {
            NodeSet ids;
            // Only an Ok read counts; on any other code the set stays empty and the mismatch shows
            // in the caller's comparison.
            EXPECT_EQ(_cache->syncNodes(syncDbId, type, ids), ExitCode::Ok);
            return ids;
        }

        // The trigger is created through a separate connection on the same file. RAISE(ABORT)
        // makes every INSERT or DELETE on sync_node fail, so the next write by the cache returns
        // an error.
        void plantFailure(const char *event) const {
            ASSERT_TRUE(test::execSql(_dbPath, std::string("CREATE TRIGGER refuse BEFORE ") + event +
                                                       " ON sync_node BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
        }

        test::TempDir _dir;
        SyncPath _dbPath;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<SyncNodeCache> _cache;
};

// The five kinds that have a list. Undefined and out-of-range values are left out, because the
// cache refuses them.
const SyncNodeType allTypes[] = {SyncNodeType::BlackList, SyncNodeType::WhiteList, SyncNodeType::UndecidedList,
                                 SyncNodeType::TmpRemoteBlacklist, SyncNodeType::TmpLocalBlacklist};

} // namespace

TEST_F(SyncNodeCacheTest, InitLoadsEveryListOfTheTable) {
    // As the assertions below read them, type 1 is BlackList, 4 is TmpRemoteBlacklist, 5 is
    // TmpLocalBlacklist and 0 is Undefined, while 6 is beyond every kind. The row with an empty id
    // in type 1 is not loaded, so BlackList holds only a and b.
    ASSERT_TRUE(test::execSql(_dbPath, "INSERT INTO sync_node (nodeId, type) VALUES ('a', 1), ('b', 1), ('c', 4), "
                                       "('d', 5), ('', 1), ('x', 0), ('y', 6);"));
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);

    EXPECT_EQ(cachedIds(SyncNodeType::BlackList), (NodeSet{"a", "b"}));
    EXPECT_EQ(cachedIds(SyncNodeType::WhiteList), NodeSet{});
    EXPECT_EQ(cachedIds(SyncNodeType::UndecidedList), NodeSet{});
    EXPECT_EQ(cachedIds(SyncNodeType::TmpRemoteBlacklist), NodeSet{"c"});
    EXPECT_EQ(cachedIds(SyncNodeType::TmpLocalBlacklist), NodeSet{"d"});
    EXPECT_TRUE(_cache->contains(syncDbId, "d"));
    EXPECT_TRUE(_cache->contains(syncDbId, SyncNodeType::BlackList, "a"));
    EXPECT_FALSE(_cache->contains(syncDbId, SyncNodeType::BlackList, "c"));
    EXPECT_FALSE(_cache->contains(syncDbId, "x"));

    // Kinds without a list are refused, and the table is left alone.
    for (const auto type : {SyncNodeType::Undefined, static_cast<SyncNodeType>(6)}) {
        // The output is filled in advance to show that a refused read leaves it untouched rather
        // than cleared.
        NodeSet out{"kept"};
        EXPECT_EQ(_cache->syncNodes(syncDbId, type, out), ExitCode::DataError);
        EXPECT_EQ(out, NodeSet{"kept"});
        EXPECT_EQ(_cache->update(syncDbId, type, NodeSet{"z"}), ExitCode::DataError);
        EXPECT_FALSE(_cache->contains(syncDbId, type, "x"));
    }
    // The Undefined row is still in the table after the refused calls, so refusal writes nothing.
    EXPECT_EQ(tableIds(SyncNodeType::Undefined), NodeSet{"x"});

    // A second registration makes the lists equal to the table again.
    ASSERT_TRUE(test::execSql(_dbPath, "DELETE FROM sync_node WHERE nodeId='a'; INSERT INTO sync_node VALUES ('e', 2);"));
    // After this reload, a has left BlackList and the new type 2 row appears as WhiteList, so
    // initCache replaces the lists instead of merging into them.
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    EXPECT_EQ(cachedIds(SyncNodeType::BlackList), NodeSet{"b"});
    EXPECT_EQ(cachedIds(SyncNodeType::WhiteList), NodeSet{"e"});
}

TEST_F(SyncNodeCacheTest, UpdateWritesTheTable) {
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    // The empty id is dropped from both memory and the table, as the comparison loop below shows.
    ASSERT_EQ(_cache->update(syncDbId, SyncNodeType::BlackList, NodeSet{"a", "b", ""}), ExitCode::Ok);
    ASSERT_EQ(_cache->update(syncDbId, SyncNodeType::TmpLocalBlacklist, NodeSet{"c"}), ExitCode::Ok);

    for (const auto type : allTypes) EXPECT_EQ(cachedIds(type), tableIds(type)) << toString(type);
    EXPECT_EQ(cachedIds(SyncNodeType::BlackList), (NodeSet{"a", "b"}));

    // An empty set empties only its own list; the TmpLocalBlacklist row written above stays.
    ASSERT_EQ(_cache->update(syncDbId, SyncNodeType::BlackList, NodeSet{}), ExitCode::Ok);
    EXPECT_EQ(cachedIds(SyncNodeType::BlackList), NodeSet{});
    EXPECT_EQ(tableIds(SyncNodeType::BlackList), NodeSet{});
    EXPECT_EQ(tableIds(SyncNodeType::TmpLocalBlacklist), NodeSet{"c"});

    // Another database object over the same file reads what was written.
    const auto reopened = openSyncDb();
    ASSERT_TRUE(reopened);
    // Loading through a second database object proves the update reached the file, not only the
    // first object.
    ASSERT_EQ(_cache->initCache(syncDbId, reopened), ExitCode::Ok);
    EXPECT_EQ(cachedIds(SyncNodeType::TmpLocalBlacklist), NodeSet{"c"});
}

TEST_F(SyncNodeCacheTest, FailedUpdateLeavesMemoryEqualToTheTable) {
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    ASSERT_EQ(_cache->update(syncDbId, SyncNodeType::BlackList, NodeSet{"a", "b"}), ExitCode::Ok);
    // From here every insert into sync_node aborts.
    plantFailure("INSERT");

    // The table still holds a and b after the failure, so the failed update left no partial write,
    // and memory was not switched to c.
    EXPECT_EQ(_cache->update(syncDbId, SyncNodeType::BlackList, NodeSet{"c"}), ExitCode::DbError);
    EXPECT_EQ(cachedIds(SyncNodeType::BlackList), (NodeSet{"a", "b"}));
    EXPECT_EQ(tableIds(SyncNodeType::BlackList), (NodeSet{"a", "b"}));
    EXPECT_FALSE(_cache->contains(syncDbId, "c"));
}

TEST_F(SyncNodeCacheTest, DeleteRemovesTheIdFromEveryList) {
    // Id a sits in two lists (types 1 and 4) and b in one (type 5), so deletion must reach every
    // list.
    ASSERT_TRUE(test::execSql(_dbPath, "INSERT INTO sync_node (nodeId, type) VALUES ('a', 1), ('a', 4), ('b', 5);"));
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);

    struct Case {
            NodeId nodeId;
            ExitCause cause;
    };
    // Listed ids come back Ok with cause Unknown. An id listed nowhere is still Ok, but with cause
    // NotFound.
    const Case cases[] = {{"a", ExitCause::Unknown}, {"b", ExitCause::Unknown}, {"never-listed", ExitCause::NotFound}};
    for (const auto &c : cases) {
        const ExitInfo result = _cache->deleteSyncNode(syncDbId, c.nodeId);
        EXPECT_EQ(result.code(), ExitCode::Ok) << c.nodeId;
        EXPECT_EQ(result.cause(), c.cause) << c.nodeId;
        EXPECT_FALSE(_cache->contains(syncDbId, c.nodeId)) << c.nodeId;
    }
    for (const auto type : allTypes) {
        EXPECT_EQ(cachedIds(type), NodeSet{}) << toString(type);
        EXPECT_EQ(tableIds(type), NodeSet{}) << toString(type);
    }
}

TEST_F(SyncNodeCacheTest, FailedDeleteChangesNothing) {
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    ASSERT_EQ(_cache->update(syncDbId, SyncNodeType::TmpRemoteBlacklist, NodeSet{"a"}), ExitCode::Ok);
    // From here every delete from sync_node aborts, so deleteSyncNode fails at the database.
    plantFailure("DELETE");

    const ExitInfo result = _cache->deleteSyncNode(syncDbId, "a");
    EXPECT_EQ(result.code(), ExitCode::DbError);
    EXPECT_EQ(cachedIds(SyncNodeType::TmpRemoteBlacklist), NodeSet{"a"});
    EXPECT_EQ(tableIds(SyncNodeType::TmpRemoteBlacklist), NodeSet{"a"});
}

TEST_F(SyncNodeCacheTest, FailedLoadLeavesTheSyncUnknown) {
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    // Dropping the table makes the next load fail at the database.
    ASSERT_TRUE(test::execSql(_dbPath, "DROP TABLE sync_node;"));

    // A failed reload removes the sync's entry. The reads and clearCache below then give
    // DataError, as for a sync never registered.
    EXPECT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::DbError);
    NodeSet out;
    EXPECT_EQ(_cache->syncNodes(syncDbId, SyncNodeType::BlackList, out), ExitCode::DataError);
    EXPECT_EQ(_cache->clearCache(syncDbId), ExitCode::DataError);
}

TEST_F(SyncNodeCacheTest, UnknownSyncIsRefused) {
    ASSERT_EQ(_cache->initCache(syncDbId, _syncDb), ExitCode::Ok);
    ASSERT_EQ(_cache->clearCache(syncDbId), ExitCode::Ok);

    // A sync that was cleared and one that was never registered are refused in the same way.
    for (const int id : {syncDbId, syncDbId + 1}) {
        NodeSet out{"kept"};
        EXPECT_EQ(_cache->syncNodes(id, SyncNodeType::BlackList, out), ExitCode::DataError);
        EXPECT_EQ(out, NodeSet{"kept"});
        EXPECT_EQ(_cache->update(id, SyncNodeType::BlackList, NodeSet{"a"}), ExitCode::DataError);
        const ExitInfo result = _cache->deleteSyncNode(id, "a");
        EXPECT_EQ(result.code(), ExitCode::DataError);
        // Refusal of an unknown sync carries cause Unknown, unlike NotFound for a registered sync
        // lacking the id.
        EXPECT_EQ(result.cause(), ExitCause::Unknown);
        EXPECT_FALSE(_cache->contains(id, "a"));
        EXPECT_EQ(_cache->clearCache(id), ExitCode::DataError);
    }
    // The table stays empty, so the refused update wrote nothing.
    EXPECT_EQ(tableIds(SyncNodeType::BlackList), NodeSet{});
}

} // namespace ZYN
