// ParmsDb: application state, the values the server keeps between runs and no user edits (table app_state).

#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Length of the random identifier offered as the AppUid default. insertDefaultAppState draws a new
// one on each call, but it is stored only when the key has no row or an empty one.
constexpr int appUidLength = 25;

// Called when a key has no row. It sends an error-level Sentry message and logs a warning, yet the
// callers still return true with found false, so a missing key never counts as a failed query.
void reportMissingKey(const log4cplus::Logger &logger, AppStateKey key, const std::string &operation) {
    sentry::Handler::captureMessage(SentryLevel::Error, "Missing AppStateKey",
                                    "AppStateKey::" + toString(key) + " not found in " + operation + ".");
    LOG_WARN(logger, "AppStateKey not found: " << toStringWithCode(key));
}

} // namespace

bool ParmsDb::createAppState() {
    const char *id = parmssql::createAppStateId;
    LOG_INFO(_logger, "Creating table app_state");
    // The creating statement runs once and is freed at once, so it is not kept among the prepared
    // requests.
    if (!createAndPrepareRequest(id, parmssql::createAppState)) return false;
    int errId = 0;
    std::string error;
    const bool ok = queryExec(id, errId, error);
    queryFree(id);
    if (!ok) return sqlFail(id, error);
    return true;
}

// Prepares the three statements that insertAppState, selectAppState and updateAppState bind by id,
// so it must succeed before any of them is used. It stops at the first statement that fails to
// prepare.
bool ParmsDb::prepareAppState() {
    return createAndPrepareRequest(parmssql::insertAppStateId, parmssql::insertAppState) &&
           createAndPrepareRequest(parmssql::selectValueFromKeyId, parmssql::selectValueFromKey) &&
           createAndPrepareRequest(parmssql::updateValueWithKeyId, parmssql::updateValueWithKey);
}

bool ParmsDb::insertDefaultAppState() {
    struct Default {
            AppStateKey key;
            std::string value;
            bool updateIfEmpty;
    };
    // Each entry goes through insertAppState, so a row that already exists keeps its value.
    // Entries set to the marker store an empty string, since a plain empty value would be refused.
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
    // Stops at the first key that fails; the keys inserted before it stay in the table.
    for (const auto &item : defaults) {
        if (!insertAppState(item.key, item.value, item.updateIfEmpty)) {
            LOG_WARN(_logger, "Error while inserting default value for " << toString(item.key));
            return false;
        }
    }
    return true;
}

bool ParmsDb::insertAppState(AppStateKey key, const std::string &value, bool updateIfEmpty) {
    // Holding the lock across the select and the write keeps another thread from inserting or
    // emptying the same key between the two steps.
    const std::scoped_lock lock(_mutex);
    std::string valueStr = value;
    if (valueStr.empty()) {
        LOG_WARN(_logger, "Value is empty for AppStateKey: " << toString(key));
        return false;
    }
    // The marker is turned into the empty string only after the emptiness check. An empty value
    // therefore gets stored only when a caller asks for it on purpose.
    if (valueStr == appStateEmptyValueMarker) valueStr.clear();

    const char *selectId = parmssql::selectValueFromKeyId;
    bool found = false;
    std::string existingValue;
    // The select is reset once read: no read stays open while writing.
    if (!selectOne(selectId, {toInt(key)}, found, [&] { LOG_IF_FAIL(queryStringValue(selectId, 0, existingValue)); })) {
        return false;
    }

    // A key with no row is inserted. A row holding "" is overwritten only with updateIfEmpty, as
    // for AppUid. A row holding "0" stays as it is, and true is returned.
    if (!found) return write(parmssql::insertAppStateId, {toInt(key), valueStr});
    if (updateIfEmpty && existingValue.empty()) return write(parmssql::updateValueWithKeyId, {toInt(key), valueStr});
    return true;
}

bool ParmsDb::selectAppState(AppStateKey key, AppStateValue &value, bool &found) {
    const char *id = parmssql::selectValueFromKeyId;
    found = false;
    std::string valueStr;
    // When the key has no row, value is left untouched and found is false.
    if (!selectOne(id, {toInt(key)}, found, [&] { LOG_IF_FAIL(queryStringValue(id, 0, valueStr)); })) return false;
    if (!found) {
        reportMissingKey(_logger, key, "selectAppState");
        return true;
    }

    // The stored text is parsed into the alternative that value holds on entry; a text that does
    // not fit that alternative makes the call fail.
    if (!CommonUtility::stringToAppStateValue(valueStr, value)) {
        LOG_WARN(_logger, "Unable to convert value from string in selectAppState");
        return false;
    }
    return true;
}

bool ParmsDb::updateAppState(AppStateKey key, const AppStateValue &value, bool &found) {
    // Holding a string, the read accepts any stored text. It serves only to learn whether the row
    // exists, since the update statement never creates one.
    AppStateValue existing = std::string();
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

    return write(parmssql::updateValueWithKeyId, {toInt(key), valueStr});
}

} // namespace ZYN
