// SyncPal: what the sync loop asks of its sync (snapshots, shared objects, step workers, flags).
#include "libsyncengine/syncpal/syncpal.h"

#include "libsyncengine/syncpal/syncpalworker.h"

namespace ZYN {

std::shared_ptr<ISyncWorker> SyncPal::observer(ReplicaSide side) const {
    (void) side;
    return nullptr;
}

bool SyncPal::observerInitializing(ReplicaSide side) const {
    (void) side;
    return false;
}

bool SyncPal::observerUpdating(ReplicaSide side) const {
    (void) side;
    return false;
}

std::shared_ptr<ISyncWorker> SyncPal::stepWorker(SyncStepWorker worker) const {
    (void) worker;
    return nullptr;
}

std::shared_ptr<SharedObject> SyncPal::operationSet(ReplicaSide side) const {
    (void) side;
    return nullptr;
}

std::shared_ptr<SharedObject> SyncPal::updateTree(ReplicaSide side) const {
    (void) side;
    return nullptr;
}

int64_t SyncPal::operationCount(ReplicaSide side, OperationType type) const {
    (void) side;
    (void) type;
    return 0;
}

int64_t SyncPal::conflictCount() const {
    return 0;
}

int64_t SyncPal::syncOperationCount() const {
    return 0;
}

std::unordered_map<NodeId, SyncPath> SyncPal::sizeMismatchedFiles() const {
    return {};
}

void SyncPal::fixCorruptedFile(const std::unordered_map<NodeId, SyncPath> &files) {
    (void) files;
}

bool SyncPal::snapshotValid(ReplicaSide side) const {
    (void) side;
    return false;
}

bool SyncPal::snapshotUpdated(ReplicaSide side) const {
    (void) side;
    return false;
}

void SyncPal::copySnapshots() {}

void SyncPal::freeSnapshotsCopies() {}

void SyncPal::tryToInvalidateSnapshots() {}

void SyncPal::resetSnapshotInvalidationCounters() {}

void SyncPal::clearUpdateTrees() {}

void SyncPal::resetSharedObjects() {}

void SyncPal::createWorkers(const std::chrono::seconds &startDelay) {
    _syncPalWorker = std::make_shared<SyncPalWorker>(shared_from_this(), "Main", "MAIN", startDelay);
}

void SyncPal::freeWorkers() {
    _syncPalWorker.reset();
}

} // namespace ZYN
