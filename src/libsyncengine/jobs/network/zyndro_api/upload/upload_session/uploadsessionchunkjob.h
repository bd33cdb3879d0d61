#pragma once

#include "abstractuploadsessionjob.h"

namespace ZYN {

// Sends one chunk of an upload session (POST .../upload/session/{token}/chunk) with its XXH3 checksum,
// number and size in the query; the chunk's bytes are the body, held by the job until it is released.
// Built by the session's thread; run there or on a pool thread of the sync job manager, whose completion
// callback reports to the session. 60 s time-out, 5 trials; abort (any thread) closes the connection.
class UploadSessionChunkJob : public AbstractUploadSessionJob {
    public:
        // A drive session's chunk.
        UploadSessionChunkJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                              const std::string &sessionToken, std::string &&chunkContent, uint64_t chunkNb, uint64_t chunkSize,
                              int64_t sessionJobId);
        // A log session's chunk.
        UploadSessionChunkJob(UploadSessionType uploadType, const SyncPath &filePath, const std::string &sessionToken,
                              std::string &&chunkContent, uint64_t chunkNb, uint64_t chunkSize, int64_t sessionJobId);

        // 16 lowercase hexadecimal characters.
        const std::string &chunkHash() const { return _chunkHash; }
        uint64_t chunkNb() const { return _chunkNb; }
        uint64_t chunkSize() const { return _chunkSize; }
        int64_t sessionJobId() const { return _sessionJobId; }

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;
        std::string getContentType() override { return "application/octet-stream"; }

    private:
        std::string _chunkHash;
        uint64_t _chunkNb = 0;
        uint64_t _chunkSize = 0;
        int64_t _sessionJobId = 0;
};

} // namespace ZYN
