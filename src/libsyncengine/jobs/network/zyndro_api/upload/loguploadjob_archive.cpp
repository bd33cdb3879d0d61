// The log upload's archive: working directory, selection of log files, settings database snapshot, description
// file, archive name and the zip itself.
#include "loguploadjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/user.h"

#include <QSysInfo>

#include <sqlite3.h>
#include <zip.h>

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

namespace ZYN {

namespace {

// Returns an empty path when no logger instance exists; getTmpJobWorkingDir refuses to go on in
// that case.
SyncPath logUploadLogFilePath() {
    const auto log = Log::instance();
    return log ? log->getLogFilePath() : SyncPath();
}

// Only a full disk gets its own cause; every other I/O error maps to Unknown.
ExitCause logArchiveDiskCause(IoError ioError) {
    return ioError == IoError::DiskFull ? ExitCause::NotEnoughDiskSpace : ExitCause::Unknown;
}

// Closes the connection on every return path of backupSettingsDatabase, including the early ones.
struct LogArchiveSqliteCloser {
        void operator()(sqlite3 *db) const { (void)sqlite3_close_v2(db); }
};
using LogArchiveSqliteHandle = std::unique_ptr<sqlite3, LogArchiveSqliteCloser>;

// A consistent snapshot of the database at source, written to destination through SQLite's backup API: a copy
// of the file while the server writes to it could be torn, and would miss what is still in its write-ahead log.
// The SQLite result: SQLITE_OK when the snapshot is complete.
int backupSettingsDatabase(const SyncPath &source, const SyncPath &destination, std::string &error) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // sqlite3_open_v2 may hand back a connection even when it fails. Wrapping it before testing rc
    // closes that connection either way, and lets sqlite3_errmsg give the detailed message.
    const LogArchiveSqliteHandle from(raw);
    if (rc != SQLITE_OK) {
        error = from ? sqlite3_errmsg(from.get()) : sqlite3_errstr(rc);
        return rc;
    }
    (void)sqlite3_busy_timeout(from.get(), 5000);
    raw = nullptr;
    // The file is created if absent; copyParmsDbTo has already checked that nothing was at that
    // name.
    rc = sqlite3_open_v2(destination.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const LogArchiveSqliteHandle to(raw);
    if (rc != SQLITE_OK) {
        error = to ? sqlite3_errmsg(to.get()) : sqlite3_errstr(rc);
        return rc;
    }
    // On failure the error is held by the destination connection, so both the message and the code
    // are read from it.
    sqlite3_backup *backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!backup) {
        error = sqlite3_errmsg(to.get());
        return sqlite3_errcode(to.get());
    }
    // One step over every page: the whole copy is read in one read transaction of the source.
    for (int attempt = 0; attempt < 50; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        // A busy or locked source is retried up to 50 times, 100 ms apart. That is about 5 s of
        // sleeping on top of each step's own busy timeout. Any other answer ends the loop.
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // finish runs whatever the step returned, because it frees the backup object and must do so
    // before the handles close. Its own result matters only when the copy completed.
    const int finish = sqlite3_backup_finish(backup);
    // A step that was still busy after the last attempt returns its own code here, for example
    // SQLITE_BUSY.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errstr(rc);
        return rc;
    }
    if (finish != SQLITE_OK) error = sqlite3_errmsg(to.get());
    return finish;
}

// zip_discard frees the archive without writing anything.
struct LogArchiveZipDiscarder {
        void operator()(zip_t *archive) const { zip_discard(archive); }
};
using LogArchiveZipHandle = std::unique_ptr<zip_t, LogArchiveZipDiscarder>;

// Moves the written archive to its name; never replaces a file already there.
IoError publishLogArchive(const SyncPath &tmpPath, const SyncPath &finalPath) {
    // With RENAME_NOREPLACE the call fails with EEXIST instead of overwriting a file at the final
    // name.
    if (renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) return IoError::Success;
    // EINVAL is the answer when the file system lacks the flag. Any other error, EEXIST included,
    // is returned as it is.
    if (errno != EINVAL) return IoHelper::posixError2ioError(errno);
    // A file system without the flag: a hard link is created only when the name is free.
    if (link(tmpPath.c_str(), finalPath.c_str()) != 0) return IoHelper::posixError2ioError(errno);
    (void)unlink(tmpPath.c_str());
    // The removal of the temporary name is not checked, because the archive is already under its
    // final name.
    return IoError::Success;
}

} // namespace

