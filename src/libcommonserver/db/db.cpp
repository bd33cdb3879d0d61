#include "libcommonserver/db/db.h"
#include "libcommonserver/db/transaction.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ZYN {

namespace {

// Ids under which this file's statements are registered with the SqliteDb; every later reset,
// bind, step, read and free call finds the statement by the same id.
constexpr const char *checkTableExistenceId = "check_table_existence";
constexpr const char *checkColumnExistenceId = "check_column_existence";
constexpr const char *selectVersionId = "select_version";
constexpr const char *updateVersionId = "update_version";
constexpr const char *createVersionId = "create_version";
constexpr const char *insertVersionId = "insert_version";

// statfs(2) magic numbers of the file systems that get the rollback journal.
constexpr int64_t msdosMagic = 0x4d44;
constexpr int64_t exfatMagic = 0x2011BAB0;
constexpr int64_t nfsMagic = 0x6969;
constexpr int64_t smbMagic = 0x517B;
constexpr int64_t cifsMagic = 0xFF534D42;
constexpr int64_t smb2Magic = 0xFE534D42;
constexpr int64_t fuseMagic = 0x65735546;

// Whether the path exists; false when that cannot be told.
bool checkExists(const SyncPath &path, bool &exists, IoError &ioError) {
    // A path whose status is denied counts as unknown rather than missing, so callers treat it as
    // a failure instead of creating or reporting a missing file.
    return IoHelper::checkIfPathExists(path, exists, ioError, IoHelper::PathCheckOption::StatusOnly) &&
           ioError != IoError::AccessDenied;
}

// Table and column names are our own constants; anything else is refused rather than put into SQL.
bool isPlainIdentifier(const std::string &name) {
    // Only ASCII letters, digits and underscores pass, as isalnum judges them in the default C
    // locale; the cast to unsigned char keeps bytes of 0x80 and above from reaching isalnum as
    // negative values, which would be undefined.
    if (name.empty()) return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

} // namespace

Db::Db(const SyncPath &dbPath) :
    _logger(Log::instance() ? Log::instance()->getLogger() : Log::mainLogger()),
    _sqliteDb(std::make_shared<SqliteDb>()),
    _dbPath(dbPath),
    _journalMode(journalModeForPath(dbPath)) {}

// Closing also rolls back a transaction still open, so a destroyed object never leaves
// half-written work committed.
Db::~Db() {
    close();
}

// The listed volume types get the rollback journal ("DELETE"); every other type, including unknown
// ones, gets write-ahead logging, whose shared-memory index file those volumes may not support.
std::string Db::journalModeForFileSystem(int64_t fileSystemType) {
    switch (fileSystemType) {
        case msdosMagic:
        case exfatMagic:
        case nfsMagic:
        case smbMagic:
        case cifsMagic:
        case smb2Magic:
        case fuseMagic:
            return "DELETE";
        default:
            return "WAL";
    }
}

// Returns "WAL" whenever the volume cannot be identified, so only a positive match on a listed
// type selects the rollback journal.
std::string Db::journalModeForPath(const SyncPath &path) {
    // The file need not exist yet: its nearest existing folder tells the volume.
    SyncPath probe = path.empty() ? SyncPath(".") : path;
    struct statfs info {};
    // On ENOENT or ENOTDIR the probe climbs one folder and tries again: for a missing
    // /home/u/app/.parms.db it tries /home/u/app next. Any other error, or reaching a path with no
    // relative part such as "/", ends the search with "WAL".
    while (statfs(probe.c_str(), &info) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !probe.has_relative_path()) return "WAL";
        probe = probe.parent_path();
        // A relative file name has an empty parent, which is replaced by the current folder so
        // statfs still gets a usable path.
        if (probe.empty()) probe = ".";
    }
    // f_type may be a signed field: CIFS's 0xFF534D42 can arrive as -11317950, and going through
    // uint32_t turns it back into 4283649346 so it matches the constant instead of being
    // sign-extended.
    return journalModeForFileSystem(static_cast<int64_t>(static_cast<uint32_t>(info.f_type)));
}

