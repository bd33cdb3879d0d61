/*
 * Tests the temporary blacklist manager. The manager watches an item after one failure, lists it
 * after a second failure within the hour, and lets it out again after expiry. It also sets aside
 * items refused for a lasting cause, with a retry delay that grows. A host stub collects the error
 * records the manager sends, a manual clock drives every expiry, and the process-wide node cache,
 * backed by a database file per test, holds the lists. Tests read the lists both from the cache
 * and from the database to check that the two agree.
 */
#include "manualclock.h"

#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/worker_base/syncworkerhost.h"
#include "support/tempdir.h"
#include "version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ZYN::test {
namespace {

// The same id keys the cache and is returned by the host, so errors and lists refer to one sync.
constexpr int blacklistSyncDbId = 41;

// Keeps the error records the manager hands to its sync.
class BlacklistHost : public SyncWorkerHost {
    public:
        int syncDbId() const override { return blacklistSyncDbId; }
        void addError(const Error &error) override {
            const std::scoped_lock lock(_mutex);
            _errors.push_back(error);
        }
        // Returns a copy taken under the lock, so callers can read it while other threads add
        // errors.
        std::vector<Error> errors() {
            const std::scoped_lock lock(_mutex);
            return _errors;
        }

    private:
        std::mutex _mutex; // guards _errors
        std::vector<Error> _errors;
};

class TmpBlacklistManagerTest : public ::testing::Test {
    protected:
        void SetUp() override {
            _syncDb = std::make_shared<SyncDb>((_dir.path() / ".sync_blacklist.db").native(), ZYNDRO_VERSION_STR);
            ASSERT_TRUE(_syncDb->init(ZYNDRO_VERSION_STR));
            // The cache is a process-wide instance, so each test registers its database under the
            // fixed id and clears it in TearDown.
            ASSERT_EQ(_cache->initCache(blacklistSyncDbId, _syncDb), ExitCode::Ok);
            _manager = std::make_unique<TmpBlacklistManager>(_host, _clock, _cache);
        }
        void TearDown() override {
            // The manager is destroyed before its lists are cleared from the shared cache.
            _manager.reset();
            (void)_cache->clearCache(blacklistSyncDbId); // nothing to check on the way out
        }

        // The lists as the cache holds them.
        NodeSet list(SyncNodeType type) {
            NodeSet ids;
            EXPECT_EQ(_cache->syncNodes(blacklistSyncDbId, type, ids), ExitCode::Ok);
            return ids;
        }
        // The lists as written to the database, used to check that the cache wrote through.
        NodeSet storedList(SyncNodeType type) {
            NodeSet ids;
            EXPECT_TRUE(_syncDb->selectAllSyncNodes(type, ids));
            return ids;
        }

