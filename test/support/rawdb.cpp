/*
 * Keeps its own SQLite connection, apart from the code under test, for building fixtures and
 * reading rows. `text` returns one column of the first row and backs `count` and `hasTable`.
 * `rows` and `value` render every column as text through columnText. With Failures::Reported, a
 * failed open or exec also adds a gtest failure; `rows` reports a failed prepare in both modes.
 */
#include "support/rawdb.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

// NULL becomes "NULL" and a blob becomes an SQL hex literal; for example, the bytes 0x0A 0xFF give
// "x'0aff'". Each byte is written as its high nibble (byte >> 4), then its low nibble (byte &
// 0xF).
std::string columnText(sqlite3_stmt *stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_BLOB: {
            const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, i));
            std::string hex = "x'";
            static const char digits[] = "0123456789abcdef";
            for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) {
                hex += digits[bytes[k] >> 4];
                hex += digits[bytes[k] & 0xF];
            }
            return hex + "'";
        }
        default:
            // Integers, reals and text all come through SQLite's own conversion to text.
            return reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
    }
}

} // namespace

RawDb::RawDb(const std::filesystem::path &path, Open open, Failures failures) : _failures(failures) {
    // ExistingOnly leaves out SQLITE_OPEN_CREATE, so a missing file fails to open instead of
    // becoming a new, empty database.
    const int flags = open == Open::CreateIfMissing ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
    const int rc = sqlite3_open_v2(path.c_str(), &_db, flags, nullptr);
    if (_failures == Failures::Reported) {
        if (rc != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
        // Only in Reported mode do statements wait up to 5000 ms for another connection's lock; in
        // Returned mode SQLite's default timeout of zero makes them return SQLITE_BUSY at once.
        sqlite3_busy_timeout(_db, 5000);
    }
}

RawDb::~RawDb() {
    sqlite3_close_v2(_db);
}

int RawDb::exec(const std::string &sql) {
    char *message = nullptr;
    // SQLite allocates `message` only on error; it is freed below on every path.
    const int rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && _failures == Failures::Reported) {
        ADD_FAILURE() << "SQL failed: " << sql << ": " << (message ? message : "");
    }
    sqlite3_free(message);
    return rc;
}

std::optional<std::string> RawDb::text(const std::string &sql, int column) {
    sqlite3_stmt *stmt = nullptr;
    // A statement that cannot be prepared gives nullopt in both modes, the same as no row or a
    // NULL value.
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::string> result;
    // Only the first row is stepped; any further rows are ignored.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, column) != SQLITE_NULL) {
        result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    }
    sqlite3_finalize(stmt);
    return result;
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string &sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        // Unlike exec, this is reported whatever the Failures mode is.
        ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(_db);
        return result;
    }
    // A step error ends the loop just as the last row does, so the rows read before it are still
    // returned.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(columnText(stmt, i));
        result.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
}

std::string RawDb::value(const std::string &sql) {
    const auto result = rows(sql);
    // A query that returns no rows, or rows without columns, gives "<no row>".
    return result.empty() || result[0].empty() ? std::string("<no row>") : result[0][0];
}

int64_t RawDb::count(const std::string &table) {
    // A missing table makes the prepare fail, so `text` gives nullopt and the count is -1.
    const auto value = text("SELECT COUNT(*) FROM " + table + ";");
    return value ? std::stoll(*value) : -1;
}

bool RawDb::hasTable(const std::string &table) {
    // The name is matched exactly against sqlite_master entries of type 'table', so views and
    // indexes do not count.
    return text("SELECT name FROM sqlite_master WHERE type='table' AND name='" + table + "';").has_value();
}

} // namespace ZYN::test
