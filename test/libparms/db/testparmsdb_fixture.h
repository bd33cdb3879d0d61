#pragma once

#include "libparms/db/parmsdb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {

inline constexpr const char *testAppVersion = "3.8.5";

// A second, plain connection to a database file: builds fixtures and looks at rows the way another program would.
class RawDb {
    public:
        explicit RawDb(const std::filesystem::path &path) {
            if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
                ADD_FAILURE() << "cannot open " << path;
            }
            sqlite3_busy_timeout(_db, 5000);
        }
        ~RawDb() { sqlite3_close_v2(_db); }
        RawDb(const RawDb &) = delete;
        RawDb &operator=(const RawDb &) = delete;

        void exec(const std::string &sql) {
            char *message = nullptr;
            if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                ADD_FAILURE() << "SQL failed: " << sql << ": " << (message ? message : "");
            }
            sqlite3_free(message);
        }

        // Every row of a query, each column as text ("NULL" for NULL, hex for blobs).
        std::vector<std::vector<std::string>> rows(const std::string &sql) {
            std::vector<std::vector<std::string>> result;
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
                ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(_db);
                return result;
            }
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(columnText(stmt, i));
                result.push_back(std::move(row));
            }
            sqlite3_finalize(stmt);
            return result;
        }

        std::string value(const std::string &sql) {
            const auto result = rows(sql);
            return result.empty() || result[0].empty() ? std::string("<no row>") : result[0][0];
        }

        int count(const std::string &table) { return std::stoi(value("SELECT COUNT(*) FROM " + table + ";")); }

    private:
        static std::string columnText(sqlite3_stmt *stmt, int i) {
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
                    return reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            }
        }

        sqlite3 *_db = nullptr;
};

// Each test runs in its own folder, which is also the working directory: the test-mode settings database
// finds its default exclusion list there.
class ParmsDbTest : public ::testing::Test {
    protected:
        void SetUp() override {
            ParmsDb::reset();
            _previousDir = std::filesystem::current_path();
            std::filesystem::current_path(_dir.path());
            writeExcludeList("*.tmp\n.DS_Store\n");
        }

        void TearDown() override {
            ParmsDb::reset();
            std::filesystem::current_path(_previousDir);
        }

        std::filesystem::path dbPath() const { return _dir.path() / ".parms.db"; }

        std::shared_ptr<ParmsDb> open(const std::string &version = testAppVersion) {
            return ParmsDb::instance(dbPath(), version, false, true);
        }

        // Closes the file (the caller's pointer is the last holder) and opens it again.
        void reopen(std::shared_ptr<ParmsDb> &db, const std::string &version = testAppVersion) {
            db.reset();
            ParmsDb::reset();
            db = open(version);
            ASSERT_TRUE(db);
        }

        // Closes the instance and removes the file with its journals, for the next case of a table.
        void removeDb() {
            ParmsDb::reset();
            for (const char *suffix: {"", "-wal", "-shm", "-journal"}) {
                std::filesystem::remove(dbPath().string() + suffix);
            }
        }

        void writeExcludeList(const std::string &content) const {
            std::ofstream file(_dir.path() / ParmsDb::excludeListFileName, std::ios::binary | std::ios::trunc);
            file << content;
        }

        const std::filesystem::path &dir() const { return _dir.path(); }

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
};

} // namespace ZYN::test
