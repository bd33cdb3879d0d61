#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {

// A plain connection of its own to a database file, to build fixtures, look at rows or damage them the way
// another program would. Owned by the test that makes it; one thread.
class RawDb {
    public:
        enum class Open { CreateIfMissing, ExistingOnly };
        // Reported: a failed open or statement is also a test failure, and writes wait for locks.
        enum class Failures { Returned, Reported };

        explicit RawDb(const std::filesystem::path &path, Open open = Open::CreateIfMissing,
                       Failures failures = Failures::Returned);
        ~RawDb();
        RawDb(const RawDb &) = delete;
        RawDb &operator=(const RawDb &) = delete;

        // The SQLite result code of running `sql`.
        int exec(const std::string &sql);

        // Column `column` of the first row, as text; absent when there is no row or the value is NULL.
        std::optional<std::string> text(const std::string &sql, int column = 0);

        // Every row of a query, each column as text ("NULL" for NULL, x'hex' for blobs).
        std::vector<std::vector<std::string>> rows(const std::string &sql);

        // The first column of the first row as `rows` shows it, or "<no row>".
        std::string value(const std::string &sql);

        // Rows in `table`; -1 when it cannot be counted.
        int64_t count(const std::string &table);

        bool hasTable(const std::string &table);

    private:
        sqlite3 *_db = nullptr;
        Failures _failures;
};

} // namespace ZYN::test
