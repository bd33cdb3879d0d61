/*
 * Drives SyncPalWorker, the loop that takes a sync from Idle through its step workers and back,
 * against a FakeLoopHost and a ManualClock. The host stands in for the sync: it logs each call by
 * name for count() and calls(), and owns one fake worker per SyncStepWorker and two fake observers
 * whose endings are queued with queue() or held until release(). Host flags such as
 * snapshotChanged, changesFound, conflicts and restart steer each cycle. Time moves only through
 * ManualClock::advance, so back-off delays end when a test says, while eventually() and idleChecks
 * give the loop's thread turns before a check. The tests cover the path of a cycle, the next state
 * each exit code and cause leads to, pauses, resumes, stops and notifications that could be
 * missed.
 */
#include "fakesyncloop.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

// The next states the tables expect after a step worker or observer ends. Continue is used only
// for step endings.
enum class LoopNext { Continue, Pause, Restart, Stop };

std::string toText(LoopNext next) {
    switch (next) {
        case LoopNext::Continue:
            return "continue";
        case LoopNext::Pause:
            return "pause";
        case LoopNext::Restart:
            return "restart";
        case LoopNext::Stop:
            return "stop";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

// A loop over a fake sync whose observers run until stopped and whose step workers end well unless told.
class SyncPalWorkerTest : public ::testing::Test {
    protected:
        // A new loop per test over the fixture's own host and clock. Tests that need several loops
        // build them with makeLoop themselves.
        void SetUp() override { _loop = makeLoop(_host, _clock); }
        // Stops and joins the loop's thread before host and clock go, including in tests that
        // ended the loop already.
        void TearDown() override {
            _loop->stop();
            _loop->waitForExit();
        }

        // Starts the loop and one sync cycle.
        void startCycle() {
            // A changed snapshot is what lets the loop start a cycle, and wakeUp makes it look at
            // once. start is skipped when the loop already runs, so the helper can open a later
            // cycle of the same loop.
            _host->snapshotChanged = true;
            if (!_loop->isRunning()) _loop->start();
            _loop->wakeUp();
        }
        bool cycleCompleted(int cycles = 1) const {
            // Requires the completion mark to reach the given count and the loop to be back at
            // Idle, so checks that follow see the whole cycle.
            return _host->count("setSyncHasFullyCompleted") >= cycles && _loop->step() == SyncStep::Idle;
        }
        // Lets the loop take some turns at Idle, without a time goal.
        void idleTurns(int turns = 10) const {
            // Counts turns through the host's idleChecks rather than time, which the manual clock
            // keeps still. A check that something did not happen is then made only after the loop
            // had ten chances to do it.
            const int start = _host->idleChecks;
            ASSERT_TRUE(eventually([&] { return _host->idleChecks >= start + turns; }));
        }

        // Time stands still unless a test advances it, so each back-off delay ends exactly when
        // the test moves the clock.
        std::shared_ptr<ManualClock> _clock = std::make_shared<ManualClock>();
        std::shared_ptr<FakeLoopHost> _host = std::make_shared<FakeLoopHost>();
        std::shared_ptr<SyncPalWorker> _loop;
};

TEST_F(SyncPalWorkerTest, ACycleGoesThroughEveryStepAndBackToIdle) {
    startCycle();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    for (const auto which :
         {SyncStepWorker::ComputeFSOperation, SyncStepWorker::LocalUpdateTree, SyncStepWorker::RemoteUpdateTree,
          SyncStepWorker::PlatformInconsistencyChecker, SyncStepWorker::ConflictFinder, SyncStepWorker::OperationGenerator,
          SyncStepWorker::OperationSorter, SyncStepWorker::Executor}) {
        // Each of these eight workers runs once per cycle. ConflictResolver runs only when the
        // host reports conflicts, as the next test shows.
        EXPECT_EQ(_host->worker(which)->runs(), 1) << toInt(which);
    }
    EXPECT_EQ(_host->worker(SyncStepWorker::ConflictResolver)->runs(), 0); // no conflict: no resolution
    idleTurns();
    EXPECT_EQ(_host->worker(SyncStepWorker::ComputeFSOperation)->runs(), 1); // nothing changed since: stays idle
    EXPECT_TRUE(_loop->isRunning());
}

TEST_F(SyncPalWorkerTest, ConflictsGoFromTheResolverStraightToTheExecutor) {
    // One conflict sends the cycle through ConflictResolver, and the checks below show the
    // generator and sorter skipped.
    _host->conflicts = 1;
    startCycle();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    EXPECT_EQ(_host->worker(SyncStepWorker::ConflictResolver)->runs(), 1);
    EXPECT_EQ(_host->worker(SyncStepWorker::OperationGenerator)->runs(), 0);
    EXPECT_EQ(_host->worker(SyncStepWorker::OperationSorter)->runs(), 0);
    EXPECT_EQ(_host->worker(SyncStepWorker::Executor)->runs(), 1);
}

TEST_F(SyncPalWorkerTest, NothingChangedGoesFromUpdateDetectionToDone) {
    // With no change found, the update trees are not built, and the estimate updates are only
    // stopped, never started.
    _host->changesFound = false;
    startCycle();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    EXPECT_EQ(_host->worker(SyncStepWorker::LocalUpdateTree)->runs(), 0);
    EXPECT_EQ(_host->count("stopEstimateUpdates"), 1);
    EXPECT_EQ(_host->count("startEstimateUpdates"), 0);
}

// The end of each cycle says whether it found anything to do: the quiet-cycle signal counts only those that did not.
TEST(SyncPalWorkerCycleEndTest, EachCycleSaysWhetherItFoundWork) {
    // One scenario: the host's answers for the cycle and the single cycleEnded call it must log.
    struct Case {
            const char *name;
            bool changesFound;
            int64_t conflicts;
            int64_t syncOperations;
            const char *expected;
    };
    for (const Case &c : {Case{"no change detected", false, 0, 0, "cycleEnded nothing"},
                          Case{"changes that generate no operation", true, 0, 0, "cycleEnded nothing"},
                          Case{"operations to run", true, 0, 2, "cycleEnded work"},
                          Case{"conflicts to resolve", true, 1, 0, "cycleEnded work"}}) {
        SCOPED_TRACE(c.name);
        const auto clock = std::make_shared<ManualClock>();
        const auto host = std::make_shared<FakeLoopHost>();
        host->changesFound = c.changesFound;
        host->conflicts = c.conflicts;
        host->syncOperations = c.syncOperations;
        const auto loop = makeLoop(host, clock);
        host->snapshotChanged = true;
        loop->start();
        // stopEstimateUpdates is logged once per cycle whatever the cycle found, so together with
        // Idle it marks the end of the first cycle without waiting for setSyncHasFullyCompleted.
        ASSERT_TRUE(eventually([&] { return host->count("stopEstimateUpdates") == 1 && loop->step() == SyncStep::Idle; }));
        loop->stop();
        loop->waitForExit();
        const auto calls = host->calls();
        // Exactly one call with the expected text, and, by the prefix test rfind(..., 0) == 0,
        // exactly one call starting with cycleEnded at all.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(c.expected)), 1);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string &call) { return call.rfind("cycleEnded", 0) == 0; }),
                  1);
    }
}

TEST_F(SyncPalWorkerTest, ARestartAskedDuringTheCycleDefersTheCompletionMarks) {
    std::atomic<bool> first = true;
    // exchange(false) returns true only on the first run, so only the first executor run asks for
    // a restart. The atomic is read on the worker's thread.
    _host->worker(SyncStepWorker::Executor)->onRun = [&] {
        if (first.exchange(false)) _host->restart = true;
    };
    startCycle();
    // The restart flag starts a second cycle at once; only that one marks the sync as completed.
    ASSERT_TRUE(eventually([&] { return _host->count("stopEstimateUpdates") == 2 && cycleCompleted(); }));
    // The restarted first cycle logs stopEstimateUpdates but neither completion mark. Only the
    // second cycle logs them, once each.
    EXPECT_EQ(_host->count("setSyncHasFullyCompleted"), 1);
    EXPECT_EQ(_host->count("resetSnapshotInvalidationCounters"), 1);
    EXPECT_EQ(_host->worker(SyncStepWorker::Executor)->runs(), 2);
}

TEST_F(SyncPalWorkerTest, TheSortersRequestClearsTheUpdateTreesAtDone) {
    // The sorter's request is acted on at the end of the cycle: clearUpdateTrees is called once
    // and the flag is put back to false.
    _host->worker(SyncStepWorker::OperationSorter)->onRun = [&] { _host->clearTreesAsked = true; };
    startCycle();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    EXPECT_EQ(_host->count("clearUpdateTrees"), 1);
    EXPECT_FALSE(_host->clearTreesAsked);
}

// One row: the worker whose first run ends with code and cause, the next state expected, and for
// Stop the loop's own exit code.
struct StepEndCase {
        SyncStepWorker worker;
        ExitCode code;
        ExitCause cause;
        LoopNext next;
        ExitCode loopEnding = ExitCode::Ok; // for LoopNext::Stop
};

// Every exit code, including those the loop's rules leave without a class, and the causes that change a code's class.
const StepEndCase stepEndCases[] = {
        {SyncStepWorker::Executor, ExitCode::Ok, ExitCause::Unknown, LoopNext::Continue},
        {SyncStepWorker::Executor, ExitCode::TokenRefreshed, ExitCause::Unknown, LoopNext::Continue},
        {SyncStepWorker::Executor, ExitCode::NetworkError, ExitCause::NetworkTimeout, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::BackError, ExitCause::HttpErr, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::BackError, ExitCause::Http5xx, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::BackError, ExitCause::NotFound, LoopNext::Restart},
        {SyncStepWorker::Executor, ExitCode::BackError, ExitCause::DriveAccessError, LoopNext::Restart},
        {SyncStepWorker::Executor, ExitCode::SystemError, ExitCause::SyncDirAccessError, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::SystemError, ExitCause::NotEnoughDiskSpace, LoopNext::Stop, ExitCode::Ok},
        {SyncStepWorker::Executor, ExitCode::SystemError, ExitCause::FileAccessError, LoopNext::Stop, ExitCode::Ok},
        {SyncStepWorker::Executor, ExitCode::SystemError, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::InvalidOperation, ExitCause::Unknown, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::DataError, ExitCause::Unknown, LoopNext::Restart},
        {SyncStepWorker::Executor, ExitCode::LogicError, ExitCause::Unknown, LoopNext::Restart},
        {SyncStepWorker::Executor, ExitCode::DbError, ExitCause::DbAccessError, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::UpdateRequired, ExitCause::Unknown, LoopNext::Stop, ExitCode::UpdateRequired},
        {SyncStepWorker::Executor, ExitCode::InvalidSync, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::InvalidToken, ExitCause::LoginError, LoopNext::Stop, ExitCode::FatalError},
        // Left without a class by the rules, where the loop used to wait for ever:
        {SyncStepWorker::Executor, ExitCode::Unknown, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::FatalError, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::RateLimited, ExitCause::Unknown, LoopNext::Pause},
        {SyncStepWorker::Executor, ExitCode::OperationCanceled, ExitCause::Unknown, LoopNext::Restart},
        {SyncStepWorker::Executor, ExitCode::LogUploadFailed, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::Executor, ExitCode::UpdateFailed, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        // Other steps, and the second worker slot.
        {SyncStepWorker::ComputeFSOperation, ExitCode::DataError, ExitCause::InvalidSnapshot, LoopNext::Restart},
        {SyncStepWorker::RemoteUpdateTree, ExitCode::NetworkError, ExitCause::Unknown, LoopNext::Pause},
        {SyncStepWorker::PlatformInconsistencyChecker, ExitCode::LogicError, ExitCause::Unknown, LoopNext::Restart},
        {SyncStepWorker::ConflictFinder, ExitCode::FatalError, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::OperationGenerator, ExitCode::Unknown, ExitCause::Unknown, LoopNext::Stop, ExitCode::FatalError},
        {SyncStepWorker::OperationSorter, ExitCode::InvalidOperation, ExitCause::Unknown, LoopNext::Pause},
};

// A cause can change a code's class. SystemError pauses with SyncDirAccessError, stops with Ok on
// NotEnoughDiskSpace or FileAccessError, and stops with FatalError otherwise. BackError pauses on
// HttpErr or Http5xx but restarts on NotFound or DriveAccessError.
TEST(SyncPalWorkerStepEndTest, EachEndingLeadsToItsNextState) {
    for (const auto &c : stepEndCases) {
        SCOPED_TRACE("worker " + std::to_string(toInt(c.worker)) + " " + toStringWithCode(c.code) + " " +
                     toStringWithCode(c.cause) + " -> " + toText(c.next));
        // Each row gets a new clock, host and loop, so no back-off or counter carries over from
        // the row before.
        auto clock = std::make_shared<ManualClock>();
        auto host = std::make_shared<FakeLoopHost>();
        auto loop = makeLoop(host, clock);
        // Only the first run of this worker ends with the row's code. Its later runs end well.
        host->worker(c.worker)->queue(c.code, c.cause);
        host->snapshotChanged = true;
        loop->start();

        switch (c.next) {
            case LoopNext::Continue:
                EXPECT_TRUE(eventually([&] { return host->count("setSyncHasFullyCompleted") == 1; }));
                EXPECT_FALSE(loop->pauseAsked() || loop->isPaused());
                // No resetSharedObjects call, so a Continue row is not taken for a restart.
                EXPECT_EQ(host->count("resetSharedObjects"), 0);
                break;
            case LoopNext::Pause:
                EXPECT_TRUE(eventually([&] { return loop->isPaused(); }));
                EXPECT_EQ(host->count("resetSharedObjects"), 0);
                break;
            case LoopNext::Restart:
                // A restart shows as one resetSharedObjects call and one tryToInvalidateSnapshots
                // call.
                EXPECT_TRUE(eventually([&] { return host->count("resetSharedObjects") == 1; }));
                EXPECT_EQ(host->count("tryToInvalidateSnapshots"), 1);
                // The restart asks for a new cycle through the observers; the failed step's worker runs again.
                host->snapshotChanged = true;
                EXPECT_TRUE(eventually([&] { return host->count("setSyncHasFullyCompleted") == 1; }));
                EXPECT_FALSE(loop->isPaused());
                break;
            case LoopNext::Stop:
                // On Stop the loop thread ends, exits with the row's loopEnding code, and both
                // observers stop with it.
                EXPECT_TRUE(eventually([&] { return !loop->isRunning(); }));
                loop->waitForExit();
                EXPECT_EQ(loop->exitCode(), c.loopEnding);
                EXPECT_FALSE(host->fakeObserver(ReplicaSide::Local)->isRunning());
                EXPECT_FALSE(host->fakeObserver(ReplicaSide::Remote)->isRunning());
                break;
        }
        // Every row but Stop leaves the loop running after its checks.
        EXPECT_TRUE(c.next == LoopNext::Stop || loop->isRunning());
        loop->stop();
        loop->waitForExit();
    }
}

TEST_F(SyncPalWorkerTest, AFatalStepEndsTheSyncWithOneRecordOfTheLoop) {
    // The executor's FatalError ends the loop itself, which exits with cause WorkerExited.
    _host->worker(SyncStepWorker::Executor)->queue(ExitCode::FatalError);
    startCycle();
    ASSERT_TRUE(eventually([&] { return !_loop->isRunning(); }));
    _loop->waitForExit();
    EXPECT_EQ(_loop->exitCode(), ExitCode::FatalError);
    EXPECT_EQ(_loop->exitCause(), ExitCause::WorkerExited);
    // A single error is recorded, under the loop's worker name MAIN rather than under the
    // executor.
    const auto errors = _host->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].workerName(), "MAIN");
    EXPECT_EQ(errors[0].exitCode(), ExitCode::FatalError);
    EXPECT_EQ(errors[0].exitCause(), ExitCause::WorkerExited);
}

