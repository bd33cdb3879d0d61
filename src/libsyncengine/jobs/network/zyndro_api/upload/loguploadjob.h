#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"
#include "libsyncengine/jobs/syncjob.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ZYN {

// Sends the server's logs to support: builds a zip of the log files, a snapshot of the settings database and a
// description of the installation (init, archive), sends it through a log upload session (upload) and cleans up
// (finalize). At most one runs per process: the admitted job is kept in _runningJob until it ends.
// Ownership: held by a shared_ptr (canRun takes shared_from_this); the server queues it on the sync job manager.
// Threads: every step runs on the job's thread. cancelUpload and abort run on the caller's thread and reach the
// job only through the state stored in app_state, which the job reads at each progress notification; so the
// progress callback may run on two threads at once. No time-out of its own: the session's requests bound theirs.
// Locks: _runningJobMutex guards _runningJob and is held while abort runs, so the aborted job stays admitted; the
// settings database takes its own lock inside it.
class LogUploadJob : public SyncJob, public std::enable_shared_from_this<LogUploadJob> {
    public:
        using StateCallback = std::function<void(LogUploadState, int)>;
        using ErrorCallback = std::function<void(const Error &)>;

        // Empty callbacks are replaced by ones that do nothing.
        LogUploadJob(bool includeArchivedLogs, const StateCallback &progressCallback, const ErrorCallback &addErrorCallback);
        ~LogUploadJob() override;

        // Asks the job to stop: stores CancelRequested while archiving or uploading.
        void abort() override;
        // Admits the job when no other log upload runs; a refused job ends with InvalidOperation, never Ok.
        [[nodiscard]] ExitInfo canRun() override;

        // Aborts the admitted job, if any.
        static void cancelUpload();
        // At server start: a state left by a run that ended during an upload is closed (Archiving or Uploading
        // become Failed, CancelRequested becomes Canceled) and a session left open on the service is cancelled.
        static void processInterruptedLogsUpload();

        // 80 % of the size of the log directory (its subdirectories included), an estimate of the archive's size.
        [[nodiscard]] static bool getLogDirEstimatedSize(uint64_t &size, IoError &ioError);
        [[nodiscard]] static bool getFileSize(const SyncPath &path, uint64_t &size);

        // Names the job makes in the log directory.
        static constexpr const char *workingDirPrefix = "tmpLogArchive_";
        static constexpr const char *userDescriptionFileName = "user_description.txt";

    protected:
        [[nodiscard]] ExitInfo runJob() override;
        [[nodiscard]] virtual ExitInfo init();
        [[nodiscard]] virtual ExitInfo archive(SyncPath &archivePath);
        [[nodiscard]] virtual ExitInfo upload(const SyncPath &archivePath);
        virtual void finalize();

        // Passes the state on and answers OperationCanceled once a cancellation was requested.
        [[nodiscard]] ExitInfo notifyLogUploadProgress(LogUploadState state, int percent);
        void handleJobFailure(const ExitInfo &exitInfo);

        LogUploadState getDbUploadState() const;
        void updateDbUploadState(LogUploadState state) const;
        void updateLogUploadState(LogUploadState state) const;

        // Archive steps (loguploadjob_archive.cpp).
        [[nodiscard]] ExitInfo getTmpJobWorkingDir(SyncPath &workingDir) const;
        [[nodiscard]] ExitInfo copyLogsTo(const SyncPath &outputDir, bool includeArchivedLogs) const;
        [[nodiscard]] ExitInfo copyParmsDbTo(const SyncPath &outputDir) const;
        [[nodiscard]] ExitInfo generateUserDescriptionFile(const SyncPath &outputDir) const;
        [[nodiscard]] ExitInfo getArchiveName(SyncName &name) const;
        [[nodiscard]] ExitInfo generateArchive(const SyncPath &sourceDir, const SyncPath &outputDir, const SyncName &name,
                                               SyncPath &archivePath);

        const SyncPath &tmpJobWorkingDir() const { return _tmpJobWorkingDir; }
        const SyncPath &generatedArchivePath() const { return _generatedArchivePath; }

    private:
        // Hands the error callback a server-level error made at this place of the source.
        void reportDbError(const char *file, int line) const;
        void releaseRunningJob();
        // The local time now, in strftime's format.
        static std::string localTimeText(const char *format);
        void removeWorkingDir() const;

        bool _includeArchivedLogs = false;
        SyncPath _tmpJobWorkingDir;
        SyncPath _generatedArchivePath;
        StateCallback _progressCallback;
        ErrorCallback _addErrorCallback;
        // The last notification passed on; written by the job's thread and by a canceller's.
        std::atomic<LogUploadState> _lastNotifiedState{LogUploadState::None};
        std::atomic<int> _lastNotifiedPercent{-1};

        static std::shared_ptr<LogUploadJob> _runningJob;
        static std::mutex _runningJobMutex; // guards _runningJob; no other lock of this class is taken inside it
};

} // namespace ZYN
