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

// The change computation's view of the sync. Its access-denied call answers with a result where the local
// observer's does not, so it cannot share SyncPal's own override; it forwards instead. Holds the sync alive.
class SyncPal::ComputeHost : public ComputeFSOperationHost {
    public:
        explicit ComputeHost(std::shared_ptr<SyncPal> syncPal) : _syncPal(std::move(syncPal)) {}
        int syncDbId() const override { return _syncPal->syncDbId(); }
        void addError(const Error &error) override { _syncPal->addError(error); }
        ExitInfo handleAccessDeniedItem(const SyncPath &relativeLocalPath, ExitCause cause) override {
            if (relativeLocalPath.empty()) return ExitInfo(ExitCode::SystemError, cause);
            _syncPal->handleAccessDeniedItem(relativeLocalPath, cause);
            return ExitInfo(ExitCode::Ok);
        }
        void invalidateLocalSnapshot() override {
            if (const auto observer = _syncPal->_localFSObserverWorker) observer->invalidateSnapshot();
        }

    private:
        std::shared_ptr<SyncPal> _syncPal;
};

void SyncPal::createSharedObjects() {
    const DbNode root = _syncDb->rootNode();
    _localOperationSet = std::make_shared<FSOperationSet>(ReplicaSide::Local);
    _remoteOperationSet = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
    _localUpdateTree = std::make_shared<UpdateTree>(ReplicaSide::Local, root);
    _remoteUpdateTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, root);
    _localUpdateTree->init();
    _remoteUpdateTree->init();
    _conflictQueue = std::make_shared<ConflictQueue>(_localUpdateTree, _remoteUpdateTree);
    _syncOps = std::make_shared<SyncOperationList>();
    _syncHasFullyCompleted = false;
}

void SyncPal::freeSharedObjects() {
    _syncOps.reset();
    _conflictQueue.reset();
    _remoteUpdateTree.reset();
    _localUpdateTree.reset();
    _remoteOperationSet.reset();
    _localOperationSet.reset();
    _remoteSnapshot.reset();
    _localSnapshot.reset();
}

void SyncPal::createWorkers(const std::chrono::seconds &startDelay) {
    const std::shared_ptr<SyncPal> self = shared_from_this();
    _tmpBlacklistManager = std::make_shared<TmpBlacklistManager>(self, SyncClock::system(), SyncNodeCache::instance());
    _progressInfo = std::make_shared<ProgressInfo>(self);

    _localFSObserverWorker = std::make_shared<LocalFileSystemObserverWorker_linux>(self, _syncDb, localPath(),
                                                                                   "Local File System Observer", "LFSO");
    _remoteFSObserverWorker = std::make_shared<RemoteFileSystemObserverWorker>(
            self, _syncDb, SyncJobManager::instance(), ExclusionTemplateCache::instance(), "Remote File System Observer", "RFSO");

    SyncDbReadOnlyCache &cache = _syncDb->cache();
    _computeFSOperationWorker = std::make_shared<ComputeFSOperationWorker>(
            std::make_shared<ComputeHost>(self), cache, localPath(), _localSnapshot, _remoteSnapshot, _localOperationSet,
            _remoteOperationSet, ExclusionTemplateCache::instance(), SyncNodeCache::instance());
    _localUpdateTreeWorker = std::make_shared<UpdateTreeWorker>(self, cache, _localOperationSet, _localUpdateTree,
                                                                "Local Tree Updater", "LTRU", ReplicaSide::Local);
    _remoteUpdateTreeWorker = std::make_shared<UpdateTreeWorker>(self, cache, _remoteOperationSet, _remoteUpdateTree,
                                                                 "Remote Tree Updater", "RTRU", ReplicaSide::Remote);
    _platformInconsistencyCheckerWorker = std::make_shared<PlatformInconsistencyCheckerWorker>(
            self, "Platform Inconsistency Checker", "PICH", _localUpdateTree, _remoteUpdateTree, _syncDb);
    _conflictFinderWorker = std::make_shared<ConflictFinderWorker>(self, "Conflict Finder", "COFD", _localUpdateTree,
                                                                   _remoteUpdateTree, _syncDb, _conflictQueue);
    _conflictResolverWorker = std::make_shared<ConflictResolverWorker>(
            self, "Conflict Resolver", "CORE", _localUpdateTree, _remoteUpdateTree, _syncDb, _conflictQueue, _syncOps, _vfs);
    _operationGeneratorWorker = std::make_shared<OperationGeneratorWorker>(
            self, "Operation Generator", "OPGE", _localUpdateTree, _remoteUpdateTree, _syncDb, _syncOps, virtualFileMode());
    createPropagationWorkers();

    _syncPalWorker = std::make_shared<SyncPalWorker>(self, "Main", "MAIN", startDelay);
}

// Last created, first released: the loop before the workers it drives, the blacklist manager last.
void SyncPal::freeWorkers() {
    _syncPalWorker.reset();
    _executorWorker.reset();
    _operationSorterWorker.reset();
    _operationGeneratorWorker.reset();
    _conflictResolverWorker.reset();
    _conflictFinderWorker.reset();
    _platformInconsistencyCheckerWorker.reset();
    _remoteUpdateTreeWorker.reset();
    _localUpdateTreeWorker.reset();
    _computeFSOperationWorker.reset();
    _remoteFSObserverWorker.reset();
    _localFSObserverWorker.reset();
    _progressInfo.reset();
    _tmpBlacklistManager.reset();
}

} // namespace ZYN
