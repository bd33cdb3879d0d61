// SyncPal: creation and release of the shared objects and the workers, in the order the sync loop runs them.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommonserver/log/log.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/syncoperation.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/localfilesystemobserverworker_linux.h"
#include "libsyncengine/update_detection/file_system_observer/remotefilesystemobserverworker.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationhost.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"

namespace ZYN {

// The change computation's view of the sync. Its access-denied call removes the item's nodes where the local
// observer's only marks them, so it cannot share SyncPal's own override; it forwards instead. Holds the sync alive.
class SyncPal::ComputeHost : public ComputeFSOperationHost {
    public:
        // Every override below dereferences _syncPal without a check, so the pointer passed in
        // must not be null.
        explicit ComputeHost(std::shared_ptr<SyncPal> syncPal) : _syncPal(std::move(syncPal)) {}
        int syncDbId() const override { return _syncPal->syncDbId(); }
        void addError(const Error &error) override { _syncPal->addError(error); }
        // The step owns the trees: the item's nodes really go.
        ExitInfo handleAccessDeniedItem(const SyncPath &relativeLocalPath, ExitCause cause) override {
            // With markOnly false the nodes leave both update trees at once instead of being
            // queued; the nodes the call finds are dropped here, and an empty path comes back as
            // SystemError with the inaccessible-folder cause for the step to return.
            return _syncPal->handleAccessDeniedItem(relativeLocalPath, false, cause);
        }
        void invalidateLocalSnapshot() override {
            // Between freeWorkers and the next createWorkers there is no local observer, and the
            // request is then dropped silently.
            if (const auto observer = _syncPal->observerWorker(ReplicaSide::Local)) observer->invalidateSnapshot();
        }

    private:
        // A strong reference: as long as the compute worker keeps this host, the SyncPal cannot be
        // destroyed, so releasing that worker in freeWorkers is what lets it go.
        std::shared_ptr<SyncPal> _syncPal;
};

std::shared_ptr<ComputeFSOperationHost> SyncPal::computeHost() {
    // shared_from_this needs the SyncPal to be owned by a shared_ptr already; each call makes a
    // new host.
    return std::make_shared<ComputeHost>(shared_from_this());
}

// The workers and objects are made and released outside _workersMutex, on the thread of start or stop (the only
// writer while no loop runs, so it reads the members without the lock); only the swap of the pointers is locked.
void SyncPal::createSharedObjects() {
    // _syncDb must be set: its root row seeds both update trees, so fresh trees start from the
    // database's root.
    const DbNode root = _syncDb->rootNode();
    auto localOperationSet = std::make_shared<FSOperationSet>(ReplicaSide::Local);
    auto remoteOperationSet = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
    auto localUpdateTree = std::make_shared<UpdateTree>(ReplicaSide::Local, root);
    auto remoteUpdateTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, root);
    localUpdateTree->init();
    remoteUpdateTree->init();
    // The queue keeps its own references to both trees, so they outlive a later swap while the
    // queue lives.
    auto conflictQueue = std::make_shared<ConflictQueue>(localUpdateTree, remoteUpdateTree);
    auto syncOps = std::make_shared<SyncOperationList>();
    {
        const std::scoped_lock lock(_workersMutex);
        // Each member trades places with the new object; the previous ones end in the locals and
        // are destroyed when the function returns, after the lock is released.
        _localOperationSet.swap(localOperationSet);
        _remoteOperationSet.swap(remoteOperationSet);
        _localUpdateTree.swap(localUpdateTree);
        _remoteUpdateTree.swap(remoteUpdateTree);
        _conflictQueue.swap(conflictQueue);
        _syncOps.swap(syncOps);
    }
    // The new trees have not completed a sync yet.
    _syncHasFullyCompleted = false;
}

void SyncPal::freeSharedObjects() {
    std::shared_ptr<ConstSnapshot> localSnapshot;
    std::shared_ptr<ConstSnapshot> remoteSnapshot;
    std::shared_ptr<FSOperationSet> localOperationSet;
    std::shared_ptr<FSOperationSet> remoteOperationSet;
    std::shared_ptr<UpdateTree> localUpdateTree;
    std::shared_ptr<UpdateTree> remoteUpdateTree;
    std::shared_ptr<ConflictQueue> conflictQueue;
    std::shared_ptr<SyncOperationList> syncOps;
    {
        const std::scoped_lock lock(_workersMutex);
        // Swapping with empty locals nulls the members under the lock, while destruction, possibly
        // long, happens outside it.
        syncOps.swap(_syncOps);
        conflictQueue.swap(_conflictQueue);
        remoteUpdateTree.swap(_remoteUpdateTree);
        localUpdateTree.swap(_localUpdateTree);
        remoteOperationSet.swap(_remoteOperationSet);
        localOperationSet.swap(_localOperationSet);
        remoteSnapshot.swap(_remoteSnapshot);
        localSnapshot.swap(_localSnapshot);
    }
    // Released here, in the order of the declarations above read backwards.
}

