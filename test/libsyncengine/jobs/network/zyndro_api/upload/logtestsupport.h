#pragma once

#include "libcommon/utility/types.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ZYN::test {

// The process's server log, in a folder of its own under the test root. The folder is emptied of everything
// but the current log file when the object is made and when it dies, so each test starts from the same folder.
class ServerLogDir {
    public:
        // The current log's name: its first 14 characters are the run prefix.
        static constexpr const char *logFileName = "20261213_1310_Zyndro.log";

        ServerLogDir();
        ~ServerLogDir();
        ServerLogDir(const ServerLogDir &) = delete;
        ServerLogDir &operator=(const ServerLogDir &) = delete;

        const std::filesystem::path &dir() const { return _dir; }
        // Names in the folder other than the current log.
        std::set<std::string> otherNames() const;

    private:
        void clean() const;
        std::filesystem::path _dir;
};

// Entry names of a zip archive, read with libzip; empty when it cannot be opened.
std::set<std::string> zipEntryNames(const std::filesystem::path &zip);
// One entry's bytes.
std::string zipEntry(const std::filesystem::path &zip, const std::string &name);
// The archive passes `unzip -t`.
bool unzipTestPasses(const std::filesystem::path &zip);

// What the server does with the log upload's notifications: it stores state and percentage in app_state (where
// the job reads the cancellation) and shows them. Records every notification it got, from any thread.
class ServerProgress {
    public:
        void operator()(LogUploadState state, int percent);
        std::vector<std::pair<LogUploadState, int>> notifications() const;
        // Called after each notification was stored, outside the lock (a test may cancel from there).
        std::function<void(LogUploadState, int)> then;

    private:
        mutable std::mutex _mutex; // guards _notifications
        std::vector<std::pair<LogUploadState, int>> _notifications;
};

LogUploadState storedUploadState();
void storeUploadState(LogUploadState state);
std::string storedAppText(AppStateKey key);
void storeAppText(AppStateKey key, const std::string &value);

} // namespace ZYN::test
