/*
 * Closes an upload session with one POST to its finish URL. The JSON body gives the combined XXH3
 * hash, the chunk count and the file times. For a drive session the reply is parsed into the
 * uploaded file's data, while a log session's reply is only checked by the base. When built with a
 * Vfs, the job sets the local file's virtual-file state as it is destroyed.
 */
#include "uploadsessionfinishjob.h"

#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjobreplyhandler.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadlocalitem.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"

#include <Poco/JSON/Object.h>

#include <sstream>

namespace ZYN {

UploadSessionFinishJob::UploadSessionFinishJob(std::shared_ptr<Vfs> vfs, UploadSessionType uploadType, int driveDbId,
                                               const SyncPath &filePath, const std::string &sessionToken,
                                               const std::string &totalChunkHash, uint64_t totalChunks, int64_t creationTime,
                                               int64_t modtime) :
    AbstractUploadSessionJob(uploadType, driveDbId, filePath, sessionToken),
    _totalChunkHash(totalChunkHash),
    _totalChunks(totalChunks),
    _creationTime(creationTime),
    _modtime(modtime),
    _vfs(std::move(vfs)),
    _isDrive(uploadType == UploadSessionType::Drive) {
    _httpMethod = "POST";
}

UploadSessionFinishJob::UploadSessionFinishJob(UploadSessionType uploadType, const SyncPath &filePath,
                                               const std::string &sessionToken, const std::string &totalChunkHash,
                                               uint64_t totalChunks, int64_t creationTime, int64_t modtime) :
    UploadSessionFinishJob(nullptr, uploadType, 0, filePath, sessionToken, totalChunkHash, totalChunks, creationTime, modtime) {}

UploadSessionFinishJob::~UploadSessionFinishJob() {
    // No Vfs means no state change; a failure to force the state is only logged.
    if (!_vfs) return;
    if (const ExitInfo result = UploadLocalItem::forceHydrated(*_vfs, _filePath, 0); !result) {
        LOG_WARN(_logger, "Error in vfsForceStatus for " << formatSyncPath(_filePath) << ": " << toStringWithCode(result));
    }
}

std::string UploadSessionFinishJob::getSpecificUrl() {
    return AbstractUploadSessionJob::getSpecificUrl() + "/upload/session/" + _sessionToken + "/finish";
}

ExitInfo UploadSessionFinishJob::setData() {
    Poco::JSON::Object json;
    // Example body for 4 chunks: total_chunk_hash "xxh3:" plus the hash, total_chunks 4, then
    // created_at and last_modified_at in the caller's units.
    json.set("total_chunk_hash", "xxh3:" + _totalChunkHash);
    json.set("total_chunks", _totalChunks);
    json.set("created_at", _creationTime);
    json.set("last_modified_at", _modtime);
    std::ostringstream out;
    json.stringify(out);
    _data = out.str();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo UploadSessionFinishJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractUploadSessionJob::handleResponse(is); !result) return result;
    if (!_isDrive) return ExitInfo(ExitCode::Ok); // a log archive's reply names no file
    UploadJobReplyHandler replyHandler(_filePath, false, _creationTime, _modtime);
    // A reply the handler cannot read returns Unknown and leaves _uploaded as it was.
    if (!replyHandler.extractData(_jsonRes)) return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    _uploaded = replyHandler.uploadedFile();
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
