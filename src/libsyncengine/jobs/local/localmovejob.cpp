#include "localmovejob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/permissionsholder.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/local/existencecheck.h"

#include <filesystem>

namespace ZYN {

LocalMoveJob::LocalMoveJob(const SyncPath &originPath, const SyncPath &destPath) : _originPath(originPath), _destPath(destPath) {}

ExitInfo LocalMoveJob::canRun() {
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    LOG_DEBUG(_logger, "Move from: " << formatSyncPath(_originPath) << " to: " << formatSyncPath(_destPath));

    bool isEqual = false;
    if (!Utility::checkIfEqualUpToCaseAndEncoding(_originPath, _destPath, isEqual)) {
        LOG_WARN(_logger, "Error in Utility::checkIfEqualUpToCaseAndEncoding");
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (const ExitInfo result = checkDestinationIsFree(isEqual); !result) return result;

    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(_originPath, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(_originPath, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    // An AccessDenied origin counts as present: the rename itself will tell.
    if (!exists && ioError != IoError::AccessDenied) {
        LOG_DEBUG(_logger, "Item does not exist anymore: " << formatSyncPath(_originPath));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LocalMoveJob::checkDestinationIsFree(bool sameNameUpToCase) {
    bool exists = false;
    if (const ExitInfo result = checkItemExists(_destPath, exists, _logger); !result) return result;
    if (!exists) return ExitInfo(ExitCode::Ok);
    if (sameNameUpToCase) {
        // A change of letter case or Unicode form: the name found may be the origin itself (a folding file
        // system), or, on a case-sensitive one, another item that the rename would overwrite.
        NodeId originId;
        NodeId destId;
        if (IoHelper::getNodeId(_originPath, originId) && IoHelper::getNodeId(_destPath, destId) && originId == destId) {
            _destinationIsOrigin = true;
            return ExitInfo(ExitCode::Ok);
        }
    }
    LOG_DEBUG(_logger, "Item already exists: " << formatSyncPath(_destPath));
    return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
}

ExitInfo LocalMoveJob::runJob() {
    _destinationIsOrigin = false;
    if (const ExitInfo result = canRun(); !result) return result;

    const PermissionsHolder parentHolder(_destPath.parent_path(), _logger);
    if (const ExitInfo moved = move(); !moved) return moved;
    LOG_INFO(_logger, "Item with " << formatSyncPath(_originPath) << " moved to " << formatSyncPath(_destPath));
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LocalMoveJob::move() const {
    IoError ioError = IoError::Success;
    if (_destinationIsOrigin) {
        // The name found at the destination is the origin itself: the rename only changes its spelling.
        std::error_code ec;
        std::filesystem::rename(_originPath, _destPath, ec);
        ioError = IoHelper::stdError2ioError(ec);
    } else {
        // The destination was free when checked; an item that appeared there since is never replaced.
        (void)IoHelper::renameNoReplace(_originPath, _destPath, ioError); // the error says it all
    }
    if (ioError == IoError::Success) return ExitInfo(ExitCode::Ok);
    if (ioError == IoError::FileExists) {
        LOG_DEBUG(_logger, "Item appeared at the destination: " << formatSyncPath(_destPath));
        return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
    }
    LOG_WARN(_logger, "Failed to rename " << formatSyncPath(_originPath) << " to " << formatSyncPath(_destPath) << ": "
                                          << formatIoErrorText(ioError));
    return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
}

} // namespace ZYN
