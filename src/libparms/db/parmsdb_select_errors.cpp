// Error and conflict selects of the settings database.

#include "libparms/db/parmsdb.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Columns 0 to 14, shared by the error and conflict selects.
struct ErrorColumns {
        // Ids and times are 64-bit; the other numeric columns are read as int.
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

// Reads only columns 0 to 14 of the current row. The all-errors select carries level and syncDbId
// after them at 15 and 16, which its caller reads itself.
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
    // level and syncDbId come from the caller, so each select decides whether they are taken from
    // the row or from its own arguments.
    return Error(c.dbId, c.time, level, c.functionName, syncDbId, c.workerName, static_cast<ExitCode>(c.exitCode),
                 static_cast<ExitCause>(c.exitCause), c.localNodeId, c.remoteNodeId, static_cast<NodeType>(c.nodeType),
                 SyncPath(c.path), static_cast<ConflictType>(c.conflictType),
                 static_cast<InconsistencyType>(c.inconsistencyType), static_cast<CancelType>(c.cancelType),
                 SyncPath(c.destinationPath));
}

} // namespace

bool ParmsDb::selectAllErrors(int limit, std::vector<Error> &errs) {
    const char *id = parmssql::selectAllErrorsId;
    // Rows are appended and errs is not cleared here, so a caller reusing a vector gets its old
    // entries before the new ones.
    return forEachRow(id, {limit}, [&] {
        const ErrorColumns columns = readErrorColumns(*this, id);
        int intLevel = 0;
        LOG_IF_FAIL(queryIntValue(id, 15, intLevel));
        int syncDbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 16, syncDbId));
        errs.push_back(makeError(columns, static_cast<ErrorLevel>(intLevel), syncDbId));
    });
}

bool ParmsDb::selectAllErrors(ErrorLevel level, int syncDbId, int limit, std::vector<Error> &errs) {
    const char *id = parmssql::selectErrorByLevelAndSyncDbIdId;
    // Values bind in order to ?1 level, ?2 syncDbId and ?3 limit. A syncDbId of 0 also matches
    // rows whose syncDbId is NULL; those come back with syncDbId 0, since the record takes the
    // argument, not the column.
    return forEachRow(id, {toInt(level), syncDbId, limit},
                      [&] { errs.push_back(makeError(readErrorColumns(*this, id), level, syncDbId)); });
}

bool ParmsDb::selectConflicts(int syncDbId, ConflictType filter, std::vector<Error> &errs) {
    // ConflictType::None means no filter: the select without a type parameter is used and only
    // syncDbId is bound.
    const bool all = filter == ConflictType::None;
    const char *id = all ? parmssql::selectAllConflictsBySyncDbIdId : parmssql::selectFilteredConflictsBySyncDbIdId;
    std::vector<dbtype> values{syncDbId};
    // Bound as decimal text; the INTEGER affinity of the column makes it compare as a number.
    if (!all) values.emplace_back(std::to_string(toInt(filter)));
    // Every conflict gets ErrorLevel::Node and the requested syncDbId; neither is read from the
    // row. Rows are appended to errs without clearing it.
    return forEachRow(id, values,
                      [&] { errs.push_back(makeError(readErrorColumns(*this, id), ErrorLevel::Node, syncDbId)); });
}

} // namespace ZYN
