#include "libsyncengine/update_detection/file_system_observer/folderwatcher_linux.h"

#include "support/files.h"
#include "support/tempdir.h"
#include "watchtestsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace ZYN::test {

namespace fs = std::filesystem;

// Records what a watcher reports; its gate can hold the watch thread in changesDetected.
class RecordingHost : public FolderWatcherHost {
    public:
        Gate gate;

        ExitInfo changesDetected(const FileEventList &changes) override {
            gate.pass();
            std::unique_lock lock(_mutex);
            for (const auto &change : changes) _events.push_back(change);
            _changed.notify_all();
            return {ExitCode::Ok};
        }
        void notificationsLost() override {
            const std::scoped_lock lock(_mutex);
            ++_lost;
            _changed.notify_all();
        }
        void watcherDegraded(const ExitInfo &) override {}

        // A liveness guard, not a speed check: the condition is expected long before.
        bool waitFor(const std::function<bool(const FileEventList &, int lost)> &condition) {
            std::unique_lock lock(_mutex);
            return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return condition(_events, _lost); });
        }
        bool waitForEvent(const SyncPath &path, OperationType operation) {
            return waitFor([&](const FileEventList &events, int) {
                return std::find(events.begin(), events.end(), FileEvent{path, operation}) != events.end();
            });
        }
        FileEventList events() {
            const std::scoped_lock lock(_mutex);
            return _events;
        }
        void clear() {
            const std::scoped_lock lock(_mutex);
            _events.clear();
        }

    private:
        std::mutex _mutex; // guards every member below
        std::condition_variable _changed;
        FileEventList _events;
        int _lost = 0;
};

class WatcherTest : public WatchedFolderTest {
    protected:
        void TearDown() override {
            if (_watcher) _watcher->stop();
        }
        void startWatcher() {
            _watcher = std::make_unique<FolderWatcher_linux>(&_host, _root);
            _watcher->start();
            ASSERT_TRUE(waitReady());
        }
        bool waitReady(uint64_t passes = 1) {
            for (int i = 0; i < 3000 && _watcher->readyPasses() < passes; ++i) usleep(10000);
            return _watcher->readyPasses() >= passes;
        }
        // Changes made after the barrier file is seen are reported after it.
        void barrier(const std::string &name) {
            ASSERT_TRUE(writeFile(_root / name));
            ASSERT_TRUE(_host.waitForEvent(_root / name, OperationType::Create));
        }

        RecordingHost _host;
        std::unique_ptr<FolderWatcher_linux> _watcher;
};

TEST_F(WatcherTest, ReportsEachKindOfChangeWithItsAbsolutePath) {
    fs::create_directories(_root / "d" / "e");
    ASSERT_TRUE(writeFile(_root / "d" / "old.txt"));
    startWatcher();

    ASSERT_TRUE(writeFile(_root / "d" / "e" / "new.txt"));
    EXPECT_TRUE(_host.waitForEvent(_root / "d" / "e" / "new.txt", OperationType::Create));
    fs::rename(_root / "d" / "old.txt", _root / "renamed.txt");
    EXPECT_TRUE(_host.waitForEvent(_root / "renamed.txt", OperationType::Move));
    fs::remove(_root / "renamed.txt");
    EXPECT_TRUE(_host.waitForEvent(_root / "renamed.txt", OperationType::Delete));
    barrier("end");

    // A rename inside the tree is one Move at the new path: the old path is never reported.
    for (const auto &[path, operation] : _host.events()) EXPECT_NE(path, _root / "d" / "old.txt");
}

TEST_F(WatcherTest, FolderMovedInIsWatchedBeforeItIsReported) {
    fs::create_directories(_outside / "tree" / "a" / "b");
    startWatcher();

    fs::rename(_outside / "tree", _root / "tree");
    ASSERT_TRUE(_host.waitForEvent(_root / "tree", OperationType::Create));
    // Deep inside the moved-in tree, changes are seen at once.
    ASSERT_TRUE(writeFile(_root / "tree" / "a" / "b" / "f"));
    EXPECT_TRUE(_host.waitForEvent(_root / "tree" / "a" / "b" / "f", OperationType::Create));
}

TEST_F(WatcherTest, FolderCreatedWithContentHasEveryLevelWatched) {
    startWatcher();
    fs::create_directories(_root / "x" / "y" / "z");
    ASSERT_TRUE(_host.waitForEvent(_root / "x", OperationType::Create));
    ASSERT_TRUE(writeFile(_root / "x" / "y" / "z" / "f"));
    EXPECT_TRUE(_host.waitForEvent(_root / "x" / "y" / "z" / "f", OperationType::Create));
}

TEST_F(WatcherTest, RenamedFolderReportsLaterChangesUnderItsNewName) {
    fs::create_directories(_root / "old" / "sub");
    startWatcher();
    fs::rename(_root / "old", _root / "new");
    ASSERT_TRUE(_host.waitForEvent(_root / "new", OperationType::Move));
    ASSERT_TRUE(writeFile(_root / "new" / "sub" / "f"));
    EXPECT_TRUE(_host.waitForEvent(_root / "new" / "sub" / "f", OperationType::Create));
}

