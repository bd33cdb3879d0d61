// ParmsDb: the parameters row.

#include "libparms/db/parameters.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// Builds the 32 bound values shared by the insert and the update, in the column order that
// readParametersRow reads back. syncHiddenFiles sits at index 8, the two big-folder columns at 15
// and 16, showShortcuts at 18 and jobPoolCapacityFactor at 28. Moving an entry shifts every later
// index, so both sides must change together. extendedLog comes in as an argument so a caller can
// store a value other than the record's own.
std::vector<dbtype> ParmsDb::parametersValues(const Parameters &parameters, bool extendedLog) {
    // Bound to a const reference, which keeps the value alive for the whole call whether
    // proxyConfig returns a reference or a copy.
    const ProxyConfig &proxy = parameters.proxyConfig();
    // The five columns without a field get constants whatever the row held.
    return {toInt(parameters.language()),
            static_cast<int>(parameters.monoIcons()),
            static_cast<int>(parameters.autoStart()),
            static_cast<int>(parameters.moveToTrash()),
            toInt(parameters.notificationsDisabled()),
            static_cast<int>(parameters.useLog()),
            toInt(parameters.logLevel()),
            static_cast<int>(parameters.purgeOldLogs()),
            0, // syncHiddenFiles
            toInt(proxy.type()),
            proxy.hostName(),
            static_cast<int>(proxy.port()),
            static_cast<int>(proxy.needsAuth()),
            proxy.user(),
            proxy.token(),
            0, // useBigFolderSizeLimit
            0, // bigFolderSizeLimit
            static_cast<int>(parameters.darkTheme()),
            1, // showShortcuts
            parameters.updateFileAvailable(),
            parameters.updateTargetVersion(),
            parameters.updateTargetVersionString(),
            static_cast<int>(parameters.autoUpdateAttempted()),
            parameters.seenVersion(),
            parameters.dialogGeometry(), // an empty pointer stays NULL
            static_cast<int>(extendedLog),
            parameters.maxAllowedCpu(),
            parameters.uploadSessionParallelJobs(),
            0, // jobPoolCapacityFactor
            toInt(parameters.distributionChannel()),
            static_cast<int>(parameters.sentryEnabled()),
            static_cast<int>(parameters.matomoEnabled())};
}

// Writes a default parameters row only when the table has none, so repeated calls leave an
// existing row and the settings in it untouched. The whole check-then-insert runs under _mutex.
bool ParmsDb::insertDefaultParameters() {
    const std::scoped_lock lock(_mutex);

    bool found = false;
    // The reader is empty because only whether a row exists matters here. A failed select returns
    // false before anything is written.
    if (!selectOne(parmssql::selectParametersId, {}, found, [] {})) return false;
    if (found) return true;

    Parameters parameters;
    // The default record's proxy type is replaced with None, whatever Parameters sets by default;
    // the other proxy fields keep their defaults.
    ProxyConfig proxyConfig = parameters.proxyConfig();
    proxyConfig.setType(ProxyType::None);
    parameters.setProxyConfig(proxyConfig);

    // With _test set, the stored extendedLog is 1 even when the default record has it off.
    return write(parmssql::insertParametersId, parametersValues(parameters, _test || parameters.extendedLog()));
}

bool ParmsDb::updateParameters(const Parameters &parameters, bool &found) {
    // Unlike the insert, extendedLog is stored exactly as the record holds it. found comes from
    // writeOneRow.
    return writeOneRow(parmssql::updateParametersId, parametersValues(parameters, parameters.extendedLog()), found);
}

bool ParmsDb::selectParameters(Parameters &parameters, bool &found) {
    const char *id = parmssql::selectParametersId;
    // No values are bound, so the select takes the single parameters row.
    return selectOne(id, {}, found, [&] { readParametersRow(id, parameters); });
}

// Reads columns by fixed index, mirroring parametersValues. Stored integers become enumeration
// values through static_cast without a range check, and any nonzero flag reads as true, so a 2 in
// column 1 sets monoIcons.
void ParmsDb::readParametersRow(const char *id, Parameters &parameters) {
    // Columns 8, 15, 16, 18 and 28 have no field: the writers store constants there.
    int intResult = 0;
    // Reused for each string column; every read overwrites it before its setter is called.
    std::string strResult;
    LOG_IF_FAIL(queryIntValue(id, 0, intResult));
    parameters.setLanguage(static_cast<Language>(intResult));
    LOG_IF_FAIL(queryIntValue(id, 1, intResult));
    parameters.setMonoIcons(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 2, intResult));
    parameters.setAutoStart(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 3, intResult));
    parameters.setMoveToTrash(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 4, intResult));
    parameters.setNotificationsDisabled(static_cast<NotificationsDisabled>(intResult));
    LOG_IF_FAIL(queryIntValue(id, 5, intResult));
    parameters.setUseLog(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 6, intResult));
    parameters.setLogLevel(static_cast<LogLevel>(intResult));
    LOG_IF_FAIL(queryIntValue(id, 7, intResult));
    parameters.setPurgeOldLogs(intResult != 0);

    // The six proxy settings are replaced together.
    LOG_IF_FAIL(queryIntValue(id, 9, intResult));
    const auto type = static_cast<ProxyType>(intResult);
    std::string hostName;
    LOG_IF_FAIL(queryStringValue(id, 10, hostName));
    int port = 0;
    // The port is read straight into its own int, since intResult is reused next for needsAuth.
    LOG_IF_FAIL(queryIntValue(id, 11, port));
    LOG_IF_FAIL(queryIntValue(id, 12, intResult));
    const bool needsAuth = intResult != 0;
    std::string user;
    LOG_IF_FAIL(queryStringValue(id, 13, user));
    std::string token;
    LOG_IF_FAIL(queryStringValue(id, 14, token));
    parameters.setProxyConfig(ProxyConfig(type, hostName, port, needsAuth, user, token));

    LOG_IF_FAIL(queryIntValue(id, 17, intResult));
    parameters.setDarkTheme(intResult != 0);
    LOG_IF_FAIL(queryStringValue(id, 19, strResult));
    parameters.setUpdateFileAvailable(strResult);
    LOG_IF_FAIL(queryStringValue(id, 20, strResult));
    parameters.setUpdateTargetVersion(strResult);
    LOG_IF_FAIL(queryStringValue(id, 21, strResult));
    parameters.setUpdateTargetVersionString(strResult);
    LOG_IF_FAIL(queryIntValue(id, 22, intResult));
    parameters.setAutoUpdateAttempted(intResult != 0);
    LOG_IF_FAIL(queryStringValue(id, 23, strResult));
    parameters.setSeenVersion(strResult);
    std::shared_ptr<std::vector<char>> blobResult;
    LOG_IF_FAIL(queryBlobValue(id, 24, blobResult));
    parameters.setDialogGeometry(blobResult);
    LOG_IF_FAIL(queryIntValue(id, 25, intResult));
    parameters.setExtendedLog(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 26, intResult));
    parameters.setMaxAllowedCpu(intResult);
    LOG_IF_FAIL(queryIntValue(id, 27, intResult));
    parameters.setUploadSessionParallelJobs(intResult);
    LOG_IF_FAIL(queryIntValue(id, 29, intResult));
    parameters.setDistributionChannel(static_cast<VersionChannel>(intResult));
    LOG_IF_FAIL(queryIntValue(id, 30, intResult));
    parameters.setSentryEnabled(intResult != 0);
    LOG_IF_FAIL(queryIntValue(id, 31, intResult));
    parameters.setMatomoEnabled(intResult != 0);
}

} // namespace ZYN