void SyncPal::createWorkers(const std::chrono::seconds &startDelay) {
    // Every worker keeps this strong reference to the SyncPal.
    const std::shared_ptr<SyncPal> self = shared_from_this();
    Workers made;
    // The workers get the operation sets, trees, conflict queue, operation list and snapshots as
    // they stand at this call, so createSharedObjects must run first.
    made.tmpBlacklistManager = std::make_shared<TmpBlacklistManager>(self, SyncClock::system(), SyncNodeCache::instance());
    made.progressInfo = std::make_shared<ProgressInfo>(self);

    made.localObserver = std::make_shared<LocalFileSystemObserverWorker_linux>(self, _syncDb, localPath(),
                                                                               "Local File System Observer", "LFSO");
    made.remoteObserver = std::make_shared<RemoteFileSystemObserverWorker>(
            self, _syncDb, SyncJobManager::instance(), ExclusionTemplateCache::instance(), "Remote File System Observer", "RFSO");

    // The workers share the database's read-only cache by reference, so _syncDb must outlive them.
    SyncDbReadOnlyCache &cache = _syncDb->cache();
    made.computeFSOperation = std::make_shared<ComputeFSOperationWorker>(
            computeHost(), cache, localPath(), _localSnapshot, _remoteSnapshot, _localOperationSet, _remoteOperationSet,
            ExclusionTemplateCache::instance(), SyncNodeCache::instance());
    made.localUpdateTree = std::make_shared<UpdateTreeWorker>(self, cache, _localOperationSet, _localUpdateTree,
                                                              "Local Tree Updater", "LTRU", ReplicaSide::Local);
    made.remoteUpdateTree = std::make_shared<UpdateTreeWorker>(self, cache, _remoteOperationSet, _remoteUpdateTree,
                                                               "Remote Tree Updater", "RTRU", ReplicaSide::Remote);
    made.platformInconsistencyChecker = std::make_shared<PlatformInconsistencyCheckerWorker>(
            self, "Platform Inconsistency Checker", "PICH", _localUpdateTree, _remoteUpdateTree, _syncDb);
    made.conflictFinder = std::make_shared<ConflictFinderWorker>(self, "Conflict Finder", "COFD", _localUpdateTree,
                                                                 _remoteUpdateTree, _syncDb, _conflictQueue);
    made.conflictResolver = std::make_shared<ConflictResolverWorker>(self, "Conflict Resolver", "CORE", _localUpdateTree,
                                                                     _remoteUpdateTree, _syncDb, _conflictQueue, _syncOps, _vfs);
    made.operationGenerator = std::make_shared<OperationGeneratorWorker>(self, "Operation Generator", "OPGE", _localUpdateTree,
                                                                         _remoteUpdateTree, _syncDb, _syncOps, virtualFileMode());
    // The same set is handed on, so the propagation workers are swapped in together with the
    // others below.
    createPropagationWorkers(made);
    made.syncPalWorker = std::make_shared<SyncPalWorker>(self, "Main", "MAIN", startDelay);

    // Rebinds the quiet-cycle state to the new observers: the open cycle and old tickets are
    // dropped, and a mark still asked gets fresh catch-up requests from these observers.
    quietCycleObservers(made.localObserver, made.remoteObserver);
    // After the swap `made` holds the previous workers, destroyed at return outside _workersMutex.
    swapWorkers(made); // the previous ones, if any, go with `made`
}

// Last created, first released: the loop before the workers it drives, the blacklist manager last.
void SyncPal::freeWorkers() {
    // Null observers mark the quiet state stopped and wake every waiter, so waitQuietCycle returns
    // false for any mark not yet reached.
    quietCycleObservers(nullptr, nullptr);
    Workers released;
    // The members are now null; from here the workers are held by `released` and by whatever else
    // still points at them.
    swapWorkers(released);
    // Each reset drops this reference only; a worker that another object still holds is destroyed
    // when that holder lets go.
    released.syncPalWorker.reset();
    released.executor.reset();
    released.operationSorter.reset();
    released.operationGenerator.reset();
    released.conflictResolver.reset();
    released.conflictFinder.reset();
    released.platformInconsistencyChecker.reset();
    released.remoteUpdateTree.reset();
    released.localUpdateTree.reset();
    released.computeFSOperation.reset();
    released.remoteObserver.reset();
    released.localObserver.reset();
    released.progressInfo.reset();
    released.tmpBlacklistManager.reset();
}

void SyncPal::swapWorkers(Workers &workers) {
    // One lock hold for all the swaps, so a reader under _workersMutex sees either the whole old
    // set or the whole new one; the caller's struct receives what the members held before.
    const std::scoped_lock lock(_workersMutex);
    _tmpBlacklistManager.swap(workers.tmpBlacklistManager);
    _progressInfo.swap(workers.progressInfo);
    _localFSObserverWorker.swap(workers.localObserver);
    _remoteFSObserverWorker.swap(workers.remoteObserver);
    _computeFSOperationWorker.swap(workers.computeFSOperation);
    _localUpdateTreeWorker.swap(workers.localUpdateTree);
    _remoteUpdateTreeWorker.swap(workers.remoteUpdateTree);
    _platformInconsistencyCheckerWorker.swap(workers.platformInconsistencyChecker);
    _conflictFinderWorker.swap(workers.conflictFinder);
    _conflictResolverWorker.swap(workers.conflictResolver);
    _operationGeneratorWorker.swap(workers.operationGenerator);
    _operationSorterWorker.swap(workers.operationSorter);
    _executorWorker.swap(workers.executor);
    _syncPalWorker.swap(workers.syncPalWorker);
}

} // namespace ZYN
