// IoHelper: the application folders (temporary, cache, log) and the cache folder of the process.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

constexpr const char *cacheDirectoryName = "Zyndro-cache";
constexpr const char *appTmpDirectoryName = "Zyndro-tmp";
constexpr const char *logDirectoryName = "Zyndro-logdir/";
constexpr const char *logArchiverDirectoryName = "Zyndro-logarchiverdir/";

SyncPath computeCacheDirectoryPath() {
    const std::string chosen = CommonUtility::envVarValue("ZYNDRO_CACHE_PATH");
    if (!chosen.empty()) return SyncPath(chosen) / cacheDirectoryName;
    const SyncPath path = CommonUtility::getAppCacheDir();
    return path.empty() ? SyncPath() : path.parent_path() / cacheDirectoryName;
}

// Creates the cache folder private to the user; when that fails or an existing one is not private, reports why
// and empties the path (no cache until a later try works): downloads pass through it.
void createCacheDirectory(SyncPath &path) {
    if (path.empty()) return;
    const std::string refusal = CommonUtility::privateDirRefusal(path, "cache folder");
    if (refusal.empty()) return;
    LOG_WARN(IoHelper::logger(), "Cache folder refused: " << refusal);
    sentry::Handler::captureMessage(SentryLevel::Error, "Failed to create Zyndro-cache", refusal);
    path.clear();
}

// The cache folder of the process. It is ours alone, so it is removed when the process ends.
struct CacheDirectory {
        CacheDirectory() : path(computeCacheDirectoryPath()) { createCacheDirectory(path); }
        ~CacheDirectory() {
            // No logging here: the log may already be gone at process exit.
            std::error_code ec;
            if (!path.empty() && path.filename() == cacheDirectoryName) fs::remove_all(path, ec);
        }

        std::mutex mutex;
        SyncPath path;
};

CacheDirectory &cacheDirectory() {
    static CacheDirectory record;
    return record;
}

} // namespace

SyncPath IoHelper::defaultTempDirectoryPath(std::error_code &ec) {
    ec.clear();
    std::string refusal;
    SyncPath path = CommonUtility::getTmpRootDir(refusal);
    if (path.empty()) {
        LOG_WARN(logger(), "Temporary folder refused: " << refusal);
        ec = std::make_error_code(std::errc::permission_denied);
    }
    return path;
}

bool IoHelper::tempDirectoryPath(SyncPath &path, IoError &ioError) {
    ioError = IoError::Success;
    std::error_code ec;
    if (!CommonUtility::envVarValue("ZYNDRO_TMP_PATH").empty()) {
        // A chosen folder gets the checks of the default one: it holds the logs too.
        std::string refusal;
        path = CommonUtility::getTmpRootDir(refusal);
        if (path.empty()) {
            LOG_WARN(logger(), "Temporary folder refused: " << refusal);
            ec = std::make_error_code(std::errc::permission_denied);
        }
    } else {
        path = _tempDirectoryPathFunction(ec);
    }
    ioError = stdError2ioError(ec);
    return ioError == IoError::Success;
}

bool IoHelper::appTmpDirectoryPath(SyncPath &path, IoError &ioError) {
    SyncPath tmp;
    if (!tempDirectoryPath(tmp, ioError)) return false;
    path = tmp / appTmpDirectoryName;
    std::error_code ec;
    fs::create_directory(path, ec);
    ioError = stdError2ioError(ec);
    return ioError == IoError::Success;
}

bool IoHelper::logDirectoryPath(SyncPath &path, IoError &ioError) {
    if (const auto log = Log::instance()) {
        const SyncPath filePath = log->getLogFilePath();
        if (filePath.empty()) {
            LOG_WARN(logger(), "Empty log file path");
            return false;
        }
        path = filePath.parent_path();
        return true;
    }
    SyncPath tmp;
    if (!tempDirectoryPath(tmp, ioError)) return false;
    path = tmp / logDirectoryName;
    return true;
}

bool IoHelper::logArchiverDirectoryPath(SyncPath &path, IoError &ioError) {
    SyncPath tmp;
    if (!tempDirectoryPath(tmp, ioError)) return false;
    path = tmp / logArchiverDirectoryName;
    return true;
}

bool IoHelper::cacheDirectoryPath(SyncPath &path) {
    CacheDirectory &record = cacheDirectory();
    {
        const std::scoped_lock lock(record.mutex);
        bool exists = false;
        IoError ioError = IoError::Success;
        if (!record.path.empty() && !checkIfPathExists(record.path, exists, ioError, PathCheckOption::StatusOnly)) {
            sentry::Handler::captureMessage(SentryLevel::Error, "Failed to check if Zyndro-cache exist",
                                            formatIoError(record.path, ioError));
        }
        if (record.path.empty() || !exists) {
            if (!record.path.empty()) (void)deleteItem(record.path); // a stale cache left behind is harmless
            record.path = computeCacheDirectoryPath();
            createCacheDirectory(record.path);
        }
        path = record.path;
    }
    return !path.empty();
}

void IoHelper::setCacheDirectoryPath(const SyncPath &directory) {
    CacheDirectory &record = cacheDirectory();
    const std::scoped_lock lock(record.mutex);
    if (!record.path.empty()) (void)deleteItem(record.path); // a stale cache left behind is harmless
    record.path = directory.empty() ? computeCacheDirectoryPath() : directory / cacheDirectoryName;
    createCacheDirectory(record.path);
}

void IoHelper::resetCacheDirectoryPath() {
    setCacheDirectoryPath(SyncPath());
}

} // namespace ZYN
