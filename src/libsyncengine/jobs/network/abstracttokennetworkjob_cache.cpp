// The process-wide token cache of the authenticated API jobs: users and drives resolved once, and the
// reaction to a rejected token.
#include "abstracttokennetworkjob.h"

#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/login/login.h"

#include <optional>

namespace ZYN {

namespace {
// Seconds since the login's last token update within which a job that has already tried a refresh
// gives up instead of refreshing again; 7200 s is two hours.
constexpr int recentRefreshSeconds = 7200;
}

// Guards both maps below; every read and write of them takes this lock, and it is never held
// across a database read or a token refresh.
std::mutex AbstractTokenNetworkJob::_cacheMutex;
// User db id to a pair: the Login shared by all jobs of that user (first) and the service user id
// (second).
std::unordered_map<int, AbstractTokenNetworkJob::UserEntry> AbstractTokenNetworkJob::_userCache;
// Drive db id to a pair: the user db id that owns the drive (first) and the service drive id
// (second).
std::unordered_map<int, AbstractTokenNetworkJob::DriveEntry> AbstractTokenNetworkJob::_driveCache;

// Forgets every user and drive, so the next load reads the database again; jobs that already hold
// a Login through a shared pointer keep using it.
void AbstractTokenNetworkJob::clearCache() {
    const std::scoped_lock lock(_cacheMutex);
    _driveCache.clear();
    _userCache.clear();
}

// Pushes new credentials into the cached Login that every job of this user shares; does nothing
// when the user is not cached. The cache lock is released before setCredentials runs.
void AbstractTokenNetworkJob::updateLoginByUserDbId(const Login &login, int userDbId) {
    if (const auto cached = cachedLogin(userDbId)) cached->setCredentials(login.apiToken(), login.keychainKey());
}

// Returns a copy of the shared pointer, so the Login stays usable after the lock is released or
// the cache is cleared; null when the user is not cached.
std::shared_ptr<Login> AbstractTokenNetworkJob::cachedLogin(int userDbId) {
    const std::scoped_lock lock(_cacheMutex);
    const auto it = _userCache.find(userDbId);
    return it == _userCache.end() ? nullptr : it->second.first;
}

// Fills the job's ids and returns the token for its API type. Drive-like types go through the
// drive, and user-like types go straight to the user. Database or data failures are thrown, not
// returned.
ApiToken AbstractTokenNetworkJob::loadApiToken() {
    if (_apiType == ApiType::Desktop) {
        std::vector<Sync> syncs;
        if (!ParmsDb::instance()->selectAllSyncs(syncs)) {
            LOG_WARN(_logger, "Error in ParmsDb::selectAllSyncs");
            throw DbError("Error in ParmsDb::selectAllSyncs");
        }
        if (syncs.empty()) {
            LOG_WARN(_logger, "No sync found");
            throw DataError("No sync found");
        }
        // Desktop jobs take the drive of whichever sync selectAllSyncs lists first.
        _driveDbId = syncs.front().driveDbId();
    }
    switch (_apiType) {
        case ApiType::Drive:
        case ApiType::Notify:
        case ApiType::Desktop:
            return loadDriveToken();
        case ApiType::DriveByUser:
        case ApiType::Profile:
            return loadUserToken();
    }
    return {};
}

// With a drive db id, it resolves drive to account to user db id through the cache or the
// database, makes sure that user is cached, then reads the user entry. With a drive db id of 0 it
// relies on _userDbId already being set.
ApiToken AbstractTokenNetworkJob::loadDriveToken() {
    if (_driveDbId != 0) {
        std::optional<DriveEntry> drive;
        {
            const std::scoped_lock lock(_cacheMutex);
            if (const auto it = _driveCache.find(_driveDbId); it != _driveCache.end()) drive = it->second;
        }
        if (!drive) {
            // Read outside the cache's lock: other jobs go on meanwhile.
            Drive driveRow;
            Account account;
            bool found = false;
            if (!ParmsDb::instance()->selectDrive(_driveDbId, driveRow, found)) throw DbError("Error in ParmsDb::selectDrive");
            if (!found) {
                LOG_WARN(_logger, "Drive not found for driveDbId=" << _driveDbId);
                throw DataError("Drive not found for driveDbId=" + std::to_string(_driveDbId));
            }
            if (!ParmsDb::instance()->selectAccount(driveRow.accountDbId(), account, found))
                throw DbError("Error in ParmsDb::selectAccount");
            if (!found) {
                LOG_WARN(_logger, "Account not found for accountDbId=" << driveRow.accountDbId());
                throw DataError("Account not found for accountDbId=" + std::to_string(driveRow.accountDbId()));
            }
            drive = DriveEntry(account.userDbId(), driveRow.driveId());
        }
        _userDbId = drive->first;
        _driveId = drive->second;
        // cacheUser stores its own entry, so the result is not needed; its exceptions propagate.
        // Another job may cache the same user in between, and try_emplace keeps whichever came
        // first.
        if (!cachedLogin(_userDbId)) (void)cacheUser(_userDbId);
        const std::scoped_lock lock(_cacheMutex);
        // Written only after the user is cached; a throw above leaves no drive entry, so the next
        // job reads the database again.
        _driveCache.insert_or_assign(_driveDbId, *drive);
    }
    std::optional<UserEntry> user;
    {
        const std::scoped_lock lock(_cacheMutex);
        if (const auto it = _userCache.find(_userDbId); it != _userCache.end()) user = it->second;
    }
    // Reached when the drive db id is 0 and the user was never cached, or when clearCache ran
    // after cacheUser above; unlike loadUserToken, nothing is loaded here.
    if (!user) {
        LOG_WARN(_logger, "User cache not set for userDbId=" << _userDbId);
        throw std::runtime_error("User cache not set for userDbId=" + std::to_string(_userDbId));
    }
    _userId = user->second;
    return user->first->apiToken();
}

// Cache first, then the database through cacheUser, whose exceptions propagate.
ApiToken AbstractTokenNetworkJob::loadUserToken() {
    std::optional<UserEntry> user;
    {
        const std::scoped_lock lock(_cacheMutex);
        if (const auto it = _userCache.find(_userDbId); it != _userCache.end()) user = it->second;
    }
    if (!user) user = cacheUser(_userDbId);
    _userId = user->second;
    return user->first->apiToken();
}

// Reads the user row and requires a non-empty keychain key and a Login built from it with a
// non-empty access token; either lack is a TokenError. It uses the main logger because it has no
// job of its own.
AbstractTokenNetworkJob::UserEntry AbstractTokenNetworkJob::cacheUser(int userDbId) {
    const log4cplus::Logger logger = Log::mainLogger();
    User user;
    bool found = false;
    if (!ParmsDb::instance()->selectUser(userDbId, user, found)) {
        LOG_WARN(logger, "Error in ParmsDb::selectUser");
        throw DbError("Error in ParmsDb::selectUser");
    }
    if (!found) {
        LOG_WARN(logger, "User not found for userDbId=" << userDbId);
        throw DataError("User not found for userDbId=" + std::to_string(userDbId));
    }
    if (user.keychainKey().empty()) {
        LOG_DEBUG(logger, "Access token is empty");
        throw TokenError("Access token is empty");
    }
    auto login = std::make_shared<Login>(user.keychainKey());
    if (login->apiToken().accessToken().empty()) {
        LOG_WARN(logger, "Failed to retrieve access token");
        throw TokenError("Failed to retrieve access token");
    }
    // Two first jobs of a user may both have read it: the first one cached wins, so that all share one login.
    const std::scoped_lock lock(_cacheMutex);
    // If another thread cached this user first, the entry it stored is returned and the Login
    // built here is dropped.
    return _userCache.try_emplace(userDbId, std::move(login), user.userId()).first->second;
}

// Keeps the header in step with _apiToken; an access token "abc" gives "Authorization: Bearer
// abc".
void AbstractTokenNetworkJob::adoptToken(const ApiToken &apiToken) {
    _apiToken = apiToken;
    addRawHeader("Authorization", "Bearer " + _apiToken.accessToken());
}

// Three outcomes. If the cached token differs from this job's, another job refreshed it and it is
// adopted. If there is no refresh token, or this job already tried and the last update is at most
// 7200 s old, the result is InvalidToken. Otherwise it refreshes. loadApiToken may throw.
ExitInfo AbstractTokenNetworkJob::handleUnauthorizedResponse() {
    const ApiToken current = loadApiToken();
    if (!(current == _apiToken)) {
        LOG_DEBUG(_logger, "Token refreshed by another request");
        // The adopted token gets its own refresh attempt if it is rejected later.
        _refreshAttempted = false;
        adoptToken(current);
        return ExitInfo(ExitCode::TokenRefreshed);
    }
    // Example: a refresh was tried and the token was updated 600 s ago, so 600 <= 7200 and the job
    // gives up. tokenUpdateDurationFromNow gives 0 for an uncached user, which also counts as
    // recent.
    if (_apiToken.refreshToken().empty() || (_refreshAttempted && tokenUpdateDurationFromNow() <= recentRefreshSeconds)) {
        if (_trials > 2) _trials = 0;
        return ExitInfo(ExitCode::InvalidToken, ExitCause::Unknown);
    }
    if (const ExitInfo refreshed = refreshToken(); !refreshed) {
        LOG_WARN(_logger, "Refresh token failed");
        _trials = 0; // the refresh request used up its own trials
        return refreshed;
    }
    LOG_DEBUG(_logger, "Refresh token succeeded");
    return ExitInfo(ExitCode::TokenRefreshed, ExitCause::Unknown);
}

ExitInfo AbstractTokenNetworkJob::refreshToken() {
    // Set first, so a missing login also counts as an attempt for the next 401.
    _refreshAttempted = true;
    const std::shared_ptr<Login> login = cachedLogin(_userDbId);
    if (!login) {
        LOG_WARN(_logger, "User cache not set for userDbId=" << _userDbId);
        return ExitInfo(ExitCode::DataError, ExitCause::LoginError);
    }
    // Outside the cache's lock: jobs of other users go on; jobs of this user wait inside the login.
    const ExitInfo result = login->refreshToken(_apiToken.accessToken());
    if (result) {
        adoptToken(login->apiToken());
        return ExitInfo(ExitCode::Ok);
    }
    LOG_WARN(_logger, "Failed to refresh token: code=" << toStringWithCode(result) << " login error=" << login->errorCode()
                                                       << " login error descr=" << login->errorDescr());
    // Only a refusal of the refresh token signs the user out; a network or store failure keeps the token.
    if (result.code() == ExitCode::InvalidToken) clearStoredToken();
    // The code of the failure is kept; the cause is always reported as LoginError.
    return ExitInfo(result.code(), ExitCause::LoginError);
}

// Best effort: it deletes the keychain entry and empties the user's keychain key in the database,
// so the next cacheUser for this user throws TokenError. Failures are only logged.
void AbstractTokenNetworkJob::clearStoredToken() const {
    User user;
    bool found = false;
    if (!ParmsDb::instance()->selectUser(_userDbId, user, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectUser");
        return;
    }
    if (!found) {
        LOG_WARN(_logger, "User not found for userDbId=" << _userDbId);
        return;
    }
    // The result of deleteToken is ignored; the key is emptied in the database either way.
    if (const auto keyChain = KeyChainManager::instance()) (void)keyChain->deleteToken(user.keychainKey());
    user.setKeychainKey("");
    if (!ParmsDb::instance()->updateUser(user, found) || !found) LOG_WARN(_logger, "User not found for userDbId=" << _userDbId);
}

// Seconds since the shared Login last updated its token, narrowed to int; 0 when the user is not
// cached.
int AbstractTokenNetworkJob::tokenUpdateDurationFromNow() const {
    if (const auto login = cachedLogin(_userDbId)) return static_cast<int>(login->tokenUpdateDurationFromNow());
    LOG_WARN(_logger, "User cache not set for userDbId=" << _userDbId);
    return 0;
}

} // namespace ZYN
