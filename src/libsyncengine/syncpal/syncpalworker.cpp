#include "libsyncengine/syncpal/syncpalworker.h"
#include "libsyncengine/worker_base/sharedobject.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <algorithm>

namespace ZYN {

namespace {

// The longest the loop waits without a notification: the observers' restart back-off, the rate-limit back-off,
// the estimates and a local observer's end of hold are looked at on these ticks; everything else wakes it.
constexpr std::chrono::milliseconds loopTick(100);
constexpr std::chrono::milliseconds pausedTick(200);

std::string stepText(SyncStep step) {
    return "<" + toString(step) + ">";
}

} // namespace

SyncPalWorker::SyncPalWorker(std::shared_ptr<SyncLoopHost> host, const std::string &name, const std::string &shortName,
                             std::chrono::seconds startDelay, std::shared_ptr<SyncClock> clock,
                             std::shared_ptr<WakeSignal> wakeSignal) :
    ISyncWorker(host, name, shortName, startDelay),
    _host(std::move(host)),
    _clock(std::move(clock)),
    _wakeSignal(std::move(wakeSignal)) {}

SyncPalWorker::~SyncPalWorker() {
    // The base destructor can no longer reach this class's stop(): stop and join here.
    if (isRunning()) stop();
    waitForExit();
    joinResetThread();
}

WorkerEndClass SyncPalWorker::endClass(ExitCode code, ExitCause cause, bool isObserver) {
    switch (code) {
        case ExitCode::Ok:
        case ExitCode::TokenRefreshed:
            return WorkerEndClass::Success;
        case ExitCode::NetworkError:
        case ExitCode::InvalidOperation:
        case ExitCode::RateLimited: // with a back-off, see pauseItself
            return WorkerEndClass::Pause;
        case ExitCode::BackError:
            if (cause == ExitCause::HttpErr || cause == ExitCause::FullListParsingError || cause == ExitCause::Http5xx ||
                cause == ExitCause::MissingReplyData)
                return WorkerEndClass::Pause;
            // Only an observer can lose access to the drive for good; a step worker's back-end error restarts.
            if (isObserver && cause == ExitCause::DriveAccessError) return WorkerEndClass::Stop;
            return WorkerEndClass::Restart;
        case ExitCode::SystemError:
            if (cause == ExitCause::SyncDirAccessError || cause == ExitCause::SyncDirDiskMissing) return WorkerEndClass::Pause;
            return WorkerEndClass::Stop;
        case ExitCode::DataError:
        case ExitCode::LogicError:
        case ExitCode::OperationCanceled: // cancelled without our asking: start the cycle again
            return WorkerEndClass::Restart;
        case ExitCode::DbError:
        case ExitCode::UpdateRequired:
        case ExitCode::InvalidSync:
        case ExitCode::InvalidToken:
        case ExitCode::Unknown: // an unexplained end must not leave the sync waiting for ever
        case ExitCode::FatalError:
        case ExitCode::LogUploadFailed:
        case ExitCode::UpdateFailed:
            return WorkerEndClass::Stop;
    }
    return WorkerEndClass::Stop;
}

void SyncPalWorker::stop() {
    _pauseAsked = false;
    _unpauseAsked = true;
    ISyncWorker::stop();
    wakeUp();
    joinResetThread();
}

void SyncPalWorker::pause() {
    if (!isRunning()) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " is not running");
        return;
    }
    _pauseTime = _clock->steadyNow();
    _pauseCause = PauseCause::None; // a pause asked from outside lasts until a resume
    if (_isPaused || _pauseAsked) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " is already paused");
        return;
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " pause");
    _pauseAsked = true;
    _unpauseAsked = false;
    wakeUp();
}

void SyncPalWorker::unpause() {
    if (!isRunning()) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " is not running");
        return;
    }
    if ((!_isPaused && !_pauseAsked) || _unpauseAsked) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " is already unpaused");
        return;
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << name() << " unpause");
    _pauseAsked = false;
    _unpauseAsked = true;
    if (_host) _host->setRestart(true);
    wakeUp();
}

void SyncPalWorker::wakeUp() {
    _wakeSignal->notify();
}

void SyncPalWorker::execute() {
    LOG_SYNCPAL_INFO(_logger, "Worker " << name() << " started");
    if (_host && _host->vfsMode() != VirtualFileMode::Off) {
        joinResetThread(); // a reset of an earlier run that nobody stopped
        const std::scoped_lock lock(_resetThreadMutex);
        _resetVfsStatusThread = std::make_unique<std::thread>(&SyncPalWorker::resetVfsFilesStatus, this);
    }

    bool interrupted = false;
    waitForStartDelay(interrupted);
    if (interrupted) {
        setDone(ExitCode::Ok);
        return;
    }

    LOG_SYNCPAL_DEBUG(_logger, "Start sync loop");
    LoopState state;
    if (_host) {
        state.observers = {_host->observer(ReplicaSide::Local), _host->observer(ReplicaSide::Remote)};
    }
    _rateLimitBackOff = rateLimitFirstBackOff;
    _retryBackOff = retryFirstBackOff;
    std::optional<ExitCode> ending;
    while (!ending) ending = runLoop(state);

    LOG_SYNCPAL_INFO(_logger, "Worker " << name() << " stopped");
    setDone(*ending);
}

