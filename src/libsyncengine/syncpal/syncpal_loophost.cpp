// SyncPal: what the sync loop asks of its sync (snapshots, shared objects, step workers, flags).
#include "libsyncengine/syncpal/syncpal.h"

#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/syncoperation.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"

namespace ZYN {

std::shared_ptr<FileSystemObserverWorker> SyncPal::observerWorker(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localFSObserverWorker : _remoteFSObserverWorker;
}

std::shared_ptr<ConstSnapshot> SyncPal::frozenSnapshot(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localSnapshot : _remoteSnapshot;
}

std::shared_ptr<ISyncWorker> SyncPal::observer(ReplicaSide side) const {
    return observerWorker(side);
}

bool SyncPal::observerInitializing(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->initializing();
}

bool SyncPal::observerUpdating(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->isUpdating();
}

std::shared_ptr<ISyncWorker> SyncPal::stepWorker(SyncStepWorker worker) const {
    switch (worker) {
        case SyncStepWorker::ComputeFSOperation:
            return _computeFSOperationWorker;
        case SyncStepWorker::LocalUpdateTree:
            return _localUpdateTreeWorker;
        case SyncStepWorker::RemoteUpdateTree:
            return _remoteUpdateTreeWorker;
        case SyncStepWorker::PlatformInconsistencyChecker:
            return _platformInconsistencyCheckerWorker;
        case SyncStepWorker::ConflictFinder:
            return _conflictFinderWorker;
        case SyncStepWorker::ConflictResolver:
            return _conflictResolverWorker;
        case SyncStepWorker::OperationGenerator:
            return _operationGeneratorWorker;
        case SyncStepWorker::OperationSorter:
            return _operationSorterWorker;
        case SyncStepWorker::Executor:
            return _executorWorker;
    }
    return nullptr;
}

std::shared_ptr<SharedObject> SyncPal::operationSet(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet;
}

std::shared_ptr<SharedObject> SyncPal::updateTree(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localUpdateTree : _remoteUpdateTree;
}

int64_t SyncPal::operationCount(ReplicaSide side, OperationType type) const {
    const auto set = side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet;
    return set ? static_cast<int64_t>(set->nbOpsByType(type)) : 0;
}

int64_t SyncPal::conflictCount() const {
    return _conflictQueue ? static_cast<int64_t>(_conflictQueue->size()) : 0;
}

int64_t SyncPal::syncOperationCount() const {
    return _syncOps ? static_cast<int64_t>(_syncOps->opSortedList().size()) : 0;
}

std::unordered_map<NodeId, SyncPath> SyncPal::sizeMismatchedFiles() const {
    return _computeFSOperationWorker ? _computeFSOperationWorker->fileSizeMismatchMap() : std::unordered_map<NodeId, SyncPath>();
}

bool SyncPal::snapshotValid(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->liveSnapshot().isValid();
}

bool SyncPal::snapshotUpdated(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->liveSnapshot().updated();
}

void SyncPal::copySnapshots() {
    if (!_localFSObserverWorker || !_remoteFSObserverWorker) return;
    _localSnapshot = std::make_shared<ConstSnapshot>(_localFSObserverWorker->liveSnapshot());
    _remoteSnapshot = std::make_shared<ConstSnapshot>(_remoteFSObserverWorker->liveSnapshot());
    _localFSObserverWorker->liveSnapshot().setUpdated(false);
    _remoteFSObserverWorker->liveSnapshot().setUpdated(false);
    if (_computeFSOperationWorker) _computeFSOperationWorker->setSnapshots(_localSnapshot, _remoteSnapshot);
}

void SyncPal::freeSnapshotsCopies() {
    if (_computeFSOperationWorker) _computeFSOperationWorker->setSnapshots(nullptr, nullptr);
    _localSnapshot.reset();
    _remoteSnapshot.reset();
}

void SyncPal::tryToInvalidateSnapshots() {
    for (const auto &worker : {_localFSObserverWorker, _remoteFSObserverWorker})
        if (worker) worker->tryToInvalidateSnapshot();
}

void SyncPal::resetSnapshotInvalidationCounters() {
    for (const auto &worker : {_localFSObserverWorker, _remoteFSObserverWorker})
        if (worker) worker->resetInvalidationCount();
}

void SyncPal::clearUpdateTrees() {
    if (_localUpdateTree) _localUpdateTree->clear();
    if (_remoteUpdateTree) _remoteUpdateTree->clear();
}

void SyncPal::resetSharedObjects() {
    if (_localOperationSet) _localOperationSet->clear();
    if (_remoteOperationSet) _remoteOperationSet->clear();
    clearUpdateTrees();
    if (_conflictQueue) _conflictQueue->clear();
    if (_syncOps) _syncOps->clear();
    _syncHasFullyCompleted = false;
}

bool SyncPal::isLink(ReplicaSide side, const NodeId &id) const {
    const auto snapshot = frozenSnapshot(side);
    return snapshot && snapshot->isLink(id);
}

} // namespace ZYN
