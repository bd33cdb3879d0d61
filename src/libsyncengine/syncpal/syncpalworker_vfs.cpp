// What the sync loop repairs at start: placeholder states against the sync database and pin states, and the
// database's local node ids after the sync folder got a new identity.
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/syncpal/syncpalworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/db/syncdb.h"

#include <filesystem>

namespace ZYN {

// Returns true only when the item at path can be stat'ed, its inode is recorded in the sync
// database as a local node of the same type, and the recorded local path equals the path relative
// to the sync root. Files must also match the recorded size and local modification time, plus the
// creation time when the database holds one. localNodeId is filled as soon as the stat succeeds,
// so a caller that gets false from a later check still receives the id.
bool SyncPalWorker::isLocalItemInSyncWithDb(const SyncPath &path, std::optional<NodeId> &localNodeId) const {
    // Cleared first so that a failed stat leaves the caller with no id.
    localNodeId.reset();
    FileStat fileStat;
    IoError ioError = IoError::Success;
    // A false return means the call itself failed; a true return with ioError set describes the
    // item's state, which the checks below handle.
    if (!IoHelper::getFileStat(path, &fileStat, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(path, ioError));
        return false;
    }
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_SYNCPAL_WARN(_logger, "Item does not exist anymore: " << formatSyncPath(path));
        return false;
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_WARN(_logger, "Item misses search permission: " << formatSyncPath(path));
        return false;
    }
    if (ioError != IoError::Success) {
        LOGW_SYNCPAL_WARN(_logger, "Error accessing item: " << formatSyncPath(path) << ": " << formatIoErrorText(ioError));
        return false;
    }
    // The local node id is the inode number as decimal text, for example inode 1234 gives "1234",
    // and that text is the key looked up below.
    localNodeId = std::to_string(fileStat.inode);

    // Without a host or a database nothing can be compared, so the item counts as not in sync.
    const auto syncDb = _host ? _host->syncDb() : nullptr;
    if (!syncDb) return false;
    DbNode dbNode;
    bool found = false;
    if (!syncDb->node(ReplicaSide::Local, *localNodeId, dbNode, found)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in SyncDb::node for " << formatSyncPath(path));
        return false;
    }
    // An unknown id, or a node whose recorded type differs from the item's current type, is not
    // the recorded item.
    if (!found || dbNode.type() != fileStat.nodeType) return false;

    SyncPath dbLocalPath;
    SyncPath dbRemotePath;
    // The database node id yields both recorded relative paths; only the local one is compared.
    if (!syncDb->path(dbNode.nodeId(), dbLocalPath, dbRemotePath, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::path for DbNodeID " << dbNode.nodeId());
        return false;
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "dbNodeId " << dbNode.nodeId() << " not found in SyncDb");
        return false;
    }
    // Exact, case-sensitive comparison: an item renamed while the sync was stopped is not the recorded one.
    const SyncPath relativePath = CommonUtility::relativePath(_host->localPath(), path);
    // Both sides are normalised, so "a/./b" and "a/b" compare equal while a change of case still
    // does not.
    if (relativePath.lexically_normal() != dbLocalPath.lexically_normal()) return false;

    // Directories are judged by id, type and path only.
    if (fileStat.nodeType == NodeType::Directory) return true;
    return dbNode.size() == fileStat.size && dbNode.lastModifiedLocal() == fileStat.modtime &&
           (!dbNode.created() || *dbNode.created() == fileStat.creationTime);
}

