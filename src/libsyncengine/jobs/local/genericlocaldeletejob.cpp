/*
 * Implements the delete: runJob picks a hard delete when forced or when the trash is not wanted,
 * else a move to the trash whose failure falls back to hardDelete, so the result is that of the
 * last attempt.
 */
#include "genericlocaldeletejob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

namespace ZYN {

GenericLocalDeleteJob::GenericLocalDeleteJob(const SyncPath &absolutePath, bool forceHardDelete) :
    _absolutePath(absolutePath), _forceHardDelete(forceHardDelete) {}

bool GenericLocalDeleteJob::trashWanted() {
    const auto parametersCache = ParametersCache::instance();
    // With no cache at all the trash path is taken by default.
    return !parametersCache || parametersCache->parameters().moveToTrash();
}

ExitInfo GenericLocalDeleteJob::runJob() {
    if (_forceHardDelete) return hardDelete(_absolutePath);
    return trashWanted() ? moveToTrashOrHardDeleteIfNeeded(_absolutePath) : hardDelete(_absolutePath);
}

ExitInfo GenericLocalDeleteJob::hardDelete(const SyncPath &path) {
    LOG_DEBUG(_logger, "Try to hard delete item with " << formatSyncPath(path));
    IoError ioError = IoError::Unknown;
    if (IoHelper::deleteItem(path, ioError)) {
        if (ParametersCache::isExtendedLogEnabled()) LOG_INFO(_logger, "Item: " << formatSyncPath(path) << " deleted.");
        return ExitInfo(ExitCode::Ok);
    }
    LOG_WARN(_logger, "Failed to delete item with " << formatIoError(path, ioError));
    // Only AccessDenied is told apart; every other I/O error gives cause Unknown.
    return ExitInfo(ExitCode::SystemError, ioError == IoError::AccessDenied ? ExitCause::FileAccessError : ExitCause::Unknown);
}

ExitInfo GenericLocalDeleteJob::moveToTrashOrHardDeleteIfNeeded(const SyncPath &path) {
    if (IoHelper::moveItemToTrash(path)) {
        if (ParametersCache::isExtendedLogEnabled())
            LOG_DEBUG(_logger, "Item with " << formatSyncPath(path) << " was moved to trash.");
        return ExitInfo(ExitCode::Ok);
    }
    // The hard delete's result becomes the job's result; the trash failure itself is only logged.
    LOG_WARN(_logger, "Failed to move item: " << formatSyncPath(path) << " to trash. Trying hard delete.");
    return hardDelete(path);
}

} // namespace ZYN
