#pragma once

#include "libsyncengine/worker_base/isyncworker.h"
#include "libsyncengine/worker_base/syncclock.h"
#include "libsyncengine/syncpal/syncloophost.h"
#include "libsyncengine/worker_base/wakesignal.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ZYN {

class SharedObject;

// How the loop reacts to a worker's end, from its exit code and cause.
enum class WorkerEndClass : int32_t { Success, Pause, Restart, Stop };

// The sync loop of one sync (its "Main" worker). On its own thread it starts and watches the two file-system
// observers, steps the sync through its phases with at most two step workers per step, and decides from their
// exit codes whether the sync goes on, pauses, restarts its cycle or stops. A pause it takes for a failure of the
// network, the service or the sync folder ends by itself once its cause is gone; one asked from outside does not.
// Owned by the sync orchestrator, which starts, pauses, resumes and stops it from its own thread; the loop
// owns none of the workers it drives. The pause flags, the step and the pause time are atomic. The loop waits
// only on its wake signal, which the workers it starts notify when they end (observers also when they become
// ready for a cycle) and stop, pause, unpause and wakeUp notify; a step that ended leads straight to the next.
// _resetThreadMutex guards the thread object of the placeholder-state reset, which runs beside the loop and is
// joined by stop().
class SyncPalWorker : public ISyncWorker {
    public:
        SyncPalWorker(std::shared_ptr<SyncLoopHost> host, const std::string &name, const std::string &shortName,
                      std::chrono::seconds startDelay = std::chrono::seconds(0),
                      std::shared_ptr<SyncClock> clock = SyncClock::system(),
                      std::shared_ptr<WakeSignal> wakeSignal = std::make_shared<WakeSignal>());
        ~SyncPalWorker() override;

        // Asks the loop to end (a paused loop resumes first) and joins the placeholder-state reset.
        void stop() override;
        // Takes effect when the loop reaches Idle or Propagation2.
        void pause();
        // Resumes a paused or pausing loop and asks for one more cycle. A pause caused by rate limiting lasts at
        // least its back-off.
        void unpause();
        // Lets the loop look at its workers and flags at once rather than at its next tick.
        void wakeUp();

        SyncStep step() const { return _step; }
        std::chrono::steady_clock::time_point pauseTime() const { return _pauseTime; }
        bool isPaused() const { return _isPaused; }
        bool pauseAsked() const { return _pauseAsked; }

        static WorkerEndClass endClass(ExitCode code, ExitCause cause, bool isObserver);

        // Placeholder repair at start (virtual-file modes only); runs on a thread of its own.
        void resetVfsFilesStatus();
        // The item is still exactly what the sync database recorded; localNodeId is set once its stat was read.
        [[nodiscard]] bool isLocalItemInSyncWithDb(const SyncPath &path, std::optional<NodeId> &localNodeId) const;
        // Re-reads the local node ids after the sync folder got a new identity; false leaves the stored id alone.
        [[nodiscard]] bool tryToFixDbNodeIdsAfterSyncDirChange();

        // A step worker rate-limited by the service pauses the sync this long, doubled on each repeat.
        static constexpr std::chrono::seconds rateLimitFirstBackOff{60};
        static constexpr std::chrono::seconds rateLimitMaxBackOff{1800};
        // A pause the loop took for a network or service failure ends by itself after this delay, doubled on each
        // repeat; a pause for a lost sync folder ends once the folder is back, looked for after the same delay and
        // then at each interval. A run at least as long as the longest delay starts the count again.
        static constexpr std::chrono::seconds retryFirstBackOff{5};
        static constexpr std::chrono::seconds retryMaxBackOff{60};
        static constexpr std::chrono::seconds syncFolderCheckInterval{1};
        // An observer that ended on its own is started again after this delay, doubled on each repeat; a run at
        // least as long as the longest delay counts as healthy and starts the count again.
        static constexpr std::chrono::seconds observerFirstBackOff{1};
        static constexpr std::chrono::seconds observerMaxBackOff{300};

    protected:
        void execute() override;

