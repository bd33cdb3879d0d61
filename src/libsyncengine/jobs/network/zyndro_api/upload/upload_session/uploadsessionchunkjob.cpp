/*
 * Builds one POST per chunk, with the chunk bytes as the body. The XXH3 hash, the chunk number and
 * the size are added as query parameters on the session's chunk URL.
 */
#include "uploadsessionchunkjob.h"

#include "libcommonserver/utility/utility.h"

namespace ZYN {

UploadSessionChunkJob::UploadSessionChunkJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                                             const std::string &sessionToken, std::string &&chunkContent, uint64_t chunkNb,
                                             uint64_t chunkSize, int64_t sessionJobId) :
    AbstractUploadSessionJob(uploadType, driveDbId, filePath, sessionToken),
    _chunkNb(chunkNb),
    _chunkSize(chunkSize),
    _sessionJobId(sessionJobId) {
    _httpMethod = "POST";
    _data = std::move(chunkContent);
    // The hash is computed once over the moved-in body, so it matches the exact bytes sent on
    // every retry.
    _chunkHash = Utility::computeXxHash(_data);
    // Each chunk request gets a 60 s time-out and up to 5 trials.
    _customTimeout = 60;
    _trials = 5;
}

UploadSessionChunkJob::UploadSessionChunkJob(UploadSessionType uploadType, const SyncPath &filePath,
                                             const std::string &sessionToken, std::string &&chunkContent, uint64_t chunkNb,
                                             uint64_t chunkSize, int64_t sessionJobId) :
    UploadSessionChunkJob(uploadType, 0, filePath, sessionToken, std::move(chunkContent), chunkNb, chunkSize, sessionJobId) {}

std::string UploadSessionChunkJob::getSpecificUrl() {
    return AbstractUploadSessionJob::getSpecificUrl() + "/upload/session/" + _sessionToken + "/chunk";
}

void UploadSessionChunkJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("chunk_hash", "xxh3:" + _chunkHash);
    uri.addQueryParameter("chunk_number", std::to_string(_chunkNb));
    // chunk_size is the size given by the caller, not one measured from the body.
    uri.addQueryParameter("chunk_size", std::to_string(_chunkSize));
}

} // namespace ZYN
