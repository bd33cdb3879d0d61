// IoHelper: moving items to the trash.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include "libcommon/log/sentry/handler.h"
#include "platform/trash.h"

namespace ZYN {

// platform::moveToTrash fills outcome. On failure, the log gets the path, the failed step and the
// error message, while the Sentry message carries only the failed step.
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

} // namespace ZYN
