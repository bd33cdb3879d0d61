/*
 * Implements the non-template inserters of the log macros' message builder and the process-wide
 * Log that owns logger "Main" and its rolling file appender. A macro first asks wants() whether
 * anyone takes the statement, then builds the text in a CustomLogStream and hands it to write(),
 * which records a breadcrumb, sends an event for fatal lines and writes the line if the logger's
 * level allows it. instance() creates the Log once and runs the appender's directory pass.
 * configure() later sets the level and the purge expiry.
 */
#include "log.h"

#include "customrollingfileappender.h"
#include "libcommon/log/sentry/handler.h"
#include "platform/crashreport/crashreport.h"

#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>

#include <cstring>

namespace ZYN {

std::shared_ptr<Log> Log::_instance;

namespace {

// Wide text is converted through QString, which yields UTF-8 bytes.
std::string toUtf8(const std::wstring &text) {
    return QString::fromStdWString(text).toStdString();
}

// Each level maps to the word of the highest threshold it reaches, so a level between WARN and
// ERROR becomes "warning".
std::string breadcrumbWord(log4cplus::LogLevel level) {
    if (level >= log4cplus::FATAL_LOG_LEVEL) return "fatal";
    if (level >= log4cplus::ERROR_LOG_LEVEL) return "error";
    if (level >= log4cplus::WARN_LOG_LEVEL) return "warning";
    if (level >= log4cplus::INFO_LOG_LEVEL) return "info";
    return "debug";
}

} // namespace

CustomLogStream &CustomLogStream::operator<<(const ExitInfo &value) {
    _stream << toStringWithCode(value);
    return *this;
}

// native() writes the path unquoted, whereas std::filesystem::path's own inserter would quote it.
CustomLogStream &CustomLogStream::operator<<(const std::filesystem::path &value) {
    _stream << value.native();
    return *this;
}

// A null pointer writes nothing instead of crashing the stream.
CustomLogStream &CustomLogStream::operator<<(const wchar_t *value) {
    if (value) _stream << toUtf8(value);
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(const std::wstring &value) {
    _stream << toUtf8(value);
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(std::wstring_view value) {
    _stream << toUtf8(std::wstring(value));
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(wchar_t value) {
    _stream << toUtf8(std::wstring(1, value));
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(const QString &value) {
    _stream << value.toStdString();
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(std::ostream &(*manipulator)(std::ostream &)) {
    _stream << manipulator;
    return *this;
}

CustomLogStream &CustomLogStream::operator<<(std::ios_base &(*manipulator)(std::ios_base &)) {
    _stream << manipulator;
    return *this;
}

Log::Log(const SyncPath &filePath) : _logger(log4cplus::Logger::getInstance(loggerName)), _filePath(filePath) {
    auto *appender = new CustomRollingFileAppender(filePath, maxLogFileSize, maxBackupIndex, true, true);
    // The shared pointer takes ownership before setName and setLayout, so the appender is freed if
    // either throws.
    log4cplus::SharedAppenderPtr shared(appender);
    appender->setName(appenderName);
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(layoutPattern));
    _logger.setLogLevel(log4cplus::ALL_LOG_LEVEL);
    _logger.addAppender(shared);
    // The raw pointer stays valid because the logger holds the shared reference. instance() uses
    // it to start the directory pass.
    _appender = appender;

    LOG_INFO(_logger, "Logger initialization done");
}

Log::~Log() {
    try {
        _logger.removeAllAppenders();
        log4cplus::Logger::shutdown();
    } catch (...) {}
}

std::shared_ptr<Log> Log::instance(const SyncPath &filePath) {
    if (_instance) return _instance;
    if (filePath.empty()) return nullptr;

    try {
        std::shared_ptr<Log> log(new Log(filePath));
        // _instance is set before the pass, so code logging during it gets this Log. If the pass
        // throws, the catch clears _instance again.
        _instance = log;
        log->_appender->processOldLogs();
        return log;
    } catch (...) {
        _instance.reset();
        return nullptr;
    }
}

bool Log::configure(bool useLog, LogLevel logLevel, bool purgeOldLogs) {
    if (!useLog) {
        _logger.setLogLevel(log4cplus::OFF_LOG_LEVEL);
    } else if (toInt(logLevel) >= toInt(LogLevel::Debug) && toInt(logLevel) <= toInt(LogLevel::Fatal)) {
        // A level numbered n becomes log4cplus level (n+1)*10000. For example, n = 1 gives 20000,
        // log4cplus INFO. A number outside Debug..Fatal leaves the current level unchanged.
        _logger.setLogLevel((toInt(logLevel) + 1) * 10000);
    }

    const auto appender = _logger.getAppender(appenderName);
    if (auto *rolling = dynamic_cast<CustomRollingFileAppender *>(appender.get())) {
        // The start-up pass ran before any expiry was known: the appender purges on the next
        // statement once one is set, then daily.
        rolling->setExpire(purgeOldLogs ? purgeExpirySeconds : 0);
    }
    // The result is always true.
    return true;
}

log4cplus::Logger Log::mainLogger() {
    return log4cplus::Logger::getInstance(loggerName);
}

const char *Log::baseFileName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    // For "src/a\\b.cpp" the backslash is last, giving "b.cpp". With no separator at all, the
    // whole path is returned.
    const char *last = slash > backslash ? slash : backslash;
    return last ? last + 1 : path;
}

bool Log::wants(const log4cplus::Logger &logger, log4cplus::LogLevel level) {
    // Breadcrumbs are kept whatever the line's level, so a kept trail makes every statement count.
    return level >= log4cplus::FATAL_LOG_LEVEL || crashreport::keepsBreadcrumbs() || logger.isEnabledFor(level);
}

void Log::write(const log4cplus::Logger &logger, log4cplus::LogLevel level, const std::string &message, const char *file,
                int line, const char *function) {
    // Every statement that reaches here leaves a breadcrumb, even when its line is filtered out
    // below.
    crashreport::addBreadcrumb(message, breadcrumbWord(level));
    if (level >= log4cplus::FATAL_LOG_LEVEL) {
        sentry::Handler::captureMessage(SentryLevel::Fatal, "Log fatal error", message);
    }
    // The level is checked here, so forcedLog, which skips the logger's own level test, writes
    // only enabled lines.
    if (logger.isEnabledFor(level)) logger.forcedLog(level, message, file, line, function);
}

} // namespace ZYN