TEST_F(SyncPalWorkerTest, APauseAskedDuringSortingTakesEffectBeforeTheExecutor) {
    auto sorter = _host->worker(SyncStepWorker::OperationSorter);
    // The third argument makes the sorter hold inside its run until release(), so the pause
    // request arrives while sorting is under way.
    sorter->queue(ExitCode::Ok, ExitCause::Unknown, true);
    startCycle();
    ASSERT_TRUE(eventually([&] { return sorter->holding(); }));
    _loop->pause();
    EXPECT_TRUE(_loop->pauseAsked());
    EXPECT_FALSE(_loop->isPaused()); // not at a step where the sync may pause

    // Once the sorter ends, the asked pause takes effect at Propagation2, before the executor has
    // run at all.
    sorter->release();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    EXPECT_EQ(_loop->step(), SyncStep::Propagation2);
    EXPECT_EQ(_host->worker(SyncStepWorker::Executor)->runs(), 0);

    _loop->unpause();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    // The executor ran after the resume, then once more in the cycle that the resume asks for.
    EXPECT_EQ(_host->worker(SyncStepWorker::Executor)->runs(), 2);
    EXPECT_FALSE(_loop->isPaused());
}

TEST_F(SyncPalWorkerTest, ANetworkErrorOfTheExecutorPausesAtOnceAndTheExecutorRunsAgainAfterTheResume) {
    auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::NetworkError);
    startCycle();
    // A network error of the executor pauses the loop after its single run, with no step in
    // between.
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    EXPECT_EQ(executor->runs(), 1);
    _loop->pause(); // already paused: only the pause time moves
    EXPECT_TRUE(_loop->isPaused());

    _loop->unpause();
    EXPECT_TRUE(_host->restart); // a resume asks for one more cycle
    ASSERT_TRUE(eventually([&] { return executor->runs() >= 2 && cycleCompleted(); }));
}

