/*
 * Sync benchmarks drive the runner and its helpers as separate processes, the way a user runs
 * them. SyncBench owns an emulator and one account, runs the runner until it is idle, and asks the
 * emulator's admin API about the drive. WatchingRunner starts the runner in --watch mode inside
 * dbus-run-session, learns the runner's pid from a pid file, and reads its CPU time and memory
 * from /proc. WebDavServer serves a folder with rclone on a free loopback port. Children started
 * by WatchingRunner and WebDavServer are stopped and reaped by their destructors, and runProgram
 * waits for its own child.
 */
#include "syncbench.h"

#include "runnerprocess.h"
#include "support/files.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ZYN::bench {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A missing or unreadable file yields an empty string, because the stream iterator starts at its
// end; callers treat an empty string as "not there yet".
std::string readSmallFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A whole decimal number (no sign, no trailing text), or nothing.
std::optional<unsigned long long> parseNumber(std::string_view text) {
    // from_chars accepts no leading sign for an unsigned type. So "12a" stops at 'a' and fails the
    // end check, an overflowing value sets an error code, and an empty view is rejected
    // explicitly; each of these yields nullopt.
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The pid the launch script wrote ("<pid>\n") once the line is complete, or 0.
int pidFromFile(const fs::path &path) {
    const std::string text = readSmallFile(path);
    // A line without its newline may still be half written by the script, so it counts as not
    // ready: "1234\n" gives 1234, while "12" gives 0.
    if (text.empty() || text.back() != '\n') return 0;
    const auto value = parseNumber(std::string_view(text).substr(0, text.size() - 1));
    // Zero and values at or above INT32_MAX map to 0, so a valid result always fits a positive int
    // and can be passed to kill and waitpid.
    return value && *value > 0 && *value < static_cast<unsigned long long>(INT32_MAX) ? static_cast<int>(*value) : 0;
}

bool runsRunner(int pid) {
    std::error_code ec;
    // The process's executable must be the canonical runner binary. This rejects the shell that
    // wrote the pid before its exec, and a reused pid. Failure of either the readlink or the
    // canonicalisation sets ec and gives false.
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::canonical(ZYN_SYNC_RUNNER_BINARY, ec) && !ec;
}

// Reaps the child if it ends within `limit`; true when it did.
bool reapWithin(int pid, milliseconds limit) {
    const auto giveUp = steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is nothing left to wait for, because the child was already reaped or
        // is not ours, so it counts as ended. Polling every 20 ms, a 60 s limit makes about 3000
        // checks.
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

void stopAndReap(int pid, int signal) {
    // A pid of 0 or below is skipped: kill(0, ...) would signal this process's own group, and
    // kill(-1, ...) would signal every process it may signal. The waitpid that follows blocks
    // until the child ends.
    if (pid <= 0) return;
    (void)kill(pid, signal);
    int status = 0;
    (void)waitpid(pid, &status, 0);
}

} // namespace

SyncBench::SyncBench(const std::vector<std::string> &emulatorArgs) {
    // The test root must be in place before the empty rclone.conf is written under it. The config
    // is exported through RCLONE_CONFIG, so rclone processes started later by this program inherit
    // the setting.
    test::pointAppDirectoriesAtTestRoot();
    // rclone's anchors read no configuration of the machine.
    const fs::path rcloneConfig = test::testRoot() / "rclone.conf";
    std::ofstream(rcloneConfig).flush();
    setenv("RCLONE_CONFIG", rcloneConfig.c_str(), 1);
    _emulator = std::make_unique<test::Emulator>(emulatorArgs);
    _account = _emulator->setupAccount();
}

SyncBench::~SyncBench() {
    // The emulator is destroyed before the test root is removed. Removal errors go into ec and are
    // ignored.
    _emulator.reset();
    std::error_code ec;
    fs::remove_all(test::testRoot(), ec);
}

std::vector<std::string> SyncBench::runnerArgs(const fs::path &data, const fs::path &local,
                                               const std::vector<std::string> &mode) const {
    return test::runnerArgs(data, local, _account, mode);
}

double SyncBench::runUntilIdle(const fs::path &data, const fs::path &local) const {
    // The runner's own working folder is a sibling of `data`, named "<data>-run".
    const test::RunnerProcess runner(data.parent_path() / (data.filename().string() + "-run"));
    const auto start = steady_clock::now();
    const test::RunnerRun run = runner.runWithSecretService(runnerArgs(data, local, {"--until-idle", "--timeout", "3000"}),
                                                            _account.refreshToken + "\n", 3600);
    const double seconds = secondsSince(start);
    if (run.exitCode != 0) {
        std::fprintf(stderr, "runner: exit %d\n%s\n%s\n", run.exitCode, run.out.c_str(), run.err.c_str());
        return -1;
    }
    return seconds;
}

int SyncBench::remoteFileCount() const {
    // The tree endpoint returns one array entry per item on the drive; only entries whose "type"
    // is "file" are counted.
    const auto list = _emulator->admin("GET", "/admin/drives/" + std::to_string(_account.driveId) + "/tree")
                              .extract<Poco::JSON::Array::Ptr>();
    int files = 0;
    for (unsigned int i = 0; i < list->size(); ++i)
        if (list->getObject(i)->getValue<std::string>("type") == "file") ++files;
    return files;
}

std::string SyncBench::remoteHash(const std::string &path) const {
    try {
        const auto item =
                _emulator->adminObject("GET", "/admin/drives/" + std::to_string(_account.driveId) + "/resolve?path=/" + path);
        const std::string hash = item->optValue<std::string>("hash", "");
        // The "xxh3:" prefix is stripped so the value compares directly with xxh3Hex. A hash
        // without that prefix is returned as it is.
        return hash.starts_with("xxh3:") ? hash.substr(5) : hash;
    } catch (const std::exception &) {
        return {}; // not there yet
    }
}

WatchingRunner::WatchingRunner(const SyncBench &bench, const fs::path &data, const fs::path &local) {
    // The script writes its own pid, then becomes the runner: the pid is the runner's, whatever else runs here.
    const fs::path pidFile = data.parent_path() / (data.filename().string() + "-watch.pid");
    std::error_code ec;
    // A pid file left by an earlier run is removed first, so the polling below cannot pick up an
    // old pid.
    fs::remove(pidFile, ec);
    // The token and the pid file path reach the script through the environment, so neither appears
    // in the command line; the token is passed to the runner's stdin by a here-document.
    setenv("ZYN_BENCH_REFRESH_TOKEN", bench.account().refreshToken.c_str(), 1);
    setenv("ZYN_BENCH_RUNNER_PID_FILE", pidFile.c_str(), 1);
    // The script unlocks a throwaway keyring in the new session's secret service, or exits. It
    // then writes its own pid ($$) and execs the runner. exec keeps the pid, so the pid written is
    // the runner's.
    const std::string script = "printf 'throwaway-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                               " || exit 1\n"
                               "printf '%s\\n' $$ > \"$ZYN_BENCH_RUNNER_PID_FILE\"\n"
                               "exec \"$0\" \"$@\" <<ZYN_TOKEN_END\n$ZYN_BENCH_REFRESH_TOKEN\nZYN_TOKEN_END\n";
    // With sh -c, the argument after the script becomes $0 (the runner binary), and the runner
    // arguments appended below become "$@".
    std::vector<std::string> args{"/usr/bin/dbus-run-session", "--", "sh", "-c", script, ZYN_SYNC_RUNNER_BINARY};
    const auto runnerArgs = bench.runnerArgs(data, local, {"--watch"});
    args.insert(args.end(), runnerArgs.begin(), runnerArgs.end());
    try {
        // If the spawn fails, both pids stay 0, so running() is false and the destructor does
        // nothing.
        _sessionPid = test::spawnWithLog(args, data.parent_path() / (data.filename().string() + "-watch.log"), true);
    } catch (const std::runtime_error &) {
        _sessionPid = 0;
        return;
    }
    // The loop polls every 20 ms for up to 30 s. If it times out, _sessionPid stays set and
    // _runnerPid stays 0, so the destructor signals the whole group.
    for (const auto giveUp = steady_clock::now() + seconds(30); steady_clock::now() < giveUp;
         std::this_thread::sleep_for(milliseconds(20))) {
        int status = 0;
        if (waitpid(_sessionPid, &status, WNOHANG) == _sessionPid) { // ended before the runner was up
            _sessionPid = 0;
            return;
        }
        // Until the exec the pid is the shell's.
        if (const int pid = pidFromFile(pidFile); pid > 0 && runsRunner(pid)) {
            _runnerPid = pid;
            return;
        }
    }
}

WatchingRunner::~WatchingRunner() {
    // Nothing was started, or the session ended and was already reaped during construction.
    if (_sessionPid <= 0) return;
    // The runner ends the session when it ends; without a known runner, or when it does not stop, the whole group goes.
    if (_runnerPid > 0) (void)kill(_runnerPid, SIGTERM);
    else (void)kill(-_sessionPid, SIGTERM);
    // A 60 s grace period for a clean stop comes first, then SIGKILL to the group; the negative
    // pid targets the process group led by the session.
    if (reapWithin(_sessionPid, seconds(60))) return;
    (void)kill(-_sessionPid, SIGKILL);
    (void)reapWithin(_sessionPid, seconds(10));
}

std::optional<double> WatchingRunner::cpuSeconds() const {
    // The fields after the program name, which may hold spaces and parentheses: state is field 3, utime 14, stime 15.
    const std::string text = readSmallFile("/proc/" + std::to_string(_runnerPid) + "/stat");
    // The program name is in parentheses and may itself contain ')', so the last ')' marks where
    // the numbered fields begin.
    const auto close = text.rfind(')');
    if (_runnerPid <= 0 || close == std::string::npos) return std::nullopt; // ended, or not known
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    int number = 3;
    // The counter starts at 3 for the state field; fields below 14 are skipped, and utime (14) and
    // stime (15) are added together.
    for (; number <= 15 && fields >> field; ++number) {
        if (number < 14) continue;
        const auto value = parseNumber(field);
        if (!value) return std::nullopt;
        ticks += *value;
    }
    if (number <= 15) return std::nullopt; // cut short
    // The clock ticks are converted to seconds: 250 + 50 ticks at 100 ticks per second give 3.0 s.
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long WatchingRunner::residentBytes() const {
    if (_runnerPid <= 0) return -1;
    std::istringstream in(readSmallFile("/proc/" + std::to_string(_runnerPid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        // The line looks like "VmRSS:   12345 kB". Stream extraction skips the spaces, and 12345
        // KiB becomes 12641280 bytes.
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line.substr(6));
        std::string kib;
        fields >> kib;
        const auto value = parseNumber(kib);
        return value ? static_cast<long long>(*value) * 1024 : -1;
    }
    return -1;
}

bool WatchingRunner::waitUntilQuiet(milliseconds quiet, seconds limit) const {
    // The sync loop's idle passes cost a little CPU: quiet is less than 20 ms of CPU over the window.
    constexpr double idleAllowance = 0.02;
    const auto giveUp = steady_clock::now() + limit;
    // The limit is checked only before each window, so the wait can overrun `limit` by up to one
    // `quiet`. With quiet = 500 ms, using 0.015 s of CPU counts as quiet.
    while (steady_clock::now() < giveUp) {
        const auto before = cpuSeconds();
        std::this_thread::sleep_for(quiet);
        const auto after = cpuSeconds();
        if (!before || !after) return false; // the runner ended
        if (*after - *before <= idleAllowance) return true;
    }
    return false;
}

void makeSmallFiles(const fs::path &folder, int count, std::size_t size) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        // The fill letter cycles through a to z by index, and "file <i>" is written over the start
        // so that files sharing a letter still differ. snprintf's terminating NUL stays inside the
        // string, whose length remains `size`. For example, i = 27 gives "f00027.txt" filled with
        // 'b'.
        std::string content(size, 'a' + static_cast<char>(i % 26));
        std::snprintf(content.data(), content.size(), "file %d", i);
        (void)test::writeFile(folder / name, content);
    }
}

int runProgram(const std::vector<std::string> &args, const fs::path &log) {
    std::vector<std::string> resolved = args;
    // A relative program name is prefixed with /usr/bin/ rather than searched for in PATH.
    if (!resolved.front().starts_with("/")) resolved.front() = "/usr/bin/" + resolved.front();
    const int pid = test::spawnWithLog(resolved, log);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    // A child that ends by a signal, rather than exiting, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort() {
    // Binding to port 0 makes the kernel pick a free port, and getsockname reads it back. If
    // either call fails, the function returns 0. The socket is closed so the caller can bind the
    // port itself.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool waitForPort(int port, seconds limit) {
    const auto giveUp = steady_clock::now() + limit;
    while (steady_clock::now() < giveUp) {
        // Each attempt opens a fresh socket, since a socket whose connect failed is not reused.
        // Attempts are 50 ms apart.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

std::string xxh3Hex(const std::string &bytes) {
    char hex[17];
    // A 17-byte buffer holds 16 hex digits and the NUL. %016llx pads with zeros, so a hash of
    // 0xabc prints as "0000000000000abc".
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
    return hex;
}

double secondsSince(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

// _port is chosen in the initializer list, before the server is spawned with that port in its
// address.
WebDavServer::WebDavServer(const fs::path &folder, const fs::path &log) : _port(freePort()) {
    fs::create_directories(folder);
    _pid = test::spawnWithLog(
            {"/usr/bin/rclone", "serve", "webdav", folder.string(), "--addr", "127.0.0.1:" + std::to_string(_port)}, log);
    // _ready is false if nothing accepts connections within 30 s; url() still returns the address
    // either way.
    _ready = waitForPort(_port, seconds(30));
}

WebDavServer::~WebDavServer() {
    // SIGTERM and a blocking wait. If the spawn never gave a pid, _pid stays 0 and stopAndReap
    // returns at once.
    stopAndReap(_pid, SIGTERM);
}

} // namespace ZYN::bench