        TempDir _dir;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<SyncNodeCache> _cache = SyncNodeCache::instance();
        std::shared_ptr<BlacklistHost> _host = std::make_shared<BlacklistHost>();
        std::shared_ptr<ManualClock> _clock = std::make_shared<ManualClock>();
        std::unique_ptr<TmpBlacklistManager> _manager;
};

TEST_F(TmpBlacklistManagerTest, SecondFailureWithinTheHourBlacklists) {
    struct Case {
            ReplicaSide side;
            SyncNodeType list;
            ExitInfo exitInfo;
            CancelType cancelType;
    };
    // The Unknown side ends up in the remote list; of these cases, only the local one records no
    // cancel type.
    const Case cases[] = {
            {ReplicaSide::Local, SyncNodeType::TmpLocalBlacklist, ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError),
             CancelType::None},
            {ReplicaSide::Remote, SyncNodeType::TmpRemoteBlacklist, ExitInfo(ExitCode::Ok), CancelType::TmpBlacklisted},
            {ReplicaSide::Unknown, SyncNodeType::TmpRemoteBlacklist, ExitInfo(ExitCode::TokenRefreshed),
             CancelType::TmpBlacklisted},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.side));
        const NodeId id = "id" + std::to_string(++n);
        const SyncPath path = SyncPath("dir" + std::to_string(n)) / "f.txt";
        const size_t errorsBefore = _host->errors().size();

        _manager->increaseErrorCount(id, NodeType::File, path, c.side, c.exitInfo);
        EXPECT_FALSE(list(c.list).contains(id)); // one failure: watched, not listed
        EXPECT_EQ(_host->errors().size(), errorsBefore);
        // A single failure already hides the item and anything below it, but not its parent.
        EXPECT_TRUE(_manager->isTmpBlacklisted(path, c.side));
        EXPECT_TRUE(_manager->isTmpBlacklisted(path / "below", c.side));
        EXPECT_FALSE(_manager->isTmpBlacklisted(path.parent_path(), c.side));

        // 59 minutes keeps the second failure within the hour.
        _clock->advance(std::chrono::minutes(59));
        _manager->increaseErrorCount(id, NodeType::File, path, c.side, c.exitInfo);
        EXPECT_TRUE(list(c.list).contains(id));
        EXPECT_TRUE(storedList(c.list).contains(id));
        const auto errors = _host->errors();
        // The second failure records exactly one error, which names the item by its remote id
        // whatever the side.
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        const Error &error = errors.back();
        EXPECT_EQ(error.level(), ErrorLevel::Node);
        EXPECT_EQ(error.syncDbId(), blacklistSyncDbId);
        EXPECT_EQ(error.remoteNodeId(), id);
        EXPECT_TRUE(error.localNodeId().empty());
        EXPECT_EQ(error.path(), path);
        EXPECT_EQ(error.cancelType(), c.cancelType);
        EXPECT_EQ(error.exitCode(), c.exitInfo.code());
    }
}

TEST_F(TmpBlacklistManagerTest, AnEntryExpiresOnlyAfterTheHour) {
    _manager->increaseErrorCount("a", NodeType::File, "a.txt", ReplicaSide::Local, ExitInfo(ExitCode::DataError));
    _manager->increaseErrorCount("a", NodeType::File, "a.txt", ReplicaSide::Local, ExitInfo(ExitCode::DataError));
    ASSERT_TRUE(list(SyncNodeType::TmpLocalBlacklist).contains("a"));

    _clock->advance(TmpBlacklistManager::blacklistDuration);
    _manager->refreshTmpBlacklist(); // exactly one hour old: kept
    EXPECT_TRUE(list(SyncNodeType::TmpLocalBlacklist).contains("a"));
    EXPECT_TRUE(_manager->isTmpBlacklisted("a.txt", ReplicaSide::Local));

    // One second past the hour, the refresh removes the entry from both the cache and the
    // database, and the path is free.
    _clock->advance(std::chrono::seconds(1));
    _manager->refreshTmpBlacklist();
    EXPECT_FALSE(list(SyncNodeType::TmpLocalBlacklist).contains("a"));
    EXPECT_FALSE(storedList(SyncNodeType::TmpLocalBlacklist).contains("a"));
    EXPECT_FALSE(_manager->isTmpBlacklisted("a.txt", ReplicaSide::Local));

    // The next failure counts as a first one again.
    const size_t errorsBefore = _host->errors().size();
    _manager->increaseErrorCount("a", NodeType::File, "a.txt", ReplicaSide::Local, ExitInfo(ExitCode::DataError));
    EXPECT_FALSE(list(SyncNodeType::TmpLocalBlacklist).contains("a"));
    EXPECT_EQ(_host->errors().size(), errorsBefore);
}

TEST_F(TmpBlacklistManagerTest, EveryFailureRestartsTheHour) {
    _manager->increaseErrorCount("a", NodeType::File, "a.txt", ReplicaSide::Remote, ExitInfo(ExitCode::BackError));
    _clock->advance(std::chrono::minutes(50));
    _manager->increaseErrorCount("a", NodeType::File, "a.txt", ReplicaSide::Remote, ExitInfo(ExitCode::BackError));
    _clock->advance(std::chrono::minutes(50));
    // The entry was listed at the second failure, so at this refresh it is 50 minutes old and
    // stays, even though the first failure is 100 minutes old.
    _manager->refreshTmpBlacklist();
    EXPECT_TRUE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));
}

