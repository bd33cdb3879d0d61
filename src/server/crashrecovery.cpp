/*
 * Decides at start-up whether a server relaunched after a crash should keep running, using the
 * last self-restart time kept as application state in ParmsDb. handleCrashRecovery reads
 * LastServerSelfRestartDate, where -1 means the last session asked not to be restarted, 0 means no
 * crash restart on record, and any other value is a time in seconds from the injected clock.
 * crashedRecently compares a stored time with the clock and serves both the server and the client
 * queries. Each decision rewrites the stored value, and database failures are logged and treated
 * as no recent crash.
 */
#include "crashrecovery.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace ZYN {

// Only a whole string that parses as a finite factor in (0, 1000] is used; anything else falls
// back to 60 seconds. For example, "0.5" gives lround(30.0) = 30, while "2x" is rejected because
// end stops at 'x'.
int CrashRecovery::windowSeconds() {
    const std::string text = CommonUtility::envVarValue(windowScaleVariable);
    if (text.empty()) return defaultWindowSeconds;
    char *end = nullptr;
    const double factor = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(factor) || factor <= 0 || factor > 1000)
        return defaultWindowSeconds;
    return static_cast<int>(std::lround(defaultWindowSeconds * factor));
}

int64_t CrashRecovery::systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CrashRecovery::CrashRecovery(std::shared_ptr<ParmsDb> db, log4cplus::Logger logger, Clock clock, ErrorSink addError) :
    _db(std::move(db)), _logger(std::move(logger)), _clock(std::move(clock)), _addError(std::move(addError)) {}

bool CrashRecovery::crashedRecently(AppStateKey key, int seconds) {
    const int64_t now = _clock();
    AppStateValue value = int64_t(0);
    bool found = false;
    // A failed read is passed to the error sink, when one is set, and counts as no recent crash.
    if (!_db->selectAppState(key, value, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAppState");
        if (_addError) _addError(Error(Utility::errId(__FILE__, __LINE__), ExitCode::DbError, ExitCause::DbAccessError));
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "ParmsDb::selectAppState: missing entry for key " << toStringWithCode(key));
        return false;
    }
    const int64_t stored = std::get<int64_t>(value);
    // 0 means "no crash restart on record"; it is never recent.
    if (stored == 0) return false;
    // Worked example: now 1000, stored 970 and seconds 60 give elapsed 30, so the crash is recent.
    // Stored 900 gives 100 > 60, so it is not. A stored -1 gives a huge elapsed and is never
    // recent.
    const int64_t elapsed = now - stored;
    if (elapsed > seconds) return false;
    LOG_WARN(_logger, (key == AppStateKey::LastServerSelfRestartDate ? "Server" : "Client")
                              << " crashed recently: " << elapsed << " seconds ago");
    return true;
}

bool CrashRecovery::serverCrashedRecently(int seconds) {
    return crashedRecently(AppStateKey::LastServerSelfRestartDate, seconds);
}

bool CrashRecovery::clientCrashedRecently(int seconds) {
    return crashedRecently(AppStateKey::LastClientSelfRestartDate, seconds);
}

// A failed write, or a missing row (found false), is only logged; callers carry on.
void CrashRecovery::store(AppStateKey key, int64_t value) {
    bool found = false;
    if (!_db->updateAppState(key, value, found) || !found) LOG_WARN(_logger, "Error in ParmsDb::updateAppState");
}

void CrashRecovery::handleCrashRecovery(bool crashRecovered, int windowSeconds, bool &quit, std::string &message) {
    AppStateValue value = int64_t(0);
    bool found = false;
    if (!_db->selectAppState(AppStateKey::LastServerSelfRestartDate, value, found) || !found) {
        LOG_ERROR(_logger, "Error in ParmsDb::selectAppState");
        quit = false;
    } else if (std::get<int64_t>(value) == -1) {
        LOG_INFO(_logger, "Last session requested to not restart the server.");
        quit = crashRecovered;
        if (quit) message = "The last session asked not to restart the server after a crash.";
        store(AppStateKey::LastServerSelfRestartDate, 0);
        return;
    }

    // A normal start clears the record, so a later crash is judged as the first one.
    if (!crashRecovered) {
        store(AppStateKey::LastServerSelfRestartDate, 0);
        return;
    }
    LOG_INFO(_logger, "Server auto restart after a crash.");
    // Reads the row again rather than reusing the value above; this also happens when that first
    // read failed.
    if (serverCrashedRecently(windowSeconds)) {
        LOG_INFO(_logger, "Server crashed twice in a short time, exiting");
        quit = true;
        message = "The server crashed twice within " + std::to_string(windowSeconds) + " s.";
    } else {
        LOG_INFO(_logger, "Server crashed once, restarting");
        quit = false;
    }
    // The current time is stored in both branches, so the next crash restart is measured from this
    // one.
    store(AppStateKey::LastServerSelfRestartDate, _clock());
}

} // namespace ZYN