TEST_F(SyncPalWorkerTest, RateLimitingPausesWithAGrowingBackOff) {
    // Worked numbers, with first back-off B. The first pause ends after B. The second lasts 2B, so
    // after one more B it still holds, and the next B ends it.
    auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::RateLimited);
    executor->queue(ExitCode::RateLimited);
    startCycle();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));

    _loop->unpause(); // the server's resume comes too early: the back-off holds it
    // Real time gives the loop turns while the manual clock stays still, so a resume asked before
    // B is seen to be held back.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused());
    EXPECT_EQ(executor->runs(), 1);

    // B has passed. The held resume goes ahead, and the executor runs a second time and is rate
    // limited again.
    _clock->advance(SyncPalWorker::rateLimitFirstBackOff);
    ASSERT_TRUE(eventually([&] { return executor->runs() == 2 && _loop->isPaused(); }));

    // The second time the pause lasts twice as long, and ends by itself.
    _clock->advance(SyncPalWorker::rateLimitFirstBackOff);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused());
    _clock->advance(SyncPalWorker::rateLimitFirstBackOff);
    ASSERT_TRUE(eventually([&] { return executor->runs() >= 3 && cycleCompleted(); }));
    EXPECT_FALSE(_loop->isPaused());
}

TEST_F(SyncPalWorkerTest, APauseForTheServiceEndsByItselfAfterADelayThatGrows) {
    // NetworkError and BackError with Http5xx count toward one growing series. The first pause
    // ends after retryFirstBackOff R and the second after 2R, each without a resume from outside.
    auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::NetworkError, ExitCause::Unknown);
    executor->queue(ExitCode::BackError, ExitCause::Http5xx);
    startCycle();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused()) << "resumed before its delay";

    _clock->advance(SyncPalWorker::retryFirstBackOff);
    ASSERT_TRUE(eventually([&] { return executor->runs() == 2 && _loop->isPaused(); }));
    // Failed again at once: this pause lasts twice as long.
    _clock->advance(SyncPalWorker::retryFirstBackOff);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused());
    _clock->advance(SyncPalWorker::retryFirstBackOff);
    ASSERT_TRUE(eventually([&] { return executor->runs() >= 3 && cycleCompleted(); }));
    EXPECT_FALSE(_loop->isPaused());

    // After a healthy run the count starts again.
    _clock->advance(SyncPalWorker::retryMaxBackOff);
    executor->queue(ExitCode::NetworkError, ExitCause::Unknown);
    const int runs = executor->runs();
    startCycle();
    ASSERT_TRUE(eventually([&] { return executor->runs() == runs + 1 && _loop->isPaused(); }));
    _clock->advance(SyncPalWorker::retryFirstBackOff);
    EXPECT_TRUE(eventually([&] { return executor->runs() > runs + 1 && !_loop->isPaused(); }));
}

