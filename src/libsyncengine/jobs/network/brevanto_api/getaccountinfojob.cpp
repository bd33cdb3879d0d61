/*
 * Fetches one account's name with the user's token from the version-1 path "/accounts/<id>" under
 * the token job's base path. A reply with no data object, an empty one, or no name gives BackError
 * with MissingReplyData.
 */
#include "getaccountinfojob.h"

#include "libcommonserver/utility/jsonparserutility.h"

namespace ZYN {

GetAccountInfoJob::GetAccountInfoJob(int userDbId, uint64_t accountId) :
    AbstractTokenNetworkJob(ApiType::Profile, userDbId, 0, 0, 0), _accountId(accountId) {
    _httpMethod = "GET";
    _apiVersion = 1;
}

std::string GetAccountInfoJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/accounts/" + std::to_string(_accountId);
}

ExitInfo GetAccountInfoJob::handleJsonResponse(const std::string &replyBody) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleJsonResponse(replyBody); !result) return result;
    // The base parse may leave _jsonRes null, which is treated like missing data.
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    if (!data || data->size() == 0 || !JsonParserUtility::extractValue(data, "name", _accountName))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
