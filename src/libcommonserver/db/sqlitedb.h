#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/db/sqlitequery.h"
#include "libcommonserver/log/log.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace ZYN {

// One SQLite connection to one database file, with its prepared queries kept by id.
// No lock of its own: the owning Db serialises every use.
class SqliteDb {
    public:
        enum class CheckDbResult {
            Ok,
            CantPrepare, // the check could not be prepared; the file is not known to be broken
            Corrupted,   // the file is not a database, or the check found damage
            Unavailable  // the check could not run (busy, locked, I/O error); the file is not known to be broken
        };

        SqliteDb();
        ~SqliteDb();
        SqliteDb(const SqliteDb &) = delete;
        SqliteDb &operator=(const SqliteDb &) = delete;

        // Opens (creating when missing) and checks the file. A broken file is moved aside with its
        // companions and an empty one created; a healthy file that cannot be read now is kept.
        [[nodiscard]] bool openOrCreateReadWrite(const SyncPath &dbPath);
        [[nodiscard]] bool openReadOnly(const SyncPath &dbPath);
        void close();
        bool isConnected() const { return _sqlite3Db != nullptr; }

        [[nodiscard]] bool startTransaction();
        [[nodiscard]] bool commitTransaction();
        [[nodiscard]] bool rollbackTransaction();
        // A transaction is open on the connection (SQLite ends one itself when some statements fail).
        bool inTransaction() const;

        int extendedErrorCode() const;
        int createNormalizeSyncNameFunction();
        void setAutoDelete(bool value) { _autoDelete = value; }
        // Takes effect for queries created afterwards and at the next open.
        void setWaitPolicy(const SqliteWaitPolicy &policy) { _waitPolicy = policy; }
        const SqliteWaitPolicy &waitPolicy() const { return _waitPolicy; }
        // Where the last broken file was moved; empty when none was.
        const SyncPath &brokenDbBackupPath() const { return _brokenDbBackupPath; }

        int errId() const { return _errId; }
        const std::string &error() const { return _error; }
        const SyncPath &dbPath() const { return _dbPath; }

        // Queries by id.
        [[nodiscard]] bool queryCreate(std::string_view id);
        [[nodiscard]] bool queryPrepare(std::string_view id, const std::string &sql, bool allowFailure, int &errId,
                                        std::string &error);
        [[nodiscard]] bool queryBindValue(std::string_view id, int index, const dbtype &value);
        [[nodiscard]] bool queryExec(std::string_view id, int &errId, std::string &error);
        [[nodiscard]] bool queryExecAndGetRowId(std::string_view id, int64_t &rowId, int &errId, std::string &error);
        [[nodiscard]] bool queryNext(std::string_view id, bool &found);
        [[nodiscard]] bool queryResetAndClearBindings(std::string_view id);
        [[nodiscard]] bool queryIntValue(std::string_view id, int index, int &value) const;
        [[nodiscard]] bool queryInt64Value(std::string_view id, int index, int64_t &value) const;
        [[nodiscard]] bool queryDoubleValue(std::string_view id, int index, double &value) const;
        [[nodiscard]] bool queryIsNullValue(std::string_view id, int index, bool &value) const;
        [[nodiscard]] bool queryStringValue(std::string_view id, int index, std::string &value) const;
        [[nodiscard]] bool querySyncNameValue(std::string_view id, int index, SyncName &value) const;
        [[nodiscard]] bool queryBlobValue(std::string_view id, int index, std::shared_ptr<std::vector<char>> &value) const;
        void queryFree(std::string_view id);
        int numRowsAffected() const;

        // Process-wide default of new connections; tests shorten it.
        static void setDefaultWaitPolicy(const SqliteWaitPolicy &policy);
        static SqliteWaitPolicy defaultWaitPolicy();

    private:
        struct QueryEntry {
                std::shared_ptr<SqliteQuery> query;
                bool prepared = false;
                bool hasData = false;
        };

        [[nodiscard]] bool openHelper(const SyncPath &dbPath, int flags);
        // Releases the connection without the auto-delete of close: used where an open fails.
        void closeConnection();
        CheckDbResult checkDb();
        [[nodiscard]] bool moveBrokenDbAside();
        [[nodiscard]] bool runTransactionStatement(const char *sql);
        const QueryEntry *rowEntry(std::string_view id) const;

        log4cplus::Logger _logger;
        std::shared_ptr<sqlite3> _sqlite3Db;
        int _errId = 0;
        std::string _error;
        SyncPath _dbPath;
        // Ids are looked up per column read: a transparent hash finds them without building a string.
        struct IdHash {
                using is_transparent = void;
                size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
        };
        std::unordered_map<std::string, QueryEntry, IdHash, std::equal_to<>> _queries;
        bool _autoDelete = false;
        SqliteWaitPolicy _waitPolicy;
        SyncPath _brokenDbBackupPath;
};

} // namespace ZYN