// Progress runs 0 here, 10 once the files are gathered, 11 up to 90 while files enter the zip,
// then 90 and 100. Each notification is a point where a stored cancel stops the archive.
ExitInfo LogUploadJob::archive(SyncPath &archivePath) {
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, 0); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    // The logs, then the database snapshot, then the description all go into the one working
    // directory, which generateArchive zips whole.
    if (const ExitInfo result = copyLogsTo(_tmpJobWorkingDir, _includeArchivedLogs); !result) {
        LOG_WARN(_logger, "Unable to copy logs to tmp folder: " << result);
        return result;
    }
    if (const ExitInfo result = copyParmsDbTo(_tmpJobWorkingDir); !result) {
        LOG_WARN(_logger, "Unable to copy parms.db to tmp folder: " << result);
        return result;
    }
    (void)generateUserDescriptionFile(_tmpJobWorkingDir); // the archive is built without it when it fails
    SyncName name;
    if (const ExitInfo result = getArchiveName(name); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::getArchiveName: " << result);
        return result;
    }
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, 10); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    // The zip is written in the log directory beside the working directory, so it is not among the
    // files being zipped.
    if (const ExitInfo result = generateArchive(_tmpJobWorkingDir, _tmpJobWorkingDir.parent_path(), name, archivePath); !result) {
        LOG_WARN(_logger, "Unable to generate archive: " << result);
        return result;
    }
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, 100); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::getTmpJobWorkingDir(SyncPath &workingDir) const {
    const SyncPath logFile = logUploadLogFilePath();
    if (logFile.empty()) {
        // Without a log there is nothing to send, and no folder to work in.
        LOG_WARN(_logger, "No server log: unable to archive the logs");
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // Ten random alphanumeric characters after the prefix keep each job's working directory apart
    // from others in the log directory.
    workingDir = logFile.parent_path() / (workingDirPrefix + CommonUtility::randomAlphanumericString(10));
    IoError ioError = IoError::Unknown;
    // An existing directory with that name is reused rather than treated as a failure.
    if (IoHelper::createDirectory(workingDir, false, ioError) || ioError == IoError::DirectoryExists)
        return ExitInfo(ExitCode::Ok);
    LOG_WARN(_logger, "Error in IoHelper::createDirectory: " << formatIoError(workingDir, ioError));
    // Access denied and a full disk get their own causes; every other error maps to Unknown.
    if (ioError == IoError::AccessDenied) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    return ExitInfo(ExitCode::SystemError, logArchiveDiskCause(ioError));
}

ExitInfo LogUploadJob::copyLogsTo(const SyncPath &outputDir, bool includeArchivedLogs) const {
    const SyncPath logFile = logUploadLogFilePath();
    const SyncPath logDir = logFile.parent_path();
    // Files whose names share the first 14 characters of the current log file's name count as this
    // run's. A name shorter than 14 characters is taken whole.
    const std::string runPrefix = logFile.filename().string().substr(0, 14);
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator iterator;
    if (!IoHelper::getDirectoryIterator(logDir, false, ioError, iterator) || ioError != IoError::Success) {
        LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(logDir, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    DirectoryEntry entry;
    bool endOfDirectory = false;
    while (iterator.next(entry, endOfDirectory, ioError)) {
        // This is the only successful exit. An iterator error ends the loop instead and falls
        // through to the failure below.
        if (endOfDirectory) return ExitInfo(ExitCode::Ok);
        const std::string name = entry.path().filename().string();
        // Subdirectories never go in: the job's own working directory lies here too.
        if (entry.is_directory()) {
            LOG_INFO(_logger, "Ignoring temp directory " << name);
            continue;
        }
        // Without archived logs: this run's log and its rolled files, and any current ".log" file.
        if (!includeArchivedLogs && !name.starts_with(runPrefix) && entry.path().extension() != ".log") {
            LOG_INFO(_logger, "Ignoring old log file " << name);
            continue;
        }
        // Any copy failure stops the archive. Files copied so far stay here until handleJobFailure
        // removes the whole working directory.
        if (!IoHelper::copyFileOrDirectory(entry.path(), outputDir / name, ioError)) {
            LOG_WARN(_logger, "Error in IoHelper::copyFileOrDirectory: " << formatIoError(entry.path(), ioError));
            return ExitInfo(ExitCode::SystemError, logArchiveDiskCause(ioError));
        }
    }
    // Reached when next fails before the end of the directory.
    LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(logDir, ioError));
    return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
}

ExitInfo LogUploadJob::copyParmsDbTo(const SyncPath &outputDir) const {
    const auto db = ParmsDb::instance();
    const SyncPath dbPath = db ? db->dbPath() : SyncPath();
    IoError ioError = IoError::Success;
    DirectoryEntry entry;
    // Checks that the database file exists before backing it up. A missing file maps to NotFound.
    if (!IoHelper::getDirectoryEntry(dbPath, ioError, entry) || ioError != IoError::Success) {
        LOG_WARN(_logger, "Error in IoHelper::getDirectoryEntry: " << formatIoError(dbPath, ioError));
        return ExitInfo(ExitCode::SystemError,
                        ioError == IoError::NoSuchFileOrDirectory ? ExitCause::NotFound : ExitCause::Unknown);
    }
    // Like a copy, the snapshot never replaces a file already there.
    const SyncPath copyPath = outputDir / dbPath.filename();
    // symlink_status reports a link as present even when it is dangling, so a link at that name is
    // refused too.
    if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(copyPath, ec))) {
        LOG_WARN(_logger, "Error in the backup of the settings database: " << formatIoError(copyPath, IoError::FileExists));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    std::string error;
    if (const int rc = backupSettingsDatabase(dbPath, copyPath, error); rc != SQLITE_OK) {
        LOG_WARN(_logger, "Error in the backup of " << formatSyncPath(dbPath) << ": " << error);
        // SQLITE_FULL means the destination ran out of space.
        return ExitInfo(ExitCode::SystemError, rc == SQLITE_FULL ? ExitCause::NotEnoughDiskSpace : ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::generateUserDescriptionFile(const SyncPath &outputDir) const {
    const SyncPath path = outputDir / userDescriptionFileName;
    // With trunc, a file already at that path is emptied and rewritten.
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        LOG_WARN(_logger, "Unable to create : " << formatSyncPath(path));
        // This still returns Ok, and archive ignores the result anyway, so the zip is built
        // without the file.
        return ExitInfo(ExitCode::Ok);
    }
    file << "OS Name: " << QSysInfo::prettyProductName().toStdString() << "\n";
    file << "OS Architecture: " << QSysInfo::currentCpuArchitecture().toStdString() << "\n";
    file << "App Version: " << CommonUtility::userAgentString() << "\n";
    const auto db = ParmsDb::instance();
    file << "User ID(s): ";
    if (std::vector<User> users; db && db->selectAllUsers(users)) {
        // Each id is followed by " | ", so users 1 and 2 give "1 | 2 | ".
        for (const auto &user : users) file << user.userId() << " | ";
    } else {
        file << "Unable to retrieve user ID(s)";
        LOG_WARN(_logger, "Error in ParmsDb::selectAllUsers");
        reportDbError(__FILE__, __LINE__);
    }
    file << "\n"
         << "Drive ID(s): ";
    if (std::vector<Drive> drives; db && db->selectAllDrives(drives)) {
        for (const auto &drive : drives) file << drive.driveId() << " | ";
    } else {
        file << "Unable to retrieve drive ID(s)";
        LOG_WARN(_logger, "Error in ParmsDb::selectAllDrives");
        reportDbError(__FILE__, __LINE__);
    }
    file << "\n";
    file.close();
    if (file.fail()) LOG_WARN(_logger, "Error in file.close() for " << formatSyncPath(path));
    // Always returns Ok; database errors go only to the log and to the error callback.
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::getArchiveName(SyncName &name) const {
    std::vector<Drive> drives;
    const auto db = ParmsDb::instance();
    if (!db || !db->selectAllDrives(drives)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllDrives");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (drives.empty()) {
        LOG_WARN(_logger, "No drive found - Unable to send log");
        // With no drive there is nothing to name the archive after, and the failure is reported as
        // a login problem.
        return ExitInfo(ExitCode::InvalidToken, ExitCause::LoginError);
    }
    std::string text;
    // Example: drives 12 and 34 give "12-34-", followed by year, month, day, an underscore, hour,
    // minute and second.
    for (const auto &drive : drives) text += std::to_string(drive.driveId()) + "-";
    name = CommonUtility::s2ws(text + localTimeText("%Y%m%d_%H%M%S"));
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::generateArchive(const SyncPath &sourceDir, const SyncPath &outputDir, const SyncName &name,
                                       SyncPath &archivePath) {
    const SyncPath finalPath = outputDir / (name + ".zip");
    // Written under a temporary name and renamed once complete: a zip under the final name is always whole.
    const SyncPath tmpPath = outputDir / (name + ".zip.tmp");
    int errorCode = 0;
    LogArchiveZipHandle archive;
    std::error_code ec;
    // An archive already under the final name is refused before anything is written, so publishing
    // never has to replace one. ZIP_EXCL also refuses a temporary file left at its own name.
    if (std::filesystem::exists(std::filesystem::symlink_status(finalPath, ec)))
        errorCode = ZIP_ER_EXISTS;
    else
        archive.reset(zip_open(tmpPath.c_str(), ZIP_CREATE | ZIP_EXCL, &errorCode));
    // errorCode is set either by the existence check or by zip_open.
    if (!archive || errorCode != 0) {
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        LOG_WARN(_logger, "Error in zip_open: " << zip_error_strerror(&error));
        zip_error_fini(&error);
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator iterator;
    // From here on, every early return discards the open archive through its handle.
    if (!IoHelper::getDirectoryIterator(sourceDir, false, ioError, iterator) || ioError != IoError::Success)
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    int counter = 10;
    DirectoryEntry entry;
    bool endOfDirectory = false;
    while (iterator.next(entry, endOfDirectory, ioError)) {
        if (endOfDirectory) break;
        // counter starts at 10 and rises by one per entry, capped at 90. The first entry reports
        // 11; the 80th and every later one report 90.
        if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, std::min(++counter, 90)); !result) {
            LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
            return result;
        }
        // Offsets 0 and 0 take the whole file. libzip reads the file only at zip_close, so the
        // working files must still be there then.
        zip_source_t *source = zip_source_file(archive.get(), entry.path().c_str(), 0, 0);
        if (!source) {
            LOG_WARN(_logger, "Error in zip_source_file: " << zip_strerror(archive.get()));
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        }
        // Entries are named by file name alone, so the zip is flat, and ZIP_FL_OVERWRITE replaces
        // an entry with the same name.
        if (zip_file_add(archive.get(), entry.path().filename().c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source); // not taken by the archive
            LOG_WARN(_logger, "Error in zip_file_add: " << zip_strerror(archive.get()));
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        }
    }
    // The loop also ends when next fails, so only a reached end counts as a complete listing.
    if (!endOfDirectory) {
        LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(sourceDir, ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, 90); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    // zip_close writes the whole zip to the temporary name. If it fails, the archive stays open
    // and its handle discards it.
    if (zip_close(archive.get()) < 0) {
        LOG_WARN(_logger, "Error in zip_close: " << zip_strerror(archive.get()));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    (void)archive.release(); // closed, and freed by zip_close
    // On failure the temporary file is deleted, so no partial zip is left behind.
    if (const IoError published = publishLogArchive(tmpPath, finalPath); published != IoError::Success) {
        LOG_WARN(_logger, "Error in renaming the archive: " << formatIoError(finalPath, published));
        (void)IoHelper::deleteItem(tmpPath);
        return ExitInfo(ExitCode::SystemError, logArchiveDiskCause(published));
    }
    // Set only once the archive is published, so runJob records only a complete archive's path.
    archivePath = finalPath;
    return ExitInfo(ExitCode::Ok);
}

bool LogUploadJob::getLogDirEstimatedSize(uint64_t &size, IoError &ioError) {
    const SyncPath logDir = logUploadLogFilePath().parent_path();
    size = 0;
    ioError = IoError::Unknown;
    bool result = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // There are at most two passes, with a 100 ms pause after each failed one; the first pass
        // whose ioError is Success ends the loop.
        result = IoHelper::getDirectorySize(logDir, size, ioError, 50);
        if (ioError == IoError::Success) {
            // Example: 1,000,000 bytes give 800,000. The product is computed in double, and the
            // cast drops the fraction.
            size = static_cast<uint64_t>(static_cast<double>(size) * 0.8);
            return true;
        }
        Utility::msleep(100);
    }
    LOG_WARN(Log::mainLogger(), "Error in LogArchiver::getLogDirEstimatedSize: " << formatIoError(logDir, ioError));
    // Both passes failed. The result is the last pass's own return value, with that pass's
    // ioError.
    return result;
}

bool LogUploadJob::getFileSize(const SyncPath &path, uint64_t &size) {
    size = 0;
    IoError ioError = IoError::Unknown;
    // Either a false return or an ioError other than Success makes the caller get false.
    if (!IoHelper::getFileSize(path, size, ioError)) {
        LOG_WARN(Log::mainLogger(), "Error in IoHelper::getFileSize for " << formatIoError(path, ioError));
        return false;
    }
    if (ioError != IoError::Success) {
        LOG_WARN(Log::mainLogger(), "Unable to read file size for " << formatIoError(path, ioError));
        return false;
    }
    return true;
}

} // namespace ZYN
