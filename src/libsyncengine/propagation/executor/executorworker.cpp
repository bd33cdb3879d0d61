#include "executorworker.h"

#include "libcommon/utility/formatting.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/jobmanager.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/syncjob.h"
#include "libsyncengine/update_detection/update_detector/node.h"

namespace ZYN {

namespace {
// Above this many operations the local snapshot is rebuilt, cheaper than trusting many events.
constexpr int opsBeforeSnapshotInvalidation = 100;
} // namespace

ExecutorWorker::ExecutorWorker(std::shared_ptr<ExecutorHost> host, const std::string &name, const std::string &shortName,
                               std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                               std::shared_ptr<SyncDb> syncDb, std::shared_ptr<SyncOperationList> syncOps,
                               std::shared_ptr<SyncPalView> syncPalView, std::shared_ptr<Vfs> vfs,
                               std::shared_ptr<JobManager> jobManager) :
    // The executor changes the database: look-ups read the database itself, not the cache.
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), false),
    _executorHost(std::move(host)),
    _syncOps(std::move(syncOps)),
    _syncPalView(std::move(syncPalView)),
    _vfs(std::move(vfs)),
    _jobManager(std::move(jobManager)) {}

ExecutorWorker::~ExecutorWorker() {
    // execute() reads this object's members: stop and join before they go.
    stop();
    waitForExit();
}

void ExecutorWorker::EndedJobs::push(UniqueId jobId) {
    const std::scoped_lock lock(mutex);
    ids.push_back(jobId);
    ended.notify_one();
}

void ExecutorWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    _snapshotToInvalidate = false;
    _jobToSyncOpMap.clear();
    {
        const std::scoped_lock lock(_opListMutex);
        _opList = _syncOps->opSortedList();
    }
    initProgressManager();

    ExitInfo result(ExitCode::Ok);
    int opsTaken = 0;
    sentry::pTraces::scoped::JobGeneration jobGeneration(syncDbId());
    for (;;) {
        if (const ExitInfo finished = deleteFinishedAsyncJobs(); !finished) {
            result = finished;
            cancelAllOngoingJobs();
            break;
        }
        if (stopAsked()) {
            cancelAllOngoingJobs();
            break;
        }
        UniqueId opId = 0;
        {
            const std::scoped_lock lock(_opListMutex);
            if (_opList.empty()) break;
            opId = _opList.front();
            _opList.pop_front();
        }
        const SyncOpPtr op = _syncOps->getOp(opId);
        if (!op) {
            // A handler of an earlier operation dropped it.
            LOG_SYNCPAL_WARN(_logger, "Operation doesn't exist anymore: id=" << opId);
            continue;
        }
        ++opsTaken;
        bool ignored = false;
        bool skipProgress = false;
        bool hydrating = false;
        std::shared_ptr<SyncJob> job;
        result = dispatchOp(op, job, ignored, skipProgress, hydrating);
        if (result.cause() == ExitCause::OperationCanceled) {
            if (!skipProgress) setProgressComplete(op, SyncFileStatus::Error);
            result = ExitInfo(ExitCode::Ok);
            continue;
        }
        if (!result) {
            result = handleExecutorError(op, result);
            if (!result) {
                increaseErrorCount(op, result);
                cancelAllOngoingJobs();
                break;
            }
            if (!skipProgress) setProgressComplete(op, SyncFileStatus::Error);
            continue;
        }
        if (job) {
            job->setAdditionalCallback(
                    [endedJobs = _endedJobs](int64_t jobId) { endedJobs->push(static_cast<UniqueId>(jobId)); });
            const auto jobId = static_cast<UniqueId>(job->jobId());
            _ongoingJobs.try_emplace(jobId, job);
            _jobToSyncOpMap.try_emplace(jobId, op);
            _jobManager->queueAsyncJob(job, Poco::Thread::PRIO_NORMAL);
            continue;
        }
        if (skipProgress) continue;
        SyncFileStatus status = SyncFileStatus::Success;
        if (ignored) {
            status = SyncFileStatus::Ignored;
        } else if (op->affectedNode() && op->affectedNode()->inconsistencyType() != InconsistencyType::None) {
            status = SyncFileStatus::Inconsistency;
        } else if (hydrating) {
            status = SyncFileStatus::Syncing;
        }
        setProgressComplete(op, status);
    }
    jobGeneration.stop(sentry::PTraceStatus::Ok);

    sentry::pTraces::scoped::waitForAllJobsToFinish waitTrace(syncDbId());
    if (const ExitInfo waited = waitForAllJobsToFinish(); !waited) result = waited;
    waitTrace.stop(sentry::PTraceStatus::Ok);
    _syncOps->clear();
    if (_vfs) (void)_vfs->propagationEnded(); // the back end's own bookkeeping; nothing to do with its answer
    _executorHost->forceRemoteUpdate();
    if (opsTaken > opsBeforeSnapshotInvalidation || _snapshotToInvalidate) {
        LOG_SYNCPAL_INFO(_logger, "Forcing local snapshot invalidation.");
        _executorHost->invalidateLocalSnapshot();
    }
    setExitCause(result.cause());
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name() << " " << result.code());
    setDone(result.code());
}

ExitInfo ExecutorWorker::dispatchOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored, bool &skipProgress,
                                    bool &hydrating) {
    switch (op->type()) {
        case OperationType::Create:
            return handleCreateOp(op, job, ignored, hydrating);
        case OperationType::Move:
            return handleMoveOp(op, ignored, skipProgress);
        case OperationType::Edit:
            return handleEditOp(op, job, ignored);
        case OperationType::Delete:
            return handleDeleteOp(op, ignored, skipProgress);
        case OperationType::None:
        case OperationType::MoveEdit:
        case OperationType::Rights:
        case OperationType::MoveOut:
            break;
    }
    LOG_SYNCPAL_WARN(_logger, "Unknown operation type: " << static_cast<int>(op->type()));
    return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
}

