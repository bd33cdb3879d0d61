#pragma once

// Log and error texts: paths, names, IoError and system errors, in the forms that every layer writes.
#include "libcommon/utility/types.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

class QString;

namespace ZYN {

// The readable text of an IoError; a value outside the enumeration reads "Unknown error".
std::string ioError2StdString(IoError ioError) noexcept;

SyncName formatSyncPath(const SyncPath &path); // path='<path>'
SyncName formatPath(const QString &path);
SyncName quotedSyncName(const SyncName &name); // '<name>'
SyncName formatSyncName(const SyncName &name); // name='<name>'
SyncName formatIoErrorText(IoError ioError);
SyncName formatIoError(const SyncPath &path, IoError ioError); // path='<path>', err='<text>'
SyncName formatIoError(const QString &path, IoError ioError);
SyncName formatStdError(const std::error_code &ec); // <message> (code: <value>)
SyncName formatPathStdError(const SyncPath &path, const std::error_code &ec);
SyncName formatSystemError(const std::filesystem::filesystem_error &error);
SyncName formatErrno(const SyncPath &path, long cError); // path='<path>', errno=<n>
SyncName formatErrno(const QString &path, long cError);
// "(<code>) - <system text of the error number>".
SyncName winErrorMessage(uint32_t errorCode);
SyncName formatDbValue(const dbtype &value);

} // namespace ZYN
