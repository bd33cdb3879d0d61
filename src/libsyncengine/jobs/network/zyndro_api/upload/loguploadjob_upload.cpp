// The log upload's transfer step and the start-up clean-up of an interrupted upload.
#include "loguploadjob.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"

namespace ZYN {

ExitInfo LogUploadJob::upload(const SyncPath & /*archivePath*/) {
    // The log upload session is not available yet.
    return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
}

void LogUploadJob::processInterruptedLogsUpload() {
    const auto db = ParmsDb::instance();
    if (!db) return;
    AppStateValue value = LogUploadState::None;
    bool found = false;
    if (!db->selectAppState(AppStateKey::LogUploadState, value, found) || !found) {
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

} // namespace ZYN
