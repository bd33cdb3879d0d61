// Local observer: applying the changes that the folder watcher reports to the live snapshot.
#include "localfilesystemobserverworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/requests/parameterscache.h"

#include <sys/stat.h>

namespace ZYN {

ExitInfo LocalFileSystemObserverWorker::changesDetected(const FileEventList &changes) {
    // Called both from the watcher's thread and from `generateInitialSnapshot`, which already
    // holds this mutex; the mutex is recursive, so that second call does not deadlock.
    const std::scoped_lock lock(_observerMutex);
    if (!_liveSnapshot.isValid()) {
        // While the snapshot is not valid, lists are queued for after the walk. The queue is never
        // appended to itself when it is the list passed in.
        if (&changes != &_pendingFileEvents) _pendingFileEvents.insert(_pendingFileEvents.end(), changes.begin(), changes.end());
        return {ExitCode::Ok};
    }
    for (const auto &[absolutePath, operation] : changes) {
        if (stopAsked()) {
            // On stop, the queue is dropped along with the rest of this list.
            _pendingFileEvents.clear();
            return {ExitCode::Ok};
        }
        sentry::pTraces::scoped::LFSOChangeDetected trace(syncDbId());
        // Each change restarts the quiet period, so the sync loop stays held until a second passes
        // with no change.
        markUpdating();
        if (const ExitInfo result = handleChange(absolutePath, operation); !result) {
            // The first failing change ends the list: the remaining changes are not applied, and
            // the snapshot is invalidated.
            tryToInvalidateSnapshot();
            return result;
        }
    }
    return {ExitCode::Ok};
}

ExitInfo LocalFileSystemObserverWorker::handleChange(const SyncPath &absolutePath, OperationType operation) {
    const SyncPath relativePath = relativeOf(absolutePath);
    // An event on a path lifts its temporary blacklisting before anything else is decided.
    _localHost->removeItemFromTmpBlacklist(relativePath);

    // Fast path for deletes: it applies only when the snapshot knows the path and the disk has no
    // item with that id there. A delete event for a path that was recreated in the meantime falls
    // through and is handled as the item now on disk.
    if (operation == OperationType::Delete) {
        if (const NodeId knownId = _liveSnapshot.itemId(relativePath); !knownId.empty()) {
            bool exists = false;
            NodeId otherId;
            IoError ioError = IoError::Success;
            if (IoHelper::checkIfPathExistsWithSameNodeId(absolutePath, knownId, exists, otherId, ioError) && !exists) {
                // A sync folder that vanished is not read as the deletion of everything below it.
                if (const ExitInfo root = checkRootStillThere(); !root) return root;
                if (_liveSnapshot.removeItem(knownId)) {
                    LOGW_SYNCPAL_DEBUG(_logger, "Item removed from local snapshot: " << formatSyncPath(absolutePath) << " ("
                                                                                     << knownId << ")");
                }
                return {ExitCode::Ok};
            }
        }
    }

    FileStat fileStat;
    IoError ioError = IoError::Success;
    // `statChangedItem` matches the exact name where the volume ignores case, so a case-only
    // rename is not mistaken for the old name.
    if (!statChangedItem(absolutePath, fileStat, ioError)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(absolutePath, ioError));
        return {ExitCode::SystemError, ExitCause::Unknown};
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_DEBUG(_logger, "Item: " << formatSyncPath(absolutePath) << " misses search permissions!");
        sendAccessDeniedError(absolutePath);
        return {ExitCode::Ok};
    }
    // The item is gone from the disk: whatever the snapshot holds at that path is removed.
    if (ioError == IoError::NoSuchFileOrDirectory) return removeAtPath(absolutePath, relativePath, "Fail to remove item: ");

