/*
 * Asks version 3 of the drive API for a drive's users, filtered to one user id, and keeps the
 * display name, e-mail and avatar address of the first user in the reply. One constructor names
 * the drive by its database id; the other takes a user database id and the service drive id. The
 * reply must give all three fields, or the job fails with BackError/MissingReplyData.
 */
#include "getdriveuserinfojob.h"

#include "libcommonserver/utility/jsonparserutility.h"

#include <Poco/JSON/Array.h>

namespace ZYN {

GetDriveUserInfoJob::GetDriveUserInfoJob(int driveDbId, int userId) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _userId(userId) {
    _httpMethod = "GET";
    _apiVersion = 3;
}

GetDriveUserInfoJob::GetDriveUserInfoJob(int userDbId, int driveId, int userId) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId), _userId(userId) {
    _httpMethod = "GET";
    _apiVersion = 3;
}

ExitInfo GetDriveUserInfoJob::handleJsonResponse(const std::string &replyBody) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleJsonResponse(replyBody); !result) return result;
    const Poco::JSON::Array::Ptr data = _jsonRes ? _jsonRes->getArray("data") : nullptr;
    // Only the first element is read. An empty or missing array fails, and fields read before a
    // later one is missing keep their values.
    const Poco::JSON::Object::Ptr first = data && data->size() > 0 ? data->getObject(0) : nullptr;
    if (!first || !JsonParserUtility::extractValue(first, "display_name", _name) ||
        !JsonParserUtility::extractValue(first, "email", _email) ||
        !JsonParserUtility::extractValue(first, "avatar", _avatarUrl)) {
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
