/*
 * Fetches a remote directory's total size by GET on /files/<id>/sizes and reads "size" from the
 * reply's "data"; a 403 ends the job instead of being repeated.
 */
#include "getsizejob.h"

#include "libcommonserver/utility/jsonparserutility.h"

#include <Poco/Net/HTTPResponse.h>

namespace ZYN {

GetSizeJob::GetSizeJob(int driveDbId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _nodeId(nodeId) {
    _httpMethod = "GET";
}

GetSizeJob::GetSizeJob(int userDbId, int driveId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId), _nodeId(nodeId) {
    _httpMethod = "GET";
}

std::string GetSizeJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId + "/sizes";
}

ExitInfo GetSizeJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    // No "data" object gives MissingReplyData; a "data" without "size" gives a default-built
    // ExitInfo, so a size of 0 is never reported with Ok.
    if (!data) return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    if (!JsonParserUtility::extractValue(data, "size", _size)) return ExitInfo();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo GetSizeJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    if (_resHttp.getStatus() == Poco::Net::HTTPResponse::HTTP_FORBIDDEN) {
        // With trials at 0 the forbidden request is not sent again; other statuses go to the base
        // handling.
        _trials = 0;
        return ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden);
    }
    return AbstractTokenNetworkJob::handleError(replyBody, uri);
}

} // namespace ZYN
