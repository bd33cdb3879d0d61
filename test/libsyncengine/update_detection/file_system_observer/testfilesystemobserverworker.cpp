/*
 * Exercises the shared base of the file system observers through IdleObserver, whose thread ends
 * at once, so the base's state is driven only from the test thread. Each test gets a fresh SyncDb
 * and observer from SetUp, and one FakeObserverHost, kept across SetUp calls, records restart
 * requests, blacklistings and errors. The tests cover the first flags, init, the three-try
 * invalidation count and its resets, forceUpdate from another thread, and how LiveSnapshot settles
 * a name clash between two items of one folder, by what the database knows and what stillPresent
 * reports.
 */
#include "fakeobserverhost.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"
#include "support/tempdir.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <thread>

namespace ZYN::test {

namespace {

// An observer whose thread does nothing: the base's flags, invalidation and name clashes are under test.
class IdleObserver : public FileSystemObserverWorker {
    public:
        IdleObserver(std::shared_ptr<FakeObserverHost> host, std::shared_ptr<SyncDb> syncDb) :
            FileSystemObserverWorker(std::move(host), std::move(syncDb), "Idle Observer", "IDLE", ReplicaSide::Remote) {}
        // Stops the thread and waits for it, which the derived destructor must do before the base
        // part is destroyed.
        ~IdleObserver() override {
            stop();
            waitForExit();
        }
        ReplicaSide side() const override { return ReplicaSide::Remote; }
        NodeSet gone; // items that stillPresent reports as no longer at their name

    protected:
        void execute() override { setDone(ExitCode::Ok); }
        ExitInfo generateInitialSnapshot() override { return ExitCode::Ok; }
        // Lets a case mark the existing item as gone, so that a clash with it is no clash: an id
        // not in gone is still at its name.
        bool stillPresent(const SnapshotItem &existing) override { return !gone.contains(existing.id()); }
};

class FileSystemObserverWorkerTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // A fresh database each time: the table tests open several.
            const SyncPath dbPath = _dir.path() / (".sync" + std::to_string(_opened++) + ".db");
            // The old observer shares the old database and is destroyed first; its destructor
            // stops its thread.
            _observer.reset();
            _syncDb = std::make_shared<SyncDb>(dbPath.string(), "3.8.5", "root");
            ASSERT_TRUE(_syncDb->init("3.8.5"));
            _observer = std::make_unique<IdleObserver>(_host, _syncDb);
        }

        void knowRemote(const NodeId &remoteId, const SyncName &name) { knowRemoteItem(*_syncDb, remoteId, name); }

        // A valid snapshot holding one file.
        void fill() {
            LiveSnapshot &snapshot = _observer->liveSnapshot();
            ASSERT_TRUE(snapshot.updateItem(SnapshotItem("f", "root", "f", 0, 0, NodeType::File, 1, false, true, true)));
            snapshot.setValid(true);
        }

        TempDir _dir;
        int _opened = 0;
        // SetUp never replaces the host, so its records carry over between cases of the clash
        // test.
        std::shared_ptr<FakeObserverHost> _host = std::make_shared<FakeObserverHost>();
        std::shared_ptr<SyncDb> _syncDb;
        std::unique_ptr<IdleObserver> _observer;
};

} // namespace

TEST_F(FileSystemObserverWorkerTest, ANewObserverIsInitializingAndInitEmptiesItsSnapshot) {
    EXPECT_FALSE(_observer->isUpdating());
    EXPECT_TRUE(_observer->initializing());
    EXPECT_EQ(_observer->liveSnapshot().rootFolderId(), "root");
    fill();
    // init marks the snapshot invalid but keeps its one item, and asks the host for one restart.
    _observer->init();
    EXPECT_FALSE(_observer->liveSnapshot().isValid());
    EXPECT_EQ(_observer->liveSnapshot().nbItems(), 1u);
    EXPECT_EQ(_host->restartRequests, 1);
}

