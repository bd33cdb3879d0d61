// SyncPal: the side jobs that change the sync outside its loop (exclusions, selective sync, conflict fixing), the
// node-id lists they read, stale upload sessions and the database repairs made when the sync is built.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/syncpal/conflictingfilescorrector.h"
#include "libsyncengine/syncpal/excludelistpropagator.h"
#include "libsyncengine/update_detection/blacklist_changes_propagator/blacklistpropagator.h"

namespace ZYN {

#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

namespace {
// The last version whose databases may hold rows with names that differ between the two sides.
constexpr const char *lastVersionWithInconsistentNames = "3.4.9";
} // namespace

// Stops a running sync for the job about to be made; a job of the same kind still held is aborted and hands its
// restart flag on. Returns the new job's restart flag.
bool SyncPal::prepareForPropagatorJob(std::shared_ptr<AbstractPropagatorJob> &member, bool restartWanted, const char *kindName) {
    bool restart = restartWanted && stopIfRunning();
    const std::scoped_lock lock(_propagatorJobsMutex);
    if (member) {
        SYNCPAL_LOG(LOG_INFO, kindName << " is already running, aborting the current process");
        member->abort();
        restart = restart || member->restartSyncPal();
    }
    return restart;
}

void SyncPal::queuePropagatorJob(const std::shared_ptr<AbstractPropagatorJob> &job) {
    const std::weak_ptr<SyncPal> self = weak_from_this();
    job->setAdditionalCallback([self](int64_t jobId) {
        if (const auto syncPal = self.lock()) syncPal->onPropagatorJobDone(jobId);
    });
    const auto manager = SyncJobManager::instance();
    if (!manager) {
        SYNCPAL_LOG(LOG_WARN, "No sync job manager");
        addSyncError(Utility::errId(__FILE__, __LINE__), ExitCode::SystemError);
        return;
    }
    manager->queueAsyncJob(job, Poco::Thread::PRIO_HIGHEST);
}

template<class Job>
ExitCode SyncPal::startPropagatorJob(std::shared_ptr<AbstractPropagatorJob> &member, bool restartWanted, const char *kindName) {
    const bool restart = prepareForPropagatorJob(member, restartWanted, kindName);
    const auto job = std::make_shared<Job>(shared_from_this());
    job->setRestartSyncPal(restart);
    {
        const std::scoped_lock lock(_propagatorJobsMutex);
        member = job;
    }
    queuePropagatorJob(job);
    return ExitCode::Ok;
}

ExitCode SyncPal::excludeListUpdated() {
    return startPropagatorJob<ExcludeListPropagator>(_excludeListPropagator, true, "ExcludeListPropagator");
}

ExitCode SyncPal::syncListUpdated(bool restartWanted) {
    return startPropagatorJob<BlacklistPropagator>(_blacklistPropagator, restartWanted, "BlacklistPropagator");
}

std::shared_ptr<ConflictingFilesCorrector> SyncPal::setUpConflictingFilesCorrector(const std::vector<Error> &keepLocalErrors,
                                                                                   const std::vector<Error> &keepRemoteErrors) {
    const bool restart = prepareForPropagatorJob(_conflictingFilesCorrector, true, "ConflictingFilesCorrector");
    const auto job = std::make_shared<ConflictingFilesCorrector>(shared_from_this(), keepLocalErrors, keepRemoteErrors);
    job->setRestartSyncPal(restart);
    const std::scoped_lock lock(_propagatorJobsMutex);
    _conflictingFilesCorrector = job;
    return job;
}

ExitCode SyncPal::fixConflictingFiles(const std::vector<Error> &keepLocalErrors, const std::vector<Error> &keepRemoteErrors,
                                      std::vector<int> &removedErrorsDbIds) {
    const auto corrector = setUpConflictingFilesCorrector(keepLocalErrors, keepRemoteErrors);
    const ExitInfo result = corrector->runSynchronously();
    if (result) removedErrorsDbIds = corrector->removedErrorsDbIds();
    handlePropagatorJobsCompletion(corrector);
    if (!result) {
        SYNCPAL_LOG(LOG_WARN, "Error in ConflictingFilesCorrector::runSynchronously: " << toStringWithCode(result));
        return result.code();
    }
    return ExitCode::Ok;
}

ExitCode SyncPal::fixConflictingFilesAsync(const std::vector<Error> &keepLocalErrors,
                                           const std::vector<Error> &keepRemoteErrors) {
    queuePropagatorJob(setUpConflictingFilesCorrector(keepLocalErrors, keepRemoteErrors));
    return ExitCode::Ok;
}

void SyncPal::onPropagatorJobDone(int64_t jobId) {
    const auto manager = SyncJobManager::instance();
    if (manager) handlePropagatorJobsCompletion(manager->getJob(jobId));
}

// A sync stopped for a job is started again once the job has ended, failed or not (a failure is reported, and a
// stopped sync would hide it behind a sync that no longer runs); an aborted job leaves that to its successor.
void SyncPal::handlePropagatorJobsCompletion(const std::shared_ptr<AbstractJob> &job) {
    const auto propagatorJob = std::dynamic_pointer_cast<AbstractPropagatorJob>(job);
    if (!propagatorJob) return;
    const ExitInfo result = propagatorJob->exitInfo();
    if (result.code() != ExitCode::Ok) {
        SYNCPAL_LOG(LOG_WARN, "Error in PropagatorJob: " << toStringWithCode(result));
        addSyncError(Utility::errId(__FILE__, __LINE__), result.code());
    }
    if (propagatorJob->isAborted()) {
        SYNCPAL_LOG(LOG_INFO, "Job aborted, not restarting SyncPal");
        return;
    }
    {
        const std::scoped_lock lock(_propagatorJobsMutex);
        for (auto *member : {&_excludeListPropagator, &_blacklistPropagator, &_conflictingFilesCorrector})
            if (*member == propagatorJob) member->reset();
    }
    if (propagatorJob->restartSyncPal()) startUnlessRunning();
    if (const auto corrector = std::dynamic_pointer_cast<ConflictingFilesCorrector>(propagatorJob);
        corrector && result.code() == ExitCode::Ok)
        fixConflictingFilesCompleted(syncDbId(), corrector->nbErrors());
}

void SyncPal::fixConflictingFilesCompleted(int syncDbIdOfJob, uint64_t nbErrors) {
    if (_fixConflictingFilesCompletedCallback) _fixConflictingFilesCompletedCallback(syncDbIdOfJob, nbErrors);
}

ExitCode SyncPal::syncIdSet(SyncNodeType type, NodeSet &nodeIdSet) {
    if (const ExitCode code = SyncNodeCache::instance()->syncNodes(syncDbId(), type, nodeIdSet); code != ExitCode::Ok) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncNodeCache::syncNodes");
        return code;
    }
    return ExitCode::Ok;
}