bool Db::checkConnect(const std::string & /*version*/) {
    IoError ioError = IoError::Success;
    bool exists = false;
    if (_sqliteDb->isConnected()) {
        const bool checked = checkExists(_dbPath, exists, ioError);
        if (checked && exists) return true;
        if (!checked) {
            LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(_dbPath, ioError));
        } else {
            LOG_WARN(_logger, "Database is opened, but file " << _dbPath.string() << " does not exist");
        }
        close();
        return false;
    }

    if (_dbPath.empty()) {
        LOG_WARN(_logger, "Database filename" << _dbPath.string() << " is empty");
        return false;
    }

    // An empty path was refused above, since the open call would otherwise be handed an empty
    // name.
    if (!_sqliteDb->openOrCreateReadWrite(_dbPath)) {
        LOG_WARN(_logger, "Error opening the db: " << _sqliteDb->error());
        return false;
    }

    if (!checkExists(_dbPath, exists, ioError)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists for path=" << formatIoError(_dbPath, ioError));
        return false;
    }
    if (!exists) {
        LOG_WARN(_logger, "Database file" << _dbPath.string() << " does not exist");
        return false;
    }

    return runPragmas();
}

bool Db::runPragmas() {
    struct Pragma {
            const char *id;
            std::string sql;
            bool readValue;
            std::string debugLine;
    };
    // WAL with NORMAL keeps the file consistent while syncing less often; a rollback journal is
    // given FULL for the same consistency.
    const std::string synchronous = _journalMode == "WAL" ? "NORMAL" : "FULL";
    const std::vector<Pragma> pragmas = {
            {"db1", "SELECT sqlite_version();", true, "sqlite3 version="},
            {"db2", "PRAGMA locking_mode=NORMAL;", true, "sqlite3 locking_mode="},
            {"db3", "PRAGMA journal_mode=" + _journalMode + ";", true, "sqlite3 journal_mode="},
            {"db4", "PRAGMA synchronous=" + synchronous + ";", false, "sqlite3 synchronous=" + synchronous},
            {"db5", "PRAGMA case_sensitive_like=ON;", false, "sqlite3 case_sensitivity=ON"},
            {"db6", "PRAGMA foreign_keys=ON;", false, "sqlite3 foreign_keys=ON"},
    };

    std::string value;
    for (const auto &pragma : pragmas) {
        if (!createAndPrepareRequest(pragma.id, pragma.sql.c_str())) return false;
        bool found = false;
        if (!queryNext(pragma.id, found) || (pragma.readValue && !found)) {
            LOG_WARN(_logger, "Error getting query result: " << pragma.id);
            queryFree(pragma.id);
            return false;
        }
        if (pragma.readValue) LOG_IF_FAIL(queryStringValue(pragma.id, 0, value));
        queryFree(pragma.id);
        LOG_DEBUG(_logger, pragma.debugLine << (pragma.readValue ? value : std::string()));
    }
    return true;
}

bool Db::prepareCheckRequests() {
    return createAndPrepareRequest(checkTableExistenceId, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1;") &&
           createAndPrepareRequest(checkColumnExistenceId, "SELECT COUNT(*) AS CNTREC FROM pragma_table_info(?1) WHERE name=?2;");
}

// Requires a connection from checkConnect. An empty version skips the version table entirely and
// goes straight to prepare; otherwise the presence of the "version" table decides between
// upgrading and creating.
bool Db::init(const std::string &version) {
    if (!prepareCheckRequests()) return false;

    if (!version.empty()) {
        bool exist = false;
        if (!tableExists("version", exist)) return false;
        // An existing version table means an earlier schema write completed, because createSchema
        // writes the table and the schema in one transaction.
        if (!(exist ? upgradeExistingDb(version) : createNewDb(version))) return false;
    }
    return prepareDb();
}

bool Db::upgradeExistingDb(const std::string &version) {
    LOG_DEBUG(_logger, "Check DB version");
    if (!createAndPrepareRequest(selectVersionId, "SELECT value FROM version;")) return false;

    bool found = false;
    // The stored version is kept in _fromVersion before upgrade runs, so upgrade gets both the old
    // and the target version.
    if (!selectVersion(_fromVersion, found)) {
        LOG_WARN(_logger, "Error in Db::selectVersion");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "Version not found");
        return false;
    }
    queryFree(selectVersionId);

    if (!upgrade(_fromVersion, version)) {
        LOG_WARN(_logger, "Error in Db::upgrade");
        return false;
    }

    // The new version is written only after upgrade succeeded; a failed upgrade leaves the old
    // value, so the next start tries the same upgrade again.
    if (!createAndPrepareRequest(updateVersionId, "UPDATE version SET value=?1;")) return false;
    if (!updateVersion(version, found)) {
        LOG_WARN(_logger, "Error in Db::updateVersion");
        return false;
    }
    // found is false unless exactly one row was updated, so an empty version table or one with
    // several rows fails here.
    if (!found) {
        LOG_WARN(_logger, "Version not found");
        return false;
    }
    queryFree(updateVersionId);
    return true;
}

