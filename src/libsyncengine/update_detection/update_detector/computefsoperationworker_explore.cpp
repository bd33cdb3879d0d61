// ComputeFSOperationWorker: exploration of the snapshots for new items, and the sync filters.
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace ZYN {

// Builds this side's creates. The ids no row names come from collectUnknownItems, which also
// becomes the side's memory for the next run. Items are sorted directories first. Each is then
// skipped if its parent is an orphan, if its path cannot be represented, or if the sync filters
// exclude it; the rest become Create operations. A stop request returns Ok with only part of the
// creates inserted.
ExitCode ComputeFSOperationWorker::exploreSnapshotTree(ReplicaSide side) {
    const auto sideSnapshot = snapshot(side);
    NodeSet &unknownIds = sideMemory(side).unknownIds;
    // An empty snapshot leaves nothing unknown, so the memory is cleared rather than carried into
    // the next incremental run.
    if (sideSnapshot->isEmpty()) {
        unknownIds.clear();
        LOG_SYNCPAL_DEBUG(_logger, "No items found in snapshot on side " << toStringWithCode(side));
        return ExitCode::Ok;
    }
    // unknownIds is rewritten in place. Orphans and excluded items skipped below therefore stay
    // remembered as unknown, and the next run looks at them again.
    if (const ExitCode exitCode = collectUnknownItems(side, unknownIds); exitCode != ExitCode::Ok) return exitCode;

    // Directories before files, so that a new file's new folder has its create first.
    using NewItem = std::pair<const NodeId *, std::shared_ptr<const SnapshotItem>>;
    // Each entry keeps a pointer into unknownIds instead of a copy of the id. The set is not
    // changed again in this method, so the pointers stay valid.
    std::vector<NewItem> newDirectories;
    std::vector<NewItem> newOthers;
    for (const NodeId &nodeId : unknownIds) {
        // One look-up per item: the frozen snapshot does not change under the walk.
        auto item = sideSnapshot->findItem(nodeId);
        // An unknown id with no item in the snapshot gets no create.
        if (!item) continue;
        (item->type() == NodeType::Directory ? newDirectories : newOthers).emplace_back(&nodeId, std::move(item));
    }

    // Siblings share their parent: whether it is an orphan is asked once.
    std::unordered_map<NodeId, bool> orphanParents;
    for (const auto *newItems : {&newDirectories, &newOthers}) {
        for (const auto &[nodeId, item] : *newItems) {
            if (stopAsked()) return ExitCode::Ok;
            // try_emplace inserts a placeholder only for a parent not seen yet, and only then is
            // isOrphan asked. Example: three new files in folder F ask isOrphan(F) once; the other
            // two read the cached answer.
            const auto [known, inserted] = orphanParents.try_emplace(item->parentId(), false);
            if (inserted) known->second = sideSnapshot->isOrphan(item->parentId());
            if (known->second) {
                if (ParametersCache::isExtendedLogEnabled()) {
                    LOGW_SYNCPAL_DEBUG(_logger, "Ignoring orphan node " << item->name() << " (" << *nodeId << ")");
                }
                continue;
            }
            const NodeType type = item->type();
            SyncPath path;
            bool ignored = false;
            // DataError ends the whole exploration, while an ignored item was already reported and
            // is just passed over.
            if (const ExitCode exitCode = itemPath(*sideSnapshot, *nodeId, type, item->name(), path, ignored);
                exitCode != ExitCode::Ok) {
                return exitCode;
            }
            if (ignored) continue;
            if (isExcludedFromSync(sideSnapshot, side, *nodeId, path, type)) continue;

            // A create has no destination path; its size is read from the snapshot.
            insertOperation(side,
                            std::make_shared<FSOperation>(OperationType::Create, *nodeId, type, item->createdAt(),
                                                          item->lastModified(), sideSnapshot->size(*nodeId), path, SyncPath()));
        }
    }
    return ExitCode::Ok;
}

// Collects the side's items that no row names, in either mode. Incremental mode starts from the
// last unknown ids plus the changed ids; otherwise it uses every id in the snapshot. The root,
// items now gone (incremental only) and ids any row holds are then dropped. Example: last unknown
// {a}, changed {b, c}, c has a row: the result is {a, b} if both are still in the snapshot.
ExitCode ComputeFSOperationWorker::collectUnknownItems(ReplicaSide side, NodeSet &unknownIds) {
    const auto sideSnapshot = snapshot(side);
    const SideChanges &changes = changesOf(side);
    NodeSet candidates;
    if (changes.incremental) {
        // An item no row names either was so at the last run, or changed since, or lost its row since: a row
        // written since lists its old ids among the changed ones.
        candidates = std::move(unknownIds);
        candidates.insert(changes.changedIds.begin(), changes.changedIds.end());
    } else {
        sideSnapshot->ids(candidates);
    }
    unknownIds.clear();
    const NodeId &rootFolderId = sideSnapshot->rootFolderId();
    for (const NodeId &nodeId : candidates) {
        if (nodeId == rootFolderId) continue;
        // Only incremental candidates can name items that left the snapshot; a full listing comes
        // from the snapshot itself.
        if (changes.incremental && !sideSnapshot->findItem(nodeId)) continue;
        // An id that a row holds is not new, whatever that row's state.
        DbNodeId dbNodeId = 0;
        bool known = false;
        // A failed look-up aborts with DbError, and unknownIds keeps only what was collected
        // before the failure.
        if (!_syncDbReadOnlyCache.dbId(side, nodeId, dbNodeId, known)) {
            return dbAccessError("SyncDb::dbId");
        }
        if (!known) unknownIds.insert(nodeId);
    }
    return ExitCode::Ok;
}

// Reloads the remote selective-sync list, the temporary remote list and the temporary local list
// from the sync node cache. It folds temporary-only remote ids into the remote unsynced list, then
// recomputes the local orphans held back. It does nothing without a cache.
void ComputeFSOperationWorker::updateUnsyncedList() {
    sentry::pTraces::scoped::UpdateUnsyncedList trace(syncDbId());
    if (!_syncNodeCache) return;
    // A list the cache cannot give leaves the member as it was.
    (void)_syncNodeCache->syncNodes(syncDbId(), SyncNodeType::BlackList, _remoteUnsyncedList);
    // The copy is taken before the temporary ids are merged in, so _remoteBlacklist holds the
    // selective-sync list alone.
    _remoteBlacklist = _remoteUnsyncedList;
    (void)_syncNodeCache->syncNodes(syncDbId(), SyncNodeType::TmpRemoteBlacklist, _remoteTmpUnsyncedList);
    // Ids only in the temporary list join the blacklist; the temporary list keeps those held by both.
    for (auto it = _remoteTmpUnsyncedList.begin(); it != _remoteTmpUnsyncedList.end();) {
        // Example: BlackList {A, B} and temporary {B, C} give an unsynced list {A, B, C} and a
        // temporary list {B}. erase returns the next iterator, so the loop neither skips nor
        // repeats an id.
        if (_remoteUnsyncedList.contains(*it)) {
            ++it;
            continue;
        }
        _remoteUnsyncedList.insert(*it);
        it = _remoteTmpUnsyncedList.erase(it);
    }
    (void)_syncNodeCache->syncNodes(syncDbId(), SyncNodeType::TmpLocalBlacklist, _localTmpUnsyncedList);
    // A folder the local observer set aside is not in the snapshot, but what lies below it is, as orphans: still on disk,
    // held back with it.
    _localOrphansHeldBack.clear();
    // Without a local snapshot no orphans are held back.
    if (!_localSnapshot) return;
    for (const NodeId &heldBackId : _localTmpUnsyncedList) {
        // A held-back folder still in the snapshot is reached by isInUnsyncedList's parent walk,
        // so only absent folders need their descendants listed.
        if (_localSnapshot->exists(heldBackId)) continue;
        NodeSet orphanIds = _localSnapshot->getDescendantIds(heldBackId);
        // merge moves ids into the member; ids already present stay in the local set, which is
        // discarded.
        _localOrphansHeldBack.merge(orphanIds);
    }
}

// The unsynced checks run first, so an unsynced item with a too-long path is skipped without a
// path-length error. Path length is checked only for remote items.
bool ComputeFSOperationWorker::isExcludedFromSync(const std::shared_ptr<ConstSnapshot> &snapshot, ReplicaSide side,
                                                  const NodeId &nodeId, const SyncPath &path, NodeType type) {
    // A new remote item waits for the folder it lies in to be synced again.
    if (isInUnsyncedList(snapshot, nodeId, side) ||
        (side == ReplicaSide::Remote && isBelowRowInUnsyncedPart(*snapshot, nodeId))) {
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, "Ignoring item " << path.native() << " (" << nodeId << ") because it is not synced");
        }
        return true;
    }
    return side == ReplicaSide::Remote && isPathTooLong(path, nodeId, type);
}

