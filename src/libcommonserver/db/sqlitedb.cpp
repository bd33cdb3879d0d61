#include "libcommonserver/db/sqlitedb.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

namespace ZYN {

namespace {

constexpr const char *checkQueryId = "sqlitedb1";
// Free disk space in bytes under which a failed prepare of the check is logged as low disk space;
// a result of -1 from getFreeDiskSpace is treated as unknown and excluded.
constexpr int64_t lowDiskSpaceLimit = 1000000;

// SQLite's companions of a database file; a stale one must never meet another main file.
constexpr std::array<const char *, 3> companionSuffixes = {"-journal", "-wal", "-shm"};

// Guards the process-wide default. Each SqliteDb copies it in its constructor, so a later change
// reaches only objects built afterwards.
std::mutex defaultWaitPolicyMutex;
SqliteWaitPolicy defaultWaitPolicyValue;

// Only these codes say that the file itself is damaged; busy, locked or I/O failures do not.
bool isBrokenCode(int code) {
    // Masks an extended code down to its primary code, so the extended variants of corrupt and
    // not-a-database also count as broken.
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

// The check reports a page it could not read as a line of its result ("unable to get the page. error
// code=N"), not as a failed step. A read error, unlike damage, says nothing about the file.
bool reportsUnreadablePage(const std::string &result) {
    static constexpr std::string_view marker = "unable to get the page. error code=";
    // Checks every occurrence, with atoi reading the number right after the marker. A line with
    // code 11 (SQLITE_CORRUPT) is skipped, but a single line with any other number makes the whole
    // result count as unreadable rather than damaged, even when other lines report damage.
    for (size_t pos = result.find(marker); pos != std::string::npos; pos = result.find(marker, pos + 1)) {
        if (!isBrokenCode(std::atoi(result.c_str() + pos + marker.size()))) return true;
    }
    return false;
}

SyncPath withSuffix(const SyncPath &path, const std::string &suffix) {
    SyncPath result = path;
    result += suffix;
    return result;
}

// UTC time in the form yyyymmdd-hhmmss, to the second. Two backups made within the same second get
// the same stamp, so moveBrokenDbAside adds a counter.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y%m%d-%H%M%S", &tm);
    return buffer;
}

// symlink_status makes a dangling symlink count as existing. If the status call fails, the error
// leaves a not-found status and the path reads as absent.
bool pathExists(const SyncPath &path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A backup name is used only when neither it nor any of its companion names exists, so no renamed
// companion can overwrite an older backup.
bool anyExists(const SyncPath &base) {
    if (pathExists(base)) return true;
    for (const char *suffix : companionSuffixes) {
        if (pathExists(withSuffix(base, suffix))) return true;
    }
    return false;
}

// SQL function normalizeSyncName(x) returns the NFC form of x, or x unchanged when normalisation
// fails. A NULL argument or an empty result gives NULL. SQLITE_TRANSIENT makes SQLite copy the
// text before the local string is destroyed.
void normalizeSyncNameFunc(sqlite3_context *context, int argc, sqlite3_value **argv) {
    if (argc != 1) {
        sqlite3_result_null(context);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const SyncName name = text ? SyncName(text) : SyncName();
    SyncName normalized;
    if (!Utility::normalizedSyncName(name, normalized, UnicodeNormalization::NFC)) normalized = name;
    if (normalized.empty()) {
        sqlite3_result_null(context);
        return;
    }
    sqlite3_result_text(context, normalized.c_str(), -1, SQLITE_TRANSIENT);
}

} // namespace

void SqliteDb::setDefaultWaitPolicy(const SqliteWaitPolicy &policy) {
    const std::scoped_lock lock(defaultWaitPolicyMutex);
    defaultWaitPolicyValue = policy;
}

SqliteWaitPolicy SqliteDb::defaultWaitPolicy() {
    const std::scoped_lock lock(defaultWaitPolicyMutex);
    return defaultWaitPolicyValue;
}

// The wait policy is fixed here from the process default; setWaitPolicy can change it later.
SqliteDb::SqliteDb() : _logger(Log::mainLogger()), _waitPolicy(defaultWaitPolicy()) {}

// Queries are dropped first, releasing their statements and their shares of the connection before
// this object drops its own share.
SqliteDb::~SqliteDb() {
    _queries.clear();
    _sqlite3Db.reset();
}

// When already connected it returns true without reopening, even for another path or other flags.
// NOMUTEX is added because Db serialises every use. The handle is stored even when the open fails
// so that sqlite3_close_v2 frees it. The message comes from the handle when there is one,
// otherwise from the generic text for the code.
bool SqliteDb::openHelper(const SyncPath &dbPath, int flags) {
    if (isConnected()) return true;

    _dbPath = dbPath;
    sqlite3 *handle = nullptr;
    _errId = sqlite3_open_v2(dbPath.string().c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (!isSqliteOkCode(_errId)) _error = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(_errId);
    if (handle) _sqlite3Db.reset(handle, sqlite3_close_v2);

    if (_errId != SQLITE_OK) {
        LOG_WARN(_logger, "Opening database failed: " << _errId << " " << _error << " for " << dbPath.string());
        if (_errId == SQLITE_CANTOPEN && handle) {
            LOG_WARN(_logger, "CANTOPEN extended errcode: " << sqlite3_extended_errcode(handle));
            LOG_WARN(_logger, "CANTOPEN system errno: " << sqlite3_system_errno(handle));
        }
        closeConnection();
        return false;
    }
    // Covers an OK result that gives no handle.
    if (!_sqlite3Db) {
        LOG_WARN(_logger, "Error: no database for " << dbPath.string());
        return false;
    }

    // The policy's count is passed straight to SQLite, which reads it as milliseconds to retry on
    // a busy lock before failing.
    sqlite3_busy_timeout(_sqlite3Db.get(), static_cast<int>(_waitPolicy.busyTimeout.count()));
    return true;
}

bool SqliteDb::openOrCreateReadWrite(const SyncPath &dbPath) {
    if (isConnected()) return true;
    if (!openHelper(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;

    // Ok keeps the connection. CantPrepare and Unavailable close it and fail but leave the file
    // untouched. Only Corrupted falls through to the move and the reopen.
    switch (checkDb()) {
        case CheckDbResult::Ok:
            return true;
        case CheckDbResult::CantPrepare: {
            const int64_t freeBytes = Utility::getFreeDiskSpace(_dbPath);
            // This branch only chooses the log message; all three cases close the connection and
            // fail.
            if (freeBytes != -1 && freeBytes < lowDiskSpaceLimit) {
                LOG_WARN(_logger, "Can't prepare consistency check and disk space is low: " << freeBytes);
            } else if (_errId == SQLITE_CANTOPEN) {
                LOG_WARN(_logger, "Can't open db to prepare consistency check, aborting");
            } else {
                LOG_WARN(_logger,
                         "Can't prepare consistency check, keeping db " << _dbPath.string() << ": " << _errId << " " << _error);
            }
            closeConnection();
            return false;
        }
        case CheckDbResult::Unavailable:
            LOG_WARN(_logger,
                     "Consistency check could not run, keeping db " << _dbPath.string() << ": " << _errId << " " << _error);
            closeConnection();
            return false;
        case CheckDbResult::Corrupted:
            break;
    }

    LOG_WARN(_logger, "Consistency check failed for db " << _dbPath);
    // Moved while still open: closing removes the companions by name, so they must be gone from there.
    const bool moved = moveBrokenDbAside();
    closeConnection();
    if (!moved) return false;
    // Same path, so this creates a new empty file; the new file is not checked again.
    return openHelper(_dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SqliteDb::openReadOnly(const SyncPath &dbPath) {
    if (isConnected()) return true;
    if (!openHelper(dbPath, SQLITE_OPEN_READONLY)) return false;
    // Read-only mode tries no repair: any result other than Ok closes the connection and fails
    // with the file left in place.
    if (checkDb() == CheckDbResult::Ok) return true;

    LOG_WARN(_logger, "Consistency check failed in readonly mode, giving up " << dbPath.string());
    closeConnection();
    return false;
}

// Prepare failure: Corrupted on a broken code, otherwise CantPrepare. Step failure or no row:
// Corrupted when the code is OK or broken, otherwise Unavailable. First row "ok": Ok. Any other
// text: Unavailable when it reports an unreadable page, otherwise Corrupted. The query is freed on
// every path, so the id can be created again at the next open.
SqliteDb::CheckDbResult SqliteDb::checkDb() {
    LOG_IF_FAIL(queryCreate(checkQueryId));

    int errId = 0;
    std::string error;
    if (!queryPrepare(checkQueryId, "PRAGMA quick_check;", true, errId, error)) {
        _errId = errId;
        _error = error;
        LOG_WARN(_logger, "Error preparing query: " << checkQueryId);
        queryFree(checkQueryId);
        return isBrokenCode(errId) ? CheckDbResult::Corrupted : CheckDbResult::CantPrepare;
    }
    _errId = errId;

    bool found = false;
    if (!queryNext(checkQueryId, found) || !found) {
        // Read before queryFree, because freeing destroys the query that holds the failed step's
        // code and message.
        const auto &query = _queries.at(checkQueryId).query;
        _errId = query->errId();
        _error = query->error();
        LOG_WARN(_logger, "Error getting query result: " << checkQueryId);
        queryFree(checkQueryId);
        // No answer, or a step that failed on damage, means the file is broken; busy or I/O errors do not.
        return isSqliteOkCode(_errId) || isBrokenCode(_errId) ? CheckDbResult::Corrupted : CheckDbResult::Unavailable;
    }

    std::string result;
    LOG_IF_FAIL(queryStringValue(checkQueryId, 0, result));
    queryFree(checkQueryId);
    // Only the first row is read; quick_check answers a healthy file with a single "ok" row.
    if (result == "ok") return CheckDbResult::Ok;

    LOG_WARN(_logger, "Bad query result: " << checkQueryId << " - " << result);
    return reportsUnreadablePage(result) ? CheckDbResult::Unavailable : CheckDbResult::Corrupted;
}

bool SqliteDb::moveBrokenDbAside() {
    // The first candidate is name.broken-<stamp>. On a clash the next tries are
    // name.broken-<stamp>-1, then -2, and so on, with the stamp taken afresh each round.
    SyncPath backup = withSuffix(_dbPath, ".broken-" + utcStamp());
    for (int counter = 1; anyExists(backup); ++counter) {
        backup = withSuffix(_dbPath, ".broken-" + utcStamp() + "-" + std::to_string(counter));
    }

    // Companions first: a main file left in place is found broken again at the next open, while a
    // stale journal left beside a new main file would be played into it.
    IoError ioError = IoError::Success;
    // If a rename fails partway, the companions already moved stay under the backup name, the main
    // file stays in place and _brokenDbBackupPath is left unchanged.
    for (const char *suffix : companionSuffixes) {
        const SyncPath companion = withSuffix(_dbPath, suffix);
        if (!pathExists(companion)) continue;
        if (!IoHelper::renameItem(companion, withSuffix(backup, suffix), ioError)) {
            LOG_WARN(_logger, "Failed to move broken db file aside: " << formatIoError(companion, ioError));
            return false;
        }
    }
    if (!IoHelper::renameItem(_dbPath, backup, ioError)) {
        LOG_WARN(_logger, "Failed to move broken db file aside: " << formatIoError(_dbPath, ioError));
        return false;
    }

    // Set only once every rename has succeeded.
    _brokenDbBackupPath = backup;
    // Fatal: the user's data in it is reported, not silently replaced.
    LOG_FATAL(_logger, "Consistency check failed, broken db " << _dbPath << " moved to " << backup);
    return true;
}

// Drops the queries before the handle, as the destructor does, and deletes no files.
void SqliteDb::closeConnection() {
    _queries.clear();
    _sqlite3Db.reset();
}

void SqliteDb::close() {
    // When not connected nothing happens, so auto-delete applies only to a file that is open.
    if (!isConnected()) return;

    closeConnection();

    if (!_autoDelete) return;
    IoError ioError = IoError::Unknown;
    if (!IoHelper::deleteItem(_dbPath, ioError)) {
        LOG_WARN(_logger, "Failed to remove db file " << formatIoError(_dbPath, ioError));
    }
    // A stale journal must not meet a future file of the same name.
    for (const char *suffix : companionSuffixes) {
        const SyncPath companion = withSuffix(_dbPath, suffix);
        if (pathExists(companion))
            (void)IoHelper::deleteItem(companion, ioError); // best effort: SQLite rebuilds stale companions
    }
}

// Runs the SQL directly, without a prepared query. When not connected it returns false and leaves
// _errId unchanged. _error is set only on failure, so after a success it may still hold an older
// message.
bool SqliteDb::runTransactionStatement(const char *sql) {
    if (!isConnected()) return false;
    _errId = sqlite3_exec(_sqlite3Db.get(), sql, nullptr, nullptr, nullptr);
    if (!isSqliteOkCode(_errId)) _error = sqlite3_errmsg(_sqlite3Db.get());
    return _errId == SQLITE_OK;
}

bool SqliteDb::startTransaction() {
    return runTransactionStatement("BEGIN");
}

bool SqliteDb::commitTransaction() {
    return runTransactionStatement("COMMIT");
}

bool SqliteDb::rollbackTransaction() {
    return runTransactionStatement("ROLLBACK");
}

bool SqliteDb::inTransaction() const {
    // Asks SQLite instead of keeping a flag: autocommit off means a transaction is open.
    return isConnected() && sqlite3_get_autocommit(_sqlite3Db.get()) == 0;
}

int SqliteDb::extendedErrorCode() const {
    // Returns SQLITE_OK when not connected.
    return isConnected() ? sqlite3_extended_errcode(_sqlite3Db.get()) : SQLITE_OK;
}

// Registers the function on the current handle only; a connection opened again needs a new call.
// Returns SQLite's code, or SQLITE_MISUSE when not connected.
int SqliteDb::createNormalizeSyncNameFunction() {
    if (!isConnected()) return SQLITE_MISUSE;
    return sqlite3_create_function(_sqlite3Db.get(), "normalizeSyncName", 1, SQLITE_UTF8, nullptr, normalizeSyncNameFunc, nullptr,
                                   nullptr);
}

// A duplicate id is rejected before the connection is checked. The new entry starts unprepared
// with no row, shares the connection and takes a copy of the current wait policy.
bool SqliteDb::queryCreate(std::string_view id) {
    if (_queries.contains(id)) {
        LOG_WARN(_logger, "Query ID " << id << " already exist.");
        return false;
    }
    if (!isConnected()) return false;
    _queries[std::string(id)].query = std::make_shared<SqliteQuery>(_sqlite3Db, _waitPolicy);
    return true;
}

// Preparing an id again first resets it and clears its row flag. prepared reflects only the latest
// attempt, so a failed re-prepare makes exec and next refuse the id.
bool SqliteDb::queryPrepare(std::string_view id, const std::string &sql, bool allowFailure, int &errId, std::string &error) {
    const auto it = _queries.find(id);
    if (it == _queries.end()) return false;

    QueryEntry &entry = it->second;
    if (entry.prepared) {
        entry.query->resetAndClearBindings();
        entry.hasData = false;
    }
    entry.prepared = entry.query->prepare(sql, allowFailure) == SQLITE_OK;
    errId = entry.query->errId();
    error = entry.query->error();
    return entry.prepared;
}

// Does not require the entry to be prepared; the value goes straight to the query.
bool SqliteDb::queryBindValue(std::string_view id, int index, const dbtype &value) {
    const auto it = _queries.find(id);
    if (it == _queries.end()) return false;
    return it->second.query->bindValue(index, value);
}

// Leaves hasData unchanged; only next and reset touch it.
bool SqliteDb::queryExec(std::string_view id, int &errId, std::string &error) {
    const auto it = _queries.find(id);
    if (it == _queries.end() || !it->second.prepared) return false;

    SqliteQuery &query = *it->second.query;
    const bool ok = query.exec();
    errId = query.errId();
    error = query.error();
    return ok;
}

bool SqliteDb::queryExecAndGetRowId(std::string_view id, int64_t &rowId, int &errId, std::string &error) {
    const auto it = _queries.find(id);
    if (it == _queries.end() || !it->second.prepared) return false;

    SqliteQuery &query = *it->second.query;
    const bool ok = query.execAndGetRowId(rowId);
    errId = query.errId();
    error = query.error();
    return ok;
}

// hasData follows the latest step: past the last row it turns false and column reads fail. The
// return value reports whether the step itself succeeded.
bool SqliteDb::queryNext(std::string_view id, bool &found) {
    const auto it = _queries.find(id);
    if (it == _queries.end() || !it->second.prepared) return false;

    QueryEntry &entry = it->second;
    const SqliteQuery::NextResult result = entry.query->next();
    entry.hasData = result.hasData;
    found = result.hasData;
    return result.success;
}

bool SqliteDb::queryResetAndClearBindings(std::string_view id) {
    const auto it = _queries.find(id);
    if (it == _queries.end()) return false;

    QueryEntry &entry = it->second;
    // Clearing the row flag makes column reads fail until the next successful step.
    entry.query->resetAndClearBindings();
    entry.hasData = false;
    return true;
}

// Returns null for an unknown id or when no row is current; every column read relies on this.
const SqliteDb::QueryEntry *SqliteDb::rowEntry(std::string_view id) const {
    const auto it = _queries.find(id);
    if (it == _queries.end() || !it->second.hasData) return nullptr;
    return &it->second;
}

bool SqliteDb::queryIntValue(std::string_view id, int index, int &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->intValue(index);
    return true;
}

bool SqliteDb::queryInt64Value(std::string_view id, int index, int64_t &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->int64Value(index);
    return true;
}

bool SqliteDb::queryDoubleValue(std::string_view id, int index, double &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->doubleValue(index);
    return true;
}

bool SqliteDb::queryIsNullValue(std::string_view id, int index, bool &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->isNullValue(index);
    return true;
}

bool SqliteDb::queryStringValue(std::string_view id, int index, std::string &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->stringValue(index);
    return true;
}

bool SqliteDb::querySyncNameValue(std::string_view id, int index, SyncName &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;
    value = entry->query->syncNameValue(index);
    return true;
}

// An empty or NULL blob gives a null pointer and true. Otherwise the bytes are copied into a new
// vector, so the value outlives the next step or reset. An allocation failure is logged and
// returns false.
bool SqliteDb::queryBlobValue(std::string_view id, int index, std::shared_ptr<std::vector<char>> &value) const {
    const QueryEntry *entry = rowEntry(id);
    if (!entry) return false;

    const int size = entry->query->blobSize(index);
    if (size <= 0) {
        value.reset();
        return true;
    }
    const auto *bytes = static_cast<const char *>(entry->query->blobValue(index));
    try {
        value = std::make_shared<std::vector<char>>(bytes, bytes + size);
    } catch (const std::bad_alloc &) {
        LOG_WARN(_logger, "Memory allocation error");
        return false;
    }
    return true;
}

void SqliteDb::queryFree(std::string_view id) {
    // An unknown id is ignored. Erasing drops the entry's query along with its share of the
    // connection.
    if (const auto it = _queries.find(id); it != _queries.end()) _queries.erase(it);
}

int SqliteDb::numRowsAffected() const {
    // sqlite3_changes counts the rows changed by the most recent completed INSERT, UPDATE or
    // DELETE on this connection; 0 when not connected.
    return isConnected() ? sqlite3_changes(_sqlite3Db.get()) : 0;
}

} // namespace ZYN
