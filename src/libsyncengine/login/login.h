#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/network/apitoken.h"

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ZYN {

// One user's OAuth2 credentials as the server keeps them: the token record stored in the credential
// store under the keychain key, and the error of the last failed token request.
// Threads: any thread may read it and refresh it. Refreshes of one user run one at a time (the user's
// record mutex); a job that was rejected with a token that another refresh already replaced takes the
// new one without a request. Locks, in order: _refreshMutex, the user's record mutex, _mutex (held only
// to copy fields, never during a request).
class Login {
    public:
        // What a sign-in through the browser needs: the verifier (kept), its S256 challenge and the state,
        // all from the kernel's CSPRNG.
        struct PkceRequest {
                std::string codeVerifier;
                std::string codeChallenge;
                std::string state;
        };
        [[nodiscard]] static PkceRequest newPkceRequest();
        static std::string codeChallenge(const std::string &codeVerifier);
        // The login service's authorisation page for the request.
        static std::string authorizationUrl(const PkceRequest &request);

        Login();
        // Reads the token stored under the key; never fails (a Login without token can still request one).
        explicit Login(const std::string &keychainKey);

        // Exchanges an authorisation code and its verifier for tokens, stored under the keychain key.
        [[nodiscard]] ExitInfo requestToken(const std::string &authorizationCode, const std::string &codeVerifier);
        // Refreshes the token in place and rewrites the credential; one refresh per user at a time.
        // InvalidToken only without a refresh token or when the login service refuses the grant; a service
        // that cannot be reached or answers 5xx gives NetworkError and leaves the token as it was.
        [[nodiscard]] static ExitCode refreshToken(const std::string &keychainKey, ApiToken &apiToken, std::string &errorCode,
                                                   std::string &errorDescr);
        // Refreshes this login's token. With the access token that the service rejected: when the login already
        // holds another one, that one was refreshed meanwhile and no request is sent.
        [[nodiscard]] ExitInfo refreshToken(const std::string &rejectedAccessToken = {});
        // Seconds since the last successful refresh of this user (0 without a record).
        long tokenUpdateDurationFromNow() const;

        ApiToken apiToken() const;
        std::string keychainKey() const;
        std::string errorCode() const;
        std::string errorDescr() const;
        // Installs the token and key of a new sign-in of the same user.
        void setCredentials(const ApiToken &apiToken, const std::string &keychainKey);

    private:
        struct TokenRefreshRecord {
                std::mutex mutex;                        // serialises the refreshes of one user
                std::atomic<int64_t> lastRefreshTime{0}; // steady-clock nanoseconds; 0: none
        };
        // The record of a user id, made on first use; its address never changes.
        static TokenRefreshRecord &refreshRecord(int32_t userId);
        // The result of a refresh request that did not succeed, as the callers of a refresh see it.
        static ExitCode refreshFailureCode(const ExitInfo &result);
        static int64_t steadyNanoseconds();

        log4cplus::Logger _logger;
        std::mutex _refreshMutex;  // one refresh of this login at a time; taken before the record mutex
        mutable std::mutex _mutex; // guards the four fields below
        ApiToken _apiToken;
        std::string _keychainKey;
        std::string _errorCode;
        std::string _errorDescr;

        static std::mutex _recordsMutex; // guards the map (look-up and insertion only), never held while waiting
        static std::unordered_map<int32_t, TokenRefreshRecord> _tokenRefreshRecords;
};

} // namespace ZYN
