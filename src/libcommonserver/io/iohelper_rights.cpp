// IoHelper: rights of items (the owner's mode bits), why a folder refuses writes, and lock checks.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

// Rights are the owner's read, write and execute mode bits.

namespace ZYN {

bool IoHelper::getRights(const SyncPath &path, bool &read, bool &write, bool &exec, IoError &ioError) {
    read = write = exec = false;
    ioError = IoError::Success;
    ItemType itemType;
    if (!getItemType(path, itemType)) {
        ioError = itemType.ioError;
        LOG_WARN(logger(), "Failed to get item type: " << formatIoError(path, itemType.ioError));
        return false;
    }
    if (itemType.ioError != IoError::Success) {
        ioError = itemType.ioError;
        return isExpectedError(ioError);
    }
    // A link's own bits, never its target's.
    struct stat st {};
    const bool isLink = itemType.linkType == LinkType::Symlink || itemType.linkType == LinkType::Junction;
    if ((isLink ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) {
        const std::error_code ec(errno, std::generic_category());
        ioError = stdError2ioError(ec);
        if (ioError != IoError::Success) LOG_WARN(logger(), "Failed to get permissions: " << formatPathStdError(path, ec));
        return isExpectedError(ioError);
    }
    read = (st.st_mode & S_IRUSR) != 0;
    write = (st.st_mode & S_IWUSR) != 0;
    exec = (st.st_mode & S_IXUSR) != 0;
    return true;
}

IoError IoHelper::_getRights(const SyncPath &path, bool &read, bool &write, bool &exec) {
    IoError ioError = IoError::Success;
    // ioError carries the outcome.
    (void)getRights(path, read, write, exec, ioError);
    return ioError;
}

bool IoHelper::setRights(const SyncPath &path, bool read, bool write, bool exec, IoError &ioError) {
    ioError = IoError::Success;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        ioError = stdError2ioError(errno);
        return isExpectedError(ioError);
    }
    // A link has no rights of its own here; changing them would change its target, which may lie
    // outside the sync folder.
    if (S_ISLNK(st.st_mode)) return true;
    mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXU);
    if (read) mode |= S_IRUSR;
    if (write) mode |= S_IWUSR;
    if (exec) mode |= S_IXUSR;
    if (chmod(path.c_str(), mode) != 0) {
        ioError = stdError2ioError(errno);
        return isExpectedError(ioError);
    }
    return true;
}

IoError IoHelper::_setRights(const SyncPath &path, bool read, bool write, bool exec) {
    IoError ioError = IoError::Success;
    (void)setRights(path, read, write, exec, ioError); // ioError carries the outcome
    return ioError;
}

IoError IoHelper::setReadOnly(const SyncPath &path) {
    bool read = false;
    bool write = false;
    bool exec = false;
    if (_getRights(path, read, write, exec) != IoError::Success) {
        LOG_DEBUG(logger(), "Failed to get rights for " << formatSyncPath(path));
        return IoError::Unknown;
    }
    const IoError ioError = _setRights(path, true, false, exec);
    if (ioError != IoError::Success) LOG_DEBUG(logger(), "Failed to set rights for " << formatSyncPath(path));
    return ioError;
}

IoError IoHelper::setFullAccess(const SyncPath &path) {
    bool read = false;
    bool write = false;
    bool exec = false;
    if (_getRights(path, read, write, exec) != IoError::Success) {
        LOG_DEBUG(logger(), "Failed to get rights for " << formatSyncPath(path));
        return IoError::Unknown;
    }
    // Directories need the execute bit to be worked in; a file keeps its own.
    std::error_code ec;
    const bool isDirectory = std::filesystem::is_directory(path, ec);
    if (_setRights(path, true, true, exec || isDirectory) != IoError::Success) {
        LOG_DEBUG(logger(), "Failed to set rights for: " << formatSyncPath(path));
        return IoError::Unknown;
    }
    return IoError::Success;
}

IoError IoHelper::checkIfFileIsLocked(const SyncPath &, bool &locked) {
    locked = false; // no mandatory locks on this platform
    return IoError::Success;
}

// Asked after the refusal, so it tells what the folder is now, with the rights of this process (root included).
ExitCause IoHelper::writeRefusalCause(const SyncPath &folder) {
    struct statvfs volume {};
    if (statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) return ExitCause::ReadOnlyFileSystem;
    // Without search permission nothing in the folder can be reached, whatever its write bit says.
    if (faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) return ExitCause::FileAccessError;
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
        return errno == EROFS ? ExitCause::ReadOnlyFileSystem : ExitCause::FolderNotWritable;
    return ExitCause::FileAccessError;
}

} // namespace ZYN
