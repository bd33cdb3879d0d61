/*
 * Reads one drive's properties by GET with preferences and pack expanded, turning the reply's
 * "data" object into members through readDrive. handleError and handleJsonResponse make a run that
 * yields no usable values end with a BackError result, never Ok, so the members only mean
 * something after an Ok run.
 */
#include "getinfodrivejob.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"

namespace ZYN {

GetInfoDriveJob::GetInfoDriveJob(int driveDbId) : AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0) {
    _httpMethod = "GET";
}

GetInfoDriveJob::GetInfoDriveJob(int userDbId, int driveId) : AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId) {
    _httpMethod = "GET";
}

ExitInfo GetInfoDriveJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    // A drive that can no longer be read is said so: a caller must not store empty values as the drive's.
    switch (_resHttp.getStatus()) {
        case Poco::Net::HTTPResponse::HTTP_FORBIDDEN:
            // Trials set to 0 so the request is not repeated; the 404 below is handled alike.
            _trials = 0;
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden);
        case Poco::Net::HTTPResponse::HTTP_NOT_FOUND:
            _trials = 0;
            return ExitInfo(ExitCode::BackError, ExitCause::NotFound);
        default:
            return AbstractTokenNetworkJob::handleError(replyBody, uri);
    }
}

ExitInfo GetInfoDriveJob::handleJsonResponse(const std::string &replyBody) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleJsonResponse(replyBody); !result) return result;
    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    // A missing "data" and an empty {} object both count as missing data.
    if (!data || data->size() == 0) {
        LOG_WARN(_logger, "Unable to read drive info");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    if (!readDrive(data)) return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    return ExitInfo(ExitCode::Ok);
}

// Keys are read in order and the first one that fails stops the read; members filled before it
// keep their new values, so only the Ok result makes them usable.
bool GetInfoDriveJob::readDrive(const Poco::JSON::Object::Ptr &data) {
    if (!JsonParserUtility::extractValue(data, "name", _name) || !JsonParserUtility::extractValue(data, "size", _size) ||
        !JsonParserUtility::extractValue(data, "account_admin", _accountAdmin))
        return false;
    // preferences and pack are optional objects: when absent, the colour stays empty and the pack
    // keeps its defaults (id 0, not free).
    if (const Poco::JSON::Object::Ptr preferences = data->getObject("preferences")) {
        if (!JsonParserUtility::extractValue(preferences, "color", _color, false)) return false;
    }
    if (!JsonParserUtility::extractValue(data, "account_id", _accountId) ||
        !JsonParserUtility::extractValue(data, "in_maintenance", _inMaintenance))
        return false;
    // maintenance_at is read only while in_maintenance is true; otherwise maintenanceTime() keeps
    // its earlier value, 0 on a fresh job.
    if (_inMaintenance && !JsonParserUtility::extractValue(data, "maintenance_at", _maintenanceTime, false)) return false;
    if (!JsonParserUtility::extractValue(data, "is_locked", _isLocked) ||
        !JsonParserUtility::extractValue(data, "used_size", _usedSize))
        return false;
    if (const Poco::JSON::Object::Ptr pack = data->getObject("pack")) {
        if (!JsonParserUtility::extractValue(pack, "id", _pack.id, false) ||
            !JsonParserUtility::extractValue(pack, "name", _pack.name, false) ||
            !JsonParserUtility::extractValue(pack, "display_name", _pack.displayName, false) ||
            !JsonParserUtility::extractValue(pack, "is_free", _pack.isFree, false))
            return false;
    }
    return true;
}

} // namespace ZYN