    private:
        // Why the loop paused itself. A pause asked from outside has none and lasts until a resume.
        enum class PauseCause : int32_t { None, RateLimit, Service, SyncFolder };
        using WorkerSlots = std::array<std::shared_ptr<ISyncWorker>, 2>;
        using SharedObjectSlots = std::array<std::shared_ptr<SharedObject>, 2>;

        // What the loop keeps on its own thread for one run.
        struct LoopState {
                std::array<std::shared_ptr<ISyncWorker>, 2> observers; // 0 local, 1 remote
                std::array<bool, 2> observerStarted{false, false};
                std::array<std::chrono::steady_clock::time_point, 2> observerStartTime{};
                std::array<std::chrono::steady_clock::time_point, 2> observerRestartAt{};
                std::array<int, 2> observerFailures{0, 0};
                WorkerSlots workers;
                SharedObjectSlots sharedObjects;
                bool stepStarted = false;
                int64_t lastEstimateRefresh = 0;                   // whole seconds since the epoch
                std::chrono::steady_clock::time_point idleSince{}; // the last return to Idle, real time
        };

        // Loop turns (syncpalworker.cpp).
        std::optional<ExitCode> runLoop(LoopState &state);
        std::optional<ExitCode> checkObservers(LoopState &state);
        std::optional<ExitCode> judgeObserverEnd(LoopState &state, int index, bool &endTurn);
        void waitWhilePaused();
        void refreshEstimates(LoopState &state);
        std::optional<ExitCode> judgeStep(LoopState &state);
        std::optional<ExitCode> abortStep(LoopState &state, WorkerEndClass endClass, PauseCause cause);
        ExitCode stopEnding(const LoopState &state);
        void startStep(LoopState &state);
        void stopAndWaitForExitOfAllWorkers(LoopState &state);
        void stopAndWaitForStepWorkers(LoopState &state);
        static PauseCause pauseCause(ExitCode code);
        PauseCause stepPauseCause(const LoopState &state);
        // Pauses for a worker's failure; the pause ends by itself once its cause is gone.
        void pauseItself(PauseCause cause);
        [[nodiscard]] bool resumeDue();
        void waitForWake(std::chrono::milliseconds timeout);
        void startWorker(const std::shared_ptr<ISyncWorker> &worker);
        bool waitedBeforeRetry(const LoopState &state);
        std::chrono::steady_clock::duration observerBackOff(LoopState &state, int index);

        // Step set-up and the choice of the next step (syncpalworker_step.cpp).
        void initStep(SyncStep step, WorkerSlots &workers, SharedObjectSlots &sharedObjects);
        void initStepFirst(WorkerSlots &workers, SharedObjectSlots &sharedObjects, bool reset);
        SyncStep nextStep() const;

        void joinResetThread();

        std::shared_ptr<SyncLoopHost> _host;
        std::shared_ptr<SyncClock> _clock;

        std::atomic<SyncStep> _step{SyncStep::Idle};
        std::atomic<std::chrono::steady_clock::time_point> _pauseTime{};
        std::atomic<bool> _pauseAsked{false};
        std::atomic<bool> _unpauseAsked{false};
        std::atomic<bool> _isPaused{false};
        // The current pause was the loop's own answer to a failure: it ends by itself (see resumeDue).
        std::atomic<PauseCause> _pauseCause{PauseCause::None};

        // Read and written on the loop's thread only.
        bool _cycleFoundWork = false; // the cycle under way had conflicts or operations
        std::chrono::steady_clock::time_point _resumeNotBefore{};
        std::chrono::steady_clock::time_point _lastResume{};
        std::chrono::seconds _rateLimitBackOff = rateLimitFirstBackOff;
        std::chrono::seconds _retryBackOff = retryFirstBackOff;

        const std::shared_ptr<WakeSignal> _wakeSignal;

        std::mutex _resetThreadMutex; // guards _resetVfsStatusThread
        std::unique_ptr<std::thread> _resetVfsStatusThread;
};

} // namespace ZYN