    ItemType itemType;
    itemType.nodeType = fileStat.nodeType; // all there is to know of an item that is no link
    // Only links need `getItemType`; for other items the type comes from the status just read.
    if (fileStat.isLink && !IoHelper::getItemType(absolutePath, itemType)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getItemType: " << formatIoError(absolutePath, itemType.ioError));
        return {ExitCode::SystemError, ExitCause::Unknown};
    }
    if (itemType.ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_DEBUG(_logger, "getItemType failed for item: " << formatIoError(absolutePath, itemType.ioError)
                                                                    << ". Blacklisting it temporarily");
        sendAccessDeniedError(absolutePath);
        return {ExitCode::Ok};
    }
    if (itemType.ioError == IoError::NoSuchFileOrDirectory) {
        return removeAtPath(absolutePath, relativePath, "Fail to remove item: ");
    }
    return handleExisting(absolutePath, relativePath, operation, fileStat, itemType);
}

ExitInfo LocalFileSystemObserverWorker::handleExisting(const SyncPath &absolutePath, const SyncPath &relativePath,
                                                       OperationType operation, const FileStat &fileStat,
                                                       const ItemType &itemType) {
    const NodeId nodeId = std::to_string(fileStat.inode);
    // Excluded items stop here, after the snapshot has dropped them.
    if (excludeChanged(absolutePath, relativePath, nodeId, itemType.nodeType)) return {ExitCode::Ok};
    // FIFOs, sockets, devices and items of another device are no items of the sync.
    if (itemType.nodeType == NodeType::Unknown || !isManagedDevice(fileStat)) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory entry is not managed: " << formatSyncPath(absolutePath));
        return removeAtPath(absolutePath, relativePath, "Failed to remove item: ");
    }

    NodeId parentId;
    // The parent's id is read from the disk. If it cannot be read, the change is dropped without
    // an error.
    if (absolutePath.parent_path() == _rootFolder) {
        parentId = _rootNodeId;
    } else if (!IoHelper::getNodeId(absolutePath.parent_path(), parentId)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getNodeId for " << formatSyncPath(absolutePath.parent_path()));
        return {ExitCode::Ok};
    }

    if (operation == OperationType::Edit || operation == OperationType::Rights) {
        ExitInfo failure{ExitCode::Ok};
        // Edit and rights events with unchanged size, modification time and creation time write
        // nothing to the snapshot; only a placeholder check may run. Any failure from that check
        // is returned.
        if (contentUnchanged(absolutePath, nodeId, fileStat, failure)) return failure;
    }

    const SnapshotItem item(nodeId, parentId, absolutePath.filename().native(), fileStat.creationTime, fileStat.modtime,
                            itemType.nodeType, fileStat.size, itemType.linkType != LinkType::None, true, true);
    bool known = _liveSnapshot.exists(nodeId);
    if (known) {
        // The file system hands a freed inode number to the next item at once: another birth time or another type
        // is another item, not a move or an edit of the old one.
        const bool reborn = _liveSnapshot.type(nodeId) != itemType.nodeType ||
                            (fileStat.hasBirthTime && _liveSnapshot.createdAt(nodeId) != fileStat.creationTime);
        if (reborn) {
            LOGW_SYNCPAL_DEBUG(_logger, "Item " << formatSyncPath(absolutePath) << " (" << nodeId << ") is a new item");
            if (!_liveSnapshot.removeItem(nodeId)) {
                LOGW_SYNCPAL_WARN(_logger, "Failed to remove item: " << formatSyncPath(absolutePath) << " (" << nodeId << ")");
                return {ExitCode::DataError, ExitCause::Unknown};
            }
            known = false;
        }
    }
    if (!known) {
        // A delete event for an item the snapshot does not know clears whatever the snapshot holds
        // at that path, instead of inserting the item.
        if (operation == OperationType::Delete) return removeAtPath(absolutePath, relativePath, "Failed to remove item: ");
        return insertNew(absolutePath, relativePath, item);
    }

    // For a known id this one update records a new name or parent as well, so a move is applied
    // the same way as an edit.
    if (!_liveSnapshot.updateItem(item)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to update item: " << formatSyncPath(absolutePath) << " (" << nodeId << ")");
        return {ExitCode::DataError, ExitCause::Unknown};
    }
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Item: " << formatSyncPath(absolutePath) << " (" << nodeId
                                             << ") updated in local snapshot at " << fileStat.modtime);
    }
    return {ExitCode::Ok};
}

