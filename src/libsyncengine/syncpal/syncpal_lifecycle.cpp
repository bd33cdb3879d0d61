// SyncPal: start, stop, pause, status, the sync folder's identity and the life-cycle columns of the sync row.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/requests/syncnodecache.h"

namespace ZYN {

// The macro puts the sync's database id between asterisks before every message, so lines from
// several syncs in the one main log can be told apart.
#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

// Start and stop run their work under _lifecycleMutex. A start therefore never interleaves with a
// stop of the same sync, and startUnlessRunning and stopIfRunning test and act under that same
// lock.
void SyncPal::start(const std::chrono::seconds &startDelay) {
    const std::scoped_lock lock(_lifecycleMutex);
    startLocked(startDelay);
}

void SyncPal::stop(PauseCaller caller, DbBehaviorAfterStop dbBehavior) {
    const std::scoped_lock lock(_lifecycleMutex);
    stopLocked(caller, dbBehavior);
}

// Because the test and the start happen under one lock, two callers asking for a restart at once
// start the sync only once. The restart has no delay.
void SyncPal::startUnlessRunning() {
    const std::scoped_lock lock(_lifecycleMutex);
    if (isRunning()) return; // started meanwhile by its owner
    SYNCPAL_LOG(LOG_INFO, "Restarting SyncPal");
    startLocked(std::chrono::seconds(0));
}

// Returns true only when this call stopped a running sync. prepareForPropagatorJob uses that
// result to decide whether the job must start the sync again. The stop is Internal, so the paused
// column of the sync row is not written, and the sync database is kept.
bool SyncPal::stopIfRunning() {
    const std::scoped_lock lock(_lifecycleMutex);
    if (!isRunning()) return false;
    stopLocked(PauseCaller::Internal, DbBehaviorAfterStop::KeepDb);
    return true;
}

// The sync row is read first. A missing settings database, a failed select or a missing row each
// records a sync error and returns before shared objects or workers are made.
void SyncPal::startLocked(const std::chrono::seconds &startDelay) {
    SYNCPAL_LOG(LOG_DEBUG, "SyncPal start");
    if (!_parmsDb) {
        addSyncError(Utility::errId(__FILE__, __LINE__), ExitCode::DbError);
        return;
    }
    Sync sync;
    bool found = false;
    if (!_parmsDb->selectSync(syncDbId(), sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::selectSync");
        addSyncError(Utility::errId(__FILE__, __LINE__), ExitCode::DbError);
        return;
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Sync not found in sync table for syncDbId=" << syncDbId());
        addSyncError(Utility::errId(__FILE__, __LINE__), ExitCode::DataError);
        return;
    }
    // The virtual file mode is read from the row at every start, so a mode changed in the settings
    // takes effect on the next start. Both temporary blacklists in the node cache are emptied for
    // this sync.
    _virtualFileMode = sync.virtualFileMode();
    (void)SyncNodeCache::instance()->update(syncDbId(), SyncNodeType::TmpRemoteBlacklist, NodeSet()); // best effort
    (void)SyncNodeCache::instance()->update(syncDbId(), SyncNodeType::TmpLocalBlacklist, NodeSet());

    // Stale upload sessions and leftover temporary files are handled here, before createWorkers,
    // because no job of this sync exists yet that could still be using them.
    cancelStaleUploadSessions();
    // No download of this sync runs yet: what its earlier runs left in the cache folder goes.
    (void)DownloadJob::removeLeftoverTmpFiles(localPath()); // each removal is logged
    // Shared objects must exist before the workers, which receive them when built;
    // createPropagationWorkers, for example, passes _localUpdateTree, _remoteUpdateTree and
    // _syncOps.
    createSharedObjects();
    createWorkers(startDelay);
    // The paused column is cleared before the loop worker starts. If that write fails, the error
    // is recorded and the loop worker is never started, although the workers have already been
    // created.
    if (const ExitCode code = setSyncPaused(false); code != ExitCode::Ok) {
        SYNCPAL_LOG(LOG_DEBUG, "Error in SyncPal::setSyncPaused");
        addSyncError(Utility::errId(__FILE__, __LINE__), code);
        return;
    }
    syncPalWorker()->start();
    SYNCPAL_LOG(LOG_DEBUG, "SyncPal started");
}

// The order matters: direct download jobs are cancelled, then the loop worker is stopped and
// waited for. Only after that are workers and shared objects freed, so no step is still using
// them.
void SyncPal::stopLocked(PauseCaller caller, DbBehaviorAfterStop dbBehavior) {
    (void)cancelAllDlDirectJobs(); // always Ok
    if (const auto worker = syncPalWorker(); worker && worker->isRunning()) {
        worker->stop();
        worker->waitForExit();
    }
    // Only a stop the user asked for marks the row paused. A failed write is recorded as a sync
    // error, but the stop still goes on.
    if (caller == PauseCaller::User) {
        if (const ExitCode code = setSyncPaused(true); code != ExitCode::Ok) {
            SYNCPAL_LOG(LOG_DEBUG, "Error in SyncPal::setSyncPaused");
            addSyncError(Utility::errId(__FILE__, __LINE__), code);
        }
    }
    freeWorkers();
    freeSharedObjects();
    // With KeepDb, auto-delete is explicitly set to false, so an earlier DeleteDb request on this
    // database is undone.
    if (_syncDb) _syncDb->setAutoDelete(dbBehavior == DbBehaviorAfterStop::DeleteDb);
}

// Pause and unpause reach only a running loop worker. With no worker the call returns silently;
// with a stopped worker it is logged and ignored.
void SyncPal::pause() {
    const auto worker = syncPalWorker();
    if (!worker) return;
    if (!worker->isRunning()) {
        SYNCPAL_LOG(LOG_DEBUG, "SyncPal is not running");
        return;
    }
    worker->pause();
}

void SyncPal::unpause() {
    const auto worker = syncPalWorker();
    if (!worker) return;
    if (!worker->isRunning()) {
        SYNCPAL_LOG(LOG_DEBUG, "SyncPal is not running");
        return;
    }
    worker->unpause(); // the loop cancels the stale upload sessions as it resumes
}

// A stopped worker is mapped by its exit code: Unknown gives Starting, Ok gives Stopped, and any
// other code, for example DbError, gives Error. For a running worker, Paused wins over StopAsked,
// and a missing observer gives Error. The result is Running while the loop is past Idle, a restart
// is requested, or either live snapshot holds changes not yet frozen; otherwise it is Idle.
SyncStatus SyncPal::status() const {
    const auto worker = syncPalWorker();
    if (!worker) return SyncStatus::Stopped;
    if (!worker->isRunning()) {
        const ExitCode code = worker->exitCode();
        if (code == ExitCode::Unknown) return SyncStatus::Starting; // created, not yet started
        if (code == ExitCode::Ok) return SyncStatus::Stopped;
        return SyncStatus::Error;
    }
    if (worker->isPaused()) return SyncStatus::Paused;
    if (worker->stopAsked()) return SyncStatus::StopAsked;
    if (!observer(ReplicaSide::Local) || !observer(ReplicaSide::Remote)) return SyncStatus::Error;
    if (worker->step() != SyncStep::Idle || restartRequested() || snapshotUpdated(ReplicaSide::Local) ||
        snapshotUpdated(ReplicaSide::Remote))
        return SyncStatus::Running;
    return SyncStatus::Idle;
}

bool SyncPal::isRunning() const {
    const auto worker = syncPalWorker();
    return worker && worker->isRunning();
}

bool SyncPal::isPaused() const {
    const auto worker = syncPalWorker();
    return worker && worker->isPaused();
}

bool SyncPal::pauseAsked() const {
    const auto worker = syncPalWorker();
    return worker && worker->pauseAsked();
}

// With no worker the current time is returned, so a pause duration computed from it comes out as
// zero.
std::chrono::steady_clock::time_point SyncPal::pauseTime() const {
    const auto worker = syncPalWorker();
    return worker ? worker->pauseTime() : std::chrono::steady_clock::now();
}

SyncStep SyncPal::step() const {
    const auto worker = syncPalWorker();
    return worker ? worker->step() : SyncStep::None;
}

// Returns DbError when there is no settings database or the write fails, and DataError when no row
// has this syncDbId.
ExitCode SyncPal::setSyncPaused(bool paused) {
    bool found = false;
    if (!_parmsDb || !_parmsDb->setSyncPaused(syncDbId(), paused, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::setSyncPaused");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Sync not found");
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

// The in-memory flag is set before any database work, so it holds even when the write fails;
// database failures are only logged.
void SyncPal::setSyncHasFullyCompletedInParams(bool completed) {
    _syncHasFullyCompleted = completed;
    if (!_parmsDb) return; // a sync without settings keeps the flag in memory only
    bool found = false;
    if (!_parmsDb->setSyncHasFullyCompleted(syncDbId(), completed, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::setSyncHasFullyCompleted");
    } else if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Sync not found");
    }
}

// The id is stored and the root identity reset in memory before the row is touched. The in-memory
// identity therefore changes even if the database update that follows fails.
ExitInfo SyncPal::setLocalNodeId(const NodeId &nodeId) {
    {
        const std::scoped_lock lock(_identityMutex);
        _syncIdentity.localNodeId = nodeId;
        _rootIdentity.reset(); // the next check takes the folder that now holds this id as the synced one
    }
    // A sync without a settings database keeps the new id in memory only and reports Ok.
    if (!_parmsDb) return ExitInfo(ExitCode::Ok);
    Sync sync;
    bool found = false;
    if (!_parmsDb->selectSync(syncDbId(), sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::selectSync");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Sync not found");
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    sync.setLocalNodeId(nodeId);
    // updateSync reports found again, so a row deleted between the select and the update ends as
    // DataError with DbEntryNotFound.
    if (!_parmsDb->updateSync(sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::updateSync");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    return found ? ExitInfo(ExitCode::Ok) : ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
}

void SyncPal::addSyncError(const std::string &errorId, ExitCode code, ExitCause cause) {
    addError(Error(syncDbId(), errorId, code, cause));
}

} // namespace ZYN