// Looks up the row's id on the other side, so an item counts as unsynced when either of its ids is
// listed. Local ids are tested against the local temporary list and the held-back orphans, remote
// ids against the temporary and full remote lists. Example: local id L whose row holds remote id R
// in _remoteUnsyncedList gives true.
bool ComputeFSOperationWorker::isUnsyncedId(const NodeId &nodeId, ReplicaSide side) const {
    NodeId otherId;
    bool found = false;
    // Not found leaves otherId empty, which is all that matters here.
    (void)_syncDbReadOnlyCache.correspondingNodeId(side, nodeId, otherId, found);
    const NodeId &localId = side == ReplicaSide::Local ? nodeId : otherId;
    const NodeId &remoteId = side == ReplicaSide::Remote ? nodeId : otherId;
    if (!localId.empty() && (_localTmpUnsyncedList.contains(localId) || _localOrphansHeldBack.contains(localId))) return true;
    return !remoteId.empty() && (_remoteTmpUnsyncedList.contains(remoteId) || _remoteUnsyncedList.contains(remoteId));
}

bool ComputeFSOperationWorker::isInUnsyncedList(const std::shared_ptr<ConstSnapshot> &snapshot, const NodeId &nodeId,
                                                ReplicaSide side) const {
    // _localOrphansHeldBack is built only from _localTmpUnsyncedList, so with all three lists
    // empty no id can match, and the walk is skipped.
    if (_remoteUnsyncedList.empty() && _remoteTmpUnsyncedList.empty() && _localTmpUnsyncedList.empty()) return false;
    // A parent chain that loops is cut after as many steps as the snapshot has items.
    const std::size_t maxSteps = snapshot->nbItems() + 1;
    NodeId currentId = nodeId;
    // The walk stops at an empty parent or at the root. The root itself is never tested.
    for (std::size_t step = 0; step < maxSteps && !currentId.empty() && currentId != snapshot->rootFolderId(); ++step) {
        if (isUnsyncedId(currentId, side)) return true;
        currentId = snapshot->parentId(currentId);
    }
    return false;
}

