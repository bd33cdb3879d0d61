/*
 * Checks SyncFolderGuard, which guards where a sync folder may lie and which folders are in use.
 * nestingProblem refuses a sync folder that contains one of the program's own folders, or that
 * lies inside one flagged to refuse it. It returns a message or nothing. claimDataFolder and
 * claimSyncFolder lock a folder, so another guard is refused with a message naming the holding
 * process. The lock ends when its guard is destroyed or its process dies.
 */
#include "libcommonserver/io/syncfolderguard.h"

#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZYN {
namespace {

using test::TempDir;

TEST(SyncFolderGuardTest, ASyncFolderMayNeitherHoldTheProgramsFoldersNorSitInTheDataFolder) {
    TempDir dir;
    const auto data = dir.path() / "home" / "data";
    const auto keyring = dir.path() / "share" / "keyrings";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(keyring);
    std::filesystem::create_symlink(dir.path() / "home", dir.path() / "alias");
    // Each own folder has a path, a label that appears in refusals, and a flag. Only the data
    // folder, with true, refuses sync folders inside it.
    const std::vector<SyncFolderGuard::OwnFolder> folders{{data, "the data folder", true}, {keyring, "the keyring", false}};
    // problem is a substring expected in the refusal; nullopt means the folder is allowed.
    const struct {
            std::filesystem::path sync;
            std::optional<std::string> problem; // a part of the refusal
    } cases[] = {
            {dir.path() / "home", "holds the data folder"},
            {dir.path() / "alias", "holds the data folder"}, // another name of the same folder
            {dir.path() / "alias" / "data" / "sub", "lies inside the data folder"},
            {data, "holds the data folder"},
            {data / "not-yet" / "made", "lies inside the data folder"},
            {dir.path() / "share", "holds the keyring"},
            {keyring / "sub", std::nullopt}, // only the data folder refuses a sync inside it
            {dir.path() / "home" / "dat", std::nullopt},
            {dir.path() / "home" / "data2", std::nullopt},
            {dir.path() / "elsewhere", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto problem = SyncFolderGuard::nestingProblem(c.sync, folders);
        // On a mismatch the message, if any, is printed.
        ASSERT_EQ(problem.has_value(), c.problem.has_value()) << c.sync << ": " << problem.value_or("");
        if (problem) {
            EXPECT_NE(problem->find(*c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(SyncFolderGuardTest, AClaimedFolderIsRefusedToAnotherWithItsHolderUntilReleased) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto sync = dir.path() / "sync";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(sync);
    std::string error;
    {
        SyncFolderGuard first;
        ASSERT_TRUE(first.claimDataFolder(data, sync, error)) << error;
        ASSERT_TRUE(first.claimSyncFolder(sync, data, error)) << error;
        SyncFolderGuard second;
        EXPECT_FALSE(second.claimDataFolder(data, dir.path() / "other", error));
        // The refusal names this process's pid and the folder the holder paired with the claimed
        // one.
        EXPECT_EQ(error, "the data folder " + data.string() + " is in use by process " + std::to_string(getpid()) + " (syncing " +
                                 sync.string() + ")");
        EXPECT_FALSE(second.claimSyncFolder(sync, dir.path() / "other", error));
        EXPECT_EQ(error, "the sync folder " + sync.string() + " is in use by process " + std::to_string(getpid()) +
                                 " (data folder " + data.string() + ")");
    }
    // Released with its holder; the files stay.
    SyncFolderGuard third;
    EXPECT_TRUE(third.claimDataFolder(data, sync, error)) << error;
    EXPECT_TRUE(third.claimSyncFolder(sync, data, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(data / SyncFolderGuard::dataLockName));
    EXPECT_TRUE(std::filesystem::exists(sync / SyncFolderGuard::syncLockName));
}

TEST(SyncFolderGuardTest, AHolderKilledOutrightLeavesNoStaleLock) {
    TempDir dir;
    const auto sync = dir.path() / "sync";
    std::filesystem::create_directories(sync);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child claims the sync folder and reports 'y' or 'n' through the pipe. It then pauses
    // until killed, so the lock stays held by a live process while the parent checks.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No gtest in the child: it claims, says so and waits to be killed.
        SyncFolderGuard guard;
        std::string childError;
        const char done = guard.claimSyncFolder(sync, dir.path() / "data", childError) ? 'y' : 'n';
        (void)!write(ready[1], &done, 1);
        while (true) pause();
    }
    // The parent closes its copy of the write end, then blocks on one byte, so it goes on only
    // after the child has claimed.
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    ASSERT_EQ(done, 'y');

    SyncFolderGuard guard;
    std::string error;
    // While the child lives, the refusal must name the child's pid.
    EXPECT_FALSE(guard.claimSyncFolder(sync, dir.path() / "data", error));
    EXPECT_NE(error.find("process " + std::to_string(child)), std::string::npos) << error;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // After SIGKILL and reaping, a claim must succeed, so the lock did not outlive the process.
    EXPECT_TRUE(guard.claimSyncFolder(sync, dir.path() / "data", error)) << error;
}

} // namespace
} // namespace ZYN
