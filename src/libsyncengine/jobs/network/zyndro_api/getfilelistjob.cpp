/*
 * Lists one page of a remote directory's children, or of the root's, by GET with query parameters
 * built from the constructor's values; handleResponse keeps the page count from the reply so that
 * the caller can ask for the following pages with new jobs.
 */
#include "getfilelistjob.h"

#include "libcommonserver/utility/jsonparserutility.h"

namespace ZYN {

// The two constructors place their ids at different positions of the base constructor and give 0
// to the others.
GetRootFileListJob::GetRootFileListJob(int userDbId, int driveId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId),
    _page(page),
    _dirOnly(dirOnly),
    _nbItemsPerPage(nbItemsPerPage) {
    _httpMethod = "GET";
}

GetRootFileListJob::GetRootFileListJob(int driveDbId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _page(page), _dirOnly(dirOnly), _nbItemsPerPage(nbItemsPerPage) {
    _httpMethod = "GET";
}

std::string GetRootFileListJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files";
}

void GetRootFileListJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("per_page", std::to_string(_nbItemsPerPage));
    // Page 0 adds no page parameter at all, and dirOnly asks for directories only.
    if (_page != 0) uri.addQueryParameter("page", std::to_string(_page));
    if (_dirOnly) uri.addQueryParameter("type[]", "dir");
    uri.addQueryParameter("with", _withPath ? "path,total,capabilities" : "total,capabilities");
}

ExitInfo GetRootFileListJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    if (!_jsonRes) return ExitInfo();
    // A reply without "pages" gives a default-built ExitInfo, not Ok, and totalPages() stays 0.
    if (!JsonParserUtility::extractValue(_jsonRes, "pages", _totalPages)) return ExitInfo();
    return ExitInfo(ExitCode::Ok);
}

GetFileListJob::GetFileListJob(int driveDbId, const NodeId &nodeId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage) :
    GetRootFileListJob(driveDbId, page, dirOnly, nbItemsPerPage), _nodeId(nodeId) {}

GetFileListJob::GetFileListJob(int userDbId, int driveId, const NodeId &nodeId, uint64_t page, bool dirOnly,
                               uint64_t nbItemsPerPage) :
    GetRootFileListJob(userDbId, driveId, page, dirOnly, nbItemsPerPage), _nodeId(nodeId) {}

std::string GetFileListJob::getSpecificUrl() {
    // Builds on the root address: for id 42 the path ends in /files/42/files.
    return GetRootFileListJob::getSpecificUrl() + "/" + _nodeId + "/files";
}

} // namespace ZYN