TEST_F(TmpBlacklistManagerTest, BlacklistingAFolderFreesTheItemsBelowIt) {
    // child is listed directly first, so blacklisting its folder has an entry to remove.
    _manager->blacklistItem("child", "dir/child.txt", ReplicaSide::Local);
    // Only one failure, so this item is watched and not listed, yet it is still reported as
    // blacklisted below.
    _manager->increaseErrorCount("other", NodeType::File, "elsewhere.txt", ReplicaSide::Local, ExitInfo(ExitCode::DataError));
    _manager->blacklistItem("dir", "dir", ReplicaSide::Local);

    const NodeSet blacklisted = list(SyncNodeType::TmpLocalBlacklist);
    EXPECT_TRUE(blacklisted.contains("dir"));
    EXPECT_FALSE(blacklisted.contains("child"));
    EXPECT_TRUE(_manager->isTmpBlacklisted("dir/child.txt", ReplicaSide::Local)); // through the folder
    EXPECT_TRUE(_manager->isTmpBlacklisted("elsewhere.txt", ReplicaSide::Local));
    EXPECT_TRUE(_host->errors().empty()); // blacklisting directly records no error
}

TEST_F(TmpBlacklistManagerTest, RemovalByPathTakesOneEntryPerSide) {
    _manager->blacklistItem("l1", "dir/a", ReplicaSide::Local);
    _manager->blacklistItem("l2", "dir/b", ReplicaSide::Local);
    _manager->blacklistItem("r1", "dir/a", ReplicaSide::Remote);
    // Removal by path alone covers both sides but takes one entry per side, so one of l1 and l2 is
    // left; which one is not fixed, hence the exclusive check.
    _manager->removeItemFromTmpBlacklist(SyncPath("dir"));

    const NodeSet local = list(SyncNodeType::TmpLocalBlacklist);
    EXPECT_EQ(local.size(), 1u);
    EXPECT_TRUE(local.contains("l1") != local.contains("l2"));
    EXPECT_TRUE(list(SyncNodeType::TmpRemoteBlacklist).empty());

    _manager->removeItemFromTmpBlacklist("unknown", ReplicaSide::Local); // no entry: nothing happens
    EXPECT_EQ(list(SyncNodeType::TmpLocalBlacklist).size(), 1u);
}

TEST_F(TmpBlacklistManagerTest, DestroyingTheManagerLeavesTheListsAlone) {
    _manager->blacklistItem("a", "a", ReplicaSide::Remote);
    // Destroying the manager does not empty the shared cache.
    _manager.reset();
    EXPECT_TRUE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));
}

// A refusal that lasts until someone acts keeps the item out with its cause, then lets it be tried again after a
// delay that doubles with each new refusal, up to the cap.
TEST_F(TmpBlacklistManagerTest, ALastingRefusalIsTriedAgainLaterAndLater) {
    using std::chrono::seconds;
    // The delay starts at 30 seconds and doubles per refusal up to the 3600-second cap: 1920
    // doubled would be 3840, so the eighth delay and every later one are 3600.
    const seconds expected[] = {seconds(30),  seconds(60),   seconds(120),  seconds(240),  seconds(480),
                                seconds(960), seconds(1920), seconds(3600), seconds(3600), seconds(3600)};
    for (const seconds delay : expected) {
        SCOPED_TRACE(delay.count());
        // Each pass refuses the item again after its last release, which counts as a new refusal.
        _manager->setAside("ro", "ro/item", ReplicaSide::Local, ExitCause::ReadOnlyFileSystem);
        ASSERT_TRUE(list(SyncNodeType::TmpLocalBlacklist).contains("ro"));
        EXPECT_EQ(_manager->setAsideCause("ro", ReplicaSide::Local), ExitCause::ReadOnlyFileSystem);
        EXPECT_TRUE(_manager->isTmpBlacklisted("ro/item", ReplicaSide::Local));

        // At exactly the delay the item stays out; one second later it is released and its cause
        // is forgotten.
        _clock->advance(delay);
        _manager->refreshTmpBlacklist();
        EXPECT_TRUE(list(SyncNodeType::TmpLocalBlacklist).contains("ro"));
        _clock->advance(seconds(1));
        _manager->refreshTmpBlacklist();
        EXPECT_FALSE(list(SyncNodeType::TmpLocalBlacklist).contains("ro"));
        EXPECT_FALSE(storedList(SyncNodeType::TmpLocalBlacklist).contains("ro"));
        EXPECT_FALSE(_manager->isTmpBlacklisted("ro/item", ReplicaSide::Local));
        EXPECT_FALSE(_manager->setAsideCause("ro", ReplicaSide::Local).has_value());
    }
    EXPECT_TRUE(_host->errors().empty()); // the caller records the error, once per refusal
}