TEST_F(SyncPalWorkerTest, APauseForTheSyncFolderEndsOnceTheFolderIsBack) {
    TempDir dir;
    // The sync folder is set inside a temporary directory and not created, so it is missing when
    // the local observer ends with SyncDirAccessError.
    _host->localPathValue = dir.path() / "sync";
    auto observer = _host->fakeObserver(ReplicaSide::Local);
    observer->queue(ExitCode::SystemError, ExitCause::SyncDirAccessError);
    _loop->start();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));

    // Even the longest retry delay does not end this pause. The observer is not run again while
    // the folder is missing.
    _clock->advance(SyncPalWorker::retryMaxBackOff);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused()) << "resumed while the folder is missing";
    EXPECT_EQ(observer->runs(), 1);

    std::filesystem::create_directory(_host->localPathValue);
    // With the folder created, the next folder check after syncFolderCheckInterval ends the pause.
    _clock->advance(SyncPalWorker::syncFolderCheckInterval);
    // The observer runs again and checks that the folder is the synced one.
    ASSERT_TRUE(eventually([&] { return observer->runs() == 2 && !_loop->isPaused(); }));
    EXPECT_TRUE(_loop->isRunning());
}

TEST_F(SyncPalWorkerTest, APauseAskedFromOutsideLastsUntilItsResume) {
    auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::NetworkError, ExitCause::Unknown);
    startCycle();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    _loop->pause(); // the user's pause of a sync that was waiting for the service

    // The service delay passes in full, yet the outside pause keeps the loop paused and the
    // executor idle until unpause.
    _clock->advance(SyncPalWorker::retryMaxBackOff);
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(_loop->isPaused());
    EXPECT_EQ(executor->runs(), 1);
    _loop->unpause();
    EXPECT_TRUE(eventually([&] { return executor->runs() >= 2 && cycleCompleted(); }));
}