ExitInfo LocalFileSystemObserverWorker::insertNew(const SyncPath &absolutePath, const SyncPath &relativePath,
                                                  const SnapshotItem &item) {
    // A path holds one item: another id recorded at the same path is removed before the insert.
    if (const NodeId atPath = _liveSnapshot.itemId(relativePath); !atPath.empty()) {
        if (!_liveSnapshot.removeItem(atPath)) {
            LOGW_SYNCPAL_WARN(_logger, "Failed to delete item: " << formatSyncPath(absolutePath) << " (" << atPath << ")");
            return {ExitCode::DataError, ExitCause::Unknown};
        }
        LOGW_SYNCPAL_DEBUG(_logger,
                           "Item removed from local snapshot: " << formatSyncPath(absolutePath) << " (" << atPath << ")");
    }
    if (!_liveSnapshot.updateItem(item)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to insert item: " << formatSyncPath(absolutePath) << " (" << item.id() << ")");
        return {ExitCode::DataError, ExitCause::Unknown};
    }
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Item inserted in local snapshot: " << formatSyncPath(absolutePath) << " (" << item.id()
                                                                        << ") at " << item.lastModified());
    }
    // A new directory's content is walked and inserted as well. Links and paths longer than the
    // limit are not walked.
    if (item.type() != NodeType::Directory || item.isLink()) return {ExitCode::Ok};
    if (absolutePath.native().size() > CommonUtility::maxPathLength()) {
        LOGW_SYNCPAL_WARN(_logger, "Ignore item: " << formatSyncPath(absolutePath) << " because size > "
                                                   << CommonUtility::maxPathLength());
        return {ExitCode::Ok};
    }
    // The walk starts from the folder just inserted, so `exploreEntry` finds the folder's id in
    // the snapshot as the parent of its entries.
    if (const ExitInfo walk = exploreDir(absolutePath, true); !walk) {
        LOGW_SYNCPAL_WARN(_logger, "Error in LocalFileSystemObserverWorker::exploreDir for " << formatSyncPath(absolutePath)
                                                                                             << " " << std::string(walk));
        return walk;
    }
    return {ExitCode::Ok};
}

ExitInfo LocalFileSystemObserverWorker::removeAtPath(const SyncPath &absolutePath, const SyncPath &relativePath,
                                                     const char *failureText) {
    const NodeId atPath = _liveSnapshot.itemId(relativePath);
    // Nothing recorded at the path is not an error.
    if (atPath.empty()) return {ExitCode::Ok};
    // Items below a sync folder that went away are not deleted: the folder is.
    if (const ExitInfo root = checkRootStillThere(); !root) return root;
    if (!_liveSnapshot.removeItem(atPath)) {
        LOGW_SYNCPAL_WARN(_logger, failureText << formatSyncPath(absolutePath) << " (" << atPath << ")");
        return {ExitCode::DataError, ExitCause::Unknown};
    }
    LOGW_SYNCPAL_DEBUG(_logger, "Item removed from local snapshot: " << formatSyncPath(absolutePath) << " (" << atPath << ")");
    return {ExitCode::Ok};
}