TEST_F(WatcherTest, FolderMovedOutIsDeletedAndNoLongerWatched) {
    fs::create_directories(_root / "gone" / "sub");
    startWatcher();
    fs::rename(_root / "gone", _outside / "gone");
    ASSERT_TRUE(_host.waitForEvent(_root / "gone", OperationType::Delete));
    ASSERT_TRUE(writeFile(_outside / "gone" / "sub" / "f"));
    barrier("end");
    for (const auto &[path, operation] : _host.events()) {
        EXPECT_NE(path, _root / "gone" / "sub" / "f") << "a change outside the folder was reported";
    }
}

TEST_F(WatcherTest, QueueOverflowRebuildsEveryWatchThenAsksForAWalk) {
    fs::create_directories(_root / "deep" / "er");
    startWatcher();
    // Hold the reader back until the kernel's queue cannot hold the burst.
    _host.gate.close();
    ASSERT_TRUE(writeFile(_root / "first"));
    ASSERT_TRUE(createEmptyFiles(_root, "f", overflowingBurstSize()));
    _host.gate.open();

    ASSERT_TRUE(_host.waitFor([](const FileEventList &, int lost) { return lost == 1; }));
    EXPECT_EQ(_watcher->readyPasses(), 2u);
    EXPECT_TRUE(_watcher->exitInfo());
    // The new pass watches the whole tree again.
    ASSERT_TRUE(writeFile(_root / "deep" / "er" / "after"));
    EXPECT_TRUE(_host.waitForEvent(_root / "deep" / "er" / "after", OperationType::Create));
}

// A catch-up is served once every change made before it has reached the host, however slow the host is, the
// first half of a move out of the tree included (no second half will come).
TEST_F(WatcherTest, ACatchUpIsServedOnlyAfterEveryEarlierChangeReachedTheHost) {
    fs::create_directories(_root / "d");
    ASSERT_TRUE(writeFile(_root / "leaving"));
    startWatcher();
    _host.gate.close();
    ASSERT_TRUE(writeFile(_root / "first"));
    ASSERT_TRUE(writeFile(_root / "d" / "second"));
    fs::rename(_root / "leaving", _outside / "leaving");
    const uint64_t ticket = _watcher->askCatchUp();
    EXPECT_FALSE(_watcher->caughtUp(ticket)) << "served while the host was still held";
    _host.gate.open();

    for (int i = 0; i < 30000 && !_watcher->caughtUp(ticket); ++i) usleep(1000);
    ASSERT_TRUE(_watcher->caughtUp(ticket));
    const FileEventList events = _host.events();
    for (const FileEvent &expected :
         {FileEvent{_root / "first", OperationType::Create}, FileEvent{_root / "d" / "second", OperationType::Create},
          FileEvent{_root / "leaving", OperationType::Delete}}) {
        EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << expected.first;
    }
}

// A request made while no pass runs is served by the next pass's set-up: the walk that follows it sees everything.
TEST_F(WatcherTest, ACatchUpAskedBeforeThePassIsServedByItsSetUp) {
    _watcher = std::make_unique<FolderWatcher_linux>(&_host, _root);
    const uint64_t ticket = _watcher->askCatchUp();
    EXPECT_FALSE(_watcher->caughtUp(ticket));
    _watcher->start();
    ASSERT_TRUE(waitReady());
    for (int i = 0; i < 30000 && !_watcher->caughtUp(ticket); ++i) usleep(1000);
    EXPECT_TRUE(_watcher->caughtUp(ticket));
}

TEST_F(WatcherTest, SyncFolderDeletedGivesTheFolderCause) {
    startWatcher();
    fs::remove_all(_root);
    for (int i = 0; i < 3000 && _watcher->exitInfo(); ++i) usleep(10000);
    const ExitInfo exitInfo = _watcher->exitInfo();
    EXPECT_EQ(exitInfo.code(), ExitCode::SystemError);
    EXPECT_EQ(exitInfo.cause(), ExitCause::SyncDirAccessError);
}

// The sync resumes once the folder is back and starts the watcher again: the failure of the run before is not read
// as this run's.
TEST_F(WatcherTest, ARestartAfterTheFolderCameBackForgetsTheOldFailure) {
    startWatcher();
    fs::remove_all(_root);
    for (int i = 0; i < 3000 && _watcher->exitInfo(); ++i) usleep(10000);
    ASSERT_EQ(_watcher->exitInfo().code(), ExitCode::SystemError);
    _watcher->stop();

    fs::create_directory(_root);
    _watcher->start();
    EXPECT_TRUE(_watcher->exitInfo());
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(_watcher->exitInfo());
}

TEST_F(WatcherTest, SyncFolderMissingAtStartFailsAndStopStillReturns) {
    fs::remove_all(_root);
    _watcher = std::make_unique<FolderWatcher_linux>(&_host, _root);
    _watcher->start();
    for (int i = 0; i < 3000 && _watcher->exitInfo(); ++i) usleep(10000);
    EXPECT_EQ(_watcher->exitInfo().code(), ExitCode::SystemError);
    _watcher->stop();
    EXPECT_EQ(_watcher->readyPasses(), 0u);
}

TEST_F(WatcherTest, StopWithoutStartAndRestartAfterStop) {
    _watcher = std::make_unique<FolderWatcher_linux>(&_host, _root);
    _watcher->stop();
    _watcher->start();
    ASSERT_TRUE(waitReady(1));
    _watcher->stop();
    _watcher->start();
    ASSERT_TRUE(waitReady(2));
    barrier("after-restart");
}

} // namespace ZYN::test
