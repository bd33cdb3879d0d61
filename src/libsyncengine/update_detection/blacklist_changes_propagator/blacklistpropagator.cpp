/*
 * Takes every remote folder of the selective-sync blacklist out of the local replica. runJob needs
 * a sync database and calls checkNodes, which maps each blacklisted remote id to its row and local
 * id and hands it to removeItem. When virtual files are on, removeItem first cancels hydration
 * below the folder. It then lists, with findUnsyncedItems and isUnsynced, the entries whose disk
 * state differs from the last sync, moves them aside with rescueItems, deletes the folder with a
 * local delete job and drops its row last. Abort is checked before each blacklisted id and each
 * hydration entry.
 */
#include "libsyncengine/update_detection/blacklist_changes_propagator/blacklistpropagator.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/synclocaldeletejob.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/syncpal/folderwalk.h"
#include "libsyncengine/syncpal/syncpal.h"

namespace ZYN {

// The macro reads _syncPal, and it prefixes each message with the sync's database id between
// asterisks.
#define PROPAGATOR_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << _syncPal->syncDbId() << "* " << message)

BlacklistPropagator::BlacklistPropagator(std::shared_ptr<SyncPal> syncPal) : _syncPal(std::move(syncPal)) {
    PROPAGATOR_LOG(LOG_DEBUG, "BlacklistPropagator created");
}

BlacklistPropagator::~BlacklistPropagator() {
    PROPAGATOR_LOG(LOG_DEBUG, "BlacklistPropagator destroyed");
}

ExitInfo BlacklistPropagator::runJob() {
    PROPAGATOR_LOG(LOG_DEBUG, "BlacklistPropagator started");
    if (!_syncPal->syncDb()) {
        PROPAGATOR_LOG(LOG_WARN, "No sync database");
        return ExitInfo(ExitCode::DataError);
    }
    if (const ExitInfo checked = checkNodes(); !checked) {
        PROPAGATOR_LOG(LOG_WARN, "Error in BlacklistPropagator::checkNodes");
        return checked;
    }
    PROPAGATOR_LOG(LOG_DEBUG, "BlacklistPropagator ended");
    return ExitInfo(ExitCode::Ok);
}

ExitInfo BlacklistPropagator::checkNodes() {
    // Cleared before any return, so every run leaves this flag false, even one with an empty
    // blacklist, an abort or an error.
    _syncPal->setSyncHasFullyCompleted(false);
    // A local copy: changes to the list made during the run are not seen by this loop.
    const NodeSet blackList = _syncPal->selectiveSyncBlacklist();
    if (blackList.empty()) {
        PROPAGATOR_LOG(LOG_DEBUG, "Blacklist is empty");
        return ExitInfo(ExitCode::Ok);
    }
    const auto syncDb = _syncPal->syncDb();
    for (const NodeId &remoteNodeId : blackList) {
        // An abort returns Ok. Folders already handled stay removed, and the remaining ids are not
        // touched.
        if (isAborted()) {
            PROPAGATOR_LOG(LOG_INFO, "BlacklistPropagator aborted " << jobId());
            return ExitInfo(ExitCode::Ok);
        }
        DbNodeId dbId = 0;
        bool found = false;
        if (!syncDb->dbId(ReplicaSide::Remote, remoteNodeId, dbId, found)) {
            PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::dbId");
            return ExitInfo(ExitCode::DbError);
        }
        if (!found) continue; // never synced, or gone with a blacklisted ancestor
        NodeId localNodeId;
        if (!syncDb->correspondingNodeId(ReplicaSide::Remote, remoteNodeId, localNodeId, found)) {
            PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::correspondingNodeId");
            return ExitInfo(ExitCode::DbError);
        }
        // A row without a local counterpart stops the whole run with DataError, and the ids after
        // it are not processed.
        if (!found) {
            PROPAGATOR_LOG(LOG_WARN, "Corresponding node ID not found for remote ID = " << remoteNodeId);
            return ExitInfo(ExitCode::DataError);
        }
        // Only the failure's code is passed on, not its cause.
        if (const ExitInfo removed = removeItem(localNodeId, remoteNodeId, dbId); !removed) return ExitInfo(removed.code());
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo BlacklistPropagator::removeItem(const NodeId &localNodeId, const NodeId &remoteNodeId, DbNodeId dbId) {
    const auto syncDb = _syncPal->syncDb();
    SyncPath relativePath;
    SyncPath remotePath;
    bool found = false;
    if (!syncDb->path(dbId, relativePath, remotePath, found)) {
        PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::path");
        return ExitInfo(ExitCode::DbError);
    }
    if (!found) {
        PROPAGATOR_LOG(LOG_INFO, "Node not found for id = " << dbId);
        return ExitInfo(ExitCode::DataError);
    }
    if (relativePath.empty()) { // the sync's own folder is never removed, whatever the list says
        PROPAGATOR_LOG(LOG_WARN, "The sync folder itself is blacklisted, nothing removed");
        return ExitInfo(ExitCode::DataError);
    }
    const SyncPath absolutePath = _syncPal->localPath() / relativePath;
    // This runs before the existence check, so hydration below the folder is cancelled before its
    // content is compared, moved or deleted.
    if (_syncPal->vfsMode() != VirtualFileMode::Off) {
        if (const ExitInfo canceled = cancelHydration(absolutePath); !canceled) return canceled;
    }

    bool exists = false;
    IoError ioError = IoError::Success;
    // Any error, including one reported alongside a true return, ends here with SystemError before
    // anything is moved, deleted or dropped.
    if (!IoHelper::checkIfPathExists(absolutePath, exists, ioError, IoHelper::PathCheckOption::StatusOnly) ||
        ioError != IoError::Success) {
        LOGW_WARN(Log::mainLogger(), "Error in IoHelper::checkIfPathExists for " << formatIoError(absolutePath, ioError));
        return ExitInfo(ExitCode::SystemError);
    }
    // A folder already gone from disk skips the rescue and the delete, and goes straight to
    // dropping its row.
    if (exists) {
        std::vector<SyncPath> unsynced;
        if (const ExitInfo listed = findUnsyncedItems(relativePath, unsynced); !listed) return listed;
        // What the drive lacks is never deleted: when it cannot be moved aside, the folder stays as it is.
        if (!rescueItems(unsynced)) {
            PROPAGATOR_LOG(LOG_WARN, "Items of " << formatSyncPath(relativePath)
                                                 << " could not be moved aside, the folder is kept in place");
            // Ok is returned so the remaining blacklisted ids are still processed. The row stays,
            // so a later run finds this folder again.
            return ExitInfo(ExitCode::Ok);
        }
        if (ParametersCache::isExtendedLogEnabled()) {
            PROPAGATOR_LOG(LOG_DEBUG, "Removing item with " << formatSyncPath(relativePath) << " (" << localNodeId
                                                            << ") on local replica because it is blacklisted.");
        }
        const auto job = std::make_shared<SyncLocalDeleteJob>(_syncPal, relativePath, _syncPal->vfsMode() != VirtualFileMode::Off,
                                                              remoteNodeId);
        job->setBypassCheck(true); // the drive still has the folder: only this sync no longer carries it
        if (const ExitInfo deleted = job->runSynchronously(); !deleted) {
            PROPAGATOR_LOG(LOG_WARN, "Failed to remove item with "
                                             << formatSyncPath(absolutePath) << " (" << localNodeId
                                             << ") removed from local replica. It will not be blacklisted.");
            // As with a failed rescue, the row is kept and Ok is returned.
            return ExitInfo(ExitCode::Ok);
        }
        PROPAGATOR_LOG(LOG_DEBUG,
                       "Item with " << formatSyncPath(absolutePath) << " (" << localNodeId << ") removed from local replica.");
    }

    // This point is reached only when the folder was deleted or was already absent. Dropping the
    // row last means an earlier failure leaves the row in place.
    if (!syncDb->deleteNode(dbId, found)) {
        PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::deleteNode");
        return ExitInfo(ExitCode::DbError);
    }
    if (!found) {
        PROPAGATOR_LOG(LOG_WARN, "Node not found in node table for dbId=" << dbId);
        return ExitInfo(ExitCode::DataError);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo BlacklistPropagator::findUnsyncedItems(const SyncPath &relativeFolderPath, std::vector<SyncPath> &items) {
    return walkFolder(_syncPal->localPath() / relativeFolderPath, [&](const DirectoryEntry &entry, WalkStep &step) {
        // Paths are made relative to the sync root because isUnsynced and the rescuer both take
        // relative paths.
        const SyncPath relativePath = CommonUtility::relativePath(_syncPal->localPath(), entry.path());
        // An entry that cannot be examined cannot be shown to be on the drive: it is kept.
        if (entry.statusError() != IoError::Success) {
            items.push_back(relativePath);
            step = WalkStep::SkipContent;
            return ExitInfo(ExitCode::Ok);
        }
        bool unsynced = false;
        bool descend = false;
        // A stat or database failure ends the walk and is returned to removeItem before anything
        // is moved.
        if (const ExitInfo checked = isUnsynced(relativePath, unsynced, descend); !checked) return checked;
        if (unsynced) items.push_back(relativePath);
        // A kept folder is not entered: it is listed whole and moved with its content, so nothing
        // below it is listed twice.
        if (!descend) step = WalkStep::SkipContent;
        return ExitInfo(ExitCode::Ok);
    });
}

// An item is the drive's when its row sits at the same path and its type, size and modification time are those of
// the last sync. A folder that is the drive's is entered; anything else is kept whole.
ExitInfo BlacklistPropagator::isUnsynced(const SyncPath &relativePath, bool &unsynced, bool &descend) const {
    // These defaults mean that any early return below, unless it sets them otherwise, keeps the
    // item and does not enter it.
    unsynced = true;
    descend = false;
    const SyncPath absolutePath = _syncPal->localPath() / relativePath;
    FileStat fileStat;
    IoError ioError = IoError::Success;
    // Only a false return is a failure here; an error reported through ioError with a true return
    // is handled below.
    if (!IoHelper::getFileStat(absolutePath, &fileStat, ioError)) return ExitInfo(ExitCode::SystemError);
    if (ioError == IoError::NoSuchFileOrDirectory) {
        unsynced = false; // gone meanwhile: nothing left to keep
        return ExitInfo(ExitCode::Ok);
    }
    // Any other stat error leaves the item kept, since its state cannot be compared.
    if (ioError != IoError::Success) return ExitInfo(ExitCode::Ok);

    const auto syncDb = _syncPal->syncDb();
    // The inode number, written in decimal, serves as the local node id for both lookups.
    const NodeId localNodeId = std::to_string(fileStat.inode);
    DbNode row;
    bool found = false;
    if (!syncDb->node(ReplicaSide::Local, localNodeId, row, found)) return ExitInfo(ExitCode::DbError);
    // No row for this inode means the last sync never saw the item, so it is kept.
    if (!found) return ExitInfo(ExitCode::Ok);
    SyncPath rowPath;
    if (!syncDb->path(ReplicaSide::Local, localNodeId, rowPath, found)) return ExitInfo(ExitCode::DbError);
    // A row found at another path, or of another type, does not describe what the last sync saw
    // here, so the item is kept.
    if (!found || rowPath != relativePath || row.type() != fileStat.nodeType) return ExitInfo(ExitCode::Ok);

    // A known folder is not compared by size or time. It is not kept itself; only its content is
    // examined.
    if (fileStat.nodeType == NodeType::Directory) {
        unsynced = false;
        descend = true;
        return ExitInfo(ExitCode::Ok);
    }
    // Example: a 10-byte file whose row says 10 bytes and the same time is not kept. After an edit
    // to 12 bytes, or a change of its time alone, it is kept. An empty lastModifiedLocal never
    // equals a time, so such a file is always kept.
    unsynced = fileStat.size != row.size() || row.lastModifiedLocal() != std::optional<SyncTime>(fileStat.modtime);
    return ExitInfo(ExitCode::Ok);
}

bool BlacklistPropagator::rescueItems(const std::vector<SyncPath> &items) {
    const FileRescuer rescuer(nullptr, _syncPal->localPath());
    for (const SyncPath &relativePath : items) {
        SyncPath destination;
        // The first failure stops the loop. Items already moved stay in the rescue folder, and
        // each was already reported.
        if (const ExitInfo moved = rescuer.rescue(relativePath, destination); !moved) {
            PROPAGATOR_LOG(LOG_WARN, "Cannot move " << formatSyncPath(relativePath) << " aside: " << toStringWithCode(moved));
            return false;
        }
        NodeId localNodeId;
        ItemType itemType;
        // The id and the type are looked up at the new location on a best-effort basis: a failed
        // lookup leaves an empty id or the Unknown type, and the error is still reported.
        if (!IoHelper::getNodeId(destination, localNodeId)) localNodeId.clear();
        if (!IoHelper::getItemType(destination, itemType)) itemType.nodeType = NodeType::Unknown;
        // Each rescued item becomes a FileRescued error carrying its old relative path and its new
        // path, relative to the sync root.
        _syncPal->addError(Error(_syncPal->syncDbId(), localNodeId, NodeId(), itemType.nodeType, relativePath, ConflictType::None,
                                 InconsistencyType::None, CancelType::FileRescued,
                                 CommonUtility::relativePath(_syncPal->localPath(), destination), ExitCode::DataError,
                                 ExitCause::FileRescued));
    }
    return true;
}

ExitInfo BlacklistPropagator::cancelHydration(const SyncPath &absolutePath) {
    const auto vfs = _syncPal->vfs();
    if (!vfs) return ExitInfo(ExitCode::Ok); // no back end, no hydration to cancel
    bool aborted = false;
    // The walk covers the folder's content; the folder itself is cancelled only after the walk
    // ends.
    const ExitInfo walked = walkFolder(absolutePath, [&](const DirectoryEntry &entry, WalkStep &step) {
        if (isAborted()) {
            aborted = true;
            step = WalkStep::Stop;
            return ExitInfo(ExitCode::Ok);
        }
        bool isManaged = false;
        IoError entryError = IoError::Success;
        // An entry that is not managed is not entered, so nothing below it is cancelled.
        if (!Utility::checkIfDirEntryIsManaged(entry, isManaged, entryError) || entryError != IoError::Success || !isManaged) {
            step = WalkStep::SkipContent; // not examined, vanished, unsearchable or not ours
            return ExitInfo(ExitCode::Ok);
        }
        LOGW_DEBUG(Log::mainLogger(), "Cancel hydration: " << formatSyncPath(entry.path()));
        vfs->cancelHydrate(entry.path());
        return ExitInfo(ExitCode::Ok);
    });
    // After a walk error or an abort, the folder itself is not cancelled and the walk's own result
    // is returned; an abort leaves that result Ok.
    if (!walked || aborted) return walked;
    LOGW_DEBUG(Log::mainLogger(), "Cancelling hydration of " << formatSyncPath(absolutePath));
    vfs->cancelHydrate(absolutePath);
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
