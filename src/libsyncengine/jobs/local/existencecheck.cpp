/*
 * Wraps IoHelper::checkIfPathExists, with status only, for the local jobs and turns its outcome
 * into an ExitInfo.
 */
#include "existencecheck.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

namespace ZYN {

ExitInfo checkItemExists(const SyncPath &path, bool &exists, log4cplus::Logger &logger) {
    // Reset first, so every error return leaves it false.
    exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(path, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(path, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // The query can succeed and still report AccessDenied; that is an error here, not an absent
    // item.
    if (ioError == IoError::AccessDenied) {
        LOG_WARN(logger, "Access denied to " << formatSyncPath(path));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
