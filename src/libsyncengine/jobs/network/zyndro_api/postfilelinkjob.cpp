/*
 * Sends a POST to the item's link path with right=public; the base job and the caller handle the
 * JSON reply.
 */
#include "postfilelinkjob.h"

namespace ZYN {

PostFileLinkJob::PostFileLinkJob(int driveDbId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _nodeId(nodeId) {
    _httpMethod = "POST";
}

std::string PostFileLinkJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId + "/link";
}

void PostFileLinkJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("right", "public");
}

} // namespace ZYN
