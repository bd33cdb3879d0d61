/*
 * Runs a drive upload session for one sync file. The factory methods build the start, chunk,
 * finish and cancel jobs with this drive's row id and the token the start returned. The result
 * hooks keep a sync-database row for that token from start until finish or cancel. A new file is
 * started by name and parent directory, an overwrite by the remote file id. The static clean-up
 * cancels tokens left by an earlier run and deletes the rows no longer needed.
 */
#include "driveuploadsession.h"

#include "uploadsessioncanceljob.h"
#include "uploadsessionchunkjob.h"
#include "uploadsessionfinishjob.h"
#include "uploadsessionstartjob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/uploadsessiontoken.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/logredaction.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadlocalitem.h"

#include <Poco/Net/HTTPResponse.h>

namespace ZYN {

// _vfs may be null; then the destructor changes no virtual-file state.
DriveUploadSession::DriveUploadSession(std::shared_ptr<Vfs> vfs, int driveDbId, std::shared_ptr<SyncDb> syncDb,
                                       const SyncPath &filepath, const SyncName &filename, const NodeId &remoteParentDirId,
                                       int64_t creationTime, int64_t modtime, bool /*liteSyncActivated: same requests*/,
                                       uint64_t nbParallelThread) :
    AbstractUploadSession(filepath, filename, nbParallelThread),
    _driveDbId(driveDbId),
    _syncDb(std::move(syncDb)),
    _creationTime(creationTime),
    _modtime(modtime),
    _remoteParentDirId(remoteParentDirId),
    _vfs(std::move(vfs)) {
    _uploadSessionType = UploadSessionType::Drive;
}

// Delegates with an empty name and parent id. Because _fileId is then set, createStartJob takes
// the overwrite branch. The creation time is read from the local file at _filePath.
DriveUploadSession::DriveUploadSession(std::shared_ptr<Vfs> vfs, int driveDbId, std::shared_ptr<SyncDb> syncDb,
                                       const SyncPath &filepath, const NodeId &fileId, int64_t modtime, bool liteSyncActivated,
                                       uint64_t nbParallelThread) :
    DriveUploadSession(std::move(vfs), driveDbId, std::move(syncDb), filepath, SyncName(), NodeId(), 0, modtime,
                       liteSyncActivated, nbParallelThread) {
    _fileId = fileId;
    _creationTime = UploadLocalItem::creationTime(_filePath, _logger);
}

// Skipped when there is no Vfs or the session was aborted, so an aborted upload leaves the file's
// state as it was. A failure is only logged.
DriveUploadSession::~DriveUploadSession() {
    if (!_vfs || isAborted()) return;
    if (const ExitInfo result = UploadLocalItem::forceHydrated(*_vfs, _filePath, 100); !result) {
        LOG_WARN(_logger, "Error in vfsForceStatus: " << formatSyncPath(_filePath) << ": " << toStringWithCode(result));
    }
}

std::shared_ptr<UploadSessionStartJob> DriveUploadSession::createStartJob() {
    // A non-empty _fileId, set only by the overwrite constructor, selects the start request that
    // replaces an existing remote file. Otherwise the file is created under _remoteParentDirId
    // with _filename.
    if (!_fileId.empty()) {
        return std::make_shared<UploadSessionStartJob>(UploadSessionType::Drive, _driveDbId, _fileId, _filesize, _totalChunks);
    }
    return std::make_shared<UploadSessionStartJob>(UploadSessionType::Drive, _driveDbId, _filename, _filesize, _remoteParentDirId,
                                                   _totalChunks);
}

std::shared_ptr<UploadSessionChunkJob> DriveUploadSession::createChunkJob(std::string &&chunkContent, uint64_t chunkNb,
                                                                          uint64_t actualChunkSize) {
    // Each chunk job carries the token from the start reply and this session's jobId() as its
    // session job id.
    return std::make_shared<UploadSessionChunkJob>(UploadSessionType::Drive, _driveDbId, _filePath, _sessionToken,
                                                   std::move(chunkContent), chunkNb, actualChunkSize, jobId());
}

std::shared_ptr<UploadSessionFinishJob> DriveUploadSession::createFinishJob() {
    // The finish job also gets the Vfs, so it adjusts the file's virtual-file state when it is
    // destroyed.
    return std::make_shared<UploadSessionFinishJob>(_vfs, UploadSessionType::Drive, _driveDbId, _filePath, _sessionToken,
                                                    _totalChunkHash, _totalChunks, _creationTime, _modtime);
}

std::shared_ptr<UploadSessionCancelJob> DriveUploadSession::createCancelJob() {
    return std::make_shared<UploadSessionCancelJob>(UploadSessionType::Drive, _driveDbId, _filePath, _sessionToken);
}

ExitInfo DriveUploadSession::handleStartJobResult(const std::shared_ptr<UploadSessionStartJob> & /*startJob*/,
                                                  const std::string &uploadToken) {
    // Without a sync database the token is not recorded and returns Ok, so no row exists for a
    // later clean-up.
    if (!_syncDb) return ExitInfo(ExitCode::Ok);
    // The inserted row's id goes to _uploadSessionTokenDbId; a failed insert returns DbError to
    // the base session.
    if (!_syncDb->insertUploadSessionToken(UploadSessionToken(uploadToken), _uploadSessionTokenDbId)) {
        LOG_WARN(_logger, "Error in SyncDb::insertUploadSessionToken");
        return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo DriveUploadSession::handleFinishJobResult(const std::shared_ptr<UploadSessionFinishJob> &finishJob) {
    // The reply's file data is copied before the token row is removed, so nodeId() and the others
    // are set even if forgetting the token fails.
    _uploaded = finishJob->uploadedFile();
    return forgetToken();
}

ExitInfo DriveUploadSession::handleCancelJobResult(const std::shared_ptr<UploadSessionCancelJob> &cancelJob) {
    // The row is kept when the base reports the cancel as failed, so the next start's clean-up
    // tries it again.
    if (const ExitInfo result = AbstractUploadSession::handleCancelJobResult(cancelJob); !result) return result;
    return forgetToken();
}

ExitInfo DriveUploadSession::forgetToken() {
    if (!_syncDb) return ExitInfo(ExitCode::Ok);
    bool found = false;
    // found is not checked, so a token already missing from the table still counts as success.
    if (!_syncDb->deleteUploadSessionTokenByToken(_sessionToken, found)) {
        LOG_WARN(_logger, "Error in SyncDb::deleteUploadSessionTokenByDbId");
        return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo DriveUploadSession::cleanOldUploadSessionTokens(const std::shared_ptr<SyncDb> &syncDb, int driveDbId) {
    const log4cplus::Logger logger = Log::mainLogger();
    std::vector<UploadSessionToken> tokens;
    if (!syncDb || !syncDb->selectAllUploadSessionTokens(tokens)) {
        LOG_WARN(logger, "Error in SyncDb::selectAllUploadSessionTokens");
        return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
    }
    ExitInfo outcome(ExitCode::Ok);
    for (const auto &token : tokens) {
        std::shared_ptr<UploadSessionCancelJob> cancelJob;
        try {
            // An exception from the job constructor ends the whole clean-up, leaving this token
            // and the later ones in the database.
            cancelJob = std::make_shared<UploadSessionCancelJob>(UploadSessionType::Drive, driveDbId, SyncPath(), token.token());
        } catch (const std::exception &e) {
            LOG_WARN(logger, "Error in UploadSessionCancelJob::UploadSessionCancelJob: error=" << e.what());
            return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
        }
        const ExitInfo result = cancelJob->runSynchronously();
        // The status is read directly, since the cancel job turns a 400 into a failed BackError
        // result. A token the service no longer knows is deleted like a cancelled one.
        const bool unknownToService = cancelJob->getResponse().getStatus() == Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
        if (unknownToService) {
            LOG_INFO(logger, "Upload Session Token: " << LogRedaction::secret(token.token())
                                                      << " has already been canceled or has expired.");
        } else if (!result) {
            // Kept: forgetting it would leave the session open on the service for good.
            LOG_WARN(logger, "Failed to cancel upload session " << LogRedaction::secret(token.token()) << ": " << result);
            // Only the first failed cancel becomes the returned result; the loop carries on with
            // the remaining tokens.
            if (outcome) outcome = result;
            continue;
        }
        bool found = false;
        // Reached after a successful cancel or a 400; a failed delete ends the loop with DbError.
        if (!syncDb->deleteUploadSessionTokenByToken(token.token(), found)) {
            LOG_WARN(logger, "Error in SyncDb::deleteUploadSessionTokenByToken");
            return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
        }
    }
    return outcome;
}

} // namespace ZYN
