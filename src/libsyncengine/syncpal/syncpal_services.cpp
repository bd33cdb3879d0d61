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
#include "libsyncengine/syncpal/syncfileitem.h"
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/syncpal/virtualfilescleaner.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"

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

// The item, or its first ancestor that refuses access, stays out of the sync for a while on both sides; the user
// sees why. The type in the record is the item's own (lstat), unknown when even that is refused.
void SyncPal::handleAccessDeniedItem(const SyncPath &relativePath, ExitCause cause) {
    if (relativePath.empty()) {
        SYNCPAL_LOG(LOG_WARN, "Access error on root folder");
        return;
    }
    const SyncPath absolutePath = localPath() / relativePath;
    NodeId localId;
    if (const auto observer = observerWorker(ReplicaSide::Local)) localId = observer->liveSnapshot().itemId(relativePath);
    if (localId.empty() && !IoHelper::getNodeId(absolutePath, localId)) localId.clear();
    ItemType itemType;
    if (!IoHelper::getItemType(absolutePath, itemType) || itemType.ioError != IoError::Success)
        itemType.nodeType = NodeType::Unknown;
    addError(Error(syncDbId(), localId, NodeId(), itemType.nodeType, relativePath, ConflictType::None, InconsistencyType::None,
                   CancelType::None, SyncPath(), ExitCode::SystemError, cause));
    if (localId.empty()) {
        if (itemType.ioError != IoError::AccessDenied || relativePath.parent_path().empty()) return;
        LOGW_DEBUG(Log::mainLogger(), "A parent of " << formatSyncPath(relativePath)
                                                     << " does not have sufficient right, blacklisting the parent item.");
        handleAccessDeniedItem(relativePath.parent_path(), cause);
        return;
    }
    blacklistTemporarily(localId, relativePath, ReplicaSide::Local);

    NodeId remoteId;
    if (const auto observer = observerWorker(ReplicaSide::Remote)) remoteId = observer->liveSnapshot().itemId(relativePath);
    bool found = false;
    if (remoteId.empty() && _syncDb && !_syncDb->correspondingNodeId(ReplicaSide::Local, localId, remoteId, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::correspondingNodeId");
        return;
    }
    if (!remoteId.empty()) blacklistTemporarily(remoteId, relativePath, ReplicaSide::Remote);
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
