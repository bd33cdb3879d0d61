// SyncPal: services to the workers (temporary blacklist, access errors, exclusions, virtual files, listing
// cursor, selective sync, corrupted files, completed items).
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerutility.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/syncpal/virtualfilescleaner.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <algorithm>

namespace ZYN {

#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

void SyncPal::blacklistTemporarily(const NodeId &id, const SyncPath &relativePath, ReplicaSide side) {
    if (const auto manager = tmpBlacklistManager()) manager->blacklistItem(id, relativePath, side);
}

void SyncPal::increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &relativePath, ReplicaSide side,
                                 const ExitInfo &exitInfo) {
    if (const auto manager = tmpBlacklistManager()) manager->increaseErrorCount(nodeId, type, relativePath, side, exitInfo);
}

bool SyncPal::isTmpBlacklisted(const SyncPath &relativePath, ReplicaSide side) const {
    const auto manager = tmpBlacklistManager();
    return manager && manager->isTmpBlacklisted(relativePath, side);
}

std::vector<std::pair<NodeId, SyncPath>> SyncPal::tmpBlacklistedOnPath(const SyncPath &relativePath, ReplicaSide side) const {
    const auto manager = tmpBlacklistManager();
    return manager ? manager->entriesOnPath(relativePath, side) : std::vector<std::pair<NodeId, SyncPath>>();
}

void SyncPal::refreshTmpBlacklist() {
    if (const auto manager = tmpBlacklistManager()) manager->refreshTmpBlacklist();
}

void SyncPal::removeItemFromTmpBlacklist(const SyncPath &relativePath) {
    if (const auto manager = tmpBlacklistManager()) manager->removeItemFromTmpBlacklist(relativePath);
}

void SyncPal::removeItemFromTmpBlacklist(const NodeId &id, ReplicaSide side) {
    if (const auto manager = tmpBlacklistManager()) manager->removeItemFromTmpBlacklist(id, side);
}

// The local observer's report: its thread runs beside the step workers, so the item's nodes are only marked, and
// the marks wait for the loop thread (see applyPendingTreeMarks). The observer has no use for the result.
void SyncPal::handleAccessDeniedItem(const SyncPath &relativePath, ExitCause cause) {
    if (const ExitInfo exitInfo = handleAccessDeniedItem(relativePath, true, cause); !exitInfo)
        SYNCPAL_LOG(LOGW_DEBUG, "Access-denied item not handled: " << formatSyncPath(relativePath) << " " << exitInfo);
}

ExitInfo SyncPal::handleAccessDeniedItem(const SyncPath &relativePath, bool markOnly, ExitCause cause) {
    std::shared_ptr<Node> localNode;
    std::shared_ptr<Node> remoteNode;
    return handleAccessDeniedItem(relativePath, markOnly, localNode, remoteNode, cause);
}

