/*
 * Deletes a local item during a sync only once the remote side agrees: canRun checks the item
 * still exists locally, then asks the server whether the remote node exists and, if so, where it
 * lives now. A remote item reported missing, not visible or found elsewhere lets the delete go on;
 * one still at the matching place aborts with InvalidSnapshot. runJob then trashes or hard
 * deletes; in cumulo mode dehydrated placeholders are hard deleted and dropped from the sync
 * database instead of going to the trash.
 */
#include "synclocaldeletejob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/permissionsholder.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/existencecheck.h"
#include "libsyncengine/jobs/network/zyndro_api/getfileinfojob.h"
#include "libsyncengine/jobs/network/zyndro_api/itemsexistjob.h"
#include "libsyncengine/requests/parameterscache.h"

#include <algorithm>
#include <vector>

namespace ZYN {

namespace {

// Empty parts and the root "/" are dropped; e.g. "/a/b/" gives {"a", "b"}.
std::vector<SyncName> components(const SyncPath &path) {
    std::vector<SyncName> names;
    for (const auto &part : path) {
        if (!part.empty() && part != "/") names.push_back(part.native());
    }
    return names;
}

} // namespace

// Expected names are the target's last name followed by the relative path, and they must end the
// remote path: remote "/Drive/Docs/a/f.txt", target "/Docs", relative "a/f.txt" give {Docs, a,
// f.txt}, the last three remote names, so true. With an empty target the remote must equal the
// relative path exactly.
bool isSameRemotePlace(const SyncPath &remotePath, const SyncPath &targetPath, const SyncPath &normalizedRelativePath) {
    const std::vector<SyncName> remote = components(remotePath);
    if (remote.empty()) return false;
    const std::vector<SyncName> target = components(targetPath);
    std::vector<SyncName> expected;
    if (!target.empty()) expected.push_back(target.back());
    const std::vector<SyncName> relative = components(normalizedRelativePath);
    expected.insert(expected.end(), relative.begin(), relative.end());
    if (target.empty()) return remote == expected;
    return expected.size() <= remote.size() && std::equal(expected.rbegin(), expected.rend(), remote.rbegin());
}

bool isFileDehydrated(const SyncPath &path, log4cplus::Logger &logger) {
    bool isDehydrated = false;
    IoError ioError = IoError::Success;
    // A failure is only logged; the value then returned is whatever isDehydrated holds, false
    // unless the helper set it.
    if (!IoHelper::checkIfFileIsDehydrated(path, isDehydrated, ioError) || ioError != IoError::Success) {
        LOG_WARN(logger, "Error in IoHelper::checkIfFileIsDehydrated: " << formatIoError(path, ioError));
    }
    return isDehydrated;
}

// A null syncPal leaves the absolute path empty; runJob rejects it before any file access.
SyncLocalDeleteJob::SyncLocalDeleteJob(std::shared_ptr<const SyncPalView> syncPal, const SyncPath &relativeLocalPath,
                                       bool cumuloModeOn, const NodeId &remoteNodeId) :
    GenericLocalDeleteJob(syncPal ? syncPal->localPath() / relativeLocalPath : SyncPath(), false),
    _cumuloModeOn(cumuloModeOn),
    _syncPal(std::move(syncPal)),
    _relativeLocalPath(relativeLocalPath),
    _remoteNodeId(remoteNodeId) {}

SyncLocalDeleteJob::SyncLocalDeleteJob(std::shared_ptr<const SyncPalView> syncPal, const SyncPath &absolutePath) :
    GenericLocalDeleteJob(absolutePath, false), _syncPal(std::move(syncPal)) {
    // Bypassing makes canRun return Ok at once, so this form never asks the server; the remote id
    // and relative path stay empty.
    setBypassCheck(true);
}

ExitInfo SyncLocalDeleteJob::runJob() {
    if (!_syncPal) {
        LOG_ERROR(_logger, "_syncPal is null!");
        return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
    }
    if (const ExitInfo result = canRun(); !result) return result;

    const PermissionsHolder parentHolder(_absolutePath.parent_path(), _logger);
    const PermissionsHolder itemHolder(_absolutePath, _logger);
    // _forceHardDelete is not consulted here; the cumulo-aware moveToTrash replaces the base
    // choice.
    return trashWanted() ? moveToTrash() : hardDelete(_absolutePath);
}

ExitInfo SyncLocalDeleteJob::canRun() {
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);

