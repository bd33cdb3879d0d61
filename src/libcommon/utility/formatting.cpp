// Log and error texts: paths, names, IoError and system errors.
#include "libcommon/utility/formatting.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace ZYN {

// Gives a sentence-style text for each IoError, unlike toString(IoError) in types.cpp, which gives
// the enumerator name. AccessDenied reads "Access denied" here.
std::string ioError2StdString(IoError ioError) noexcept {
    switch (ioError) {
        case IoError::Success:
            return "Success";
        case IoError::AccessDenied:
            return "Access denied";
        case IoError::AttrNotFound:
            return "Attribute not found";
        case IoError::DirectoryExists:
            return "Directory exists";
        case IoError::DiskFull:
            return "Disk full";
        case IoError::FileExists:
            return "File exists";
        case IoError::FileNameTooLong:
            return "File name too long";
        case IoError::InvalidArgument:
            return "Invalid argument";
        case IoError::InvalidDirectoryIterator:
            return "Invalid directory iterator";
        case IoError::InvalidFileName:
            return "Invalid file name";
        case IoError::IsADirectory:
            return "Is a directory";
        case IoError::IsAFile:
            return "Is a file";
        case IoError::MaxDepthExceeded:
            return "Max depth exceeded";
        case IoError::NoSuchFileOrDirectory:
            return "No such file or directory";
        case IoError::ResultOutOfRange:
            return "Result out of range";
        case IoError::CrossDeviceLink:
            return "Cross-device link";
        case IoError::FileOrDirectoryCorrupted:
            return "File or directory corrupted";
        case IoError::Unknown:
            return "Unknown error";
    }
    // A value read from outside (a database, a peer) may lie outside the enumeration.
    return "Unknown error";
}

SyncName formatSyncPath(const SyncPath &path) {
    // The native path goes inside single quotes with no escaping, so a quote in the name shows as
    // is, as in path='a'b'.
    return "path='" + path.native() + "'";
}

SyncName formatPath(const QString &path) {
    // toStdString yields UTF-8, which matches SyncName on this platform.
    return formatSyncPath(SyncPath(path.toStdString()));
}

SyncName quotedSyncName(const SyncName &name) {
    return "'" + name + "'";
}

SyncName formatSyncName(const SyncName &name) {
    return "name=" + quotedSyncName(name);
}

SyncName formatIoErrorText(IoError ioError) {
    return ioError2StdString(ioError);
}

SyncName formatIoError(const SyncPath &path, IoError ioError) {
    // For /tmp/x and DiskFull this gives path='/tmp/x', err='Disk full'.
    return formatSyncPath(path) + ", err='" + formatIoErrorText(ioError) + "'";
}

SyncName formatIoError(const QString &path, IoError ioError) {
    return formatIoError(SyncPath(path.toStdString()), ioError);
}

SyncName formatStdError(const std::error_code &ec) {
    // The numeric value is kept beside the message. For a generic-category code 2 this reads like
    // "No such file or directory (code: 2)".
    return ec.message() + " (code: " + std::to_string(ec.value()) + ")";
}

SyncName formatPathStdError(const SyncPath &path, const std::error_code &ec) {
    return formatSyncPath(path) + ", err='" + formatStdError(ec) + "'";
}

SyncName formatSystemError(const std::filesystem::filesystem_error &error) {
    std::ostringstream stream;
    // Streaming an error_code writes its category name and value as category:value; what() then
    // adds the library's own description.
    stream << "code=" << error.code() << ", error=" << error.what();
    return stream.str();
}

SyncName formatErrno(const SyncPath &path, long cError) {
    // Only the number is written, with no text for it: formatErrno(p, 13) gives path='p',
    // errno=13.
    return formatSyncPath(path) + ", errno=" + std::to_string(cError);
}

SyncName formatErrno(const QString &path, long cError) {
    return formatErrno(SyncPath(path.toStdString()), cError);
}

// The code is passed to strerror_r as a system error number, so 2 gives "(2) - " followed by that
// number's system text.
SyncName winErrorMessage(uint32_t errorCode) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(static_cast<int>(errorCode), buffer, sizeof(buffer));
    // A null result becomes an empty text instead of being appended.
    return "(" + std::to_string(errorCode) + ") - " + (text ? text : "");
}

SyncName formatDbValue(const dbtype &value) {
    // Each alternative of dbtype has a branch chosen at compile time. Monostate prints NULL,
    // integers print in decimal, strings print as they are, and a blob prints as an empty text.
    return std::visit(
            [](const auto &held) -> SyncName {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return "NULL";
                } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
                    return std::to_string(held);
                } else if constexpr (std::is_same_v<T, double>) {
                    char buffer[64];
                    // "%f" always writes six decimals, so 2.5 gives 2.500000. A value whose form
                    // needs more than 63 characters, such as 1e100, is cut short by snprintf.
                    std::snprintf(buffer, sizeof(buffer), "%f", held);
                    return buffer;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return held;
                } else {
                    return SyncName(); // blobs are not printed
                }
            },
            value);
}

} // namespace ZYN