bool ComputeFSOperationWorker::isBelowLocallyHeldBackItem(const NodeId &localId) const {
    // Walks database parents on the local side, not the snapshot.
    return isRecordedBelowOneOf({&_localTmpUnsyncedList, &_localOrphansHeldBack}, localId, ReplicaSide::Local);
}

bool ComputeFSOperationWorker::isRecordedBelowOneOf(std::initializer_list<const NodeSet *> lists, const NodeId &nodeId,
                                                    ReplicaSide side) const {
    // With every list empty the answer is false without any database look-up.
    if (std::all_of(lists.begin(), lists.end(), [](const NodeSet *ids) { return ids->empty(); })) return false;
    NodeId currentId = nodeId;
    for (std::size_t step = 0; step < maxUnsyncedSearchDepth; ++step) {
        if (std::any_of(lists.begin(), lists.end(), [&](const NodeSet *ids) { return ids->contains(currentId); })) return true;
        NodeId parentId;
        bool found = false;
        // A failed look-up or a missing row ends the walk as not found.
        if (!_syncDbReadOnlyCache.parent(side, currentId, parentId, found) || !found) return false;
        currentId = parentId;
    }
    return false;
}

bool ComputeFSOperationWorker::remoteGoneWhileLocalMovedOut(const DbNode &dbNode) const {
    // Both ids of the row are needed; a row missing either is never treated this way.
    if (!dbNode.nodeIdLocal() || !dbNode.nodeIdRemote()) return false;
    const NodeId &localId = *dbNode.nodeIdLocal();
    const NodeId &remoteId = *dbNode.nodeIdRemote();
    // The local item counts as moved out when it is still in the local snapshot and no longer
    // below an unsynced part.
    const bool localMovedOut = _localSnapshot->exists(localId) && !isInUnsyncedList(_localSnapshot, localId, ReplicaSide::Local);
    return localMovedOut && !_remoteSnapshot->findItem(remoteId) &&
           !isRecordedBelowOneOf({&_remoteBlacklist}, remoteId, ReplicaSide::Remote);
}