ExitCode SyncPal::setSyncIdSet(SyncNodeType type, const NodeSet &nodeIdSet) {
    if (const ExitCode code = SyncNodeCache::instance()->update(syncDbId(), type, nodeIdSet); code != ExitCode::Ok) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncNodeCache::update");
        return code;
    }
    return ExitCode::Ok;
}

ExitCode SyncPal::cleanOldUploadSessionTokens() {
    const ExitInfo cleaned = DriveUploadSession::cleanOldUploadSessionTokens(_syncDb, driveDbId());
    if (!cleaned)
        SYNCPAL_LOG(LOG_WARN, "Error in DriveUploadSession::cleanOldUploadSessionTokens: " << toStringWithCode(cleaned));
    return cleaned.code();
}

void SyncPal::cancelStaleUploadSessions() {
    // A session the service still holds open is cancelled before any new upload.
    if (const ExitCode cleaned = cleanOldUploadSessionTokens(); cleaned != ExitCode::Ok)
        addSyncError(Utility::errId(__FILE__, __LINE__), cleaned);
}

// Rows of an old database whose two names differ are dropped; the next pass matches the items again. The local
// items are left alone: the pass finds them as they are, with nothing lost.
void SyncPal::fixInconsistentFileNames() {
    const std::string fromVersion = _syncDb->fromVersion();
    if (fromVersion.empty()) return;
    if (!CommonUtility::isVersionLower(CommonUtility::dbVersionNumber(fromVersion), lastVersionWithInconsistentNames)) return;
    LOG_DEBUG(Log::mainLogger(), "Fix inconsistent file names");
    std::vector<DbNode> renamed;
    if (!_syncDb->selectAllRenamedNodes(renamed, false)) {
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::selectAllRenamedNodes");
        return;
    }
    LOG_DEBUG(Log::mainLogger(), "Delete " << renamed.size() << " files");
    for (const DbNode &row : renamed) {
        bool found = false;
        if (!_syncDb->deleteNode(row.nodeId(), found)) {
            LOG_WARN(Log::mainLogger(), "Error in SyncDb::deleteNode for id=" << row.nodeId());
        } else if (!found) {
            LOG_WARN(Log::mainLogger(), "Node not found for id=" << row.nodeId());
        }
    }
}

void SyncPal::fixNodeTableDeleteItemsWithNullParentNodeId() {
    LOG_DEBUG(Log::mainLogger(), "Delete nodes with parentNodeId == NULL");
    if (!_syncDb->deleteNodesWithNullParentNodeId())
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::deleteNodesWithNullParentNodeId");
}

} // namespace ZYN
