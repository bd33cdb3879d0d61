// ComputeFSOperationWorker: the run and the inference of moves, edits and deletes from the sync database's rows.
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/filedates.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace ZYN {

namespace {

// Whether the file system of the folder records birth times (statx gives STATX_BTIME).
bool fileSystemKeepsBirthTimes(const SyncPath &folder) {
    struct statx stx {};
    if (statx(AT_FDCWD, folder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) != 0) return false;
    return (stx.stx_mask & STATX_BTIME) != 0;
}

} // namespace

ComputeFSOperationWorker::ComputeFSOperationWorker(
        std::shared_ptr<ComputeFSOperationHost> host, SyncDbReadOnlyCache &syncDbReadOnlyCache, const SyncPath &localPath,
        std::shared_ptr<ConstSnapshot> localSnapshot, std::shared_ptr<ConstSnapshot> remoteSnapshot,
        std::shared_ptr<FSOperationSet> localOperationSet, std::shared_ptr<FSOperationSet> remoteOperationSet,
        std::shared_ptr<ExclusionTemplateCache> exclusionTemplateCache, std::shared_ptr<SyncNodeCache> syncNodeCache,
        const std::string &name, const std::string &shortName) :
    ISyncWorker(host, name, shortName, std::chrono::seconds(0), host == nullptr),
    _host(std::move(host)),
    _localPath(localPath),
    _localSnapshot(std::move(localSnapshot)),
    _remoteSnapshot(std::move(remoteSnapshot)),
    _localOperationSet(std::move(localOperationSet)),
    _remoteOperationSet(std::move(remoteOperationSet)),
    _exclusionTemplateCache(std::move(exclusionTemplateCache)),
    _syncNodeCache(std::move(syncNodeCache)),
    _syncDbReadOnlyCache(syncDbReadOnlyCache) {
    if (!_localPath.empty()) {
        _modificationTimeTolerance = CommonUtility::isFAT(_localPath) ? 1 : 0;
        _localBirthTimeKept = fileSystemKeepsBirthTimes(_localPath);
    }
}

ComputeFSOperationWorker::~ComputeFSOperationWorker() {
    stop();
    waitForExit();
}

void ComputeFSOperationWorker::setSnapshots(std::shared_ptr<ConstSnapshot> localSnapshot,
                                            std::shared_ptr<ConstSnapshot> remoteSnapshot) {
    _localSnapshot = std::move(localSnapshot);
    _remoteSnapshot = std::move(remoteSnapshot);
}

void ComputeFSOperationWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    if (!_localSnapshot || !_remoteSnapshot || !_localOperationSet || !_remoteOperationSet) {
        LOG_SYNCPAL_WARN(_logger, "Snapshots or operation sets missing");
        setDone(ExitCode::LogicError);
        return;
    }
    const auto start = std::chrono::steady_clock::now();

    _localOperationSet->clear();
    _remoteOperationSet->clear();
    updateUnsyncedList();
    _fileSizeMismatchMap.clear();
    // A side unchanged since its last quiet run has nothing new: its rows and items need no look at all.
    const bool localUnchanged = isSideUnchanged(ReplicaSide::Local);
    const bool remoteUnchanged = isSideUnchanged(ReplicaSide::Remote);
    _localChanges = localUnchanged ? SideChanges() : sideChanges(ReplicaSide::Local);
    _remoteChanges = remoteUnchanged ? SideChanges() : sideChanges(ReplicaSide::Remote);

    ExitCode exitCode = ExitCode::Unknown;
    if (!stopAsked()) {
        sentry::pTraces::scoped::InferChangesFromDb trace(syncDbId());
        exitCode = inferChangesFromDb(localUnchanged, remoteUnchanged);
        if (exitCode == ExitCode::Ok) trace.stop();
    }
    if (exitCode == ExitCode::Ok && !stopAsked() && !localUnchanged) {
        sentry::pTraces::scoped::ExploreLocalSnapshot trace(syncDbId());
        exitCode = exploreSnapshotTree(ReplicaSide::Local);
        if (exitCode == ExitCode::Ok) trace.stop();
    }
    if (exitCode == ExitCode::Ok && !stopAsked() && !remoteUnchanged) {
        sentry::pTraces::scoped::ExploreRemoteSnapshot trace(syncDbId());
        exitCode = exploreSnapshotTree(ReplicaSide::Remote);
        if (exitCode == ExitCode::Ok) trace.stop();
    }

    const double elapsedSeconds =
            static_cast<double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
            1e9;
    for (const auto &[side, unchanged] :
         {std::pair(ReplicaSide::Local, localUnchanged), std::pair(ReplicaSide::Remote, remoteUnchanged)}) {
        if (exitCode != ExitCode::Ok || stopAsked() || unchanged) continue;
        exitCode = rememberAbsentRows(side);
    }
    if (exitCode != ExitCode::Ok || stopAsked()) {
        // A run cut short leaves memories that no longer tell what the next run may skip.
        _localMemory = SideMemory();
        _remoteMemory = SideMemory();
        _localOperationSet->clear();
        _remoteOperationSet->clear();
        LOG_SYNCPAL_INFO(_logger, "FS operation aborted after: " << elapsedSeconds << "s");
    } else {
        if (_localOperationSet->nbOps() == 0) recordQuietSide(ReplicaSide::Local);
        if (_remoteOperationSet->nbOps() == 0) recordQuietSide(ReplicaSide::Remote);
        LOG_SYNCPAL_INFO(_logger, "FS operation sets generated in: " << elapsedSeconds << "s");
    }
    postponeOperationsOnReusedIds();

    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(exitCode);
}

