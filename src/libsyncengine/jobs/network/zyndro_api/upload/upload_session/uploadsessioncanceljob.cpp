/*
 * Cancels an upload session by sending DELETE to its URL, and stops retrying once the service
 * answers 400.
 */
#include "uploadsessioncanceljob.h"

#include <Poco/Net/HTTPResponse.h>

namespace ZYN {

UploadSessionCancelJob::UploadSessionCancelJob(UploadSessionType uploadType, const std::string &sessionToken) :
    UploadSessionCancelJob(uploadType, 0, SyncPath(), sessionToken) {}

UploadSessionCancelJob::UploadSessionCancelJob(UploadSessionType uploadType, int driveDbId, const SyncPath &filePath,
                                               const std::string &sessionToken) :
    AbstractUploadSessionJob(uploadType, driveDbId, filePath, sessionToken) {
    _httpMethod = "DELETE";
}

ExitInfo UploadSessionCancelJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    // A 400 yields BackError without the base's error handling; every other status goes to the
    // base.
    if (_resHttp.getStatus() == Poco::Net::HTTPResponse::HTTP_BAD_REQUEST) {
        _trials = 0; // the session is gone: asking again changes nothing
        return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
    }
    return AbstractUploadSessionJob::handleError(replyBody, uri);
}

// The URL ends with the raw token, which loggedUrl masks before logging.
std::string UploadSessionCancelJob::getSpecificUrl() {
    return AbstractUploadSessionJob::getSpecificUrl() + "/upload/session/" + _sessionToken;
}

} // namespace ZYN
