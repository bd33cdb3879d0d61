#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncworkerhost.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace ZYN {

class ISyncWorker;
class SharedObject;
class SyncDb;
class Vfs;

// The step workers of a sync, as the step set-up places them in its slots.
enum class SyncStepWorker : int32_t {
    ComputeFSOperation,
    LocalUpdateTree,
    RemoteUpdateTree,
    PlatformInconsistencyChecker,
    ConflictFinder,
    ConflictResolver,
    OperationGenerator,
    OperationSorter,
    Executor
};

// What the sync loop needs of the sync that owns it; the sync orchestrator implements it, tests give fakes.
// Every member is called from the loop's thread; the restart flag is also set from the observers' threads,
// so an implementation keeps it atomic. The workers and objects handed out belong to the sync.
class SyncLoopHost : public virtual SyncWorkerHost {
    public:
        // Local or remote file-system observer; null when the sync has none.
        virtual std::shared_ptr<ISyncWorker> observer(ReplicaSide side) const = 0;
        // The observer is building its first snapshot.
        virtual bool observerInitializing(ReplicaSide side) const = 0;
        // The observer is applying changes to its live snapshot.
        virtual bool observerUpdating(ReplicaSide side) const = 0;
        virtual std::shared_ptr<ISyncWorker> stepWorker(SyncStepWorker worker) const = 0;

        // The side's operation set and update tree, as the shared objects whose updated flag the loop clears.
        virtual std::shared_ptr<SharedObject> operationSet(ReplicaSide side) const = 0;
        virtual std::shared_ptr<SharedObject> updateTree(ReplicaSide side) const = 0;
        // Operations of one type in the side's operation set (log line of the change computation).
        virtual int64_t operationCount(ReplicaSide side, OperationType type) const = 0;
        virtual int64_t conflictCount() const = 0;
        virtual int64_t syncOperationCount() const = 0;
        // Files whose size on disk disagreed with the listing (local node id to path), from the change computation.
        virtual std::unordered_map<NodeId, SyncPath> sizeMismatchedFiles() const = 0;
        virtual void fixCorruptedFile(const std::unordered_map<NodeId, SyncPath> &files) = 0;

        // The live snapshot is valid (built and not invalidated).
        virtual bool snapshotValid(ReplicaSide side) const = 0;
        // The live snapshot changed since its last frozen copy.
        virtual bool snapshotUpdated(ReplicaSide side) const = 0;
        // Freezes copies of both live snapshots for the cycle.
        virtual void copySnapshots() = 0;
        virtual void freeSnapshotsCopies() = 0;
        // Asks both observers to invalidate their snapshots when they think fit.
        virtual void tryToInvalidateSnapshots() = 0;
        virtual void resetSnapshotInvalidationCounters() = 0;

        // One more cycle is wanted even when no snapshot changed.
        virtual bool restartAsked() const = 0;
        virtual void setRestart(bool restart) = 0;
        // True once per request of the operation sorter to clear the update trees; the request is consumed.
        virtual bool takeClearUpdateTreesRequest() = 0;
        // Clears the local, then the remote update tree.
        virtual void clearUpdateTrees() = 0;
        // Empties the operation sets, update trees, conflict queue and operation list and sets them up again.
        virtual void resetSharedObjects() = 0;
        // A cycle reached its end; foundWork when it had conflicts to resolve or operations to run.
        virtual void cycleEnded(bool foundWork) = 0;
        virtual void setSyncHasFullyCompletedInParams(bool completed) = 0;

        // Progress estimates: reset at idle, updating switched on and off, refreshed by the loop.
        virtual void resetEstimateUpdates() = 0;
        virtual void startEstimateUpdates() = 0;
        virtual void stopEstimateUpdates() = 0;
        virtual void updateEstimates() = 0;
        // Drops the expired entries of the temporary blacklist.
        virtual void refreshTmpBlacklist() = 0;
        // Cancels on the service the upload sessions an interrupted run left open; a failure is reported, not fatal.
        // The loop calls it whenever a pause ends, whoever ended it, before the next cycle uploads anything.
        virtual void cancelStaleUploadSessions() = 0;

        virtual VirtualFileMode vfsMode() const = 0;
        virtual std::shared_ptr<Vfs> vfs() const = 0;
        virtual std::shared_ptr<SyncDb> syncDb() const = 0;
        // Absolute path of the sync folder.
        virtual SyncPath localPath() const = 0;
        // Stores the sync folder's new node id, in the sync and in the settings database.
        virtual ExitInfo setLocalNodeId(const NodeId &nodeId) = 0;
};

} // namespace ZYN
