#pragma once

#include "libcommonserver/db/db.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace ZYN::test {

// A connection of its own, to look at a database file the way another process would.
class RawDb {
    public:
        explicit RawDb(const SyncPath &path) {
            sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        }
        ~RawDb() { sqlite3_close_v2(_db); }
        RawDb(const RawDb &) = delete;
        RawDb &operator=(const RawDb &) = delete;

        int exec(const std::string &sql) { return sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr); }

        // First column of the first row; empty when there is no row or the column is NULL.
        std::optional<std::string> text(const std::string &sql) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
            std::optional<std::string> result;
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
                result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            }
            sqlite3_finalize(stmt);
            return result;
        }

        int64_t count(const std::string &table) {
            const auto value = text("SELECT COUNT(*) FROM " + table + ";");
            return value ? std::stoll(*value) : -1;
        }

        bool hasTable(const std::string &table) {
            return text("SELECT name FROM sqlite_master WHERE type='table' AND name='" + table + "';").has_value();
        }

    private:
        sqlite3 *_db = nullptr;
};

inline std::string readFile(const SyncPath &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const SyncPath &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A Db whose schema steps are supplied by each test.
class TestDb : public Db {
    public:
        using CreateHook = std::function<bool(TestDb &, bool &)>;
        using UpgradeHook = std::function<bool(TestDb &, const std::string &, const std::string &)>;

        explicit TestDb(const SyncPath &path) : Db(path) {}
        ~TestDb() override { close(); }

        std::string dbType() const override { return "Test"; }

        bool create(bool &retry) override {
            ++createCalls;
            if (createHook) return createHook(*this, retry);
            return runOnce("create_items", "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT);");
        }

        bool prepare() override {
            ++prepareCalls;
            return createAndPrepareRequest("insert_item", "INSERT INTO items (name) VALUES (?1);");
        }

        bool upgrade(const std::string &fromVersion, const std::string &toVersion) override {
            upgradeCalls.emplace_back(fromVersion, toVersion);
            return upgradeHook ? upgradeHook(*this, fromVersion, toVersion) : true;
        }

        // Prepares, runs and frees one statement, going through sqlFail on failure.
        bool runOnce(const char *id, const char *sql) {
            if (!createAndPrepareRequest(id, sql)) return false;
            int errId = 0;
            std::string error;
            const bool ok = queryExec(id, errId, error);
            queryFree(id);
            return ok || sqlFail(id, error);
        }

        void setJournalMode(const std::string &mode) { _journalMode = mode; }
        std::recursive_mutex &mutex() { return _mutex; }
        SqliteDb &sqlite() { return *_sqliteDb; }

        CreateHook createHook;
        UpgradeHook upgradeHook;
        int createCalls = 0;
        int prepareCalls = 0;
        std::vector<std::pair<std::string, std::string>> upgradeCalls;
};

// Short waits on locked files, so that tests about them finish quickly.
class ShortWaits {
    public:
        ShortWaits() : _saved(SqliteDb::defaultWaitPolicy()) {
            SqliteWaitPolicy policy;
            policy.busyTimeout = std::chrono::milliseconds(20);
            policy.maxRetries = 2;
            policy.retryPause = std::chrono::milliseconds(5);
            SqliteDb::setDefaultWaitPolicy(policy);
        }
        ~ShortWaits() { SqliteDb::setDefaultWaitPolicy(_saved); }

    private:
        SqliteWaitPolicy _saved;
};

} // namespace ZYN::test