// Retries at most once, and only when createSchema asks for it after a shared-memory mapping
// failure. By then _journalMode is "DELETE", so reconnecting through checkConnect applies the
// rollback journal before the check statements are prepared again and the schema is rewritten.
bool Db::createNewDb(const std::string &version) {
    bool retry = false;
    if (createSchema(version, retry)) return true;
    if (!retry) {
        LOG_WARN(_logger, "Error in Db::create");
        return false;
    }

    LOG_WARN(_logger, "Error in Db::create - Retry");
    // closeConnection is used rather than close, so the connection is dropped without close's
    // rollback step.
    closeConnection();
    if (!checkConnect(version) || !prepareCheckRequests()) return false;

    retry = false;
    if (createSchema(version, retry)) return true;
    LOG_WARN(_logger, "Error in Db::create");
    return false;
}

// The version row and the schema are written in one transaction: a file interrupted between the
// two would otherwise count as existing and never get its schema.
bool Db::createSchema(const std::string &version, bool &retry) {
    // Each early return below leaves the transaction uncommitted, so none of the schema or version
    // writes are committed.
    Transaction transaction(*this);
    if (!transaction.begin()) return false;

    LOG_DEBUG(_logger, "Create version table");
    if (!createAndPrepareRequest(createVersionId, "CREATE TABLE IF NOT EXISTS version(value TEXT);")) return false;
    int errId = -1;
    std::string error;
    if (!queryExec(createVersionId, errId, error)) {
        queryFree(createVersionId);
        // Under WAL, a failed shared-memory map is not reported through sqlFail; the mode is
        // switched and the caller is asked to reconnect and retry.
        if (isShmMapFailure(errId)) {
            LOG_WARN(_logger, "IO error SHMMAP on table creation, attempting with DELETE journal mode");
            _journalMode = "DELETE";
            retry = true;
            return false;
        }
        return sqlFail(createVersionId, error);
    }
    queryFree(createVersionId);

    LOG_DEBUG(_logger, "Insert version " << version);
    if (!createAndPrepareRequest(insertVersionId, "INSERT INTO version (value) VALUES (?1);")) return false;
    const bool inserted = insertVersion(version);
    queryFree(insertVersionId);
    if (!inserted) {
        LOG_WARN(_logger, "Error in Db::insertVersion");
        return false;
    }

    LOG_INFO(_logger, "Create " << dbType() << " DB");
    // create may also set retry, which createNewDb honours the same way.
    if (!create(retry)) return false;
    return transaction.commit();
}

bool Db::prepareDb() {
    LOG_INFO(_logger, "Prepare " << dbType() << " DB");
    if (!prepare()) {
        LOG_WARN(_logger, "Error in Db::prepare");
        return false;
    }
    return true;
}

// True for errId SQLITE_IOERR with extended code SQLITE_IOERR_SHMMAP while not in DELETE mode;
// once createSchema has switched to "DELETE" it is false, so the retry cannot repeat.
bool Db::isShmMapFailure(int errId) const {
    return _journalMode != "DELETE" && errId == SQLITE_IOERR && extendedErrorCode() == SQLITE_IOERR_SHMMAP;
}

void Db::closeConnection() {
    _sqliteDb->close();
    // Closing the connection ends any transaction on it.
    _transaction = false;
}

void Db::close() {
    // Does nothing when not connected, so calling close twice, or from the destructor after an
    // explicit close, is harmless.
    if (!_sqliteDb->isConnected()) return;
    const std::scoped_lock lock(_mutex);
    LOG_DEBUG(_logger, "Closing DB " << _dbPath.string());
    // What an unfinished transaction wrote is not known to be whole: undo it.
    if (_transaction) (void)rollbackTransaction(); // closing either way; a failed rollback is undone by SQLite on close
    closeConnection();
}

