// A watched sync as its user sees it on standard error: what stops it, and a service that goes away for a while.
#include "runnerprocess.h"

#include "libsyncengine/support/emulator.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace ZYN::test {
namespace {

// The runner's own lines (the session's bus may add its own).
std::vector<std::string> runnerLines(const std::string &err) {
    std::vector<std::string> lines;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("zyndro_sync_runner:", 0) == 0) lines.push_back(line);
    }
    return lines;
}

int countOf(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &line) { return line.find(part) != std::string::npos; }));
}

bool waitForFile(const std::filesystem::path &path, int limitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class RunnerWatchTest : public testing::Test {
    protected:
        void SetUp() override {
            if (!RunnerProcess::secretServiceAvailable())
                GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
        }

        void addRemoteFile(const std::string &name) {
            (void)_emulator.admin("POST", "/admin/items",
                                  "{\"parent_id\":" + std::to_string(_account.rootId) + ",\"name\":\"" + name +
                                          "\",\"type\":\"file\",\"content\":\"x\"}");
        }

        // The runner's own process id, from the lock file of its data folder.
        int runnerPid() const {
            std::istringstream text(readFile(_data / ".zyndro-data.lock"));
            int pid = 0;
            text >> pid;
            return pid;
        }

        TempDir _dir;
        std::filesystem::path _data = _dir.path() / "data";
        std::filesystem::path _local = _dir.path() / "sync";
        RunnerProcess _runner{_dir.path() / "run"};
        Emulator _emulator;
        EmulatorAccount _account = _emulator.setupAccount();
};

TEST_F(RunnerWatchTest, ANearlyFullDiskStopsTheSyncWithOneLineThatSaysSo) {
    addRemoteFile("wanted.txt");
    // The disk as the downloads see it: far less free than the reserve the sync keeps.
    _runner.useProgram(ZYN_SYNC_RUNNER_TESTHOOKS_BINARY);
    _runner.setEnv("ZYN_TEST_FREE_BYTES", "4096");
    const RunnerRun run =
            _runner.runWithSecretService(runnerArgs(_data, _local, _account, {"--watch"}), _account.refreshToken + "\n", 90);

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(runnerLines(run.err),
              std::vector<std::string>{"zyndro_sync_runner: the sync stopped: the local disk is nearly full (the sync keeps "
                                       "some space free); free some space and start it again"})
            << run.err;
    EXPECT_FALSE(std::filesystem::exists(_local / "wanted.txt"));
}

TEST_F(RunnerWatchTest, AServiceOutOfReachIsToldOnceWhenItGoesAndOnceWhenItComesBack) {
    addRemoteFile("before.txt");
    _runner.startWithSecretService(runnerArgs(_data, _local, _account, {"--watch"}), _account.refreshToken + "\n");
    ASSERT_TRUE(waitForFile(_local / "before.txt", 90)) << _runner.errSoFar();

    _emulator.stopServing();
    const bool lost = _runner.waitForErr("the service cannot be reached", 60);
    // Retries while it is away must not add lines: let a few of them pass.
    std::this_thread::sleep_for(std::chrono::seconds(lost ? 8 : 0));
    _emulator.serveAgain();
    addRemoteFile("after.txt");
    const bool back = lost && _runner.waitForErr("the service answers again", 120);
    const bool synced = back && waitForFile(_local / "after.txt", 90);
    if (const int pid = runnerPid(); pid > 0) (void)kill(pid, SIGTERM);
    const RunnerRun run = _runner.finish(60);

    EXPECT_TRUE(lost) << run.err;
    EXPECT_TRUE(back) << run.err;
    EXPECT_TRUE(synced) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = runnerLines(run.err);
    EXPECT_EQ(countOf(lines, "the service cannot be reached"), 1) << run.err;
    EXPECT_EQ(countOf(lines, "the service answers again"), 1) << run.err;
    EXPECT_EQ(lines.size(), 3u) << run.err; // and the stop on the signal
}

} // namespace
} // namespace ZYN::test