// Whoever ends a pause, the loop itself after its delay or a resume asked from outside, stale upload sessions are
// cancelled before the sync goes on; a stop leaves them to the next start.
TEST_F(SyncPalWorkerTest, EveryResumeCancelsStaleUploadSessionsAndAStopDoesNot) {
    const std::string cancel = "cancelStaleUploadSessions";
    auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::NetworkError, ExitCause::Unknown);
    startCycle();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    // None while the first pause lasts, since cancelling happens when a pause ends, not when it
    // starts.
    EXPECT_EQ(_host->count(cancel), 0);

    _clock->advance(SyncPalWorker::retryFirstBackOff);
    ASSERT_TRUE(eventually([&] { return executor->runs() >= 2 && cycleCompleted(); }));
    EXPECT_EQ(_host->count(cancel), 1) << "the loop's own resume";

    _loop->pause();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    _loop->unpause();
    ASSERT_TRUE(eventually([&] { return !_loop->isPaused(); }));
    EXPECT_EQ(_host->count(cancel), 2) << "a resume asked from outside";

    _loop->pause();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    // The third pause ends by stop instead of a resume, and the count stays at two.
    _loop->stop();
    _loop->waitForExit();
    EXPECT_EQ(_host->count(cancel), 2) << "a stop";
}