// Returns false both for a missing file and for a path that cannot be checked; only the log line
// tells them apart.
bool Db::exists() {
    const std::scoped_lock lock(_mutex);
    if (_dbPath.empty()) return false;
    bool exists = false;
    IoError ioError = IoError::Success;
    if (!checkExists(_dbPath, exists, ioError)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(_dbPath, ioError));
        return false;
    }
    return exists;
}

void Db::setAutoDelete(bool value) {
    _sqliteDb->setAutoDelete(value);
}

SyncPath Db::brokenDbBackupPath() const {
    return _sqliteDb->brokenDbBackupPath();
}

bool Db::insertVersion(const std::string &version) {
    const std::scoped_lock lock(_mutex);
    // The version is bound to ?1 after a reset, so the statement can be reused without earlier
    // bindings remaining.
    if (!resetAndBind(insertVersionId, {version})) return false;
    int errId = -1;
    std::string error;
    if (!queryExec(insertVersionId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << insertVersionId);
        return false;
    }
    return true;
}

bool Db::selectVersion(std::string &version, bool &found) {
    const std::scoped_lock lock(_mutex);
    // Only the first row is read; a version table holding several rows yields whichever SQLite
    // returns first.
    LOG_IF_FAIL(queryResetAndClearBindings(selectVersionId));
    if (!queryNext(selectVersionId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << selectVersionId);
        return false;
    }
    // A found row leaves the statement positioned on it, so the value is read before
    // upgradeExistingDb frees the statement.
    if (found) LOG_IF_FAIL(queryStringValue(selectVersionId, 0, version));
    return true;
}

bool Db::updateVersion(const std::string &version, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(updateVersionId, {version})) return false;
    int errId = -1;
    std::string error;
    if (!queryExec(updateVersionId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << updateVersionId);
        return false;
    }
    // found reports the row count, while the return value reports only whether the statement ran,
    // so an update touching no row still returns true.
    found = numRowsAffected() == 1;
    if (!found) LOG_WARN(_logger, "Error running query: " << updateVersionId << " - num rows affected != 1");
    return true;
}

bool Db::startTransaction() {
    // Transactions do not nest: a second start fails while one is open, and the flag is set only
    // after SqliteDb has begun one.
    if (_transaction) {
        LOG_DEBUG(_logger, "Database Transaction is running, not starting another one!");
        return false;
    }
    if (!_sqliteDb->startTransaction()) {
        LOG_WARN(_logger, "ERROR starting transaction: " << _sqliteDb->error());
        return false;
    }
    _transaction = true;
    return true;
}

bool Db::commitTransaction() {
    if (!_transaction) {
        LOG_DEBUG(_logger, "No database Transaction to commit");
        return false;
    }
    if (!_sqliteDb->commitTransaction()) {
        LOG_WARN(_logger, "ERROR committing to the database: " << _sqliteDb->error());
        // A commit that failed may have rolled back already: then no transaction is left to end, and the next one
        // must be able to begin.
        if (!_sqliteDb->inTransaction()) _transaction = false;
        return false;
    }
    _transaction = false;
    return true;
}

bool Db::rollbackTransaction() {
    if (!_transaction) {
        LOG_DEBUG(_logger, "No database Transaction to rollback");
        return false;
    }
    if (!_sqliteDb->rollbackTransaction()) {
        LOG_WARN(_logger, "ERROR rollbacking to the database: " << _sqliteDb->error());
        // SQLite may have ended the transaction itself (after a full disk or an I/O error): nothing is left to
        // end then, and the next transaction must be able to begin.
        if (!_sqliteDb->inTransaction()) _transaction = false;
        return false;
    }
    _transaction = false;
    return true;
}

// exist is true when the lookup returns a row; sqlite_master holds at most one table per name.
bool Db::tableExists(const std::string &tableName, bool &exist) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(checkTableExistenceId, {tableName})) return false;
    if (!queryNext(checkTableExistenceId, exist)) {
        LOG_WARN(_logger, "Error getting query result: " << checkTableExistenceId);
        return false;
    }
    // A statement left on its row keeps a read transaction open: writes of this connection would then
    // fail once another connection has committed, and the write-ahead log could not be recycled.
    LOG_IF_FAIL(queryResetAndClearBindings(checkTableExistenceId));
    return true;
}

