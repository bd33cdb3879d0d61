#pragma once

#include "abstractuploadsessionjob.h"

namespace ZYN {

// Opens an upload session on the service (POST .../upload/session/start); the reply's data.token names it.
// The body creates a new drive file, overwrites one, or announces a log archive. Built and run
// synchronously by the upload session in its own thread.
class UploadSessionStartJob : public AbstractUploadSessionJob {
    public:
        // A new drive file.
        UploadSessionStartJob(UploadSessionType uploadType, int driveDbId, const SyncName &filename, uint64_t totalSize,
                              const NodeId &remoteParentDirId, uint64_t totalChunks);
        // An overwrite of the remote file `fileId`.
        UploadSessionStartJob(UploadSessionType uploadType, int driveDbId, const NodeId &fileId, uint64_t totalSize,
                              uint64_t totalChunks);
        // A log archive.
        UploadSessionStartJob(UploadSessionType uploadType, const SyncName &filename, uint64_t totalSize, uint64_t totalChunks);

    protected:
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        SyncName _filename;
        NodeId _fileId;
        uint64_t _totalSize = 0;
        NodeId _remoteParentDirId;
        uint64_t _totalChunks = 0;
        UploadSessionType _uploadType = UploadSessionType::Unknown;
};

} // namespace ZYN
