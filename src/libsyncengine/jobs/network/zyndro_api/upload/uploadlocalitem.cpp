/*
 * Static helpers that the upload jobs share: they check the local item before sending, read its
 * creation time for an overwrite, and mark it in the Vfs afterwards. Each takes the path and works
 * from the file system or the Vfs alone.
 */
#include "uploadlocalitem.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/local/existencecheck.h"

namespace ZYN {

ExitInfo UploadLocalItem::checkExists(const SyncPath &path, log4cplus::Logger &logger) {
    bool exists = false;
    // A failing check is returned as it is, kept apart from a plain "does not exist".
    if (const ExitInfo checked = checkItemExists(path, exists, logger); !checked) return checked;
    if (exists) return ExitInfo(ExitCode::Ok);
    LOG_DEBUG(logger, "Item does not exist anymore. Aborting current sync and restart " << formatSyncPath(path));
    return ExitInfo(ExitCode::DataError, ExitCause::NotFound);
}

int64_t UploadLocalItem::creationTime(const SyncPath &path, log4cplus::Logger &logger) {
    FileStat fileStat;
    IoError ioError = IoError::Success;
    // A failed call or a non-success I/O error both yield 0, which the caller then sends as the
    // creation time.
    if (!IoHelper::getFileStat(path, &fileStat, ioError) || ioError != IoError::Success) {
        LOG_WARN(logger, "Failed to get FileStat for " << formatSyncPath(path) << ": " << toStringWithCode(ioError));
        return 0;
    }
    return fileStat.creationTime;
}

ExitInfo UploadLocalItem::forceHydrated(Vfs &vfs, const SyncPath &path, int16_t progress) {
    VfsStatus vfsStatus;
    // Not a placeholder, fully hydrated and not syncing, so the item shows as wholly local;
    // UploadJob's destructor passes progress 100.
    vfsStatus.isPlaceholder = false;
    vfsStatus.isHydrated = true;
    vfsStatus.isSyncing = false;
    vfsStatus.progress = progress;
    return vfs.forceStatus(path, vfsStatus);
}

} // namespace ZYN
