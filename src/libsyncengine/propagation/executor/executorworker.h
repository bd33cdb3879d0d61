#pragma once

#include "dependentops.h"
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
#include <vector>

namespace ZYN {

class JobManager;
class SyncJob;
class SyncPalView;
class Vfs;

// Step Propagation2: takes the sorted operations of the pass one after the other, carries out each either at once
// (directory creations, moves, deletions, placeholders) or as a job queued on the sync job manager (transfers), and
// records every result in the sync database and both update trees. Runs on its own thread; the operation list, the
// trees and the job maps are touched by that thread only. Job threads only push their id into _endedJobs, which
// they share with the executor, and notify its condition; the executor sleeps on that condition while it waits for
// jobs, it never spins.
// The results of jobs that ended together are recorded in one database transaction (SyncDb::WriteBatch).
// Lock order: the sync database's mutex (held for such a batch), then _opListMutex, then _endedJobs->mutex.
class ExecutorWorker : public OperationProcessor {
    public:
        // Above this size a file goes through an upload session; at it, still in one request.
        static constexpr int64_t singleUploadMaxSize = 104857600;

        ExecutorWorker(std::shared_ptr<ExecutorHost> host, const std::string &name, const std::string &shortName,
                       std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                       std::shared_ptr<SyncDb> syncDb, std::shared_ptr<SyncOperationList> syncOps,
                       std::shared_ptr<SyncPalView> syncPalView, std::shared_ptr<Vfs> vfs,
                       std::shared_ptr<JobManager> jobManager);
        ~ExecutorWorker() override;

        // The back-end causes that cancel only the item they concern.
        static bool isManagedBackError(ExitCause cause);

    protected:
        void execute() override;

    private:
        // The ids of ended jobs, shared with the callbacks of the queued jobs. A job thread may call a callback it
        // copied just before cancelAllOngoingJobs cleared it, after the executor is gone: the callback holds this
        // object, never the executor.
        struct EndedJobs {
                // Called on the job's thread when a queued job ends.
                void push(UniqueId jobId);

                std::mutex mutex;              // guards ids; taken by job threads and the executor's thread
                std::condition_variable ended; // notified with mutex held after each push
                std::deque<UniqueId> ids;
        };
        // An ended job's item and how its progress ends, reported once its row is committed.
        struct Completion {
                SyncOpPtr op;
                SyncFileStatus status;
                NodeId newRemoteId;
        };
        // Handles the jobs whose end has been reported since the last call, several in one database transaction.
        ExitInfo deleteFinishedAsyncJobs();
        bool allSucceeded(const std::deque<UniqueId> &jobIds) const;
        // Records the results of ended jobs; stops at the first failure, whose operation goes to failedOp.
        ExitInfo handleEndedJobs(const std::deque<UniqueId> &jobIds, std::vector<Completion> &completions, SyncOpPtr &failedOp);
        // Sleeps on _endedJobs->ended until every queued job has been handled.
        ExitInfo waitForAllJobsToFinish();
        void cancelAllOngoingJobs();
        // Runs one operation's handler; the job, if any, is handed back to queue.
        ExitInfo dispatchOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored, bool &skipProgress,
                            bool &hydrating);

