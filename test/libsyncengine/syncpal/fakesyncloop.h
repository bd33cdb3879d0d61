/*
 * A fake sync for driving the sync loop from a test. FakeLoopHost implements SyncLoopHost with
 * fake workers: two observers, nine step workers, a shared operation set and update tree per side,
 * and public flags that tests set while the loop runs. Each FakeSyncWorker run takes its next
 * queued ending, calls onRun, counts itself and, for a holding ending, blocks until release() or
 * stop(). The host appends each book-keeping call of the loop to a mutex-guarded list, which tests
 * read through calls() and count(). makeLoop puts a SyncPalWorker over the host, and eventually()
 * polls until the loop's threads make a condition true.
 */
#pragma once

#include "manualclock.h"

#include "libparms/db/error.h"
#include "libsyncengine/worker_base/isyncworker.h"
#include "libsyncengine/worker_base/sharedobject.h"
#include "libsyncengine/syncpal/syncloophost.h"
#include "libsyncengine/syncpal/syncpalworker.h"
#include "libsyncengine/worker_base/wakesignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZYN::test {

// Waits, without a time goal, until the condition holds; false after a generous limit.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    // The limit is measured on the real steady clock, not on a SyncClock, so a test's ManualClock
    // has no effect on how long this waits.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the deadline, so a condition that turns true at the limit
        // still gives true; with the default 20 s and 5 ms sleeps that is about 4000 polls.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A worker whose runs end as the test says. Each run takes the next queued ending (Ok once the queue is empty);
// a held run lasts until it is released or stopped, and a stopped run ends with Ok.
class FakeSyncWorker : public ISyncWorker {
    public:
        // code and cause are what the run ends with; hold makes the run wait before it ends.
        struct Ending {
                ExitCode code = ExitCode::Ok;
                ExitCause cause = ExitCause::Unknown;
                bool hold = false;
        };

        // With holdByDefault (the fake observers use it) every run that finds no queued ending
        // blocks, so the worker keeps running until released, stopped or given an ending.
        FakeSyncWorker(std::shared_ptr<SyncWorkerHost> host, const std::string &name, const std::string &shortName,
                       bool holdByDefault = false) :
            ISyncWorker(std::move(host), name, shortName), _holdByDefault(holdByDefault) {}
        // Stopping before waiting makes a held run return, so the thread ends before the mutex and
        // condition variable it waits on are destroyed.
        ~FakeSyncWorker() override {
            stop();
            waitForExit();
        }

        // Endings are taken first in, first out, one per run: queuing Error then Ok makes the next
        // run fail and the one after succeed.
        void queue(ExitCode code, ExitCause cause = ExitCause::Unknown, bool hold = false) {
            const std::scoped_lock lock(_mutex);
            _endings.push_back({code, cause, hold});
        }
        // Ends a held run, with Ok or the given ending.
        void release(ExitCode code = ExitCode::Ok, ExitCause cause = ExitCause::Unknown) {
            {
                const std::scoped_lock lock(_mutex);
                // execute() clears this flag at the start of every run, so a release made before a
                // run begins is lost; one made after the run began, even before it reaches its
                // wait, ends it.
                _released = true;
                _releaseEnding = Ending{code, cause, false};
            }
            _condition.notify_all();
        }
        void stop() override {
            // The base stop sets the flag that stopAsked() reads inside the wait predicate.
            ISyncWorker::stop();
            { const std::scoped_lock lock(_mutex); } // a run between its test and its wait sees the flag
            _condition.notify_all();
        }
        // Both are atomics so a test thread can poll them, for example with eventually(), while
        // the worker thread changes them.
        int runs() const { return _runs; }
        bool holding() const { return _holding; }
        // What an observer does when it becomes ready for a cycle.
        void notifyLoop() { notifyController(); }

        // Read on the worker thread without the mutex, so set it before the worker is started.
        std::function<void()> onRun; // called at the start of each run, on the worker's thread

    protected:
        void execute() override {
            // The default ending is Ok; only a worker built with holdByDefault holds when nothing
            // is queued.
            Ending ending{ExitCode::Ok, ExitCause::Unknown, _holdByDefault};
            {
                const std::scoped_lock lock(_mutex);
                if (!_endings.empty()) {
                    ending = _endings.front();
                    _endings.pop_front();
                }
                _released = false;
            }
            // onRun is called before the count goes up, so a test that sees runs() reach n knows
            // the n-th run's onRun has returned.
            if (onRun) onRun();
            ++_runs;
            if (ending.hold) {
                // Set before the lock is taken, so holding() can be true a moment before the run
                // actually waits; a release in that gap is still seen.
                _holding = true;
                std::unique_lock lock(_mutex);
                _condition.wait(lock, [this] { return _released || stopAsked(); });
                _holding = false;
                // When both release and stop happened, the released ending wins; a stop alone ends
                // with a default Ending, that is Ok with an unknown cause.
                ending = _released ? _releaseEnding : Ending{};
            }
            setExitCause(ending.cause);
            setDone(ending.code);
        }

