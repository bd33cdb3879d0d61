/*
 * Reads the signed-in user's profile with the user's token from the version-2 profile path,
 * copying display_name, email and avatar into strings and is_staff into a bool. A missing or empty
 * data object, or a missing field, gives BackError with MissingReplyData.
 */
#include "getinfouserjob.h"

#include "libcommonserver/utility/jsonparserutility.h"

namespace ZYN {

GetInfoUserJob::GetInfoUserJob(int userDbId) : AbstractTokenNetworkJob(ApiType::Profile, userDbId, 0, 0, 0) {
    _httpMethod = "GET";
    _apiVersion = 2;
}

ExitInfo GetInfoUserJob::handleJsonResponse(const std::string &replyBody) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleJsonResponse(replyBody); !result) return result;
    // A failed base parse can leave _jsonRes null; that counts as missing data.
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    if (!data || data->size() == 0) return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    if (!JsonParserUtility::extractValue(data, "display_name", _name) ||
        !JsonParserUtility::extractValue(data, "email", _email) || !JsonParserUtility::extractValue(data, "avatar", _avatarUrl) ||
        !JsonParserUtility::extractValue(data, "is_staff", _isStaff, false)) {
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
