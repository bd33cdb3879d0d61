/*
 * Fetches a remote item's share link with a GET on the drive address followed by /files/<id>/link.
 */
#include "getfilelinkjob.h"

namespace ZYN {

GetFileLinkJob::GetFileLinkJob(int driveDbId, const NodeId &nodeId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _nodeId(nodeId) {
    _httpMethod = "GET";
}

std::string GetFileLinkJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _nodeId + "/link";
}

} // namespace ZYN
