#include "apitoken.h"

#include "libcommonserver/utility/jsonparserutility.h"
#include "platform/secretset.h"

#include <Poco/JSON/Parser.h>

#include <sstream>

namespace ZYN {

ApiToken::ApiToken(const std::string &json) : _rawJson(json) {
    Poco::JSON::Object::Ptr object;
    try {
        object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
        return; // not JSON, or JSON that is not an object: an unusable token, not a crash of the caller
    }
    if (!object) return;

    // The first failed extraction ends the sequence; an optional key that is missing does not.
    // Each token is masked in logs and reports from the moment it is known.
    if (!JsonParserUtility::extractValue(object, "access_token", _accessToken, true)) return;
    platform::SecretSet::instance().add(_accessToken);
    if (!JsonParserUtility::extractValue(object, "refresh_token", _refreshToken, false)) return;
    platform::SecretSet::instance().add(_refreshToken);
    if (!JsonParserUtility::extractValue(object, "token_type", _tokenType, false)) return;
    if (!JsonParserUtility::extractValue(object, "expires_in", _expiresIn, false)) return;
    if (!JsonParserUtility::extractValue(object, "user_id", _userId, true)) return;
    JsonParserUtility::extractValue(object, "scope", _scope, false);
}

bool ApiToken::operator==(const ApiToken &other) const {
    return _accessToken == other._accessToken && _refreshToken == other._refreshToken && _tokenType == other._tokenType &&
           _expiresIn == other._expiresIn && _userId == other._userId && _scope == other._scope;
}

std::string ApiToken::toJsonString() const {
    Poco::JSON::Object object;
    object.set("access_token", _accessToken);
    object.set("refresh_token", _refreshToken);
    object.set("token_type", _tokenType);
    object.set("expires_in", static_cast<Poco::UInt64>(_expiresIn));
    object.set("user_id", static_cast<Poco::Int32>(_userId));
    object.set("scope", _scope);
    std::ostringstream stream;
    object.stringify(stream);
    return stream.str();
}

} // namespace ZYN
