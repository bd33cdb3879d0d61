/*
 * Uploads one local file through an upload session as a fixed chain of steps: chunk sizing, a
 * start request that yields the session token, the chunk transfer and a finish request. runJob
 * repeats runStep until _state reaches Finished or the job is aborted, and any failing step aborts
 * it; failures after the start also cancel the session on the service. The file is read front to
 * back from one stream, and each chunk's checksum text feeds a running XXH3 state in chunk order.
 * Chunks run inline, or are queued on the sync job manager with the count in flight bounded by
 * waitForJobsToComplete. Queued chunks report through uploadChunkCallback, which updates
 * _ongoingChunkJobs, _threadCounter and the first failure under _mutex and wakes the chunk loop
 * through _chunkReported.
 */
#include "abstractuploadsession.h"

#include "uploadsessioncanceljob.h"
#include "uploadsessionchunkjob.h"
#include "uploadsessionfinishjob.h"
#include "uploadsessionstartjob.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/formatting.h"
#include "libcommon/utility/testabortpoint.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/network/logredaction.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadlocalitem.h"
#include "libsyncengine/jobs/syncjobmanager.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace ZYN {

namespace {

// Bounds each wait in waitForJobsToComplete, so the loop re-reads the counter and the failure
// flags at least every 200 ms.
constexpr std::chrono::milliseconds chunkWaitPeriod{200};

// A request that answered with an HTTP error status failed, whatever its ExitInfo says.
ExitInfo requestOutcome(const AbstractNetworkJob &job, const ExitInfo &result) {
    // Only a successful result is turned into BackError; a failing ExitInfo keeps its own code and
    // cause.
    if (result && job.hasHttpError()) return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
    return result;
}

// Builds a request job with `make`, whose constructor throws when the user's token cannot be had.
template<class Job>
ExitInfo buildJob(const std::function<std::shared_ptr<Job>()> &make, const char *jobName, log4cplus::Logger &logger,
                  std::shared_ptr<Job> &job) {
    // At every call site `job` starts null and stays null when the hook throws; the exception's
    // code comes from exception2ExitCode.
    try {
        job = make();
    } catch (const std::exception &e) {
        LOG_WARN(logger, "Error in " << jobName << "::" << jobName << ": error=" << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

// callFailed means getFileSize itself returned false; otherwise the reported ioError picks the
// message.
std::string fileSizeError(const SyncPath &path, bool callFailed, IoError ioError) {
    if (callFailed) return "Error in IoHelper::getFileSize for " + formatIoError(path, ioError);
    switch (ioError) {
        case IoError::NoSuchFileOrDirectory:
            return "File does not exist: " + formatSyncPath(path);
        case IoError::AccessDenied:
            return "File search permission missing: " + formatSyncPath(path);
        default:
            return "Unable to read file size for " + formatSyncPath(path);
    }
}

} // namespace

// A missing or unreadable file throws here with the fileSizeError text, so no session object ever
// exists without a known _filesize.
AbstractUploadSession::AbstractUploadSession(const SyncPath &filepath, const SyncName &filename, uint64_t nbParallelThread) :
    _filePath(filepath), _filename(filename), _nbParallelThread(nbParallelThread) {
    IoError ioError = IoError::Success;
    const bool called = IoHelper::getFileSize(_filePath, _filesize, ioError);
    if (!called || ioError != IoError::Success) {
        const std::string text = fileSizeError(_filePath, !called, ioError);
        LOG_WARN(_logger, text);
        throw std::runtime_error(text);
    }
    // Zero and one parallel threads both give one chunk at a time.
    _isAsynchronous = _nbParallelThread > 1;
    // Progress counts bytes: each reported chunk adds its size, so a 25 MiB file is complete once
    // chunks of 10, 10 and 5 MiB have reported.
    setExpectedFinishProgress(static_cast<int64_t>(_filesize));
    setProgress(0);
}

AbstractUploadSession::~AbstractUploadSession() = default;

void AbstractUploadSession::abort() {
    LOG_DEBUG(_logger, "Aborting upload session job " << jobId());
    AbstractJob::abort();
    { const std::scoped_lock lock(_mutex); }
    // The empty block above takes and releases _mutex after the abort flag is set, so a waiter is
    // either before its predicate check, where it sees the flag, or already waiting and receives
    // this notify.
    _chunkReported.notify_all();
}

ExitInfo AbstractUploadSession::canRun() {
    // Checked before bypassCheck, so a bypass never lets a subclass run without setting
    // _uploadSessionType.
    if (_uploadSessionType == UploadSessionType::Unknown) {
        LOG_ERROR(_logger, "Upload session type is unknown");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    return UploadLocalItem::checkExists(_filePath, _logger);
}

std::string AbstractUploadSession::maskedToken() const {
    return LogRedaction::secret(_sessionToken);
}

ExitInfo AbstractUploadSession::runJob() {
    if (const ExitInfo canRunResult = canRun(); !canRunResult) return canRunResult;
    if (isExtendedLog()) {
        LOG_DEBUG(_logger, "Starting upload session " << jobId() << " for file " << _filePath.filename() << " with "
                                                      << _nbParallelThread << " threads");
    }
    const auto start = std::chrono::steady_clock::now();
    // A failing runJobInit is only logged; the steps run regardless.
    if (const ExitInfo initResult = runJobInit(); !initResult) LOG_WARN(_logger, "Error in runJobInit: " << initResult);
    if (_isAsynchronous && weak_from_this().expired()) {
        // Chunk reports need a weak reference to the session: without an owning pointer, one chunk at a time.
        LOG_WARN(_logger, "Upload session job " << jobId() << " is not owned by a shared pointer, chunks go one by one");
        _isAsynchronous = false;
    }
    // Unknown is returned as is when the job is aborted before its first step, since the loop then
    // never runs.
    ExitInfo result(ExitCode::Unknown, ExitCause::Unknown);
    while (_state != UploadSessionState::Finished && !isAborted()) {
        result = runStep();
        // The step has already moved _state on, so the abort, not the state, is what stops the
        // loop.
        if (!result) abort();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LOG_DEBUG(_logger, "Upload session job " << jobId() << (isAborted() ? " aborted after " : " finished after ")
                                             << elapsed.count() << "s");
    // The result of the last step that ran; after an abort from another thread between steps, this
    // is the previous step's result.
    return result;
}

// Runs the current step and moves on, also after a failure (the abort then ends the loop).
ExitInfo AbstractUploadSession::runStep() {
    // Each case advances _state before running its step, so a failed step is never repeated.
    switch (_state) {
        case UploadSessionState::InitChunks:
            _state = UploadSessionState::StartSession;
            return initChunks();
        case UploadSessionState::StartSession:
            _state = UploadSessionState::SendChunks;
            return startSession();
        case UploadSessionState::SendChunks:
            _state = UploadSessionState::CloseSession;
            return sendChunks();
        case UploadSessionState::CloseSession:
            _state = UploadSessionState::Finished;
            return closeSession();
        case UploadSessionState::Finished:
            return ExitInfo(ExitCode::Ok);
    }
    // Reached only for a value outside the enumerators.
    return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
}

ExitInfo AbstractUploadSession::initChunks() {
    // One chunk per two hundredths of the file, kept within 10 to 100 MiB. A 1 GiB file:
    // 1073741824/200 = 5368709, raised to 10485760, giving ceil(1073741824/10485760) = 103 chunks.
    // An empty file gives 0 chunks, so no chunk is read and the finish request still follows.
    _chunkSize = std::clamp<uint64_t>(_filesize / 200, minChunkSize, maxChunkSize);
    _totalChunks = (_filesize + _chunkSize - 1) / _chunkSize;
    // With chunks capped at 100 MiB, any file above 10000 × 104857600 = 1048576000000 bytes is
    // refused.
    if (_totalChunks > maxChunks) {
        LOG_WARN(_logger, "Impossible to upload file " << _filePath.filename() << " because it is too big!");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    LOG_DEBUG(_logger, "Chunks initialized: File size: " << _filesize << " / chunk size: " << _chunkSize
                                                         << " / nb chunks: " << _totalChunks);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractUploadSession::startSession() {
    std::shared_ptr<UploadSessionStartJob> startJob;
    if (const ExitInfo built =
                buildJob<UploadSessionStartJob>([this] { return createStartJob(); }, "UploadSessionStartJob", _logger, startJob);
        !built)
        return built;
    // The start reply is read only after this check, so an HTTP error status never reaches the
    // token parsing.
    const ExitInfo startResult = requestOutcome(*startJob, startJob->runSynchronously());
    if (startResult.code() != ExitCode::Ok) {
        LOG_ERROR(_logger, "Failed to start upload session for " << formatSyncPath(_filePath.filename()));
        return startResult;
    }
    if (!startJob->jsonRes()) {
        LOG_WARN(_logger, "jsonRes is NULL");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    const Poco::JSON::Object::Ptr dataObj = startJob->jsonRes()->getObject("data");
    // The token comes from the reply's "data" object; a missing object or field is DataError
    // before the subclass hook is called.
    if (!dataObj || !JsonParserUtility::extractValue(dataObj, "token", _sessionToken)) {
        LOG_WARN(_logger, "Failed to extract upload session token");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    // _sessionStarted is raised inside this branch before cancelSession, which returns Ok at once
    // for a session not started.
    if (const ExitInfo handled = handleStartJobResult(startJob, _sessionToken); !handled) {
        LOG_WARN(_logger, "Error in handleStartJobResult");
        // A session that cannot be recorded could never be cleaned up later: close it on the service now.
        _sessionStarted = true;
        (void)cancelSession(); // logged there; the recording failure is what the caller must hear
        return handled;
    }
    // Set before the empty-token check, so only a recorded session counts as started.
    _sessionStarted = true;
    if (_sessionToken.empty()) {
        LOG_WARN(_logger, "Invalid upload session token!");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractUploadSession::sendChunks() {
    // Guards runStep reaching this step after a start that left no token.
    if (_sessionToken.empty()) {
        LOG_WARN(_logger, "Impossible to upload chunks without a valid session token");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    std::ifstream file;
    // The opened stream is the only reader of the file; every chunk comes from it in order.
    if (const ExitInfo opened = IoHelper::openFile(_filePath, file, 10); !opened) {
        LOG_WARN(_logger, "Failed to open file " << formatSyncPath(_filePath) << " " << opened);
        return opened;
    }
    // The state is freed on every path after this point, including each failure.
    XXH3_state_t *const state = XXH3_createState();
    if (!state || XXH3_64bits_reset(state) == XXH_ERROR) {
        LOG_WARN(_logger, "Checksum computation " << jobId() << " failed for file " << _filePath);
        XXH3_freeState(state);
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    ChunkLoopError error = sendChunkLoop(file, state);
    file.clear(); // the last read may have met the end of the file; only the closing counts now
    file.close();
    if (file.fail()) {
        LOG_WARN(_logger, "Request " << jobId() << ": error after closing file");
        if (error == ChunkLoopError::None) error = ChunkLoopError::File;
    }
    // The total hash is the digest of the chunks' checksum texts in chunk order, not of the file's
    // bytes, and is set only when every chunk went.
    if (error == ChunkLoopError::None && !chunkStepFailed()) _totalChunkHash = Utility::xxHashToStr(XXH3_64bits_digest(state));
    XXH3_freeState(state);
    // Waits for every queued chunk; a chunk failing during this wait makes the next test fail.
    if (error == ChunkLoopError::None && !chunkStepFailed() && _isAsynchronous) waitForJobsToComplete(true);
    if (error == ChunkLoopError::None && !chunkStepFailed()) return ExitInfo(ExitCode::Ok);
    // Decided before the cancellation, whose aborted chunk jobs report failures of their own.
    const ExitInfo result = chunkLoopResult(error);
    (void)cancelSession(); // logged there; the chunk failure is the result
    return result;
}

// Chunks are numbered from 1; the abort test point is met only between chunks.
AbstractUploadSession::ChunkLoopError AbstractUploadSession::sendChunkLoop(std::ifstream &file, XXH3_state_t *state) {
    for (uint64_t chunkNb = 1; chunkNb <= _totalChunks; ++chunkNb) {
        if (chunkNb > 1) testAbortPoint("upload-session-between-chunks");
        // An abort or chunk failure ends the loop with None; sendChunks tells it apart through
        // chunkStepFailed().
        if (chunkStepFailed()) {
            LOG_DEBUG(_logger, "Request " << jobId() << ": aborted");
            return ChunkLoopError::None;
        }
        std::string buffer;
        if (const ChunkLoopError error = readChunk(file, chunkNb, buffer); error != ChunkLoopError::None) return error;
        // Taken before the move; only the last chunk may be shorter, as the 5 MiB third chunk of a
        // 25 MiB file.
        const uint64_t actualChunkSize = buffer.size();
        std::shared_ptr<UploadSessionChunkJob> chunkJob;
        try {
            chunkJob = createChunkJob(std::move(buffer), chunkNb, actualChunkSize);
        } catch (const std::exception &e) {
            LOG_ERROR(_logger, "Error in UploadSessionChunkJob::UploadSessionChunkJob: error=" << e.what());
            return ChunkLoopError::Creation;
        }
        // The checksum is folded in here on the loop thread, before the job is queued, so its
        // order stays the file's chunk order whatever order queued jobs finish in.
        const std::string &chunkHash = chunkJob->chunkHash();
        if (XXH3_64bits_update(state, chunkHash.data(), chunkHash.size()) == XXH_ERROR) {
            LOG_WARN(_logger, "Checksum computation " << jobId() << " failed for file " << _filePath);
            return ChunkLoopError::Checksum;
        }
        const ChunkLoopError error = _isAsynchronous ? queueChunkJob(chunkJob) : runChunkJob(chunkJob, chunkNb);
        if (error != ChunkLoopError::None) return error;
    }
    return ChunkLoopError::None;
}

AbstractUploadSession::ChunkLoopError AbstractUploadSession::readChunk(std::ifstream &file, uint64_t chunkNb,
                                                                       std::string &buffer) {
    // Sized for a full chunk; the read may fill less at the end of the file.
    buffer.resize(_chunkSize);
    file.read(buffer.data(), static_cast<std::streamsize>(_chunkSize));
    // Only bad() counts: a short final read sets eof and fail but leaves bad clear.
    if (file.bad()) {
        LOG_WARN(_logger, "Failed to read chunk " << chunkNb << " - path=" << _filePath);
        return ChunkLoopError::File;
    }
    // Shrinks the buffer to the bytes actually read.
    buffer.resize(static_cast<std::size_t>(file.gcount()));
    uint64_t currentSize = 0;
    IoError ioError = IoError::Success;
    // The size is read again for each chunk and compared with the one read at construction; any
    // difference, or a failed read of it, stops the upload.
    const bool sizeRead = IoHelper::getFileSize(_filePath, currentSize, ioError) && ioError == IoError::Success;
    if (!sizeRead || currentSize != _filesize) {
        LOG_ERROR(_logger, "File size has changed while uploading.");
        sentry::Handler::captureMessage(SentryLevel::Warning, "Upload chunk error", "File size has changed");
        return ChunkLoopError::File;
    }
    // The file held fewer bytes than its unchanged size promised for this chunk.
    if (buffer.empty()) {
        LOG_ERROR(_logger, "Chunk size is 0");
        sentry::Handler::captureMessage(SentryLevel::Warning, "Upload chunk error", "Chunk size is 0");
        return ChunkLoopError::File;
    }
    return ChunkLoopError::None;
}

AbstractUploadSession::ChunkLoopError
AbstractUploadSession::queueChunkJob(const std::shared_ptr<UploadSessionChunkJob> &chunkJob) {
    const auto jobManager = SyncJobManager::instance();
    if (!jobManager) {
        LOG_WARN(_logger, "Session " << maskedToken() << ", job " << chunkJob->jobId() << ": no job manager");
        return ChunkLoopError::Insertion;
    }
    // This chunk was read while the others were being sent; it waits for a free place. At most the
    // parallel count of chunks is out, and one more is in memory.
    waitForJobsToComplete(false);
    if (chunkStepFailed()) return ChunkLoopError::None; // the loop stops at its next test
    {
        // Held until the job is in the map, so that a job that ends at once cannot report before.
        const std::scoped_lock lock(_mutex);
        // A job id already present is refused rather than overwriting the entry whose report would
        // then be lost.
        if (!_ongoingChunkJobs.try_emplace(chunkJob->jobId(), chunkJob).second) {
            LOG_ERROR(_logger, "Session " << maskedToken() << ", job " << chunkJob->jobId()
                                          << " not inserted in ongoing job list because its ID already exists.");
            sentry::Handler::captureMessage(SentryLevel::Warning, "Upload chunk error", "Job ID already exists");
            return ChunkLoopError::Insertion;
        }
        // Counted under the lock before queueing, so the report's decrement always follows this
        // increment.
        ++_threadCounter;
        // A weak reference: a session released before its chunk jobs report is left alone.
        chunkJob->setAdditionalCallback([weakSession = weak_from_this()](int64_t jobId) {
            if (const auto session = weakSession.lock()) session->uploadChunkCallback(jobId);
        });
        jobManager->queueAsyncJob(chunkJob, Poco::Thread::PRIO_NORMAL);
        LOG_INFO(_logger, "Session " << maskedToken() << ", job " << chunkJob->jobId() << " queued, " << _threadCounter
                                     << " jobs in queue");
    }
    return ChunkLoopError::None;
}

AbstractUploadSession::ChunkLoopError AbstractUploadSession::runChunkJob(const std::shared_ptr<UploadSessionChunkJob> &chunkJob,
                                                                         uint64_t chunkNb) {
    LOG_INFO(_logger, "Session " << maskedToken() << ", thread " << chunkJob->jobId() << " start.");
    // Runs on the loop thread; an HTTP error status counts as failure through requestOutcome.
    const ExitInfo result = requestOutcome(*chunkJob, chunkJob->runSynchronously());
    {
        const std::scoped_lock lock(_mutex);
        _chunkExitInfo = result;
        // A failed inline chunk reports no progress and returns None; the flag stops the loop at
        // its next test.
        if (!result) {
            LOG_WARN(_logger, "Failed to upload chunk " << chunkNb << " of file " << _filePath.filename());
            _jobExecutionError = true; // the loop stops at its next test
            return ChunkLoopError::None;
        }
    }
    // Outside _mutex, as progress reports are never made under it.
    reportChunkProgress(chunkJob->chunkSize());
    return ChunkLoopError::None;
}

ExitInfo AbstractUploadSession::chunkLoopResult(ChunkLoopError error) {
    // An abort is not a success: the caller must not take the file for uploaded.
    if (isAborted()) return ExitInfo(ExitCode::OperationCanceled, ExitCause::Unknown);
    // The first failing chunk's ExitInfo, stored by runChunkJob or uploadChunkCallback.
    if (_jobExecutionError) {
        const std::scoped_lock lock(_mutex);
        return _chunkExitInfo;
    }
    switch (error) {
        case ChunkLoopError::File:
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        case ChunkLoopError::Checksum:
        case ChunkLoopError::Creation:
        case ChunkLoopError::Insertion:
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        case ChunkLoopError::None:
            break;
    }
    // sendChunks passes None only when chunkStepFailed() held, which the two checks above answer.
    return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
}

void AbstractUploadSession::waitForJobsToComplete(bool all) {
    // Here the count is at least 2, since waiting happens only when asynchronous; `all` waits for
    // zero outstanding jobs.
    const uint64_t limit = all ? 0 : _nbParallelThread - 1;
    std::unique_lock lock(_mutex);
    while (_threadCounter > limit && !chunkStepFailed()) {
        if (isExtendedLog()) LOG_DEBUG(_logger, (all ? "Wait for all jobs to complete" : "Wait for some jobs to complete"));
        // Woken by each chunk report and by an abort; the period only bounds a missed wake-up.
        _chunkReported.wait_for(lock, chunkWaitPeriod);
    }
    if (isAborted()) {
        LOG_DEBUG(_logger, "Upload session job " << jobId() << " cancellation after abort");
    } else if (_jobExecutionError) {
        LOG_DEBUG(_logger, "Upload session job " << jobId() << " cancellation after an execution error of a chunk job");
    } else if (isExtendedLog()) {
        LOG_DEBUG(_logger, "Upload session job " << jobId() << " wait end");
    }
}

// Serialises addProgress calls coming from several chunk threads at once.
void AbstractUploadSession::reportChunkProgress(uint64_t chunkSize) {
    const std::scoped_lock lock(_progressMutex);
    addProgress(static_cast<int64_t>(chunkSize));
}

void AbstractUploadSession::uploadChunkCallback(int64_t jobId) {
    uint64_t reportedSize = 0;
    {
        const std::scoped_lock lock(_mutex);
        const auto it = _ongoingChunkJobs.find(jobId);
        // An id not in the map (never inserted, or already reported) is ignored, without a
        // wake-up.
        if (it == _ongoingChunkJobs.end()) return;
        // The job manager owns the job; a job already released leaves its entry erased and counted
        // down, but adds no progress.
        const std::shared_ptr<UploadSessionChunkJob> chunkJob = it->second.lock();
        _ongoingChunkJobs.erase(it);
        --_threadCounter;
        if (chunkJob) {
            const ExitInfo result = requestOutcome(*chunkJob, chunkJob->exitInfo());
            // The first failure is the cause; those of the chunk jobs that the cancellation aborts are not.
            if (!result && !_jobExecutionError) {
                LOG_WARN(_logger, "Failed to upload chunk " << jobId << " of file " << _filePath.filename());
                _jobExecutionError = true;
                _chunkExitInfo = result;
            }
            // Added for every reported job still alive, failed or not.
            reportedSize = chunkJob->chunkSize();
        }
        LOG_INFO(_logger, "Session " << maskedToken() << ", thread " << jobId << " finished. " << _threadCounter << " running");
    }
    // Reported after _mutex is released, then the waiting loop is woken to re-read the counter.
    if (reportedSize > 0) reportChunkProgress(reportedSize);
    _chunkReported.notify_all();
}

ExitInfo AbstractUploadSession::closeSession() {
    // Guards a session whose start left no token reaching the finish step.
    if (_sessionToken.empty()) {
        LOG_WARN(_logger, "Impossible to close upload session without a valid session token");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    std::shared_ptr<UploadSessionFinishJob> finishJob;
    if (const ExitInfo built = buildJob<UploadSessionFinishJob>([this] { return createFinishJob(); }, "UploadSessionFinishJob",
                                                                _logger, finishJob);
        !built)
        return built;
    // A failed finish request cancels the session; a failure of handleFinishJobResult afterwards
    // does not.
    const ExitInfo finishResult = requestOutcome(*finishJob, finishJob->runSynchronously());
    if (!finishResult) {
        LOG_WARN(_logger, "Error in UploadSessionFinishJob::runSynchronously: "
                                  << finishResult << " " << formatSyncPath(_filePath) << ". Cancelling upload session.");
        (void)cancelSession(); // logged there; the finish failure is the result
        return finishResult;
    }
    if (const ExitInfo handled = handleFinishJobResult(finishJob); !handled) {
        LOG_WARN(_logger, "Error in handleFinishJobResult");
        return handled;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractUploadSession::cancelSession() {
    // Runs at most once: the flag is raised before the token check, so a repeated call returns Ok
    // even after a first call failed.
    if (!_sessionStarted || _sessionCancelled) return ExitInfo(ExitCode::Ok);
    LOG_DEBUG(_logger, "Cancelling upload session job " << jobId());
    _sessionCancelled = true;
    if (_sessionToken.empty()) {
        LOG_WARN(_logger, "Impossible to cancel upload session without a valid session token");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    {
        const std::scoped_lock lock(_mutex);
        // Aborts each chunk job still listed for this token; their reports come later and are no
        // longer taken as the cause.
        for (const auto &[chunkJobId, weakJob] : _ongoingChunkJobs) {
            const auto chunkJob = weakJob.lock();
            if (!chunkJob || chunkJob->sessionToken() != _sessionToken) continue;
            LOG_INFO(_logger, "Aborting chunk job " << chunkJobId);
            chunkJob->abort();
        }
    }
    LOG_INFO(_logger, "Aborting upload session: " << maskedToken());
    std::shared_ptr<UploadSessionCancelJob> cancelJob;
    if (const ExitInfo built = buildJob<UploadSessionCancelJob>([this] { return createCancelJob(); }, "UploadSessionCancelJob",
                                                                _logger, cancelJob);
        !built)
        return built;
    // Not passed through requestOutcome: an HTTP error status of the cancel request is turned into
    // DataError by handleCancelJobResult.
    if (const ExitInfo cancelResult = cancelJob->runSynchronously(); !cancelResult) {
        LOG_WARN(_logger, "Error in UploadSessionCancelJob::runSynchronously: " << cancelResult);
        return cancelResult;
    }
    if (const ExitInfo handled = handleCancelJobResult(cancelJob); !handled) {
        LOG_WARN(_logger, "Error in handleCancelJobResult");
        return handled;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractUploadSession::handleCancelJobResult(const std::shared_ptr<UploadSessionCancelJob> &cancelJob) {
    // A subclass override calls this first, so the DataError applies to every kind of session.
    if (cancelJob->hasHttpError()) {
        LOG_WARN(_logger, "Failed to cancel upload session for " << formatSyncPath(_filePath.filename()));
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
