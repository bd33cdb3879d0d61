#pragma once

#include "abstractnetworkjob.h"
#include "backendvocabulary.h"

#include "libcommonserver/network/apitoken.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace ZYN {

class Login;

// A call of the storage service's REST API on behalf of a signed-in user: the address of its API kind,
// the user's bearer token from the process-wide cache, the service's error codes and maintenance states.
// Built on any thread (the constructor reads the settings rows and the credential store on a cache miss,
// and throws DbError, DataError, TokenError or std::runtime_error); run once like every network job.
// A rejected token (401, or the code not_authorized) is refreshed once, or the token that another job
// of the user refreshed meanwhile is taken; the transport then repeats the request. A refresh that fails
// ends the job with the refresh's result: InvalidToken only when the login service refused the grant,
// NetworkError when it could not be reached (the stored token stays for the next try).
// Cache: _cacheMutex guards the two maps only; settings queries, credential reads and refreshes happen
// outside it, and each user's refreshes run one at a time inside its Login.
class AbstractTokenNetworkJob : public AbstractNetworkJob {
    public:
        enum class ApiType : int32_t { Drive, DriveByUser, Profile, Notify, Desktop };

        struct DbError : std::runtime_error {
                using std::runtime_error::runtime_error;
        };
        struct DataError : std::runtime_error {
                using std::runtime_error::runtime_error;
        };
        struct TokenError : std::runtime_error {
                using std::runtime_error::runtime_error;
        };

        // The ExitCode that a caller reports for an exception thrown by a job's constructor.
        static ExitCode exception2ExitCode(const std::exception &e);
        // Forgets every cached user and drive (after users, accounts or drives were deleted).
        static void clearCache();
        // Gives the cached login of the user the token and key of a new sign-in; nothing when not cached.
        static void updateLoginByUserDbId(const Login &login, int userDbId);

        int userDbId() const { return _userDbId; }
        int userId() const { return _userId; }
        int driveDbId() const { return _driveDbId; }
        int driveId() const { return _driveId; }

    protected:
        AbstractTokenNetworkJob(ApiType apiType, int userDbId, int userId, int driveDbId, int driveId, bool returnJson = true);
        AbstractTokenNetworkJob(ApiType apiType, bool returnJson);

        std::string getSpecificUrl() override;
        std::string getUrl() final;
        std::string getContentType() override { return "application/json"; }
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;

    private:
        using UserEntry = std::pair<std::shared_ptr<Login>, int>; // the user's login and service user id
        using DriveEntry = std::pair<int, int>;                   // user row id and service drive id

        [[nodiscard]] ExitInfo handleUnauthorizedResponse();
        [[nodiscard]] ExitInfo handleMaintenance(const Poco::JSON::Object::Ptr &data);
        ExitCause defaultBackErrorHandling(NetworkErrorCode errorCode, const Poco::URI &uri) const;
        [[nodiscard]] ExitInfo refreshToken();
        void clearStoredToken() const;
        int tokenUpdateDurationFromNow() const;
        void adoptToken(const ApiToken &apiToken);

        // The current token of the job's user, filling the job's ids; throws when it cannot be had.
        ApiToken loadApiToken();
        ApiToken loadDriveToken();
        ApiToken loadUserToken();
        static UserEntry cacheUser(int userDbId);
        static std::shared_ptr<Login> cachedLogin(int userDbId);

        ApiType _apiType;
        int _userDbId = 0;
        int _userId = 0;
        int _driveDbId = 0;
        int _driveId = 0;
        bool _returnJson = true;
        ApiToken _apiToken;
        bool _refreshAttempted = false;

        static std::mutex _cacheMutex; // guards _userCache and _driveCache, held for map access only
        static std::unordered_map<int, UserEntry> _userCache;
        static std::unordered_map<int, DriveEntry> _driveCache;
};

} // namespace ZYN