// After a restart, walks the sync folder to repair VFS state. Directories in sync with the
// database get a forced default status. Managed placeholders whose hydration contradicts their pin
// state are flagged Syncing. Non-placeholder files in sync with the database become placeholders.
// The database's syncing flags are cleared only when no step reported a failure.
void SyncPalWorker::resetVfsFilesStatus() {
    // With VFS off there are no placeholders, so there is nothing to repair.
    if (!_host || _host->vfsMode() == VirtualFileMode::Off) return;
    const auto vfs = _host->vfs();
    const auto syncDb = _host->syncDb();
    if (!vfs || !syncDb) return;

    // The trace is marked Ok only at the very end, after a walk without failure.
    sentry::pTraces::scoped::ResetStatus trace(syncDbId());
    bool success = true;
    IoHelper::DirectoryIterator dirIt;
    // If the iterator cannot be opened, nothing is changed.
    if (!IoHelper::recursiveDirectoryIterator(_host->localPath(), dirIt)) {
        LOG_WARN(Log::mainLogger(), "Error in IoHelper::recursiveDirectoryIterator.");
        return;
    }

    DirectoryEntry entry;
    bool endOfDirectory = false;
    IoError ioError = IoError::Success;
    try {
        // The loop ends at the end of the tree or when next fails; the iterator state is checked
        // after the loop.
        while (dirIt.next(entry, endOfDirectory, ioError) && !endOfDirectory) {
            // Stopping returns at once, so the database flags are left as they are.
            if (stopAsked()) {
                LOG_SYNCPAL_DEBUG(_logger, "Stop asked in resetVfsFilesStatus");
                return;
            }
            const SyncPath &path = entry.path();
            std::optional<NodeId> localNodeId;

            // Real directories skip the managed check, and the walk descends into them whether or
            // not they are in sync.
            if (!entry.is_symlink() && entry.is_directory()) {
                if (!isLocalItemInSyncWithDb(path, localNodeId)) continue;
                // A default-constructed VfsStatus is forced onto the directory.
                if (const ExitInfo exitInfo = vfs->forceStatus(path, VfsStatus()); !exitInfo) {
                    LOGW_SYNCPAL_WARN(_logger, "Error in vfsForceStatus : " << formatSyncPath(path) << ": "
                                                                            << CommonUtility::s2ws(toString(exitInfo)));
                }
                continue;
            }

            bool isManaged = true;
            IoError managedError = IoError::Success;
            // This failure, like the vfs->status failure below, sets success to false, which keeps
            // the database flags from being cleared.
            if (!Utility::checkIfDirEntryIsManaged(entry, isManaged, managedError, ItemType())) {
                LOGW_SYNCPAL_WARN(_logger, "Error in Utility::checkIfDirEntryIsManaged : " << formatSyncPath(path));
                dirIt.disableRecursionPending();
                success = false;
                continue;
            }
            // An entry that vanished, has no search permission, or is not managed is skipped
            // without counting as a failure.
            if (managedError == IoError::NoSuchFileOrDirectory) {
                LOGW_SYNCPAL_DEBUG(_logger, "Directory entry does not exist anymore : " << formatSyncPath(path));
                dirIt.disableRecursionPending();
                continue;
            }
            if (managedError == IoError::AccessDenied) {
                LOGW_SYNCPAL_DEBUG(_logger, "Directory misses search permission : " << formatSyncPath(path));
                dirIt.disableRecursionPending();
                continue;
            }
            if (!isManaged) {
                LOGW_SYNCPAL_DEBUG(_logger, "Directory entry is not managed : " << formatSyncPath(path));
                dirIt.disableRecursionPending();
                continue;
            }
            VfsStatus vfsStatus;
            if (const ExitInfo exitInfo = vfs->status(path, vfsStatus); !exitInfo) {
                LOGW_SYNCPAL_WARN(_logger, "Error in vfsStatus : " << formatSyncPath(path) << ": "
                                                                   << CommonUtility::s2ws(toString(exitInfo)));
                dirIt.disableRecursionPending();
                success = false;
                continue;
            }

            if (vfsStatus.isPlaceholder) {
                const PinState pinState = vfs->pinState(path);
                // For example, a dehydrated placeholder pinned AlwaysLocal, or a hydrated one
                // pinned OnlineOnly, is in the wrong state.
                const bool wrongState = (!vfsStatus.isHydrated && pinState == PinState::AlwaysLocal) ||
                                        (vfsStatus.isHydrated && pinState == PinState::OnlineOnly);
                // The back end queues the hydration or dehydration that was interrupted.
                if (wrongState && !vfs->fileStatusChanged(path, SyncFileStatus::Syncing)) {
                    LOGW_SYNCPAL_WARN(_logger, "Error in fileStatusChanged: " << formatSyncPath(path));
                    dirIt.disableRecursionPending();
                    success = false;
                }
                // Placeholders are never converted, whatever their state.
                continue;
            }

            // Symlinks and files that changed since the last sync stay as they are.
            if (entry.is_symlink() || !isLocalItemInSyncWithDb(path, localNodeId)) continue;
            SyncFileItem item;
            // The id from the stat travels with the item, so the placeholder carries the node id
            // the database knows.
            item.setLocalNodeId(localNodeId);
            // A failed conversion is logged but does not count against success.
            if (const ExitInfo exitInfo = vfs->convertToPlaceholder(path, item); !exitInfo) {
                LOGW_SYNCPAL_WARN(_logger, "Error in vfsConvertToPlaceholder : " << formatSyncPath(path) << ": "
                                                                                 << CommonUtility::s2ws(toString(exitInfo)));
            }
        }
    } catch (const std::filesystem::filesystem_error &error) {
        // A filesystem exception ends the walk and counts as a failure.
        LOG_SYNCPAL_WARN(_logger, "Exception caught in SyncPalWorker::resetVfsFilesStatus: code=" << error.code().value()
                                                                                                  << " error=" << error.what());
        success = false;
    } catch (...) {
        LOG_SYNCPAL_WARN(_logger, "Exception caught in SyncPalWorker::resetVfsFilesStatus");
        success = false;
    }

    // This check only logs; success alone decides whether the database flags are cleared.
    if (!endOfDirectory || ioError != IoError::Success) {
        LOGW_WARN(Log::mainLogger(),
                  "Error in IoHelper::DirectoryIterator causing early interruption: " << formatIoError(entry.path(), ioError));
    }

    if (!success) {
        LOG_SYNCPAL_WARN(_logger, "Error in resetVfsFilesStatus");
        return;
    }
    // This is reached only after a walk without a counted failure. If it fails, the failure is
    // logged and the trace is still stopped as Ok.
    if (!syncDb->updateNodesSyncing(false)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::updateNodesSyncing for syncDbId=" << syncDbId());
    }
    LOG_SYNCPAL_DEBUG(_logger, "VFS files status reset");
    trace.stop(sentry::PTraceStatus::Ok);
}