// One turn; an ending ends the loop.
std::optional<ExitCode> SyncPalWorker::runLoop(LoopState &state) {
    if (auto ending = checkObservers(state)) return ending;

    if (stopAsked()) {
        stopAndWaitForExitOfAllWorkers(state);
        return ExitCode::Ok;
    }

    waitWhilePaused();
    if (stopAsked()) return std::nullopt; // the next turn stops

    refreshEstimates(state);

    if (state.stepStarted) return judgeStep(state);
    startStep(state);
    return std::nullopt;
}

std::optional<ExitCode> SyncPalWorker::checkObservers(LoopState &state) {
    for (int index = 0; index < 2; ++index) {
        const auto &observer = state.observers[index];
        if (!observer || observer->isRunning()) continue;

        if (state.observerStarted[index]) {
            bool endTurn = false;
            if (auto ending = judgeObserverEnd(state, index, endTurn)) return ending;
            if (endTurn) return std::nullopt;
            continue;
        }
        if (_pauseAsked || _clock->steadyNow() < state.observerRestartAt[index]) continue;
        LOG_SYNCPAL_DEBUG(_logger, "Start FSO worker " << index);
        state.observerStarted[index] = true;
        state.observerStartTime[index] = _clock->steadyNow();
        startWorker(observer);
    }
    return std::nullopt;
}

// An observer that was started has ended: pause, repair, stop, or start it again later.
std::optional<ExitCode> SyncPalWorker::judgeObserverEnd(LoopState &state, int index, bool &endTurn) {
    const auto &observer = state.observers[index];
    LOG_SYNCPAL_DEBUG(_logger, "Stop FSO worker " << index);
    state.observerStarted[index] = false;
    observer->stop();
    observer->waitForExit();
    const ExitCode code = observer->exitCode();
    const ExitCause cause = observer->exitCause();
    const WorkerEndClass endClass = SyncPalWorker::endClass(code, cause, true);

    if (endClass == WorkerEndClass::Pause && !_pauseAsked) {
        pauseItself(pauseCause(code));
        return std::nullopt;
    }
    if (code == ExitCode::DataError && cause == ExitCause::SyncDirChanged) {
        if (tryToFixDbNodeIdsAfterSyncDirChange()) {
            endTurn = true; // the other observer waits for the next turn
            return std::nullopt;
        }
        LOG_SYNCPAL_INFO(_logger,
                         "Sync dir changed and we are unable to automaticaly fix syncDb, stopping all workers and exiting");
        stopAndWaitForExitOfAllWorkers(state);
        setExitCause(ExitCause::SyncDirChanged);
        return ExitCode::DataError;
    }
    if (endClass == WorkerEndClass::Stop || (endClass == WorkerEndClass::Pause && code == ExitCode::SystemError)) {
        if (!stopAsked()) stop(); // the next check of this turn ends the loop
        return std::nullopt;
    }
    // Anything else: start it again, later each time it keeps failing.
    state.observerRestartAt[index] = _clock->steadyNow() + observerBackOff(state, index);
    return std::nullopt;
}

std::chrono::steady_clock::duration SyncPalWorker::observerBackOff(LoopState &state, int index) {
    const auto now = _clock->steadyNow();
    if (now - state.observerStartTime[index] >= observerMaxBackOff) state.observerFailures[index] = 0;
    const int failures = std::min(state.observerFailures[index]++, 16);
    const auto delay = observerFirstBackOff * (int64_t{1} << failures);
    return std::min<std::chrono::steady_clock::duration>(delay, observerMaxBackOff);
}

void SyncPalWorker::waitWhilePaused() {
    while ((_pauseAsked || _isPaused) && (_step == SyncStep::Idle || _step == SyncStep::Propagation2)) {
        if (!_isPaused) {
            _pauseAsked = false;
            _isPaused = true;
            LOG_SYNCPAL_INFO(_logger, "***** Pause");
        }
        waitForWake(pausedTick);

        if (!resumeDue()) continue;
        if (_pauseCause != PauseCause::None && !_unpauseAsked && _host) _host->setRestart(true); // as a resume would
        // Whoever ended the pause: an upload it interrupted may still be open on the service. A stop leaves it to the
        // next start.
        if (_host && !stopAsked()) _host->cancelStaleUploadSessions();
        _pauseCause = PauseCause::None;
        _unpauseAsked = false;
        _isPaused = false;
        _lastResume = _clock->steadyNow();
        LOG_SYNCPAL_INFO(_logger, "***** Resume");
    }
}

