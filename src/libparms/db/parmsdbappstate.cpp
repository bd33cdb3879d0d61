// The application-state store of the settings database: values the server keeps between runs and no
// user edits, one text row per key of table app_state.

#include "libparms/db/parmsdb.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Length of the random alphanumeric string stored under AppUid when that key has no row or has an
// empty value.
constexpr int appUidLength = 25;

// Sends an error-level message to Sentry and logs a warning. The callers still return true
// afterwards.
void reportMissingKey(const log4cplus::Logger &logger, AppStateKey key, const std::string &operation) {
    sentry::Handler::captureMessage(SentryLevel::Error, "Missing AppStateKey",
                                    "AppStateKey::" + toString(key) + " not found in " + operation + ".");
    LOG_WARN(logger, "AppStateKey not found: " << toStringWithCode(key));
}

} // namespace

bool ParmsDb::createAppState() {
    const char *id = parmssql::createAppStateId;
    LOG_INFO(_logger, "Creating table app_state");
    if (!createAndPrepareRequest(id, parmssql::createAppState)) return false;
    int errId = 0;
    std::string error;
    // The statement is freed before the result is checked, so it is released on failure too.
    const bool ok = queryExec(id, errId, error);
    queryFree(id);
    if (!ok) return sqlFail(id, error);
    return true;
}

bool ParmsDb::prepareAppState() {
    // Prepares the three statements that the app-state methods later run by id without preparing
    // them. The && chain stops at the first failure.
    return createAndPrepareRequest(parmssql::insertAppStateId, parmssql::insertAppState) &&
           createAndPrepareRequest(parmssql::selectValueFromKeyId, parmssql::selectValueFromKey) &&
           createAndPrepareRequest(parmssql::updateValueWithKeyId, parmssql::updateValueWithKey);
}

bool ParmsDb::insertDefaultAppState() {
    // updateIfEmpty lets a key with an empty stored value be rewritten. Without it, an existing
    // row is never touched.
    struct Default {
            AppStateKey key;
            std::string value;
            bool updateIfEmpty;
    };
    // Example: LastLogUploadArchivePath is given appStateEmptyValueMarker, which insertAppState
    // turns into an empty stored string.
    const Default defaults[] = {
            {AppStateKey::LastServerSelfRestartDate, "0", false},
            {AppStateKey::LastClientSelfRestartDate, "0", false},
            {AppStateKey::LastSuccessfulLogUploadDate, "0", false},
            {AppStateKey::LastLogUploadArchivePath, appStateEmptyValueMarker, false},
            {AppStateKey::LogUploadState, std::to_string(toInt(LogUploadState::None)), false},
            {AppStateKey::LogUploadPercent, "0", false},
            {AppStateKey::LogUploadToken, appStateEmptyValueMarker, false},
            // A stored identifier stays; an emptied one is replaced.
            {AppStateKey::AppUid, CommonUtility::randomAlphaNumString(appUidLength), true},
            {AppStateKey::NoUpdate, "0", false},
    };
    // Stops at the first key that fails. The keys handled before it are not undone here.
    for (const auto &item: defaults) {
        if (!insertAppState(item.key, item.value, item.updateIfEmpty)) {
            LOG_WARN(_logger, "Error while inserting default value for " << toString(item.key));
            return false;
        }
    }
    return true;
}

bool ParmsDb::insertAppState(AppStateKey key, const std::string &value, bool updateIfEmpty) {
    const std::scoped_lock lock(_mutex);
    std::string valueStr = value;
    // A truly empty value is refused. An empty value must be asked for through the marker checked
    // next.
    if (valueStr.empty()) {
        LOG_WARN(_logger, "Value is empty for AppStateKey: " << toString(key));
        return false;
    }
    if (valueStr == appStateEmptyValueMarker) valueStr.clear();

    // Reads the current value first to choose between inserting, updating and leaving the row as
    // it is.
    const char *selectId = parmssql::selectValueFromKeyId;
    LOG_IF_FAIL(queryResetAndClearBindings(selectId));
    LOG_IF_FAIL(queryBindValue(selectId, 1, toInt(key)));
    bool found = false;
    if (!queryNext(selectId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << selectId);
        return false;
    }
    std::string existingValue;
    if (found) LOG_IF_FAIL(queryStringValue(selectId, 0, existingValue));
    // Do not keep a read open while writing.
    LOG_IF_FAIL(queryResetAndClearBindings(selectId));

    // Cases: with no row, insert. With an empty value and updateIfEmpty, update. With any other
    // row, return true without writing.
    const char *requestId = nullptr;
    if (!found) {
        requestId = parmssql::insertAppStateId;
    } else if (updateIfEmpty && existingValue.empty()) {
        requestId = parmssql::updateValueWithKeyId;
    } else {
        return true;
    }

    LOG_IF_FAIL(queryResetAndClearBindings(requestId));
    // Both statements take the key as parameter 1 and the value as parameter 2.
    LOG_IF_FAIL(queryBindValue(requestId, 1, toInt(key)));
    LOG_IF_FAIL(queryBindValue(requestId, 2, valueStr));
    int errId = 0;
    std::string error;
    if (!queryExec(requestId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << requestId);
        return false;
    }
    return true;
}

bool ParmsDb::selectAppState(AppStateKey key, AppStateValue &value, bool &found) {
    const char *id = parmssql::selectValueFromKeyId;
    const std::scoped_lock lock(_mutex);
    // A missing key is reported but still returns true, and value is left as the caller passed it.
    found = false;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, toInt(key)));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) {
        reportMissingKey(_logger, key, "selectAppState");
        return true;
    }

    std::string valueStr;
    LOG_IF_FAIL(queryStringValue(id, 0, valueStr));
    // The reset comes before the conversion, so the statement is not left open if the conversion
    // fails.
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!CommonUtility::stringToAppStateValue(valueStr, value)) {
        LOG_WARN(_logger, "Unable to convert value from string in selectAppState");
        return false;
    }
    return true;
}

bool ParmsDb::updateAppState(AppStateKey key, const AppStateValue &value, bool &found) {
    // existing is only a target for the lookup; its content is not used afterwards.
    AppStateValue existing = std::string();
    // The lookup runs before the lock below is taken, since selectAppState locks the same mutex
    // itself.
    if (!selectAppState(key, existing, found)) return false;
    if (!found) {
        reportMissingKey(_logger, key, "updateAppState");
        return true;
    }

    std::string valueStr;
    if (!CommonUtility::appStateValueToString(value, valueStr)) {
        LOG_WARN(_logger, "Unable to convert value to string in updateAppState");
        return false;
    }

    const char *id = parmssql::updateValueWithKeyId;
    const std::scoped_lock lock(_mutex);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, toInt(key)));
    LOG_IF_FAIL(queryBindValue(id, 2, valueStr));
    int errId = 0;
    std::string error;
    if (!queryExec(id, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << id);
        return false;
    }
    return true;
}

} // namespace ZYN