ExitCode ComputeFSOperationWorker::inferChangesFromDb(bool localUnchanged, bool remoteUnchanged) {
    if (localUnchanged && remoteUnchanged) return ExitCode::Ok;
    NodeIdsSet remainingDbIds;
    bool found = false;
    if ((localUnchanged || _localChanges.incremental) && (remoteUnchanged || _remoteChanges.incremental)) {
        if (const ExitCode exitCode = collectChangedRows(localUnchanged, remoteUnchanged, remainingDbIds);
            exitCode != ExitCode::Ok) {
            return exitCode;
        }
        found = true; // a loaded copy has its root row
    } else if (localUnchanged != remoteUnchanged) {
        // With one side unchanged, a row can only have changed through its item on the other side.
        const ReplicaSide changedSide = localUnchanged ? ReplicaSide::Remote : ReplicaSide::Local;
        if (const ExitCode exitCode = collectRowsChangedOn(changedSide, remainingDbIds, found); exitCode != ExitCode::Ok) {
            return exitCode;
        }
    } else if (!_syncDbReadOnlyCache.ids(remainingDbIds, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::ids");
        setExitCause(ExitCause::DbAccessError);
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_SYNCPAL_DEBUG(_logger, "No items found in db");
        return ExitCode::Ok;
    }

    _dirPathToDeleteSet.clear();
    // Directories first: every deleted directory is known before any file row is examined.
    for (const NodeType nodeType : {NodeType::Directory, NodeType::File}) {
        if (const ExitCode exitCode = inferChangesFromDb(nodeType, remainingDbIds); exitCode != ExitCode::Ok) return exitCode;
    }
    return ExitCode::Ok;
}

ComputeFSOperationWorker::SideChanges ComputeFSOperationWorker::sideChanges(ReplicaSide side) const {
    SideChanges changes;
    const SideMemory &memory = side == ReplicaSide::Local ? _localMemory : _remoteMemory;
    const uint64_t quietRevision = quietSide(side).snapshotRevision;
    const uint64_t dbRevision = _syncDbReadOnlyCache.cachedRevision();
    if (!memory.valid || dbRevision == 0 || quietRevision == 0) return changes;
    // Rows written since the memory was taken (the propagation's own writes): the ids they held and hold are
    // looked at as if their items had changed. Writes the cache cannot name send the run through every row.
    SyncDbReadOnlyCache::RowChanges rowChanges;
    if (memory.dbRevision != dbRevision && !_syncDbReadOnlyCache.changesSince(memory.dbRevision, rowChanges)) return changes;
    changes.incremental = snapshot(side)->changedIdsSince(quietRevision, changes.changedIds);
    if (!changes.incremental) {
        changes.changedIds.clear();
        return changes;
    }
    const NodeSet &writtenIds = rowChanges.ids(side);
    changes.changedIds.insert(writtenIds.begin(), writtenIds.end());
    return changes;
}

ExitCode ComputeFSOperationWorker::collectChangedRows(bool localUnchanged, bool remoteUnchanged, NodeIdsSet &changedDbIds) {
    // With one side unchanged, a row is listed as ids() of the changed side lists it; with both, as ids() does.
    const bool oneSide = localUnchanged != remoteUnchanged;
    for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        if (side == ReplicaSide::Local ? localUnchanged : remoteUnchanged) continue;
        const auto sideSnapshot = snapshot(side);
        const uint64_t quietRevision = quietSide(side).snapshotRevision;
        const SideMemory &memory = sideMemory(side);
        const NodeSet &changedIds = changesOf(side).changedIds;
        for (const NodeSet *ids : {&changedIds, &memory.absentIds}) {
            for (const NodeId &nodeId : *ids) {
                // The same test as the walk of every row: changed since the quiet run, or gone.
                const uint64_t version = sideSnapshot->lastChangedSnapshotVersion(nodeId);
                if (version != 0 && version <= quietRevision) continue;
                DbNode row;
                bool found = false;
                if (!_syncDbReadOnlyCache.node(side, nodeId, row, found)) {
                    return dbAccessError("SyncDb::node");
                }
                if (!found) continue;
                bool listed = false;
                if (!_syncDbReadOnlyCache.isListed(oneSide ? side : ReplicaSide::Unknown, row.nodeId(), listed)) {
                    return dbAccessError("SyncDb::ids");
                }
                if (!listed) continue;
                changedDbIds.insert(
                        NodeIds{row.nodeId(), row.nodeIdLocal().value_or(NodeId()), row.nodeIdRemote().value_or(NodeId())});
            }
        }
    }
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::rememberAbsentRows(ReplicaSide side) {
    SideMemory &memory = sideMemory(side);
    const auto sideSnapshot = snapshot(side);
    const auto isAbsent = [&sideSnapshot](const NodeId &nodeId) {
        return !nodeId.empty() && sideSnapshot->lastChangedSnapshotVersion(nodeId) == 0;
    };
    NodeSet absentIds;
    if (changesOf(side).incremental) {
        // A row's item can only have gone since through a change of the snapshot, or the row itself was written:
        // both are among the changed ids.
        for (const NodeSet *ids : {&memory.absentIds, &changesOf(side).changedIds}) {
            for (const NodeId &nodeId : *ids) {
                if (!isAbsent(nodeId)) continue;
                DbNodeId dbNodeId = 0;
                bool found = false;
                if (!_syncDbReadOnlyCache.dbId(side, nodeId, dbNodeId, found)) {
                    return dbAccessError("SyncDb::dbId");
                }
                if (found) absentIds.insert(nodeId);
            }
        }
    } else {
        NodeIdsSet rows;
        bool found = false;
        if (!_syncDbReadOnlyCache.ids(rows, found)) {
            return dbAccessError("SyncDb::ids");
        }
        for (const NodeIds &row : rows) {
            const NodeId &nodeId = side == ReplicaSide::Local ? row.localNodeId : row.remoteNodeId;
            if (isAbsent(nodeId)) absentIds.insert(nodeId);
        }
    }
    memory.absentIds = std::move(absentIds);
    memory.dbRevision = _syncDbReadOnlyCache.cachedRevision();
    memory.valid = memory.dbRevision != 0;
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::collectRowsChangedOn(ReplicaSide side, NodeIdsSet &changedDbIds, bool &found) {
    std::vector<NodeId> sideIds;
    if (!_syncDbReadOnlyCache.ids(side, sideIds, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::ids");
        setExitCause(ExitCause::DbAccessError);
        return ExitCode::DbError;
    }
    const auto sideSnapshot = snapshot(side);
    const uint64_t quietRevision = quietSide(side).snapshotRevision;
    for (NodeId &nodeId : sideIds) {
        const uint64_t version = sideSnapshot->lastChangedSnapshotVersion(nodeId);
        if (version != 0 && version <= quietRevision) continue;
        NodeIds nodeIds;
        bool rowFound = false;
        if (!_syncDbReadOnlyCache.dbId(side, nodeId, nodeIds.dbNodeId, rowFound)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
            setExitCause(ExitCause::DbAccessError);
            return ExitCode::DbError;
        }
        if (!rowFound) continue;
        (side == ReplicaSide::Local ? nodeIds.localNodeId : nodeIds.remoteNodeId) = std::move(nodeId);
        changedDbIds.insert(std::move(nodeIds));
    }
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::inferChangesFromDb(NodeType nodeType, NodeIdsSet &remainingDbIds) {
    const DbNodeId rootDbId = _syncDbReadOnlyCache.rootNode().nodeId();
    for (auto it = remainingDbIds.begin(); it != remainingDbIds.end();) {
        const NodeIds &nodeIds = *it;
        if (nodeIds.dbNodeId == rootDbId) {
            it = remainingDbIds.erase(it);
            continue;
        }
        if (stopAsked()) return ExitCode::Ok;

        if (!hasChangedSinceLastSync(nodeIds)) {
            it = remainingDbIds.erase(it);
            continue;
        }

        DbNode dbNode;
        bool found = false;
        if (!_syncDbReadOnlyCache.node(nodeIds.dbNodeId, dbNode, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node");
            setExitCause(ExitCause::DbAccessError);
            return ExitCode::DbError;
        }
        if (!found) {
            it = remainingDbIds.erase(it);
            continue;
        }
        // Left for the other pass.
        if (dbNode.type() != nodeType) {
            ++it;
            continue;
        }
        it = remainingDbIds.erase(it);

        SyncPath localDbPath;
        SyncPath remoteDbPath;
        if (!_syncDbReadOnlyCache.path(dbNode.nodeId(), localDbPath, remoteDbPath, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::path");
            setExitCause(ExitCause::DbAccessError);
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node for dbId=" << dbNode.nodeId());
            setExitCause(ExitCause::DbEntryNotFound);
            return ExitCode::DataError;
        }

        for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
            const ExitCode exitCode = inferChangeFromDbNode(side, dbNode, localDbPath, remoteDbPath);
            if (exitCode == ExitCode::Ok) continue;
            LOGW_SYNCPAL_WARN(_logger, "Error in ComputeFSOperationWorker::inferChangeFromDbNode: side="
                                               << toStringWithCode(side) << " " << formatSyncPath(localDbPath)
                                               << " code=" << toStringWithCode(exitCode));
            if (side != ReplicaSide::Local || exitCode != ExitCode::SystemError) return exitCode;
            // The item is set aside for a while; the rest of the run goes on without it.
            if (const ExitInfo exitInfo = blacklistItem(localDbPath); !exitInfo) {
                LOG_SYNCPAL_WARN(_logger, "Error in ComputeFSOperationWorker::blacklistItem");
            }
            break;
        }

        if (const ExitCode exitCode = checkFileIntegrity(dbNode); exitCode != ExitCode::Ok) return exitCode;
    }
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::inferChangeFromDbNode(ReplicaSide side, const DbNode &dbNode, const SyncPath &localDbPath,
                                                         const SyncPath &remoteDbPath) {
    const NodeId nodeId = dbNode.nodeId(side);
    if (nodeId.empty()) {
        LOG_SYNCPAL_WARN(_logger, toStringWithCode(side) << " node ID empty for for dbId=" << dbNode.nodeId());
        setExitCause(ExitCause::DbEntryNotFound);
        return ExitCode::DataError;
    }
    const SyncPath &dbPath = side == ReplicaSide::Local ? localDbPath : remoteDbPath;
    const auto sideSnapshot = snapshot(side);

    NodeId dbParentId;
    bool found = false;
    if (!_syncDbReadOnlyCache.parent(side, nodeId, dbParentId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::parent");
        setExitCause(ExitCause::DbAccessError);
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_SYNCPAL_DEBUG(_logger, "Failed to retrieve node for dbId=" << nodeId);
        setExitCause(ExitCause::DbEntryNotFound);
        return ExitCode::DataError;
    }

    const bool isInSnapshot = sideSnapshot->exists(nodeId);
    bool isUnsynced = false;
    bool movedWhileUnsynced = false;
    if (side == ReplicaSide::Local) {
        // Recorded below an unsynced folder, the item is left alone while it stays there; moved out to a synced place,
        // it is synced again from where it now is.
        const bool movedOutOfUnsynced = isInSnapshot && !isInUnsyncedList(sideSnapshot, nodeId, side);
        if (isInUnsyncedListParentSearchInDb(nodeId, side) && !movedOutOfUnsynced) return ExitCode::Ok;
        if (isReusedLocalId(dbNode)) {
            // The item that held this id is gone; the newcomer is created once the delete went through.
            LOGW_SYNCPAL_DEBUG(_logger,
                               "Local id " << nodeId << " of " << formatSyncPath(dbPath) << " now belongs to another item");
            _reusedIds.insert(nodeId);
            return applyDeleteRule(side, dbNode, dbPath, true);
        }
    } else {
        isUnsynced = isInUnsyncedListParentSearchInDb(nodeId, side);
        movedWhileUnsynced = isUnsynced && isInSnapshot && sideSnapshot->parentId(nodeId) != dbParentId;
        // A listing leaves unsynced subtrees out: missing from it is not deleted. Unless the local item moved out of that
        // part: the move would be sent to a remote item the snapshot does not have, so it counts as deleted there and the
        // conflict of a move with a delete decides (local edits are rescued). Unseen below a folder the drive holds
        // back, such an item comes back with that folder.
        if (isUnsynced && !isInSnapshot && !remoteGoneWhileLocalMovedOut(dbNode)) return ExitCode::Ok;
        // Moved out to a synced place while its local item is still there, the item is synced from where it now is, as
        // a local item moved out is. Taken for a delete, it would take the local item with it, and with the item every
        // local edit below it that the local pass did not look at. A local item held back on its own side waits.
        if (movedWhileUnsynced && dbNode.nodeIdLocal() && _localSnapshot->exists(*dbNode.nodeIdLocal()) &&
            !isBelowLocallyHeldBackItem(*dbNode.nodeIdLocal()) && !isInUnsyncedList(sideSnapshot, nodeId, side)) {
            return applyPresenceRules(side, dbNode, dbPath, dbParentId);
        }
        // Out of the unsynced part, the row leaves with the remote item; the local item, which the local pass did not
        // look at below its unsynced folder, may be gone already: then its row leaves on both sides, nothing to delete.
        // Below a folder the local observer refused, the snapshot still holds its items as orphans.
        if (movedWhileUnsynced && dbNode.nodeIdLocal() && !_localSnapshot->findItem(*dbNode.nodeIdLocal())) {
            if (const ExitCode exitCode = applyDeleteRule(ReplicaSide::Local, dbNode, localDbPath, false);
                exitCode != ExitCode::Ok) {
                // The row then stays as it was, as it did before the item left the unsynced part.
                LOGW_SYNCPAL_WARN(_logger, "Local delete of " << formatSyncPath(localDbPath)
                                                              << " not taken: " << toStringWithCode(exitCode));
            }
        }
    }

    if (!isInSnapshot || movedWhileUnsynced) return applyDeleteRule(side, dbNode, dbPath, false);
    // Its local item moved out of a part held back locally is synced again from there: an edit of the remote file, still
    // in that part, is looked at too, or the local item's content would replace it unseen. Only where the file and the
    // folders above it are still where their rows say: moves inside the held-back part wait, and the edit's path with
    // them.
    if (isUnsynced && dbNode.type() == NodeType::File && dbNode.nodeIdLocal() && _localSnapshot->exists(*dbNode.nodeIdLocal()) &&
        isBelowLocallyHeldBackItem(*dbNode.nodeIdLocal()) &&
        !isInUnsyncedList(_localSnapshot, *dbNode.nodeIdLocal(), ReplicaSide::Local) &&
        !isRecordedBelowOneOf({&_remoteUnsyncedList, &_remoteTmpUnsyncedList}, nodeId, ReplicaSide::Remote) &&
        isWhereItsRowsSay(*sideSnapshot, side, nodeId)) {
        const SyncTime lastModified = sideSnapshot->lastModified(nodeId);
        const int64_t size = sideSnapshot->size(nodeId);
        if (std::llabs(lastModified - dbNode.lastModified(side)) > _modificationTimeTolerance || size != dbNode.size()) {
            insertOperation(side, std::make_shared<FSOperation>(OperationType::Edit, nodeId, NodeType::File,
                                                                sideSnapshot->createdAt(nodeId), lastModified, size, dbPath,
                                                                SyncPath()));
        }
        return ExitCode::Ok;
    }
    if (isUnsynced) return ExitCode::Ok;
    return applyPresenceRules(side, dbNode, dbPath, dbParentId);
}

ExitCode ComputeFSOperationWorker::applyDeleteRule(ReplicaSide side, const DbNode &dbNode, const SyncPath &dbPath,
                                                   bool idReused) {
    const NodeId nodeId = dbNode.nodeId(side);
    const auto sideSnapshot = snapshot(side);

    bool isInDeletedFolder = false;
    if (!checkIfPathIsInDeletedFolder(dbPath, isInDeletedFolder)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in SyncPal::checkIfPathIsInDeletedFolder: " << formatSyncPath(dbPath));
        return ExitCode::SystemError;
    }
    // An item the local snapshot still holds, wherever and even as an orphan, is not deleted.
    if (side == ReplicaSide::Local && !idReused && sideSnapshot->findItem(nodeId)) {
        (void)localItemStillPresent(_localPath / dbPath); // always a refusal: the pass sets the item aside
        return ExitCode::SystemError;
    }
    if (!isInDeletedFolder) {
        bool isExcluded = false;
        if (const ExitInfo exitInfo = checkIfOkToDelete(side, dbPath, nodeId, isExcluded); !exitInfo) {
            return ExitCode::SystemError;
        }
        if (isExcluded) return ExitCode::Ok;
    }
    if (isInUnsyncedList(sideSnapshot, nodeId, side)) return ExitCode::Ok;

    bool consultTemplates = true;
    if (side == ReplicaSide::Local) {
        const SyncPath absolutePath = _localPath / dbPath;
        if (exceedsPathLength(absolutePath)) {
            LOGW_SYNCPAL_WARN(_logger, "Path length too long (" << absolutePath.native().size() << " characters) for item with "
                                                                << formatSyncPath(absolutePath) << ". Item is ignored.");
            return ExitCode::Ok;
        }
        bool exists = false;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExists(absolutePath, exists, ioError, IoHelper::PathCheckOption::StatusOnly) ||
            ioError == IoError::AccessDenied) {
            LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(absolutePath, ioError));
            return ExitCode::SystemError;
        }
        // The local observer leaves excluded items out: only an item still on disk can be one.
        consultTemplates = exists;
    }
    // Left out of the snapshot because it is excluded, not because it was deleted.
    if (consultTemplates && isExcludedByTemplate(dbPath)) return ExitCode::Ok;

    insertOperation(side,
                    std::make_shared<FSOperation>(OperationType::Delete, nodeId, dbNode.type(), dbNode.created().value_or(0),
                                                  dbNode.lastModified(side), dbNode.size(), dbPath, SyncPath()));
    if (dbNode.type() == NodeType::Directory && !addFolderToDelete(dbPath)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in ComputeFSOperationWorker::addFolderToDelete: " << formatSyncPath(dbPath));
        return ExitCode::SystemError;
    }
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::applyPresenceRules(ReplicaSide side, const DbNode &dbNode, const SyncPath &dbPath,
                                                      const NodeId &dbParentId) {
    const NodeId nodeId = dbNode.nodeId(side);
    const auto sideSnapshot = snapshot(side);

    SyncPath snapshotPath;
    bool ignored = false;
    if (const ExitCode exitCode = itemPath(*sideSnapshot, nodeId, dbNode.type(), dbNode.name(side), snapshotPath, ignored);
        exitCode != ExitCode::Ok || ignored) {
        return exitCode;
    }
    if (side == ReplicaSide::Remote && isPathTooLong(snapshotPath, nodeId, sideSnapshot->type(nodeId))) return ExitCode::Ok;

    const SyncTime createdAt = sideSnapshot->createdAt(nodeId);
    const SyncTime lastModified = sideSnapshot->lastModified(nodeId);
    const bool isLink = sideSnapshot->isLink(nodeId);
    const int64_t size = isLink ? 0 : sideSnapshot->size(nodeId);

    // A new name in the same folder is a move too. Local names compare exactly; the database keeps remote names in NFC,
    // so a remote name is compared in that form (else a name in NFD would look renamed on every pass).
    bool renamed = sideSnapshot->name(nodeId) != dbNode.name(side);
    if (renamed && side == ReplicaSide::Remote) {
        bool sameName = false;
        renamed = !Utility::checkIfSameNormalization(sideSnapshot->name(nodeId), dbNode.name(side), sameName) || !sameName;
    }
    const bool moved = renamed || sideSnapshot->parentId(nodeId) != dbParentId;
    if (isInUnsyncedList(sideSnapshot, nodeId, side)) {
        // Moved into an unsynced folder, itself or with a folder above it: gone from the synced part, as a deleted
        // folder's items are. Its edits and moves inside would name places the synced part no longer has.
        insertOperation(side, std::make_shared<FSOperation>(OperationType::Delete, nodeId, dbNode.type(), createdAt, lastModified,
                                                            size, dbPath, SyncPath()));
        return ExitCode::Ok;
    }

    if (dbNode.type() == NodeType::File) {
        const bool timeChanged = std::llabs(lastModified - dbNode.lastModified(side)) > _modificationTimeTolerance;
        const bool sizeChanged = !isLink && size != dbNode.size();
        // A birth time cannot be set here: one that differs never means an edit.
        const bool birthTimeChanged =
                side == ReplicaSide::Local && FileDates::creationTimeChanged(dbNode.created().value_or(0), createdAt);
        if (timeChanged || sizeChanged || birthTimeChanged) {
            insertOperation(side, std::make_shared<FSOperation>(OperationType::Edit, nodeId, NodeType::File, createdAt,
                                                                lastModified, size, snapshotPath, SyncPath()));
        }
    }
    if (!moved) return ExitCode::Ok;
    insertOperation(side, std::make_shared<FSOperation>(OperationType::Move, nodeId, dbNode.type(), createdAt, lastModified, size,
                                                        dbPath, snapshotPath));
    return ExitCode::Ok;
}

ExitCode ComputeFSOperationWorker::itemPath(const ConstSnapshot &snapshot, const NodeId &nodeId, NodeType type,
                                            const SyncName &name, SyncPath &path, bool &ignored) {
    ignored = false;
    bool ignore = false;
    if (snapshot.path(nodeId, path, ignore)) return ExitCode::Ok;
    if (ignore) {
        notifyIgnoredItem(nodeId, path, type);
        ignored = true;
        return ExitCode::Ok;
    }
    LOGW_SYNCPAL_WARN(_logger, "Failed to retrieve path from snapshot for item " << name << " (" << nodeId << ")");
    setExitCause(ExitCause::InvalidSnapshot);
    return ExitCode::DataError;
}

bool ComputeFSOperationWorker::hasChangedSinceLastSync(const NodeIds &nodeIds) const {
    const uint64_t localVersion = _localSnapshot->lastChangedSnapshotVersion(nodeIds.localNodeId);
    if (localVersion == 0 || localVersion > _lastLocalQuiet.snapshotRevision) return true;
    const uint64_t remoteVersion = _remoteSnapshot->lastChangedSnapshotVersion(nodeIds.remoteNodeId);
    return remoteVersion == 0 || remoteVersion > _lastRemoteQuiet.snapshotRevision;
}

bool ComputeFSOperationWorker::isSideUnchanged(ReplicaSide side) const {
    const QuietSide &quiet = quietSide(side);
    return quiet.snapshotRevision != 0 && snapshot(side)->revision() == quiet.snapshotRevision && quiet.dbRevision != 0 &&
           _syncDbReadOnlyCache.cachedRevision() == quiet.dbRevision && quiet.remoteUnsyncedList == _remoteUnsyncedList &&
           quiet.remoteTmpUnsyncedList == _remoteTmpUnsyncedList && quiet.localTmpUnsyncedList == _localTmpUnsyncedList;
}

void ComputeFSOperationWorker::recordQuietSide(ReplicaSide side) {
    QuietSide &quiet = quietSide(side);
    quiet.snapshotRevision = snapshot(side)->revision();
    // Later runs ask only about changes after this revision.
    snapshot(side)->forgetChangesUpTo(quiet.snapshotRevision);
    quiet.dbRevision = _syncDbReadOnlyCache.cachedRevision();
    quiet.remoteUnsyncedList = _remoteUnsyncedList;
    quiet.remoteTmpUnsyncedList = _remoteTmpUnsyncedList;
    quiet.localTmpUnsyncedList = _localTmpUnsyncedList;
}

bool ComputeFSOperationWorker::isReusedLocalId(const DbNode &dbNode) const {
    if (!dbNode.nodeIdLocal()) return false;
    const NodeId &localId = *dbNode.nodeIdLocal();
    const NodeType type = _localSnapshot->type(localId);
    // Not held, or held only as the parent of a child met first: nothing to compare.
    if (type == NodeType::Unknown) return false;
    if (type != dbNode.type()) return true;
    // An inode number keeps its birth time for life: another birth time is another item.
    if (!_localBirthTimeKept || !dbNode.created()) return false;
    return _localSnapshot->createdAt(localId) != *dbNode.created();
}

void ComputeFSOperationWorker::postponeOperationsOnReusedIds() {
    for (const NodeId &reusedId : _reusedIds) {
        while (_localOperationSet->removeOp(reusedId, OperationType::Create)) {}
        for (const NodeId &descendantId : _localSnapshot->getDescendantIds(reusedId)) {
            for (const OperationType type :
                 {OperationType::Create, OperationType::Move, OperationType::Edit, OperationType::MoveEdit}) {
                while (_localOperationSet->removeOp(descendantId, type)) {}
            }
        }
        SyncPath localPath;
        bool ignore = false;
        (void)_localSnapshot->path(reusedId, localPath, ignore); // the path only names the item in the log
        LOGW_SYNCPAL_DEBUG(_logger, "Postponing the creation of local item with id='"
                                            << reusedId << "' and " << formatSyncPath(localPath)
                                            << " and its descendants because this item, or one of its ancestors, has reused the "
                                               "identifier of a deleted item.");
    }
    _reusedIds.clear();
}

ExitCode ComputeFSOperationWorker::dbAccessError(const char *call) {
    LOG_SYNCPAL_WARN(_logger, "Error in " << call);
    setExitCause(ExitCause::DbAccessError);
    return ExitCode::DbError;
}

std::shared_ptr<ConstSnapshot> ComputeFSOperationWorker::snapshot(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localSnapshot : _remoteSnapshot;
}

std::shared_ptr<FSOperationSet> ComputeFSOperationWorker::operationSet(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localOperationSet : _remoteOperationSet;
}

} // namespace ZYN
