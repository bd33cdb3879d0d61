/*
 * Provides helpers for Db tests. TestDb supplies the schema steps that Db calls (create, prepare,
 * upgrade), counts each call and lets a test replace create or upgrade with a hook. It also
 * exposes the lock, connection and journal mode. ShortWaits swaps SQLite's process-wide default
 * wait policy for a short one for the lifetime of the object.
 */
#pragma once

#include "libcommonserver/db/db.h"

#include "support/files.h"
#include "support/rawdb.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace ZYN::test {

// The application version the test databases are opened with.
inline constexpr const char *testDbVersion = "3.8.5";

// A Db whose schema steps are supplied by each test.
class TestDb : public Db {
    public:
        using CreateHook = std::function<bool(TestDb &, bool &)>;
        using UpgradeHook = std::function<bool(TestDb &, const std::string &, const std::string &)>;

        explicit TestDb(const SyncPath &path) : Db(path) {}
        // Closes the database from the derived destructor, before Db's own destructor runs.
        ~TestDb() override { close(); }

        std::string dbType() const override { return "Test"; }

        // With no hook, creates the items table; IF NOT EXISTS makes this harmless on an existing
        // file. A hook receives the retry out-parameter to set.
        bool create(bool &retry) override {
            ++createCalls;
            if (createHook) return createHook(*this, retry);
            return runOnce("create_items", "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT);");
        }

        // The insert statement refers to the items table, so create must have made it before this
        // runs.
        bool prepare() override {
            ++prepareCalls;
            return createAndPrepareRequest("insert_item", "INSERT INTO items (name) VALUES (?1);");
        }

        // Records every from/to pair. With no hook, the upgrade succeeds without doing anything.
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
            // The statement is freed before the result is reported, so a failed statement does not
            // stay registered under its id. On failure the result is whatever sqlFail returns.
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
        // Saves the current default policy so the destructor can put it back. Nested objects
        // therefore restore correctly only when destroyed in reverse order.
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