// The item, or its first ancestor that refuses access, stays out of the sync for a while on both sides and leaves
// the update trees; the user sees why. The type in the record is the item's own (lstat), unknown when even that is
// refused. The sync folder itself is not an item: its cause is the caller's result (the loop pauses on it).
ExitInfo SyncPal::handleAccessDeniedItem(const SyncPath &relativePath, bool markOnly, std::shared_ptr<Node> &localNode,
                                         std::shared_ptr<Node> &remoteNode, ExitCause cause) {
    if (relativePath.empty()) {
        SYNCPAL_LOG(LOG_WARN, "Access error on root folder");
        return ExitInfo(ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(localPath()));
    }
    const SyncPath absolutePath = localPath() / relativePath;
    ItemType itemType;
    if (!IoHelper::getItemType(absolutePath, itemType) || itemType.ioError != IoError::Success)
        itemType.nodeType = NodeType::Unknown;
    addError(Error(syncDbId(), NodeId(), NodeId(), itemType.nodeType, relativePath, ConflictType::None, InconsistencyType::None,
                   CancelType::None, SyncPath(), ExitCode::SystemError, cause));

    const auto localObserver = observerWorker(ReplicaSide::Local);
    const auto remoteObserver = observerWorker(ReplicaSide::Remote);
    LOG_IF_FAIL(localObserver);
    LOG_IF_FAIL(remoteObserver);
    if (!localObserver || !remoteObserver) return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);

    NodeId localId = localObserver->liveSnapshot().itemId(relativePath);
    if (localId.empty() && !IoHelper::getNodeId(absolutePath, localId)) {
        localId.clear();
        bool exists = false;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExists(absolutePath, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
            LOGW_WARN(Log::mainLogger(), "IoHelper::checkIfPathExists failed with: " << formatIoError(absolutePath, ioError));
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        }
        if (ioError == IoError::AccessDenied) {
            LOGW_DEBUG(Log::mainLogger(), "A parent of " << formatSyncPath(relativePath)
                                                         << " does not have sufficient right, blacklisting the parent item.");
            return handleAccessDeniedItem(relativePath.parent_path(), markOnly, localNode, remoteNode, cause);
        }
    }
    SYNCPAL_LOG(LOGW_DEBUG, "Item " << formatSyncPath(relativePath) << " (NodeId: " << localId
                                    << " is blacklisted temporarily because of a denied access.");

    NodeId remoteId = remoteObserver->liveSnapshot().itemId(relativePath);
    if (remoteId.empty()) {
        if (localId.empty()) return ExitInfo(ExitCode::Ok);
        bool found = false;
        if (!_syncDb || !_syncDb->correspondingNodeId(ReplicaSide::Local, localId, remoteId, found)) {
            SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::correspondingNodeId");
            return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
        }
        if (!found) remoteId.clear();
    }
    // A refusal that lasts until someone acts is tried again later and later, not every hour.
    const auto keepOut = [&](const NodeId &id, ReplicaSide side) {
        const auto manager = tmpBlacklistManager();
        if (manager && TmpBlacklistManager::isLastingCause(cause)) {
            manager->setAside(id, relativePath, side, cause);
        } else {
            blacklistTemporarily(id, relativePath, side);
        }
    };
    if (!localId.empty()) keepOut(localId, ReplicaSide::Local);
    if (!remoteId.empty()) keepOut(remoteId, ReplicaSide::Remote);
    if (localId.empty() && remoteId.empty()) return ExitInfo(ExitCode::Ok);

    if (markOnly) {
        // Another thread may be walking the trees: the loop applies the marks between two cycles.
        queueTreeMarks(localId, remoteId);
        return ExitInfo(ExitCode::Ok);
    }
    const auto localTree = guarded(_localUpdateTree);
    const auto remoteTree = guarded(_remoteUpdateTree);
    if (!localTree || !remoteTree) return ExitInfo(ExitCode::Ok);
    if (!localId.empty()) {
        localNode = localTree->getNodeById(localId);
        (void)localTree->deleteNode(localId); // an id the tree does not hold has nothing to remove
    }
    if (!remoteId.empty()) {
        remoteNode = remoteTree->getNodeById(remoteId);
        (void)remoteTree->deleteNode(remoteId);
    }
    return ExitInfo(ExitCode::Ok);
}

void SyncPal::queueTreeMarks(const NodeId &localId, const NodeId &remoteId) {
    const std::scoped_lock lock(_pendingTreeMarksMutex);
    if (!localId.empty()) _pendingTreeMarks.emplace_back(ReplicaSide::Local, localId);
    if (!remoteId.empty()) _pendingTreeMarks.emplace_back(ReplicaSide::Remote, remoteId);
}

void SyncPal::applyPendingTreeMarks() {
    std::vector<std::pair<ReplicaSide, NodeId>> marks;
    {
        const std::scoped_lock lock(_pendingTreeMarksMutex);
        marks.swap(_pendingTreeMarks);
    }
    const auto localTree = guarded(_localUpdateTree);
    const auto remoteTree = guarded(_remoteUpdateTree);
    if (!localTree || !remoteTree) return; // stopped: the next start builds the trees from the database
    for (const auto &[side, id] : marks) {
        // Marked ToDelete, the node and its subtree leave the tree at the next tree update.
        (void)(side == ReplicaSide::Local ? localTree : remoteTree)->deleteNode(id, true);
    }
}

bool SyncPal::isExcluded(const SyncPath &relativePath, bool &isWarning) {
    isWarning = false;
    const auto templates = ExclusionTemplateCache::instance();
    return templates && templates->isExcluded(relativePath, isWarning);
}

ExitInfo SyncPal::vfsStatus(const SyncPath &path, VfsStatus &status) {
    const auto vfs = _vfs;
    if (!vfs) return ExitInfo(ExitCode::Ok); // no back end: a plain file with the default status
    return vfs->status(path, status);
}

PinState SyncPal::vfsPinState(const SyncPath &path) {
    const auto vfs = _vfs;
    return vfs ? vfs->pinState(path) : PinState::Unspecified;
}

bool SyncPal::vfsFileStatusChanged(const SyncPath &path, SyncFileStatus status) {
    const auto vfs = _vfs;
    return !vfs || vfs->fileStatusChanged(path, status);
}

