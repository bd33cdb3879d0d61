#pragma once

#include "abstractuploadsession.h"

#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjobreplyhandler.h"

#include <memory>

namespace ZYN {

class SyncDb;
class Vfs;

// Uploads one large file of a sync through an upload session of the drive kind. While the session is open
// on the service its token is a row of the sync database (upload_session_token), so that a session left
// behind by a crash is cancelled at the sync's next start (cleanOldUploadSessionTokens); a session whose
// token cannot be recorded is cancelled at once. After the run the executor reads what the finish reply
// said of the new remote file. The sync job manager runs at most one such session at a time.
// Threads, ownership and abort are those of AbstractUploadSession; the destructor (on the thread that
// releases the session last) sets the file's virtual-files state unless the session was aborted.
class DriveUploadSession : public AbstractUploadSession {
    public:
        // A new file named `filename` in the remote directory `remoteParentDirId`. Throws std::runtime_error
        // when the file's size cannot be read.
        DriveUploadSession(std::shared_ptr<Vfs> vfs, int driveDbId, std::shared_ptr<SyncDb> syncDb, const SyncPath &filepath,
                           const SyncName &filename, const NodeId &remoteParentDirId, int64_t creationTime, int64_t modtime,
                           bool liteSyncActivated, uint64_t nbParallelThread);
        // An overwrite of the remote file `fileId`; the creation time is the local file's.
        DriveUploadSession(std::shared_ptr<Vfs> vfs, int driveDbId, std::shared_ptr<SyncDb> syncDb, const SyncPath &filepath,
                           const NodeId &fileId, int64_t modtime, bool liteSyncActivated, uint64_t nbParallelThread);
        ~DriveUploadSession() override;

        bool isSyncUploadSession() const override { return true; }

        // What the finish reply said; empty or 0 until the session finished.
        const NodeId &nodeId() const { return _uploaded.nodeId; }
        int64_t creationTime() const { return _uploaded.creationTime; }
        int64_t modtime() const { return _uploaded.modtime; }
        int64_t size() const { return _uploaded.size; }

        // Cancels on the service every session whose token a sync database still holds (the process ended
        // while it was open, or its cancel failed), and forgets each token the service no longer has open.
        // A token whose cancel failed otherwise stays for the next start. Called before the sync starts.
        [[nodiscard]] static ExitInfo cleanOldUploadSessionTokens(const std::shared_ptr<SyncDb> &syncDb, int driveDbId);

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

    private:
        // Removes this session's token row; by token, since row ids are reused after a clean-up.
        [[nodiscard]] ExitInfo forgetToken();

        int _driveDbId = 0;
        std::shared_ptr<SyncDb> _syncDb;
        NodeId _fileId;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        int64_t _uploadSessionTokenDbId = 0;
        NodeId _remoteParentDirId;
        UploadedFile _uploaded;
        std::shared_ptr<Vfs> _vfs;
};

} // namespace ZYN
