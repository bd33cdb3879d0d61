// Server error texts, classifiers and the logger of Utility.
#include "utility.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

namespace ZYN {

std::string Utility::formatRequest(const Poco::URI &uri, const std::string &code, const std::string &description) {
    return uri.toString() + " : " + code + " - " + description;
}

// Builds the text piece by piece. The error text and the encoding are added only when non-empty.
// Content type and reason are always added, even when blank. For example, empty text, "text/html",
// "Bad Gateway" and no Content-Encoding header give "Error in reply, content type: text/html,
// reason: Bad Gateway".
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
    // The same message goes to Sentry as a warning and to the given logger. The log line is
    // prefixed with the title.
    sentry::Handler::captureMessage(SentryLevel::Warning, errorTitle, message);
    LOG_WARN(logger, errorTitle << ": " << message);
}

ExitCause Utility::exitCauseFromInaccessibleSyncDirectory(const SyncPath &path, const SourceLocation &location) {
    bool isMounted = false;
    IoError ioError = IoError::Unknown;
    // A failed mount check, or one that reports any IoError other than Success, cannot tell a
    // missing disk from an access problem, so it falls back to an access error.
    if (!IoHelper::isDiskMounted(path, isMounted, ioError) || ioError != IoError::Success) {
        LOGW_WARN(logger(), "Error in IoHelper::isDiskMounted: " << formatIoError(path, ioError));
        return ExitCause::SyncDirAccessError;
    }
    if (!isMounted) {
        LOGW_INFO(logger(), location.toString() << " Disk is not mounted for " << formatSyncPath(path));
        return ExitCause::SyncDirDiskMissing;
    }
    // The disk is mounted, so the directory is there but cannot be reached.
    return ExitCause::SyncDirAccessError;
}

bool Utility::isHttpServerError(int status) {
    // Covers 500 to 508, 510 and 511, so 503 gives true while 509 and 512 give false.
    return (status >= 500 && status <= 508) || status == 510 || status == 511;
}

bool Utility::isToleratedVfsStartFailure(const ExitInfo &) {
    return false;
}

std::string Utility::errId(const std::string &fileName, int line) {
    const std::string stem = SyncPath(fileName).stem().native();
    // Takes the stem of the file name, uppercases at most its first three characters, and appends
    // the line. For example, "/src/jobs/upload.cpp" with 42 gives "UPL:42". A short stem is kept
    // whole: "io.cpp" with 7 gives "IO:7".
    return CommonUtility::toUpper(stem.substr(0, 3)) + ":" + std::to_string(line);
}

log4cplus::Logger Utility::logger() {
    // Falls back to a log4cplus logger named "Utility" while no Log instance exists, so the
    // helpers can log before the main logger is set up.
    if (const auto log = Log::instance()) return log->getLogger();
    return log4cplus::Logger::getInstance("Utility");
}

} // namespace ZYN