        // The handlers of the four operation types (executorworker_ops.cpp). A handler either does the work itself or
        // hands back a job to queue.
        ExitInfo handleCreateOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored, bool &hydrating);
        ExitInfo handleEditOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored);
        ExitInfo handleMoveOp(const SyncOpPtr &op, bool &ignored, bool &skipProgress);
        ExitInfo handleDeleteOp(const SyncOpPtr &op, bool &ignored, bool &skipProgress);
        // The delete guard (executorworker_guard.cpp). Whether the item, a folder above it or an item below it is
        // kept out of the sync on its side (on the drive, also the remote item of a local item kept out). Local items
        // are judged at `relativeLocalPath`, where the delete goes.
        bool touchesItemOutOfSync(const Node &node, const SyncPath &relativeLocalPath) const;
        // By identity: the node and the folders above it in the tree and in the database.
        bool isOrLiesInItemOutOfSync(const Node &node, const NodeSet &outOfSync) const;
        // By identity: what the tree and the database hold below the remote node.
        bool holdsRemoteItemOutOfSync(const Node &node, const NodeSet &outOfSync) const;
        // By identity: what the disk holds below the local folder.
        bool holdsLocalItemOutOfSync(const SyncPath &relativeLocalPath, const NodeSet &outOfSync) const;
        // By path, for the items that neither the tree nor the database knows (a new twin set aside), or, locally,
        // that still stand where they were set aside.
        bool pathHoldsItemOutOfSync(const Node &node) const;
        // The items below the local folder (paths relative to the sync folder) whose remote item is out of the sync,
        // with their rows: the rescue moves them out of the sync folder.
        ExitInfo listItemsWhoseRemoteIsOutOfSync(const SyncPath &relativeFolder,
                                                 std::vector<std::pair<SyncPath, DbNodeId>> &items) const;
        // The rows of those that the rescue took go: their remote items, out of the sync, then come back as new ones
        // rather than as items deleted locally.
        ExitInfo forgetRowsOfRescuedItems(const std::vector<std::pair<SyncPath, DbNodeId>> &items);
        // After a rescue move: the item's row and its nodes go. Kept, the row would show the rescued item as moved into
        // the rescue folder while its remote item is gone, a conflict whose rescue moves it again, pass after pass;
        // without it, the next pass sends the rescued item as a new one.
        ExitInfo forgetRescuedItem(const SyncOpPtr &op);
        // False for a creation the drive cannot take there (in its shared folder; a file in its common documents).
        bool isValidDestination(const SyncOpPtr &op);
        // Leaves a refused creation where it is, tells the user, and drops it from this pass.
        ExitInfo ignoreForbiddenDestination(const SyncOpPtr &op, bool &ignored);
        ExitInfo generateCreateJob(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &hydrating);
        ExitInfo generateEditJob(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job);
        // A download of the remote node's content onto the local file, handed back to queue.
        ExitInfo makeDownloadJob(const std::shared_ptr<Node> &remoteNode, const SyncPath &localFile, bool isCreate,
                                 std::shared_ptr<SyncJob> &job);
        // One request up to singleUploadMaxSize, an upload session above. A new file when fileId is empty, else an
        // overwrite of that remote file.
        ExitInfo makeUploadJob(const SyncOpPtr &op, const SyncPath &localFile, const NodeId &fileId, const SyncName &name,
                               const NodeId &parentId, std::shared_ptr<SyncJob> &job);
        // Runs a directory creation at once and records it.
        ExitInfo runCreateDirJob(const SyncOpPtr &op, const std::shared_ptr<SyncJob> &dirJob);
        // Puts a local item whose remote move was refused back where it came from.
        ExitInfo undoLocalMove(const SyncOpPtr &op);

        // Placeholders and free space (executorworker_cumulo.cpp).
        ExitInfo createPlaceholder(const SyncOpPtr &op, const SyncPath &relativePath);
        ExitInfo convertToPlaceholder(const SyncOpPtr &op, const SyncPath &relativePath, bool hydrated);
        ExitInfo checkCumuloInfoForCreate(const SyncOpPtr &op, const SyncPath &absolutePath, bool &isDehydratedPlaceholder);
        ExitInfo checkCumuloInfoForEdit(const SyncOpPtr &op, const SyncPath &absolutePath, bool &ignoreItem, bool &isSyncing);
        bool enoughLocalSpace(const SyncOpPtr &op);
        static ExitInfo getFileSize(const SyncPath &path, uint64_t &size);
        bool cumuloMode() const;

        // Results into the database and the trees (executorworker_db.cpp).
        ExitInfo handleFinishedJob(const std::shared_ptr<SyncJob> &job, const SyncOpPtr &op, const SyncPath &relativeLocalPath,
                                   bool &ignored, bool &skipProgress, NodeId &newRemoteId);
        ExitInfo propagateChangeToDbAndTree(const SyncOpPtr &op, const std::shared_ptr<SyncJob> &job, NodeId &newRemoteId);
        ExitInfo propagateCreateToDbAndTree(const SyncOpPtr &op, const NodeId &newNodeId, std::optional<SyncTime> created,
                                            std::optional<SyncTime> modified, int64_t size);
        // newLocalBirthTime: that of the file a download wrote in place of the local one (a new local id).
        ExitInfo propagateEditToDbAndTree(const SyncOpPtr &op, std::optional<SyncTime> modified, int64_t size,
                                          std::optional<SyncTime> newLocalBirthTime = std::nullopt);
        ExitInfo propagateMoveToDbAndTree(const SyncOpPtr &op);
        // Places the target node under its new parent and name in its update tree.
        ExitInfo moveTargetInTree(const std::shared_ptr<Node> &target, const std::shared_ptr<Node> &parent, const SyncName &name);
        ExitInfo propagateDeleteToDbAndTree(const SyncOpPtr &op);
        // The clean-up an operation that resolves a conflict needs; propagateChange false: nothing more to record.
        ExitInfo propagateConflictToDbAndTree(const SyncOpPtr &op, bool &propagateChange);
        // The row of a local move undone somewhere other than its origin follows the item.
        ExitInfo recordUndoneLocalMove(const SyncOpPtr &op);
        // Tells the user which conflict a move settled and where the items went.
        void addConflictError(const SyncOpPtr &op);

        // Exclusion and clean-up (executorworker_exclusion.cpp).
        // DataError/FileExists when the remote folder already holds an item of the path's last name.
        ExitInfo checkAlreadyExcluded(const SyncPath &absolutePath, const NodeId &parentId);
        // Moves the local item aside under a new name and forgets the operation's nodes (and, for an edit, its row).
        ExitInfo excludeFileFromSync(const SyncOpPtr &op, const SyncPath &absolutePath);
        // Takes the operation's nodes out of the trees, so that the next pass sees the item afresh.
        [[nodiscard]] bool deleteOpNodes(const SyncOpPtr &op);
        ExitInfo deleteFromDb(const std::shared_ptr<Node> &node);

        // Error handling (executorworker_errors.cpp).
        ExitInfo handleExecutorError(const SyncOpPtr &op, const ExitInfo &exitInfo);
        ExitInfo handleOpsAlreadyExistError(const SyncOpPtr &op, const ExitInfo &exitInfo);
        ExitInfo handleOpsRemoteFileLocked(const SyncOpPtr &op, const ExitInfo &exitInfo);
        ExitInfo handleOpsLocalFileAccessError(const SyncOpPtr &op, const ExitInfo &exitInfo);
        ExitInfo handleOpsNotFoundError(const SyncOpPtr &op);
        // The item is settled for this pass: its nodes and the operations below it go, and another pass follows.
        ExitInfo dropOpAndDependents(const SyncOpPtr &op);
        // Both items of the operation wait out of the sync for a while, and the operation goes with its dependents.
        ExitInfo setOpNodesAsideAndDrop(const SyncOpPtr &op);
        ExitInfo handleManagedBackError(const ExitInfo &jobResult, const SyncOpPtr &op, bool invalidName);
        ExitInfo handleForbiddenAction(const SyncOpPtr &op, const SyncPath &relativePath, bool &ignored);
        void increaseErrorCount(const SyncOpPtr &op, const ExitInfo &exitInfo);
        // Drops from _opList every pending operation on an item below the failed one's or put behind it by the
        // sorter, and those that depend on these in turn.
        void removeDependentOps(const SyncOpPtr &failed);
        // Drops from _opList every pending operation on an item below either node (null: none on that side), and
        // those that depend on these in turn; failedType only tells the log why.
        void removeDependentOps(const std::shared_ptr<Node> &localNode, const std::shared_ptr<Node> &remoteNode,
                                OperationType failedType);
        // Takes the dropped operations out of _opList (with the extended log, a line each saying what it went with);
        // _opListMutex held.
        void removeFromOpList(const DependentOps &dependents, const std::vector<DependentOps::Dropped> &dropped,
                              OperationType failedType, const std::shared_ptr<Node> &failedNode);
        // An item-level error record of the operation's item.
        void addItemError(const SyncOpPtr &op, const ExitInfo &exitInfo,
                          InconsistencyType inconsistency = InconsistencyType::None, CancelType cancel = CancelType::None,
                          const SyncPath &destination = {});

        // Progress (executorworker_progress.cpp).
        void initProgressManager();
        void setProgressComplete(const SyncOpPtr &op, SyncFileStatus status, const NodeId &newRemoteId = NodeId());

        // The node of the operation's item on the side where it is changed: the corresponding node, or, for a
        // creation, none.
        static std::shared_ptr<Node> targetNode(const SyncOpPtr &op);
        static std::shared_ptr<Node> localNodeOf(const SyncOpPtr &op);
        static std::shared_ptr<Node> remoteNodeOf(const SyncOpPtr &op);
        // The node in the target tree of the folder that is to hold the item.
        std::shared_ptr<Node> targetParent(const SyncOpPtr &op);
        SyncPath absoluteLocalPath(const SyncPath &relativePath) const;

        std::shared_ptr<ExecutorHost> _executorHost;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::shared_ptr<SyncPalView> _syncPalView;
        std::shared_ptr<Vfs> _vfs;
        std::shared_ptr<JobManager> _jobManager;

        std::unordered_map<UniqueId, std::shared_ptr<SyncJob>> _ongoingJobs;
        std::unordered_map<UniqueId, SyncOpPtr> _jobToSyncOpMap;
        std::recursive_mutex _opListMutex; // guards _opList; recursive for the nested removals of dependent operations
        std::list<UniqueId> _opList;
        bool _snapshotToInvalidate = false;

        const std::shared_ptr<EndedJobs> _endedJobs = std::make_shared<EndedJobs>();
};

} // namespace ZYN