ExitInfo ExecutorWorker::deleteFinishedAsyncJobs() {
    std::deque<UniqueId> ended;
    {
        // Only this thread takes them: they are handled without the mutex so that ending jobs never wait.
        const std::scoped_lock lock(_endedJobs->mutex);
        ended.swap(_endedJobs->ids);
    }
    if (ended.empty()) return ExitInfo(ExitCode::Ok);

    // The rows of the transfers that ended meanwhile go in one commit: a commit per row cost more than the transfer
    // of a small file. Each row is still written after its file is in place; a crash before the commit leaves files
    // without rows, as a crash between a file and its row does. Failed jobs are handled on their own: their
    // handling reaches beyond this database.
    SyncDb::WriteBatch batch(*syncDb());
    const bool batched = ended.size() > 1 && allSucceeded(ended) && batch.begin();
    std::vector<Completion> completions;
    SyncOpPtr failedOp;
    const ExitInfo answer = handleEndedJobs(ended, completions, failedOp);
    // Not committed: none of these rows was written (the batch rolls back at the end of the scope).
    const bool committed = !batched || batch.commit();
    if (!committed) {
        LOG_SYNCPAL_WARN(_logger, "Failed to commit the rows of " << completions.size() << " ended transfers");
        cancelAllOngoingJobs();
    }
    for (const auto &completion : completions)
        setProgressComplete(completion.op, committed ? completion.status : SyncFileStatus::Error, completion.newRemoteId);
    if (!committed) {
        const ExitInfo failed(ExitCode::DbError, ExitCause::DbAccessError);
        if (!completions.empty()) increaseErrorCount(completions.front().op, failed);
        return failed;
    }
    if (failedOp) increaseErrorCount(failedOp, answer);
    return answer;
}

bool ExecutorWorker::allSucceeded(const std::deque<UniqueId> &jobIds) const {
    for (const UniqueId jobId : jobIds) {
        const auto it = _ongoingJobs.find(jobId);
        if (it == _ongoingJobs.end() || it->second->exitInfo().code() != ExitCode::Ok) return false;
    }
    return true;
}

ExitInfo ExecutorWorker::handleEndedJobs(const std::deque<UniqueId> &jobIds, std::vector<Completion> &completions,
                                         SyncOpPtr &failedOp) {
    ExitInfo answer(ExitCode::Ok);
    for (const UniqueId jobId : jobIds) {
        const auto jobIt = _ongoingJobs.find(jobId);
        // After a failure the remaining ends are left to cancelAllOngoingJobs.
        if (!answer || jobIt == _ongoingJobs.end()) continue;
        const std::shared_ptr<SyncJob> job = jobIt->second;
        _ongoingJobs.erase(jobIt);
        const auto opIt = _jobToSyncOpMap.find(jobId);
        if (opIt == _jobToSyncOpMap.end()) {
            LOG_SYNCPAL_WARN(_logger, "Sync Operation not found");
            continue;
        }
        const SyncOpPtr op = opIt->second;
        bool ignored = false;
        bool skipProgress = false;
        NodeId newRemoteId;
        answer = handleFinishedJob(job, op, op->nodePath(ReplicaSide::Local), ignored, skipProgress, newRemoteId);
        if (!answer) {
            failedOp = op;
            continue;
        }
        if (ignored) {
            completions.push_back({op, SyncFileStatus::Ignored, {}});
        } else if (answer.cause() == ExitCause::OperationCanceled) {
            completions.push_back({op, SyncFileStatus::Error, {}});
            answer = ExitInfo(ExitCode::Ok);
        } else {
            completions.push_back({op, SyncFileStatus::Success, newRemoteId});
        }
    }
    return answer;
}

ExitInfo ExecutorWorker::waitForAllJobsToFinish() {
    while (!_ongoingJobs.empty()) {
        if (stopAsked()) {
            cancelAllOngoingJobs();
            break;
        }
        if (const ExitInfo finished = deleteFinishedAsyncJobs(); !finished) {
            cancelAllOngoingJobs();
            return finished;
        }
        if (_ongoingJobs.empty()) break;
        // A job's end, or a stop request noticed at the latest within a second.
        std::unique_lock lock(_endedJobs->mutex);
        _endedJobs->ended.wait_for(lock, std::chrono::seconds(1), [this] { return !_endedJobs->ids.empty() || stopAsked(); });
    }
    return ExitInfo(ExitCode::Ok);
}

void ExecutorWorker::cancelAllOngoingJobs() {
    LOG_SYNCPAL_DEBUG(_logger, "Cancelling all queued executor jobs");
    const std::scoped_lock opListLock(_opListMutex);
    for (const auto &[jobId, job] : _ongoingJobs) {
        // The job ends and reports on its own thread; its end is no longer handled.
        LOG_SYNCPAL_DEBUG(_logger, "Cancelling job: " << jobId);
        job->setAdditionalCallback(nullptr);
        job->abort();
    }
    _ongoingJobs.clear();
    _opList.clear();
    const std::scoped_lock lock(_endedJobs->mutex);
    _endedJobs->ids.clear();
    LOG_SYNCPAL_DEBUG(_logger, "All queued executor jobs cancelled.");
}

SyncPath ExecutorWorker::absoluteLocalPath(const SyncPath &relativePath) const {
    return _executorHost->localPath() / relativePath;
}

} // namespace ZYN
