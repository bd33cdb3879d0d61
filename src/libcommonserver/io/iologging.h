/*
 * Builds the quoted key='value' fragments that the file-system layer puts in its log lines, from a
 * path and, when given, an error.
 */
#pragma once

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <string>
#include <system_error>

// Texts of the file-system layer's log lines.
namespace ZYN::io {

inline std::string formatSyncPath(const SyncPath &path) {
    return "path='" + path.native() + "'";
}

inline std::string formatIoError(const SyncPath &path, IoError ioError) {
    return "path='" + path.native() + "', err='" + IoHelper::ioError2StdString(ioError) + "'";
}

inline std::string formatPathStdError(const SyncPath &path, const std::error_code &ec) {
    // The numeric value follows the message, so a code of 13 gives err='<message> (code: 13)'.
    return "path='" + path.native() + "', err='" + ec.message() + " (code: " + std::to_string(ec.value()) + ")'";
}

} // namespace ZYN::io