bool LocalFileSystemObserverWorker::excludeChanged(const SyncPath &absolutePath, const SyncPath &relativePath,
                                                   const NodeId &nodeId, NodeType type) {
    bool isWarning = false;
    // Worked example: with `build` excluded, `build/out/a.o` fails its own check and the check of
    // `build/out`, then matches `build`. The warning flag comes from the item's own check only.
    bool excluded = _localHost->isExcluded(relativePath, isWarning);
    // Templates match the last name only: an item inside an excluded folder is excluded with it.
    for (SyncPath ancestor = relativePath.parent_path(); !excluded && !ancestor.empty(); ancestor = ancestor.parent_path()) {
        bool ancestorWarning = false;
        excluded = _localHost->isExcluded(ancestor, ancestorWarning);
    }
    if (!excluded) return false;

    if (isWarning) {
        _localHost->addError(Error(syncDbId(), nodeId, NodeId(), type, relativePath, ConflictType::None, InconsistencyType::None,
                                   CancelType::ExcludedByTemplate, SyncPath(), ExitCode::DataError,
                                   ExitCause::ExcludedByTemplate));
    }
    // Only the snapshot's item at this path is removed here.
    if (const NodeId atPath = _liveSnapshot.itemId(relativePath); !atPath.empty()) {
        (void)_liveSnapshot.removeItem(atPath); // an item that stays is re-walked after the next invalidation
        LOGW_SYNCPAL_DEBUG(_logger, "Item removed from sync because it is hidden: " << formatSyncPath(absolutePath));
    } else {
        LOGW_SYNCPAL_DEBUG(_logger, "Item not processed because it is excluded: " << formatSyncPath(absolutePath));
    }
    // The exclusion is passed on to the virtual file system for every excluded change, whether or
    // not the snapshot held the item.
    _localHost->vfsExclude(absolutePath);
    return true;
}

bool LocalFileSystemObserverWorker::contentUnchanged(const SyncPath &absolutePath, const NodeId &nodeId, const FileStat &fileStat,
                                                     ExitInfo &failure) {
    // The status just read is compared: a change made since sends an event of its own.
    if (fileStat.size != _liveSnapshot.size(nodeId) || fileStat.modtime != _liveSnapshot.lastModified(nodeId) ||
        fileStat.creationTime != _liveSnapshot.createdAt(nodeId)) {
        return false;
    }

    VfsStatus status;
    if (const ExitInfo result = _localHost->vfsStatus(absolutePath, status); !result) {
        LOGW_SYNCPAL_WARN(_logger, "Error in vfsStatus: " << formatSyncPath(absolutePath) << ": " << std::string(result));
        failure = ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        return true;
    }
    // For a file that is not a placeholder, the unchanged status is enough.
    if (!status.isPlaceholder) return true;
    const PinState pinState = _localHost->vfsPinState(absolutePath);
    const bool mismatch =
            (status.isHydrated && pinState == PinState::OnlineOnly) || (!status.isHydrated && pinState == PinState::AlwaysLocal);
    if (mismatch && !_localHost->vfsFileStatusChanged(absolutePath, SyncFileStatus::Syncing)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in SyncPal::vfsFileStatusChanged: " << formatSyncPath(absolutePath));
        failure = ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return true;
}

bool LocalFileSystemObserverWorker::statChangedItem(const SyncPath &absolutePath, FileStat &fileStat, IoError &ioError) {
    // The status-only call comes first; its errors and its result are returned as they are unless
    // the name still needs checking.
    if (!IoHelper::getFileStat(absolutePath, &fileStat, ioError, IoHelper::PathCheckOption::StatusOnly)) return false;
    // On the sync folder's volume that tells names apart by case, the status call matched the exact name already.
    if (ioError != IoError::Success || (fileStat.device == _rootDevice && !_rootCaseInsensitive)) return true;
    // On a volume that ignores case, or on another device, a second call checks the exact name;
    // its result replaces the first.
    return IoHelper::getFileStat(absolutePath, &fileStat, ioError, IoHelper::PathCheckOption::ExactName);
}

ExitInfo LocalFileSystemObserverWorker::checkRootStillThere() {
    struct stat rootStat {};
    // The sync folder must still be a directory, and the same one recorded at the last walk of the
    // whole folder. When no inode is recorded yet (0), any directory passes.
    if (lstat(_rootFolder.c_str(), &rootStat) == 0 && S_ISDIR(rootStat.st_mode) &&
        (_rootInode == 0 || rootStat.st_ino == _rootInode.load())) {
        return {ExitCode::Ok};
    }
    LOGW_SYNCPAL_WARN(_logger, "The sync folder " << formatSyncPath(_rootFolder) << " is gone: no item is removed");
    // Worked example: the sync folder was replaced by a new folder of the same name, so its inode
    // differs. The snapshot is invalidated, an error is returned and nothing is removed.
    invalidateSnapshot();
    return {ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(_rootFolder)};
}

} // namespace ZYN
