/*
 * Two single-trial jobs that fetch one item's info by node id. GetFileInfoJob reads the parent,
 * times, type, size for files, a link flag and, when asked, the path. GetFileInfoJobV3 uses API
 * version 3 and reads the times, the last modifier, the type and the size. Both send 404 and 403
 * through notVisibleResult, which stops retries and maps the status to NotFound or
 * HttpErrForbidden before the base error handling runs.
 */
#include "getfileinfojob.h"

#include "libcommonserver/utility/jsonparserutility.h"

#include <Poco/Net/HTTPResponse.h>

namespace ZYN {

namespace {
// The type value for folders; no size is read for them.
constexpr char dirType[] = "dir";
} // namespace

// For 404 and 403, trials is set to 0 so no retry follows. For example, a 404 gives
// BackError/NotFound. Any other status returns Ok, which means not handled here.
ExitInfo notVisibleResult(int status, int &trials) {
    switch (status) {
        case Poco::Net::HTTPResponse::HTTP_NOT_FOUND:
            trials = 0;
            return ExitInfo(ExitCode::BackError, ExitCause::NotFound);
        case Poco::Net::HTTPResponse::HTTP_FORBIDDEN:
            trials = 0;
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden);
        default:
            return ExitInfo(ExitCode::Ok);
    }
}

GetFileInfoJob::GetFileInfoJob(int driveDbId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _nodeId(nodeId) {
    _httpMethod = "GET";
    // A single trial.
    _trials = 1;
}

GetFileInfoJob::GetFileInfoJob(int userDbId, int driveId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId), _nodeId(nodeId) {
    _httpMethod = "GET";
    _trials = 1;
}

// True when the last response was 404 or 403, so callers can tell an item that cannot be seen from
// other failures.
bool GetFileInfoJob::itemNotVisible() const {
    const auto status = _resHttp.getStatus();
    return status == Poco::Net::HTTPResponse::HTTP_NOT_FOUND || status == Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
}

std::string GetFileInfoJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId;
}

void GetFileInfoJob::setQueryParameters(Poco::URI &uri) {
    // The path is requested only when _withPath is set, because only then does the parse read it.
    uri.addQueryParameter("with", _withPath ? "path,capabilities" : "capabilities");
}

ExitInfo GetFileInfoJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    if (!data) return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);

    // A missing required field returns a default-constructed ExitInfo, not MissingReplyData as in
    // the V3 job.
    if (!JsonParserUtility::extractValue(data, "parent_id", _parentNodeId)) return ExitInfo();
    if (!JsonParserUtility::extractValue(data, "created_at", _creationTime)) return ExitInfo();
    if (!JsonParserUtility::extractValue(data, "last_modified_at", _modtime)) return ExitInfo();
    std::string type;
    if (!JsonParserUtility::extractValue(data, "type", type)) return ExitInfo();
    // Size is required unless the type is "dir"; for example, type "file" with no size stops the
    // parse.
    if (type != dirType && !JsonParserUtility::extractValue(data, "size", _size)) return ExitInfo();

    std::string linkTarget;
    // symbolic_link is optional, and only a non-empty target marks the item as a link.
    if (JsonParserUtility::extractValue(data, "symbolic_link", linkTarget, false) && !linkTarget.empty()) _isLink = true;

    if (_withPath) {
        std::string path;
        if (!JsonParserUtility::extractValue(data, "path", path)) return ExitInfo();
        // The leading slash is dropped so the path is relative: "/A/b.txt" becomes "A/b.txt".
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        _path = SyncPath(path); // names are UTF-8 on both sides
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo GetFileInfoJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    // An Ok result means the status was not 404 or 403, so the base class handles the error.
    if (const ExitInfo result = notVisibleResult(_resHttp.getStatus(), _trials); !result) return result;
    return AbstractTokenNetworkJob::handleError(replyBody, uri);
}

GetFileInfoJobV3::GetFileInfoJobV3(int driveDbId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _nodeId(nodeId) {
    _httpMethod = "GET";
    _apiVersion = 3;
    _trials = 1;
}

GetFileInfoJobV3::GetFileInfoJobV3(int userDbId, int driveId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId), _nodeId(nodeId) {
    _httpMethod = "GET";
    _apiVersion = 3;
    _trials = 1;
}

std::string GetFileInfoJobV3::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId;
}

void GetFileInfoJobV3::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("with", "capabilities");
}

ExitInfo GetFileInfoJobV3::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    if (!data) return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);

    std::string type;
    // One short-circuit chain: the first missing field fails the job, and fields read before it
    // keep their values.
    if (!JsonParserUtility::extractValue(data, "created_at", _creationTime) ||
        !JsonParserUtility::extractValue(data, "last_modified_at", _modtime) ||
        !JsonParserUtility::extractValue(data, "last_modified_by", _lastModifiedBy) ||
        !JsonParserUtility::extractValue(data, "type", type) ||
        (type != dirType && !JsonParserUtility::extractValue(data, "size", _size))) {
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo GetFileInfoJobV3::handleError(const std::string &replyBody, const Poco::URI &uri) {
    if (const ExitInfo result = notVisibleResult(_resHttp.getStatus(), _trials); !result) return result;
    return AbstractTokenNetworkJob::handleError(replyBody, uri);
}

} // namespace ZYN
