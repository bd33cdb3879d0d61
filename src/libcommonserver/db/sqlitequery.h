#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/log/log.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ZYN {

// A code that reports no failure: OK, or a step that gave a row or finished.
[[nodiscard]] bool isSqliteOkCode(int code);

// How long a statement waits for a database that another connection holds.
struct SqliteWaitPolicy {
        std::chrono::milliseconds busyTimeout{5000}; // SQLite's own busy handler, per call
        int maxRetries = 20;                         // our retries on top of it
        std::chrono::milliseconds retryPause{100};
};

// One prepared statement of a connection. Used only through the query map of SqliteDb.
class SqliteQuery {
    public:
        struct NextResult {
                bool success = false;
                bool hasData = false;
        };

        SqliteQuery(std::shared_ptr<sqlite3> sqlite3Db, const SqliteWaitPolicy &waitPolicy);
        ~SqliteQuery();
        SqliteQuery(const SqliteQuery &) = delete;
        SqliteQuery &operator=(const SqliteQuery &) = delete;

        // Returns the SQLite result code (SQLITE_OK when prepared).
        int prepare(const std::string &sql, bool allowFailure);
        [[nodiscard]] bool bindValue(int index, const dbtype &value);
        // Runs a statement that returns no rows; true when SQLite reports it done.
        [[nodiscard]] bool exec();
        [[nodiscard]] bool execAndGetRowId(int64_t &rowId);
        NextResult next();
        void resetAndClearBindings();

        int intValue(int index) const;
        int64_t int64Value(int index) const;
        double doubleValue(int index) const;
        bool isNullValue(int index) const;
        std::string stringValue(int index) const;
        SyncName syncNameValue(int index) const;
        int blobSize(int index) const;
        const void *blobValue(int index) const;

        bool isSelect() const;
        bool isInsert() const;
        bool isPragma() const;

        bool hasStatement() const { return _stmt != nullptr; }
        int errId() const { return _errId; }
        const std::string &error() const { return _error; }
        const std::string &sql() const { return _sql; }

    private:
        void storeError(int code);
        bool isRetryable(int code) const;

        log4cplus::Logger _logger;
        // Declared before the statement so that the statement is finalized first.
        std::shared_ptr<sqlite3> _sqlite3Db;
        std::shared_ptr<sqlite3_stmt> _stmt;
        int _errId = -1;
        std::string _error;
        std::string _sql;
        SqliteWaitPolicy _waitPolicy;
};

} // namespace ZYN
