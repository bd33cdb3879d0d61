/*
 * Requests a remote file's thumbnail by GET on /files/<id>/thumbnail.
 */
#include "getthumbnailjob.h"

namespace ZYN {

GetThumbnailJob::GetThumbnailJob(int driveDbId, const NodeId &nodeId, unsigned int width) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0, false), _nodeId(nodeId), _width(width) {
    _httpMethod = "GET";
}

std::string GetThumbnailJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId + "/thumbnail";
}

void GetThumbnailJob::setQueryParameters(Poco::URI &uri) {
    // The one width is sent as both width and height, so 128 asks for a 128 by 128 image.
    uri.addQueryParameter("width", std::to_string(_width));
    uri.addQueryParameter("height", std::to_string(_width));
}

} // namespace ZYN
