/*
 * Wraps one prepared statement of a shared SQLite connection. prepare trims and compiles the SQL
 * and bindValue fills its parameters. exec then runs a statement that yields no rows, while next
 * steps through a SELECT's rows, which the column getters read. resetAndClearBindings lets the
 * same statement run again with new values. BUSY and LOCKED results are retried up to maxRetries
 * times with retryPause between tries, on top of SQLite's own busy handler. Each call leaves its
 * last SQLite code in _errId and, on failure, the connection's message in _error.
 */
#include "libcommonserver/db/sqlitequery.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace ZYN {

namespace {

// Names the kind of a bound value; the value itself may be a secret or a path.
std::string dbValueKind(const dbtype &value) {
    // The indices follow dbtype's alternatives as bindValue reads them: 0 null, 1 int, 2 int64, 3
    // double, 4 string, and anything later the blob buffer.
    switch (value.index()) {
        case 0:
            return "NULL";
        case 1:
            return "int";
        case 2:
            return "int64";
        case 3:
            return "double";
        case 4:
            return "text";
        default:
            return "blob";
    }
}

} // namespace

// ROW and DONE are results of a step, so they count as success beside OK.
bool isSqliteOkCode(int code) {
    return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE;
}

SqliteQuery::SqliteQuery(std::shared_ptr<sqlite3> sqlite3Db, const SqliteWaitPolicy &waitPolicy) :
    _logger(Log::mainLogger()), _sqlite3Db(std::move(sqlite3Db)), _waitPolicy(waitPolicy) {}

SqliteQuery::~SqliteQuery() {
    // Finalizes the statement while this object still holds its share of the connection.
    _stmt.reset();
}

void SqliteQuery::storeError(int code) {
    _errId = code;
    // On success only _errId changes, and _error keeps the last failure's message.
    if (!isSqliteOkCode(code)) _error = sqlite3_errmsg(_sqlite3Db.get());
}

bool SqliteQuery::isRetryable(int code) const {
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

int SqliteQuery::prepare(const std::string &sql, bool allowFailure) {
    _sql = CommonUtility::trim(sql);
    _stmt.reset();
    // Blank SQL leaves no statement and returns the previous _errId, which is -1 on a fresh query.
    if (_sql.empty()) return _errId;

    int code = SQLITE_OK;
    // At least one attempt even when maxRetries is 0 or negative. With the defaults, a database
    // that stays busy costs up to 20 prepares and 19 pauses of 100 ms.
    for (int attempt = 0; attempt < std::max(1, _waitPolicy.maxRetries); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(_waitPolicy.retryPause);
        sqlite3_stmt *stmt = nullptr;
        code = sqlite3_prepare_v2(_sqlite3Db.get(), _sql.c_str(), -1, &stmt, nullptr);
        // Replacing the previous attempt's statement finalizes it.
        _stmt.reset(stmt, sqlite3_finalize);
        if (!isRetryable(code)) break;
    }

    _errId = code;
    if (code != SQLITE_OK) {
        _error = sqlite3_errmsg(_sqlite3Db.get());
        _stmt.reset();
        LOG_WARN(_logger, "Sqlite prepare statement error: " << _error << " in " << _sql);
        if (!allowFailure) LOG_FATAL(_logger, "Condition failure: \"allow_failure\" - SQLITE Prepare error");
    } else if (!_stmt) {
        LOG_FATAL(_logger, "Condition failure: \"_stmt.get()\"");
    }
    return _errId;
}

bool SqliteQuery::bindValue(int index, const dbtype &value) {
    if (!_stmt) return false;

    sqlite3_stmt *stmt = _stmt.get();
    int code = SQLITE_OK;
    switch (value.index()) {
        case 0:
            code = sqlite3_bind_null(stmt, index);
            break;
        case 1:
            code = sqlite3_bind_int(stmt, index, std::get<int>(value));
            break;
        case 2:
            code = sqlite3_bind_int64(stmt, index, std::get<int64_t>(value));
            break;
        case 3:
            code = sqlite3_bind_double(stmt, index, std::get<double>(value));
            break;
        case 4:
            // SQLITE_TRANSIENT makes SQLite copy the text, so the variant need not outlive the
            // step.
            code = sqlite3_bind_text(stmt, index, std::get<std::string>(value).c_str(), -1, SQLITE_TRANSIENT);
            break;
        default: {
            const auto &buffer = std::get<std::shared_ptr<std::vector<char>>>(value);
            // Nothing is bound, so the parameter keeps its current binding. That is NULL only
            // after clearing, or when it was never bound.
            if (!buffer) return true; // stays NULL
            code = sqlite3_bind_blob(stmt, index, buffer->data(), static_cast<int>(buffer->size()), SQLITE_TRANSIENT);
            break;
        }
    }

    if (code == SQLITE_OK) return true;
    LOG_WARN(_logger, "ERROR binding SQL value: " << dbValueKind(value) << " at index " << index << " error: " << code);
    return false;
}

bool SqliteQuery::exec() {
    // Row-returning statements go through next(); exec refuses them without stepping.
    if (isSelect() || isPragma()) return false;
    if (!_stmt) {
        LOG_WARN(_logger, "Can't exec query, statement unprepared.");
        return false;
    }

    int code = sqlite3_step(_stmt.get());
    // No pause after the last try: nothing would follow it.
    for (int attempt = 1; isRetryable(code) && attempt < _waitPolicy.maxRetries; ++attempt) {
        // Only a locked statement is reset before the next step; a busy one is stepped again as it
        // stands.
        if (code == SQLITE_LOCKED) sqlite3_reset(_stmt.get());
        std::this_thread::sleep_for(_waitPolicy.retryPause);
        code = sqlite3_step(_stmt.get());
    }

    _errId = code;
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        _error = sqlite3_errmsg(_sqlite3Db.get());
        LOG_WARN(_logger, "Sqlite exec statement error: " << code << " - " << _error << " in " << _sql);
        if (code == SQLITE_IOERR) {
            LOG_WARN(_logger, "IOERR extended errcode: " << sqlite3_extended_errcode(_sqlite3Db.get()));
            LOG_WARN(_logger, "IOERR system errno: " << sqlite3_system_errno(_sqlite3Db.get()));
        }
    }
    // A step that produced a row is not an error, but exec still reports false because the
    // statement is not done.
    return code == SQLITE_DONE;
}

