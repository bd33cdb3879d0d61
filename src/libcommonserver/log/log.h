#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QString>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace ZYN {

// Message builder of the log macros. Text is UTF-8 throughout; wide text is converted.
// Shared enumerations and ExitInfo are written as "Name(number)"; paths unquoted.
class CustomLogStream {
    public:
        template<class T>
        CustomLogStream &operator<<(const T &value) {
            _stream << value;
            return *this;
        }

        template<class E>
        requires std::is_enum_v<E> && requires(E e) { toString(e); }
        CustomLogStream &operator<<(const E &value) {
            _stream << toStringWithCode(value);
            return *this;
        }

        CustomLogStream &operator<<(const ExitInfo &value);
        CustomLogStream &operator<<(const std::filesystem::path &value);
        CustomLogStream &operator<<(const wchar_t *value);
        CustomLogStream &operator<<(const std::wstring &value);
        CustomLogStream &operator<<(std::wstring_view value);
        CustomLogStream &operator<<(wchar_t value);
        CustomLogStream &operator<<(const QString &value);
        CustomLogStream &operator<<(std::ostream &(*manipulator)(std::ostream &));
        CustomLogStream &operator<<(std::ios_base &(*manipulator)(std::ios_base &));

        std::string str() const { return _stream.str(); }

    private:
        std::ostringstream _stream;
};

// The "wide" stream of the wide macros. Names and paths are UTF-8 here, so it is the same builder.
class CustomLogWStream : public CustomLogStream {};

class CustomRollingFileAppender;

// The process-wide server log: the logger "Main" writing to one rolling file.
class Log {
    public:
        static constexpr const char *loggerName = "Main";
        static constexpr const char *appenderName = "RollingFileAppender";
        static constexpr const char *layoutPattern = "%D{%Y-%m-%d %H:%M:%S:%q} [%-0.-1p] (%t) %b:%L - %m%n";
        static constexpr int64_t maxLogFileSize = 500LL * 1024 * 1024;
        static constexpr int maxBackupIndex = 4;
        static constexpr int32_t purgeExpirySeconds = 7 * 24 * 3600;

        // Creates the log on first call with a path; later calls return it whatever they are given.
        // An empty pointer means no log yet (no path) or a failed creation.
        static std::shared_ptr<Log> instance(const SyncPath &filePath = SyncPath());
        ~Log();
        Log(const Log &) = delete;
        Log &operator=(const Log &) = delete;

        log4cplus::Logger getLogger() const { return _logger; }
        const SyncPath &getLogFilePath() const { return _filePath; }
        bool configure(bool useLog, LogLevel logLevel, bool purgeOldLogs);

        // The library's logger "Main"; usable before the Log exists (it then writes nowhere).
        static log4cplus::Logger mainLogger();
        // The part of a source path after its last separator.
        static const char *baseFileName(const char *path);

        // Whether a statement at this level has any taker: its line, a kept breadcrumb or (fatal) the
        // event. The macros test it first so that a statement nobody takes builds no message.
        static bool wants(const log4cplus::Logger &logger, log4cplus::LogLevel level);

        // The common end of every log macro: breadcrumb, fatal event, then the line if enabled.
        static void write(const log4cplus::Logger &logger, log4cplus::LogLevel level, const std::string &message,
                          const char *file, int line, const char *function);

    private:
        explicit Log(const SyncPath &filePath);

        log4cplus::Logger _logger;
        SyncPath _filePath;
        CustomRollingFileAppender *_appender = nullptr; // owned by the library

        static std::shared_ptr<Log> _instance;
};

} // namespace ZYN

#define ZYN_LOG_STATEMENT(streamType, logger, level, message)                                                                    \
    do {                                                                                                                         \
        const log4cplus::Logger &zynLogLogger_ = (logger);                                                                       \
        if (::ZYN::Log::wants(zynLogLogger_, (level))) {                                                                         \
            streamType zynLogStream_;                                                                                            \
            zynLogStream_ << message;                                                                                            \
            ::ZYN::Log::write(zynLogLogger_, (level), zynLogStream_.str(), __FILE__, __LINE__, LOG4CPLUS_MACRO_FUNCTION());      \
        }                                                                                                                        \
    } while (false)

#define LOG_DEBUG(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogStream, logger, log4cplus::DEBUG_LOG_LEVEL, message)
#define LOG_INFO(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogStream, logger, log4cplus::INFO_LOG_LEVEL, message)
#define LOG_WARN(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogStream, logger, log4cplus::WARN_LOG_LEVEL, message)
#define LOG_ERROR(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogStream, logger, log4cplus::ERROR_LOG_LEVEL, message)
#define LOG_FATAL(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogStream, logger, log4cplus::FATAL_LOG_LEVEL, message)

#define LOGW_DEBUG(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogWStream, logger, log4cplus::DEBUG_LOG_LEVEL, message)
#define LOGW_INFO(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogWStream, logger, log4cplus::INFO_LOG_LEVEL, message)
#define LOGW_WARN(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogWStream, logger, log4cplus::WARN_LOG_LEVEL, message)
#define LOGW_ERROR(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogWStream, logger, log4cplus::ERROR_LOG_LEVEL, message)
#define LOGW_FATAL(logger, message) ZYN_LOG_STATEMENT(::ZYN::CustomLogWStream, logger, log4cplus::FATAL_LOG_LEVEL, message)

// A failed check is logged at fatal level (which also sends an event); execution goes on.
#define LOG_IF_FAIL(condition)                                                                                                   \
    do {                                                                                                                         \
        if (!(condition)) {                                                                                                      \
            LOG_FATAL(::ZYN::Log::mainLogger(), "Condition failure: \"" << #condition << "\" in file "                           \
                                                                        << ::ZYN::Log::baseFileName(__FILE__) << ", line "       \
                                                                        << __LINE__);                                            \
        }                                                                                                                        \
    } while (false)
