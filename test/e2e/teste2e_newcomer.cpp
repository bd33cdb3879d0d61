// End to end: a sync folder that cannot be written says why and is not hammered; downloads left by a killed run go at
// the next start; a file still being written goes up once it is whole.
#include "e2eharness.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadtmpfile.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ZYN::test {
namespace {

namespace fs = std::filesystem;

int recordsFor(const EndToEndSync &sync, const std::string &path, ExitCause cause) {
    int count = 0;
    for (const Error &error : sync.errors())
        if (error.path() == SyncPath(path) && error.exitCause() == cause) ++count;
    return count;
}

// The download file that a process killed with SIGKILL mid-download leaves behind; its path.
std::string downloadOfAKilledProcess(const fs::path &cache, const fs::path &syncRoot) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        DownloadTmpFile file;
        IoError ioError = IoError::Success;
        if (file.create(cache, syncRoot, ioError)) {
            std::ofstream(file.path()) << "half a download";
            (void)!write(channel[1], file.path().c_str(), file.path().native().size());
        }
        close(channel[1]);
        raise(SIGKILL);
    }
    close(channel[1]);
    std::string path;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(channel[0], buffer, sizeof(buffer))) > 0) path.append(buffer, static_cast<size_t>(count));
    close(channel[0]);
    (void)waitpid(pid, nullptr, 0);
    return path;
}

// The sync runs without the rights that let root write anywhere, in a folder of another user that it may read only.
TEST(EndToEndNewcomer, AFolderThatCannotBeWrittenSaysSoAndIsNotTriedAtEachCycle) {
    if (getuid() != 0) GTEST_SKIP() << "handing the sync folder to another user needs root";
    EndToEndSync sync;
    sync.addRemote("", "r.txt", false);
    sync.addRemote("", "d", true);
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(sync.localRoot().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(sync.localRoot().c_str(), 0755), 0);

    ASSERT_TRUE(runWithoutAccessOverride([&sync] { sync.start(); }));
    ASSERT_TRUE(sync.runUntilIdle());
    EXPECT_EQ(recordsFor(sync, "r.txt", ExitCause::FolderNotWritable), 1);
    EXPECT_EQ(recordsFor(sync, "d", ExitCause::FolderNotWritable), 1);
    EXPECT_EQ(recordsFor(sync, "r.txt", ExitCause::FileAccessError), 0);

    // Another cycle passes them by: they are tried again only once their delay is over.
    sync.addRemote("", "later.txt", false);
    ASSERT_TRUE(sync.runUntilIdle());
    EXPECT_EQ(recordsFor(sync, "later.txt", ExitCause::FolderNotWritable), 1);
    EXPECT_EQ(recordsFor(sync, "r.txt", ExitCause::FolderNotWritable), 1);
    EXPECT_TRUE(sync.localTree().empty()) << sync.localTree();
}

TEST(EndToEndNewcomer, AStartRemovesTheDownloadsItsKilledRunsLeftAndOnlyThose) {
    EndToEndSync sync;
    SyncPath cache;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(cache));
    const std::string leftover = downloadOfAKilledProcess(cache, sync.localRoot());
    const std::string otherSyncLeftover = downloadOfAKilledProcess(cache, sync.localRoot().parent_path() / "other");
    ASSERT_TRUE(fs::exists(leftover));
    ASSERT_TRUE(fs::exists(otherSyncLeftover));
    sync.addRemote("", "r.txt", false);

    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(otherSyncLeftover));
    EXPECT_EQ(sync.localTree(), sync.remoteTree());
}

// Written to for longer than the sync holds back for changing folders: the sync runs meanwhile, and the file still goes
// up once whole (twice at most).
TEST(EndToEndNewcomer, AFileStillBeingWrittenGoesUpAtMostTwice) {
    EndToEndSync sync;
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());
    sync.emulator().clearRequests();

    const fs::path path = sync.localRoot() / "growing.log";
    std::thread writer([&path] {
        const std::string line(1000, 'x');
        for (int i = 0; i < 32; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::ofstream(path, std::ios::app) << i << line << "\n";
        }
    });
    writer.join();
    ASSERT_TRUE(sync.runUntilIdle());
    EXPECT_LE(sync.emulator().requestCount("upload"), 2);
    EXPECT_EQ(sync.localTree(), sync.remoteTree());
}

} // namespace
} // namespace ZYN::test
