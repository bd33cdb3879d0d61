/*
 * Builds and reads requests to the login service's token endpoint: subclasses fill _data through
 * formBody, the transport posts it as a form to getUrl, and a successful reply is kept whole as an
 * ApiToken. handleError sorts a failed reply into a back-end error, a refused refresh token or
 * another OAuth error, and records it in _error.
 */
#include "abstractloginjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/network/backendvocabulary.h"
#include "libsyncengine/jobs/network/logredaction.h"

#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>

#include <sstream>

namespace ZYN {

AbstractLoginJob::AbstractLoginJob() {
    _httpMethod = "POST";
    _customTimeout = answerTimeoutSeconds;
    _retryWithoutAnswer = false;
}

std::string AbstractLoginJob::getUrl() {
    return CommonUtility::loginApiUrl() + getSpecificUrl();
}

// Poco::URI percent-encodes each key and value, so the pairs {"a","b c"} and {"d","e"} give
// a=b%20c&d=e. No pairs give an empty text.
std::string AbstractLoginJob::formBody(const std::vector<std::pair<std::string, std::string>> &pairs) {
    Poco::URI uri;
    for (const auto &[key, value] : pairs) uri.addQueryParameter(key, value);
    return uri.getRawQuery();
}

ExitInfo AbstractLoginJob::handleResponse(std::istream &is) {
    std::string text;
    Poco::StreamCopier::copyToString(is, text); // the stored credential is this text as received
    _apiToken = ApiToken(text);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractLoginJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    // The logged address keeps the scheme, authority and path, and drops any query.
    const std::string address = uri.getScheme() + "://" + uri.getAuthority() + uri.getPath();
    Poco::JSON::Object::Ptr object;
    try {
        object = Poco::JSON::Parser().parse(replyBody).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception &e) {
        LOG_WARN(_logger, "Reply " << jobId() << " received doesn't contain a valid JSON error: " << e.displayText());
        Utility::logGenericServerError(_logger, "Login error", LogRedaction::body(replyBody), _resHttp);
        return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    }
    if (isExtendedLog()) LOG_DEBUG(_logger, "Reply " << jobId() << " received: " << LogRedaction::body(replyBody));

    // An OAuth reply such as {"error":"invalid_grant"} has an "error" that is not an object.
    // BackError then stays empty and the code goes on to the OAuth fields below.
    _error = BackError(object);
    if (!_error.code.empty()) {
        LOG_WARN(_logger, "Error in request " << address << " : " << _error.code << " - " << _error.description);
        return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
    }
    std::string error;
    std::string reason;
    (void)JsonParserUtility::extractValue(object, "error", error, false);
    (void)JsonParserUtility::extractValue(object, "reason", reason, false);
    ExitInfo result(ExitCode::BackError, ExitCause::Unknown);
    if (getNetworkErrorCode(error) == NetworkErrorCode::InvalidGrant ||
        getNetworkErrorReason(reason) == NetworkErrorReason::RefreshTokenRevoked) {
        LOG_WARN(_logger, "Error in request " << address << " : refresh token has been revoked ");
        // _trials is cleared together with the InvalidToken result, so the refused grant is not
        // tried a second time.
        _trials = 0;
        result = ExitInfo(ExitCode::InvalidToken, ExitCause::Unknown);
    } else {
        LOG_WARN(_logger, "Error in request " << address << " : " << reason);
    }
    // The OAuth reason is stored in the description slot, and reason and model stay empty.
    _error = BackError(error, reason, "", "");
    return result;
}

} // namespace ZYN
