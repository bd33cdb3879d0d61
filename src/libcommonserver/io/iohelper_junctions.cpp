// IoHelper: junctions, which this platform does not have.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <sys/stat.h>

#include <cerrno>

namespace ZYN {

// Always reports no junction; lstat only checks that the path can be reached. A missing or refused
// path returns true with ioError set, and any other failure returns false.
bool IoHelper::checkIfIsJunction(const SyncPath &path, bool &isJunction, IoError &ioError) {
    isJunction = false;
    ioError = IoError::Success;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        ioError = stdError2ioError(errno);
        return isExpectedError(ioError);
    }
    return true;
}

// Clears the outputs so no stale data survives, then refuses with InvalidArgument; the two create
// methods below refuse the same way.
bool IoHelper::readJunction(const SyncPath &path, std::string &data, SyncPath &targetPath, IoError &ioError) {
    data.clear();
    targetPath.clear();
    ioError = IoError::InvalidArgument;
    LOG_WARN(logger(), "Junctions are not supported on this platform: " << formatSyncPath(path));
    return false;
}

bool IoHelper::createJunction(const std::string &, const SyncPath &path, IoError &ioError) {
    ioError = IoError::InvalidArgument;
    LOG_WARN(logger(), "Junctions are not supported on this platform: " << formatSyncPath(path));
    return false;
}

bool IoHelper::createJunctionFromPath(const SyncPath &, const SyncPath &path, IoError &ioError) {
    ioError = IoError::InvalidArgument;
    LOG_WARN(logger(), "Junctions are not supported on this platform: " << formatSyncPath(path));
    return false;
}

} // namespace ZYN
