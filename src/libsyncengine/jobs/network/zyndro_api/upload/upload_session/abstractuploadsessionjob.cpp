/*
 * Base constructors and log masking shared by the upload-session requests. The session type picks
 * the API area and decides whether the drive row id is passed on. Any URL written to the log has
 * each occurrence of the session token replaced by its redacted form.
 */
#include "abstractuploadsessionjob.h"

#include "libsyncengine/jobs/network/logredaction.h"

namespace ZYN {

namespace {

// Every type other than Drive, the log kind included, maps to the desktop API.
AbstractTokenNetworkJob::ApiType apiTypeOf(UploadSessionType uploadType) {
    return uploadType == UploadSessionType::Drive ? AbstractTokenNetworkJob::ApiType::Drive
                                                  : AbstractTokenNetworkJob::ApiType::Desktop;
}

} // namespace

// A non-drive session passes 0 as the drive id, even when the caller gives one.
AbstractUploadSessionJob::AbstractUploadSessionJob(UploadSessionType uploadType, int driveDbId) :
    AbstractTokenNetworkJob(apiTypeOf(uploadType), 0, 0, uploadType == UploadSessionType::Drive ? driveDbId : 0, 0) {}

AbstractUploadSessionJob::AbstractUploadSessionJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                                                   const std::string &sessionToken) :
    AbstractUploadSessionJob(uploadType, driveDbId) {
    _filePath = filePath;
    _sessionToken = sessionToken;
}

std::string AbstractUploadSessionJob::loggedUrl(const std::string &url) const {
    if (_sessionToken.empty()) return url;
    std::string masked = url;
    const std::string replacement = LogRedaction::secret(_sessionToken);
    // The search resumes just past the inserted replacement, so text inside it is never matched
    // again.
    for (auto pos = masked.find(_sessionToken); pos != std::string::npos;
         pos = masked.find(_sessionToken, pos + replacement.size())) {
        masked.replace(pos, _sessionToken.size(), replacement);
    }
    return masked;
}

} // namespace ZYN