// Called at each tick of a pause. A pause of the loop's own waits for its delay and, for the sync folder, for the
// folder to be there again; whether it is the same folder is the local observer's check once it runs again.
bool SyncPalWorker::resumeDue() {
    if (stopAsked()) return true;
    const auto now = _clock->steadyNow();
    const PauseCause cause = _pauseCause;
    if (cause == PauseCause::RateLimit) return now >= _resumeNotBefore; // a resume asked earlier waits too
    if (_unpauseAsked) return true;
    if (cause == PauseCause::None || now < _resumeNotBefore) return false;
    if (cause == PauseCause::SyncFolder) {
        ItemType itemType;
        const bool present = _host && IoHelper::getItemType(_host->localPath(), itemType) &&
                             itemType.ioError == IoError::Success && itemType.nodeType == NodeType::Directory;
        if (!present) {
            _resumeNotBefore = now + syncFolderCheckInterval;
            return false;
        }
        LOG_SYNCPAL_INFO(_logger, "The sync folder is back");
    }
    return true;
}

SyncPalWorker::PauseCause SyncPalWorker::pauseCause(ExitCode code) {
    if (code == ExitCode::RateLimited) return PauseCause::RateLimit;
    if (code == ExitCode::SystemError) return PauseCause::SyncFolder; // the only system errors of the pause class
    return PauseCause::Service;
}

void SyncPalWorker::pauseItself(PauseCause cause) {
    if (_pauseAsked || _isPaused) {
        pause(); // a pause asked from outside stays one
        return;
    }
    pause();
    const auto now = _clock->steadyNow();
    if (cause == PauseCause::RateLimit) {
        _resumeNotBefore = now + _rateLimitBackOff;
        _rateLimitBackOff = std::min(_rateLimitBackOff * 2, rateLimitMaxBackOff);
    } else {
        if (now - _lastResume >= retryMaxBackOff) _retryBackOff = retryFirstBackOff; // healthy since the last resume
        _resumeNotBefore = now + _retryBackOff;
        _retryBackOff = std::min(_retryBackOff * 2, retryMaxBackOff);
    }
    _pauseCause = cause;
}

void SyncPalWorker::refreshEstimates(LoopState &state) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(_clock->systemNow().time_since_epoch()).count();
    if (now <= state.lastEstimateRefresh + 1) return;
    if (_host) _host->updateEstimates();
    state.lastEstimateRefresh = now;
}

std::optional<ExitCode> SyncPalWorker::judgeStep(LoopState &state) {
    // A running worker reads Unknown: judge only the workers that ended, after joining them.
    bool running = false;
    std::optional<WorkerEndClass> worst;
    for (const auto &worker : state.workers) {
        if (!worker) continue;
        if (worker->isRunning()) {
            running = true;
            continue;
        }
        worker->waitForExit();
        const WorkerEndClass endClass = SyncPalWorker::endClass(worker->exitCode(), worker->exitCause(), false);
        if (endClass == WorkerEndClass::Success) continue;
        // Pause before restart before stop, whichever slot it comes from.
        if (!worst || static_cast<int>(endClass) < static_cast<int>(*worst)) worst = endClass;
    }

    if (worst) return abortStep(state, *worst, stepPauseCause(state));
    if (running) {
        waitForWake(loopTick); // until a worker ends
        return std::nullopt;
    }

    const SyncStep next = nextStep();
    if (next == _step) {
        waitForWake(loopTick); // Idle: until an observer is ready or something changed
        return std::nullopt;
    }
    if (_step == SyncStep::Idle && waitedBeforeRetry(state)) return std::nullopt;
    LOG_SYNCPAL_INFO(_logger, "***** Step " << stepText(_step) << " has finished");
    for (const auto &worker : state.workers) {
        if (worker) worker->waitForExit();
    }
    initStep(next, state.workers, state.sharedObjects);
    if (next == SyncStep::Idle) state.idleSince = std::chrono::steady_clock::now();
    state.stepStarted = false; // the next turn starts it at once
    return std::nullopt;
}

// A cycle asked for by the restart flag alone (no snapshot changed) retries what the last one could not finish:
// it starts a tick after the loop came back to Idle, so that a failure retried on every cycle does not spin.
// Real time, as the loop's waits are.
bool SyncPalWorker::waitedBeforeRetry(const LoopState &state) {
    if (!_host || _host->snapshotUpdated(ReplicaSide::Local) || _host->snapshotUpdated(ReplicaSide::Remote)) return false;
    const auto left = state.idleSince + loopTick - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    waitForWake(std::chrono::ceil<std::chrono::milliseconds>(left));
    return true;
}

