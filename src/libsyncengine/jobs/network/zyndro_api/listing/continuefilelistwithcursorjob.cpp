/*
 * Continues the listing of a drive from a cursor: POST on /files/listing/continue with the cursor,
 * the files' capabilities and a limit of 1000 actions per reply.
 */
#include "continuefilelistwithcursorjob.h"

namespace ZYN {

ContinueFileListWithCursorJob::ContinueFileListWithCursorJob(int driveDbId, const std::string &cursor, const NodeSet &blacklist) :
    AbstractListingJob(ApiType::Drive, driveDbId, blacklist), _cursor(cursor) {}

ContinueFileListWithCursorJob::~ContinueFileListWithCursorJob() = default;

std::string ContinueFileListWithCursorJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/listing/continue";
}

void ContinueFileListWithCursorJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("cursor", _cursor);
    uri.addQueryParameter("with", "files.capabilities");
    uri.addQueryParameter("limit", "1000");
}

} // namespace ZYN
