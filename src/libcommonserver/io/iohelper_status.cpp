// IoHelper: status of items (existence, type, size, dates, node ids, hidden, placeholder state).
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

// A name is hidden when it starts with a dot, except the entries "." and "..": ".git" is hidden,
// "a.txt" and ".." are not.
bool isHiddenName(const SyncPath &path) {
    const std::string name = path.filename().native();
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// Types of items that exist but are no file, directory or link: never synced.
bool isUnsupportedType(fs::file_type type) {
    return type == fs::file_type::fifo || type == fs::file_type::socket || type == fs::file_type::block ||
           type == fs::file_type::character;
}

// File systems that find a name whatever its letter case.
bool isCaseInsensitiveFileSystem(const SyncPath &directory) {
    // The file system holding the directory is queried, with "." standing in for an empty path. A
    // failed query counts as case sensitive, so exact-name checks are then skipped. Only the kinds
    // listed below return true.
    struct statfs info {};
    if (statfs(directory.empty() ? "." : directory.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case 0x2011BAB0UL: // exfat
        case 0x5346544EUL: // ntfs, ntfs3
        case 0xFF534D42UL: // cifs
        case 0xFE534D42UL: // smb2
        case SMB_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

} // namespace

// ---- Status and identifiers ----------------------------------------------------------------------------

bool IoHelper::_getFileStatFn(const SyncPath &path, FileStat *fileStat, IoError &ioError) {
    // statx does not follow a link, so a link is described by its own entry. An expected error
    // returns true with ioError set, and any other error returns false.
    ioError = IoError::Success;
    struct statx stx {};
    const unsigned int mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0) {
        ioError = stdError2ioError(errno);
        if (!isExpectedError(ioError)) LOG_DEBUG(logger(), "Error in statx: " << formatIoError(path, ioError));
        return isExpectedError(ioError);
    }
    // A null fileStat asks only whether the item can be reached, through the result and ioError.
    if (!fileStat) return true;

    fileStat->modtime = stx.stx_mtime.tv_sec;
    // Birth time where the file system keeps one; never the status-change time.
    fileStat->hasBirthTime = (stx.stx_mask & STATX_BTIME) != 0;
    // On a file system that keeps no birth time, creationTime equals modtime, so a later
    // creation-time comparison in checkIfFileChanged only tracks the modification time again.
    fileStat->creationTime = fileStat->hasBirthTime ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
    fileStat->size = static_cast<int64_t>(stx.stx_size);
    fileStat->inode = stx.stx_ino;
    // The device number is rebuilt from the major and minor parts that statx returns.
    fileStat->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    fileStat->isHidden = isHiddenName(path);
    fileStat->isLink = S_ISLNK(stx.stx_mode);
    if (S_ISDIR(stx.stx_mode)) {
        fileStat->nodeType = NodeType::Directory;
    } else if (S_ISREG(stx.stx_mode)) {
        fileStat->nodeType = NodeType::File;
    } else if (S_ISLNK(stx.stx_mode)) {
        // A link is described as itself but typed by its target, as a link to a directory is a directory.
        struct stat target {};
        // stat follows the link. A link whose target is missing or cannot be read is typed File,
        // and only a link that resolves to a directory is typed Directory.
        fileStat->nodeType = (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) ? NodeType::Directory : NodeType::File;
    } else {
        // FIFOs, sockets and devices end up as Unknown.
        fileStat->nodeType = NodeType::Unknown;
    }
    return true;
}

bool IoHelper::isCaseInsensitiveVolume(const SyncPath &directory) {
    return isCaseInsensitiveFileSystem(directory);
}

// lstat gives the inode of a link itself as a decimal string. On failure errno is left as lstat
// set it, and checkIfPathExistsWithSameNodeId reads it.
bool IoHelper::getNodeId(const SyncPath &path, NodeId &nodeId) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    nodeId = std::to_string(static_cast<uint64_t>(st.st_ino));
    return true;
}

// The placeholder attribute is read without following a link. The buffer passes at most 31 bytes,
// and the value must equal dehydratedStateValue exactly. A longer value makes lgetxattr fail, and
// that errno goes through stdError2ioError.
bool IoHelper::checkIfFileIsDehydrated(const SyncPath &path, bool &isDehydrated, IoError &ioError) {
    isDehydrated = false;
    ioError = IoError::Success;
    char value[32] = {};
    const ssize_t length = lgetxattr(path.c_str(), placeholderStateAttribute, value, sizeof(value) - 1);
    if (length < 0) {
        const int error = errno;
        // A missing attribute or a file system without extended attributes means a plain file,
        // which is a success with isDehydrated false.
        if (error == ENODATA || error == ENOTSUP) return true; // not a placeholder
        ioError = stdError2ioError(error);
        return isExpectedError(ioError);
    }
    isDehydrated = std::string(value, static_cast<size_t>(length)) == dehydratedStateValue;
    return true;
}

// lstat only checks that the item can be reached; whether it is hidden is decided by its name
// alone.
bool IoHelper::_checkIfIsHiddenFile(const SyncPath &path, bool &isHidden, IoError &ioError) {
    isHidden = false;
    ioError = IoError::Success;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        ioError = stdError2ioError(errno);
        return isExpectedError(ioError);
    }
    isHidden = isHiddenName(path);
    return true;
}

