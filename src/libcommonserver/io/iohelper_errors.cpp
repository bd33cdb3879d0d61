// IoHelper: errno and std::error_code values as IoError, the logger and the last system error.
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <cerrno>
#include <cstring>

namespace ZYN {

// Turns an errno value into an IoError. Several values share one result: EPERM, EACCES, EROFS,
// EBUSY and ETXTBSY all become AccessDenied, so a caller cannot tell a read-only volume from a
// busy file. Any value not listed becomes Unknown. It never logs, so it works before the log
// exists.
IoError IoHelper::posixError2ioError(int error) noexcept {
    switch (error) {
        case 0:
            return IoError::Success;
        case EPERM:
        case EACCES:
        case EROFS:
        case EBUSY:
        case ETXTBSY:
            return IoError::AccessDenied;
        case ENOENT:
        case ENOTDIR:
        case ESRCH:
        case ENODEV:
            return IoError::NoSuchFileOrDirectory;
        case EEXIST:
            return IoError::FileExists;
        case EISDIR:
            return IoError::IsADirectory;
        case EINVAL:
            return IoError::InvalidArgument;
        case ENOSPC:
        case EDQUOT:
            return IoError::DiskFull;
        case ERANGE:
            return IoError::ResultOutOfRange;
        case ENAMETOOLONG:
            return IoError::FileNameTooLong;
        case EXDEV:
            return IoError::CrossDeviceLink;
        case EUCLEAN: // how ext4 and others report a corrupted structure
        case EBADMSG: // a bad checksum
            return IoError::FileOrDirectoryCorrupted;
        case ENODATA:
            return IoError::AttrNotFound;
        case EILSEQ:
            return IoError::InvalidFileName;
        default:
            return IoError::Unknown;
    }
}

// Same mapping, plus a warning with the strerror text for an unmapped value (Unknown), but only
// once a Log instance exists.
IoError IoHelper::stdError2ioError(int error) {
    const IoError ioError = posixError2ioError(error);
    if (ioError == IoError::Unknown && Log::instance()) {
        LOG_WARN(logger(), "Unhandled errno: (" << error << ") - " << std::strerror(error));
    }
    return ioError;
}

// Reads ec.value() as an errno number, whatever the code's category.
IoError IoHelper::stdError2ioError(const std::error_code &ec) {
    return stdError2ioError(ec.value());
}

// Missing items and refused access count as routine; many IoHelper methods return this value, so
// they report true with ioError still set to one of these two.
bool IoHelper::isExpectedError(IoError ioError) noexcept {
    return ioError == IoError::NoSuchFileOrDirectory || ioError == IoError::AccessDenied;
}

// Before the application log exists, falls back to a logger named "IoHelper"; the function-local
// static makes it once.
log4cplus::Logger IoHelper::logger() {
    if (const auto log = Log::instance()) return log->getLogger();
    static const log4cplus::Logger ownLogger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("IoHelper"));
    return ownLogger;
}

std::string IoHelper::lastErrorMessage() {
    // errno is copied first because building the string may allocate and change errno, which would
    // make the number and its text disagree.
    const int error = errno;
    return "(" + std::to_string(error) + ") - " + std::strerror(error);
}

} // namespace ZYN
