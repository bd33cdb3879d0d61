/*
 * Checks that a Secret Service on the D-Bus session bus can take an entry within a time limit,
 * then hands the refresh token to the login code and turns its result into a message the runner
 * can print. main calls checkStore before storeToken, and when the check times out it ends the
 * process at once. Every failure carries a text that says what to check or how to start a Secret
 * Service.
 */
#include "runnercredentials.h"

#include "runnermessages.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/network/apitoken.h"
#include "libsyncengine/login/login.h"
#include "platform/secretset.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace ZYN {

std::string RunnerCredentials::noSecretServiceMessage(const std::string &detail) {
    return "no Secret Service took the token (" + detail +
           "). The token is kept only in a Secret Service, never in a file. Start one for this session, for example:\n"
           "  dbus-run-session -- sh -c 'printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets"
           " >/dev/null && exec zyndro_sync_runner ...'\n"
           "(scripts/demo does this for the demo)";
}

bool RunnerCredentials::checkStore(std::chrono::seconds wait, std::string &error) {
    // Without a session bus address no Secret Service can be reached, so this fails at once
    // instead of waiting for the probe.
    if (CommonUtility::readEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").empty()) {
        error = noSecretServiceMessage("DBUS_SESSION_BUS_ADDRESS is not set: there is no session bus");
        return false;
    }
    struct Probe {
            std::mutex mutex; // guards done and stored
            std::condition_variable condition;
            bool done = false;
            bool stored = false;
    };
    const auto probe = std::make_shared<Probe>();
    // The probe holds its own reference: if the store never answers, the thread outlives this call harmlessly.
    std::thread([probe] {
        const bool stored = KeyChainManager::writeDummyTest();
        // The test entry is removed only when it was written.
        if (stored) KeyChainManager::clearDummyTest();
        const std::scoped_lock lock(probe->mutex);
        probe->done = true;
        probe->stored = stored;
        probe->condition.notify_all();
    }).detach();

    std::unique_lock lock(probe->mutex);
    // wait_for with a predicate returns false only when the time runs out before done is set,
    // which leaves the detached probe still running.
    if (!probe->condition.wait_for(lock, wait, [&probe] { return probe->done; })) {
        error = noSecretServiceMessage("the Secret Service did not answer within " + std::to_string(wait.count()) +
                                       " s; is its keyring locked?");
        return false;
    }
    if (!probe->stored) {
        error = noSecretServiceMessage("the Secret Service on the session bus refused a test entry or is not running");
        return false;
    }
    return true;
}

bool RunnerCredentials::storeToken(const std::string &keychainKey, int userId, const std::string &refreshToken,
                                   std::string &error) {
    platform::SecretSet::instance().add(refreshToken);
    Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
    // A record as the token endpoint gives it, whose access token is still to be asked for.
    record->set("access_token", "");
    record->set("refresh_token", refreshToken);
    record->set("user_id", userId);
    record->set("token_type", "Bearer");
    std::ostringstream text;
    Poco::JSON::Stringifier::condense(record, text);
    ApiToken token(text.str());

    std::string errorCode;
    std::string errorDescr;
    const ExitCode code = Login::refreshToken(keychainKey, token, errorCode, errorDescr);
    if (code == ExitCode::Ok) return true;

    // The service's error code and description are added when present, e.g. code "invalid_grant"
    // with no description gives " (invalid_grant)".
    const std::string detail =
            errorCode.empty() ? std::string() : " (" + errorCode + (errorDescr.empty() ? "" : ": " + errorDescr) + ")";
    // A refused token, an unreachable login service and any other failure each get their own
    // message; the network case names the login URL in use and the settings that change it.
    if (code == ExitCode::InvalidToken) {
        error = "the login service refused the refresh token" + detail;
    } else if (code == ExitCode::NetworkError) {
        error = "cannot reach the login service at " + CommonUtility::loginApiUrl() + detail +
                "; check ZYNDRO_LOGIN_URL and ZYNDRO_CA_FILE";
    } else {
        error = "the token could not be renewed and stored: " + RunnerMessages::describe(ExitInfo(code)) + detail;
    }
    return false;
}

} // namespace ZYN
