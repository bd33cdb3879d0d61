/*
 * Wraps one SQLite prepared statement so that it is finalised when it leaves scope. The
 * constructor prepares the statement or throws, chained bind calls fill parameters numbered from
 * 1, step advances one row at a time and throws on any result other than a row or done, and i64
 * and text read columns numbered from 0 of the current row. Copying is deleted, so only one object
 * ever finalises a handle.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ZYN::emulator {

// A prepared statement that finalises itself; binds are 1-based like SQLite's.
class Stmt {
    public:
        Stmt(sqlite3 *db, const char *sql) : _db(db) {
            if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
                throw std::runtime_error(std::string("SQL prepare failed: ") + sqlite3_errmsg(db));
        }
        ~Stmt() { sqlite3_finalize(_stmt); }
        Stmt(const Stmt &) = delete;
        Stmt &operator=(const Stmt &) = delete;

        Stmt &bind(int i, int64_t v) {
            sqlite3_bind_int64(_stmt, i, v);
            return *this;
        }
        Stmt &bind(int i, const std::string &v) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is what lets bind(const
            // char *) pass a temporary string that is gone before step runs.
            sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Stmt &bind(int i, const char *v) { return bind(i, std::string(v)); }
        // True while a row is available.
        bool step() {
            const int rc = sqlite3_step(_stmt);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            throw std::runtime_error(std::string("SQL step failed: ") + sqlite3_errmsg(_db));
        }
        void run() { step(); }
        int64_t i64(int col) const { return sqlite3_column_int64(_stmt, col); }
        std::string text(int col) const {
            const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
            // A NULL column gives a null pointer, read here as an empty string. Taking the length
            // from sqlite3_column_bytes keeps embedded zero bytes.
            return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(_stmt, col))) : std::string();
        }

    private:
        sqlite3 *_db;
        sqlite3_stmt *_stmt = nullptr;
};

} // namespace ZYN::emulator
