// SyncPal: the sorter's and the executor's views of the sync, and the progress services they use.
#include "libsyncengine/syncpal/syncpal.h"

#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/propagation/executor/executorhost.h"
#include "libsyncengine/propagation/executor/executorworker.h"
#include "libsyncengine/propagation/operation_sorter/operationsorterworker.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"

namespace ZYN {

// These hosts declare calls whose names SyncPal already answers with other result types, so they forward to the
// sync instead of being SyncPal's own bases. Each holds the sync alive, as every worker does.
template<class Host>
class SyncPal::ProcessorHost : public Host {
    public:
        // The host keeps the sync alive through its shared pointer. Each call is forwarded at the
        // time it is made, so answers always reflect the sync's current state.
        explicit ProcessorHost(std::shared_ptr<SyncPal> syncPal) : _syncPal(std::move(syncPal)) {}
        int syncDbId() const override { return _syncPal->syncDbId(); }
        void addError(const Error &error) override { _syncPal->addError(error); }
        SyncPath localPath() const override { return _syncPal->localPath(); }
        bool isLink(ReplicaSide side, const NodeId &id) const override { return _syncPal->isLink(side, id); }
        std::string contentChecksum(ReplicaSide side, const NodeId &id) const override {
            return _syncPal->contentChecksum(side, id);
        }
        void setRestart(bool restart) override { _syncPal->setRestart(restart); }

    protected:
        std::shared_ptr<SyncPal> _syncPal;
};

// The sorter's request to clear the update trees only sets the sync's reset-requested flag; the
// trees are not cleared here.
class SyncPal::SorterHost : public ProcessorHost<OperationSorterHost> {
    public:
        using ProcessorHost::ProcessorHost;
        void setClearUpdateTrees() override { _syncPal->setUpdateTreesResetRequested(true); }
};

class SyncPal::ExecutorHostImpl : public ProcessorHost<ExecutorHost> {
    public:
        using ProcessorHost::ProcessorHost;
        VirtualFileMode virtualFileMode() const override { return _syncPal->virtualFileMode(); }
        // When the sync has no progress info, initProgress and getSyncFileItem both return false.
        bool initProgress(const SyncFileItem &item) override {
            const auto progress = _syncPal->progressInfo();
            return progress && progress->initProgress(item);
        }
        bool getSyncFileItem(UniqueId operationId, SyncFileItem &item) override {
            const auto progress = _syncPal->progressInfo();
            return progress && progress->getSyncFileItem(operationId, item);
        }
        // The new remote id is attached before the item is closed, so the closed item carries that
        // id. An empty id leaves the item's remote id unchanged.
        void setProgressComplete(UniqueId operationId, SyncFileStatus status, const NodeId &newRemoteId) override {
            const auto progress = _syncPal->progressInfo();
            if (!progress) return;
            if (!newRemoteId.empty()) (void)progress->setSyncFileItemRemoteId(operationId, newRemoteId); // true without item
            (void)progress->setProgressComplete(operationId, status); // an item that was not queued has nothing to close
        }
        void increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &path, ReplicaSide side,
                                const ExitInfo &exitInfo) override {
            _syncPal->increaseErrorCount(nodeId, type, path, side, exitInfo);
        }
        void blacklistTemporarily(const NodeId &nodeId, const SyncPath &path, ReplicaSide side) override {
            _syncPal->blacklistTemporarily(nodeId, path, side);
        }
        // Returns the sync's temporarily blacklisted items on the given path, under the executor's
        // name for them.
        std::vector<std::pair<NodeId, SyncPath>> itemsOutOfSyncOnPath(const SyncPath &path, ReplicaSide side) const override {
            return _syncPal->tmpBlacklistedOnPath(path, side);
        }
        // Local maps to the local temporary blacklist, and any other side to the remote one.
        // startLocked empties both lists at every start.
        NodeSet idsOutOfSync(ReplicaSide side) const override {
            NodeSet ids;
            const SyncNodeType type =
                    side == ReplicaSide::Local ? SyncNodeType::TmpLocalBlacklist : SyncNodeType::TmpRemoteBlacklist;
            // A list the cache cannot give is empty: then only the items no row names are rescued.
            (void)SyncNodeCache::instance()->syncNodes(_syncPal->syncDbId(), type, ids);
            return ids;
        }
        // Both overloads pass false as the second argument of the sync's handleAccessDeniedItem,
        // together with the cause.
        ExitInfo handleAccessDeniedItem(const SyncPath &path, ExitCause cause) override {
            return _syncPal->handleAccessDeniedItem(path, false, cause);
        }
        ExitInfo handleAccessDeniedItem(const SyncPath &path, std::shared_ptr<Node> &localNode, std::shared_ptr<Node> &remoteNode,
                                        ExitCause cause) override {
            return _syncPal->handleAccessDeniedItem(path, false, localNode, remoteNode, cause);
        }
        // These calls do nothing when the observer for that side does not exist.
        void forceRemoteUpdate() override {
            if (const auto observer = _syncPal->observerWorker(ReplicaSide::Remote)) observer->forceUpdate();
        }
        void invalidateLocalSnapshot() override {
            if (const auto observer = _syncPal->observerWorker(ReplicaSide::Local)) observer->invalidateSnapshot();
        }
        void tryToInvalidateSnapshots() override { _syncPal->tryToInvalidateSnapshots(); }
        // This goes through SyncPal::pause, which only reaches a running loop worker.
        void pause() override { _syncPal->pause(); }
};

// Every call builds a new host. shared_from_this requires the sync to be owned by a shared_ptr;
// otherwise std::bad_weak_ptr is thrown.
std::shared_ptr<ExecutorHost> SyncPal::executorHost() {
    return std::make_shared<ExecutorHostImpl>(shared_from_this());
}

// Both workers get the same update trees, sync database and sync operation list. The sorter gets a
// SorterHost, while the executor gets an ExecutorHostImpl plus the sync itself, its vfs and the
// job manager.
void SyncPal::createPropagationWorkers(Workers &made) {
    const std::shared_ptr<SyncPal> self = shared_from_this();
    made.operationSorter = std::make_shared<OperationSorterWorker>(std::make_shared<SorterHost>(self), "Operation Sorter", "OPSO",
                                                                   _localUpdateTree, _remoteUpdateTree, _syncDb, _syncOps);
    made.executor = std::make_shared<ExecutorWorker>(executorHost(), "Executor", "EXEC", _localUpdateTree, _remoteUpdateTree,
                                                     _syncDb, _syncOps, self, _vfs, SyncJobManager::instance());
}

} // namespace ZYN