    bool exists = false;
    if (const ExitInfo result = checkItemExists(_absolutePath, exists, _logger); !result) return result;
    if (!exists) {
        LOG_DEBUG(_logger, "Item does not exist anymore: " << formatSyncPath(_absolutePath));
        return ExitInfo(ExitCode::DataError, ExitCause::NotFound);
    }
    // Checked only after the local item is found, so a missing item reports NotFound even without
    // a remote id.
    if (_remoteNodeId.empty()) {
        LOG_WARN(_logger, "Remote node ID is empty");
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }

    bool reportedMissing = false;
    if (const ExitInfo result = remoteItemExists(reportedMissing); !result) return result;
    // The server saying the node is gone is the proof the delete needs; the move check is skipped.
    if (reportedMissing) return ExitInfo(ExitCode::Ok);
    return checkIfRemoteFileHasBeenMoved();
}

ExitInfo SyncLocalDeleteJob::remoteItemExists(bool &reportedMissing) const {
    reportedMissing = false;
    try {
        ItemsExistJob job(_syncPal->driveDbId(), {_remoteNodeId});
        if (const ExitInfo result = job.runSynchronously(); !result) {
            // No answer means no proof that the item is gone: keep the local item.
            LOG_WARN(_logger, "Existence check of the remote item failed: " << std::string(result));
            return result;
        }
        IoError ioError = IoError::Success;
        // Missing only when the answer is false with NoSuchFileOrDirectory; any other error leaves
        // reportedMissing false, so canRun goes on to the move check.
        reportedMissing = !job.exists(_remoteNodeId, ioError) && ioError == IoError::NoSuchFileOrDirectory;
    } catch (const std::exception &e) {
        LOG_WARN(_logger, "Error in ItemsExistJob::ItemsExistJob: " << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo SyncLocalDeleteJob::findRemoteItem(SyncPath &remotePath, bool &found) const {
    remotePath.clear();
    found = false;
    try {
        GetFileInfoJob job(_syncPal->driveDbId(), _remoteNodeId);
        job.setWithPath(true);
        const ExitInfo result = job.runSynchronously();
        // Tested before the result, so an item the server does not show gives Ok with found false
        // even when the request failed, and the delete goes on.
        if (job.itemNotVisible()) {
            LOG_DEBUG(_logger,
                      "Item: " << formatSyncPath(_absolutePath) << " not found on remote replica. This is normal and expected.");
            return ExitInfo(ExitCode::Ok);
        }
        if (!result) {
            LOG_WARN(_logger, "Information request of the remote item failed: " << std::string(result));
            return result;
        }
        remotePath = job.path();
        found = true;
    } catch (const std::exception &e) {
        LOG_WARN(_logger, "Error in GetFileInfoJob::GetFileInfoJob: " << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo SyncLocalDeleteJob::checkIfRemoteFileHasBeenMoved() {
    SyncPath remotePath;
    bool found = false;
    if (const ExitInfo result = findRemoteItem(remotePath, found); !result) return result;
    if (!found) return ExitInfo(ExitCode::Ok);

    SyncPath normalizedRelativePath;
    // The local relative path is put in NFC before it is compared with the remote names.
    if (!Utility::normalizedSyncPath(_relativeLocalPath, normalizedRelativePath, UnicodeNormalization::NFC)) {
        LOG_WARN(_logger, "Error in Utility::normalizedSyncPath: " << formatSyncPath(_relativeLocalPath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    // Still at the matching remote place means the remote item was neither deleted nor moved, so
    // the local delete is refused; a remote item elsewhere lets it go on.
    if (isSameRemotePlace(remotePath, _syncPal->targetPath(), normalizedRelativePath)) {
        LOG_DEBUG(_logger, "Item with " << formatSyncPath(_absolutePath)
                                        << " still exists on remote replica. Aborting current sync and restarting.");
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo SyncLocalDeleteJob::moveToTrash() {
    // Without cumulo mode this is the base trash-then-hard-delete path.
    if (!_cumuloModeOn) return moveToTrashOrHardDeleteIfNeeded(_absolutePath);

    bool isDirectory = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfIsDirectory(_absolutePath, isDirectory, ioError)) {
        LOG_WARN(_logger, "Failed to check if path is a directory: " << formatIoError(_absolutePath, ioError));
        // If the type cannot be read, the item is hard deleted rather than trashed.
        return hardDelete(_absolutePath);
    }
    if (!isDirectory) {
        // A dehydrated file is hard deleted instead of trashed; a hydrated one goes to the trash.
        return isFileDehydrated(_absolutePath, _logger) ? hardDelete(_absolutePath)
                                                        : moveToTrashOrHardDeleteIfNeeded(_absolutePath);
    }
    // A failure removing a placeholder stops here and the directory is not trashed.
    if (const ExitInfo result = hardDeleteDehydratedPlaceholders(); !result) return result;
    return moveToTrashOrHardDeleteIfNeeded(_absolutePath);
}

ExitInfo SyncLocalDeleteJob::hardDeleteDehydratedPlaceholders() {
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator iterator;
    if (!IoHelper::getDirectoryIterator(_absolutePath, true, ioError, iterator, true)) {
        // Nothing removed: the directory then goes to the trash whole, which loses nothing.
        LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(_absolutePath, ioError));
        return ExitInfo(ExitCode::Ok);
    }
    DirectoryEntry entry;
    bool endOfDirectory = false;
    // A false return from next means an I/O error and ends the loop at the warning below;
    // endOfDirectory is the only successful exit.
    while (iterator.next(entry, endOfDirectory, ioError)) {
        if (endOfDirectory) return ExitInfo(ExitCode::Ok);
        // Placeholders are files or links; directories are only walked through.
        if (!entry.is_symlink() && !entry.is_regular_file()) continue;
        if (!isFileDehydrated(entry.path(), _logger)) continue;
        // Each placeholder is removed from disk first, then its node is deleted from the sync
        // database by its path relative to the sync root; a failure stops the walk and items
        // already removed stay removed.
        if (const ExitInfo result = hardDelete(entry.path()); !result) return result;
        if (const ExitInfo result = deleteFromDB(CommonUtility::relativePath(_syncPal->localPath(), entry.path())); !result)
            return result;
    }
    LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(_absolutePath, ioError));
    return ExitInfo(ExitCode::SystemError, ExitCause::FileOrDirectoryCorrupted);
}

ExitInfo SyncLocalDeleteJob::deleteFromDB(const SyncPath &relativeLocalPath) {
    const std::shared_ptr<SyncDb> syncDb = _syncPal->syncDb();
    DbNodeId dbId = 0;
    bool found = false;
    // A null database and a failed query both give DbError; found is reused below for deleteNode's
    // own answer.
    if (!syncDb || !syncDb->dbId(ReplicaSide::Local, relativeLocalPath, dbId, found)) {
        LOG_ERROR(_logger, "Failed to get DB ID for " << formatSyncPath(relativeLocalPath));
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    // The file is already gone from disk when its path has no node here.
    if (!found) {
        LOG_ERROR(_logger, "Node DB ID not found for " << formatSyncPath(relativeLocalPath));
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    if (!syncDb->deleteNode(dbId, found)) {
        LOG_ERROR(_logger, "Failed to remove node " << dbId << " from DB");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (!found) {
        LOG_ERROR(_logger, "Node DB ID " << dbId << " not found");
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    if (ParametersCache::isExtendedLogEnabled())
        LOG_DEBUG(_logger, "Item removed from DB: " << formatSyncPath(relativeLocalPath));
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