bool Db::columnExists(const std::string &tableName, const std::string &columnName, bool &exist) {
    // A missing table makes this return false with exist false, so addColumnIfMissing fails
    // instead of adding a column to a table that is not there.
    if (!tableExists(tableName, exist) || !exist) return false;

    // The lock is taken only after tableExists returns, because tableExists takes the same mutex.
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(checkColumnExistenceId, {tableName, columnName})) return false;
    bool found = false;
    if (!queryNext(checkColumnExistenceId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << checkColumnExistenceId);
        return false;
    }
    // COUNT(*) always returns one row, so no row here means the step itself went wrong.
    if (!found) return false;

    int count = 0;
    LOG_IF_FAIL(queryIntValue(checkColumnExistenceId, 0, count));
    LOG_IF_FAIL(queryResetAndClearBindings(checkColumnExistenceId));
    exist = count != 0;
    return true;
}

// An existing column returns true without touching *columnAdded, so callers must initialise it.
// Otherwise the ALTER statement is prepared, run once and freed, and any failure goes through
// sqlFail, which closes the connection.
bool Db::addColumnIfMissing(const std::string &tableName, const std::string &columnName, const std::string &requestId,
                            const std::string &request, bool *columnAdded) {
    bool exist = false;
    if (!columnExists(tableName, columnName, exist)) return false;
    if (exist) return true;

    LOG_INFO(_logger, "Adding column " << columnName << " into table " << tableName);
    if (!createAndPrepareRequest(requestId.c_str(), request.c_str())) return false;
    int errId = -1;
    std::string error;
    const bool ok = queryExec(requestId, errId, error);
    queryFree(requestId);
    if (!ok) return sqlFail(requestId, error);
    if (columnAdded) *columnAdded = true;
    return true;
}

// For table "nodes" and column "size" the id is "nodesadd_column_size" and the SQL is "ALTER TABLE
// nodes ADD COLUMN size INTEGER;". The identifier check comes first because both names are pasted
// into the SQL.
bool Db::addIntegerColumnIfMissing(const std::string &tableName, const std::string &columnName, bool *columnAdded) {
    if (!isPlainIdentifier(tableName) || !isPlainIdentifier(columnName)) {
        LOG_WARN(_logger, "Invalid table or column name");
        return false;
    }
    return addColumnIfMissing(tableName, columnName, tableName + "add_column_" + columnName,
                              "ALTER TABLE " + tableName + " ADD COLUMN " + columnName + " INTEGER;", columnAdded);
}

bool Db::addTextColumnIfMissing(const std::string &tableName, const std::string &columnName, bool *columnAdded) {
    if (!isPlainIdentifier(tableName) || !isPlainIdentifier(columnName)) {
        LOG_WARN(_logger, "Invalid table or column name");
        return false;
    }
    return addColumnIfMissing(tableName, columnName, tableName + "add_column_" + columnName,
                              "ALTER TABLE " + tableName + " ADD COLUMN " + columnName + " TEXT;", columnAdded);
}

// Fails early when no connection is open. A failure to register the id is only logged at fatal
// level, and preparing is still attempted; a prepare failure frees the id and goes through
// sqlFail.
bool Db::createAndPrepareRequest(const char *requestId, const char *query) {
    if (!_sqliteDb->isConnected()) {
        LOG_WARN(_logger, "Database is not connected, cannot prepare " << requestId);
        return false;
    }
    if (!queryCreate(requestId)) {
        LOG_FATAL(_logger, "ENFORCE: \"queryCreate(" << requestId << ")\".");
    }
    int errId = -1;
    std::string error;
    if (!queryPrepare(requestId, query, false, errId, error)) {
        queryFree(requestId);
        return sqlFail(requestId, error);
    }
    return true;
}

// Always returns false, so callers can return its result directly. The rollback comes before
// closing the connection, while the flag still shows an open transaction, and the closed
// connection forces the next checkConnect to reopen.
bool Db::sqlFail(const std::string &requestId, const std::string &errorText) {
    // Statements that succeeded before the failure are undone, not committed.
    if (_transaction) (void)rollbackTransaction(); // the failure is reported already; nothing more to say
    LOG_WARN(_logger, "SQL Error - " << requestId << " - " << errorText);
    closeConnection();
    LOG_IF_FAIL(false);
    return false;
}

int Db::extendedErrorCode() const {
    return _sqliteDb->extendedErrorCode();
}

bool Db::queryCreate(std::string_view id) {
    return _sqliteDb->queryCreate(id);
}

