// ParmsDb: errors and conflicts.

#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

bool ParmsDb::insertError(Error &err) {
    const std::scoped_lock lock(_mutex);
    // Errors of no sync keep a NULL sync id, so that the foreign key lets them stand alone.
    dbtype syncDbId;
    if (err.syncDbId() != 0) syncDbId = err.syncDbId();
    // Sixteen values in column order. The twelfth, a constant 0, fills the status column, which
    // the record does not hold.
    if (!resetAndBind(parmssql::insertErrorId,
                      {err.time(), toInt(err.level()), err.functionName(), syncDbId, err.workerName(), toInt(err.exitCode()),
                       toInt(err.exitCause()), err.localNodeId(), err.remoteNodeId(), toInt(err.nodeType()), err.path().native(),
                       0, toInt(err.conflictType()), toInt(err.inconsistencyType()), toInt(err.cancelType()),
                       err.destinationPath().native()})) {
        return false;
    }

    int64_t rowId = 0;
    int errId = -1;
    std::string error;
    // The row id is written into err only after the insert succeeded; on any failure err keeps its
    // old dbId.
    if (!queryExecAndGetRowId(parmssql::insertErrorId, rowId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << parmssql::insertErrorId);
        return false;
    }
    err.setDbId(rowId);
    return true;
}

bool ParmsDb::updateError(const Error &err, bool &found) {
    // Only time and path are rewritten; every other field of the record is ignored.
    return writeOneRow(parmssql::updateErrorId, {err.time(), err.path().native(), err.dbId()}, found);
}

bool ParmsDb::deleteError(int64_t dbId, bool &found) {
    return writeOneRow(parmssql::deleteErrorByDbIdId, {dbId}, found);
}

bool ParmsDb::deleteErrors(ErrorLevel level) {
    // Removes every error of the level. No found flag is given, so deleting nothing still counts
    // as success.
    return write(parmssql::deleteErrorByLevelId, {toInt(level)});
}

bool ParmsDb::deleteAllErrorsByExitCode(ExitCode exitCode) {
    return write(parmssql::deleteErrorByExitCodeId, {toInt(exitCode)});
}

bool ParmsDb::deleteAllErrorsByExitCause(ExitCause exitCause) {
    return write(parmssql::deleteErrorByExitCauseId, {toInt(exitCause)});
}

namespace {

// Columns 0 to 14, shared by the error and conflict selects.
struct ErrorColumns {
        int64_t dbId = 0;
        int64_t time = 0;
        std::string functionName;
        std::string workerName;
        int exitCode = 0;
        int exitCause = 0;
        std::string localNodeId;
        std::string remoteNodeId;
        int nodeType = 0;
        SyncName path;
        int status = 0; // not kept by the record
        int conflictType = 0;
        int inconsistencyType = 0;
        int cancelType = 0;
        SyncName destinationPath;
};

// Reads columns 0 to 14 in the order every error and conflict select must share. A field whose
// read fails is logged and keeps its zero or empty default.
ErrorColumns readErrorColumns(ParmsDb &db, const std::string &requestId) {
    ErrorColumns c;
    LOG_IF_FAIL(db.queryInt64Value(requestId, 0, c.dbId));
    LOG_IF_FAIL(db.queryInt64Value(requestId, 1, c.time));
    LOG_IF_FAIL(db.queryStringValue(requestId, 2, c.functionName));
    LOG_IF_FAIL(db.queryStringValue(requestId, 3, c.workerName));
    LOG_IF_FAIL(db.queryIntValue(requestId, 4, c.exitCode));
    LOG_IF_FAIL(db.queryIntValue(requestId, 5, c.exitCause));
    LOG_IF_FAIL(db.queryStringValue(requestId, 6, c.localNodeId));
    LOG_IF_FAIL(db.queryStringValue(requestId, 7, c.remoteNodeId));
    LOG_IF_FAIL(db.queryIntValue(requestId, 8, c.nodeType));
    LOG_IF_FAIL(db.querySyncNameValue(requestId, 9, c.path));
    LOG_IF_FAIL(db.queryIntValue(requestId, 10, c.status));
    LOG_IF_FAIL(db.queryIntValue(requestId, 11, c.conflictType));
    LOG_IF_FAIL(db.queryIntValue(requestId, 12, c.inconsistencyType));
    LOG_IF_FAIL(db.queryIntValue(requestId, 13, c.cancelType));
    LOG_IF_FAIL(db.querySyncNameValue(requestId, 14, c.destinationPath));
    return c;
}

// Stored integers become enumeration values as they are, without a range check.
Error makeError(const ErrorColumns &c, ErrorLevel level, int syncDbId) {
    // Level and sync id come from the caller, because only one of the selects has columns for
    // them.
    return Error(c.dbId, c.time, level, c.functionName, syncDbId, c.workerName, static_cast<ExitCode>(c.exitCode),
                 static_cast<ExitCause>(c.exitCause), c.localNodeId, c.remoteNodeId, static_cast<NodeType>(c.nodeType),
                 SyncPath(c.path), static_cast<ConflictType>(c.conflictType), static_cast<InconsistencyType>(c.inconsistencyType),
                 static_cast<CancelType>(c.cancelType), SyncPath(c.destinationPath));
}

} // namespace

bool ParmsDb::selectAllErrors(int limit, std::vector<Error> &errs) {
    const char *id = parmssql::selectAllErrorsId;
    return forEachRow(id, {limit}, [&] {
        const ErrorColumns columns = readErrorColumns(*this, id);
        int intLevel = 0;
        // Only "select_all_errors" carries level and sync id, in columns 15 and 16, after the
        // shared columns.
        LOG_IF_FAIL(queryIntValue(id, 15, intLevel));
        int syncDbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 16, syncDbId));
        errs.push_back(makeError(columns, static_cast<ErrorLevel>(intLevel), syncDbId));
    });
}

bool ParmsDb::selectAllErrors(ErrorLevel level, int syncDbId, int limit, std::vector<Error> &errs) {
    const char *id = parmssql::selectErrorByLevelAndSyncDbIdId;
    return forEachRow(id, {toInt(level), syncDbId, limit},
                      [&] { errs.push_back(makeError(readErrorColumns(*this, id), level, syncDbId)); });
}

bool ParmsDb::selectConflicts(int syncDbId, ConflictType filter, std::vector<Error> &errs) {
    // With ConflictType::None, the all-conflicts statement is bound with the sync id alone. With
    // any other filter, the filtered statement is also bound with that type's number as text.
    const bool all = filter == ConflictType::None;
    const char *id = all ? parmssql::selectAllConflictsBySyncDbIdId : parmssql::selectFilteredConflictsBySyncDbIdId;
    std::vector<dbtype> values{syncDbId};
    // Bound as decimal text; the INTEGER affinity of the column makes it compare as a number.
    if (!all) values.emplace_back(std::to_string(toInt(filter)));
    // Each conflict record is given level Node, whatever level its row holds.
    return forEachRow(id, values, [&] { errs.push_back(makeError(readErrorColumns(*this, id), ErrorLevel::Node, syncDbId)); });
}

} // namespace ZYN