TEST_F(SyncPalWorkerTest, StopDuringAnyStepJoinsEveryThread) {
    // Each listed worker is held mid-run in turn. RemoteUpdateTree is not held itself but is
    // checked to be stopped in every round.
    const SyncStepWorker workers[] = {SyncStepWorker::ComputeFSOperation,
                                      SyncStepWorker::LocalUpdateTree,
                                      SyncStepWorker::PlatformInconsistencyChecker,
                                      SyncStepWorker::ConflictFinder,
                                      SyncStepWorker::OperationGenerator,
                                      SyncStepWorker::OperationSorter,
                                      SyncStepWorker::Executor};
    for (const auto which : workers) {
        SCOPED_TRACE(toInt(which));
        auto host = std::make_shared<FakeLoopHost>();
        // A new host per worker, sharing the fixture's clock, which never moves here.
        auto loop = makeLoop(host, _clock);
        host->worker(which)->queue(ExitCode::Ok, ExitCause::Unknown, true);
        host->snapshotChanged = true;
        loop->start();
        ASSERT_TRUE(eventually([&] { return host->worker(which)->holding(); }));

        // A stop during a held run still ends the loop with Ok. The held worker, the remote update
        // tree worker and both observers no longer run.
        loop->stop();
        loop->waitForExit();
        EXPECT_EQ(loop->exitCode(), ExitCode::Ok);
        EXPECT_FALSE(host->worker(which)->isRunning());
        EXPECT_FALSE(host->worker(SyncStepWorker::RemoteUpdateTree)->isRunning());
        EXPECT_FALSE(host->fakeObserver(ReplicaSide::Local)->isRunning());
        EXPECT_FALSE(host->fakeObserver(ReplicaSide::Remote)->isRunning());
    }
}

TEST_F(SyncPalWorkerTest, StopOnAPausedLoopResumesItAndEndsWithOk) {
    startCycle();
    ASSERT_TRUE(eventually([&] { return cycleCompleted(); }));
    _loop->pause();
    ASSERT_TRUE(eventually([&] { return _loop->isPaused(); }));
    // The stop resumes the paused loop so its thread can end. It exits with Ok and is no longer
    // paused.
    _loop->stop();
    _loop->waitForExit();
    EXPECT_EQ(_loop->exitCode(), ExitCode::Ok);
    EXPECT_FALSE(_loop->isPaused());
}

TEST_F(SyncPalWorkerTest, AnObserverThatKeepsFailingIsRestartedWithABackOff) {
    auto observer = _host->fakeObserver(ReplicaSide::Local);
    // Three queued failures, so each restart of the observer fails again and the back-off keeps
    // growing.
    for (int i = 0; i < 3; ++i) observer->queue(ExitCode::DataError, ExitCause::Unknown);
    _loop->start();
    ASSERT_TRUE(eventually([&] { return observer->runs() == 1 && !observer->isRunning(); }));
    idleTurns();
    EXPECT_EQ(observer->runs(), 1);

    // Worked numbers, with first delay B. The first restart comes after B. The second needs 2B, so
    // the run count stays at two after one more B and reaches three only after the next B.
    _clock->advance(SyncPalWorker::observerFirstBackOff);
    ASSERT_TRUE(eventually([&] { return observer->runs() == 2 && !observer->isRunning(); }));
    idleTurns();                                          // the loop has seen the second end
    _clock->advance(SyncPalWorker::observerFirstBackOff); // half of the second delay
    idleTurns();
    EXPECT_EQ(observer->runs(), 2);
    _clock->advance(SyncPalWorker::observerFirstBackOff);
    ASSERT_TRUE(eventually([&] { return observer->runs() == 3; }));
    EXPECT_TRUE(_loop->isRunning());
}

