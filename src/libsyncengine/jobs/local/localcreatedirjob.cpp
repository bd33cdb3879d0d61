/*
 * Implements the creation: runJob repeats canRun, creates the directory, reads it back with a
 * status-only stat, optionally makes it read-only, then stores the inode as node id with the two
 * times for the getters.
 */
#include "localcreatedirjob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/permissionsholder.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/local/existencecheck.h"

namespace ZYN {

LocalCreateDirJob::LocalCreateDirJob(const SyncPath &dirPath, bool readOnly) : _dirPath(dirPath), _readOnly(readOnly) {}

ExitInfo LocalCreateDirJob::canRun() {
    // With bypassCheck set the existence test is skipped and runJob goes straight to creation.
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    bool exists = false;
    if (const ExitInfo result = checkItemExists(_dirPath, exists, _logger); !result) return result;
    if (exists) {
        LOG_DEBUG(_logger, "Directory: " << formatSyncPath(_dirPath) << " already exist.");
        // Any item at the path counts, not only a directory, since checkItemExists does not look
        // at the type.
        return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LocalCreateDirJob::runJob() {
    if (const ExitInfo result = canRun(); !result) return result;

    // The holder lives until runJob returns, so it spans creation, stat and setReadOnly.
    const PermissionsHolder parentHolder(_dirPath.parent_path(), _logger);
    IoError ioError = IoError::Success;
    // Success needs both a true return and ioError Success; a true return with another error takes
    // the branches below.
    if (IoHelper::createDirectory(_dirPath, false, ioError) && ioError == IoError::Success) {
        if (isExtendedLog()) LOG_DEBUG(_logger, "Directory: " << formatSyncPath(_dirPath) << " created");
    } else if (ioError == IoError::AccessDenied) {
        const ExitCause cause = IoHelper::writeRefusalCause(_dirPath.parent_path());
        LOG_WARN(_logger, "Failed to create directory, " << toString(cause) << ": " << formatSyncPath(_dirPath));
        return ExitInfo(ExitCode::SystemError, cause);
    } else {
        LOG_WARN(_logger, "Failed to create directory: " << formatIoError(_dirPath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }

    FileStat fileStat;
    if (!IoHelper::getFileStat(_dirPath, &fileStat, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(_dirPath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // A directory gone between creation and stat gives DataError with cause InvalidSize.
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOG_WARN(_logger, "Item does not exist anymore: " << formatSyncPath(_dirPath));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidSize);
    }
    if (ioError == IoError::AccessDenied) {
        LOG_WARN(_logger, "Item misses search permission: " << formatSyncPath(_dirPath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }

    // A failed read-only change is only logged; the job still succeeds and reports the node id.
    if (_readOnly && IoHelper::setReadOnly(_dirPath) != IoError::Success) {
        LOG_WARN(_logger, "Failed to set read-only rights: " << formatSyncPath(_dirPath));
    }
    // The node id is the inode written in decimal, e.g. inode 1234 gives "1234".
    _localNodeId = std::to_string(fileStat.inode);
    _modtime = fileStat.modtime;
    _creationTime = fileStat.creationTime;
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
