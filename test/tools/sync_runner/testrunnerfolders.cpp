// Where a runner may sync and who else may: its own folders stay out of the sync, and a folder takes one runner.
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

constexpr const char *dataLock = ".zyndro-data.lock";
constexpr const char *syncLock = ".zyndro-sync.lock";

// The process id a runner wrote in its data folder's lock file; 0 until it has.
int lockHolder(const std::filesystem::path &data) {
    std::istringstream text(readFile(data / dataLock));
    int pid = 0;
    text >> pid;
    return pid;
}

bool waitFor(const std::function<bool()> &done, int limitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class RunnerFoldersTest : public testing::Test {
    protected:
        TempDir _dir;
        std::filesystem::path _data = _dir.path() / "data";
        std::filesystem::path _local = _dir.path() / "sync";
        RunnerProcess _runner{_dir.path() / "run"};
};

TEST_F(RunnerFoldersTest, ASyncFolderHoldingOrInsideTheRunnersOwnFoldersIsRefusedBeforeAnythingIsMade) {
    const auto home = _dir.path() / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_symlink(home, _dir.path() / "home-link");
    const struct {
            std::string name;
            std::filesystem::path data;
            std::filesystem::path local;
            std::optional<std::string> dataHome; // XDG_DATA_HOME, where the keyring lives
            std::string message;
    } cases[] = {
            {"holds the data folder", home / "runner", home, std::nullopt, "holds the data folder " + (home / "runner").string()},
            {"is the data folder", home / "runner", home / "runner", std::nullopt, "holds the data folder"},
            {"inside the data folder", home / "runner", home / "runner" / "sync", std::nullopt, "lies inside the data folder"},
            {"another name of a folder that holds the data", home / "runner", _dir.path() / "home-link", std::nullopt,
             "holds the data folder"},
            {"holds the keyring", _dir.path() / "data", home, (home / "xdg").string(), "holds the keyring"},
    };
    for (const auto &c : cases) {
        _runner.setEnv("XDG_DATA_HOME", c.dataHome);
        const RunnerRun run = _runner.run({"--data", c.data.string(), "--local", c.local.string(), "--drive-id", "1", "--user-id",
                                           "2", "--refresh-token", "-", "--until-idle"},
                                          "token\n");
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(c.data)) << c.name;
    }
    // Beside it, with a name that only starts the same, is no nesting: the run goes on to the token store.
    _runner.setEnv("XDG_DATA_HOME", std::nullopt);
    _runner.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const RunnerRun run = _runner.run({"--data", (home / "runner").string(), "--local", (home / "runner2").string(), "--drive-id",
                                       "1", "--user-id", "2", "--refresh-token", "-", "--until-idle"},
                                      "token\n");
    EXPECT_NE(run.err.find("no Secret Service"), std::string::npos) << run.err;
}

TEST_F(RunnerFoldersTest, ASecondRunnerOnTheSameFolderIsRefusedUntilTheFirstDiesEvenByKill) {
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    (void)emulator.admin("POST", "/admin/items",
                         "{\"parent_id\":" + std::to_string(account.rootId) +
                                 ",\"name\":\"before.txt\",\"type\":\"file\",\"content\":\"x\"}");
    RunnerProcess first(_dir.path() / "first");
    first.startWithSecretService(runnerArgs(_data, _local, account, {"--watch"}), account.refreshToken + "\n");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(_local / "before.txt"); }, 90)) << first.errSoFar();
    const int pid = lockHolder(_data);
    ASSERT_GT(pid, 0);

    // Another data folder on the same sync folder, and the same data folder on another sync folder.
    const auto otherData = _dir.path() / "other-data";
    const auto otherLocal = _dir.path() / "other-sync";
    const struct {
            std::filesystem::path data;
            std::filesystem::path local;
            std::string message;
    } cases[] = {
            {otherData, _local,
             "the sync folder " + _local.string() + " is in use by process " + std::to_string(pid) + " (data folder " +
                     _data.string() + ")"},
            {_data, otherLocal,
             "the data folder " + _data.string() + " is in use by process " + std::to_string(pid) + " (syncing " +
                     _local.string() + ")"},
    };
    for (const auto &c : cases) {
        const RunnerRun run = _runner.run(runnerArgs(c.data, c.local, account, {"--until-idle"}), account.refreshToken + "\n");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    // Killed without a chance to clean up: the kernel frees the locks, and the files stay.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    (void)first.finish(60);
    const RunnerRun again = _runner.runWithSecretService(
            runnerArgs(otherData, _local, account, {"--until-idle", "--timeout", "60"}), account.refreshToken + "\n");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(std::filesystem::exists(_data / dataLock));
    EXPECT_TRUE(std::filesystem::exists(_local / syncLock));
    // The lock file in the sync folder is no file of the user's: it never reaches the drive.
    const std::string tree = emulator.admin("GET", "/admin/drives/" + std::to_string(account.driveId) + "/tree").toString();
    EXPECT_NE(tree.find("before.txt"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(syncLock), std::string::npos) << tree;
}

} // namespace
} // namespace ZYN::test
