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

// Each side selector picks the local member for Local and the remote member for any other value.
std::shared_ptr<FileSystemObserverWorker> SyncPal::observerWorker(ReplicaSide side) const {
    return guarded(side == ReplicaSide::Local ? _localFSObserverWorker : _remoteFSObserverWorker);
}

std::shared_ptr<ConstSnapshot> SyncPal::frozenSnapshot(ReplicaSide side) const {
    return guarded(side == ReplicaSide::Local ? _localSnapshot : _remoteSnapshot);
}

// Returns the same observer behind the generic worker interface; status uses it to treat a missing
// observer as Error.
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

// The member is read under _workersMutex. A value outside the listed cases yields nullptr.
std::shared_ptr<ISyncWorker> SyncPal::stepWorker(SyncStepWorker worker) const {
    const std::scoped_lock lock(_workersMutex);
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
    return guarded(side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet);
}

std::shared_ptr<SharedObject> SyncPal::updateTree(ReplicaSide side) const {
    return guarded(side == ReplicaSide::Local ? _localUpdateTree : _remoteUpdateTree);
}

// Each count is zero when its shared object does not exist, for example while the sync is stopped,
// so callers never get a failure from these counters.
int64_t SyncPal::operationCount(ReplicaSide side, OperationType type) const {
    const auto set = guarded(side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet);
    return set ? static_cast<int64_t>(set->nbOpsByType(type)) : 0;
}

int64_t SyncPal::conflictCount() const {
    const auto queue = guarded(_conflictQueue);
    return queue ? static_cast<int64_t>(queue->size()) : 0;
}

int64_t SyncPal::syncOperationCount() const {
    const auto syncOps = guarded(_syncOps);
    return syncOps ? static_cast<int64_t>(syncOps->opSortedList().size()) : 0;
}

// With no compute worker an empty map is returned. Otherwise the worker's map is returned by
// value.
std::unordered_map<NodeId, SyncPath> SyncPal::sizeMismatchedFiles() const {
    const auto worker = guarded(_computeFSOperationWorker);
    return worker ? worker->fileSizeMismatchMap() : std::unordered_map<NodeId, SyncPath>();
}

// Both checks are false without an observer, so a stopped sync never looks updated to status.
bool SyncPal::snapshotValid(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->liveSnapshot().isValid();
}

bool SyncPal::snapshotUpdated(ReplicaSide side) const {
    const auto worker = observerWorker(side);
    return worker && worker->liveSnapshot().updated();
}

// The start of a cycle: what the quiet-cycle signal needs is looked at before the freeze.
// No step worker runs here: the marks that the local observer asked for since the last cycle are applied now.
void SyncPal::copySnapshots() {
    // Pending marks are applied even when an observer is missing. In that case the method returns
    // without freezing anything, and the earlier frozen copies stay in place.
    applyPendingTreeMarks();
    const auto localObserver = observerWorker(ReplicaSide::Local);
    const auto remoteObserver = observerWorker(ReplicaSide::Remote);
    if (!localObserver || !remoteObserver) return;
    // The quiet-cycle bookkeeping runs before the copies are taken. Each live snapshot is then
    // copied into a ConstSnapshot and its updated flag cleared, so status can report Idle until an
    // observer marks its live snapshot again.
    quietCycleBegins();
    auto localSnapshot = std::make_shared<ConstSnapshot>(localObserver->liveSnapshot());
    auto remoteSnapshot = std::make_shared<ConstSnapshot>(remoteObserver->liveSnapshot());
    localObserver->liveSnapshot().setUpdated(false);
    remoteObserver->liveSnapshot().setUpdated(false);
    // The compute worker gets the new copies before they are published in the members.
    if (const auto worker = guarded(_computeFSOperationWorker)) worker->setSnapshots(localSnapshot, remoteSnapshot);
    const std::scoped_lock lock(_workersMutex);
    _localSnapshot.swap(localSnapshot);
    _remoteSnapshot.swap(remoteSnapshot);
} // the previous copies go here, outside the lock

// The compute worker drops its copies first. The members are then swapped with the empty locals.
// The locals are declared before the lock, so the old snapshots are destroyed after the lock is
// released.
void SyncPal::freeSnapshotsCopies() {
    if (const auto worker = guarded(_computeFSOperationWorker)) worker->setSnapshots(nullptr, nullptr);
    std::shared_ptr<ConstSnapshot> localSnapshot;
    std::shared_ptr<ConstSnapshot> remoteSnapshot;
    const std::scoped_lock lock(_workersMutex);
    _localSnapshot.swap(localSnapshot);
    _remoteSnapshot.swap(remoteSnapshot);
}

// A side without an observer is skipped in both loops.
void SyncPal::tryToInvalidateSnapshots() {
    for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote})
        if (const auto worker = observerWorker(side)) worker->tryToInvalidateSnapshot();
}

void SyncPal::resetSnapshotInvalidationCounters() {
    for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote})
        if (const auto worker = observerWorker(side)) worker->resetInvalidationCount();
}

void SyncPal::clearUpdateTrees() {
    for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote})
        if (const auto tree = guarded(side == ReplicaSide::Local ? _localUpdateTree : _remoteUpdateTree)) tree->clear();
}

// Clears the operation sets, update trees, conflict queue and sync operations. The fully-completed
// flag is reset in memory only; the settings row is not written.
void SyncPal::resetSharedObjects() {
    for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote})
        if (const auto set = guarded(side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet)) set->clear();
    clearUpdateTrees();
    if (const auto queue = guarded(_conflictQueue)) queue->clear();
    if (const auto syncOps = guarded(_syncOps)) syncOps->clear();
    _syncHasFullyCompleted = false;
}

// Both lookups find nothing when no frozen copy exists, for example before the first copySnapshots
// or after freeSnapshotsCopies.
bool SyncPal::isLink(ReplicaSide side, const NodeId &id) const {
    const auto snapshot = frozenSnapshot(side);
    return snapshot && snapshot->isLink(id);
}

std::shared_ptr<const SnapshotItem> SyncPal::frozenSnapshotItem(ReplicaSide side, const NodeId &id) const {
    const auto snapshot = frozenSnapshot(side);
    return snapshot ? snapshot->findItem(id) : nullptr;
}

} // namespace ZYN
