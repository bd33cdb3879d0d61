#pragma once

#include "libsyncengine/jobs/syncjob.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct XXH3_state_s;

namespace ZYN {

class UploadSessionStartJob;
class UploadSessionChunkJob;
class UploadSessionFinishJob;
class UploadSessionCancelJob;

enum class UploadSessionState : int32_t { InitChunks, StartSession, SendChunks, CloseSession, Finished };

// Uploads one local file through an upload session: start, chunks 1..n (several outstanding at once when
// allowed), finish with the XXH3 of the chunks' checksum texts; on any failure or abort after the start the
// session is cancelled on the service. The file is read once, front to back, one chunk buffer at a time; a
// change of its size while chunks are read cancels the session.
//
// A subclass supplies the request jobs of its kind and records the open session. The hooks it implements:
// createStartJob, createChunkJob, createFinishJob, createCancelJob (build a job from the members below; may
// throw std::exception), runJobInit (preparation before the first step), handleStartJobResult (record the
// session token), handleFinishJobResult (take over the reply, forget the token) and, optionally,
// handleCancelJobResult (call this class's version first, then forget the token). Its constructor sets
// _uploadSessionType.
//
// Ownership: held by a shared pointer (asynchronous chunks report through a weak reference to it, so a
// session that returned or was released early is never written to by a late chunk job; a session not owned
// by a shared pointer sends its chunks one after the other). Runs once on one thread (a pool thread of a job
// manager, or the caller's). With more than one parallel job, chunk jobs run on the sync job manager's pool
// and report on their threads. Abort (any thread) stops the chunk loop, which then cancels the session; an
// abort during the start or finish request takes effect after it. The destructor sends nothing.
// Locks: _mutex guards _ongoingChunkJobs and _chunkExitInfo; _progressMutex the progress of chunk reports. Chunk
// reports come outside the chunk job's callback lock; under _mutex only a chunk job's abort is called,
// which takes no lock that a report holds.
class AbstractUploadSession : public SyncJob, public std::enable_shared_from_this<AbstractUploadSession> {
    public:
        static constexpr uint64_t minChunkSize = 10 * 1024 * 1024;
        static constexpr uint64_t maxChunkSize = 100 * 1024 * 1024;
        static constexpr uint64_t maxChunks = 10000;

        ~AbstractUploadSession() override;

        void abort() override;
        [[nodiscard]] ExitInfo canRun() override;

        UploadSessionType uploadSessionType() const { return _uploadSessionType; }
        uint64_t chunkSize() const { return _chunkSize; }
        uint64_t totalChunks() const { return _totalChunks; }
        const std::string &totalChunkHash() const { return _totalChunkHash; }

    protected:
        // Reads the file's size; throws std::runtime_error when it cannot.
        AbstractUploadSession(const SyncPath &filepath, const SyncName &filename, uint64_t nbParallelThread);

        [[nodiscard]] ExitInfo runJob() override;

        virtual std::shared_ptr<UploadSessionStartJob> createStartJob() = 0;
        // The chunk's bytes are handed over to the job, which holds them until it is released.
        virtual std::shared_ptr<UploadSessionChunkJob> createChunkJob(std::string &&chunkContent, uint64_t chunkNb,
                                                                      uint64_t actualChunkSize) = 0;
        virtual std::shared_ptr<UploadSessionFinishJob> createFinishJob() = 0;
        virtual std::shared_ptr<UploadSessionCancelJob> createCancelJob() = 0;

        [[nodiscard]] virtual ExitInfo runJobInit() = 0;
        [[nodiscard]] virtual ExitInfo handleStartJobResult(const std::shared_ptr<UploadSessionStartJob> &startJob,
                                                            const std::string &uploadToken) = 0;
        [[nodiscard]] virtual ExitInfo handleFinishJobResult(const std::shared_ptr<UploadSessionFinishJob> &finishJob) = 0;
        // A cancel request answered with an HTTP error is DataError.
        [[nodiscard]] virtual ExitInfo handleCancelJobResult(const std::shared_ptr<UploadSessionCancelJob> &cancelJob);

        // The session token as the log may show it.
        std::string maskedToken() const;

        UploadSessionType _uploadSessionType = UploadSessionType::Unknown;
        SyncPath _filePath;
        SyncName _filename;
        uint64_t _filesize = 0;
        std::string _sessionToken;
        uint64_t _totalChunks = 0;
        std::string _totalChunkHash;

    private:
        // What ended the chunk loop early; none when every chunk went.
        enum class ChunkLoopError { None, File, Checksum, Creation, Insertion };

        [[nodiscard]] ExitInfo initChunks();
        [[nodiscard]] ExitInfo startSession();
        [[nodiscard]] ExitInfo sendChunks();
        [[nodiscard]] ExitInfo closeSession();
        [[nodiscard]] ExitInfo cancelSession();
        [[nodiscard]] ExitInfo runStep();

        // Reads, checks and sends every chunk; the checksum state is updated with each chunk's checksum text.
        ChunkLoopError sendChunkLoop(std::ifstream &file, ::XXH3_state_s *state);
        // Reads chunk `chunkNb` into `buffer` and checks that the file kept its size.
        ChunkLoopError readChunk(std::ifstream &file, uint64_t chunkNb, std::string &buffer);
        // Hands a chunk job to the sync job manager, or runs it here.
        ChunkLoopError queueChunkJob(const std::shared_ptr<UploadSessionChunkJob> &chunkJob);
        ChunkLoopError runChunkJob(const std::shared_ptr<UploadSessionChunkJob> &chunkJob, uint64_t chunkNb);
        [[nodiscard]] ExitInfo chunkLoopResult(ChunkLoopError error);
        // Waits until no chunk job (all) or fewer than the parallel count are outstanding, or an abort or a
        // chunk failure.
        void waitForJobsToComplete(bool all);
        void uploadChunkCallback(int64_t jobId);
        void reportChunkProgress(uint64_t chunkSize);
        bool chunkStepFailed() const { return isAborted() || _jobExecutionError; }

        UploadSessionState _state = UploadSessionState::InitChunks;
        uint64_t _nbParallelThread = 1;
        bool _isAsynchronous = false;
        bool _sessionStarted = false;
        bool _sessionCancelled = false;
        std::atomic<bool> _jobExecutionError{false};
        uint64_t _chunkSize = 0;

        mutable std::mutex _mutex; // guards _ongoingChunkJobs and _chunkExitInfo
        // Serialises the progress reports of the chunk threads. Never taken under _mutex: a progress callback may
        // abort the session, and abort() takes _mutex.
        std::mutex _progressMutex;
        std::condition_variable _chunkReported; // signalled under _mutex when a chunk job reports or on abort
        // Queued chunk jobs not yet reported; the job manager owns them, so a job it drops unrun (aborted
        // before it started) frees its chunk at once.
        std::unordered_map<int64_t, std::weak_ptr<UploadSessionChunkJob>> _ongoingChunkJobs;
        std::atomic<uint64_t> _threadCounter{0};
        ExitInfo _chunkExitInfo;
};

} // namespace ZYN