TEST_F(FileSystemObserverWorkerTest, OnlyTheThirdTryInvalidatesAndACleanCycleStartsTheCountAgain) {
    fill();
    // Each try asks for a restart, and only the third in a row invalidates: two tries leave the
    // snapshot valid with 2 requests.
    _observer->tryToInvalidateSnapshot();
    _observer->tryToInvalidateSnapshot();
    EXPECT_TRUE(_observer->liveSnapshot().isValid());
    EXPECT_EQ(_host->restartRequests, 2);
    _observer->resetInvalidationCount();
    _observer->tryToInvalidateSnapshot();
    _observer->tryToInvalidateSnapshot();
    EXPECT_TRUE(_observer->liveSnapshot().isValid());
    _observer->tryToInvalidateSnapshot();
    EXPECT_FALSE(_observer->liveSnapshot().isValid());
    EXPECT_EQ(_observer->liveSnapshot().nbItems(), 1u);
    // 2 requests before the reset plus 3 after it; the invalidation keeps the item.
    EXPECT_EQ(_host->restartRequests, 5);

    // An invalid snapshot is left alone: no count, no restart request.
    _observer->tryToInvalidateSnapshot();
    _observer->invalidateSnapshot();
    EXPECT_EQ(_host->restartRequests, 5);
    fill();
    _observer->tryToInvalidateSnapshot();
    EXPECT_TRUE(_observer->liveSnapshot().isValid()); // the count started again at the invalidation
}

TEST_F(FileSystemObserverWorkerTest, ForceUpdateFromAnotherThreadIsSeen) {
    std::thread other([this] { _observer->forceUpdate(); });
    other.join();
    // join orders the other thread's write before this read.
    EXPECT_TRUE(_observer->isUpdating());
}

TEST_F(FileSystemObserverWorkerTest, ANameClashNeverEvictsTheItemTheDatabaseKnows) {
    struct Case {
            const char *what;
            bool existingKnown;
            bool newcomerKnown;
            bool existingGone;
            bool existingStays;
            const char *blacklisted; // empty: nobody
    };
    // Each case builds folder d holding "old" named caf+nfcE, then inserts "new" named caf+nfdE,
    // and the two names clash. An item the database knows wins over an unknown one, between equals
    // the item already in place stays, and an item that stillPresent denies is replaced with no
    // report.
    const std::vector<Case> cases = {
            {"known item stays", true, false, false, true, "new"},
            {"both known: the first stays", true, true, false, true, "new"},
            {"both unknown: the first stays", false, false, false, true, "new"},
            {"a known newcomer takes the place of an unknown item", false, true, false, false, "old"},
            {"an item that left the name clashes with nothing", true, false, true, false, ""},
    };
    for (const auto &c : cases) {
        // SetUp again gives each case a fresh database and observer, since the cases record
        // different known items.
        SetUp();
        if (c.existingKnown) knowRemote("old", "caf" + nfcE);
        if (c.newcomerKnown) knowRemote("new", "caf" + nfdE);
        if (c.existingGone) _observer->gone.insert("old");
        LiveSnapshot &snapshot = _observer->liveSnapshot();
        ASSERT_TRUE(snapshot.updateItem(SnapshotItem("d", "root", "D", 0, 0, NodeType::Directory, 0, false, true, true)));
        ASSERT_TRUE(snapshot.updateItem(SnapshotItem("old", "d", "caf" + nfcE, 0, 0, NodeType::File, 1, false, true, true)));
        // Cleared after the two set-up inserts, so that only the newcomer's insert is judged.
        _host->blacklisted.clear();
        _host->errors.clear();
        // updateItem succeeds in every case, even when the newcomer is the one turned away.
        ASSERT_TRUE(snapshot.updateItem(SnapshotItem("new", "d", "caf" + nfdE, 0, 0, NodeType::File, 1, false, true, true)));

        EXPECT_EQ(snapshot.exists("old"), c.existingStays) << c.what;
        EXPECT_EQ(snapshot.exists("new"), !c.existingStays) << c.what;
        if (std::string(c.blacklisted).empty()) {
            EXPECT_TRUE(_host->blacklisted.empty()) << c.what;
            EXPECT_TRUE(_host->errors.empty()) << c.what;
        } else {
            ASSERT_EQ(_host->blacklisted.size(), 1u) << c.what;
            EXPECT_EQ(_host->blacklisted[0].first, c.blacklisted) << c.what;
            // The path is the loser's own, under folder d's name D.
            EXPECT_EQ(_host->blacklisted[0].second.parent_path(), SyncPath("D")) << c.what;
            ASSERT_EQ(_host->errors.size(), 1u) << c.what;
            EXPECT_EQ(_host->errors[0].remoteNodeId(), c.blacklisted) << c.what;
            EXPECT_EQ(_host->errors[0].cancelType(), CancelType::TmpBlacklisted) << c.what;
            EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::NameClash) << c.what;
        }
    }
}

} // namespace ZYN::test
