#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/fileappender.h>

#include <ctime>
#include <mutex>

namespace ZYN {

// Rolling file appender with its own size limit, gzip-compressed backups ("<file>.<n>.gz", 1 the
// newest) and a pass over the log directory that compresses earlier runs' logs and purges old ones.
// Every secret of the process's secret set is masked in the lines it writes.
class CustomRollingFileAppender : public log4cplus::RollingFileAppender {
    public:
        CustomRollingFileAppender(const SyncPath &filePath, int64_t maxFileSize, int maxBackupIndex, bool immediateFlush = true,
                                  bool createDirs = true);

        // Age in seconds beyond which the directory pass deletes an old log file; 0 or less: never.
        void setExpire(int32_t expire);
        int32_t expire() const;
        int64_t getMaxFileSize() const { return _maxFileSize; }

        // One pass over the log directory. Files of the running log (their names contain its stem)
        // are never compressed nor deleted.
        void processOldLogs();

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent &event) override;

    private:
        void appendLine(const log4cplus::spi::InternalLoggingEvent &event);
        void rollover();
        void shiftBackups();
        void reopen(std::ios_base::openmode mode);
        static void renameFile(const std::string &source, const std::string &target);

        int32_t _expire = 0;
        int64_t _maxFileSize = 0;
        std::time_t _nextPass = 0; // time of the next purge pass once an expiry is set
        mutable std::mutex _passMutex;
};

} // namespace ZYN
