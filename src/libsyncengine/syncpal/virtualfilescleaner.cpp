#include "libsyncengine/syncpal/virtualfilescleaner.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <sys/stat.h>

#include <exception>

namespace ZYN {

VirtualFilesCleaner::VirtualFilesCleaner(const SyncPath &rootPath) : _logger(Log::mainLogger()), _rootPath(rootPath) {}

bool VirtualFilesCleaner::folderCanBeProcessed(const SyncPath &path) {
    if (path.native().length() <= CommonUtility::maxPathLength()) return true;
    LOGW_WARN(_logger, "Ignore " << formatSyncPath(path) << " because size > " << CommonUtility::maxPathLength());
    return false;
}

bool VirtualFilesCleaner::removeDehydratedPlaceholders(std::vector<SyncPath> &failedToRemovePlaceholders) {
    IoHelper::DirectoryIterator dir;
    if (!IoHelper::recursiveDirectoryIterator(_rootPath, dir)) {
        LOG_WARN(_logger, "Error in VirtualFilesCleaner::recursiveDirectoryIterator");
        return false;
    }
    DirectoryEntry entry;
    bool endOfDirectory = false;
    IoError ioError = IoError::Success;
    bool errorCaught = false;
    bool allRemoved = true;
    try {
        while (dir.next(entry, endOfDirectory, ioError) && !endOfDirectory) {
            if (!folderCanBeProcessed(entry.path())) {
                dir.disableRecursionPending();
                continue;
            }
            if (entry.is_directory() && !entry.is_symlink()) continue; // entered by the walk
            bool dehydrated = false;
            IoError checkError = IoError::Unknown;
            if (!IoHelper::checkIfFileIsDehydrated(entry.path(), dehydrated, checkError) ||
                checkError == IoError::NoSuchFileOrDirectory || checkError == IoError::AccessDenied) {
                LOGW_WARN(_logger, "Error in IoHelper::checkIfFileIsDehydrated: " << formatIoError(entry.path(), checkError));
                continue;
            }
            if (!dehydrated) continue;
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) != 0 || st.st_blocks > 0) {
                LOGW_INFO(_logger, "Placeholder holding data kept: " << formatSyncPath(entry.path()));
                continue;
            }
            IoError deleteError = IoError::Success;
            if (!IoHelper::deleteItem(entry.path(), deleteError) || deleteError != IoError::Success) {
                LOGW_WARN(_logger, "Failed to remove " << formatIoError(entry.path(), deleteError));
                _exitCode = ExitCode::SystemError;
                _exitCause = ExitCause::FileAccessError;
                failedToRemovePlaceholders.push_back(CommonUtility::relativePath(_rootPath, entry.path()));
                allRemoved = false;
            }
            if (ParametersCache::isExtendedLogEnabled()) {
                LOGW_DEBUG(_logger, "VFC removeDehydratedPlaceholders: removing item with " << formatSyncPath(entry.path()));
            }
        }
    } catch (const std::exception &e) {
        LOG_WARN(_logger, "Error caught in VirtualFilesCleaner::removeDehydratedPlaceholders: " << e.what());
        errorCaught = true;
    }
    if (const ExitInfo walked = IoHelper::checkDirectoryIteratorInterruption(endOfDirectory, ioError, entry, errorCaught);
        !walked) {
        _exitCode = walked.code();
        _exitCause = walked.cause();
        return false;
    }
    return allRemoved;
}

} // namespace ZYN