bool SqliteQuery::execAndGetRowId(int64_t &rowId) {
    if (!isInsert()) return false;
    const bool ok = exec();
    // The id is read even when exec failed, and it then belongs to an earlier insert on the
    // connection, so check the result first.
    rowId = sqlite3_last_insert_rowid(_sqlite3Db.get());
    return ok;
}

SqliteQuery::NextResult SqliteQuery::next() {
    NextResult result;
    if (!_stmt) return result;

    // A statement that has already handed out rows is busy. Recording this before stepping is what
    // keeps the retry loop from restarting it.
    const bool wasBusy = sqlite3_stmt_busy(_stmt.get()) != 0;
    int code = sqlite3_step(_stmt.get());
    // A statement part-way through its rows is never reset: that would restart it.
    for (int retries = 0; !wasBusy && isRetryable(code) && retries < _waitPolicy.maxRetries; ++retries) {
        sqlite3_reset(_stmt.get());
        std::this_thread::sleep_for(_waitPolicy.retryPause);
        code = sqlite3_step(_stmt.get());
    }
    _errId = code;

    if (code == SQLITE_ROW) {
        result.success = true;
        result.hasData = true;
    } else if (code == SQLITE_DONE) {
        result.success = true;
    } else {
        _error = sqlite3_errmsg(_sqlite3Db.get());
        LOG_WARN(_logger, "Sqlite step statement error: " << code << " - " << _error << " in " << _sql);
    }
    return result;
}

void SqliteQuery::resetAndClearBindings() {
    if (!_stmt) return;
    // The second storeError overwrites the first, so _errId ends as the code from clearing the
    // bindings.
    storeError(sqlite3_reset(_stmt.get()));
    storeError(sqlite3_clear_bindings(_stmt.get()));
}

int SqliteQuery::intValue(int index) const {
    return sqlite3_column_int(_stmt.get(), index);
}

int64_t SqliteQuery::int64Value(int index) const {
    return sqlite3_column_int64(_stmt.get(), index);
}

double SqliteQuery::doubleValue(int index) const {
    return sqlite3_column_double(_stmt.get(), index);
}

bool SqliteQuery::isNullValue(int index) const {
    return sqlite3_column_type(_stmt.get(), index) == SQLITE_NULL;
}

std::string SqliteQuery::stringValue(int index) const {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(_stmt.get(), index));
    // A NULL column and empty text both give an empty string; isNullValue tells them apart.
    return text ? std::string(text) : std::string();
}

SyncName SqliteQuery::syncNameValue(int index) const {
    // SyncName is UTF-8 here, the database's own encoding.
    return stringValue(index);
}

int SqliteQuery::blobSize(int index) const {
    return sqlite3_column_bytes(_stmt.get(), index);
}

const void *SqliteQuery::blobValue(int index) const {
    return sqlite3_column_blob(_stmt.get(), index);
}

bool SqliteQuery::isSelect() const {
    // Decided by the first word of the trimmed SQL only, case ignored. This is what routes a
    // statement to exec or to next.
    return CommonUtility::startsWithInsensitive(_sql, "SELECT");
}

bool SqliteQuery::isInsert() const {
    return CommonUtility::startsWithInsensitive(_sql, "INSERT");
}

bool SqliteQuery::isPragma() const {
    return CommonUtility::startsWithInsensitive(_sql, "PRAGMA");
}

} // namespace ZYN
