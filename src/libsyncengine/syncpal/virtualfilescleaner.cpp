/*
 * Deletes, below a root folder, each entry that the I/O helper reports as dehydrated and that
 * occupies no disk blocks. removeDehydratedPlaceholders walks the tree and passes every entry that
 * is not a real folder to removeIfDehydrated. Failed deletions are collected as root-relative
 * paths and set the code and cause that exitCode and exitCause return; a walk error then
 * overwrites both.
 */
#include "libsyncengine/syncpal/virtualfilescleaner.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/syncpal/folderwalk.h"

#include <sys/stat.h>

namespace ZYN {

VirtualFilesCleaner::VirtualFilesCleaner(const SyncPath &rootPath) : _logger(Log::mainLogger()), _rootPath(rootPath) {}

bool VirtualFilesCleaner::folderCanBeProcessed(const SyncPath &path) {
    if (path.native().length() <= CommonUtility::maxPathLength()) return true;
    LOGW_WARN(_logger, "Ignore " << formatSyncPath(path) << " because size > " << CommonUtility::maxPathLength());
    return false;
}

bool VirtualFilesCleaner::removeDehydratedPlaceholders(std::vector<SyncPath> &failedToRemovePlaceholders) {
    bool allRemoved = true;
    const ExitInfo walked = walkFolder(_rootPath, [&](const DirectoryEntry &entry, WalkStep &step) {
        // The content is skipped too, since every path below this one is longer still.
        if (!folderCanBeProcessed(entry.path())) {
            step = WalkStep::SkipContent;
            return ExitInfo(ExitCode::Ok);
        }
        if (entry.is_directory() && !entry.is_symlink()) return ExitInfo(ExitCode::Ok); // entered by the walk
        // A failed deletion does not stop the walk: the remaining entries are still tried, and the
        // code and cause stay set.
        if (!removeIfDehydrated(entry.path())) {
            _exitCode = ExitCode::SystemError;
            _exitCause = ExitCause::FileAccessError;
            failedToRemovePlaceholders.push_back(CommonUtility::relativePath(_rootPath, entry.path()));
            allRemoved = false;
        }
        return ExitInfo(ExitCode::Ok);
    });
    if (!walked) {
        _exitCode = walked.code();
        _exitCause = walked.cause();
        return false;
    }
    return allRemoved;
}

bool VirtualFilesCleaner::removeIfDehydrated(const SyncPath &path) {
    bool dehydrated = false;
    IoError checkError = IoError::Unknown;
    // An entry that cannot be checked, has vanished or is not accessible is left in place and
    // counted as handled, so it never reaches the failure list.
    if (!IoHelper::checkIfFileIsDehydrated(path, dehydrated, checkError) || checkError == IoError::NoSuchFileOrDirectory ||
        checkError == IoError::AccessDenied) {
        LOGW_WARN(_logger, "Error in IoHelper::checkIfFileIsDehydrated: " << formatIoError(path, checkError));
        return true;
    }
    if (!dehydrated) return true;
    struct stat st {};
    // Zero allocated blocks is the test for holding no data. lstat reads a symlink itself rather
    // than its target, and a failed lstat also keeps the entry.
    if (lstat(path.c_str(), &st) != 0 || st.st_blocks > 0) {
        LOGW_INFO(_logger, "Placeholder holding data kept: " << formatSyncPath(path));
        return true;
    }
    IoError deleteError = IoError::Success;
    // A true return that carries an error other than Success still counts as a failure.
    const bool deleted = IoHelper::deleteItem(path, deleteError) && deleteError == IoError::Success;
    if (!deleted) LOGW_WARN(_logger, "Failed to remove " << formatIoError(path, deleteError));
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_DEBUG(_logger, "VFC removeDehydratedPlaceholders: removing item with " << formatSyncPath(path));
    }
    return deleted;
}

} // namespace ZYN