struct ObserverEndCase {
        ExitCode code;
        ExitCause cause;
        LoopNext next;
};

// Observer endings differ from step endings. BackError with DriveAccessError stops the loop here,
// where a step ending with it restarts the loop.
TEST(SyncPalWorkerObserverEndTest, EachObserverEndingLeadsToItsNextState) {
    const ObserverEndCase cases[] = {
            {ExitCode::InvalidToken, ExitCause::Unknown, LoopNext::Stop},
            {ExitCode::Unknown, ExitCause::Unknown, LoopNext::Stop},
            {ExitCode::FatalError, ExitCause::Unknown, LoopNext::Stop},
            {ExitCode::BackError, ExitCause::DriveAccessError, LoopNext::Stop},
            {ExitCode::NetworkError, ExitCause::Unknown, LoopNext::Pause},
            {ExitCode::RateLimited, ExitCause::Unknown, LoopNext::Pause},
            {ExitCode::SystemError, ExitCause::SyncDirAccessError, LoopNext::Pause},
            {ExitCode::DataError, ExitCause::Unknown, LoopNext::Restart},
            {ExitCode::BackError, ExitCause::NotFound, LoopNext::Restart},
            {ExitCode::OperationCanceled, ExitCause::Unknown, LoopNext::Restart},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toStringWithCode(c.code) + " " + toStringWithCode(c.cause) + " -> " + toText(c.next));
        auto clock = std::make_shared<ManualClock>();
        auto host = std::make_shared<FakeLoopHost>();
        auto loop = makeLoop(host, clock);
        auto observer = host->fakeObserver(ReplicaSide::Remote);
        observer->queue(c.code, c.cause);
        loop->start();
        switch (c.next) {
            case LoopNext::Stop:
                EXPECT_TRUE(eventually([&] { return !loop->isRunning(); }));
                loop->waitForExit();
                EXPECT_EQ(loop->exitCode(), ExitCode::Ok); // the observer's own record tells the user
                EXPECT_TRUE(host->errors().empty());
                break;
            case LoopNext::Pause:
                EXPECT_TRUE(eventually([&] { return loop->isPaused(); }));
                break;
            case LoopNext::Restart:
                EXPECT_TRUE(eventually([&] { return observer->runs() == 1 && !observer->isRunning(); }));
                {
                    const int start = host->idleChecks; // the loop has seen the end
                    EXPECT_TRUE(eventually([&] { return host->idleChecks >= start + 3; }));
                }
                // One first back-off delay then starts the observer a second time, and the loop
                // keeps running.
                clock->advance(SyncPalWorker::observerFirstBackOff);
                EXPECT_TRUE(eventually([&] { return observer->runs() == 2 && observer->isRunning(); }));
                EXPECT_TRUE(loop->isRunning());
                break;
            case LoopNext::Continue:
                break;
        }
        loop->stop();
        loop->waitForExit();
    }
}

// A folder failure of an observer while a pause is asked but not yet reached stops the loop with
// Ok, where the same failure without a pause request pauses it.
TEST_F(SyncPalWorkerTest, AnObserverFailingWithTheFolderWhileAPauseIsAskedStopsTheSync) {
    auto observer = _host->fakeObserver(ReplicaSide::Local);
    auto sorter = _host->worker(SyncStepWorker::OperationSorter);
    sorter->queue(ExitCode::Ok, ExitCause::Unknown, true);
    startCycle();
    ASSERT_TRUE(eventually([&] { return sorter->holding(); }));
    _loop->pause(); // asked, not yet reached
    // Ends the local observer's running turn with the given code and cause.
    observer->release(ExitCode::SystemError, ExitCause::SyncDirAccessError);
    ASSERT_TRUE(eventually([&] { return !_loop->isRunning(); }));
    EXPECT_EQ(_loop->exitCode(), ExitCode::Ok);
}

