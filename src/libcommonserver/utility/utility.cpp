// Log and error texts, classifiers and the logger of Utility.
#include "utility.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace ZYN {

namespace {

SyncName pathText(const SyncPath &path) {
    return "path='" + path.native() + "'";
}

} // namespace

SyncName Utility::formatSyncPath(const SyncPath &path) {
    return pathText(path);
}

SyncName Utility::formatPath(const QString &path) {
    return formatSyncPath(SyncPath(path.toStdString()));
}

SyncName Utility::quotedSyncName(const SyncName &name) {
    return "'" + name + "'";
}

SyncName Utility::formatSyncName(const SyncName &name) {
    return "name=" + quotedSyncName(name);
}

SyncName Utility::formatIoErrorText(IoError ioError) {
    return IoHelper::ioError2StdString(ioError);
}

SyncName Utility::formatIoError(const SyncPath &path, IoError ioError) {
    return pathText(path) + ", err='" + formatIoErrorText(ioError) + "'";
}

SyncName Utility::formatIoError(const QString &path, IoError ioError) {
    return formatIoError(SyncPath(path.toStdString()), ioError);
}

SyncName Utility::formatStdError(const std::error_code &ec) {
    return ec.message() + " (code: " + std::to_string(ec.value()) + ")";
}

SyncName Utility::formatPathStdError(const SyncPath &path, const std::error_code &ec) {
    return pathText(path) + ", err='" + formatStdError(ec) + "'";
}

SyncName Utility::formatSystemError(const std::filesystem::filesystem_error &error) {
    std::ostringstream stream;
    stream << "code=" << error.code() << ", error=" << error.what();
    return stream.str();
}

SyncName Utility::formatErrno(const SyncPath &path, long cError) {
    return pathText(path) + ", errno=" + std::to_string(cError);
}

SyncName Utility::formatErrno(const QString &path, long cError) {
    return formatErrno(SyncPath(path.toStdString()), cError);
}

SyncName Utility::winErrorMessage(uint32_t errorCode) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(static_cast<int>(errorCode), buffer, sizeof(buffer));
    return "(" + std::to_string(errorCode) + ") - " + (text ? text : "");
}

SyncName Utility::formatDbValue(const dbtype &value) {
    return std::visit(
            [](const auto &held) -> SyncName {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return "NULL";
                } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
                    return std::to_string(held);
                } else if constexpr (std::is_same_v<T, double>) {
                    char buffer[64];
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

std::string Utility::formatRequest(const Poco::URI &uri, const std::string &code, const std::string &description) {
    return uri.toString() + " : " + code + " - " + description;
}

std::string Utility::formatGenericServerError(const std::string &text, const Poco::Net::HTTPResponse &response) {
    std::string message = "Error in reply";
    if (!text.empty()) message += ", error: " + text;
    message += ", content type: " + response.getContentType();
    message += ", reason: " + response.getReason();
    const std::string encoding = response.get("Content-Encoding", "");
    if (!encoding.empty()) message += ", encoding: " + encoding;
    return message;
}

void Utility::logGenericServerError(const log4cplus::Logger &logger, const std::string &errorTitle, const std::string &text,
                                    const Poco::Net::HTTPResponse &response) {
    const std::string message = formatGenericServerError(text, response);
    sentry::Handler::captureMessage(SentryLevel::Warning, errorTitle, message);
    LOG_WARN(logger, errorTitle << ": " << message);
}

ExitCause Utility::exitCauseFromInaccessibleSyncDirectory(const SyncPath &path, const SourceLocation &location) {
    bool isMounted = false;
    IoError ioError = IoError::Unknown;
    if (!IoHelper::isDiskMounted(path, isMounted, ioError) || ioError != IoError::Success) {
        LOGW_WARN(logger(), "Error in IoHelper::isDiskMounted: " << formatIoError(path, ioError));
        return ExitCause::SyncDirAccessError;
    }
    if (!isMounted) {
        LOGW_INFO(logger(), location.toString() << " Disk is not mounted for " << formatSyncPath(path));
        return ExitCause::SyncDirDiskMissing;
    }
    return ExitCause::SyncDirAccessError;
}

bool Utility::isHttpServerError(int status) {
    return (status >= 500 && status <= 508) || status == 510 || status == 511;
}

bool Utility::isToleratedVfsStartFailure(const ExitInfo &) {
    return false;
}

std::string Utility::errId(const std::string &fileName, int line) {
    const std::string stem = SyncPath(fileName).stem().native();
    return CommonUtility::toUpper(stem.substr(0, 3)) + ":" + std::to_string(line);
}

log4cplus::Logger Utility::logger() {
    if (const auto log = Log::instance()) return log->getLogger();
    return log4cplus::Logger::getInstance("Utility");
}

} // namespace ZYN
