/*
 * Handles one user's OAuth2 credentials: it builds the PKCE request and authorisation URL for the
 * browser sign-in, exchanges the returned code for tokens, and refreshes them, writing each new
 * token record to the keychain under the login's key. Instance fields are copied in and out under
 * _mutex so no request runs while it is held. Refreshes of one user meet in a static record: its
 * mutex lets one refresh run at a time, and its timestamp tells a thread that waited whether
 * another one succeeded meanwhile.
 */
#include "login.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/jobs/network/login/gettokenjob.h"
#include "libsyncengine/jobs/network/login/refreshtokenjob.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA2Engine.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <sstream>

namespace ZYN {

namespace {
constexpr int codeVerifierLength = 64; // RFC 7636 asks for 43 to 128 unreserved characters
constexpr int stateLength = 32;
} // namespace

std::mutex Login::_recordsMutex;
std::unordered_map<int32_t, Login::TokenRefreshRecord> Login::_tokenRefreshRecords;

Login::PkceRequest Login::newPkceRequest() {
    PkceRequest request;
    request.codeVerifier = CommonUtility::randomUnreservedText(codeVerifierLength);
    // The challenge is derived from the verifier, so only the challenge leaves with the
    // authorisation URL while the verifier is kept for the code exchange.
    request.codeChallenge = codeChallenge(request.codeVerifier);
    request.state = CommonUtility::randomAlphanumericText(stateLength);
    return request;
}

// SHA-256 of the verifier, base64url-encoded without padding: the 32-byte digest becomes 43
// characters.
std::string Login::codeChallenge(const std::string &codeVerifier) {
    Poco::SHA2Engine sha256(Poco::SHA2Engine::SHA_256);
    sha256.update(codeVerifier);
    const Poco::DigestEngine::Digest &digest = sha256.digest();
    std::ostringstream text;
    Poco::Base64Encoder encoder(text, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    encoder.write(reinterpret_cast<const char *>(digest.data()), static_cast<std::streamsize>(digest.size()));
    // close() flushes the last partial group; the stream text is incomplete before it.
    encoder.close();
    return text.str();
}

std::string Login::authorizationUrl(const PkceRequest &request) {
    Poco::URI uri(CommonUtility::loginApiUrl() + "/authorize");
    uri.addQueryParameter("response_type", "code");
    uri.addQueryParameter("client_id", AbstractLoginJob::clientId);
    uri.addQueryParameter("redirect_uri", AbstractLoginJob::redirectUri);
    uri.addQueryParameter("code_challenge", request.codeChallenge);
    uri.addQueryParameter("code_challenge_method", "S256");
    uri.addQueryParameter("state", request.state);
    return uri.toString();
}

Login::Login() : _logger(Log::mainLogger()) {}

// A failed read or a missing record leaves _apiToken empty. The user's refresh record is made and
// zeroed, which also forgets a refresh that an earlier login of the same user id recorded.
Login::Login(const std::string &keychainKey) : _logger(Log::mainLogger()), _keychainKey(keychainKey) {
    bool found = false;
    const auto keyChain = KeyChainManager::instance();
    if (!keyChain || !keyChain->readApiToken(_keychainKey, _apiToken, found))
        LOG_WARN(_logger, "Failed to read authentification token from keychain");
    if (!found) LOG_DEBUG(_logger, "Authentification token not found for keychainKey=" << _keychainKey);
    refreshRecord(_apiToken.userId()).lastRefreshTime = 0;
}

// The map lock covers only the look-up or insertion; the returned reference stays valid afterwards
// because unordered_map elements keep their address when the map rehashes.
Login::TokenRefreshRecord &Login::refreshRecord(int32_t userId) {
    const std::scoped_lock lock(_recordsMutex);
    return _tokenRefreshRecords[userId];
}

// Steady clock, so wall-clock changes cannot make a refresh look newer or older.
int64_t Login::steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs GetTokenJob on this thread, then installs the token in memory before writing it to the
// keychain, where it stays set if that write fails. The error fields are cleared on a transport
// failure, filled on a service or keychain error, and left as they were on success.
ExitInfo Login::requestToken(const std::string &authorizationCode, const std::string &codeVerifier) {
    LOG_DEBUG(_logger, "Start token request");
    std::unique_ptr<GetTokenJob> job;
    ExitInfo result;
    try {
        job = std::make_unique<GetTokenJob>(authorizationCode, codeVerifier);
        result = job->runSynchronously();
    } catch (const std::runtime_error &e) {
        LOG_WARN(_logger, "Error in GetTokenJob::GetTokenJob: error=" << e.what());
        return ExitInfo(ExitCode::SystemError);
    }
    if (result.code() != ExitCode::Ok) {
        LOG_WARN(_logger, "Error in GetTokenJob::runSynchronously: code=" << result.code());
        const std::scoped_lock lock(_mutex);
        _errorCode.clear();
        _errorDescr.clear();
        return ExitInfo(result.code(), ExitCause::Unknown);
    }
    LOG_DEBUG(_logger, "job.runSynchronously() done");
    // A transport success can still carry the service's error object; it is kept for errorCode()
    // and errorDescr().
    if (std::string code, descr; job->hasErrorApi(&code, &descr)) {
        LOG_WARN(_logger, "Failed to retrieve authentification token. Error : " << code << " - " << descr);
        const std::scoped_lock lock(_mutex);
        _errorCode = code;
        _errorDescr = descr;
        return ExitInfo(ExitCode::BackError);
    }
    LOG_DEBUG(_logger, "job.hasErrorApi done");
    const ApiToken token = job->apiToken();
    std::string key;
    {
        const std::scoped_lock lock(_mutex);
        _apiToken = token;
        key = _keychainKey;
    }
    LOG_DEBUG(_logger, "KeyChainManager.writeToken");
    const auto keyChain = KeyChainManager::instance();
    if (!keyChain || !keyChain->writeToken(key, token.rawJson())) {
        static const std::string message = "Failed to write authentification token into keychain";
        LOG_WARN(_logger, message);
        const std::scoped_lock lock(_mutex);
        _errorCode = message;
        _errorDescr.clear();
        return ExitInfo(ExitCode::SystemError);
    }
    LOG_DEBUG(_logger, "KeyChainManager.writeToken done");
    return ExitInfo(ExitCode::Ok);
}

// Example: BackError with cause Http5xx becomes NetworkError; any other code, or BackError with
// any other cause, passes through unchanged.
ExitCode Login::refreshFailureCode(const ExitInfo &result) {
    // The login service that cannot answer now is as unreachable as a dropped connection: the caller
    // waits for it and keeps the refresh token. Only the service's refusal of the grant is InvalidToken.
    if (result.code() == ExitCode::BackError && result.cause() == ExitCause::Http5xx) return ExitCode::NetworkError;
    return result.code();
}

// apiToken is replaced only once a reply holds an access token; a keychain failure after that
// leaves it replaced but the record time unchanged.
ExitCode Login::refreshToken(const std::string &keychainKey, ApiToken &apiToken, std::string &errorCode,
                             std::string &errorDescr) {
    const log4cplus::Logger logger = Log::mainLogger();
    LOG_DEBUG(logger, "Try to refresh token...");
    if (apiToken.refreshToken().empty()) {
        LOG_INFO(logger, "No refresh token available, user will be asked to log in once again.");
        return ExitCode::InvalidToken;
    }
    TokenRefreshRecord &record = refreshRecord(apiToken.userId());
    // The time is read before waiting on the mutex. If it grew by the time the lock is held,
    // another thread refreshed this user meanwhile and no request is sent; a failed refresh leaves
    // the time unchanged, so a waiting thread then tries itself. Example: before = 0, thread A
    // stores t, thread B wakes, sees t > 0 and returns Ok.
    const int64_t before = record.lastRefreshTime;
    const std::scoped_lock lock(record.mutex);
    if (record.lastRefreshTime > before) {
        LOG_INFO(logger, "Token already refreshed in another thread");
        return ExitCode::Ok;
    }
    LOG_DEBUG(logger, "Start token refresh request");
    // Proves the keychain can be written before asking for a new token that would otherwise have
    // nowhere to be stored.
    if (!KeyChainManager::writeDummyTest()) {
        errorCode = "Test writing into the keychain failed. Token not refreshed.";
        return ExitCode::SystemError;
    }
    LOG_DEBUG(logger, "Dummy test passed");

    std::unique_ptr<RefreshTokenJob> job;
    ExitInfo result;
    try {
        job = std::make_unique<RefreshTokenJob>(apiToken);
        result = job->runSynchronously();
    } catch (const std::runtime_error &e) {
        LOG_WARN(logger, "Error in RefreshTokenJob::RefreshTokenJob: error=" << e.what());
        errorCode = e.what(); // names the CA file that cannot be used, for the user
        return ExitCode::SystemError;
    }
    if (result.code() != ExitCode::Ok) {
        LOG_WARN(logger, "Error in RefreshTokenJob::runSynchronously: code=" << result.code());
        errorCode = job->backError().code;
        errorDescr = job->backError().description;
        return refreshFailureCode(result); // a revoked refresh token arrives here as InvalidToken
    }
    if (job->hasErrorApi(&errorCode, &errorDescr)) {
        LOG_WARN(logger, "Failed to retrieve authentication token. Error : " << errorCode << " - " << errorDescr);
        return ExitCode::BackError;
    }
    if (job->apiToken().accessToken().empty()) {
        // A reply cut short on the way holds no token: storing it would lose the refresh token.
        errorCode = "The token reply holds no access token";
        errorDescr.clear();
        LOG_WARN(logger, errorCode);
        return ExitCode::NetworkError;
    }
    apiToken = job->apiToken();
    LOG_DEBUG(logger, "Token successfully refreshed");
    const auto keyChain = KeyChainManager::instance();
    if (!keyChain || !keyChain->writeToken(keychainKey, apiToken.rawJson())) {
        errorCode = "Failed to write authentication token into keychain";
        errorDescr.clear();
        LOG_WARN(logger, errorCode);
        return ExitCode::SystemError;
    }
    LOG_DEBUG(logger, "Token successfully written in keychain");
    // The probe is removed only on success; every failure return above leaves it in place.
    KeyChainManager::clearDummyTest();
    LOG_DEBUG(logger, "Dummy test cleared");
    // Stamped last, so a waiting thread takes only a refresh already stored in the keychain as
    // done.
    record.lastRefreshTime = steadyNanoseconds();
    return ExitCode::Ok;
}

ExitInfo Login::refreshToken(const std::string &rejectedAccessToken) {
    // _refreshMutex keeps two refreshes of this login from interleaving their copies and
    // write-backs; the request itself runs on the copies, without _mutex.
    const std::scoped_lock refreshLock(_refreshMutex);
    ApiToken token;
    std::string key;
    std::string errorCode;
    std::string errorDescr;
    {
        const std::scoped_lock lock(_mutex);
        token = _apiToken;
        key = _keychainKey;
        errorCode = _errorCode;
        errorDescr = _errorDescr;
    }
    // Example: a job was refused with access token X; if the login now holds Y, Y came from a
    // refresh made meanwhile and Ok returns at once. An empty argument skips this check.
    if (!rejectedAccessToken.empty() && token.accessToken() != rejectedAccessToken) {
        LOG_INFO(_logger, "Token already refreshed in another thread");
        return ExitInfo(ExitCode::Ok);
    }
    const ApiToken before = token;
    const ExitCode code = refreshToken(key, token, errorCode, errorDescr);
    const std::scoped_lock lock(_mutex);
    // A refresh made by another login of the same user leaves this copy as it was: keep what is held.
    if (!(token == before) || token.rawJson() != before.rawJson()) _apiToken = token;
    // The error fields are written back on every outcome; a success does not clear the error
    // copied at the start.
    _errorCode = errorCode;
    _errorDescr = errorDescr;
    return ExitInfo(code, ExitCause::Unknown);
}

// No record gives 0; a record never refreshed holds 0 and so gives the seconds since the steady
// clock's epoch. The division truncates: 1.9 s gives 1.
long Login::tokenUpdateDurationFromNow() const {
    const int32_t userId = apiToken().userId();
    int64_t lastRefresh = 0;
    {
        const std::scoped_lock lock(_recordsMutex);
        const auto it = _tokenRefreshRecords.find(userId);
        if (it == _tokenRefreshRecords.end()) return 0;
        lastRefresh = it->second.lastRefreshTime;
    }
    return static_cast<long>((steadyNanoseconds() - lastRefresh) / 1000000000);
}

ApiToken Login::apiToken() const {
    const std::scoped_lock lock(_mutex);
    return _apiToken;
}

std::string Login::keychainKey() const {
    const std::scoped_lock lock(_mutex);
    return _keychainKey;
}

std::string Login::errorCode() const {
    const std::scoped_lock lock(_mutex);
    return _errorCode;
}

std::string Login::errorDescr() const {
    const std::scoped_lock lock(_mutex);
    return _errorDescr;
}

void Login::setCredentials(const ApiToken &apiToken, const std::string &keychainKey) {
    const std::scoped_lock lock(_mutex);
    _apiToken = apiToken;
    _keychainKey = keychainKey;
}

} // namespace ZYN
