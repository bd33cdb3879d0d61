#include "syncbench.h"

#include "runnerprocess.h"
#include "support/files.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ZYN::bench {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The process whose program is the runner binary, or 0.
int findRunnerPid() {
    const fs::path runner = fs::canonical(ZYN_SYNC_RUNNER_BINARY);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(entry.path() / "exe", ec) == runner && !ec) return std::stoi(name);
    }
    return 0;
}

void stopAndReap(int pid, int signal) {
    if (pid <= 0) return;
    (void)kill(pid, signal);
    int status = 0;
    (void)waitpid(pid, &status, 0);
}

} // namespace

SyncBench::SyncBench(const std::vector<std::string> &emulatorArgs) {
    test::pointAppDirectoriesAtTestRoot();
    // rclone's anchors read no configuration of the machine.
    const fs::path rcloneConfig = test::testRoot() / "rclone.conf";
    std::ofstream(rcloneConfig).flush();
    setenv("RCLONE_CONFIG", rcloneConfig.c_str(), 1);
    _emulator = std::make_unique<test::Emulator>(emulatorArgs);
    _account = _emulator->setupAccount();
}

SyncBench::~SyncBench() {
    _emulator.reset();
    std::error_code ec;
    fs::remove_all(test::testRoot(), ec);
}

std::vector<std::string> SyncBench::runnerArgs(const fs::path &data, const fs::path &local,
                                               const std::vector<std::string> &mode) const {
    return test::runnerArgs(data, local, _account, mode);
}

double SyncBench::runUntilIdle(const fs::path &data, const fs::path &local) const {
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
        return hash.starts_with("xxh3:") ? hash.substr(5) : hash;
    } catch (const std::exception &) {
        return {}; // not there yet
    }
}

WatchingRunner::WatchingRunner(const SyncBench &bench, const fs::path &data, const fs::path &local) {
    setenv("ZYN_BENCH_REFRESH_TOKEN", bench.account().refreshToken.c_str(), 1);
    const std::string script = "printf 'throwaway-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                               " && printf '%s\\n' \"$ZYN_BENCH_REFRESH_TOKEN\" | \"$0\" \"$@\"";
    std::vector<std::string> args{"/usr/bin/dbus-run-session", "--", "sh", "-c", script, ZYN_SYNC_RUNNER_BINARY};
    const auto runnerArgs = bench.runnerArgs(data, local, {"--watch"});
    args.insert(args.end(), runnerArgs.begin(), runnerArgs.end());
    _sessionPid = test::spawnWithLog(args, data.parent_path() / (data.filename().string() + "-watch.log"));
    for (const auto giveUp = steady_clock::now() + seconds(30); steady_clock::now() < giveUp && !_runnerPid;
         std::this_thread::sleep_for(milliseconds(20)))
        _runnerPid = findRunnerPid();
}

WatchingRunner::~WatchingRunner() {
    if (_runnerPid) (void)kill(_runnerPid, SIGTERM);
    int status = 0;
    if (_sessionPid) (void)waitpid(_sessionPid, &status, 0);
}

double WatchingRunner::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(_runnerPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the program name, which may hold spaces: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14) ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long WatchingRunner::residentBytes() const {
    std::ifstream in("/proc/" + std::to_string(_runnerPid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

bool WatchingRunner::waitUntilQuiet(milliseconds quiet, seconds limit) const {
    // The sync loop's idle passes cost a little CPU: quiet is less than 20 ms of CPU over the window.
    constexpr double idleAllowance = 0.02;
    const auto giveUp = steady_clock::now() + limit;
    while (steady_clock::now() < giveUp) {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(quiet);
        if (cpuSeconds() - before <= idleAllowance) return true;
    }
    return false;
}

void makeSmallFiles(const fs::path &folder, int count, std::size_t size) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        std::string content(size, 'a' + static_cast<char>(i % 26));
        std::snprintf(content.data(), content.size(), "file %d", i);
        (void)test::writeFile(folder / name, content);
    }
}

int runProgram(const std::vector<std::string> &args, const fs::path &log) {
    std::vector<std::string> resolved = args;
    if (!resolved.front().starts_with("/")) resolved.front() = "/usr/bin/" + resolved.front();
    const int pid = test::spawnWithLog(resolved, log);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort() {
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
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
    return hex;
}

double secondsSince(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

WebDavServer::WebDavServer(const fs::path &folder, const fs::path &log) : _port(freePort()) {
    fs::create_directories(folder);
    _pid = test::spawnWithLog(
            {"/usr/bin/rclone", "serve", "webdav", folder.string(), "--addr", "127.0.0.1:" + std::to_string(_port)}, log);
    _ready = waitForPort(_port, seconds(30));
}

WebDavServer::~WebDavServer() {
    stopAndReap(_pid, SIGTERM);
}

} // namespace ZYN::bench
