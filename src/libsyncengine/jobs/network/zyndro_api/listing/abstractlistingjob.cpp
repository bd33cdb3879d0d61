/*
 * Common part of the listing requests: each is a POST whose body, built by setData, lists the
 * blacklisted node ids under "without_ids", and whose 403 reply becomes an invalid-sync result.
 */
#include "abstractlistingjob.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommonserver/log/log.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>

namespace ZYN {

AbstractListingJob::AbstractListingJob(int driveDbId, const NodeSet &blacklist) :
    AbstractListingJob(ApiType::Drive, driveDbId, blacklist) {}

AbstractListingJob::AbstractListingJob(ApiType apiType, int driveDbId, const NodeSet &blacklist) :
    AbstractTokenNetworkJob(apiType, 0, 0, driveDbId, 0), _blacklist(blacklist) {
    _httpMethod = "POST";
}

AbstractListingJob::~AbstractListingJob() {
    _blacklist.clear();
}

ExitInfo AbstractListingJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    if (_resHttp.getStatus() == Poco::Net::HTTPResponse::HTTP_FORBIDDEN) {
        // Reported as the sync being unable to reach its folder instead of passing through the
        // base error handling.
        return ExitInfo(ExitCode::InvalidSync, ExitCause::SyncDirAccessError);
    }
    return AbstractTokenNetworkJob::handleError(replyBody, uri);
}

ExitInfo AbstractListingJob::setData() {
    // Clearing first means an empty blacklist sends no body, and a repeated call does not keep the
    // previous one.
    _data.clear();
    if (_blacklist.empty()) return ExitInfo(ExitCode::Ok);

    Poco::JSON::Object object;
    Poco::JSON::Array ids;
    for (const NodeId &id : _blacklist) {
        // Empty ids are dropped with a warning and a Sentry message; if all are empty the body is
        // {"without_ids":[]}.
        if (id.empty()) {
            sentry::Handler::captureMessage(SentryLevel::Warning, "ID should not be NULL",
                                            "The IDs in `without_ids` should never be NULL.");
            LOG_WARN(_logger, "ID should not be NULL");
            continue;
        }
        ids.add(id);
    }
    object.set("without_ids", ids);
    std::ostringstream out;
    object.stringify(out);
    _data = out.str();
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