// Rate limiting first (its back-off is the longest), then the sync folder, then the service.
SyncPalWorker::PauseCause SyncPalWorker::stepPauseCause(const LoopState &state) {
    PauseCause cause = PauseCause::Service;
    for (const auto &worker : state.workers) {
        if (!worker || worker->isRunning()) continue;
        if (endClass(worker->exitCode(), worker->exitCause(), false) != WorkerEndClass::Pause) continue;
        const PauseCause workerCause = pauseCause(worker->exitCode());
        if (workerCause == PauseCause::RateLimit || cause == PauseCause::Service) cause = workerCause;
    }
    return cause;
}

std::optional<ExitCode> SyncPalWorker::abortStep(LoopState &state, WorkerEndClass endClass, PauseCause cause) {
    LOG_SYNCPAL_INFO(_logger, "***** Step " << stepText(_step) << " has aborted");
    switch (endClass) {
        case WorkerEndClass::Success:
            return std::nullopt;
        case WorkerEndClass::Pause:
            stopAndWaitForStepWorkers(state);
            state.stepStarted = false;
            pauseItself(cause);
            return std::nullopt;
        case WorkerEndClass::Restart:
            stopAndWaitForStepWorkers(state);
            if (_host) _host->tryToInvalidateSnapshots();
            // The mark stays set: the empty Idle step counts as already running.
            initStepFirst(state.workers, state.sharedObjects, true);
            state.idleSince = std::chrono::steady_clock::now();
            return std::nullopt;
        case WorkerEndClass::Stop:
            stopAndWaitForExitOfAllWorkers(state);
            return stopEnding(state);
    }
    return std::nullopt;
}

// The loop's own ending after a step worker's failure of the stop class.
ExitCode SyncPalWorker::stopEnding(const LoopState &state) {
    const auto endedWith = [&state](ExitCode code, std::initializer_list<ExitCause> causes) {
        return std::any_of(state.workers.begin(), state.workers.end(), [&](const auto &worker) {
            return worker && worker->exitCode() == code &&
                   (causes.size() == 0 || std::find(causes.begin(), causes.end(), worker->exitCause()) != causes.end());
        });
    };
    // The worker's own error record already tells the user about the folder or the disk.
    if (endedWith(ExitCode::SystemError, {ExitCause::SyncDirAccessError, ExitCause::SyncDirDiskMissing,
                                          ExitCause::FileAccessError, ExitCause::NotEnoughDiskSpace}))
        return ExitCode::Ok;
    if (endedWith(ExitCode::UpdateRequired, {})) return ExitCode::UpdateRequired;
    setExitCause(ExitCause::WorkerExited);
    return ExitCode::FatalError;
}

void SyncPalWorker::startStep(LoopState &state) {
    LOG_SYNCPAL_INFO(_logger, "***** Step " << stepText(_step) << " start");
    state.stepStarted = true;
    for (size_t slot = 0; slot < state.workers.size(); ++slot) {
        if (state.sharedObjects[slot]) state.sharedObjects[slot]->setUpdated(false);
        if (state.workers[slot]) startWorker(state.workers[slot]);
    }
    // No wait here: the next turn judges the workers, and waits only while one still runs.
}

// The worker's end (and an observer's readiness) wakes the loop.
void SyncPalWorker::startWorker(const std::shared_ptr<ISyncWorker> &worker) {
    worker->setWakeSignal(_wakeSignal);
    worker->start();
}

void SyncPalWorker::stopAndWaitForExitOfAllWorkers(LoopState &state) {
    LOG_SYNCPAL_INFO(_logger, "***** Stop");
    for (const auto &observer : state.observers) {
        if (observer) observer->stop();
    }
    for (const auto &worker : state.workers) {
        if (worker) worker->stop();
    }
    for (const auto &observer : state.observers) {
        if (observer) observer->waitForExit();
    }
    for (const auto &worker : state.workers) {
        if (worker) worker->waitForExit();
    }
    LOG_SYNCPAL_INFO(_logger, "***** Stop done");
}

void SyncPalWorker::stopAndWaitForStepWorkers(LoopState &state) {
    for (const auto &worker : state.workers) {
        if (worker) worker->stop();
    }
    for (const auto &worker : state.workers) {
        if (worker) worker->waitForExit();
    }
}

void SyncPalWorker::waitForWake(std::chrono::milliseconds timeout) {
    (void)_wakeSignal->waitFor(timeout); // woken or not, the caller reads every flag again
}

void SyncPalWorker::joinResetThread() {
    const std::scoped_lock lock(_resetThreadMutex);
    if (_resetVfsStatusThread && _resetVfsStatusThread->joinable()) _resetVfsStatusThread->join();
}

} // namespace ZYN
