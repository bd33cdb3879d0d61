#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/db/sqlitedb.h"
#include "libcommonserver/log/log.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ZYN {

// Base of the server's SQLite databases: one connection, its pragmas, the version table and the
// creation or upgrade of the schema through the subclass.
class Db {
    public:
        // Builds a file name (without extension) from user, account, drive and sync ids.
        using DbFileNameBuilder = std::function<std::string(int, int, int, int)>;

        explicit Db(const SyncPath &dbPath);
        virtual ~Db();
        Db(const Db &) = delete;
        Db &operator=(const Db &) = delete;

        virtual std::string dbType() const { return "Unknown"; }
        // Creates the schema of a new file; sets retry to ask for a new try on a connection opened again.
        // Runs inside the transaction that also writes the version row, so it opens none of its own.
        [[nodiscard]] virtual bool create(bool &retry) = 0;
        [[nodiscard]] virtual bool prepare() = 0;
        // Called at every opening of an existing file, whatever the two versions are.
        [[nodiscard]] virtual bool upgrade(const std::string &fromVersion, const std::string &toVersion) = 0;

        // Opens the file (moving a broken one aside) and sets the pragmas; true at once when open.
        [[nodiscard]] bool checkConnect(const std::string &version);
        // Creates or upgrades the schema, stores the version and prepares the statements of the subclass.
        [[nodiscard]] bool init(const std::string &version);
        void close();
        bool exists();
        SyncPath dbPath() const { return _dbPath; }
        void setAutoDelete(bool value);
        // Where a broken file was moved at the last opening; empty when none was.
        SyncPath brokenDbBackupPath() const;

        [[nodiscard]] bool insertVersion(const std::string &version);
        [[nodiscard]] bool selectVersion(std::string &version, bool &found);
        [[nodiscard]] bool updateVersion(const std::string &version, bool &found);
        const std::string &fromVersion() const { return _fromVersion; }
        const std::string &journalMode() const { return _journalMode; }

        // Transactions do not nest. Each call tells whether its statement ran: a false start means no
        // transaction is open (the caller must not go on), a false commit means nothing was committed.
        // The caller holds the mutex for the whole transaction.
        [[nodiscard]] bool startTransaction();
        [[nodiscard]] bool commitTransaction();
        [[nodiscard]] bool rollbackTransaction();
        bool isTransactionRunning() const { return _transaction; }

        [[nodiscard]] bool tableExists(const std::string &tableName, bool &exist);
        [[nodiscard]] bool columnExists(const std::string &tableName, const std::string &columnName, bool &exist);
        [[nodiscard]] bool addColumnIfMissing(const std::string &tableName, const std::string &columnName,
                                              const std::string &requestId, const std::string &request,
                                              bool *columnAdded = nullptr);
        [[nodiscard]] bool addIntegerColumnIfMissing(const std::string &tableName, const std::string &columnName,
                                                     bool *columnAdded = nullptr);
        [[nodiscard]] bool addTextColumnIfMissing(const std::string &tableName, const std::string &columnName,
                                                  bool *columnAdded = nullptr);

        [[nodiscard]] bool createAndPrepareRequest(const char *requestId, const char *query);
        // Rolls back an open transaction, logs, closes the connection and returns false.
        bool sqlFail(const std::string &requestId, const std::string &errorText);
        int extendedErrorCode() const;

        // Queries by id; the caller holds the mutex around reset, bind, run and reads.
        [[nodiscard]] bool queryCreate(std::string_view id);
        [[nodiscard]] bool queryPrepare(std::string_view id, const std::string &sql, bool allowFailure, int &errId,
                                        std::string &error);
        [[nodiscard]] bool queryBindValue(std::string_view id, int index, const dbtype &value);
        // The one bind rule of our databases: values go to ?firstIndex, ?firstIndex+1... and binding stops at
        // the first that does not take. The statement is then reset with its bindings cleared and false
        // returned: a statement is never run with a value missing.
        [[nodiscard]] bool bindValues(std::string_view id, std::initializer_list<dbtype> values, int firstIndex = 1);
        [[nodiscard]] bool bindValues(std::string_view id, const std::vector<dbtype> &values, int firstIndex = 1);
        // Resets the statement and clears its bindings first; false, with nothing bound, when that fails.
        [[nodiscard]] bool resetAndBind(std::string_view id, std::initializer_list<dbtype> values);
        [[nodiscard]] bool resetAndBind(std::string_view id, const std::vector<dbtype> &values);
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

        // Database files in the application folder.
        static SyncPath makeDbName(int userId, int accountId, int driveId, int syncDbId, bool &alreadyExist,
                                   const DbFileNameBuilder &dbFileNameBuilder = defaultDbFileName);
        static SyncPath makeParmsDbName(bool &alreadyExist);
        static std::string defaultDbFileName(int userId, int accountId, int driveId, int syncDbId);

        // "DELETE" where shared memory or locking of the write-ahead log is unreliable, else "WAL".
        static std::string journalModeForFileSystem(int64_t fileSystemType);
        static std::string journalModeForPath(const SyncPath &path);

    protected:
        // Runs a write already bound; a failure is logged with the statement id. errId, when given, receives the
        // SQLite code of the run. The caller holds the mutex.
        [[nodiscard]] bool execWrite(std::string_view id, int *errId = nullptr);
        // The same for a write meant for one row; found tells whether exactly one row changed.
        [[nodiscard]] bool execSingleRowWrite(std::string_view id, bool &found);
        // The same for a write that may change several rows; found: at least one row changed.
        [[nodiscard]] bool execWriteOnRows(std::string_view id, bool &found);

        log4cplus::Logger _logger;
        std::shared_ptr<SqliteDb> _sqliteDb;
        SyncPath _dbPath;
        // Guards the connection, its statements and _transaction; held across a whole transaction.
        mutable std::recursive_mutex _mutex;
        bool _transaction = false;
        std::string _journalMode;
        std::string _fromVersion;

    private:
        [[nodiscard]] bool bindRange(std::string_view id, const dbtype *first, const dbtype *last, int firstIndex);
        [[nodiscard]] bool resetForBinding(std::string_view id);
        [[nodiscard]] bool prepareCheckRequests();
        [[nodiscard]] bool runPragmas();
        [[nodiscard]] bool upgradeExistingDb(const std::string &version);
        [[nodiscard]] bool createNewDb(const std::string &version);
        [[nodiscard]] bool createSchema(const std::string &version, bool &retry);
        [[nodiscard]] bool prepareDb();
        bool isShmMapFailure(int errId) const;
        void closeConnection();
};

} // namespace ZYN
