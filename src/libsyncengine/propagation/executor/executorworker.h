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
#include <optional>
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
        // Handles the jobs whose end has been reported since the last call.
        ExitInfo deleteFinishedAsyncJobs();
        // Sleeps on _jobEnded until every queued job has been handled.
        ExitInfo waitForAllJobsToFinish();
        void cancelAllOngoingJobs();

        // The handlers of the four operation types (executorworker_ops.cpp). A handler either does the work itself or
        // hands back a job to queue.
        ExitInfo handleCreateOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored);
        ExitInfo handleEditOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored);
        ExitInfo handleMoveOp(const SyncOpPtr &op, bool &ignored);
        ExitInfo handleDeleteOp(const SyncOpPtr &op, bool &ignored);
        // A download of the remote node's content onto the local file, handed back to queue.
        ExitInfo makeDownloadJob(const std::shared_ptr<Node> &remoteNode, const SyncPath &localFile, bool isCreate,
                                 std::shared_ptr<SyncJob> &job);
        // Puts a local item whose remote move was refused back where it came from.
        ExitInfo undoLocalMove(const SyncOpPtr &op);

        // Results into the database and the trees (executorworker_db.cpp).
        ExitInfo handleFinishedJob(const std::shared_ptr<SyncJob> &job, const SyncOpPtr &op, NodeId &newRemoteId);
        ExitInfo propagateCreateToDbAndTree(const SyncOpPtr &op, const NodeId &newNodeId, std::optional<SyncTime> created,
                                            std::optional<SyncTime> modified, int64_t size);
        ExitInfo propagateEditToDbAndTree(const SyncOpPtr &op, std::optional<SyncTime> modified, int64_t size);
        ExitInfo propagateMoveToDbAndTree(const SyncOpPtr &op);
        // Whether the operation gives a local item its conflict name, leaving the remote item its place.
        static bool isLocalConflictCopy(const SyncOperation &op);
        ExitInfo recordLocalConflictCopy(const SyncOpPtr &op, const std::shared_ptr<Node> &target,
                                         const std::shared_ptr<Node> &parent, const SyncName &name);
        // Places the target node under its new parent and name in its update tree.
        ExitInfo moveTargetInTree(const std::shared_ptr<Node> &target, const std::shared_ptr<Node> &parent, const SyncName &name);
        ExitInfo propagateDeleteToDbAndTree(const SyncOpPtr &op);

        // Error handling and progress (executorworker_errors.cpp).
        ExitInfo handleExecutorError(const SyncOpPtr &op, const ExitInfo &exitInfo);
        void increaseErrorCount(const SyncOpPtr &op, const ExitInfo &exitInfo);
        void initProgressManager();
        void setProgressComplete(const SyncOpPtr &op, SyncFileStatus status, const NodeId &newRemoteId = NodeId());

        // The node of the operation's item on the side where it is changed: the corresponding node, or, for a
        // creation, none.
        static std::shared_ptr<Node> targetNode(const SyncOpPtr &op);
        // The node in the target tree of the folder that is to hold the item.
        std::shared_ptr<Node> targetParent(const SyncOpPtr &op);
        SyncPath absoluteLocalPath(const SyncPath &relativePath) const;
        // Takes the operation's nodes out of the trees, so that the next pass sees the item afresh.
        void deleteOpNodes(const SyncOpPtr &op);

        std::shared_ptr<ExecutorHost> _executorHost;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::shared_ptr<SyncPalView> _syncPalView;
        std::shared_ptr<Vfs> _vfs;
        std::shared_ptr<JobManager> _jobManager;

        std::unordered_map<UniqueId, std::shared_ptr<SyncJob>> _ongoingJobs;
        std::unordered_map<UniqueId, SyncOpPtr> _jobToSyncOpMap;
        std::list<UniqueId> _opList;
        bool _snapshotToInvalidate = false;
        // The path each operation's progress record was registered under, fixed before any item moves.
        std::unordered_map<UniqueId, SyncPath> _progressPaths;

        std::mutex _terminatedJobsMutex; // guards _terminatedJobs; taken by job threads and the executor's thread
        std::condition_variable _jobEnded; // notified with _terminatedJobsMutex after each push
        std::deque<UniqueId> _terminatedJobs;
};

} // namespace ZYN