bool Db::queryPrepare(std::string_view id, const std::string &sql, bool allowFailure, int &errId, std::string &error) {
    return _sqliteDb->queryPrepare(id, sql, allowFailure, errId, error);
}

bool Db::queryBindValue(std::string_view id, int index, const dbtype &value) {
    return _sqliteDb->queryBindValue(id, index, value);
}

// Values are bound to consecutive 1-based SQLite parameters from firstIndex: {a, b} from 1 gives
// ?1=a and ?2=b. On the first failure all bindings are cleared, so no partly bound statement is
// left to run.
bool Db::bindRange(std::string_view id, const dbtype *first, const dbtype *last, int firstIndex) {
    int index = firstIndex;
    for (const dbtype *value = first; value != last; ++value, ++index) {
        if (queryBindValue(id, index, *value)) continue;
        LOG_WARN(_logger, "Error binding query: " << id << " at index " << index);
        LOG_IF_FAIL(queryResetAndClearBindings(id));
        return false;
    }
    return true;
}

bool Db::resetForBinding(std::string_view id) {
    if (queryResetAndClearBindings(id)) return true;
    LOG_WARN(_logger, "Error resetting query: " << id);
    return false;
}

// resetAndBind calls this without firstIndex, so its binding starts at the declared default index.
bool Db::bindValues(std::string_view id, std::initializer_list<dbtype> values, int firstIndex) {
    return bindRange(id, values.begin(), values.end(), firstIndex);
}

bool Db::bindValues(std::string_view id, const std::vector<dbtype> &values, int firstIndex) {
    return bindRange(id, values.data(), values.data() + values.size(), firstIndex);
}

bool Db::resetAndBind(std::string_view id, std::initializer_list<dbtype> values) {
    return resetForBinding(id) && bindValues(id, values);
}

bool Db::resetAndBind(std::string_view id, const std::vector<dbtype> &values) {
    return resetForBinding(id) && bindValues(id, values);
}

// The SQLite error code is copied out only when the caller passes a pointer; the error text is
// dropped after logging.
bool Db::execWrite(std::string_view id, int *errId) {
    int code = -1;
    std::string error;
    const bool ok = queryExec(id, code, error);
    if (errId) *errId = code;
    if (!ok) LOG_WARN(_logger, "Error running query: " << id);
    return ok;
}

// As with updateVersion, found carries the row check: exactly one affected row. The return value
// reports only that the statement ran.
bool Db::execSingleRowWrite(std::string_view id, bool &found) {
    if (!execWrite(id)) return false;
    found = numRowsAffected() == 1;
    if (!found) LOG_WARN(_logger, "Error running query: " << id << " - num rows affected != 1");
    return true;
}

// Unlike execSingleRowWrite, any positive count of affected rows sets found.
bool Db::execWriteOnRows(std::string_view id, bool &found) {
    if (!execWrite(id)) return false;
    found = numRowsAffected() >= 1;
    if (!found) LOG_WARN(_logger, "Error running query: " << id << " - num rows affected == 0");
    return true;
}

// The statement is reset after every run, whether or not it succeeded, so the next use can rebind
// it and no read transaction stays open on it.
bool Db::queryExec(std::string_view id, int &errId, std::string &error) {
    const bool ok = _sqliteDb->queryExec(id, errId, error);
    LOG_IF_FAIL(_sqliteDb->queryResetAndClearBindings(id));
    return ok;
}

bool Db::queryExecAndGetRowId(std::string_view id, int64_t &rowId, int &errId, std::string &error) {
    const bool ok = _sqliteDb->queryExecAndGetRowId(id, rowId, errId, error);
    LOG_IF_FAIL(_sqliteDb->queryResetAndClearBindings(id));
    return ok;
}

// A statement left on a row is not reset, so its columns can still be read; the caller must reset
// it afterwards, as tableExists and columnExists do. On error or when no row is left it is reset
// here.
bool Db::queryNext(std::string_view id, bool &found) {
    const bool ok = _sqliteDb->queryNext(id, found);
    if (!ok || !found) {
        LOG_IF_FAIL(_sqliteDb->queryResetAndClearBindings(id));
    }
    return ok;
}

bool Db::queryResetAndClearBindings(std::string_view id) {
    return _sqliteDb->queryResetAndClearBindings(id);
}

