#include "executorworker.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/jobmanager.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/syncjob.h"

namespace ZYN {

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

void ExecutorWorker::addTerminatedJob(int64_t jobId) {
    {
        const std::scoped_lock lock(_terminatedJobsMutex);
        _terminatedJobs.push_back(static_cast<UniqueId>(jobId));
    }
    _jobEnded.notify_one();
}

void ExecutorWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    setDone(ExitCode::Ok);
}

} // namespace ZYN
