#include "libparms/db/parmsdb.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

bool ParmsDb::insertError(Error &err) {
    const std::scoped_lock lock(_mutex);
    // Errors of no sync keep a NULL sync id, so that the foreign key lets them stand alone.
    dbtype syncDbId;
    if (err.syncDbId() != 0) syncDbId = err.syncDbId();
    if (!resetAndBind(parmssql::insertErrorId,
                      {err.time(), toInt(err.level()), err.functionName(), syncDbId, err.workerName(), toInt(err.exitCode()),
                       toInt(err.exitCause()), err.localNodeId(), err.remoteNodeId(), toInt(err.nodeType()),
                       err.path().native(), 0, toInt(err.conflictType()), toInt(err.inconsistencyType()),
                       toInt(err.cancelType()), err.destinationPath().native()})) {
        return false;
    }

    int64_t rowId = 0;
    int errId = -1;
    std::string error;
    if (!queryExecAndGetRowId(parmssql::insertErrorId, rowId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << parmssql::insertErrorId);
        return false;
    }
    err.setDbId(rowId);
    return true;
}

bool ParmsDb::updateError(const Error &err, bool &found) {
    return writeOneRow(parmssql::updateErrorId, {err.time(), err.path().native(), err.dbId()}, found);
}

bool ParmsDb::deleteError(int64_t dbId, bool &found) {
    return writeOneRow(parmssql::deleteErrorByDbIdId, {dbId}, found);
}

bool ParmsDb::deleteErrors(ErrorLevel level) {
    return write(parmssql::deleteErrorByLevelId, {toInt(level)});
}

bool ParmsDb::deleteAllErrorsByExitCode(ExitCode exitCode) {
    return write(parmssql::deleteErrorByExitCodeId, {toInt(exitCode)});
}

bool ParmsDb::deleteAllErrorsByExitCause(ExitCause exitCause) {
    return write(parmssql::deleteErrorByExitCauseId, {toInt(exitCause)});
}

} // namespace ZYN
