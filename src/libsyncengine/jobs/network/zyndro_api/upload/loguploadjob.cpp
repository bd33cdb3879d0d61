/*
 * Runs the log upload job's steps in order and keeps the state they share. A static slot admits
 * one job per process, and the upload state stored in the settings database's app_state table
 * carries a cancellation from the canceller's thread to the job's. runJob calls canRun, then init,
 * archive, records the archive path, then upload and finalize. Any failure after admission goes
 * through handleJobFailure, which stores Canceled or Failed, tells the client and frees the slot.
 * The steps learn of a cancellation through notifyLogUploadProgress, which reads the stored state
 * on every call, so long work must notify between its pieces to stop promptly.
 */
#include "loguploadjob.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"

#include <ctime>

namespace ZYN {

// The admitted job, held as a shared_ptr so that it stays alive while admitted even if its creator
// lets go of it.
std::shared_ptr<LogUploadJob> LogUploadJob::_runningJob;
std::mutex LogUploadJob::_runningJobMutex;

namespace {

// Writes one app_state key; false when the write failed or the key has no row.
bool writeLogUploadAppState(AppStateKey key, const AppStateValue &value) {
    // Every failure yields false, a missing database instance included, and the callers only log
    // it; unlike updateDbUploadState, nothing goes to the error callback.
    const auto db = ParmsDb::instance();
    bool found = false;
    return db && db->updateAppState(key, value, found) && found;
}

// Both the request and its closed form count, so a state already turned into Canceled still stops
// a step that asks.
bool isLogUploadCancelState(LogUploadState state) {
    return state == LogUploadState::CancelRequested || state == LogUploadState::Canceled;
}

} // namespace

// A null std::function would throw bad_function_call when called, so the empty lambdas let every
// later call skip a check.
LogUploadJob::LogUploadJob(bool includeArchivedLogs, const StateCallback &progressCallback,
                           const ErrorCallback &addErrorCallback) :
    _includeArchivedLogs(includeArchivedLogs),
    _progressCallback(progressCallback ? progressCallback : [](LogUploadState, int) {}),
    _addErrorCallback(addErrorCallback ? addErrorCallback : [](const Error &) {}) {}

LogUploadJob::~LogUploadJob() = default;

ExitInfo LogUploadJob::runJob() {
    // The refusal bypasses handleJobFailure: that would overwrite the running job's stored state
    // with Failed and send a failure report for a job that never started.
    if (const ExitInfo admitted = canRun(); !admitted) {
        LOG_DEBUG(_logger, "LogUploadJob job cannot run.");
        // The refused request did not upload anything: its caller must not report a success.
        return admitted;
    }
    if (const ExitInfo result = init(); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::init: " << result);
        handleJobFailure(result);
        return result;
    }
    if (const ExitInfo result = archive(_generatedArchivePath); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::archive: " << result);
        handleJobFailure(result);
        return result;
    }
    // The path is stored before the upload so the archive can still be found if the upload fails.
    // A failure to store it is only reported, and the upload goes on.
    const auto db = ParmsDb::instance();
    bool found = false;
    if (!db || !db->updateAppState(AppStateKey::LastLogUploadArchivePath, _generatedArchivePath.string(), found)) {
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
        reportDbError(__FILE__, __LINE__);
    } else if (!found) {
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState: " << AppStateKey::LastLogUploadArchivePath << " key not found");
    }
    if (const ExitInfo result = upload(_generatedArchivePath); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::sendLogToSupport: " << result);
        handleJobFailure(result);
        return result;
    }
    finalize();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::canRun() {
    // Check and claim happen under one lock, so two jobs started together cannot both see an empty
    // slot.
    const std::scoped_lock lock(_runningJobMutex);
    if (_runningJob) {
        LOG_WARN(_logger, "Another log upload job is already running");
        return ExitInfo(ExitCode::InvalidOperation, ExitCause::Unknown);
    }
    // shared_from_this throws bad_weak_ptr when the job is not owned by a shared_ptr.
    _runningJob = shared_from_this();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadJob::init() {
    // Clears a cancellation left by an earlier upload before this job's first check.
    if (!writeLogUploadAppState(AppStateKey::LogUploadState, LogUploadState::None))
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
    // This reads the state that was just cleared, so only a cancellation stored since then stops
    // the job here.
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Archiving, 0); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    if (!writeLogUploadAppState(AppStateKey::LastLogUploadArchivePath, std::string()))
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
    if (const ExitInfo result = getTmpJobWorkingDir(_tmpJobWorkingDir); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::getTmpJobWorkingDir: " << result);
        return result;
    }
    return ExitInfo(ExitCode::Ok);
}

void LogUploadJob::finalize() {
    // Gives the local time as comma-separated month, day, two-digit year, hour, minute and second.
    if (!writeLogUploadAppState(AppStateKey::LastSuccessfulLogUploadDate, localTimeText("%m,%d,%y,%H,%M,%S")))
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState " << AppStateKey::LastSuccessfulLogUploadDate);
    if (!writeLogUploadAppState(AppStateKey::LastLogUploadArchivePath, std::string()))
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState " << AppStateKey::LastLogUploadArchivePath);
    removeWorkingDir();
    IoError ioError = IoError::Success;
    // The path is empty if archive never set it. A failed delete is only logged, because the
    // upload has already succeeded.
    if (!_generatedArchivePath.empty() && (!IoHelper::deleteItem(_generatedArchivePath, ioError) || ioError != IoError::Success))
        LOG_INFO(_logger, "Error in IoHelper::deleteItem: " << formatIoError(_generatedArchivePath, ioError));
    // A cancellation that comes after the last chunk cannot stop what is already on the service.
    (void)notifyLogUploadProgress(LogUploadState::Success, 100);
    // This comes last, so no other job is admitted before this one's files and stored state are
    // settled.
    releaseRunningJob();
}

void LogUploadJob::handleJobFailure(const ExitInfo &exitInfo) {
    // Only OperationCanceled, the answer to a stored cancel, closes as Canceled; a disk, database
    // or network error closes as Failed.
    const LogUploadState finalState =
            exitInfo.code() == ExitCode::OperationCanceled ? LogUploadState::Canceled : LogUploadState::Failed;
    // The state is written before notifying, so the stored state already says the job ended when
    // the client hears of it.
    updateLogUploadState(finalState);
    (void)notifyLogUploadProgress(finalState, 0); // the job ends whatever the answer
    // The archive, once made, stays for the user (and its path in LastLogUploadArchivePath).
    removeWorkingDir();
    if (exitInfo.code() != ExitCode::NetworkError) {
        sentry::Handler::captureMessage(SentryLevel::Error, "Log upload failed",
                                        "Log upload failed with exitInfo: " + toString(exitInfo));
    }
    releaseRunningJob();
}

ExitInfo LogUploadJob::notifyLogUploadProgress(LogUploadState state, int percent) {
    // The stored state is read on every call, repeats included. Example: abort stores
    // CancelRequested during archiving; the next call, say Archiving 11, returns
    // OperationCanceled, and each step passes that answer up to runJob.
    const bool canceled = isLogUploadCancelState(getDbUploadState()) || isLogUploadCancelState(state);
    // Repeats of the same state with a new percentage are passed on too, so the client sees the progress.
    const bool repeat = state == _lastNotifiedState.load() && percent == _lastNotifiedPercent.load();
    if (!repeat) {
        LOG_DEBUG(_logger, "Log transfert progress: " << state << " | " << percent << " %");
        _lastNotifiedState = state;
        _lastNotifiedPercent = percent;
        _progressCallback(state, percent);
    }
    return canceled ? ExitInfo(ExitCode::OperationCanceled, ExitCause::Unknown) : ExitInfo(ExitCode::Ok);
}

void LogUploadJob::abort() {
    // The base abort runs first, whatever the stored state is.
    SyncJob::abort();
    switch (const LogUploadState state = getDbUploadState(); state) {
        case LogUploadState::CancelRequested:
        case LogUploadState::Canceled:
            LOG_INFO(_logger, "The operation is already canceled");
            return;
        case LogUploadState::Archiving:
        case LogUploadState::Uploading:
            // This store is the only thing that reaches the job's thread, which sees it at its
            // next progress notification.
            updateDbUploadState(LogUploadState::CancelRequested);
            (void)notifyLogUploadProgress(LogUploadState::CancelRequested, 0); // answers OperationCanceled by design
            return;
        case LogUploadState::None:
        case LogUploadState::Success:
        case LogUploadState::Failed:
            LOG_INFO(_logger, "The operation is not in progress");
            return;
    }
    // Reached only by a stored value outside the listed states.
    LOG_INFO(_logger, "The operation is not in progress");
}

void LogUploadJob::cancelUpload() {
    // The lock is held through abort, so the job cannot release its slot and be freed while abort
    // runs.
    const std::scoped_lock lock(_runningJobMutex);
    if (!_runningJob) {
        LOG_WARN(Log::mainLogger(), "No log upload in progress, unable to cancel the job.");
        return;
    }
    LOG_INFO(Log::mainLogger(), "Cancelling log upload job.");
    _runningJob->abort();
}

LogUploadState LogUploadJob::getDbUploadState() const {
    AppStateValue value = LogUploadState::None;
    bool found = false;
    const auto db = ParmsDb::instance();
    // A failed read gives None, which abort treats as "not in progress" and
    // notifyLogUploadProgress as "not canceled".
    if (!db || !db->selectAppState(AppStateKey::LogUploadState, value, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAppState");
        reportDbError(__FILE__, __LINE__);
        return LogUploadState::None;
    }
    if (!found) {
        LOG_WARN(_logger, AppStateKey::LogUploadState << " not found in the database");
        return LogUploadState::None;
    }
    // std::get throws bad_variant_access if the stored value is not a LogUploadState.
    return std::get<LogUploadState>(value);
}

// Unlike updateLogUploadState, a failed write here also goes to the error callback.
void LogUploadJob::updateDbUploadState(LogUploadState state) const {
    bool found = false;
    const auto db = ParmsDb::instance();
    if (!db || !db->updateAppState(AppStateKey::LogUploadState, state, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
        reportDbError(__FILE__, __LINE__);
        return;
    }
    if (!found) LOG_WARN(_logger, AppStateKey::LogUploadState << " not found in the database");
}

void LogUploadJob::updateLogUploadState(LogUploadState state) const {
    if (!writeLogUploadAppState(AppStateKey::LogUploadState, state)) LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
}

// The error has the code DbError and the cause DbAccessError; its id is built from the file and
// line passed in.
void LogUploadJob::reportDbError(const char *file, int line) const {
    _addErrorCallback(Error(Utility::errId(file, line), ExitCode::DbError, ExitCause::DbAccessError));
}

// The formats used here fit the 32-byte buffer; for example, "%Y%m%d_%H%M%S" gives 15 characters.
std::string LogUploadJob::localTimeText(const char *format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local);
    char text[32] = {};
    (void)std::strftime(text, sizeof(text), format, &local);
    return text;
}

void LogUploadJob::releaseRunningJob() {
    const std::scoped_lock lock(_runningJobMutex);
    // The comparison with this means a job refused by canRun, or a second release, leaves another
    // job's slot alone.
    if (_runningJob.get() == this) _runningJob.reset();
}

void LogUploadJob::removeWorkingDir() const {
    // The path is empty when init failed before choosing a working directory.
    if (_tmpJobWorkingDir.empty()) return;
    IoError ioError = IoError::Success;
    if (!IoHelper::deleteItem(_tmpJobWorkingDir, ioError) || ioError != IoError::Success)
        LOG_INFO(_logger, "Error in IoHelper::deleteItem: " << formatIoError(_tmpJobWorkingDir, ioError));
}

} // namespace ZYN
