// The log upload's transfer step and the start-up clean-up of an interrupted upload.
#include "loguploadjob.h"

#include "upload_session/loguploadsession.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

namespace {

// A state left by a run that ended during an upload: archiving or uploading failed, a requested cancel is done.
void closeInterruptedUploadState() {
    const auto db = ParmsDb::instance();
    AppStateValue value = LogUploadState::None;
    bool found = false;
    if (!db || !db->selectAppState(AppStateKey::LogUploadState, value, found) || !found) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::selectAppState");
        return;
    }
    LogUploadState next = std::get<LogUploadState>(value);
    switch (next) {
        case LogUploadState::Archiving:
        case LogUploadState::Uploading:
            LOG_INFO(Log::mainLogger(), "App was closed during log upload, resetting upload status.");
            next = LogUploadState::Failed;
            break;
        case LogUploadState::CancelRequested:
            next = LogUploadState::Canceled;
            break;
        case LogUploadState::None:
        case LogUploadState::Success:
        case LogUploadState::Failed:
        case LogUploadState::Canceled:
            return;
    }
    if (!db->updateAppState(AppStateKey::LogUploadState, next, found) || !found)
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::updateAppState");
}

} // namespace

ExitInfo LogUploadJob::upload(const SyncPath &archivePath) {
    if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Uploading, 0); !result) {
        LOG_WARN(_logger, "Error in LogUploadJob::notifyLogUploadProgress: " << result);
        return result;
    }
    std::shared_ptr<LogUploadSession> session;
    try {
        session = std::make_shared<LogUploadSession>(archivePath, 1);
    } catch (const std::exception &exception) {
        LOG_WARN(_logger, "Error in LogUploadSession::LogUploadSession: error=" << exception.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(exception), ExitCause::Unknown);
    }
    bool canceled = false;
    // The session's progress reports are the checkpoints of the transfer. They come from inside the session's
    // chunk step, under its lock: only the abort flag is raised here, and the session stops and cancels itself on
    // the service before its next chunk.
    session->setProgressSizeCallback([this, &session, &canceled](int64_t, int percent) {
        if (notifyLogUploadProgress(LogUploadState::Uploading, percent).code() != ExitCode::OperationCanceled) return;
        canceled = true;
        session->AbstractJob::abort();
    });
    const ExitInfo result = session->runSynchronously();
    if (canceled) return ExitInfo(ExitCode::OperationCanceled, ExitCause::Unknown);
    if (!result) {
        LOG_WARN(_logger, "Error during log upload: " << result);
        return result;
    }
    return ExitInfo(ExitCode::Ok);
}

void LogUploadJob::processInterruptedLogsUpload() {
    closeInterruptedUploadState();
    // The token stays stored when the service could not be asked: the next log upload cancels the session then.
    if (!LogUploadSession::cancelInterruptedSession())
        LOG_WARN(Log::mainLogger(), "The log upload session left open could not be cancelled");
}

} // namespace ZYN
