#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommon/utility/formatting.h"

#include "libcommon/log/sentry/handler.h"
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ZYN {

bool IoHelper::moveItemToTrash(const SyncPath &path) {
    platform::TrashOutcome outcome;
    if (platform::moveToTrash(path, outcome)) {
        LOG_DEBUG(logger(), "Item moved to trash: " << formatSyncPath(path) << " -> " << outcome.trashedPath);
        return true;
    }
    LOG_WARN(logger(), "Move to trash failed for item with " << formatSyncPath(path) << " - " << outcome.failedStep
                                                             << " failed with error: " << outcome.error.message());
    sentry::Handler::captureMessage(SentryLevel::Error, "IoHelper::moveItemToTrash", outcome.failedStep + " failed");
    return false;
}

IoError IoHelper::setFileDates(const SyncPath &path, int64_t /*creationDate*/, int64_t modificationDate, bool /*isSymlink*/) {
    // The birth time cannot be written here; the access time is left as it is. A link is changed itself.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modificationDate), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return IoError::Success;
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return IoError::NoSuchFileOrDirectory;
        case EACCES:
        case EPERM:
        case EROFS:
            return IoError::AccessDenied;
        default:
            return IoError::Unknown;
    }
}

} // namespace ZYN
