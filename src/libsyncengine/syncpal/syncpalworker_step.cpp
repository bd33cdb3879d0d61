// The step set-up of the sync loop, with its performance traces, and the choice of the next step.
#include "libsyncengine/worker_base/sharedobject.h"
#include "libsyncengine/syncpal/syncpalworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"

namespace ZYN {

namespace {

// The trace of a step; Idle, Done and values outside the steps measure nothing.
std::unique_ptr<sentry::AbstractPTrace> stepTrace(SyncStep step, int syncDbId) {
    using namespace sentry::pTraces;
    // An out-of-range step value matches no case here and, like None, Idle and Done, leaves the
    // switch to reach the fallback below.
    switch (step) {
        case SyncStep::UpdateDetection1:
            return std::make_unique<basic::UpdateDetection1>(syncDbId);
        case SyncStep::UpdateDetection2:
            return std::make_unique<basic::UpdateDetection2>(syncDbId);
        case SyncStep::Reconciliation1:
            return std::make_unique<basic::Reconciliation1>(syncDbId);
        case SyncStep::Reconciliation2:
            return std::make_unique<basic::Reconciliation2>(syncDbId);
        case SyncStep::Reconciliation3:
            return std::make_unique<basic::Reconciliation3>(syncDbId);
        case SyncStep::Reconciliation4:
            return std::make_unique<basic::Reconciliation4>(syncDbId);
        case SyncStep::Propagation1:
            return std::make_unique<basic::Propagation1>(syncDbId);
        case SyncStep::Propagation2:
            return std::make_unique<basic::Propagation2>(syncDbId);
        case SyncStep::None:
        case SyncStep::Idle:
        case SyncStep::Done:
            break;
    }
    // Every step without a trace type of its own gets a trace built from the None type, so callers
    // can always start or end what this returns.
    return std::make_unique<None>(syncDbId);
}

// Ends the running trace of the descriptor's kind for the sync; a trace kind of 0 records nothing.
void endTrace(const sentry::AbstractPTrace &trace) {
    if (trace.descriptor().pTraceName == sentry::PTraceName::None) return;
    // The handler is given only the descriptor and the sync id, so a newly built trace of the same
    // kind stops the one started earlier; initStep relies on this to end the trace of the step it
    // leaves.
    sentry::Handler::instance()->stopPTrace(trace.descriptor(), trace.syncDbId(), sentry::PTraceStatus::Ok);
}

} // namespace

// Callers join the previous step's workers first: judgeStep waits for each to exit, and abortStep
// stops and waits for them before coming here.
void SyncPalWorker::initStep(SyncStep step, WorkerSlots &workers, SharedObjectSlots &sharedObjects) {
    const int id = syncDbId();
    // The Sync trace spans a whole cycle: it starts on entering UpdateDetection1 and ends in the
    // Done case below.
    if (step == SyncStep::UpdateDetection1) sentry::pTraces::basic::Sync(id).start();
    // This must run before _step is overwritten, because the trace to end is chosen from the step
    // being left; going from Reconciliation2 to Reconciliation4 ends the Reconciliation2 trace and
    // starts the Reconciliation4 one.
    endTrace(*stepTrace(_step, id));
    stepTrace(step, id)->start();
    _step = step;

    // Emptying both slots drops the previous step's workers and shared objects, so a step that
    // fills only slot 0 leaves slot 1 null, which startStep and judgeStep skip.
    workers = {};
    sharedObjects = {};
    // For None or a value past Done, _step is still set to it with empty slots; nextStep then logs
    // the same warning and sends the loop back to Idle.
    if (step == SyncStep::None || toInt(step) > toInt(SyncStep::Done)) {
        LOG_SYNCPAL_WARN(_logger, "Invalid status");
        return;
    }
    // Without a host the step carries no workers, so judgeStep finds none running and asks
    // nextStep, which returns Idle.
    if (!_host) return;
    const auto worker = [this](SyncStepWorker which) { return _host->stepWorker(which); };

    switch (step) {
        case SyncStep::Idle:
            _host->resetEstimateUpdates();
            _host->refreshTmpBlacklist();
            // The database's copy stays loaded: the next cycle reads again only the rows written meanwhile.
            _host->freeSnapshotsCopies();
            break;
        case SyncStep::UpdateDetection1:
            workers[0] = worker(SyncStepWorker::ComputeFSOperation);
            // The snapshot copies made here last one cycle; the Idle case frees them again.
            _host->copySnapshots();
            if (const auto syncDb = _host->syncDb(); syncDb && !syncDb->cache().reloadIfNeeded()) {
                // The set-up goes on: the workers fall back on the database itself.
                LOG_FATAL(Log::mainLogger(), "Condition failure: \"_syncPal->syncDb()->cache().reloadIfNeeded()\" in file "
                                                     << Log::baseFileName(__FILE__) << ", line " << __LINE__);
            }
            // Clearing the restart flag at the start of the cycle means any setRestart(true)
            // during it, from an unpause or a size-mismatch repair, asks for the next cycle
            // through restartAsked in nextStep.
            _host->setRestart(false);
            // Reset once per cycle, set by Reconciliation3 or by Propagation1 when operations
            // exist, and reported at Done.
            _cycleFoundWork = false;
            break;
        case SyncStep::UpdateDetection2:
            // The two tree workers run side by side, slot 0 local and slot 1 remote, each paired
            // with its side's operation set, whose updated mark startStep clears before starting
            // them.
            workers = {worker(SyncStepWorker::LocalUpdateTree), worker(SyncStepWorker::RemoteUpdateTree)};
            sharedObjects = {_host->operationSet(ReplicaSide::Local), _host->operationSet(ReplicaSide::Remote)};
            break;
        case SyncStep::Reconciliation1:
            workers[0] = worker(SyncStepWorker::PlatformInconsistencyChecker);
            sharedObjects[0] = _host->updateTree(ReplicaSide::Remote);
            break;
        case SyncStep::Reconciliation2:
            workers[0] = worker(SyncStepWorker::ConflictFinder);
            break;
        case SyncStep::Reconciliation3:
            workers[0] = worker(SyncStepWorker::ConflictResolver);
            _cycleFoundWork = true;
            break;
        case SyncStep::Reconciliation4:
            workers[0] = worker(SyncStepWorker::OperationGenerator);
            break;
        case SyncStep::Propagation1:
            workers[0] = worker(SyncStepWorker::OperationSorter);
            // The count read here is what OperationGenerator produced in Reconciliation4.
            if (_host->syncOperationCount() > 0) _cycleFoundWork = true;
            _host->startEstimateUpdates();
            break;
        case SyncStep::Propagation2:
            // The executor reads and writes the database itself, never the copy, which goes stale until the next
            // cycle's reload takes the written rows in.
            workers[0] = worker(SyncStepWorker::Executor);
            break;
        case SyncStep::Done:
            _host->cycleEnded(_cycleFoundWork);
            _host->stopEstimateUpdates();
            // Only a cycle that ends with no restart asked counts as fully completed; a pending
            // restart keeps the snapshot invalidation counters.
            if (!_host->restartAsked()) {
                _host->resetSnapshotInvalidationCounters();
                _host->setSyncHasFullyCompletedInParams(true);
            }
            if (_host->takeClearUpdateTreesRequest()) {
                LOG_SYNCPAL_DEBUG(_logger, "Clearing update trees");
                _host->clearUpdateTrees();
            }
            // The retry back-off is reset elsewhere, by elapsed time in pauseItself; the
            // rate-limit one only here.
            _rateLimitBackOff = rateLimitFirstBackOff; // a whole cycle went through
            // Done has no step trace of its own, so only the cycle's Sync trace ends here.
            endTrace(sentry::pTraces::basic::Sync(id));
            break;
        case SyncStep::None:
            break;
    }
}

void SyncPalWorker::initStepFirst(WorkerSlots &workers, SharedObjectSlots &sharedObjects, bool reset) {
    LOG_SYNCPAL_DEBUG(_logger, "Restart sync");
    // abortStep passes true after a restart-class failure, so shared objects are reset before the
    // loop goes back to Idle.
    if (reset && _host) _host->resetSharedObjects();
    initStep(SyncStep::Idle, workers, sharedObjects);
}

// Called by judgeStep once no step worker runs; it reads what the finished step left behind, and
// returning the current step (Idle) means keep waiting.
SyncStep SyncPalWorker::nextStep() const {
    if (!_host) return SyncStep::Idle;
    switch (_step.load()) {
        case SyncStep::Idle: {
            const auto observerReady = [this](ReplicaSide side) {
                const auto observer = _host->observer(side);
                // Both sides must be ready at once: a valid snapshot, a running observer, and
                // neither initialising nor updating.
                return _host->snapshotValid(side) && observer && observer->isRunning() && !_host->observerInitializing(side) &&
                       !_host->observerUpdating(side);
            };
            if (!observerReady(ReplicaSide::Local) || !observerReady(ReplicaSide::Remote)) return SyncStep::Idle;
            // restartAsked starts a cycle even when no snapshot changed; judgeStep then holds such
            // a cycle a tick after Idle through waitedBeforeRetry.
            const bool changed = _host->snapshotUpdated(ReplicaSide::Local) || _host->snapshotUpdated(ReplicaSide::Remote) ||
                                 _host->restartAsked();
            return changed ? SyncStep::UpdateDetection1 : SyncStep::Idle;
        }
        case SyncStep::UpdateDetection1: {
            for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote}) {
                LOG_SYNCPAL_DEBUG(_logger, _host->operationCount(side, OperationType::Create) +
                                                           _host->operationCount(side, OperationType::Edit) +
                                                           _host->operationCount(side, OperationType::Move) +
                                                           _host->operationCount(side, OperationType::Delete)
                                                   << " " << toStringWithCode(side) << " operations detected (# CREATE: "
                                                   << _host->operationCount(side, OperationType::Create)
                                                   << ", # EDIT: " << _host->operationCount(side, OperationType::Edit)
                                                   << ", # MOVE: " << _host->operationCount(side, OperationType::Move)
                                                   << ", # DELETE: " << _host->operationCount(side, OperationType::Delete)
                                                   << ")");
            }
            if (CommonUtility::isFileSizeMismatchDetectionEnabled()) {
                if (const auto files = _host->sizeMismatchedFiles(); !files.empty()) {
                    // After the repair the loop goes straight back to Idle, leaving the rest of
                    // this cycle undone, and the restart flag set next starts a new cycle.
                    _host->fixCorruptedFile(files);
                    _host->setRestart(true);
                    return SyncStep::Idle;
                }
            }
            const auto updated = [](const std::shared_ptr<SharedObject> &object) { return object && object->updated(); };
            // No changed operation set on either side means nothing to reconcile: for example, an
            // empty local and remote set go straight to Done.
            return updated(_host->operationSet(ReplicaSide::Local)) || updated(_host->operationSet(ReplicaSide::Remote))
                           ? SyncStep::UpdateDetection2
                           : SyncStep::Done;
        }
        case SyncStep::UpdateDetection2: {
            const auto updated = [](const std::shared_ptr<SharedObject> &object) { return object && object->updated(); };
            return updated(_host->updateTree(ReplicaSide::Local)) || updated(_host->updateTree(ReplicaSide::Remote))
                           ? SyncStep::Reconciliation1
                           : SyncStep::Done;
        }
        case SyncStep::Reconciliation1:
            return SyncStep::Reconciliation2;
        case SyncStep::Reconciliation2: {
            const int64_t conflicts = _host->conflictCount();
            LOG_SYNCPAL_DEBUG(_logger, conflicts << " conflicts found");
            // For example, 3 conflicts lead to Reconciliation3 and then Propagation2, while 0
            // conflicts lead to Reconciliation4, Propagation1 and Propagation2.
            return conflicts == 0 ? SyncStep::Reconciliation4 : SyncStep::Reconciliation3;
        }
        case SyncStep::Reconciliation3:
            return SyncStep::Propagation2; // conflict resolutions go to the executor without sorting
        case SyncStep::Reconciliation4:
            LOG_SYNCPAL_DEBUG(_logger, _host->syncOperationCount() << " operations generated");
            return SyncStep::Propagation1;
        case SyncStep::Propagation1:
            return SyncStep::Propagation2;
        case SyncStep::Propagation2:
            return SyncStep::Done;
        case SyncStep::Done:
            // Every finished cycle returns to Idle, where judgeStep records idleSince.
            return SyncStep::Idle;
        case SyncStep::None:
            break;
    }
    // Only None or an out-of-range value reaches this; Idle lets the loop begin a fresh cycle.
    LOG_SYNCPAL_WARN(_logger, "Invalid status");
    return SyncStep::Idle;
}

} // namespace ZYN
