// IoHelper: writes to the file system: creation, copy, move, rename, deletion, dates.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

std::error_code errnoCode(int error) {
    return {error, std::generic_category()};
}

// The path without trailing separators, so that a link named "x/" is the link itself, never its target.
SyncPath withoutTrailingSeparator(const SyncPath &path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return SyncPath(text);
}

int removeAt(int dirFd, const char *name);

// Renames without ever replacing an item at the destination: 0, or an errno value (EEXIST when the name is taken).
int renameNoReplaceAt(const SyncPath &source, const SyncPath &destination) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag. A new hard link is made only where the name is free, so a non-directory
    // moves that way; a directory, or a file system without hard links, gets a check just before the rename.
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) == 0) {
            if (unlink(source.c_str()) == 0) return 0;
            const int error = errno;
            (void)unlink(destination.c_str()); // the new name goes; the item stays where it was
            return error;
        }
        if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    }
    struct stat existing {};
    if (lstat(destination.c_str(), &existing) == 0) return EEXIST;
    return rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

// Removes everything inside the directory `name` of `dirFd`, which is opened without following a link.
int emptyDirectory(int dirFd, const char *name) {
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int error = errno;
        close(fd);
        return error;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        const char *entryName = entry->d_name;
        if (entryName[0] == '.' && (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) continue;
        names.emplace_back(entryName);
    }
    int error = errno;
    for (size_t i = 0; error == 0 && i < names.size(); ++i) error = removeAt(fd, names[i].c_str());
    closedir(dir);
    return error;
}

// Removes one item; a directory is emptied first. A link is removed itself, never followed.
int removeAt(int dirFd, const char *name) {
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) ? 0 : errno;
    // Something may be created inside while we empty it: a few more passes, then give up.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (const int error = emptyDirectory(dirFd, name)) return error;
        if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        if (errno != ENOTEMPTY && errno != EEXIST) return errno;
    }
    return ENOTEMPTY;
}

int removeTree(const SyncPath &path) {
    return removeAt(AT_FDCWD, withoutTrailingSeparator(path).c_str());
}

void copyModificationTime(const SyncPath &source, const SyncPath &destination) {
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A copy leaves out what it cannot copy; a move, which removes its source afterwards, must lose nothing and
// keeps the modification times.
enum class CopyPurpose { Copy, Move };

// Copies an item; inside a tree, links are copied as links. FIFOs, sockets and devices are left out of a copy
// and fail a move.
void copyItem(const SyncPath &source, const SyncPath &destination, bool isTop, CopyPurpose purpose, std::error_code &ec) {
    const bool keepTimes = purpose == CopyPurpose::Move;
    const fs::file_status status = isTop ? fs::status(source, ec) : fs::symlink_status(source, ec);
    if (ec) return;
    switch (status.type()) {
        case fs::file_type::symlink:
            fs::copy_symlink(source, destination, ec);
            return;
        case fs::file_type::regular:
            fs::copy_file(source, destination, fs::copy_options::none, ec);
            if (!ec && keepTimes) copyModificationTime(source, destination);
            return;
        case fs::file_type::directory: {
            fs::create_directory(destination, source, ec);
            if (ec) return;
            fs::directory_iterator it(source, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                copyItem(it->path(), destination / it->path().filename(), false, purpose, ec);
                if (ec) return;
            }
            if (!ec && keepTimes) copyModificationTime(source, destination);
            return;
        }
        default:
            if (isTop || purpose == CopyPurpose::Move) ec = errnoCode(EINVAL); // no file to copy
            return;
    }
}

// A move to another device: copy, then remove the source. A failed copy leaves no partial destination.
void moveAcrossDevices(const SyncPath &source, const SyncPath &destination, bool isDirectory, std::error_code &ec) {
    if (isDirectory) {
        copyItem(source, destination, false, CopyPurpose::Move, ec);
        if (ec) {
            removeTree(destination);
            return;
        }
    } else {
        // An existing destination file is replaced at once, never left half written.
        const SyncPath tmp = destination.parent_path() / ("." + destination.filename().native() + ".zyndro-move");
        removeTree(tmp);
        copyItem(source, tmp, false, CopyPurpose::Move, ec);
        if (!ec && rename(tmp.c_str(), destination.c_str()) != 0) ec = errnoCode(errno);
        if (ec) {
            removeTree(tmp);
            return;
        }
    }
    if (const int error = removeTree(source)) ec = errnoCode(error);
}

} // namespace

bool IoHelper::createDirectory(const SyncPath &path, bool recursive, IoError &ioError) {
    std::error_code ec;
    const bool created = recursive ? fs::create_directories(path, ec) : fs::create_directory(path, ec);
    ioError = stdError2ioError(ec);
    if (!created && ioError == IoError::Success) ioError = IoError::DirectoryExists;
    return created;
}

bool IoHelper::createSymlink(const SyncPath &targetPath, const SyncPath &path, bool isFolder, IoError &ioError) {
    ioError = IoError::Success;
    if (targetPath.lexically_normal() == path.lexically_normal()) {
        LOG_DEBUG(logger(), "Cannot create symlink on itself: " << formatSyncPath(path));
        ioError = IoError::InvalidArgument;
        return false;
    }
    LOG_DEBUG(logger(), (isFolder ? "Create directory symlink: target " : "Create file symlink: target ")
                                << formatSyncPath(targetPath) << ", " << formatSyncPath(path));
    std::error_code ec;
    if (isFolder) {
        fs::create_directory_symlink(targetPath, path, ec);
    } else {
        fs::create_symlink(targetPath, path, ec);
    }
    ioError = stdError2ioError(ec);
    return ioError == IoError::Success;
}

bool IoHelper::copyFileOrDirectory(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError) {
    std::error_code ec;
    copyItem(sourcePath, destinationPath, true, CopyPurpose::Copy, ec);
    ioError = stdError2ioError(ec);
    return ioError == IoError::Success;
}

void IoHelper::defaultRename(const SyncPath &source, const SyncPath &destination, std::error_code &ec) {
    ec.clear();
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) {
        ec = errnoCode(errno);
        return;
    }
    const bool isDirectory = S_ISDIR(st.st_mode);
    int error = 0;
    if (isDirectory) {
        // A directory never replaces what is at the destination.
        error = renameNoReplaceAt(source, destination);
    } else if (rename(source.c_str(), destination.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) return;
    if (error != EXDEV) {
        ec = errnoCode(error);
        return;
    }
    if (isDirectory) {
        struct stat existing {};
        if (lstat(destination.c_str(), &existing) == 0) {
            ec = errnoCode(EEXIST);
            return;
        }
    }
    moveAcrossDevices(source, destination, isDirectory, ec);
}

bool IoHelper::renameItem(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError) {
    std::error_code ec;
    _renameFunction(sourcePath, destinationPath, ec);
    ioError = stdError2ioError(ec);
    return ioError == IoError::Success;
}

bool IoHelper::renameNoReplace(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError) {
    ioError = stdError2ioError(renameNoReplaceAt(sourcePath, destinationPath));
    return ioError == IoError::Success;
}

bool IoHelper::moveItem(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError) {
    return renameItem(sourcePath, destinationPath, ioError);
}

bool IoHelper::deleteItem(const SyncPath &path, IoError &ioError) {
    ioError = stdError2ioError(removeTree(path));
    if (ioError != IoError::Success) {
        LOG_WARN(logger(), "Error in IoHelper::deleteItem: " << formatIoError(path, ioError));
        return false;
    }
    return true;
}

bool IoHelper::deleteItem(const SyncPath &path) {
    IoError ioError = IoError::Success;
    return deleteItem(path, ioError);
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
