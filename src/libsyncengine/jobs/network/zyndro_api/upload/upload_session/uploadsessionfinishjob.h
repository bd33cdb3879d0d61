#pragma once

#include "abstractuploadsessionjob.h"

#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjobreplyhandler.h"

#include <memory>

namespace ZYN {

class Vfs;

// Closes an upload session (POST .../upload/session/{token}/finish) with the total checksum, the chunk
// count and the file's times. A drive session's reply names the new remote file (read by
// UploadJobReplyHandler, which also applies the times the service kept). Built and run synchronously by the
// session's thread. With a Vfs, the destructor (on whichever thread releases the job) forces the file's
// state to hydrated and not syncing, whatever the outcome.
class UploadSessionFinishJob : public AbstractUploadSessionJob {
    public:
        // A drive session.
        UploadSessionFinishJob(std::shared_ptr<Vfs> vfs, UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                               const std::string &sessionToken, const std::string &totalChunkHash, uint64_t totalChunks,
                               int64_t creationTime, int64_t modtime);
        // A log session.
        UploadSessionFinishJob(UploadSessionType uploadType, const SyncPath &filePath, const std::string &sessionToken,
                               const std::string &totalChunkHash, uint64_t totalChunks, int64_t creationTime, int64_t modtime);
        ~UploadSessionFinishJob() override;

        // From a drive session's reply; empty or 0 until then.
        const UploadedFile &uploadedFile() const { return _uploaded; }

    protected:
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override;
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;

    private:
        std::string _totalChunkHash;
        uint64_t _totalChunks = 0;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        UploadedFile _uploaded;
        std::shared_ptr<Vfs> _vfs;
        bool _isDrive = false;
};

} // namespace ZYN
