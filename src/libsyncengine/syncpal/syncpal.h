#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/progress/progressinfohost.h"
#include "libsyncengine/progress/syncprogress.h"
#include "libsyncengine/reconciliation/conflict_finder/conflictfinderworker.h"
#include "libsyncengine/reconciliation/conflict_resolver/conflictresolverworker.h"
#include "libsyncengine/reconciliation/operation_generator/operationgeneratorworker.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerworker.h"
#include "libsyncengine/syncpal/syncloophost.h"
#include "libsyncengine/syncpal/syncpalworker.h"
#include "libsyncengine/update_detection/file_system_observer/localobserverhost.h"
#include "libsyncengine/update_detection/file_system_observer/remotefilesystemobserverhost.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN {

class AbstractJob;
class AbstractPropagatorJob;
class ComputeFSOperationHost;
class ComputeFSOperationWorker;
class ConflictingFilesCorrector;
class DownloadJob;
class ExecutorHost;
class ConflictQueue;
class ConstSnapshot;
class FileSystemObserverWorker;
struct FileStat;
class FSOperationSet;
class Node;
class ParmsDb;
class ProgressInfo;
class Sync;
class SyncDb;
class SyncFileItem;
class SyncOperationList;
class TmpBlacklistManager;
class UpdateTree;
class UpdateTreeWorker;
class Vfs;

// Who and where one sync is: filled from the settings rows at construction; only localNodeId changes later.
struct SyncIdentity {
        int syncDbId = 0;
        int driveDbId = 0;
        int driveId = 0;
        int accountDbId = 0;
        int userDbId = 0;
        int userId = 0;
        std::string driveName;
        SyncPath localPath;
        NodeId localNodeId;
        SyncPath targetPath;
};

