// IoHelper: opening files for reading, and whether a file can be opened.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace ZYN {

// Returns true both on success and on the routine failures (missing, refused), so callers must
// read ioError. Any stream already open is closed first. stat follows symlinks, so a link to a
// regular file is opened.
bool IoHelper::openFile(const SyncPath &path, std::ifstream &file, IoError &ioError, int /*timeOut*/) {
    // No mandatory locks here, so there is nothing to wait for: a refused open is final.
    if (file.is_open()) file.close();
    ioError = IoError::Success;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ioError = stdError2ioError(errno);
        if (ioError == IoError::NoSuchFileOrDirectory) {
            LOG_DEBUG(logger(), "Item does not exist anymore - " << formatSyncPath(path));
        } else if (ioError == IoError::AccessDenied) {
            LOG_DEBUG(logger(), "Access denied to " << formatSyncPath(path));
        } else {
            LOG_WARN(logger(), "Error in IoHelper::checkIfPathExists: " << formatIoError(path, ioError));
        }
        return isExpectedError(ioError);
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO would block the reader for ever; sockets and devices are no content either.
        ioError = S_ISDIR(st.st_mode) ? IoError::IsADirectory : IoError::InvalidArgument;
        LOG_WARN(logger(), "Not a regular file: " << formatSyncPath(path));
        return false;
    }
    // ifstream need not set errno, so it is cleared first; a failed open that leaves it at zero is
    // then treated as AccessDenied.
    errno = 0;
    file.open(path, std::ios::in | std::ios::binary);
    if (file.is_open()) return true;
    const int error = errno;
    ioError = error == 0 ? IoError::AccessDenied : stdError2ioError(error);
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOG_DEBUG(logger(), "Item does not exist anymore - " << formatSyncPath(path));
    } else {
        LOG_DEBUG(logger(), "Failed to open file - " << formatSyncPath(path));
    }
    return isExpectedError(ioError);
}

// Turns the outcome into an ExitInfo: Success gives Ok, AccessDenied gives FileAccessError, and a
// missing item gives NotFound. Anything else, such as IsADirectory for a folder, gives SystemError
// with an Unknown cause and a warning.
ExitInfo IoHelper::openFile(const SyncPath &path, std::ifstream &file, int timeOut) {
    IoError ioError = IoError::Success;
    (void)openFile(path, file, ioError, timeOut); // ioError carries the outcome
    switch (ioError) {
        case IoError::Success:
            return {ExitCode::Ok, ExitCause::Unknown};
        case IoError::AccessDenied:
            return {ExitCode::SystemError, ExitCause::FileAccessError};
        case IoError::NoSuchFileOrDirectory:
            return {ExitCode::SystemError, ExitCause::NotFound};
        default:
            LOG_WARN(logger(), "Unexpected read error for " << formatIoError(path, ioError));
            return {ExitCode::SystemError, ExitCause::Unknown};
    }
}

// Unlike openFile, every failure returns false, including a missing or refused item. O_NONBLOCK
// keeps the open from waiting on a FIFO that has no writer.
bool IoHelper::checkIfFileCanBeOpened(const SyncPath &path, IoError &ioError) {
    ioError = IoError::Success;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ioError = stdError2ioError(errno);
        return false;
    }
    struct stat st {};
    const bool statOk = fstat(fd, &st) == 0;
    // The descriptor is closed before the mode checks, so it is released on every path that
    // follows.
    close(fd);
    if (!statOk) {
        ioError = IoError::Unknown;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        ioError = IoError::IsADirectory;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ioError = IoError::InvalidArgument; // FIFOs, sockets and devices are no files
        return false;
    }
    return true;
}

} // namespace ZYN
