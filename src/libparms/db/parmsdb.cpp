// ParmsDb: opening, schema, the statements prepared at opening and the helpers that run them.

#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommonserver/log/log.h"

#include <sqlite3.h>

#include <stdexcept>

namespace ZYN {

// Guards _instance and _lastOpenError; recursive, so a thread already holding it may lock it
// again.
std::recursive_mutex ParmsDb::_instanceMutex;
// The process-wide database; empty until instance succeeds and again after reset.
std::shared_ptr<ParmsDb> ParmsDb::_instance;
// Reason for the last failed open; cleared at each new attempt and read through lastOpenError.
std::string ParmsDb::_lastOpenError;

// Returns the existing instance whatever the arguments, so a later call with another path still
// gets the first database. With none open, an empty path gives null without touching
// _lastOpenError; otherwise it constructs, then runs init(version), and keeps the object only if
// both succeed. A failure sets _lastOpenError, logs it and leaves _instance empty, so the next
// call tries again.
std::shared_ptr<ParmsDb> ParmsDb::instance(const SyncPath &dbPath, const std::string &version, bool autoDelete, bool test) {
    const std::scoped_lock lock(_instanceMutex);
    if (_instance) return _instance;
    if (dbPath.empty()) return nullptr;

    _lastOpenError.clear();
    try {
        // The constructor throws when checkConnect fails; the catch turns that into a null result.
        _instance = std::make_shared<ParmsDb>(dbPath, version, autoDelete, test);
    } catch (const std::exception &) {
        _instance.reset();
        _lastOpenError = "Cannot open the settings database " + dbPath.string();
        LOG_ERROR(Log::mainLogger(), _lastOpenError);
        return nullptr;
    }

    // Run after construction and under the same lock, so no other caller can obtain a database
    // whose init has not finished.
    if (!_instance->init(version)) {
        // Prefers the reason init recorded in _failureReason and falls back to a generic message
        // naming dbPath.
        _lastOpenError = _instance->_failureReason.empty() ? "Cannot initialise the settings database " + dbPath.string()
                                                           : _instance->_failureReason;
        _instance.reset();
        LOG_ERROR(Log::mainLogger(), _lastOpenError);
        return nullptr;
    }
    return _instance;
}

// Taking the pointer out under the lock means a concurrent instance call sees either the old
// database or none; the next instance call opens a new one.
void ParmsDb::reset() {
    std::shared_ptr<ParmsDb> released;
    {
        const std::scoped_lock lock(_instanceMutex);
        released = std::move(_instance);
    }
    // Closed here, outside the lock, unless another thread still holds it.
}

std::string ParmsDb::lastOpenError() {
    const std::scoped_lock lock(_instanceMutex);
    return _lastOpenError;
}

// The exception is the constructor's only failure signal; instance catches it. Auto-delete is set
// before checkConnect runs, so the connect attempt already sees it.
ParmsDb::ParmsDb(const SyncPath &dbPath, const std::string &version, bool autoDelete, bool test) : Db(dbPath), _test(test) {
    setAutoDelete(autoDelete);
    if (!checkConnect(version)) throw std::runtime_error("Cannot open DB!");
    LOG_INFO(_logger, "ParmsDb initialization done");
}

ParmsDb::~ParmsDb() = default;

// Creates the tables in a fixed order and stops at the first failure. Only the parameters table is
// flagged as first, so only its failure can ask for a retry; app-state creation sits between the
// error and migration tables and fails without setting retry.
bool ParmsDb::create(bool &retry) {
    if (!createTable(parmssql::createParametersId, parmssql::createParameters, true, retry)) return false;
    if (!createTable(parmssql::createUserId, parmssql::createUser, false, retry)) return false;
    if (!createTable(parmssql::createAccountId, parmssql::createAccount, false, retry)) return false;
    if (!createTable(parmssql::createDriveId, parmssql::createDrive, false, retry)) return false;
    if (!createTable(parmssql::createSyncId, parmssql::createSync, false, retry)) return false;
    if (!createTable(parmssql::createExclusionTemplateId, parmssql::createExclusionTemplate, false, retry)) return false;
    if (!createTable(parmssql::createErrorId, parmssql::createError, false, retry)) return false;
    if (!createAppState()) {
        LOG_WARN(_logger, "Error in createAppState");
        return false;
    }
    return createTable(parmssql::createMigrationSelectiveSyncId, parmssql::createMigrationSelectiveSync, false, retry);
}

// Prepares, runs and frees the statement of one CREATE. On failure, a first table whose error is
// SQLITE_IOERR with extended code SQLITE_IOERR_SHMMAP switches _journalMode to DELETE, sets retry
// and returns false without sqlFail; any other failure goes to sqlFail. Because of the DELETE
// test, a second SHMMAP error in that mode is reported instead of asking for another retry.
bool ParmsDb::createTable(const char *requestId, const char *query, bool isFirstTable, bool &retry) {
    if (!createAndPrepareRequest(requestId, query)) return false;

    int errId = -1;
    std::string error;
    if (queryExec(requestId, errId, error)) {
        queryFree(requestId);
        return true;
    }

    queryFree(requestId);
    // A file system that cannot map the shared memory of the write-ahead log: a new connection in DELETE mode can cope.
    if (isFirstTable && _journalMode != "DELETE" && errId == SQLITE_IOERR && extendedErrorCode() == SQLITE_IOERR_SHMMAP) {
        LOG_WARN(_logger, "IO error SHMMAP on table creation, attempting with DELETE journal mode");
        _journalMode = "DELETE";
        retry = true;
        return false;
    }
    return sqlFail(requestId, error);
}

// Prepares every listed statement in order; the first that fails ends the loop and the whole step,
// leaving those before it prepared.
bool ParmsDb::prepareStatements() {
    struct Statement {
            const char *id;
            const char *sql;
    };
    static const Statement statements[] = {
            {parmssql::insertParametersId, parmssql::insertParameters},
            {parmssql::updateParametersId, parmssql::updateParameters},
            {parmssql::selectParametersId, parmssql::selectParameters},
            {parmssql::insertUserId, parmssql::insertUser},
            {parmssql::updateUserId, parmssql::updateUser},
            {parmssql::deleteUserId, parmssql::deleteUser},
            {parmssql::selectUserId, parmssql::selectUser},
            {parmssql::selectUserByUserIdId, parmssql::selectUserByUserId},
            {parmssql::selectUsersId, parmssql::selectUsers},
            {parmssql::selectLastConnectedUserId, parmssql::selectLastConnectedUser},
            {parmssql::insertAccountId, parmssql::insertAccount},
            {parmssql::updateAccountId, parmssql::updateAccount},
            {parmssql::deleteAccountId, parmssql::deleteAccount},
            {parmssql::selectAccountId, parmssql::selectAccount},
            {parmssql::selectAccountsId, parmssql::selectAccounts},
            {parmssql::selectAccountsByUserId, parmssql::selectAccountsByUser},
            {parmssql::insertDriveId, parmssql::insertDrive},
            {parmssql::updateDriveId, parmssql::updateDrive},
            {parmssql::deleteDriveId, parmssql::deleteDrive},
            {parmssql::selectDriveId, parmssql::selectDrive},
            {parmssql::selectDriveByDriveIdId, parmssql::selectDriveByDriveId},
            {parmssql::selectDrivesId, parmssql::selectDrives},
            {parmssql::selectDrivesByAccountId, parmssql::selectDrivesByAccount},
            {parmssql::insertSyncId, parmssql::insertSync},
            {parmssql::updateSyncId, parmssql::updateSync},
            {parmssql::updateSyncPausedId, parmssql::updateSyncPaused},
            {parmssql::updateSyncHasFullyCompletedId, parmssql::updateSyncHasFullyCompleted},
            {parmssql::deleteSyncId, parmssql::deleteSync},
            {parmssql::selectSyncId, parmssql::selectSync},
            {parmssql::selectSyncByPathId, parmssql::selectSyncByPath},
            {parmssql::selectSyncsId, parmssql::selectSyncs},
            {parmssql::selectSyncsByDriveId, parmssql::selectSyncsByDrive},
            {parmssql::insertExclusionTemplateId, parmssql::insertExclusionTemplate},
            {parmssql::updateExclusionTemplateId, parmssql::updateExclusionTemplate},
            {parmssql::deleteExclusionTemplateId, parmssql::deleteExclusionTemplate},
            {parmssql::deleteExclusionTemplateByDefId, parmssql::deleteExclusionTemplateByDef},
            {parmssql::selectExclusionTemplatesByDefId, parmssql::selectExclusionTemplatesByDef},
            {parmssql::selectExclusionTemplatesId, parmssql::selectExclusionTemplates},
            {parmssql::insertErrorId, parmssql::insertError},
            {parmssql::updateErrorId, parmssql::updateError},
            {parmssql::deleteErrorByExitCodeId, parmssql::deleteErrorByExitCode},
            {parmssql::deleteErrorByExitCauseId, parmssql::deleteErrorByExitCause},
            {parmssql::deleteErrorByLevelId, parmssql::deleteErrorByLevel},
            {parmssql::deleteErrorByDbIdId, parmssql::deleteErrorByDbId},
            {parmssql::selectAllErrorsId, parmssql::selectAllErrors},
            {parmssql::selectErrorByLevelAndSyncDbIdId, parmssql::selectErrorByLevelAndSyncDbId},
            {parmssql::selectAllConflictsBySyncDbIdId, parmssql::selectAllConflictsBySyncDbId},
            {parmssql::selectFilteredConflictsBySyncDbIdId, parmssql::selectFilteredConflictsBySyncDbId},
            {parmssql::insertMigrationSelectiveSyncId, parmssql::insertMigrationSelectiveSync},
            {parmssql::selectMigrationSelectiveSyncId, parmssql::selectMigrationSelectiveSync},
    };
    for (const auto &statement : statements) {
        if (!createAndPrepareRequest(statement.id, statement.sql)) return false;
    }
    return true;
}

// Prepares the table statements, then the app-state ones, then fills default data; each step runs
// only when the one before succeeded.
bool ParmsDb::prepare() {
    if (!prepareStatements()) return false;
    if (!prepareAppState()) {
        LOG_WARN(_logger, "Error in createAndPrepareRequestAppState");
        return false;
    }
    if (!initData()) {
        LOG_WARN(_logger, "Error in initParameters");
        return false;
    }
    return true;
}

// Node-level errors survive the restart, since only the Server and SyncPal levels are deleted;
// each later step runs only if the earlier ones succeeded.
bool ParmsDb::initData() {
    // Errors of the server and of whole syncs describe the previous run only.
    if (!deleteErrors(ErrorLevel::Server) || !deleteErrors(ErrorLevel::SyncPal)) {
        LOG_WARN(_logger, "Error in clearErrors");
        return false;
    }
    if (!insertDefaultParameters()) {
        LOG_WARN(_logger, "Error in insertDefaultParameters");
        return false;
    }
    if (!insertDefaultAppState()) {
        LOG_WARN(_logger, "Error in insertDefaultAppState");
        return false;
    }
    if (!updateExclusionTemplates()) {
        LOG_WARN(_logger, "Error in updateExclusionTemplates");
        return false;
    }
    return true;
}

// Binds and runs a write under _mutex, so the bind and the step cannot interleave with another
// thread's use of the same statement; errId is passed on to execWrite.
bool ParmsDb::write(const char *requestId, const std::vector<dbtype> &values, int *errId) {
    const std::scoped_lock lock(_mutex);
    // A statement whose values did not all bind would store NULLs in their place: it is not run.
    if (!resetAndBind(requestId, values)) return false;
    return execWrite(requestId, errId);
}

// Same as write, but runs through execSingleRowWrite, which also fills found.
bool ParmsDb::writeOneRow(const char *requestId, const std::vector<dbtype> &values, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(requestId, values)) return false;
    return execSingleRowWrite(requestId, found);
}

