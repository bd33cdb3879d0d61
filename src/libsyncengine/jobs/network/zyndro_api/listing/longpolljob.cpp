/*
 * Builds a GET on the notify API's longpoll listing path that carries the cursor and the wait
 * asked of the service. The constructor sets a session time-out that applies to this job instead
 * of the default one.
 */
#include "longpolljob.h"

namespace ZYN {

namespace {
constexpr int longPollSessionTimeout = 55; // seconds: the service answers within the 50 s asked of it
}

LongPollJob::LongPollJob(int driveDbId, const std::string &cursor, const NodeSet &blacklist) :
    AbstractListingJob(ApiType::Notify, driveDbId, blacklist), _cursor(cursor) {
    _httpMethod = "GET";
    _customTimeout = longPollSessionTimeout;
}

LongPollJob::~LongPollJob() = default;

std::string LongPollJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/listing/longpoll";
}

void LongPollJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("cursor", _cursor);
    uri.addQueryParameter("timeout", "50s");
}

} // namespace ZYN
