#pragma once

#include "support/tempdir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ZYN::test {

// Runs one SQL text on the file through a connection of its own (to plant a trigger that makes a write
// fail, or to change rows behind a cache's back). False, with the message in error, when SQLite refused it.
bool execSql(const std::filesystem::path &dbPath, const std::string &sql, std::string *error = nullptr);

// A settings database in a fresh folder, opened as the process-wide one, with the given default templates
// as its list file. The caches over it are dropped again at the end.
class ParmsDbFixture {
    public:
        explicit ParmsDbFixture(const std::vector<std::string> &defaultTemplates);
        ~ParmsDbFixture();

        bool opened() const { return _opened; }
        const std::filesystem::path &dbPath() const { return _dbPath; }

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
        std::filesystem::path _dbPath;
        bool _opened = false;
};

} // namespace ZYN::test