// Worked numbers. The first refresh comes at start. After advancing 1s, exactly one second has
// passed and nothing happens. After another 1s, two seconds have passed and the second refresh
// comes.
TEST_F(SyncPalWorkerTest, EstimatesAreRefreshedWhenMoreThanASecondPassed) {
    _loop->start();
    ASSERT_TRUE(eventually([&] { return _host->count("updateEstimates") == 1; }));
    idleTurns();
    EXPECT_EQ(_host->count("updateEstimates"), 1);
    _clock->advance(1s);
    idleTurns();
    EXPECT_EQ(_host->count("updateEstimates"), 1); // one whole second is not more than one
    _clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return _host->count("updateEstimates") == 2; }));
}

TEST(SyncPalWorkerClassTest, PauseAndUnpauseOfALoopThatDoesNotRunChangeNothing) {
    auto host = std::make_shared<FakeLoopHost>();
    // Built directly and never started. Pause and unpause leave no pause request, no paused state
    // and no restart asked of the host.
    SyncPalWorker loop(host, "Main", "MAIN");
    loop.pause();
    loop.unpause();
    EXPECT_FALSE(loop.pauseAsked());
    EXPECT_FALSE(loop.isPaused());
    EXPECT_FALSE(host->restart);
}

// A wake signal whose waits last an hour unless notified, with a hook run on the loop's thread just before it
// waits: there a test makes an event happen after the loop looked and before it waits.
class HookedWakeSignal : public WakeSignal {
    public:
        // Whatever wait the loop asks for becomes an hour, so a missed notification shows as an
        // eventually() that gives up.
        bool waitFor(std::chrono::milliseconds) override {
            if (beforeWait) beforeWait();
            return WakeSignal::waitFor(std::chrono::hours(1));
        }
        std::function<void()> beforeWait;
};

// Nothing but notifications moves this loop: one that is missed leaves it waiting for an hour.
class SyncPalWorkerWakeTest : public ::testing::Test {
    protected:
        // The hook is cleared only after the loop's thread has exited, since that thread may still
        // be calling it.
        void TearDown() override {
            _loop->stop();
            _loop->waitForExit();
            // The hook holds the host's workers, which hold the signal.
            _signal->beforeWait = nullptr;
        }
        bool cycleCompleted() const {
            // Returns the result of eventually, so these tests can EXPECT on it rather than
            // assert.
            return eventually([&] { return _host->count("setSyncHasFullyCompleted") == 1 && _loop->step() == SyncStep::Idle; });
        }

        std::shared_ptr<FakeLoopHost> _host = std::make_shared<FakeLoopHost>();
        std::shared_ptr<HookedWakeSignal> _signal = std::make_shared<HookedWakeSignal>();
        // Members are set up in declaration order, so _host and _signal exist before makeLoop
        // receives them.
        std::shared_ptr<SyncPalWorker> _loop = makeLoop(_host, std::make_shared<ManualClock>(), _signal);
};

TEST_F(SyncPalWorkerWakeTest, AStepWorkerEndingJustBeforeTheLoopWaitsIsSeen) {
    const auto executor = _host->worker(SyncStepWorker::Executor);
    executor->queue(ExitCode::Ok, ExitCause::Unknown, true);
    // The hook runs before every wait and acts only while the executor runs. It waits until the
    // release took effect, so the executor's end falls between the loop's look and its wait.
    _signal->beforeWait = [executor] {
        // The loop found the executor running; it ends now, before the loop waits for it.
        if (!executor->isRunning()) return;
        ASSERT_TRUE(eventually([&] { return executor->holding(); }));
        executor->release();
        ASSERT_TRUE(eventually([&] { return !executor->isRunning(); }));
    };
    _host->snapshotChanged = true;
    _loop->start();
    // The cycle completes only if the executor's ending woke the loop out of its hour-long wait.
    EXPECT_TRUE(cycleCompleted());
    EXPECT_EQ(executor->runs(), 1);
}

TEST_F(SyncPalWorkerWakeTest, AnObserverGettingReadyJustBeforeTheLoopWaitsIsSeen) {
    const auto observer = _host->fakeObserver(ReplicaSide::Local);
    // The host reports the local observer as still updating, so the loop finds it busy before its
    // first wait.
    _host->localObserverUpdating = true;
    _signal->beforeWait = [this, observer] {
        // The loop found the observer busy; its quiet period ends now, before the loop waits, and it says so.
        if (_host->localObserverUpdating.exchange(false)) observer->notifyLoop();
    };
    _host->snapshotChanged = true;
    _loop->start();
    // Completion shows that the observer's notifyLoop reached a loop that was about to wait.
    EXPECT_TRUE(cycleCompleted());
}

} // namespace
} // namespace ZYN::test
