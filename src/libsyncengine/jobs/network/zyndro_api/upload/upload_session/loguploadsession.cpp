/*
 * Uploads a log archive through a session in the desktop API, with no drive id. The start hook
 * first cancels any session whose token is still stored in app state, then stores the new token.
 * Finish and cancel clear the stored token. The static cancelInterruptedSession runs the same
 * cancel for a token left by an interrupted run. Failures to read or write the stored token are
 * only logged.
 */
#include "loguploadsession.h"

#include "uploadsessioncanceljob.h"
#include "uploadsessionchunkjob.h"
#include "uploadsessionfinishjob.h"
#include "uploadsessionstartjob.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/jobs/network/logredaction.h"

#include <chrono>

namespace ZYN {

namespace {

// The token of the log session left open, or empty; empty too when it cannot be read (logged).
std::string storedLogSessionToken(const log4cplus::Logger &logger) {
    // A failed read and a missing row both yield an empty token, so callers treat both as no
    // session left open.
    AppStateValue value = std::string();
    bool found = false;
    const auto db = ParmsDb::instance();
    if (!db || !db->selectAppState(AppStateKey::LogUploadToken, value, found) || !found) {
        LOG_WARN(logger, "Error in ParmsDb::selectAppState");
        return {};
    }
    return std::get<std::string>(value);
}

void storeLogSessionToken(const log4cplus::Logger &logger, const std::string &token) {
    bool found = false;
    const auto db = ParmsDb::instance();
    if (!db || !db->updateAppState(AppStateKey::LogUploadToken, token, found) || !found)
        LOG_WARN(logger, "Error in ParmsDb::updateAppState");
}

// Whole seconds of the system clock, used as both the creation time and the modification time of
// the archive.
int64_t logSessionNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Cancels the log session of `token` on the service; false when the cancel request cannot even be made.
bool cancelLogSession(const log4cplus::Logger &logger, const std::string &token, ExitInfo &result) {
    std::shared_ptr<UploadSessionCancelJob> job;
    // Only std::runtime_error from the constructor is caught. It means the request could not be
    // built, and false is returned with `result` untouched.
    try {
        job = std::make_shared<UploadSessionCancelJob>(UploadSessionType::Log, token);
    } catch (const std::runtime_error &error) {
        LOG_WARN(logger, "Error in UploadSessionCancelJob::UploadSessionCancelJob: error=" << error.what());
        return false;
    }
    result = job->runSynchronously();
    // A run that reports success while the reply carries an HTTP error is turned into BackError.
    if (result && job->hasHttpError()) result = ExitInfo(ExitCode::BackError, ExitCause::Unknown);
    if (result.code() != ExitCode::Ok) {
        LOG_WARN(logger, "Error in UploadSessionCancelJob::runSynchronously: code=" << result.code());
    } else {
        LOG_INFO(logger, "Previous Log upload api call cancelled");
    }
    return true;
}

} // namespace

LogUploadSession::LogUploadSession(const SyncPath &filepath, uint64_t nbParallelThread) :
    AbstractUploadSession(filepath, filepath.filename().native(), nbParallelThread) {
    _uploadSessionType = UploadSessionType::Log;
}

std::shared_ptr<UploadSessionStartJob> LogUploadSession::createStartJob() {
    return std::make_shared<UploadSessionStartJob>(UploadSessionType::Log, _filename, _filesize, _totalChunks);
}

std::shared_ptr<UploadSessionChunkJob> LogUploadSession::createChunkJob(std::string &&chunkContent, uint64_t chunkNb,
                                                                        uint64_t actualChunkSize) {
    return std::make_shared<UploadSessionChunkJob>(UploadSessionType::Log, _filePath, _sessionToken, std::move(chunkContent),
                                                   chunkNb, actualChunkSize, jobId());
}

std::shared_ptr<UploadSessionFinishJob> LogUploadSession::createFinishJob() {
    // One timestamp serves as both creation and modification time.
    const int64_t now = logSessionNow();
    return std::make_shared<UploadSessionFinishJob>(UploadSessionType::Log, _filePath, _sessionToken, _totalChunkHash,
                                                    _totalChunks, now, now);
}

std::shared_ptr<UploadSessionCancelJob> LogUploadSession::createCancelJob() {
    return std::make_shared<UploadSessionCancelJob>(UploadSessionType::Log, _sessionToken);
}

ExitInfo LogUploadSession::handleStartJobResult(const std::shared_ptr<UploadSessionStartJob> & /*startJob*/,
                                                const std::string &uploadToken) {
    // A session left open by an interrupted upload is closed first; its failure does not stop this one.
    if (const std::string previous = storedLogSessionToken(_logger); !previous.empty()) {
        // Only a cancel that cannot even be built stops the new session. Whatever the cancel
        // returned, the old token is then cleared and replaced.
        if (ExitInfo cancelled; !cancelLogSession(_logger, previous, cancelled))
            return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
        storeLogSessionToken(_logger, std::string());
    }
    // Returns Ok even when storing fails, since storeLogSessionToken only logs the error.
    storeLogSessionToken(_logger, uploadToken);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadSession::handleFinishJobResult(const std::shared_ptr<UploadSessionFinishJob> & /*finishJob*/) {
    storeLogSessionToken(_logger, std::string());
    return ExitInfo(ExitCode::Ok);
}

ExitInfo LogUploadSession::handleCancelJobResult(const std::shared_ptr<UploadSessionCancelJob> &cancelJob) {
    if (const ExitInfo result = AbstractUploadSession::handleCancelJobResult(cancelJob); !result) return result;
    // The stored token is cleared only after the base accepted the cancel result.
    return handleFinishJobResult(nullptr);
}

bool LogUploadSession::cancelInterruptedSession() {
    const log4cplus::Logger logger = Log::mainLogger();
    const std::string token = storedLogSessionToken(logger);
    // Empty means either nothing is stored or app state could not be read; both return true.
    if (token.empty()) return true;
    LOG_INFO(logger, "Cancelling the log upload session left open: " << LogRedaction::secret(token));
    ExitInfo result(ExitCode::Unknown, ExitCause::Unknown);
    if (!cancelLogSession(logger, token, result)) return false;
    // A 400 says the service no longer knows the session: nothing is left to cancel.
    if (result || result.code() == ExitCode::BackError) storeLogSessionToken(logger, std::string());
    return static_cast<bool>(result);
}

} // namespace ZYN