// Vfs keeps its exclude call for its own workers; the back ends of this platform keep no per-item exclusion.
void SyncPal::vfsExclude(const SyncPath &path) {
    LOG_DEBUG(Log::mainLogger(), "*" << syncDbId() << "* Item left to the virtual-files back end: " << formatSyncPath(path));
}

ExitInfo SyncPal::listingCursor(std::string &cursor, int64_t &timestamp) {
    Sync sync;
    bool found = false;
    if (!_parmsDb || !_parmsDb->selectSync(syncDbId(), sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::selectSync");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Sync not found");
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    sync.listingCursor(cursor, timestamp);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo SyncPal::setListingCursor(const std::string &cursor, int64_t timestamp) {
    Sync sync;
    bool found = false;
    if (!_parmsDb || !_parmsDb->selectSync(syncDbId(), sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::selectSync");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    sync.setListingCursor(cursor, timestamp);
    if (!_parmsDb->updateSync(sync, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ParmsDb::updateSync");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    return found ? ExitInfo(ExitCode::Ok) : ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
}

NodeSet SyncPal::selectiveSyncBlacklist() {
    NodeSet nodes;
    if (SyncNodeCache::instance()->syncNodes(syncDbId(), SyncNodeType::BlackList, nodes) != ExitCode::Ok) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncNodeCache::syncNodes");
    }
    return nodes;
}

void SyncPal::addCompletedItem(int syncDbIdOfItem, const SyncFileItem &item) {
    if (_addCompletedItemCallback) _addCompletedItemCallback(syncDbIdOfItem, item, true);
}

// A local file whose size disagrees with what was synchronised is moved aside under a conflict name (kept, never
// overwritten) and its row dropped: the next cycle uploads it as a new file and downloads the remote one again.
void SyncPal::fixCorruptedFile(const std::unordered_map<NodeId, SyncPath> &files) {
    const auto syncDb = _syncDb;
    if (!syncDb) return;
    for (const auto &[localId, path] : files) {
        SyncPath newPath;
        if (const ExitInfo renamed = PlatformInconsistencyCheckerUtility::renameLocalFile(path, RenameSuffix::Conflict, &newPath);
            renamed.code() != ExitCode::Ok) {
            SYNCPAL_LOG(LOG_WARN, "Fail to rename " << formatSyncPath(path) << " into " << formatSyncPath(newPath));
            return;
        }
        DbNodeId dbId = 0;
        bool found = false;
        if (!syncDb->dbId(ReplicaSide::Local, localId, dbId, found)) {
            SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::dbId for nodeId=" << localId);
            return;
        }
        if (found && !syncDb->deleteNode(dbId, found)) {
            SYNCPAL_LOG(LOG_ERROR, "Error in SyncDb::deleteNode for DB node ID=" << dbId);
            return;
        }
    }
}

// The progress store lives from start to stop; the loop drives its estimates from its own thread.
void SyncPal::resetEstimateUpdates() {
    if (const auto progress = progressInfo()) progress->reset();
}

void SyncPal::startEstimateUpdates() {
    if (const auto progress = progressInfo()) progress->setEstimatesRunning(true);
}

void SyncPal::stopEstimateUpdates() {
    if (const auto progress = progressInfo()) progress->setEstimatesRunning(false);
}

void SyncPal::updateEstimates() {
    if (const auto progress = progressInfo()) progress->updateEstimates();
}

SyncProgress SyncPal::loadProgress() const {
    SyncProgress syncProgress;
    const auto progress = progressInfo();
    if (!progress) return syncProgress;
    syncProgress.currentFile = progress->completedFiles();
    syncProgress.totalFiles = std::max(syncProgress.currentFile, progress->totalFiles());
    syncProgress.completedSize = progress->completedBytes();
    syncProgress.totalSize = std::max(syncProgress.completedSize, progress->totalBytes());
    syncProgress.estimatedRemainingTime = progress->totalEstimate().remainingTime;
    return syncProgress;
}

bool SyncPal::wipeOldPlaceholders() {
    SYNCPAL_LOG(LOG_INFO, "Wiping old placeholders files");
    VirtualFilesCleaner cleaner(localPath());
    std::vector<SyncPath> failures;
    if (cleaner.removeDehydratedPlaceholders(failures)) return true;
    SYNCPAL_LOG(LOG_WARN, "Error in VirtualFilesCleaner::removeDehydratedPlaceholders");
    for (const SyncPath &path : failures) {
        addError(Error(syncDbId(), NodeId(), NodeId(), NodeType::File, path, ConflictType::None, InconsistencyType::None,
                       CancelType::None, SyncPath(), cleaner.exitCode(), cleaner.exitCause()));
    }
    return false;
}

} // namespace ZYN
