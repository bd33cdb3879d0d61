/*
 * Support code shared by the log-upload tests. ServerLogDir finds the folder of this process's
 * server log and empties it of everything but the current log, both when it is built and when it
 * is destroyed. The zip helpers read an archive's entry names and contents with libzip and check
 * it with the unzip tool. ServerProgress stands in for the server's progress handler: it records
 * each notification under its mutex, then stores state and percentage in app_state, where a
 * running job reads a cancellation. The app-state helpers read and write single keys and turn
 * failures into gtest expectation failures.
 */
#include "logtestsupport.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <stdexcept>

namespace ZYN::test {

ServerLogDir::ServerLogDir() {
    // The path only counts if the log has not been opened elsewhere; when the log in use has
    // another file name, the constructor throws rather than clean a folder it does not own.
    const auto log = Log::instance(testRoot() / "zyndro-logdir" / logFileName);
    if (!log || log->getLogFilePath().filename() != logFileName)
        throw std::runtime_error("the server log of this test process lives elsewhere");
    _dir = log->getLogFilePath().parent_path();
    clean();
}

ServerLogDir::~ServerLogDir() {
    clean();
}

// Owner permissions are added back before removal so folders a test left read-only can still be
// deleted. The error_code overloads make a failed removal pass silently instead of throwing.
void ServerLogDir::clean() const {
    for (const auto &name : otherNames()) {
        std::error_code ec;
        std::filesystem::permissions(_dir / name, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(_dir / name, ec);
    }
}

std::set<std::string> ServerLogDir::otherNames() const {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(_dir)) {
        if (entry.path().filename() != logFileName) names.insert(entry.path().filename().string());
    }
    return names;
}

std::set<std::string> zipEntryNames(const std::filesystem::path &zip) {
    std::set<std::string> names;
    int error = 0;
    // ZIP_CHECKCONS has libzip check the archive's consistency on open, so an inconsistent archive
    // yields an empty set here.
    zip_t *archive = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) return names;
    // The set sorts the names and folds duplicates, so comparisons ignore entry order.
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.insert(zip_get_name(archive, i, 0));
    zip_discard(archive);
    return names;
}

std::string zipEntry(const std::filesystem::path &zip, const std::string &name) {
    int error = 0;
    // A missing archive or entry yields an empty string, the same as an empty entry.
    zip_t *archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
    if (!archive) return {};
    std::string content;
    if (zip_file_t *file = zip_fopen(archive, name.c_str(), 0)) {
        char buffer[65536];
        // Reads in 64 KiB chunks until zip_fread returns zero or a negative error.
        for (zip_int64_t n = 0; (n = zip_fread(file, buffer, sizeof(buffer))) > 0;)
            content.append(buffer, static_cast<size_t>(n));
        zip_fclose(file);
    }
    zip_discard(archive);
    return content;
}

bool unzipTestPasses(const std::filesystem::path &zip) {
    // The path is single-quoted for the shell and all output is discarded; only unzip's exit
    // status decides.
    const std::string command = "unzip -tq '" + zip.string() + "' > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The notification is recorded under the lock, then stored, then passed to then outside the lock.
// A callback may therefore call notifications() or cancel the upload without blocking on this
// non-recursive mutex.
void ServerProgress::operator()(LogUploadState state, int percent) {
    {
        const std::scoped_lock lock(_mutex);
        _notifications.emplace_back(state, percent);
    }
    storeUploadState(state);
    bool found = false;
    // For the percentage only the call's success is expected; the other writers also require
    // found.
    EXPECT_TRUE(ParmsDb::instance()->updateAppState(AppStateKey::LogUploadPercent, percent, found));
    if (then) then(state, percent);
}

std::vector<std::pair<LogUploadState, int>> ServerProgress::notifications() const {
    const std::scoped_lock lock(_mutex);
    return _notifications;
}

LogUploadState storedUploadState() {
    // Starts as None, so std::get finds the LogUploadState alternative even when the select fails
    // and leaves the value untouched.
    AppStateValue value = LogUploadState::None;
    bool found = false;
    EXPECT_TRUE(ParmsDb::instance()->selectAppState(AppStateKey::LogUploadState, value, found) && found);
    return std::get<LogUploadState>(value);
}

void storeUploadState(LogUploadState state) {
    bool found = false;
    EXPECT_TRUE(ParmsDb::instance()->updateAppState(AppStateKey::LogUploadState, state, found) && found);
}

std::string storedAppText(AppStateKey key) {
    // Starts as an empty string for the same reason: std::get still has a matching alternative
    // after a failed read.
    AppStateValue value = std::string();
    bool found = false;
    EXPECT_TRUE(ParmsDb::instance()->selectAppState(key, value, found) && found);
    return std::get<std::string>(value);
}

void storeAppText(AppStateKey key, const std::string &value) {
    bool found = false;
    EXPECT_TRUE(ParmsDb::instance()->updateAppState(key, value, found) && found);
}

} // namespace ZYN::test
