/*
 * Provides two helpers for the settings-database tests. execSql runs raw SQL on a separate SQLite
 * connection. The fixture writes a default list file, switches the working directory to a fresh
 * folder and opens the process-wide ParmsDb there; its destructor resets the caches and the
 * database and restores the working directory.
 */
#include "cachetestsupport.h"

#include "libparms/db/parmsdb.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "version.h"

#include <sqlite3.h>

#include <fstream>

namespace ZYN::test {

bool execSql(const std::filesystem::path &dbPath, const std::string &sql, std::string *error) {
    sqlite3 *db = nullptr;
    // The file is opened read-write without the create flag, so a missing file fails instead of
    // being made empty.
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even on failure. Its message is taken first, and the
        // handle must still be closed.
        if (error) *error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return false;
    }
    // The connection waits up to five seconds if the fixture's own connection holds a lock.
    sqlite3_busy_timeout(db, 5000);
    char *message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : "error";
    // The error text from sqlite3_exec is freed whether or not it was set.
    sqlite3_free(message);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

ParmsDbFixture::ParmsDbFixture(const std::vector<std::string> &defaultTemplates) {
    // In test mode the settings database reads its list file from the working directory.
    {
        // The inner scope closes and flushes the list file before the database is opened.
        std::ofstream list(_dir.path() / ParmsDb::excludeListFileName, std::ios::binary);
        for (const auto &templ : defaultTemplates) list << templ << '\n';
    }
    _previousDir = std::filesystem::current_path();
    // The directory is switched before ParmsDb::instance, which reads the list file from there.
    std::filesystem::current_path(_dir.path());
    _dbPath = _dir.path() / ".parms.db";
    _opened = ParmsDb::instance(_dbPath, ZYNDRO_VERSION_STR, false, true) != nullptr;
}

ParmsDbFixture::~ParmsDbFixture() {
    // The caches are dropped before the database they read, and the working directory is restored
    // last.
    ExclusionTemplateCache::reset();
    ParametersCache::reset();
    ParmsDb::reset();
    std::filesystem::current_path(_previousDir);
}

} // namespace ZYN::test