// Steps the statement once; found tells whether a row came back. A failed step is logged with the
// request id and returns false. It takes no lock; both callers here hold _mutex around it.
bool ParmsDb::fetchRow(const char *requestId, bool &found) {
    if (!queryNext(requestId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << requestId);
        return false;
    }
    return true;
}

// Calls readRow once per row while the statement sits on that row, and returns false at the first
// failed step.
bool ParmsDb::forEachRow(const char *requestId, const std::vector<dbtype> &values, const std::function<void()> &readRow) {
    const std::scoped_lock lock(_mutex);
    // A select with a value missing would answer another question: it is not run.
    if (!resetAndBind(requestId, values)) return false;
    bool found = false;
    for (;;) {
        if (!fetchRow(requestId, found)) return false;
        // An empty result ends the loop at once, so readRow may run zero times.
        if (!found) break;
        readRow();
    }
    // A failed reset is only logged; the rows already read are still reported as success.
    LOG_IF_FAIL(queryResetAndClearBindings(requestId));
    return true;
}

// Reads at most the first row: readRow runs once if found, and found false with a true return
// means no match, not an error.
bool ParmsDb::selectOne(const char *requestId, const std::vector<dbtype> &values, bool &found,
                        const std::function<void()> &readRow) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(requestId, values)) return false; // as in forEachRow
    if (!fetchRow(requestId, found)) return false;
    // With no row the step has already reached the end, and the reset below is skipped.
    if (!found) return true;
    readRow();
    // A statement left on its row would keep a read snapshot open.
    LOG_IF_FAIL(queryResetAndClearBindings(requestId));
    return true;
}

} // namespace ZYN
