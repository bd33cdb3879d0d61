// Putting a download in place: the sync-root check, the move or copy of the temporary file, and links.
#include "downloadjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/permissionsholder.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ZYN {

namespace {

// Closes a descriptor when it goes.
struct Fd {
        int fd = -1;
        ~Fd() {
            if (fd >= 0) (void)::close(fd);
        }
};

// Copies the whole of one open file into another; 0 or an errno value.
int copyContent(int in, int out) {
    struct stat st {};
    if (fstat(in, &st) != 0) return errno;
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t sent = sendfile(out, in, &offset, static_cast<size_t>(st.st_size - offset));
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (sent == 0) break;
    }
    return 0;
}

IoError errnoToIoError(int error) {
    return IoHelper::stdError2ioError(error);
}

// A free name beside the path, for an item made there before it takes the path's name.
SyncPath temporarySibling(const SyncPath &path) {
    return path.parent_path() / (".zyndro_" + CommonUtility::generateRandomStringAlphaNum(10));
}

} // namespace

ExitInfo DownloadJob::checkInSyncRoot(const SyncPath &path) const {
    if (_syncRoot.empty() || !_syncRoot.is_absolute() || !path.is_absolute()) {
        LOG_WARN(_logger, "No sync folder to check " << formatSyncPath(path));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination);
    }
    const SyncPath root = _syncRoot.lexically_normal();
    const SyncPath relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        LOG_WARN(_logger, "Item is outside the sync folder: " << formatSyncPath(path));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination);
    }
    // A folder on the way that is a link would carry the write elsewhere.
    SyncPath current = root;
    for (const auto &element : relative.parent_path()) {
        current /= element;
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) break; // nothing there to follow; the write will fail
            LOG_WARN(_logger, "Error in lstat: " << formatIoError(current, errnoToIoError(errno)));
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        if (S_ISLNK(st.st_mode)) {
            LOG_WARN(_logger, "A folder on the way is a link: " << formatSyncPath(current));
            return ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination);
        }
        if (!S_ISDIR(st.st_mode)) break;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo DownloadJob::moveTmpFile(bool &renamed) {
    renamed = false;
    if (const ExitInfo inRoot = checkInSyncRoot(_localPath); !inRoot) return inRoot;
    static const bool preservePermissions = [] {
        const char *value = std::getenv("ZYNDRO_PRESERVE_PERMISSIONS_ON_CREATE");
        return value && std::string_view(value) == "1";
    }();
    const PermissionsHolder holder(_localPath.parent_path(), _logger);
    if (_isCreate && !preservePermissions) {
        // Never over an item that appeared meanwhile: a creation must not replace anything.
        IoError ioError = IoError::Success;
        if (IoHelper::renameNoReplace(_tmpPath, _localPath, ioError)) {
            _tmpPath.clear();
            _tmpFile.release(); // the file is the local item now
            renamed = true;
            return ExitInfo(ExitCode::Ok);
        }
        if (ioError != IoError::CrossDeviceLink) {
            LOG_WARN(_logger, "Failed to move downloaded file " << formatSyncPath(_tmpPath) << " to "
                                                                << formatSyncPath(_localPath) << ", err='"
                                                                << formatIoErrorText(ioError) << "'");
            return placeFailure(ioError);
        }
    }
    const IoError ioError = copyIntoPlace();
    if (ioError == IoError::Success) return ExitInfo(ExitCode::Ok);
    LOG_WARN(_logger, "Failed to copy downloaded file " << formatSyncPath(_tmpPath) << " to " << formatSyncPath(_localPath)
                                                        << ", err='" << formatIoErrorText(ioError) << "'");
    return placeFailure(ioError);
}