// On a case-insensitive volume, the status query finds "Doc.txt" even when the folder holds only
// "doc.txt". The parent listing is therefore compared byte for byte, and that case gives exists
// false. On other volumes exists keeps the value the caller set.
bool IoHelper::_checkIfPathExistsFn(const SyncPath &path, const fs::file_status &, bool &exists, IoError &ioError) {
    ioError = IoError::Success;
    const SyncPath parent = path.parent_path();
    if (!isCaseInsensitiveFileSystem(parent)) return true; // the status query already matched the exact name

    exists = false;
    DIR *dir = opendir(parent.empty() ? "." : parent.c_str());
    if (!dir) {
        ioError = stdError2ioError(errno);
        // If the parent cannot be opened, the item counts as absent only when it is missing or its
        // name is too long; any other error leaves it counted as present.
        exists = ioError != IoError::NoSuchFileOrDirectory && ioError != IoError::FileNameTooLong;
        return ioError == IoError::FileNameTooLong || isExpectedError(ioError);
    }
    const std::string name = path.filename().native();
    while (const dirent *entry = readdir(dir)) {
        if (name == entry->d_name) {
            exists = true;
            break;
        }
    }
    closedir(dir);
    return true;
}

bool IoHelper::getLongPathName(const SyncPath &path, SyncPath &longPathName, IoError &ioError) {
    longPathName.clear();
    ioError = IoError::Success;
    // The length is counted in bytes of the native path.
    if (path.native().size() > PATH_MAX) {
        ioError = IoError::FileNameTooLong;
        LOG_WARN(logger(), "Input file path length exceeds " << PATH_MAX << ", " << formatSyncPath(path));
        return false;
    }
    longPathName = path; // no short names here
    return true;
}

bool IoHelper::getShortPathName(const SyncPath &path, SyncPath &shortPathName, IoError &ioError) {
    return getLongPathName(path, shortPathName, ioError);
}

bool IoHelper::isDiskMounted(const SyncPath &, bool &isMounted, IoError &ioError) {
    // Every path hangs below the one root, which is always there.
    isMounted = true;
    ioError = IoError::Success;
    return true;
}

// Does nothing: being hidden here follows only from a leading dot in the name.
void IoHelper::setFileHidden(const SyncPath &, bool) {}

// ---- Existence and item types --------------------------------------------------------------------------------

bool IoHelper::checkIfPathExists(const SyncPath &path, bool &exists, IoError &ioError, PathCheckOption option) {
    // A missing item gives exists false with Success and true. A name that is too long gives
    // exists false. Any other error sets exists true, so an item that cannot be looked at is never
    // taken for gone, and the result is isExpectedError of that error.
    exists = false;
    ioError = IoError::Success;
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    ioError = stdError2ioError(ec);
    if (ioError == IoError::NoSuchFileOrDirectory) {
        ioError = IoError::Success;
        return true;
    }
    if (ioError == IoError::InvalidArgument) {
        // On InvalidArgument the query is tried again with fs::status, which follows links.
        status = fs::status(path, ec);
        ioError = stdError2ioError(ec);
        if (ioError == IoError::NoSuchFileOrDirectory) {
            ioError = IoError::Success;
            return true;
        }
    }
    if (ioError != IoError::FileNameTooLong) {
        exists = true;
        if (option == PathCheckOption::ExactName && ioError == IoError::Success) {
            // With ExactName, and only after a successful status query, the letter case of the
            // name is checked as well.
            return _checkIfPathExistsFunction(path, status, exists, ioError);
        }
    }
    return ioError == IoError::Success || ioError == IoError::FileNameTooLong || isExpectedError(ioError);
}