// One configured sync: its identity, its own sync database, its virtual-files back end, and (between start and
// stop) the sync loop with its workers. Always owned by shared pointers (made by `create`); the workers it creates
// hold it back through their host pointer, so it lives until the last of them is gone.
// Threads: construction and the setters run on the owner's thread while no loop runs; start and stop may come from
// the owner's thread or a side job's (a request thread stops, a job-pool thread restarts); the state queries from
// any thread; the flags are atomics written by worker threads. The settings database is the one handed in (no
// process-wide look-up here).
// Locks, in this order: _lifecycleMutex (start and stop; never taken by a worker thread, which stop joins under
// it), then _workersMutex (the worker and shared-object pointers; held only to copy or swap them, no call is
// made under it), then _quietMutex (the quiet-cycle signal; the observers' catch-up requests are made under it).
// _identityMutex, _propagatorJobsMutex, _dlDirectJobsMutex, _probedChecksumsMutex and _pendingTreeMarksMutex are
// taken under none of them.
class SyncPal : public std::enable_shared_from_this<SyncPal>,
                public SyncLoopHost,
                public LocalObserverHost,
                public RemoteFileSystemObserverHost,
                public PlatformInconsistencyCheckerHost,
                public ConflictFinderHost,
                public ConflictResolverHost,
                public OperationGeneratorHost,
                public ProgressInfoHost,
                public SyncPalView {
    public:
        enum class PauseCaller { User, Internal };
        enum class DbBehaviorAfterStop { KeepDb, DeleteDb };

        // Builds the sync of the settings row syncDbId and opens its database; null with the reason in `result`.
        static std::shared_ptr<SyncPal> create(std::shared_ptr<ParmsDb> parmsDb, std::shared_ptr<Vfs> vfs, int syncDbId,
                                               const std::string &version, ExitInfo &result);
        // A sync with no settings behind it, on an existing database path.
        static std::shared_ptr<SyncPal> createFromDbPath(std::shared_ptr<Vfs> vfs, const SyncPath &dbPath,
                                                         const std::string &version, bool hasFullyCompleted);
        ~SyncPal() override;

        SyncPal(const SyncPal &) = delete;
        SyncPal &operator=(const SyncPal &) = delete;

        // Life cycle.
        void start(const std::chrono::seconds &startDelay = std::chrono::seconds(0));
        void stop(PauseCaller caller = PauseCaller::Internal, DbBehaviorAfterStop dbBehavior = DbBehaviorAfterStop::KeepDb);
        void pause();
        void unpause();
        SyncStatus status() const;
        bool isRunning() const;
        bool isPaused() const;
        bool pauseAsked() const;
        std::chrono::steady_clock::time_point pauseTime() const;
        SyncStep step() const;

        // The "cycle found nothing" signal. askQuietCycle() marks this moment and asks both observers to take in
        // every change made before it (the local watcher's queued events, a listing of the drive begun after it);
        // waitQuietCycle(mark) returns true once a whole cycle that began after both had done so ended without
        // finding anything to do, and after every cycle that did something, a later one found nothing. False at
        // the deadline, or at once when the sync is stopped.
        [[nodiscard]] uint64_t askQuietCycle();
        [[nodiscard]] bool waitQuietCycle(uint64_t mark, std::chrono::steady_clock::time_point deadline);

        ExitInfo isRootFolderValid() override;
        ExitCode setSyncPaused(bool paused);
        [[nodiscard]] ExitCode clearNodes();
        void setVfs(std::shared_ptr<Vfs> vfs) { _vfs = std::move(vfs); }
        std::shared_ptr<ParmsDb> parmsDb() const { return _parmsDb; }

        // Side jobs. A running sync is stopped for the job and started again once it has ended; a newer job of a
        // kind aborts the older one. The exclusion and selective-sync jobs are queued on the sync job manager.
        ExitCode excludeListUpdated();
        ExitCode syncListUpdated(bool restartWanted);
        // Runs the corrector in the calling thread; the ids of the error records it removed on success.
        ExitCode fixConflictingFiles(const std::vector<Error> &keepLocalErrors, const std::vector<Error> &keepRemoteErrors,
                                     std::vector<int> &removedErrorsDbIds);
        ExitCode fixConflictingFilesAsync(const std::vector<Error> &keepLocalErrors, const std::vector<Error> &keepRemoteErrors);
        // The node-id lists of this sync (selective sync and the like).
        ExitCode syncIdSet(SyncNodeType type, NodeSet &nodeIdSet);
        ExitCode setSyncIdSet(SyncNodeType type, const NodeSet &nodeIdSet);
        // Cancels on the service the upload sessions left open by an earlier run (see cancelStaleUploadSessions).
        ExitCode cleanOldUploadSessionTokens();
        // Deletes the dehydrated placeholders an earlier sync left in the folder of a new sync (before its start);
        // each one that stays is reported. True when none stays.
        [[nodiscard]] bool wipeOldPlaceholders();
        // One item, by its path relative to the sync folder: from the sync database or the remote live snapshot.
        ExitCode fileStatus(ReplicaSide side, const SyncPath &path, SyncFileStatus &status) const;
        ExitCode fileSyncing(ReplicaSide side, const SyncPath &path, bool &syncing) const;
        ExitCode setFileSyncing(ReplicaSide side, const SyncPath &path, bool syncing);
        ExitCode fileRemoteIdFromLocalPath(const SyncPath &path, NodeId &nodeId) const;
        ExitCode path(ReplicaSide side, const NodeId &nodeId, SyncPath &path);
        // False when the answer cannot be had (the sync is not started, the path cannot be normalised).
        bool checkIfExistsOnServer(const SyncPath &path, bool &exists) const;
        bool checkIfCanShareItem(const SyncPath &path, bool &canShare) const;
        // Downloads asked for outside the sync loop (relative path of the item, its local path, and the folder whose
        // hydration waits for it, or empty); all are cancelled when the sync stops.
        ExitCode addDlDirectJob(const SyncPath &relativePath, const SyncPath &localPath, const SyncPath &parentFolderPath);
        ExitCode cancelAllDlDirectJobs();
        ExitCode cancelDlDirectJobs(const std::vector<SyncPath> &paths);
        // Whether the item, or an item below the folder, is being downloaded that way.
        bool isDownloadOngoing(const SyncPath &path);
        void monitorFolderHydration(const SyncPath &folderPath);
        // Progress of an item's transfer; its row, when it has one, shows it as syncing.
        [[nodiscard]] bool setProgress(const SyncPath &relativePath, int percentage);
        // The progress of the current cycle; all zero while the sync is stopped.
        SyncProgress loadProgress() const;

        // Identity.
        int syncDbId() const override { return _syncIdentity.syncDbId; }
        int driveDbId() const override { return _syncIdentity.driveDbId; }
        int driveId() const { return _syncIdentity.driveId; }
        int accountDbId() const { return _syncIdentity.accountDbId; }
        int userDbId() const { return _syncIdentity.userDbId; }
        int userId() const { return _syncIdentity.userId; }
        const std::string &driveName() const { return _syncIdentity.driveName; }
        SyncPath localPath() const override { return _syncIdentity.localPath; }
        NodeId localNodeId() const;
        SyncPath targetPath() const override { return _syncIdentity.targetPath; }

        VirtualFileMode virtualFileMode() const { return _virtualFileMode.load(); }
        void setVirtualFileMode(VirtualFileMode mode) { _virtualFileMode.store(mode); }
        bool restartRequested() const { return _restartRequested.load(); }
        void setRestartRequested(bool restart) override { _restartRequested.store(restart); }
        bool updateTreesResetRequested() const { return _updateTreesResetRequested.load(); }
        void setUpdateTreesResetRequested(bool reset) { _updateTreesResetRequested.store(reset); }
        bool syncHasFullyCompleted() const override { return _syncHasFullyCompleted.load(); }
        void setSyncHasFullyCompleted(bool completed) { _syncHasFullyCompleted.store(completed); }

        // Owner's sinks; assigned before start, each may stay empty.
        std::function<void(const Error &)> _addErrorCallback;
        std::function<void(int, const SyncFileItem &, bool)> _addCompletedItemCallback;
        std::function<void(int, uint64_t)> _fixConflictingFilesCompletedCallback;

        // SyncWorkerHost
        void addError(const Error &error) override;

        // SyncLoopHost
        std::shared_ptr<ISyncWorker> observer(ReplicaSide side) const override;
        bool observerInitializing(ReplicaSide side) const override;
        bool observerUpdating(ReplicaSide side) const override;
        std::shared_ptr<ISyncWorker> stepWorker(SyncStepWorker worker) const override;
        std::shared_ptr<SharedObject> operationSet(ReplicaSide side) const override;
        std::shared_ptr<SharedObject> updateTree(ReplicaSide side) const override;
        int64_t operationCount(ReplicaSide side, OperationType type) const override;
        int64_t conflictCount() const override;
        int64_t syncOperationCount() const override;
        std::unordered_map<NodeId, SyncPath> sizeMismatchedFiles() const override;
        void fixCorruptedFile(const std::unordered_map<NodeId, SyncPath> &files) override;
        bool snapshotValid(ReplicaSide side) const override;
        bool snapshotUpdated(ReplicaSide side) const override;
        void copySnapshots() override;
        void freeSnapshotsCopies() override;
        void tryToInvalidateSnapshots() override;
        void resetSnapshotInvalidationCounters() override;
        // Also true when a quiet cycle was asked for and both observers have caught up since.
        bool restartAsked() const override;
        void setRestart(bool restart) override { setRestartRequested(restart); }
        bool takeClearUpdateTreesRequest() override { return _updateTreesResetRequested.exchange(false); }
        void clearUpdateTrees() override;
        void resetSharedObjects() override;
        void cycleEnded(bool foundWork) override;
        void setSyncHasFullyCompletedInParams(bool completed) override;
        void resetEstimateUpdates() override;
        void startEstimateUpdates() override;
        void stopEstimateUpdates() override;
        void updateEstimates() override;
        void refreshTmpBlacklist() override;
        void cancelStaleUploadSessions() override;
        VirtualFileMode vfsMode() const override { return virtualFileMode(); }
        std::shared_ptr<Vfs> vfs() const override { return _vfs; }
        std::shared_ptr<SyncDb> syncDb() const override { return _syncDb; }
        ExitInfo setLocalNodeId(const NodeId &nodeId) override;

        // Temporary blacklist and error counts of the sync (nothing happens while the sync is stopped).
        void blacklistTemporarily(const NodeId &id, const SyncPath &relativePath, ReplicaSide side) override;
        void increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &relativePath, ReplicaSide side,
                                const ExitInfo &exitInfo);
        bool isTmpBlacklisted(const SyncPath &relativePath, ReplicaSide side) const;
        std::vector<std::pair<NodeId, SyncPath>> tmpBlacklistedOnPath(const SyncPath &relativePath, ReplicaSide side) const;
        void removeItemFromTmpBlacklist(const SyncPath &relativePath) override;
        void removeItemFromTmpBlacklist(const NodeId &id, ReplicaSide side) override;

        // An item the system refuses to access: recorded, blacklisted for a while (or its first ancestor that lacks the
        // rights) and taken out of the update trees, or only marked ToDelete there (markOnly: applied by the loop
        // between two cycles). The sync folder itself gives SystemError with its own cause; a failed database
        // look-up gives DbError. The nodes given back are those removed from the trees (null where none was).
        [[nodiscard]] ExitInfo handleAccessDeniedItem(const SyncPath &relativePath, bool markOnly, ExitCause cause);
        [[nodiscard]] ExitInfo handleAccessDeniedItem(const SyncPath &relativePath, bool markOnly,
                                                      std::shared_ptr<Node> &localNode, std::shared_ptr<Node> &remoteNode,
                                                      ExitCause cause);
        // The views of the sync handed to the change computation and the executor.
        std::shared_ptr<ComputeFSOperationHost> computeHost();
        std::shared_ptr<ExecutorHost> executorHost();

        // LocalObserverHost: marks only.
        void handleAccessDeniedItem(const SyncPath &relativePath, ExitCause cause) override;
        bool isExcluded(const SyncPath &relativePath, bool &isWarning) override;
        ExitInfo vfsStatus(const SyncPath &path, VfsStatus &status) override;
        PinState vfsPinState(const SyncPath &path) override;
        [[nodiscard]] bool vfsFileStatusChanged(const SyncPath &path, SyncFileStatus status) override;
        void vfsExclude(const SyncPath &path) override;

        // RemoteFileSystemObserverHost
        [[nodiscard]] ExitInfo listingCursor(std::string &cursor, int64_t &timestamp) override;
        [[nodiscard]] ExitInfo setListingCursor(const std::string &cursor, int64_t timestamp) override;
        NodeSet selectiveSyncBlacklist() override;

        // OperationProcessorHost: answers from the snapshots frozen for the cycle.
        bool isLink(ReplicaSide side, const NodeId &id) const override;
        std::string contentChecksum(ReplicaSide side, const NodeId &id) const override;
        std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const override;

        // ProgressInfoHost
        void addCompletedItem(int syncDbId, const SyncFileItem &item) override;

    private:
        class ComputeHost;
        template<class Host>
        class ProcessorHost;
        class SorterHost;
        class ExecutorHostImpl;
        SyncPal(std::shared_ptr<ParmsDb> parmsDb, std::shared_ptr<Vfs> vfs);

        // Construction from the settings rows; false (reason logged) when the sync cannot be built.
        [[nodiscard]] ExitInfo init(int syncDbId, const std::string &version);
        [[nodiscard]] ExitInfo assignDbPath(int accountId, Sync &sync);
        [[nodiscard]] bool createOrOpenDb(const SyncPath &dbPath, const std::string &version, const NodeId &targetNodeId);

        // Life cycle under _lifecycleMutex (syncpal_lifecycle.cpp).
        void startLocked(const std::chrono::seconds &startDelay);
        void stopLocked(PauseCaller caller, DbBehaviorAfterStop dbBehavior);
        // A side job's restart: starts the sync unless something started it meanwhile.
        void startUnlessRunning();
        // A side job's stop: stops a running sync; whether it was running.
        [[nodiscard]] bool stopIfRunning();
        std::shared_ptr<SyncPalWorker> syncPalWorker() const { return guarded(_syncPalWorker); }
        // A copy of one of the pointers that _workersMutex guards.
        template<class T>
        std::shared_ptr<T> guarded(const std::shared_ptr<T> &member) const {
            const std::scoped_lock lock(_workersMutex);
            return member;
        }

        void createSharedObjects();
        void freeSharedObjects();
        // The workers and per-run objects that start makes and stop releases, on their way in and out of the members.
        struct Workers {
                std::shared_ptr<TmpBlacklistManager> tmpBlacklistManager;
                std::shared_ptr<ProgressInfo> progressInfo;
                std::shared_ptr<FileSystemObserverWorker> localObserver;
                std::shared_ptr<FileSystemObserverWorker> remoteObserver;
                std::shared_ptr<ComputeFSOperationWorker> computeFSOperation;
                std::shared_ptr<UpdateTreeWorker> localUpdateTree;
                std::shared_ptr<UpdateTreeWorker> remoteUpdateTree;
                std::shared_ptr<PlatformInconsistencyCheckerWorker> platformInconsistencyChecker;
                std::shared_ptr<ConflictFinderWorker> conflictFinder;
                std::shared_ptr<ConflictResolverWorker> conflictResolver;
                std::shared_ptr<OperationGeneratorWorker> operationGenerator;
                std::shared_ptr<ISyncWorker> operationSorter;
                std::shared_ptr<ISyncWorker> executor;
                std::shared_ptr<SyncPalWorker> syncPalWorker;
        };
        void createWorkers(const std::chrono::seconds &startDelay);
        void createPropagationWorkers(Workers &made);
        void freeWorkers();
        // Exchanges the members with `workers` under _workersMutex.
        void swapWorkers(Workers &workers);
        // Update-tree marks asked from outside the loop thread (syncpal_services.cpp); applied at the start of a cycle.
        void queueTreeMarks(const NodeId &localId, const NodeId &remoteId);
        void applyPendingTreeMarks();
        std::shared_ptr<FileSystemObserverWorker> observerWorker(ReplicaSide side) const;
        std::shared_ptr<ProgressInfo> progressInfo() const { return guarded(_progressInfo); }
        std::shared_ptr<TmpBlacklistManager> tmpBlacklistManager() const { return guarded(_tmpBlacklistManager); }
        std::shared_ptr<ConstSnapshot> frozenSnapshot(ReplicaSide side) const;
        void addSyncError(const std::string &errorId, ExitCode code, ExitCause cause = ExitCause::Unknown);
        // The remote live snapshot's id for the path, normalised; false when the sync is not started.
        [[nodiscard]] bool remoteLiveItemId(const SyncPath &path, NodeId &itemId) const;
        // XXH3 of a remote file's content, fetched when the snapshot knows none; empty when it cannot be had.
        std::string remoteContentChecksum(const NodeId &id, int64_t size, SyncTime modified) const;

        // Side jobs (syncpal_propagators.cpp).
        [[nodiscard]] bool prepareForPropagatorJob(std::shared_ptr<AbstractPropagatorJob> &member, bool restartWanted,
                                                   const char *kindName);
        void queuePropagatorJob(const std::shared_ptr<AbstractPropagatorJob> &job);
        template<class Job>
        ExitCode startPropagatorJob(std::shared_ptr<AbstractPropagatorJob> &member, bool restartWanted, const char *kindName);
        std::shared_ptr<ConflictingFilesCorrector> setUpConflictingFilesCorrector(const std::vector<Error> &keepLocalErrors,
                                                                                  const std::vector<Error> &keepRemoteErrors);
        void onPropagatorJobDone(int64_t jobId);
        void directDownloadCallback(int64_t jobId);
        void handlePropagatorJobsCompletion(const std::shared_ptr<AbstractJob> &job);
        void fixConflictingFilesCompleted(int syncDbIdOfJob, uint64_t nbErrors);
        // Repairs of the sync database when the sync is built; failures are logged only.
        void fixInconsistentFileNames();
        void fixNodeTableDeleteItemsWithNullParentNodeId();

        // The sync folder as first seen by this object: with the node id, the device and the birth time (or, on a
        // file system without birth times, a marker attribute written on the folder) tell a folder replaced or a
        // volume unmounted under the same path.
        struct RootIdentity {
                uint64_t device = 0;
                int64_t birthTime = 0;
                bool hasBirthTime = false;
                std::string marker; // empty: not marked (birth times kept, or no attributes on this file system)
        };
        RootIdentity takeRootIdentity(const SyncPath &root, const FileStat &fileStat);
        bool isSameRoot(const SyncPath &root, const FileStat &fileStat) const;

        SyncIdentity _syncIdentity;
        mutable std::mutex _identityMutex; // guards _syncIdentity.localNodeId and _rootIdentity
        std::optional<RootIdentity> _rootIdentity;
        std::atomic<VirtualFileMode> _virtualFileMode{VirtualFileMode::Off};
        std::atomic<bool> _restartRequested{false};
        std::atomic<bool> _updateTreesResetRequested{false};
        std::atomic<bool> _syncHasFullyCompleted{false};

        std::shared_ptr<ParmsDb> _parmsDb;
        std::shared_ptr<Vfs> _vfs;
        std::shared_ptr<SyncDb> _syncDb;

        // Serialises start and stop, and a side job's test-then-start or test-then-stop.
        std::mutex _lifecycleMutex;
        // Guards the pointers below (not the objects they point to): start and stop replace them, the sync loop
        // replaces the snapshot copies, and any thread reads them by copy (guarded()). Objects are released after
        // the lock is let go: a worker's destructor joins its thread, which may call back into the sync.
        mutable std::mutex _workersMutex;
        std::shared_ptr<ConstSnapshot> _localSnapshot;
        std::shared_ptr<ConstSnapshot> _remoteSnapshot;
        std::shared_ptr<FSOperationSet> _localOperationSet;
        std::shared_ptr<FSOperationSet> _remoteOperationSet;
        std::shared_ptr<UpdateTree> _localUpdateTree;
        std::shared_ptr<UpdateTree> _remoteUpdateTree;
        std::shared_ptr<ConflictQueue> _conflictQueue;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::shared_ptr<ProgressInfo> _progressInfo;
        std::shared_ptr<SyncPalWorker> _syncPalWorker;
        std::shared_ptr<FileSystemObserverWorker> _localFSObserverWorker;
        std::shared_ptr<FileSystemObserverWorker> _remoteFSObserverWorker;
        std::shared_ptr<ComputeFSOperationWorker> _computeFSOperationWorker;
        std::shared_ptr<UpdateTreeWorker> _localUpdateTreeWorker;
        std::shared_ptr<UpdateTreeWorker> _remoteUpdateTreeWorker;
        std::shared_ptr<PlatformInconsistencyCheckerWorker> _platformInconsistencyCheckerWorker;
        std::shared_ptr<ConflictFinderWorker> _conflictFinderWorker;
        std::shared_ptr<ConflictResolverWorker> _conflictResolverWorker;
        std::shared_ptr<OperationGeneratorWorker> _operationGeneratorWorker;
        std::shared_ptr<ISyncWorker> _operationSorterWorker;
        std::shared_ptr<ISyncWorker> _executorWorker;
        std::shared_ptr<TmpBlacklistManager> _tmpBlacklistManager;

        std::mutex _pendingTreeMarksMutex; // guards _pendingTreeMarks; taken under no other lock of the sync
        std::vector<std::pair<ReplicaSide, NodeId>> _pendingTreeMarks;

        // The quiet-cycle signal (syncpal_quietcycle.cpp). Marks count askQuietCycle calls; the tickets are the
        // observers' catch-up requests that the next counted cycle waits for, taken again after each cycle that
        // found work (its own changes must be seen too) and whenever new observers are made.
        struct QuietCycleState {
                uint64_t asked = 0;                    // the last mark handed out
                uint64_t reached = 0;                  // the last mark a quiet cycle covered
                std::array<uint64_t, 2> tickets{0, 0}; // local, remote; of the observers below
                std::array<std::shared_ptr<FileSystemObserverWorker>, 2> observers;
                uint64_t cycleCovers = 0; // the mark the cycle under way covers; 0 when it began too early
                bool cycleOpen = false;   // a cycle began and has not reached its end
                bool stopped = true;      // no loop runs: waits end at once
        };
        void renewQuietTickets();          // under _quietMutex
        bool quietTicketsCaughtUp() const; // under _quietMutex
        void quietCycleBegins();           // at the freeze of the snapshots
        void quietCycleObservers(const std::shared_ptr<FileSystemObserverWorker> &local,
                                 const std::shared_ptr<FileSystemObserverWorker> &remote);
        bool _freedMemoryHeld = true;            // the loop thread's: a busy cycle ran since the allocator was last trimmed
        mutable std::mutex _quietMutex;          // guards _quiet
        std::condition_variable _quietCondition; // signalled when _quiet.reached or _quiet.stopped changes
        QuietCycleState _quiet;

        // The last side job of each kind, held from its making until it has ended (aborted ones are replaced).
        std::mutex _propagatorJobsMutex; // guards the three members below; taken after no other lock of the sync
        std::shared_ptr<AbstractPropagatorJob> _excludeListPropagator;
        std::shared_ptr<AbstractPropagatorJob> _blacklistPropagator;
        std::shared_ptr<AbstractPropagatorJob> _conflictingFilesCorrector;

        // Direct downloads, by job id and by item path, and the folders whose hydration waits for them.
        struct DirectDownload {
                std::shared_ptr<DownloadJob> job;
                NodeId remoteNodeId;
                SyncPath localPath;
        };
        std::mutex _dlDirectJobsMutex; // guards the three maps below; the Vfs and the error callback are called under it
        std::unordered_map<int64_t, DirectDownload> _dlDirectJobsById;
        std::map<SyncPath, int64_t> _dlDirectJobIdByPath;
        std::map<SyncPath, std::set<SyncPath>> _monitoredFolders;

        // Remote checksums computed from fetched content, each for the size and time it was computed from.
        struct ProbedChecksum {
                int64_t size = 0;
                SyncTime modified = 0;
                std::string checksum;
        };
        mutable std::mutex _probedChecksumsMutex; // guards _probedChecksums
        mutable std::unordered_map<NodeId, ProbedChecksum> _probedChecksums;
};

} // namespace ZYN
