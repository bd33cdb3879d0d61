// Construction, addresses and the reading of replies of the authenticated API jobs.
#include "abstracttokennetworkjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"

#include <Poco/JSON/Array.h>

#include <map>

namespace ZYN {

// Sets up and interprets the authenticated API calls. The constructor checks that the settings
// database exists and that the ids suit the API kind, then loads the user's token and adds it as a
// bearer header. getUrl joins a base address chosen by API kind with getSpecificUrl's path. A 200
// reply is read as JSON or as raw bytes, and JSON replies are checked for a maintenance state
// under "data". Error replies are mapped first by HTTP status, then by the service's error code,
// with one token refresh for not_authorized and a table for common codes.
AbstractTokenNetworkJob::AbstractTokenNetworkJob(ApiType apiType, int userDbId, int userId, int driveDbId, int driveId,
                                                 bool returnJson) :
    _apiType(apiType), _userDbId(userDbId), _userId(userId), _driveDbId(driveDbId), _driveId(driveId), _returnJson(returnJson) {
    if (!ParmsDb::instance()) {
        LOG_WARN(_logger, "ParmsDb must be initialized!");
        throw DbError("ParmsDb must be initialized!");
    }
    const bool driveKind = _apiType == ApiType::Drive || _apiType == ApiType::Notify;
    const bool userKind = _apiType == ApiType::DriveByUser || _apiType == ApiType::Profile;
    if ((driveKind && _driveDbId == 0 && (_userDbId == 0 || _driveId == 0)) || (userKind && _userDbId == 0)) {
        LOG_WARN(_logger, "Invalid parameters!");
        throw std::runtime_error("Invalid parameters!");
    }
    _apiToken = loadApiToken();
    addRawHeader("Authorization", "Bearer " + _apiToken.accessToken());
}

AbstractTokenNetworkJob::AbstractTokenNetworkJob(ApiType apiType, bool returnJson) :
    AbstractTokenNetworkJob(apiType, 0, 0, 0, 0, returnJson) {}

// The checks run through the three own exception types; a std::runtime_error from the parameter
// check, or any other exception, maps to Unknown.
ExitCode AbstractTokenNetworkJob::exception2ExitCode(const std::exception &e) {
    if (dynamic_cast<const DbError *>(&e)) return ExitCode::DbError;
    if (dynamic_cast<const DataError *>(&e)) return ExitCode::DataError;
    if (dynamic_cast<const TokenError *>(&e)) return ExitCode::InvalidToken;
    return ExitCode::Unknown;
}

std::string AbstractTokenNetworkJob::getSpecificUrl() {
    switch (_apiType) {
        case ApiType::Drive:
        case ApiType::Notify:
            // With _driveId 42 the path is "/drive/42"; with 0 it is just "/drive".
            return _driveId != 0 ? "/drive/" + std::to_string(_driveId) : "/drive";
        case ApiType::DriveByUser:
            return "/drive";
        case ApiType::Profile:
            // Profile uses its base address with no path of its own.
            return {};
        case ApiType::Desktop:
            return "/desktop";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string AbstractTokenNetworkJob::getUrl() {
    switch (_apiType) {
        case ApiType::Drive:
        case ApiType::DriveByUser:
        case ApiType::Desktop:
            // Desktop shares the drive API base, so its address is that base followed by
            // "/desktop".
            return CommonUtility::driveApiUrl(_apiVersion) + getSpecificUrl();
        case ApiType::Profile:
            // Profile is the only kind on the general API base.
            return CommonUtility::apiUrl(_apiVersion, false) + getSpecificUrl();
        case ApiType::Notify:
            return CommonUtility::notifyApiUrl(_apiVersion) + getSpecificUrl();
    }
    return {};
}

ExitInfo AbstractTokenNetworkJob::handleResponse(std::istream &is) {
    // Jobs built with returnJson false keep the raw body instead of parsing it.
    if (!_returnJson) return handleOctetStreamResponse(is);
    std::string text;
    // The whole body, inflated if gzip, is read into memory before parsing.
    getStringFromStream(is, text);
    return handleJsonResponse(text);
}

ExitInfo AbstractTokenNetworkJob::handleJsonResponse(const std::string &replyBody) {
    // A parse failure is returned as is; the maintenance check below runs only on a parsed object.
    if (const ExitInfo result = AbstractNetworkJob::handleJsonResponse(replyBody); !result) return result;
    if (!_jsonRes) return ExitInfo();
    const Poco::JSON::Object::Ptr data = _jsonRes->getObject("data");
    if (!data) return ExitInfo(ExitCode::Ok); // no object (a list reply, for instance): nothing to check
    return handleMaintenance(data);
}

ExitInfo AbstractTokenNetworkJob::handleMaintenance(const Poco::JSON::Object::Ptr &data) {
    std::string reason;
    // A reply without maintenance_reason is not in maintenance and returns a default-built
    // ExitInfo.
    if (!JsonParserUtility::extractValue(data, "maintenance_reason", reason, false)) return ExitInfo();
    switch (getNetworkErrorReason(reason)) {
        // An unrenewed drive does not change between trials, so no further trials are made.
        case NetworkErrorReason::NotRenew:
            _trials = 0;
            return ExitInfo(ExitCode::BackError, ExitCause::DriveNotRenew);
        case NetworkErrorReason::Technical: {
            const Poco::JSON::Array::Ptr types = data->getArray("maintenance_types");
            if (!types) LOG_WARN(_logger, "Missing JSON array: maintenance_types");
            // The first entry whose code is asleep or waking_up decides. Entries without a code
            // are skipped, and a missing array is logged and treated as empty.
            for (std::size_t i = 0; types && i < types->size(); ++i) {
                std::string code;
                if (!JsonParserUtility::extractValue(types->getObject(static_cast<unsigned>(i)), "code", code)) continue;
                if (code == "asleep" || code == "waking_up") {
                    LOG_DEBUG(_logger, (code == "asleep" ? "Drive is asleep" : "Drive is waking up"));
                    _trials = 0;
                    return ExitInfo(ExitCode::BackError, code == "asleep" ? ExitCause::DriveAsleep : ExitCause::DriveWakingUp);
                }
            }
            // Technical maintenance without a sleep state leaves _trials untouched, so runJob may
            // still retry.
            return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
        }
        case NetworkErrorReason::RefreshTokenRevoked:
        case NetworkErrorReason::Unknown:
            // These reasons do not block the reply, which is accepted as Ok.
            return ExitInfo(ExitCode::Ok);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractTokenNetworkJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    Poco::JSON::Object::Ptr object;
    // An empty body skips parsing, so _error is built from a null object; a non-empty body that is
    // not a JSON object ends here.
    if (!replyBody.empty()) {
        if (const ExitInfo result = extractJson(replyBody, object); !result && result.code() != ExitCode::TokenRefreshed)
            return result;
    }
    _error = BackError(object);

    // The status takes priority over the body's error code: 401 and 404 are decided before the
    // code is looked at.
    switch (_resHttp.getStatus()) {
        case Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED:
            return handleUnauthorizedResponse();
        case Poco::Net::HTTPResponse::HTTP_NOT_FOUND:
            _trials = 0;
            // A 404 whose error model is "Drive" is reported as DriveAccessError and any other 404
            // as NotFound; neither is retried.
            return ExitInfo(ExitCode::BackError, _error.model == "Drive" ? ExitCause::DriveAccessError : ExitCause::NotFound);
        default:
            break;
    }

    const NetworkErrorCode errorCode = getNetworkErrorCode(_error.code);
    if (errorCode == NetworkErrorCode::NotAuthorized) {
        // Once _refreshAttempted is set, not_authorized gives a plain BackError instead of another
        // refresh.
        if (_refreshAttempted) return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
        LOG_DEBUG(_logger, "Request failed: " << Utility::formatRequest(uri, _error.code, _error.description)
                                              << ". Refreshing access token.");
        if (const ExitInfo refreshed = refreshToken(); !refreshed) {
            LOG_WARN(_logger, "Refresh token failed");
            _trials = 0; // the refresh request used up its own trials
            return refreshed;
        }
        LOG_DEBUG(_logger, "Refresh token succeeded");
        // TokenRefreshed makes runJob send the request again with the new token.
        return ExitInfo(ExitCode::TokenRefreshed, ExitCause::Unknown);
    }
    // Both maintenance codes stop the trials; the body's reason only chooses between DriveNotRenew
    // and DriveMaintenance.
    if (errorCode == NetworkErrorCode::ProductMaintenance || errorCode == NetworkErrorCode::DriveIsInMaintenanceError) {
        LOG_DEBUG(_logger, "Product in maintenance");
        _trials = 0;
        return ExitInfo(ExitCode::BackError, getNetworkErrorReason(_error.reason) == NetworkErrorReason::NotRenew
                                                     ? ExitCause::DriveNotRenew
                                                     : ExitCause::DriveMaintenance);
    }
    return ExitInfo(ExitCode::BackError, defaultBackErrorHandling(errorCode, uri));
}

ExitCause AbstractTokenNetworkJob::defaultBackErrorHandling(NetworkErrorCode errorCode, const Poco::URI &uri) const {
    // Built once on first use. Two codes share FileExists, and each entry's text is logged at
    // debug level when its code matches.
    static const std::map<NetworkErrorCode, std::pair<ExitCause, const char *>> table{
            {NetworkErrorCode::FileShareLinkAlreadyExists, {ExitCause::ShareLinkAlreadyExists, "Share link already exists"}},
            {NetworkErrorCode::ValidationFailed, {ExitCause::InvalidName, "Invalid file or directory name"}},
            {NetworkErrorCode::UploadNotTerminatedError, {ExitCause::UploadNotTerminated, "Upload not terminated"}},
            {NetworkErrorCode::UploadError, {ExitCause::ApiErr, "Upload failed"}},
            {NetworkErrorCode::DestinationAlreadyExists, {ExitCause::FileExists, "Operation refused"}},
            {NetworkErrorCode::ConflictError, {ExitCause::FileExists, "Operation refused"}},
            {NetworkErrorCode::AccessDenied, {ExitCause::HttpErrForbidden, "Access denied"}},
            {NetworkErrorCode::LockError, {ExitCause::FileLocked, "File is locked by an other user"}},
            {NetworkErrorCode::LimitExceededError, {ExitCause::FileTooBig, "File too big"}},
            {NetworkErrorCode::QuotaExceededError, {ExitCause::QuotaExceeded, "Quota exceeded"}}};
    if (const auto it = table.find(errorCode); it != table.end()) {
        LOG_DEBUG(_logger, it->second.second);
        return it->second.first;
    }
    // Codes outside the table are logged with the request and its error, and become HttpErr.
    LOG_WARN(_logger, "Error in request " << Utility::formatRequest(uri, _error.code, _error.description));
    return ExitCause::HttpErr;
}

} // namespace ZYN
