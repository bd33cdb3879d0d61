#pragma once

#include "abstractuploadsessionjob.h"

namespace ZYN {

// Cancels an upload session on the service by its token (DELETE, no body). A 400 means the service no
// longer knows the session (cancelled or expired): BackError, without a token refresh. Runs like every
// API job; whoever builds it runs it, usually synchronously.
class UploadSessionCancelJob : public AbstractUploadSessionJob {
    public:
        // A log session (desktop area).
        UploadSessionCancelJob(UploadSessionType uploadType, const std::string &sessionToken);
        // A drive session of the drive with that row id.
        UploadSessionCancelJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                               const std::string &sessionToken);

    protected:
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override { return ExitInfo(ExitCode::Ok); }
};

} // namespace ZYN
