#pragma once

#include "libparms/db/parmsdb.h"
#include "support/rawdb.h"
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

// Fixture rows are built through a connection whose failures fail the test.
class CheckedRawDb : public RawDb {
    public:
        explicit CheckedRawDb(const std::filesystem::path &path) : RawDb(path, Open::CreateIfMissing, Failures::Reported) {}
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
            for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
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