// exists is true only when the item at path has the inode nodeId. For example, if path holds inode
// "42" and nodeId is "17", exists is false and otherNodeId is "42".
bool IoHelper::checkIfPathExistsWithSameNodeId(const SyncPath &path, const NodeId &nodeId, bool &exists, NodeId &otherNodeId,
                                               IoError &ioError, PathCheckOption option) {
    exists = false;
    otherNodeId.clear();
    ioError = IoError::Success;
    bool itemExists = false;
    if (!checkIfPathExists(path, itemExists, ioError, option)) return false;
    if (ioError == IoError::FileNameTooLong) return true; // no item can be at such a path
    // Whether an item that cannot be looked at is there is unknown: the caller must not take it for gone.
    if (ioError != IoError::Success) return false;
    if (!itemExists) return true;
    if (!getNodeId(path, otherNodeId)) {
        // getNodeId leaves errno from its failed lstat, which is read here.
        ioError = stdError2ioError(errno);
        if (ioError != IoError::NoSuchFileOrDirectory) {
            LOG_WARN(logger(), "Error in IoHelper::getNodeId for " << formatSyncPath(path));
            return false;
        }
        ioError = IoError::Success; // gone meanwhile
        return true;
    }
    exists = otherNodeId == nodeId;
    return true;
}

// With ExactName, a missing item (case included) returns true with NoSuchFileOrDirectory, and the
// status is read only for an existing item.
bool IoHelper::getFileStat(const SyncPath &path, FileStat *fileStat, IoError &ioError, PathCheckOption option) {
    ioError = IoError::Success;
    if (option == PathCheckOption::ExactName) {
        bool exists = false;
        if (!checkIfPathExists(path, exists, ioError, option)) return false;
        if (!exists) {
            if (ioError == IoError::Success) ioError = IoError::NoSuchFileOrDirectory;
            return true;
        }
        return _getFileStatFunction(path, fileStat, ioError);
    }
    // The hot path of every scan: one status call, which also tells whether the item exists.
    const bool result = _getFileStatFunction(path, fileStat, ioError);
    // A name that is too long still returns true, with ioError telling the caller.
    return result || ioError == IoError::FileNameTooLong;
}

// exists is false only for NoSuchFileOrDirectory. Any failed result is turned into a runtime_error
// rather than returned.
bool IoHelper::getFileStat(const SyncPath &path, FileStat *fileStat, bool &exists, PathCheckOption option) {
    IoError ioError = IoError::Success;
    const bool result = getFileStat(path, fileStat, ioError, option);
    exists = ioError != IoError::NoSuchFileOrDirectory;
    if (result) return true;
    throw std::runtime_error("IoHelper::getFileStat error: " + ioError2StdString(ioError));
}

