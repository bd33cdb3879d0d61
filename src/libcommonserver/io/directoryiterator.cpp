// IoHelper::DirectoryIterator: walks of a folder, recursive or not, and single directory entries.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A walk reads each directory once with readdir and takes the item types from the listing itself; only links
// (and file systems that give no type) cost a status call. Subdirectories are opened relative to their parent
// without following links, so a walk never leaves the tree.

namespace ZYN {

namespace fs = std::filesystem;

namespace {

fs::file_type typeFromMode(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

fs::file_type typeFromDirent(unsigned char type) {
    switch (type) {
        case DT_REG:
            return fs::file_type::regular;
        case DT_DIR:
            return fs::file_type::directory;
        case DT_LNK:
            return fs::file_type::symlink;
        case DT_FIFO:
            return fs::file_type::fifo;
        case DT_SOCK:
            return fs::file_type::socket;
        case DT_BLK:
            return fs::file_type::block;
        case DT_CHR:
            return fs::file_type::character;
        default:
            return fs::file_type::none; // not given by the listing
    }
}

bool isMissingError(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The entry for `name` in `dirFd`, typed from the listing where it gives a type. An item gone since it was
// listed is not_found; an item (or link target) whose status cannot be read is there all the same, with an
// unknown type and the error.
DirectoryEntry readEntry(SyncPath path, int dirFd, const char *name, fs::file_type listedType) {
    fs::file_type ownType = listedType;
    if (ownType == fs::file_type::none) {
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ownType = typeFromMode(st.st_mode);
        } else if (isMissingError(errno)) {
            return DirectoryEntry(std::move(path), fs::file_type::not_found, fs::file_type::not_found);
        } else {
            const IoError error = IoHelper::posixError2ioError(errno);
            return DirectoryEntry(std::move(path), fs::file_type::unknown, fs::file_type::unknown, error);
        }
    }
    if (ownType != fs::file_type::symlink) return DirectoryEntry(std::move(path), ownType, ownType);

    struct stat st {};
    if (fstatat(dirFd, name, &st, 0) == 0) return DirectoryEntry(std::move(path), ownType, typeFromMode(st.st_mode));
    // A dangling link is still an item.
    if (isMissingError(errno)) return DirectoryEntry(std::move(path), ownType, fs::file_type::not_found);
    // A loop, or a target that may not be read: the link itself is there.
    const IoError error = IoHelper::posixError2ioError(errno);
    return DirectoryEntry(std::move(path), ownType, fs::file_type::unknown, error);
}

} // namespace

bool DirectoryEntry::is_other() const {
    return _targetType == fs::file_type::fifo || _targetType == fs::file_type::socket || _targetType == fs::file_type::block ||
           _targetType == fs::file_type::character;
}

struct IoHelper::DirectoryIterator::Level {
        DIR *dir = nullptr;
        std::string path; // with a trailing separator, ready for appending names
};

IoHelper::DirectoryIterator::DirectoryIterator() = default;

IoHelper::DirectoryIterator::DirectoryIterator(const SyncPath &directoryPath, bool recursive, IoError &ioError,
                                               bool skipPermissionDenied) :
    _recursive(recursive), _skipPermissionDenied(skipPermissionDenied), _directoryPath(directoryPath) {
    ioError = IoError::Success;
    if (directoryPath.empty()) {
        ioError = IoError::NoSuchFileOrDirectory;
        return;
    }
    std::string base = directoryPath.native();
    if (base.back() != '/') base += '/';
    if (const int error = pushLevel(AT_FDCWD, directoryPath.c_str(), base)) {
        ioError = stdError2ioError(error);
        // A top directory that may not be opened gives an empty walk when asked to skip such directories.
        if (ioError == IoError::AccessDenied && _skipPermissionDenied) ioError = IoError::Success;
    }
}

IoHelper::DirectoryIterator::~DirectoryIterator() {
    closeAll();
}

IoHelper::DirectoryIterator::DirectoryIterator(DirectoryIterator &&other) noexcept {
    *this = std::move(other);
}

IoHelper::DirectoryIterator &IoHelper::DirectoryIterator::operator=(DirectoryIterator &&other) noexcept {
    if (this == &other) return *this;
    closeAll();
    _recursive = other._recursive;
    _skipPermissionDenied = other._skipPermissionDenied;
    _invalid = other._invalid;
    _recursionPending = other._recursionPending;
    _directoryPath = std::move(other._directoryPath);
    _pendingName = std::move(other._pendingName);
    _levels = std::move(other._levels);
    other._levels.clear();
    other._directoryPath.clear();
    other._recursionPending = false;
    return *this;
}

int IoHelper::DirectoryIterator::pushLevel(int parentFd, const char *name, const std::string &path) {
    // Below the top, never follow a link: a directory swapped for a link is not entered.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parentFd == AT_FDCWD ? 0 : O_NOFOLLOW);
    const int fd = openat(parentFd, name, flags);
    if (fd < 0) return errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int error = errno;
        close(fd);
        return error;
    }
    _levels.push_back({dir, path});
    return 0;
}

void IoHelper::DirectoryIterator::popLevel() {
    closedir(_levels.back().dir);
    _levels.pop_back();
}

void IoHelper::DirectoryIterator::closeAll() {
    while (!_levels.empty()) popLevel();
}

bool IoHelper::DirectoryIterator::next(DirectoryEntry &entry, bool &endOfDirectory, IoError &ioError) {
    endOfDirectory = false;
    ioError = IoError::Success;
    if (_invalid) {
        ioError = IoError::InvalidDirectoryIterator;
        return false;
    }
    if (_directoryPath.empty()) {
        ioError = IoError::InvalidArgument;
        return false;
    }

    if (_recursionPending && !_levels.empty()) {
        _recursionPending = false;
        const Level &top = _levels.back();
        const std::string path = top.path + _pendingName + '/';
        if (const int error = pushLevel(dirfd(top.dir), _pendingName.c_str(), path)) {
            const IoError openError = stdError2ioError(error);
            // Only a directory gone since it was listed is passed over: one replaced by another item is not.
            const bool skip = (openError == IoError::AccessDenied && _skipPermissionDenied) || error == ENOENT;
            if (!skip) {
                ioError = openError;
                _invalid = true;
                closeAll();
                return false;
            }
        }
    }
    _recursionPending = false;

    while (!_levels.empty()) {
        const Level &top = _levels.back();
        errno = 0;
        const dirent *dirEntry = readdir(top.dir);
        if (!dirEntry) {
            if (errno != 0) {
                ioError = stdError2ioError(errno);
                _invalid = true;
                closeAll();
                return false;
            }
            popLevel();
            continue;
        }
        const char *name = dirEntry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        // Never stepped over, whatever its status: a caller would take a missing entry for a deleted item.
        entry = readEntry(SyncPath(top.path + name), dirfd(top.dir), name, typeFromDirent(dirEntry->d_type));
        if (_recursive && entry.ownType() == fs::file_type::directory) {
            _recursionPending = true;
            _pendingName = name;
        }
        return true;
    }
    endOfDirectory = true;
    return true;
}

bool IoHelper::getDirectoryIterator(const SyncPath &path, bool recursive, IoError &ioError, DirectoryIterator &iterator,
                                    bool skipPermissionDenied) {
    iterator = DirectoryIterator(path, recursive, ioError, skipPermissionDenied);
    return ioError == IoError::Success;
}

bool IoHelper::getRecursiveDirectoryIterator(const SyncPath &path, IoError &ioError, DirectoryIterator &iterator,
                                             bool skipPermissionDenied) {
    return getDirectoryIterator(path, true, ioError, iterator, skipPermissionDenied);
}

bool IoHelper::recursiveDirectoryIterator(const SyncPath &path, DirectoryIterator &iterator) {
    IoError ioError = IoError::Success;
    if (getRecursiveDirectoryIterator(path, ioError, iterator, true)) return true;
    LOG_WARN(logger(), "Error in IoHelper::DirectoryIterator: " << formatIoError(path, ioError));
    return false;
}

ExitInfo IoHelper::checkDirectoryIteratorInterruption(bool endOfDirectory, IoError ioError, const DirectoryEntry &entry,
                                                      bool errorCaught) {
    if (!endOfDirectory || ioError != IoError::Success) {
        LOG_WARN(logger(),
                 "Error in IoHelper::DirectoryIterator causing early interruption: " << formatIoError(entry.path(), ioError));
        return {ExitCode::SystemError, ExitCause::Unknown};
    }
    if (errorCaught) return {ExitCode::SystemError, ExitCause::Unknown};
    return {ExitCode::Ok, ExitCause::Unknown};
}

bool IoHelper::getDirectoryEntry(const SyncPath &path, IoError &ioError, DirectoryEntry &entry) {
    // As a listing would: the entry is made even when its status cannot be read, and tells why.
    ioError = IoError::Success;
    entry = readEntry(path, AT_FDCWD, path.c_str(), fs::file_type::none);
    return true;
}

} // namespace ZYN
