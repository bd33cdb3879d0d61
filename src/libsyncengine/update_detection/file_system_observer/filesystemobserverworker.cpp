/*
 * Gives the local and remote observers their shared handling of the live snapshot: its start-up
 * state, its damped invalidation and the arbitration of name clashes. init clears the updating
 * flag, marks the observer as initializing and invalidates the snapshot. The two invalidation
 * calls share _invalidationMutex and both end by asking the host for a restart and waking the
 * controller. The snapshot calls keepExisting as its arbiter, and the refused item is blacklisted
 * and reported through the host.
 */
#include "filesystemobserverworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"

namespace ZYN {

FileSystemObserverWorker::FileSystemObserverWorker(std::shared_ptr<FileSystemObserverHost> host, std::shared_ptr<SyncDb> syncDb,
                                                   const std::string &name, const std::string &shortName, ReplicaSide side) :
    ISyncWorker(host, name, shortName),
    _host(std::move(host)),
    _syncDb(std::move(syncDb)),
    _liveSnapshot(side, _syncDb->rootNode()) {
    // Registered here and cleared in the destructor only after the thread has exited.
    _liveSnapshot.setNameClashArbiter(this);
}

FileSystemObserverWorker::~FileSystemObserverWorker() {
    // Subclasses join their thread first; this only catches one that did not.
    stop();
    waitForExit();
    // Cleared after waitForExit, so no change still in progress on the observer's thread can reach
    // this arbiter during teardown.
    _liveSnapshot.setNameClashArbiter(nullptr);
}

void FileSystemObserverWorker::init() {
    ISyncWorker::init();
    // When the snapshot is already invalid, the invalidation below does nothing: it neither
    // requests a restart nor resets the count.
    setUpdating(false);
    setInitializing(true);
    invalidateSnapshot();
}

void FileSystemObserverWorker::forceUpdate() {
    const std::scoped_lock lock(_mutex);
    setUpdating(true);
}

uint64_t FileSystemObserverWorker::askCatchUp() {
    // The ticket is taken before the update is forced, so the pass that update triggers reads an
    // asked() count that already includes it.
    const uint64_t ticket = _catchUp.ask();
    forceUpdate();
    return ticket;
}

void FileSystemObserverWorker::invalidateSnapshot() {
    const std::scoped_lock lock(_invalidationMutex);
    // An already-invalid snapshot neither restarts the loop nor resets the count.
    if (!_liveSnapshot.isValid()) return;
    requestRestart();
    _liveSnapshot.init();
    _invalidationCount = 0;
    LOG_SYNCPAL_DEBUG(_logger, toStringWithCode(_liveSnapshot.side()) << " snapshot invalidated.");
}

void FileSystemObserverWorker::tryToInvalidateSnapshot() {
    std::unique_lock lock(_invalidationMutex);
    if (!_liveSnapshot.isValid()) return;
    // Example: after a reset, the first and second calls raise the count to 1 and 2 and only
    // request a restart. The third raises it to 3 and invalidates, which sets it back to 0.
    if (++_invalidationCount >= 3) {
        // The lock is released first because invalidateSnapshot takes the same non-recursive
        // mutex. If another thread invalidates in between, invalidateSnapshot finds the snapshot
        // invalid and returns.
        lock.unlock();
        invalidateSnapshot();
        return;
    }
    requestRestart();
    LOG_SYNCPAL_DEBUG(_logger, toStringWithCode(_liveSnapshot.side())
                                       << " snapshot is not invalidated yet. Invalidation count: " << _invalidationCount);
}

void FileSystemObserverWorker::resetInvalidationCount() {
    const std::scoped_lock lock(_invalidationMutex);
    _invalidationCount = 0;
}

bool FileSystemObserverWorker::keepExisting(const SnapshotItem &existing, const SnapshotItem &newcomer) {
    if (!stillPresent(existing)) return false; // it left that name: nothing clashes
    // The item the sync database knows stays, or else the first one seen; the other is kept out of the
    // sync until the user renames one of them.
    const bool keep = isKnown(existing.id()) || !isKnown(newcomer.id());
    // Example: existing known, newcomer unknown: existing stays. Neither known: existing stays,
    // being the first seen. Existing unknown, newcomer known: the newcomer stays. Both known:
    // existing stays.
    blacklistClashing(keep ? newcomer : existing, keep ? existing : newcomer);
    return keep;
}

void FileSystemObserverWorker::blacklistClashing(const SnapshotItem &refused, const SnapshotItem &kept) {
    SyncPath parentPath;
    bool ignore = false;
    // The root's children have an empty parent path: a failed walk is the root's.
    (void)_liveSnapshot.path(refused.parentId(), parentPath, ignore);
    const SyncPath relativePath = parentPath / refused.name();
    LOG_SYNCPAL_WARN(_logger, "Item " << formatSyncPath(relativePath) << " (" << refused.id() << ") has the name of item "
                                      << kept.id() << " in the same folder: blacklisting it.");
    // Without a host the clash is only logged, and the decision returned by keepExisting still
    // holds.
    if (!_host) return;
    _host->blacklistTemporarily(refused.id(), relativePath, _liveSnapshot.side());
    const bool local = _liveSnapshot.side() == ReplicaSide::Local;
    // The refused id goes into the local or the remote id slot of the error, according to this
    // observer's side.
    _host->addError(Error(syncDbId(), local ? refused.id() : NodeId(), local ? NodeId() : refused.id(), refused.type(),
                          relativePath, ConflictType::None, InconsistencyType::None, CancelType::TmpBlacklisted, SyncPath(),
                          ExitCode::DataError, ExitCause::NameClash));
}

bool FileSystemObserverWorker::isKnown(const NodeId &id) {
    DbNodeId dbNodeId = 0;
    bool found = false;
    if (!_syncDb->dbId(_liveSnapshot.side(), id, dbNodeId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId for " << id << ": keeping the item in the snapshot.");
        return true; // unsure: never evict what might be known
    }
    return found;
}

void FileSystemObserverWorker::requestRestart() {
    if (_host) _host->setRestartRequested(true);
    notifyController(); // a cycle is wanted
}

} // namespace ZYN
