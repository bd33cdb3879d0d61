/*
 * Fetches the drives the current user holds with the admin or user role, with their drive and
 * account objects embedded, and turns each reply element into a DriveAvailableInfo in _drives. The
 * URL is the base API path plus the current user's drives; the query adds the roles and the
 * embedded objects the parse needs. handleJsonResponse lets the base class parse first, then walks
 * the data array. An element without a required field ends the parse with
 * BackError/MissingReplyData, and the drives read before it stay in _drives.
 */
#include "getdriveslistjob.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"

#include <Poco/JSON/Array.h>

#include <QString>

namespace ZYN {

GetDrivesListJob::GetDrivesListJob(int userDbId) : AbstractTokenNetworkJob(ApiType::DriveByUser, userDbId, 0, 0, 0) {
    _httpMethod = "GET";
}

std::string GetDrivesListJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/users/current/drives";
}

void GetDrivesListJob::setQueryParameters(Poco::URI &uri) {
    // Repeating the key "roles[]" sends both roles as one array parameter.
    uri.addQueryParameter("roles[]", "admin");
    uri.addQueryParameter("roles[]", "user");
    // The parse below reads drive.account, so the reply must embed both objects.
    uri.addQueryParameter("with", "drive,drive.account");
}

ExitInfo GetDrivesListJob::handleJsonResponse(const std::string &replyBody) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleJsonResponse(replyBody); !result) return result;
    // If data is missing, or the base parse left no JSON, the job fails with MissingReplyData.
    const Poco::JSON::Array::Ptr data = _jsonRes ? _jsonRes->getArray("data") : nullptr;
    if (!data) {
        LOG_ERROR(_logger, "Unable to read available drives info");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    // An empty list is a success with _drives left empty.
    if (data->size() == 0) {
        LOG_INFO(_logger, "No available drives!");
        return ExitInfo(ExitCode::Ok);
    }
    for (const auto &value : *data) {
        // An element that is not an object throws; the transport reports it.
        const auto element = value.extract<Poco::JSON::Object::Ptr>();
        int driveId = 0;
        int userId = 0;
        // The drive id comes from drive_id and the user id from the element's own id.
        if (!JsonParserUtility::extractValue(element, "drive_id", driveId) ||
            !JsonParserUtility::extractValue(element, "id", userId))
            return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
        const Poco::JSON::Object::Ptr drive = element->getObject("drive");
        if (!drive) {
            LOG_ERROR(_logger, "Missing drive info!");
            return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
        }
        const Poco::JSON::Object::Ptr account = drive->getObject("account");
        if (!account) {
            LOG_ERROR(_logger, "Missing account info!");
            return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
        }
        int accountId = 0;
        std::string accountName;
        std::string driveName;
        std::string color;
        if (!JsonParserUtility::extractValue(account, "id", accountId) ||
            !JsonParserUtility::extractValue(account, "name", accountName) ||
            !JsonParserUtility::extractValue(element, "drive_name", driveName))
            return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
        // preference and its color are optional, so color stays empty when either is missing.
        if (const Poco::JSON::Object::Ptr preference = element->getObject("preference")) {
            (void)JsonParserUtility::extractValue(preference, "color", color, false); // optional: never fails
        }
        // Drives are appended in reply order.
        _drives.emplace_back(driveId, userId, accountId, QString::fromStdString(accountName), QString::fromStdString(driveName),
                             QString::fromStdString(color));
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
