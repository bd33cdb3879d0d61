#pragma once

#include "abstractuploadsession.h"

namespace ZYN {

// The upload session of a log archive, in the desktop area of the API. Keeps the token of the session it opened
// in app_state (LogUploadToken) until the session is finished or cancelled, so that a session left open by an
// interrupted upload is cancelled by the next log upload or at the next start (cancelInterruptedSession).
// Ownership, threads and abort are those of AbstractUploadSession; the log upload job runs it in its own thread
// with one chunk request at a time. Tokens reach the log masked.
class LogUploadSession : public AbstractUploadSession {
    public:
        // Throws std::runtime_error when the archive's size cannot be read.
        LogUploadSession(const SyncPath &filepath, uint64_t nbParallelThread = 1);

        // Cancels on the service the session whose token app_state still holds, then forgets the token.
        // false when a token was held and the service did not confirm the cancellation.
        [[nodiscard]] static bool cancelInterruptedSession();

    protected:
        std::shared_ptr<UploadSessionStartJob> createStartJob() override;
        std::shared_ptr<UploadSessionChunkJob> createChunkJob(std::string &&chunkContent, uint64_t chunkNb,
                                                              uint64_t actualChunkSize) override;
        std::shared_ptr<UploadSessionFinishJob> createFinishJob() override;
        std::shared_ptr<UploadSessionCancelJob> createCancelJob() override;

        [[nodiscard]] ExitInfo runJobInit() override { return ExitInfo(ExitCode::Ok); }
        [[nodiscard]] ExitInfo handleStartJobResult(const std::shared_ptr<UploadSessionStartJob> &startJob,
                                                    const std::string &uploadToken) override;
        [[nodiscard]] ExitInfo handleFinishJobResult(const std::shared_ptr<UploadSessionFinishJob> &finishJob) override;
        [[nodiscard]] ExitInfo handleCancelJobResult(const std::shared_ptr<UploadSessionCancelJob> &cancelJob) override;
};

} // namespace ZYN