// Returns false only on an error that isExpectedError rejects; an expected error returns true with
// ioError set and the type left at its defaults. A symlink is nodeType File and linkType Symlink,
// and its targetType comes from getFileStat, which types a link by its target.
bool IoHelper::getItemType(const SyncPath &path, ItemType &itemType) {
    itemType = ItemType();
    std::error_code ec;
    const bool isLink = _isSymlinkFunction(path, ec);
    itemType.ioError = stdError2ioError(ec);

    if (isLink) {
        itemType.targetPath = _readSymlinkFunction(path, ec);
        itemType.ioError = stdError2ioError(ec);
        if (itemType.ioError != IoError::Success) {
            if (isExpectedError(itemType.ioError)) return true;
            LOG_WARN(logger(), "Failed to read symlink: " << formatPathStdError(path, ec));
            return false;
        }
        itemType.nodeType = NodeType::File;
        itemType.linkType = LinkType::Symlink;
        FileStat fileStat;
        if (!getFileStat(path, &fileStat, itemType.ioError, PathCheckOption::StatusOnly)) {
            LOG_WARN(logger(), "Error in IoHelper::getFileStat: " << formatIoError(path, itemType.ioError));
            return false;
        }
        if (itemType.ioError != IoError::Success) return isExpectedError(itemType.ioError);
        // A link to a missing target gets File here, because of the fallback in _getFileStatFn.
        itemType.targetType = fileStat.nodeType;
        return true;
    }

    // No junctions here; an error of the link query is met again below.
    const bool isDirectory = _isDirectoryFunction(path, ec);
    itemType.ioError = stdError2ioError(ec);
    if (itemType.ioError != IoError::Success) {
        if (isExpectedError(itemType.ioError)) return true;
        LOG_WARN(logger(), "Failed to check that item is a directory: " << formatPathStdError(path, ec));
        return false;
    }
    if (isDirectory) {
        itemType.nodeType = NodeType::Directory;
        return true;
    }

    // A second status query tells a FIFO, socket or device apart from a regular file.
    const fs::file_status status = fs::symlink_status(path, ec);
    itemType.ioError = stdError2ioError(ec);
    if (itemType.ioError != IoError::Success) {
        if (isExpectedError(itemType.ioError)) return true;
        LOG_WARN(logger(), "Failed to check that item is a directory: " << formatPathStdError(path, ec));
        return false;
    }
    // A FIFO, socket or device exists but is no item to sync.
    itemType.nodeType = isUnsupportedType(status.type()) ? NodeType::Unknown : NodeType::File;
    return true;
}

// An empty target gives Unknown. An expected error leaves targetType as it was and still returns
// true; only another error is stored in itemType.ioError with a false result.
bool IoHelper::_setTargetType(ItemType &itemType) {
    if (itemType.targetPath.empty()) {
        itemType.targetType = NodeType::Unknown;
        return true;
    }
    std::error_code ec;
    const bool isDirectory = _isDirectoryFunction(itemType.targetPath, ec);
    const IoError ioError = stdError2ioError(ec);
    if (ioError == IoError::Success) {
        itemType.targetType = isDirectory ? NodeType::Directory : NodeType::File;
        return true;
    }
    if (isExpectedError(ioError)) return true;
    itemType.ioError = ioError;
    LOG_WARN(logger(), "Failed to check if the item is a directory: " << formatPathStdError(itemType.targetPath, ec));
    return false;
}

// A link to a directory gives false, because getItemType types every symlink as nodeType File.
bool IoHelper::checkIfIsDirectory(const SyncPath &path, bool &isDirectory, IoError &ioError) {
    isDirectory = false;
    ItemType itemType;
    const bool result = getItemType(path, itemType);
    ioError = itemType.ioError;
    if (!result) {
        LOG_WARN(logger(), "Error in IoHelper::getItemType: " << formatIoError(path, ioError));
        return false;
    }
    isDirectory = itemType.nodeType == NodeType::Directory;
    return true;
}

// Walks up from path through its parents until stopAt (not checked) or the root (not checked),
// stopping at the first hidden name. For example, /h/u/.cfg/a with stopAt /h/u checks a, then
// .cfg, and returns isHidden true.
bool IoHelper::checkIfIsHiddenFile(const SyncPath &path, bool checkAncestors, bool &isHidden, IoError &ioError,
                                   const SyncPath &stopAt) {
    isHidden = false;
    ioError = IoError::Success;
    if (!checkAncestors) return _checkIfIsHiddenFile(path, isHidden, ioError);

    SyncPath stop = stopAt.lexically_normal();
    // lexically_normal keeps a trailing separator, so "/a/b/" has an empty filename; its
    // parent_path "/a/b" is used instead.
    if (!stop.has_filename() && stop != stop.root_path()) stop = stop.parent_path();
    SyncPath current = path.lexically_normal();
    if (!current.has_filename() && current != current.root_path()) current = current.parent_path();
    // The root is the path whose parent_path is itself. An empty stopAt never matches, so the walk
    // then runs up to the root.
    while (current.parent_path() != current && !(!stop.empty() && current == stop)) {
        if (!_checkIfIsHiddenFile(current, isHidden, ioError)) return false;
        if (isHidden) return true;
        current = current.parent_path();
    }
    return true;
}

// This overload always checks the ancestors.
bool IoHelper::checkIfIsHiddenFile(const SyncPath &path, bool &isHidden, IoError &ioError, const SyncPath &stopAt) {
    return checkIfIsHiddenFile(path, true, isHidden, ioError, stopAt);
}

} // namespace ZYN
