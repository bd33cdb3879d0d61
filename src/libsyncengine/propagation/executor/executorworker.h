#pragma once

#include "executorhost.h"
#include "libsyncengine/reconciliation/operationprocessor.h"
#include "libsyncengine/reconciliation/syncoperation.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ZYN {

class JobManager;
class SyncJob;
class SyncPalView;
class Vfs;

// Step Propagation2: takes the sorted operations of the pass one after the other, carries out each either at once
// (directory creations, moves, deletions) or as a job queued on the sync job manager (transfers), and records every
// result in the sync database and both update trees. Runs on its own thread; the operation list, the trees, the job
// maps and _opList are touched by that thread only. Job threads only push their id into _terminatedJobs and notify
// _jobEnded; the executor sleeps on that condition while it waits for jobs, it never spins.
class ExecutorWorker : public OperationProcessor {
    public:
        ExecutorWorker(std::shared_ptr<ExecutorHost> host, const std::string &name, const std::string &shortName,
                       std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                       std::shared_ptr<SyncDb> syncDb, std::shared_ptr<SyncOperationList> syncOps,
                       std::shared_ptr<SyncPalView> syncPalView, std::shared_ptr<Vfs> vfs,
                       std::shared_ptr<JobManager> jobManager);
        ~ExecutorWorker() override;

    protected:
        void execute() override;

    private:
        // Called on the job's thread when a queued job ends.
        void addTerminatedJob(int64_t jobId);

        std::shared_ptr<ExecutorHost> _executorHost;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::shared_ptr<SyncPalView> _syncPalView;
        std::shared_ptr<Vfs> _vfs;
        std::shared_ptr<JobManager> _jobManager;

        std::unordered_map<UniqueId, std::shared_ptr<SyncJob>> _ongoingJobs;
        std::unordered_map<UniqueId, SyncOpPtr> _jobToSyncOpMap;
        std::list<UniqueId> _opList;
        bool _snapshotToInvalidate = false;

        std::mutex _terminatedJobsMutex; // guards _terminatedJobs; taken by job threads and the executor's thread
        std::condition_variable _jobEnded; // notified with _terminatedJobsMutex after each push
        std::deque<UniqueId> _terminatedJobs;
};

} // namespace ZYN
