/*
 * Checks which leftover download files the cache clean-up removes and how those files are named.
 * FileMakingProcess forks a child that creates a DownloadTmpFile and sends its path back through
 * one pipe. The child then either kills itself with SIGKILL at once, or blocks reading a second
 * pipe until the parent object is destroyed, which keeps its file alive. The first test mixes such
 * files with ones created, held or released in this process and with hand-written files. It then
 * expects removeLeftovers to delete exactly two of them and leave every other file in place.
 */
#include "libsyncengine/jobs/network/zyndro_api/downloadtmpfile.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ZYN::test {
namespace {

namespace fs = std::filesystem;

// A process of its own that makes a download file the way a job does and tells its path; it is then killed with
// SIGKILL (nothing of it runs after that), or stays alive holding the file until the object goes.
class FileMakingProcess {
    public:
        enum class End { Killed, StaysAlive };

        FileMakingProcess(const fs::path &folder, const fs::path &syncRoot, End end) {
            int toParent[2];
            int toChild[2];
            // If either pipe cannot be made, no child exists: _pid stays 0 and path() stays empty,
            // so the destructor and reap do nothing.
            if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
            _pid = fork();
            if (_pid == 0) {
                close(toParent[0]);
                close(toChild[1]);
                DownloadTmpFile file;
                IoError ioError = IoError::Success;
                // An empty string is sent when creation fails, so the parent then sees an empty
                // path().
                const std::string path = file.create(folder, syncRoot, ioError) ? file.path().native() : std::string();
                (void)!write(toParent[1], path.data(), path.size());
                close(toParent[1]);
                // SIGKILL ends the child at once, so no clean-up code runs in it, including the
                // file object's destructor, and the file is left as a crashed job would leave it.
                if (end == End::Killed) raise(SIGKILL);
                char byte = 0;
                (void)!read(toChild[0], &byte, 1); // until the parent closes its end
                // _exit ends the child without unwinding its stack or running the exit handlers of
                // the test framework it inherited through fork.
                _exit(0);
            }
            // The parent closes the ends it does not use; otherwise its own open write end would
            // keep the read loop below from ever seeing end-of-file.
            close(toParent[1]);
            close(toChild[0]);
            _release = toChild[1];
            char buffer[4096];
            ssize_t count = 0;
            while ((count = read(toParent[0], buffer, sizeof(buffer))) > 0) _path.append(buffer, static_cast<size_t>(count));
            close(toParent[0]);
            // Waits for the killed child here, so it is fully gone and not a zombie before the
            // test looks at its file.
            if (end == End::Killed) reap();
        }
        ~FileMakingProcess() {
            // The release end must be closed before waiting; otherwise a StaysAlive child would
            // still block in read and waitpid would never return.
            if (_release >= 0) close(_release);
            reap();
        }

        const std::string &path() const { return _path; }

    private:
        void reap() {
            // Setting _pid to 0 makes a second call a no-op, which happens for a killed child that
            // was already reaped in the constructor.
            if (_pid > 0) (void)waitpid(_pid, nullptr, 0);
            _pid = 0;
        }

        pid_t _pid = 0;
        // Write end of the pipe the StaysAlive child waits on; -1 when no pipe was made.
        int _release = -1;
        std::string _path;
};

TEST(DownloadTmpFileTest, OnlyTheFilesOfTheSyncThatNobodyCanOwnAreRemoved) {
    TempDir cache;
    TempDir syncs;
    const fs::path syncRoot = syncs.path() / "mine";
    const fs::path otherSyncRoot = syncs.path() / "other";

    FileMakingProcess killed(cache.path(), syncRoot, FileMakingProcess::End::Killed);
    FileMakingProcess killedOtherSync(cache.path(), otherSyncRoot, FileMakingProcess::End::Killed);
    // This object lives to the end of the test, so its child keeps holding its file while the
    // clean-up runs.
    FileMakingProcess running(cache.path(), syncRoot, FileMakingProcess::End::StaysAlive);
    DownloadTmpFile heldHere;
    IoError ioError = IoError::Success;
    ASSERT_TRUE(heldHere.create(cache.path(), syncRoot, ioError));
    DownloadTmpFile releasedHere; // a job of an earlier run of the sync in this process, gone without clean-up
    ASSERT_TRUE(releasedHere.create(cache.path(), syncRoot, ioError));
    const fs::path releasedPath = releasedHere.path();
    // The file stays on disk after release and is expected to be removed even though this process
    // is still running.
    releasedHere.release();
    // Named for a process that runs (the parent of this one) but never locked: its process may be creating it.
    const fs::path unlockedOfLiveProcess =
            cache.path() / (DownloadTmpFile::namePrefix(syncRoot) + std::to_string(getppid()) + "-abcdefghij");
    const fs::path foreign[] = {cache.path() / "zyndro_abcdefghij", cache.path() / "notes.txt",
                                cache.path() / (DownloadTmpFile::namePrefix(syncRoot) + "x-abcdefghij")};
    // Writes one byte to each so that they exist; none of them is ever created through
    // DownloadTmpFile.
    for (const auto &path : {unlockedOfLiveProcess, foreign[0], foreign[1], foreign[2]}) std::ofstream(path) << "x";

    struct Case {
            const char *what;
            fs::path path;
            bool removed;
    };
    const Case cases[] = {{"killed process, this sync", killed.path(), true},
                          {"killed process, other sync", killedOtherSync.path(), false},
                          {"running process", running.path(), false},
                          {"held by this process", heldHere.path(), false},
                          {"released by this process", releasedPath, true},
                          {"live process, not yet locked", unlockedOfLiveProcess, false},
                          {"old-style name", foreign[0], false},
                          {"other file", foreign[1], false},
                          {"no process id", foreign[2], false}};
    // Ensures each file exists beforehand, so a "kept" result can only come from the clean-up
    // leaving the file in place.
    for (const auto &c : cases) ASSERT_TRUE(fs::exists(c.path)) << c.what;

    // The expected 2 are the killed process's file of this sync and the released file; the other
    // seven must stay.
    EXPECT_EQ(DownloadTmpFile::removeLeftovers(cache.path(), syncRoot), 2);
    for (const auto &c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.what;
}

TEST(DownloadTmpFileTest, NamesTellTheSyncsApartAndNeverRepeat) {
    TempDir cache;
    DownloadTmpFile first;
    DownloadTmpFile second;
    IoError ioError = IoError::Success;
    ASSERT_TRUE(first.create(cache.path(), "/a/sync", ioError));
    ASSERT_TRUE(second.create(cache.path(), "/a/sync", ioError));
    EXPECT_NE(first.path(), second.path());
    // rfind with position 0 is true only when the file name starts with the sync's prefix.
    EXPECT_EQ(first.path().filename().native().rfind(DownloadTmpFile::namePrefix("/a/sync"), 0), 0u);
    // "/a/sync" is a leading part of "/a/sync2", yet the prefixes must still differ.
    EXPECT_NE(DownloadTmpFile::namePrefix("/a/sync"), DownloadTmpFile::namePrefix("/a/sync2"));
    // A missing folder is reported, never created.
    DownloadTmpFile missing;
    // The "gone" folder never exists under the cache folder, so creation must fail.
    EXPECT_FALSE(missing.create(cache.path() / "gone", "/a/sync", ioError));
    EXPECT_EQ(ioError, IoError::NoSuchFileOrDirectory);
    EXPECT_TRUE(missing.path().empty());
}

} // namespace
} // namespace ZYN::test
