// ParmsDb: upgrade of files written by older versions.

#include "libparms/db/parameters.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

// Returns false only when the column fixes or the normalization insertion fail. The column fixes
// run on every call, whatever the two versions are.
bool ParmsDb::upgrade(const std::string &fromVersion, const std::string &toVersion) {
    LOG_INFO(_logger, "Apply generic upgrade fixes to " << dbType() << " DB version " << fromVersion);
    if (!upgradeTables()) {
        LOG_WARN(_logger, "Failed to insert missing columns.");
        return false;
    }

    // Only a fromVersion lower than toVersion gets the data steps. With equal versions the upgrade
    // stops after the column fixes.
    if (CommonUtility::isVersionLower(fromVersion, toVersion)) {
        LOG_INFO(_logger, "Upgrade " << dbType() << " DB from " << fromVersion << " to " << toVersion);
        if (!insertUserTemplateNormalizations(fromVersion)) {
            LOG_WARN(_logger, "Insertion of the normalizations of user exclusion file patterns has failed.");
            return false;
        }
        // A failure here is only logged: the upgrade goes on and still reports success.
        if (!replaceShortDbPathsWithLongPaths()) {
            LOG_WARN(_logger, "Failed to replace short DB paths with long ones.");
        }
    }

    LOG_INFO(_logger, "Upgrade " << dbType() << " DB successfully completed.");
    return true;
}

// Each step leaves an existing column alone, so running it again changes nothing.
bool ParmsDb::upgradeTables() {
    if (!addIntegerColumnIfMissing("parameters", "maxAllowedCpu")) return false;

    // One flag is shared by both job columns. The defaults are written only if it is true after
    // the second call, so a file that already had both columns keeps its stored values.
    bool jobColumnAdded = false;
    if (!addIntegerColumnIfMissing("parameters", "uploadSessionParallelJobs", &jobColumnAdded)) return false;
    if (!addIntegerColumnIfMissing("parameters", "jobPoolCapacityFactor", &jobColumnAdded)) return false;
    if (jobColumnAdded && !fillNewParametersColumns()) return false;

    if (!addIntegerColumnIfMissing("parameters", "distributionChannel")) return false;
    if (!addIntegerColumnIfMissing("parameters", "sentryEnabled")) return false;
    if (!addIntegerColumnIfMissing("parameters", "matomoEnabled")) return false;

    bool exist = false;
    // The return value reports a failed check, and exist tells whether app_state is there. The
    // table is created only when it is absent.
    if (!tableExists("app_state", exist)) return false;
    if (!exist && !createAppState()) {
        LOG_WARN(_logger, "Error in createAppState");
        return false;
    }

    if (!addTextColumnIfMissing("sync", "localNodeId")) return false;
    if (!addTextColumnIfMissing("account", "name")) return false;

    LOG_INFO(_logger, "Columns upgrade in " << dbType() << " successfully completed.");
    return true;
}

bool ParmsDb::fillNewParametersColumns() {
    if (!createAndPrepareRequest(parmssql::updateParametersJobId, parmssql::updateParametersJob)) return false;

    const std::scoped_lock lock(_mutex);
    // The upload-session default goes into the first parameter and 0 into the second. Which
    // columns they reach is fixed by updateParametersJob.
    const bool bound = resetAndBind(parmssql::updateParametersJobId, {Parameters::_uploadSessionParallelJobsDefault, 0});
    int errId = -1;
    std::string error;
    if (!bound) {
        // The prepared statement is freed on every way out, including a failed bind.
        queryFree(parmssql::updateParametersJobId);
        return false;
    }
    if (!queryExec(parmssql::updateParametersJobId, errId, error)) {
        queryFree(parmssql::updateParametersJobId);
        return sqlFail(parmssql::updateParametersJobId, error);
    }
    const int rows = numRowsAffected();
    queryFree(parmssql::updateParametersJobId);
    // A file without its row gets the default row, with these values, when the data are initialised.
    if (rows > 1) LOG_WARN(_logger, "Error running query: " << parmssql::updateParametersJobId << " - num rows affected > 1");
    // Zero or one updated row counts as success. More than one is logged and returned as failure.
    return rows <= 1;
}

} // namespace ZYN
