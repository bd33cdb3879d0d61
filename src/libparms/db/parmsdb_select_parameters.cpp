// Parameters, exclusion-template and migrated selective-sync selects of the settings database.

#include "libparms/db/parmsdb.h"
#include "libparms/db/exclusiontemplate.h"
#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/parameters.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// Selects the single parameters row with nothing bound. found tells whether the table has one, and
// the record is filled only through readParametersRow.
bool ParmsDb::selectParameters(Parameters &parameters, bool &found) {
    const char *id = parmssql::selectParametersId;
    return selectOne(id, {}, found, [&] { readParametersRow(id, parameters); });
}

// Column indices must match the value order of parametersValues; a column added or moved there
// shifts every index read here. Flags read as true for any nonzero value, and enumerations are
// cast from the stored integer as they are.
void ParmsDb::readParametersRow(const char *id, Parameters &parameters) {
    // Columns 8, 15, 16, 18 and 28 have no field: the writers store constants there.
    int intResult = 0;
    std::string strResult;
    // intResult and strResult are shared scratch values: each read refills one of them before the
    // matching setter runs.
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
    // Proxy values go into locals first, since ProxyConfig is built from all six at once.
    const auto type = static_cast<ProxyType>(intResult);
    std::string hostName;
    LOG_IF_FAIL(queryStringValue(id, 10, hostName));
    int port = 0;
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
    // Column 24 is read as a blob into a shared pointer that is handed to setDialogGeometry.
    LOG_IF_FAIL(queryBlobValue(id, 24, blobResult));
    parameters.setDialogGeometry(blobResult);
    LOG_IF_FAIL(queryIntValue(id, 25, intResult));
    // insertDefaultParameters stores 1 in column 25 in test mode.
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

// Lists the templates whose default flag matches the argument, bound as 1 or 0. The flag is not
// selected, so every record takes defaultTemplates instead of reading it. The vector is cleared
// first, so it holds only this call's rows.
bool ParmsDb::selectAllExclusionTemplates(bool defaultTemplates, std::vector<ExclusionTemplate> &exclusionTemplates) {
    const char *id = parmssql::selectExclusionTemplatesByDefId;
    exclusionTemplates.clear();
    return forEachRow(id, {defaultTemplates ? 1 : 0}, [&] {
        std::string templ;
        LOG_IF_FAIL(queryStringValue(id, 0, templ));
        int warning = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, warning));
        // A warning value of 0 gives false; any other value gives true.
        exclusionTemplates.emplace_back(templ, warning != 0, defaultTemplates);
    });
}

// Lists every template; here the default flag comes from column 2, with any nonzero value read as
// true.
bool ParmsDb::selectAllExclusionTemplates(std::vector<ExclusionTemplate> &exclusionTemplates) {
    const char *id = parmssql::selectExclusionTemplatesId;
    exclusionTemplates.clear();
    return forEachRow(id, {}, [&] {
        std::string templ;
        LOG_IF_FAIL(queryStringValue(id, 0, templ));
        int warning = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, warning));
        int def = 0;
        LOG_IF_FAIL(queryIntValue(id, 2, def));
        exclusionTemplates.emplace_back(templ, warning != 0, def != 0);
    });
}

// Rows become records of syncDbId, path and node type. The stored type integer is cast to
// SyncNodeType without a range check, and the path is read as a SyncName before it is wrapped in a
// SyncPath.
bool ParmsDb::selectAllMigrationSelectiveSync(std::vector<MigrationSelectiveSync> &migrationSelectiveSyncList) {
    const char *id = parmssql::selectMigrationSelectiveSyncId;
    migrationSelectiveSyncList.clear();
    return forEachRow(id, {}, [&] {
        int syncDbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, syncDbId));
        SyncName path;
        LOG_IF_FAIL(querySyncNameValue(id, 1, path));
        int type = 0;
        LOG_IF_FAIL(queryIntValue(id, 2, type));
        migrationSelectiveSyncList.emplace_back(syncDbId, SyncPath(path), static_cast<SyncNodeType>(type));
    });
}

} // namespace ZYN