// Reads the sync root's new node id, has the database rewrite its node ids for localPath, and only
// then stores the new id on the host. Each failing step sends a warning report and returns false;
// success sends an info report.
bool SyncPalWorker::tryToFixDbNodeIdsAfterSyncDirChange() {
    // Sends a warning report with the given title and returns false, so each failure branch is a
    // single return.
    const auto fail = [](const std::string &title) {
        sentry::Handler::captureMessage(SentryLevel::Warning, title, "Sync Dir migration failure", SentryUser());
        return false;
    };
    LOG_SYNCPAL_INFO(_logger, "Trying to fix SyncDb node IDs after sync dir nodeId change...");
    if (!_host || !_host->syncDb()) return fail("Failed to fix SyncDb node IDs after sync dir change");

    const SyncPath localPath = _host->localPath();
    NodeId newNodeId;
    // The new id is read before anything is changed, so a failure here leaves both the database
    // and the host untouched.
    if (!IoHelper::getNodeId(localPath, newNodeId)) {
        LOGW_SYNCPAL_WARN(_logger, "Unable to get new local node ID for " << formatSyncPath(localPath) << ".");
        return fail("Failed to get new local node ID for sync dir");
    }
    if (!_host->syncDb()->tryToFixDbNodeIdsAfterSyncDirChange(localPath)) {
        LOG_SYNCPAL_WARN(_logger, "SyncDb could not be fixed after sync dir change.");
        return fail("Failed to fix SyncDb node IDs after sync dir change");
    }
    if (const ExitInfo exitInfo = _host->setLocalNodeId(newNodeId); !exitInfo) {
        LOG_SYNCPAL_WARN(_logger, "Error in setLocalNodeId: " << toString(exitInfo));
        return fail("Failed to set new local node ID after sync dir change");
    }
    LOG_SYNCPAL_INFO(_logger, "SyncDb successfully fixed after sync dir change, new local node ID is " << newNodeId);
    sentry::Handler::captureMessage(SentryLevel::Info, "SyncDb successfully fixed after sync dir change",
                                    "Sync Dir migration success", SentryUser());
    return true;
}

} // namespace ZYN