bool Db::queryIntValue(std::string_view id, int index, int &value) const {
    return _sqliteDb->queryIntValue(id, index, value);
}

bool Db::queryInt64Value(std::string_view id, int index, int64_t &value) const {
    return _sqliteDb->queryInt64Value(id, index, value);
}

bool Db::queryDoubleValue(std::string_view id, int index, double &value) const {
    return _sqliteDb->queryDoubleValue(id, index, value);
}

bool Db::queryIsNullValue(std::string_view id, int index, bool &value) const {
    return _sqliteDb->queryIsNullValue(id, index, value);
}

bool Db::queryStringValue(std::string_view id, int index, std::string &value) const {
    return _sqliteDb->queryStringValue(id, index, value);
}

bool Db::querySyncNameValue(std::string_view id, int index, SyncName &value) const {
    return _sqliteDb->querySyncNameValue(id, index, value);
}

bool Db::queryBlobValue(std::string_view id, int index, std::shared_ptr<std::vector<char>> &value) const {
    return _sqliteDb->queryBlobValue(id, index, value);
}

void Db::queryFree(std::string_view id) {
    _sqliteDb->queryFree(id);
}

int Db::numRowsAffected() const {
    return _sqliteDb->numRowsAffected();
}

// Ensures the app support folder exists, then joins the builder's name with ".db". An existing
// file sets alreadyExist. A missing one is created with O_EXCL and deleted again, proving it can
// be created. Any failure returns an empty path and leaves alreadyExist unchanged.
SyncPath Db::makeDbName(int userId, int accountId, int driveId, int syncDbId, bool &alreadyExist,
                        const DbFileNameBuilder &dbFileNameBuilder) {
    const log4cplus::Logger logger = Log::mainLogger();
    const SyncPath dir = CommonUtility::getAppSupportDir();
    if (dir.empty()) {
        LOG_WARN(logger, "Error in CommonUtility::getAppSupportDir");
        return {};
    }

    IoError ioError = IoError::Success;
    bool exists = false;
    if (!checkExists(dir, exists, ioError)) {
        LOG_WARN(logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(dir, ioError));
        return {};
    }
    if (!exists && !IoHelper::createDirectory(dir, false, ioError)) {
        LOG_WARN(logger, "Failed to create directory: " << formatIoError(dir, ioError));
        return {};
    }

    const SyncPath dbPath = dir / (dbFileNameBuilder(userId, accountId, driveId, syncDbId) + ".db");
    if (!checkExists(dbPath, exists, ioError)) {
        LOG_WARN(logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(dbPath, ioError));
        return {};
    }
    if (exists) {
        alreadyExist = true;
        return dbPath;
    }

    // Probe that the file can be created; never truncate one that appeared meanwhile.
    const int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means another process created the file after the check above, so it is reported as
    // existing rather than as a failure.
    if (fd < 0) {
        if (errno != EEXIST) return {};
        alreadyExist = true;
        return dbPath;
    }
    ::close(fd);
    (void)IoHelper::deleteItem(dbPath, ioError); // only a probe file; a leftover is harmless
    // The probe file was removed, so the caller's open creates it afresh and checkConnect sees a
    // new database.
    alreadyExist = false;
    return dbPath;
}

SyncPath Db::makeParmsDbName(bool &alreadyExist) {
    // All-zero ids are the case that defaultDbFileName maps to ".parms".
    return makeDbName(0, 0, 0, 0, alreadyExist);
}

// Ids 1, 2, 3, 4 give the key "1:2:3:4". The first six characters of its MD5 hex digest go through
// Utility::str2HexStr, and ".sync_" is prefixed. Only a prefix of the digest is kept, so different
// id sets can produce the same name.
std::string Db::defaultDbFileName(int userId, int accountId, int driveId, int syncDbId) {
    if (userId == 0 && accountId == 0 && driveId == 0 && syncDbId == 0) return ".parms";

    const std::string key = std::to_string(userId) + ":" + std::to_string(accountId) + ":" + std::to_string(driveId) + ":" +
                            std::to_string(syncDbId);
    Poco::MD5Engine md5;
    md5.update(key);
    const std::string digest = Poco::DigestEngine::digestToHex(md5.digest());
    std::string encoded;
    Utility::str2HexStr(digest.substr(0, 6), encoded, false);
    return ".sync_" + encoded;
}

} // namespace ZYN