TEST_F(TmpBlacklistManagerTest, ARefusalMetAgainWhileOutOrLongAfterStartsNoLongerDelay) {
    // Met again by another path while the item is out: the same refusal, the delay is not pushed back.
    _manager->setAside("a", "a", ReplicaSide::Remote, ExitCause::FolderNotWritable);
    _clock->advance(std::chrono::seconds(20));
    // Refused again at 20 seconds while still out, the 30-second delay still counts from the first
    // refusal, so the item is released at 31 seconds.
    _manager->setAside("a", "a", ReplicaSide::Remote, ExitCause::FolderNotWritable);
    _clock->advance(std::chrono::seconds(11));
    _manager->refreshTmpBlacklist();
    EXPECT_FALSE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));

    // Refused again once tried: twice as long.
    _manager->setAside("a", "a", ReplicaSide::Remote, ExitCause::FolderNotWritable);
    _clock->advance(std::chrono::seconds(31));
    _manager->refreshTmpBlacklist();
    EXPECT_TRUE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));
    _clock->advance(std::chrono::seconds(30));
    _manager->refreshTmpBlacklist();
    EXPECT_FALSE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));

    // Long without a refusal, the count starts again.
    _clock->advance(TmpBlacklistManager::refusalMemory + std::chrono::seconds(1));
    _manager->refreshTmpBlacklist();
    _manager->setAside("a", "a", ReplicaSide::Remote, ExitCause::FolderNotWritable);
    _clock->advance(TmpBlacklistManager::firstRetryDelay + std::chrono::seconds(1));
    _manager->refreshTmpBlacklist();
    EXPECT_FALSE(list(SyncNodeType::TmpRemoteBlacklist).contains("a"));
}

// Observers, step workers and request handling call at once; the maps and the lists must stay in step.
TEST_F(TmpBlacklistManagerTest, ConcurrentCallersKeepMapsAndListsInStep) {
    // Each of four threads fails 50 items twice, so every item is listed and one error is recorded
    // per item.
    constexpr int itemsPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Odd threads use the local side and even ones the remote side, two threads each, so
            // each list ends with 100 entries.
            const ReplicaSide side = t % 2 ? ReplicaSide::Local : ReplicaSide::Remote;
            for (int i = 0; i < itemsPerThread; ++i) {
                const NodeId id = std::to_string(t) + "-" + std::to_string(i);
                const SyncPath path = SyncPath(std::to_string(t)) / id;
                _manager->increaseErrorCount(id, NodeType::File, path, side, ExitInfo(ExitCode::SystemError));
                _manager->increaseErrorCount(id, NodeType::File, path, side, ExitInfo(ExitCode::SystemError));
                (void)_manager->isTmpBlacklisted(path, side);
            }
        });
    }
    // A fifth thread refreshes meanwhile; the clock never moves, so nothing expires and the counts
    // stay exact.
    threads.emplace_back([this] {
        for (int i = 0; i < itemsPerThread; ++i) {
            _manager->refreshTmpBlacklist();
            (void)_manager->isTmpBlacklisted("0", ReplicaSide::Remote);
        }
    });
    for (auto &thread : threads) thread.join();

    EXPECT_EQ(list(SyncNodeType::TmpLocalBlacklist).size(), 2u * itemsPerThread);
    EXPECT_EQ(list(SyncNodeType::TmpRemoteBlacklist).size(), 2u * itemsPerThread);
    // Four threads times 50 items, with one error per listing, gives 200.
    EXPECT_EQ(_host->errors().size(), 4u * itemsPerThread);
}

} // namespace
} // namespace ZYN::test
