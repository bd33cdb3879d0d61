#pragma once

#include "libsyncengine/support/emulator.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::bench {

// One emulator with one account, and the runner program run against its drive as a separate process, the way a
// user starts it. Folders live under the test root, which is removed at exit. Not thread-safe: one bench thread.
class SyncBench {
    public:
        explicit SyncBench(const std::vector<std::string> &emulatorArgs = {});
        ~SyncBench();

        const test::Emulator &emulator() const { return *_emulator; }
        const test::EmulatorAccount &account() const { return _account; }

        // The runner's arguments for a sync of `local` with its settings in `data`, then `mode` ("--watch", ...).
        std::vector<std::string> runnerArgs(const std::filesystem::path &data, const std::filesystem::path &local,
                                            const std::vector<std::string> &mode) const;
        // One run until idle; its wall time in seconds, or a negative value when it did not end idle without errors.
        double runUntilIdle(const std::filesystem::path &data, const std::filesystem::path &local) const;
        // The number of files on the drive.
        int remoteFileCount() const;
        // The drive's hash of the file at `path` ("" when there is none).
        std::string remoteHash(const std::string &path) const;

    private:
        std::unique_ptr<test::Emulator> _emulator;
        test::EmulatorAccount _account;
};

// The runner in --watch mode inside its own D-Bus session, started by the constructor in a process group of its
// own; the destructor stops it (SIGTERM, then the whole group) and reaps the session, whatever the bench did.
class WatchingRunner {
    public:
        WatchingRunner(const SyncBench &bench, const std::filesystem::path &data, const std::filesystem::path &local);
        ~WatchingRunner();
        WatchingRunner(const WatchingRunner &) = delete;
        WatchingRunner &operator=(const WatchingRunner &) = delete;

        bool running() const { return _runnerPid > 0; }
        // CPU time (user + system, every thread, ended ones included) of the runner process so far, in seconds;
        // nothing once the runner has ended.
        std::optional<double> cpuSeconds() const;
        // Resident memory of the runner process now, in bytes; -1 once it has ended.
        long long residentBytes() const;
        // Waits until the runner's CPU time stays nearly still over `quiet`; false after `limit`.
        bool waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::seconds limit) const;

    private:
        int _sessionPid = 0;
        int _runnerPid = 0;
};

// `count` files of `size` bytes, each with its own content, named f00000.txt ... in `folder`.
void makeSmallFiles(const std::filesystem::path &folder, int count, std::size_t size);
// Runs a program (absolute path or found in PATH) to its end, its output appended to `log`; its exit status.
int runProgram(const std::vector<std::string> &args, const std::filesystem::path &log);
// A TCP port on 127.0.0.1 that nothing listens on now.
int freePort();
// Waits until something accepts connections on the port; false after `limit`.
bool waitForPort(int port, std::chrono::seconds limit);
// XXH3 of the bytes as the drive writes it: 16 lower-case hex characters.
std::string xxh3Hex(const std::string &bytes);
double secondsSince(std::chrono::steady_clock::time_point start);

// `rclone serve webdav` of a folder on loopback, stopped when the object dies.
class WebDavServer {
    public:
        WebDavServer(const std::filesystem::path &folder, const std::filesystem::path &log);
        ~WebDavServer();
        std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
        bool ready() const { return _ready; }

    private:
        int _pid = 0;
        int _port = 0;
        bool _ready = false;
};

} // namespace ZYN::bench
