/*
 * A log4cplus rolling file appender that masks secrets in every message and rolls over at its own
 * size limit. Rolled files become numbered .gz backups. Once a day it also purges expired files in
 * the log directory and compresses the rest. Each line goes from append to the masking step, then
 * to appendLine. appendLine may first run a purge pass, then checks the size, writes through the
 * base, and checks the size again. _passMutex guards the expiry and next-pass time and also keeps
 * purge passes from overlapping. Rollover uses the base's lock file to coordinate with other
 * writers.
 */
#include "customrollingfileappender.h"

#include "libcommon/utility/commonutility.h"
#include "platform/secretset.h"

#include <log4cplus/helpers/fileinfo.h>
#include <log4cplus/helpers/lockfile.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/spi/loggingevent.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

namespace ZYN {

namespace {

// 86400 seconds: one day between purge passes.
constexpr std::time_t passInterval = 24 * 3600;
// The application name that marks a file of ours in the log directory.
constexpr const char *appNameMark = "Zyndro";

// The result is ignored; a missing file is fine.
void removeQuietly(const std::string &path) {
    std::remove(path.c_str());
}

// The same event with another message; the message is the library's protected field.
class MaskedLoggingEvent : public log4cplus::spi::InternalLoggingEvent {
    public:
        // Copies every field of the event, then replaces only the message.
        MaskedLoggingEvent(const log4cplus::spi::InternalLoggingEvent &event, std::string maskedMessage) :
            log4cplus::spi::InternalLoggingEvent(event) {
            message = std::move(maskedMessage);
        }
};

} // namespace

CustomRollingFileAppender::CustomRollingFileAppender(const SyncPath &filePath, int64_t maxFileSize, int maxBackupIndex,
                                                     bool immediateFlush, bool createDirs) :
    // The base never rolls over by itself: this class applies its own limit.
    log4cplus::RollingFileAppender(filePath.native(), std::numeric_limits<int32_t>::max(), maxBackupIndex, immediateFlush,
                                   createDirs),
    _maxFileSize(maxFileSize) {
    // Makes appendLine seek to the file's end before each write, and makes rollover lock lockFile
    // whenever one exists.
    useLockFile = true;
}

// Resetting _nextPass to 0 makes the next line run a pass under the new expiry.
void CustomRollingFileAppender::setExpire(int32_t expire) {
    std::scoped_lock lock(_passMutex);
    _expire = expire;
    _nextPass = 0;
}

int32_t CustomRollingFileAppender::expire() const {
    std::scoped_lock lock(_passMutex);
    return _expire;
}

// When mask reports that it changed something, a masked copy is written; otherwise the original
// event is written.
void CustomRollingFileAppender::append(const log4cplus::spi::InternalLoggingEvent &event) {
    // Whatever logger wrote it, no secret the process holds reaches the file.
    std::string maskedMessage;
    if (platform::SecretSet::instance().mask(event.getMessage(), maskedMessage)) {
        appendLine(MaskedLoggingEvent(event, std::move(maskedMessage)));
    } else {
        appendLine(event);
    }
}

void CustomRollingFileAppender::appendLine(const log4cplus::spi::InternalLoggingEvent &event) {
    // A long-running server purges once a day as well, not only at start-up.
    bool runPass = false;
    {
        std::scoped_lock lock(_passMutex);
        const std::time_t now = std::time(nullptr);
        // An expiry of 0 or less disables passes. Example: now=1000 sets _nextPass to 87400.
        if (_expire > 0 && now >= _nextPass) {
            _nextPass = now + passInterval;
            runPass = true;
        }
    }
    // Called after the lock is released, because processOldLogs takes _passMutex with try_to_lock
    // and would skip its pass if the lock were still held.
    if (runPass) processOldLogs();

    // Seeks to the end because another process may have appended meanwhile.
    if (useLockFile) out.seekp(0, std::ios_base::end);
    // Checked before and after the write. Example: with a limit of 1000, a file at 990 and a
    // 20-byte line reaches 1010, so it rolls right after this line.
    if (out.tellp() > _maxFileSize) rollover();

    try {
        log4cplus::RollingFileAppender::append(event);
    } catch (...) {
        // A throwing write drops this line and skips the second size check.
        return;
    }

    if (out.tellp() > _maxFileSize) rollover();
}

void CustomRollingFileAppender::rollover() {
    auto &logLog = log4cplus::helpers::getLogLog();

    // Closed before the file is renamed; reopen opens it again.
    out.close();
    out.clear();

    // The guard unlocks when rollover returns.
    log4cplus::helpers::LockFileGuard guard;
    if (useLockFile && lockFile) {
        try {
            guard.attach_and_lock(*lockFile);
        } catch (const std::runtime_error &) {
            // If the lock cannot be taken, this rollover is abandoned.
            return;
        }

        // Another process may have rolled the file over already.
        log4cplus::helpers::FileInfo fileInfo;
        // The file is missing or already below the limit, so another process has rolled it.
        // Writing continues in append mode.
        if (log4cplus::helpers::getFileInfo(&fileInfo, filename) == -1 || fileInfo.size < _maxFileSize) {
            reopen(std::ios_base::out | std::ios_base::ate | std::ios_base::app);
            return;
        }
    }

    // Without backups the file is only truncated on reopen, and its content is lost.
    if (maxBackupIndex < 1) {
        logLog.debug(filename + " has no backups specified");
    } else {
        // Shifting first leaves the name .1.gz free for this rollover.
        shiftBackups();

        const std::string rolled = filename + ".1";
        const std::string compressed = rolled + ".gz";
        removeQuietly(rolled); // a stale one from a failed compression
        logLog.debug("Renaming file " + filename + " to " + rolled);
        renameFile(filename, rolled);

        std::error_code ec;
        const bool exists = std::filesystem::exists(compressed, ec);
        if (ec) {
            logLog.debug(filename + " failed to check if path exists");
        } else {
            if (exists) removeQuietly(compressed);
            // On failure the partial .gz is removed and the plain .1 is kept.
            if (CommonUtility::compressFile(rolled, compressed)) {
                removeQuietly(rolled);
            } else {
                removeQuietly(compressed);
            }
        }
    }

    // Truncates, so the active file starts empty.
    reopen(std::ios_base::out | std::ios_base::trunc);
}

void CustomRollingFileAppender::shiftBackups() {
    // Example with maxBackupIndex 3: log.3.gz is removed, .2.gz becomes .3.gz, and .1.gz becomes
    // .2.gz.
    const auto backupName = [this](int index) { return filename + "." + std::to_string(index) + ".gz"; };
    removeQuietly(backupName(maxBackupIndex));
    for (int i = maxBackupIndex; i > 1; --i) {
        const std::string target = backupName(i);
        removeQuietly(target);
        renameFile(backupName(i - 1), target);
    }
}

// Opening problems are reported through LogLog, not by an exception.
void CustomRollingFileAppender::reopen(std::ios_base::openmode mode) {
    open(mode);
    if (!out.good()) log4cplus::helpers::getLogLog().error("Failed to open file " + filename);
}

void CustomRollingFileAppender::renameFile(const std::string &source, const std::string &target) {
    auto &logLog = log4cplus::helpers::getLogLog();
    if (std::rename(source.c_str(), target.c_str()) == 0) {
        logLog.debug("Renamed file " + source + " to " + target);
        return;
    }
    const int error = errno;
    // ENOENT is expected: a backup in the chain may not exist yet.
    if (error != ENOENT) {
        logLog.error("Failed to rename file from " + source + " to " + target + "; error " + std::to_string(error));
    }
}

void CustomRollingFileAppender::processOldLogs() {
    // If another thread holds _passMutex, this pass is skipped. Holding it for the whole pass
    // makes setExpire and appendLine's check wait until it ends.
    std::unique_lock passLock(_passMutex, std::try_to_lock);
    if (!passLock.owns_lock()) return; // a pass is already running

    const SyncPath activePath(filename);
    const SyncPath directory = activePath.parent_path();
    // Example: for ".../Zyndro_123.log" the stem is "Zyndro_123", and every file whose name
    // contains it is left alone.
    const std::string activeStem = activePath.stem().native();
    const std::time_t now = std::time(nullptr);

    std::error_code ec;
    // A directory error ends the loop silently.
    std::filesystem::directory_iterator it(directory, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().native();
        const std::string name = it->path().filename().native();

        struct stat fileStat {};
        // lstat does not follow links, so symlinks, directories and other non-regular files are
        // skipped.
        if (::lstat(path.c_str(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode)) continue;
        // The running log, its transient ".1" and its backups belong to this run. Names only: the
        // log folder's own name carries the application name too.
        if (name.find(activeStem) != std::string::npos) continue;

        // Example with _expire 3600: a file whose name holds the application name and was last
        // modified over an hour ago is deleted.
        if (_expire >= 1 && name.find(appNameMark) != std::string::npos && fileStat.st_mtime + _expire < now) {
            removeQuietly(path);
            continue;
        }

        // Any other file not named .gz is compressed, even one without the application name.
        if (name.find(".gz") == std::string::npos) {
            const std::string compressed = path + ".gz";
            if (CommonUtility::compressFile(path, compressed)) {
                removeQuietly(path);
            } else {
                removeQuietly(compressed);
            }
        }
    }
}

} // namespace ZYN