// Climbs from the item to the root. Each step needs a row, a database parent equal to the snapshot
// parent, and a name equal after normalisation. Reaching the root gives true; any mismatch,
// missing row, failed look-up or the depth bound gives false.
bool ComputeFSOperationWorker::isWhereItsRowsSay(const ConstSnapshot &snapshot, ReplicaSide side, const NodeId &nodeId) const {
    NodeId currentId = nodeId;
    for (std::size_t step = 0; step < maxUnsyncedSearchDepth; ++step) {
        if (currentId == snapshot.rootFolderId()) return true;
        DbNode dbNode;
        bool found = false;
        if (!_syncDbReadOnlyCache.node(side, currentId, dbNode, found) || !found) return false;
        NodeId dbParentId;
        if (!_syncDbReadOnlyCache.parent(side, currentId, dbParentId, found) || !found) return false;
        const NodeId parentId = snapshot.parentId(currentId);
        if (parentId.empty() || parentId != dbParentId) return false;
        bool sameName = false;
        // A normalisation failure counts as a different name.
        if (!Utility::checkIfSameNormalization(snapshot.name(currentId), dbNode.name(side), sameName) || !sameName) return false;
        currentId = parentId;
    }
    return false;
}

// Same test as isInUnsyncedList, but it climbs through the database's parents, so it works for
// items the snapshot does not place.
bool ComputeFSOperationWorker::isInUnsyncedListParentSearchInDb(const NodeId &nodeId, ReplicaSide side) const {
    if (_remoteUnsyncedList.empty() && _remoteTmpUnsyncedList.empty() && _localTmpUnsyncedList.empty()) return false;
    NodeId currentId = nodeId;
    // The cache refuses parent loops deeper than its own bound; this one only keeps the walk finite.
    for (std::size_t step = 0; step < maxUnsyncedSearchDepth; ++step) {
        if (isUnsyncedId(currentId, side)) return true;
        NodeId parentId;
        bool found = false;
        if (!_syncDbReadOnlyCache.parent(side, currentId, parentId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::parent");
            return false;
        }
        if (!found) return false;
        currentId = parentId;
    }
    return false;
}

bool ComputeFSOperationWorker::isBelowRowInUnsyncedPart(const ConstSnapshot &snapshot, const NodeId &nodeId) const {
    if (_remoteUnsyncedList.empty() && _remoteTmpUnsyncedList.empty() && _localTmpUnsyncedList.empty()) return false;
    // The walk starts at the parent. The first ancestor with a remote row decides the answer
    // through that row's database walk, and folders without rows are passed over. Example: new
    // file N in new folder F, inside folder G whose row is in the temporary list: F is unknown, G
    // is known, so the answer is true.
    NodeId currentId = snapshot.parentId(nodeId);
    for (std::size_t step = 0; step < maxUnsyncedSearchDepth && !currentId.empty() && currentId != snapshot.rootFolderId();
         ++step) {
        DbNodeId dbNodeId = 0;
        bool known = false;
        // A failed look-up answers not excluded.
        if (!_syncDbReadOnlyCache.dbId(ReplicaSide::Remote, currentId, dbNodeId, known)) return false;
        if (known) return isInUnsyncedListParentSearchInDb(currentId, ReplicaSide::Remote);
        currentId = snapshot.parentId(currentId);
    }
    return false;
}

bool ComputeFSOperationWorker::exceedsPathLength(const SyncPath &absolutePath) {
    // The platform's limit counts the terminating null byte.
    return absolutePath.native().size() >= CommonUtility::maxPathLength();
}

bool ComputeFSOperationWorker::isPathTooLong(const SyncPath &path, const NodeId &nodeId, NodeType type) const {
    // The relative path is measured as an absolute path under the local sync folder, even for
    // remote items.
    const SyncPath absolutePath = _localPath / path;
    if (!exceedsPathLength(absolutePath)) return false;
    LOGW_SYNCPAL_WARN(_logger, "Path length too long (" << absolutePath.native().size() << " characters) for item with "
                                                        << formatSyncPath(absolutePath) << ". Item is ignored.");
    addError(Error(syncDbId(), NodeId(), nodeId, type, path, ConflictType::None, InconsistencyType::PathLength, CancelType::None,
                   SyncPath(), ExitCode::DataError, ExitCause::PathTooLong));
    return true;
}

void ComputeFSOperationWorker::notifyIgnoredItem(const NodeId &nodeId, const SyncPath &path, NodeType type) {
    // Reports once per distinct root name of the path. A path without a root name is never
    // reported, and later items with the same root name are silent.
    const SyncPath rootName = path.root_name();
    if (rootName.empty()) return;
    if (!_ignoredItemRootNames.insert(rootName.native()).second) return;
    LOGW_SYNCPAL_INFO(_logger, "Item (or one of its descendants) has been ignored: " << formatSyncPath(path));
    addError(Error(syncDbId(), NodeId(), nodeId, type, path, ConflictType::None, InconsistencyType::ReservedName,
                   CancelType::None, SyncPath(), ExitCode::DataError, ExitCause::InvalidName));
}

ExitInfo ComputeFSOperationWorker::blacklistItem(const SyncPath &relativeLocalPath) {
    // A standalone worker cannot blacklist and returns LogicError.
    if (!_host) return {ExitCode::LogicError, ExitCause::Unknown};
    if (const ExitInfo exitInfo = _host->handleAccessDeniedItem(relativeLocalPath, ExitCause::FileAccessError); !exitInfo) {
        LOGW_SYNCPAL_WARN(_logger, "Error in SyncPal::handleAccessDeniedItem: " << formatSyncPath(relativeLocalPath));
        return exitInfo;
    }
    // The rest of the run leaves the item and everything below it alone.
    updateUnsyncedList();
    return ExitCode::Ok;
}

void ComputeFSOperationWorker::insertOperation(ReplicaSide side, const std::shared_ptr<FSOperation> &operation) {
    // The operation set gets the operation before it is logged.
    operationSet(side)->insertOp(operation);
    logOperationGeneration(side, operation);
}

void ComputeFSOperationWorker::logOperationGeneration(ReplicaSide side, const std::shared_ptr<FSOperation> &operation) const {
    if (!operation || !ParametersCache::isExtendedLogEnabled()) return;
    std::string where;
    // Only a move has a destination path worth logging.
    if (operation->operationType() == OperationType::Move) {
        where = ", from " + formatSyncPath(operation->path()) + ", to " + formatSyncPath(operation->destinationPath());
    } else {
        where = ", " + formatSyncPath(operation->path());
    }
    LOGW_SYNCPAL_DEBUG(_logger,
                       "Generate " << toStringWithCode(side) << " " << toStringWithCode(operation->operationType())
                                   << " FS operation. type=" << (operation->objectType() == NodeType::Directory ? "dir" : "file")
                                   << where << ", id=" << operation->nodeId()
                                   << ", last modification time=" << operation->lastModified()
                                   << ", created at=" << operation->createdAt() << ", size=" << operation->size());
}

void ComputeFSOperationWorker::addError(const Error &error) const {
    // Without a host, errors are dropped.
    if (_host) _host->addError(error);
}

} // namespace ZYN