    private:
        const bool _holdByDefault;
        std::mutex _mutex; // guards _endings and _released
        std::condition_variable _condition;
        std::deque<Ending> _endings;
        bool _released = false;
        Ending _releaseEnding;
        std::atomic<int> _runs{0};
        std::atomic<bool> _holding{false};
};

// A sync made of plain values: fake observers and step workers, shared objects, flags the test sets, and a
// record of the book-keeping calls the loop makes.
class FakeLoopHost : public SyncLoopHost {
    public:
        // The workers have no host of their own (it would own them back): only the loop's records reach the host.
        FakeLoopHost() {
            // Values 0 to 8 of SyncStepWorker, each with its own fake named "Step i" and "STi".
            for (int i = 0; i < 9; ++i) {
                const auto which = static_cast<SyncStepWorker>(i);
                _stepWorkers[which] =
                        std::make_shared<FakeSyncWorker>(nullptr, "Step " + std::to_string(i), "ST" + std::to_string(i));
            }
            // Observers hold by default, as a real observer keeps running; every side also gets
            // its own operation-set and update-tree shared objects.
            for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote}) {
                _observers[side] = std::make_shared<FakeSyncWorker>(nullptr, toString(side) + " observer",
                                                                    side == ReplicaSide::Local ? "LFSO" : "RFSO", true);
                _operationSets[side] = std::make_shared<SharedObject>();
                _updateTrees[side] = std::make_shared<SharedObject>();
            }
            // A change computation finds changes, the tree workers build trees: the cycle goes all the way.
            worker(SyncStepWorker::ComputeFSOperation)->onRun = [this] {
                // changesFound is true by default; setting it false makes the computation find
                // nothing, so the cycle can stop early.
                if (changesFound) _operationSets[ReplicaSide::Local]->setUpdated(true);
            };
            // Only the local tree is marked updated; the remote update tree object is never set by
            // the fakes.
            worker(SyncStepWorker::LocalUpdateTree)->onRun = [this] { _updateTrees[ReplicaSide::Local]->setUpdated(true); };
        }

        // at() throws std::out_of_range for a missing key, but the constructor fills every step
        // worker and both sides.
        std::shared_ptr<FakeSyncWorker> worker(SyncStepWorker which) const { return _stepWorkers.at(which); }
        std::shared_ptr<FakeSyncWorker> fakeObserver(ReplicaSide side) const { return _observers.at(side); }

        std::vector<std::string> calls() const {
            const std::scoped_lock lock(_mutex);
            return _calls;
        }
        // Counts exact matches only: "cycleEnded work" and "cycleEnded nothing" are counted apart.
        int count(const std::string &call) const {
            const std::scoped_lock lock(_mutex);
            return static_cast<int>(std::count(_calls.begin(), _calls.end(), call));
        }
        std::vector<Error> errors() const {
            const std::scoped_lock lock(_mutex);
            return _errors;
        }

        // SyncWorkerHost
        int syncDbId() const override { return 5; }
        void addError(const Error &error) override {
            const std::scoped_lock lock(_mutex);
            _errors.push_back(error);
        }

        // SyncLoopHost
        std::shared_ptr<ISyncWorker> observer(ReplicaSide side) const override { return _observers.at(side); }
        bool observerInitializing(ReplicaSide) const override { return false; }
        // Only the local observer can be reported as updating, and only while the test sets
        // localObserverUpdating.
        bool observerUpdating(ReplicaSide side) const override { return side == ReplicaSide::Local && localObserverUpdating; }
        std::shared_ptr<ISyncWorker> stepWorker(SyncStepWorker which) const override { return _stepWorkers.at(which); }
        std::shared_ptr<SharedObject> operationSet(ReplicaSide side) const override { return _operationSets.at(side); }
        std::shared_ptr<SharedObject> updateTree(ReplicaSide side) const override { return _updateTrees.at(side); }
        // Zero for every side and type, so estimates never see pending operations.
        int64_t operationCount(ReplicaSide, OperationType) const override { return 0; }
        int64_t conflictCount() const override { return conflicts; }
        int64_t syncOperationCount() const override { return syncOperations; }
        std::unordered_map<NodeId, SyncPath> sizeMismatchedFiles() const override { return {}; }
        void fixCorruptedFile(const std::unordered_map<NodeId, SyncPath> &) override { record("fixCorruptedFile"); }
        bool snapshotValid(ReplicaSide) const override {
            // A const method counting its calls, hence the mutable atomic; the snapshots always
            // report valid, so the loop never finds them stale.
            ++idleChecks;
            return true;
        }
        // Only the local snapshot can report changes; copySnapshots() clears the flag again.
        bool snapshotUpdated(ReplicaSide side) const override { return side == ReplicaSide::Local && snapshotChanged; }
        void copySnapshots() override {
            snapshotChanged = false; // freezing the copies clears the live snapshots' flags
            record("copySnapshots");
        }
        void freeSnapshotsCopies() override { record("freeSnapshotsCopies"); }
        void tryToInvalidateSnapshots() override { record("tryToInvalidateSnapshots"); }
        void resetSnapshotInvalidationCounters() override { record("resetSnapshotInvalidationCounters"); }
        bool restartAsked() const override { return restart; }
        void setRestart(bool value) override { restart = value; }
        // exchange(false) makes each request answer true once: setting clearTreesAsked asks for a
        // single clearing.
        bool takeClearUpdateTreesRequest() override { return clearTreesAsked.exchange(false); }
        void clearUpdateTrees() override { record("clearUpdateTrees"); }
        void resetSharedObjects() override { record("resetSharedObjects"); }
        // Whether work was found is kept in the recorded string, so tests count the two outcomes
        // separately.
        void cycleEnded(bool foundWork) override { record(foundWork ? "cycleEnded work" : "cycleEnded nothing"); }
        void setSyncHasFullyCompletedInParams(bool) override { record("setSyncHasFullyCompleted"); }
        void resetEstimateUpdates() override { record("resetEstimateUpdates"); }
        void startEstimateUpdates() override { record("startEstimateUpdates"); }
        void stopEstimateUpdates() override { record("stopEstimateUpdates"); }
        void updateEstimates() override { record("updateEstimates"); }
        void refreshTmpBlacklist() override { record("refreshTmpBlacklist"); }
        void cancelStaleUploadSessions() override { record("cancelStaleUploadSessions"); }
        VirtualFileMode vfsMode() const override { return vfsModeValue; }
        std::shared_ptr<Vfs> vfs() const override { return vfsValue; }
        std::shared_ptr<SyncDb> syncDb() const override { return syncDbValue; }
        SyncPath localPath() const override { return localPathValue; }
        ExitInfo setLocalNodeId(const NodeId &nodeId) override {
            // The given node id is kept in the record; the call always succeeds.
            record("setLocalNodeId " + nodeId);
            return ExitCode::Ok;
        }

        // Flags a test sets on its own thread while the loop's threads read them, hence atomics.
        std::atomic<bool> snapshotChanged{false};
        std::atomic<bool> localObserverUpdating{false};
        std::atomic<bool> changesFound{true};
        std::atomic<bool> restart{false};
        std::atomic<bool> clearTreesAsked{false};
        std::atomic<int64_t> conflicts{0};
        std::atomic<int64_t> syncOperations{0};
        mutable std::atomic<int> idleChecks{0};
        // Plain values with no lock: set them before the loop starts and leave them.
        VirtualFileMode vfsModeValue = VirtualFileMode::Off;
        std::shared_ptr<Vfs> vfsValue;
        std::shared_ptr<SyncDb> syncDbValue;
        SyncPath localPathValue;

    private:
        // Private, so only the host's overrides add to the list, each under the mutex.
        void record(const std::string &call) {
            const std::scoped_lock lock(_mutex);
            _calls.push_back(call);
        }

        mutable std::mutex _mutex; // guards _calls and _errors
        std::vector<std::string> _calls;
        std::vector<Error> _errors;
        // Filled once in the constructor and never changed, so lookups from loop threads take no
        // lock.
        std::map<ReplicaSide, std::shared_ptr<FakeSyncWorker>> _observers;
        std::map<SyncStepWorker, std::shared_ptr<FakeSyncWorker>> _stepWorkers;
        std::map<ReplicaSide, std::shared_ptr<SharedObject>> _operationSets;
        std::map<ReplicaSide, std::shared_ptr<SharedObject>> _updateTrees;
};

// A sync loop over the fake sync; it hears of each worker's end through its wake signal, as over a real sync.
inline std::shared_ptr<SyncPalWorker> makeLoop(const std::shared_ptr<FakeLoopHost> &host,
                                               std::shared_ptr<SyncClock> clock = std::make_shared<ManualClock>(),
                                               std::shared_ptr<WakeSignal> wakeSignal = std::make_shared<WakeSignal>()) {
    // The defaults give each loop a fresh ManualClock and WakeSignal; a test that advances time
    // must make its clock and pass it in to keep a handle on it.
    return std::make_shared<SyncPalWorker>(host, "Main", "MAIN", std::chrono::seconds(0), std::move(clock),
                                           std::move(wakeSignal));
}

} // namespace ZYN::test