// An edit of a plain file is written into that file (it keeps its identity). Anything else (a creation
// across devices, or a link at the local path) gets a new file beside the local path, renamed over it:
// a rename replaces a link itself and never writes where it points.
IoError DownloadJob::copyIntoPlace() const {
    Fd in{::open(_tmpPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return errnoToIoError(errno);
    struct stat st {};
    const bool exists = lstat(_localPath.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return IoError::IsADirectory;
    if (!_isCreate && exists && S_ISREG(st.st_mode)) {
        Fd out{::open(_localPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
        if (out.fd < 0) return errnoToIoError(errno);
        const int error = copyContent(in.fd, out.fd);
        return error == 0 ? IoError::Success : errnoToIoError(error);
    }
    const SyncPath sibling = temporarySibling(_localPath);
    int error = 0;
    {
        Fd out{::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (out.fd < 0) return errnoToIoError(errno);
        error = copyContent(in.fd, out.fd);
        if (error == 0 && ::close(std::exchange(out.fd, -1)) != 0) error = errno;
    }
    if (error == 0) {
        const unsigned flags = _isCreate ? RENAME_NOREPLACE : 0;
        if (renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, _localPath.c_str(), flags) == 0) return IoError::Success;
        error = errno;
    }
    (void)::unlink(sibling.c_str());
    return errnoToIoError(error);
}

ExitInfo DownloadJob::placeFailure(IoError ioError) {
    if (ioError == IoError::AccessDenied) {
        // The folder says why: a read-only mount or a folder not ours to write stays so until someone changes it.
        const ExitCause cause = IoHelper::writeRefusalCause(_localPath.parent_path());
        LOG_WARN(_logger, "Cannot write in the folder, " << toString(cause) << ": " << formatSyncPath(_localPath.parent_path()));
        return ExitInfo(ExitCode::SystemError, cause);
    }
    const SyncPath parent = _localPath.parent_path();
    bool exists = false;
    IoError parentError = IoError::Success;
    if (!IoHelper::checkIfPathExists(parent, exists, parentError)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(parent, parentError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (parentError == IoError::AccessDenied) {
        LOG_WARN(_logger, "Access denied to item " << formatSyncPath(parent));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    if (!exists) {
        LOG_INFO(_logger, "Parent of item does not exist anymore " << formatSyncPath(_localPath));
        _trials = 0; // downloading again cannot bring the folder back
    }
    return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
}

// The link is made under a temporary name beside the local path, then renamed onto it: an item that appeared at
// the path while the request was in flight is never removed.
ExitInfo DownloadJob::createLink(const std::string &mimeType, const std::string &linkData) {
    if (mimeType == "application/x-macos") return ExitInfo(ExitCode::Ok);
    const bool isSymlink = mimeType == "inode/symlink" || mimeType == "inode/folder-symlink";
    const bool isHardlink = mimeType == "inode/hardlink";
    if (!isSymlink && !isHardlink) {
        // Junctions have no equivalent here: the item that stands at the path is left alone.
        LOG_WARN(_logger, "Link type not managed: MIME type=" << mimeType);
        return linkNotPlaceable();
    }
    if (const ExitInfo inRoot = checkInSyncRoot(_localPath); !inRoot) return inRoot;

    struct stat st {};
    if (!_isCreate && lstat(_localPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder's content is never given up for a link (a creation never replaces anything).
        LOG_WARN(_logger, "A folder stands where the link goes: " << formatSyncPath(_localPath));
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }

    const SyncPath target = CommonUtility::s2ws(linkData);
    const SyncPath temporary = temporarySibling(_localPath);
    if (isHardlink) {
        if (const ExitInfo made = createHardLink(target, temporary); !made) return made;
        return placeLink(temporary);
    }
    if (target.lexically_normal() == _localPath.lexically_normal()) {
        LOG_DEBUG(_logger, "Cannot create symlink on itself: " << formatSyncPath(_localPath));
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    LOG_DEBUG(_logger, "Create symlink with target " << formatSyncPath(target) << ", " << formatSyncPath(_localPath));
    IoError ioError = IoError::Success;
    // Beside the local path, a relative target means the same.
    if (!IoHelper::createSymlink(target, temporary, mimeType == "inode/folder-symlink", ioError)) {
        LOG_WARN(_logger, "Failed to create symlink: " << formatIoError(target, ioError));
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    return placeLink(temporary);
}

// The same answer would come every time: no further trial, and the item is set aside with its own cause.
ExitInfo DownloadJob::linkNotPlaceable() {
    _trials = 0;
    return ExitInfo(ExitCode::DataError, ExitCause::LinkNotPlaceable);
}

// A hard link shares the content of its target, so the target must be an item of the same sync: a link
// to a file outside would carry that file into the sync folder. Made at `linkPath`, beside the local path.
ExitInfo DownloadJob::createHardLink(const SyncPath &target, const SyncPath &linkPath) {
    const SyncPath resolved = target.is_absolute() ? target : _localPath.parent_path() / target;
    if (resolved.lexically_normal() == _localPath.lexically_normal()) {
        LOG_DEBUG(_logger, "Cannot create hardlink on itself: " << formatSyncPath(_localPath));
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    if (const ExitInfo inRoot = checkInSyncRoot(resolved); !inRoot) {
        LOG_WARN(_logger, "Hard link target outside the sync: " << formatSyncPath(_localPath));
        return linkNotPlaceable();
    }
    LOG_DEBUG(_logger, "Create hardlink: target " << formatSyncPath(resolved) << ", " << formatSyncPath(_localPath));
    // linkat without AT_SYMLINK_FOLLOW links a link itself, never what it points to.
    if (linkat(AT_FDCWD, resolved.c_str(), AT_FDCWD, linkPath.c_str(), 0) != 0) {
        const std::error_code ec(errno, std::generic_category());
        LOG_WARN(_logger, "Failed to create hardlink: target " << formatSyncPath(resolved) << ", " << formatSyncPath(_localPath)
                                                               << ", " << formatStdError(ec));
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

// A creation takes a free name only; an edit replaces the item it edits in one step, with no moment when the path is
// empty. The temporary name never stays.
ExitInfo DownloadJob::placeLink(const SyncPath &temporary) {
    IoError ioError = IoError::Success;
    if (_isCreate) {
        (void)IoHelper::renameNoReplace(temporary, _localPath, ioError); // the error says it all
    } else if (rename(temporary.c_str(), _localPath.c_str()) != 0) {
        ioError = errnoToIoError(errno);
    }
    // Also after a success: a rename onto another name of the same file (a hard link onto its target) leaves both.
    (void)::unlink(temporary.c_str());
    if (ioError == IoError::Success) return ExitInfo(ExitCode::Ok);
    if (ioError == IoError::FileExists) {
        LOG_INFO(_logger, "An item appeared where the link goes: " << formatSyncPath(_localPath));
        _trials = 0; // downloading again cannot free the name
        return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
    }
    LOG_WARN(_logger, "Failed to put link in place: " << formatIoError(_localPath, ioError));
    return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
}

} // namespace ZYN
