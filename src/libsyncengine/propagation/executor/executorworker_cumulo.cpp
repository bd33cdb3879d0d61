// Placeholders of the Cumulo mode, and the free-space and size checks of transfers.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"

namespace ZYN {

// Cumulo mode needs both a Vfs object and a virtual file mode other than Off, so a host set to a
// virtual mode without a Vfs still runs as plain sync.
bool ExecutorWorker::cumuloMode() const {
    return _vfs && _executorHost->virtualFileMode() != VirtualFileMode::Off;
}

ExitInfo ExecutorWorker::createPlaceholder(const SyncOpPtr &op, const SyncPath &relativePath) {
    SyncFileItem item;
    // The placeholder is built from the SyncFileItem the host keeps under this operation's id.
    // When that item is not found, nothing is created and the result is DataError/InvalidSnapshot.
    if (!_executorHost->getSyncFileItem(op->id(), item)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to retrieve SyncFileItem associated to item: " << formatSyncPath(relativePath));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
    }
    return _vfs->createPlaceholder(relativePath, item);
}

ExitInfo ExecutorWorker::convertToPlaceholder(const SyncOpPtr &op, const SyncPath &relativePath, bool hydrated) {
    SyncFileItem item;
    if (!_executorHost->getSyncFileItem(op->id(), item)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to retrieve SyncFileItem associated to item: " << formatSyncPath(relativePath));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
    }
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    FileStat fileStat;
    IoError ioError = IoError::Success;
    // A false return means the stat call itself failed. A missing item or a denied permission
    // comes back as true with ioError set, which is why the two checks below follow.
    if (!IoHelper::getFileStat(absolutePath, &fileStat, ioError)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(absolutePath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_SYNCPAL_WARN(_logger, "Item does not exist anymore: " << formatSyncPath(absolutePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::NotFound);
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_WARN(_logger, "Item misses search permission: " << formatSyncPath(absolutePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    // The placeholder is registered with the inode number just read, so the local id is the one
    // the file has on disk at conversion time.
    item.setLocalNodeId(std::to_string(fileStat.inode));
    if (const ExitInfo converted = _vfs->convertToPlaceholder(absolutePath, item); !converted) return converted;
    // The pin state follows `hydrated`: a hydrated item is pinned AlwaysLocal, any other becomes
    // OnlineOnly.
    if (const ExitInfo pinned = _vfs->setPinState(absolutePath, hydrated ? PinState::AlwaysLocal : PinState::OnlineOnly);
        !pinned) {
        LOGW_SYNCPAL_WARN(_logger, "Error in vfsSetPinState: " << formatSyncPath(absolutePath) << pinned);
        return pinned;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::checkCumuloInfoForCreate(const SyncOpPtr &op, const SyncPath &absolutePath,
                                                  bool &isDehydratedPlaceholder) {
    isDehydratedPlaceholder = false;
    // Only uploads of files are checked. Downloads and directories return Ok with
    // isDehydratedPlaceholder left false.
    if (op->targetSide() != ReplicaSide::Remote || op->affectedNode()->type() == NodeType::Directory)
        return ExitInfo(ExitCode::Ok);
    VfsStatus vfsStatus;
    if (const ExitInfo read = _vfs->status(absolutePath, vfsStatus); !read) {
        LOGW_SYNCPAL_WARN(_logger, "Error in vfsStatus: " << formatSyncPath(absolutePath) << " " << read);
        return read;
    }
    // Only a placeholder that is neither hydrated nor being synced is flagged. One whose isSyncing
    // is set is still treated as uploadable.
    if (vfsStatus.isPlaceholder && !vfsStatus.isHydrated && !vfsStatus.isSyncing) {
        LOGW_SYNCPAL_INFO(_logger, "Do not upload dehydrated placeholders: " << formatSyncPath(absolutePath));
        isDehydratedPlaceholder = true;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::checkCumuloInfoForEdit(const SyncOpPtr &op, const SyncPath &absolutePath, bool &ignoreItem,
                                                bool &isSyncing) {
    ignoreItem = false;
    VfsStatus vfsStatus;
    if (const ExitInfo read = _vfs->status(absolutePath, vfsStatus); !read) {
        LOGW_SYNCPAL_WARN(_logger, "Error in vfsStatus: " << formatSyncPath(absolutePath) << ": " << read);
        return read;
    }
    // isSyncing is set before the side is looked at, so it is valid on both sides whenever the
    // status could be read.
    isSyncing = vfsStatus.isSyncing;
    const auto &affected = op->affectedNode();
    switch (op->targetSide()) {
        case ReplicaSide::Local:
            // On the download side, a dehydrated placeholder that is not syncing takes only the
            // remote metadata. Missing dates are passed as 0 and a missing id as an empty NodeId.
            if (vfsStatus.isPlaceholder && !vfsStatus.isHydrated && !vfsStatus.isSyncing) {
                // Nothing local to replace: the placeholder only takes the new dates, size and id.
                if (const ExitInfo updated = _vfs->updateMetadata(absolutePath, affected->createdAt().value_or(0),
                                                                  affected->lastmodified().value_or(0), affected->size(),
                                                                  affected->id().value_or(NodeId()));
                    !updated)
                    return updated;
                // The operation is marked omitted, since the metadata update above stands in for
                // the download.
                op->setOmit(true);
            }
            return ExitInfo(ExitCode::Ok);
        case ReplicaSide::Remote:
            // Unlike creation, the syncing flag is not consulted here: any dehydrated placeholder
            // on the upload side is handed to excludeFileFromSync, and ignoreItem tells the caller
            // to drop it.
            if (vfsStatus.isPlaceholder && !vfsStatus.isHydrated) {
                ignoreItem = true;
                LOGW_SYNCPAL_WARN(_logger, "Do not upload dehydrated placeholder " << formatSyncPath(absolutePath));
                return excludeFileFromSync(op, absolutePath);
            }
            return ExitInfo(ExitCode::Ok);
        // An Unknown side falls through to the LogicError below.
        case ReplicaSide::Unknown:
            break;
    }
    LOG_SYNCPAL_WARN(_logger, "Invalid target side: " << op->targetSide());
    return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
}

bool ExecutorWorker::enoughLocalSpace(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    // Only file downloads are checked; uploads and directories always pass.
    if (op->targetSide() != ReplicaSide::Local || affected->type() != NodeType::File) return true;
    int64_t needed = affected->size();
    // For an edit, only the growth counts. Example: a 300 MB remote file replacing a 100 MB local
    // one needs 200 MB. A shrinking file gives a negative need, which loosens the check below.
    if (op->type() == OperationType::Edit && op->correspondingNode()) needed -= op->correspondingNode()->size();
    const SyncPath syncFolder = _executorHost->localPath();
    const int64_t freeBytes = DownloadJob::freeSpaceGauge().freeBytes(syncFolder, needed, Utility::freeDiskSpaceLimit());
    // A negative gauge result means the free space is unknown, and the transfer goes ahead rather
    // than being canceled.
    if (freeBytes < 0) {
        LOGW_SYNCPAL_WARN(_logger, "Could not determine free space available at " << formatSyncPath(syncFolder));
        return true;
    }
    // The free space must cover the need plus the reserve limit. Example: 250 MB free, a 200 MB
    // need and a 100 MB limit gives 250 < 300, so the check fails.
    if (freeBytes >= needed + Utility::freeDiskSpaceLimit()) return true;
    LOGW_SYNCPAL_WARN(_logger, "Disk almost full, only " << freeBytes << "B available at " << formatSyncPath(syncFolder)
                                                         << ". Synchronization canceled.");
    return false;
}

ExitInfo ExecutorWorker::getFileSize(const SyncPath &path, uint64_t &size) {
    IoError ioError = IoError::Unknown;
    // Because the method is static, it logs to the main logger. A false return is a failure of the
    // call itself; a true return may still carry an ioError, mapped as follows: missing to
    // DataError, denied to FileAccessError, anything else to SystemError/Unknown.
    if (!IoHelper::getFileSize(path, size, ioError)) {
        LOGW_WARN(Log::mainLogger(), "Error in IoHelper::getFileSize for " << formatIoError(path, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (ioError == IoError::Success) return ExitInfo(ExitCode::Ok);
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_WARN(Log::mainLogger(), "File doesn't exist: " << formatSyncPath(path));
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_WARN(Log::mainLogger(), "File search permission missing: " << formatSyncPath(path));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    LOGW_WARN(Log::mainLogger(), "Unable to read file size for " << formatSyncPath(path));
    return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
}

} // namespace ZYN
