/*
 * Exercises the local move and directory-creation jobs against real files in a fresh temporary
 * directory per case. Table-driven cases run one LocalMoveJob each and check the returned ExitInfo
 * and the file contents left behind, so a refused move must leave both origin and destination
 * untouched. RacedMoveJob hooks canRun to put an item at the destination just after the job's own
 * check has passed, and the test expects a refusal that keeps that item. Further tests cover a
 * read-only destination folder, and LocalCreateDirJob's reported inode, times and refusals.
 */
#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/jobs/local/localcreatedirjob.h"
#include "libsyncengine/jobs/local/localmovejob.h"

#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

namespace ZYN::test {

namespace {

std::string content(const SyncPath &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is flushed and closed at the end of the statement, so the text is on disk
// before the job runs.
void write(const SyncPath &path, const std::string &text) {
    std::ofstream(path) << text;
}

} // namespace

TEST(LocalMoveJobTest, MovesAndRefusals) {
    struct Case {
            const char *name;
            const char *origin;
            const char *destination;
            // When true, a distinct file holding "other" is written at the destination before the
            // move, so an overwrite would show in its content.
            bool destinationTaken;
            ExitInfo expected;
    };
    // With a free destination, a rename that changes only letter case or the decomposed/composed
    // form must succeed. When a separate item already holds that name, the move must fail with
    // FileExists.
    const Case cases[] = {
            {"move into a folder", "a.txt", "sub/b.txt", false, ExitInfo(ExitCode::Ok)},
            {"letter case only", "a.txt", "A.txt", false, ExitInfo(ExitCode::Ok)},
            {"decomposed to composed", "e\xCC\x81.txt", "\xC3\xA9.txt", false, ExitInfo(ExitCode::Ok)},
            {"onto another item", "a.txt", "b.txt", true, ExitInfo(ExitCode::DataError, ExitCause::FileExists)},
            // On a case-sensitive file system A.txt is another file: a rename would overwrite it.
            {"onto another item differing in case", "a.txt", "A.txt", true, ExitInfo(ExitCode::DataError, ExitCause::FileExists)},
            {"onto another item differing in form", "e\xCC\x81.txt", "\xC3\xA9.txt", true,
             ExitInfo(ExitCode::DataError, ExitCause::FileExists)},
            {"origin gone", "", "b.txt", false, ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Made in every case so that the "move into a folder" destination has an existing parent.
        std::filesystem::create_directory(dir.path() / "sub");
        // An empty origin creates no file, so the job points at missing.txt, which is never
        // written, and InvalidDestination is expected.
        const SyncPath origin = dir.path() / (*c.origin ? c.origin : "missing.txt");
        const SyncPath destination = dir.path() / c.destination;
        if (*c.origin) write(origin, "origin");
        if (c.destinationTaken) write(destination, "other");

        LocalMoveJob job(origin, destination);
        EXPECT_EQ(job.runSynchronously(), c.expected);
        // "origin gone" is refused without a taken destination, so for it only the returned
        // ExitInfo is checked.
        if (c.expected.code() == ExitCode::Ok) {
            EXPECT_EQ(content(destination), "origin");
            EXPECT_FALSE(std::filesystem::exists(origin));
        } else if (c.destinationTaken) {
            EXPECT_EQ(content(destination), "other");
            EXPECT_EQ(content(origin), "origin");
        }
    }
}

namespace {

// A move whose destination is taken by someone else once the job has found it free.
class RacedMoveJob : public LocalMoveJob {
    public:
        RacedMoveJob(const SyncPath &origin, const SyncPath &destination, std::function<void()> meanwhile) :
            LocalMoveJob(origin, destination), _meanwhile(std::move(meanwhile)) {}
        // The base check runs first and the callback fires only when it passed, so the item
        // appears in the window between the check and the actual move.
        ExitInfo canRun() override {
            const ExitInfo result = LocalMoveJob::canRun();
            if (result) _meanwhile();
            return result;
        }

    private:
        std::function<void()> _meanwhile;
};

} // namespace

TEST(LocalMoveJobTest, AnItemAppearingAtTheDestinationAfterTheCheckIsKept) {
    struct Case {
            const char *name;
            bool originIsFolder;
            bool appearingIsFolder;
    };
    // In the folder case the appearing directory is empty; POSIX rename may replace an empty
    // directory, and this case checks that the job still refuses.
    const Case cases[] = {
            {"a file onto a file", false, false},
            {"a folder onto an empty folder", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const SyncPath origin = dir.path() / "origin";
        const SyncPath destination = dir.path() / "destination";
        if (c.originIsFolder) {
            std::filesystem::create_directory(origin);
            write(origin / "inner", "origin");
        } else {
            write(origin, "origin");
        }
        // Captures c and destination by reference; this is only valid because the callback runs
        // inside runSynchronously while both are in scope.
        RacedMoveJob job(origin, destination, [&] {
            if (c.appearingIsFolder) {
                std::filesystem::create_directory(destination);
            } else {
                write(destination, "appeared");
            }
        });
        EXPECT_EQ(job.runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
        if (c.appearingIsFolder) {
            EXPECT_TRUE(std::filesystem::is_directory(destination));
            EXPECT_TRUE(std::filesystem::is_empty(destination));
        } else {
            EXPECT_EQ(content(destination), "appeared");
        }
        EXPECT_EQ(content(c.originIsFolder ? origin / "inner" : origin), "origin");
    }
}

TEST(LocalMoveJobTest, ReadOnlyDestinationFolderIsGrantedAndRestored) {
    TempDir dir;
    const SyncPath folder = dir.path() / "locked";
    std::filesystem::create_directory(folder);
    write(dir.path() / "a.txt", "x");
    // Only read and execute are left for the owner, so the folder can be listed and entered but no
    // entry can be created in it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    LocalMoveJob job(dir.path() / "a.txt", folder / "a.txt");
    ExitInfo result;
    ASSERT_TRUE(runWithoutAccessOverride([&] { result = job.runSynchronously(); }));
    EXPECT_EQ(result, ExitInfo(ExitCode::Ok));
    EXPECT_TRUE(std::filesystem::exists(folder / "a.txt"));
    // The write bit is cleared again after the move, which shows the job restored the folder's
    // original permissions.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::owner_write, std::filesystem::perms::none);
    // Gives write access back so that TempDir can remove the folder.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

TEST(LocalCreateDirJobTest, CreatesAndReportsTheDirectory) {
    TempDir dir;
    const SyncPath path = dir.path() / "new";
    LocalCreateDirJob job(path, true);
    ASSERT_EQ(job.runSynchronously(), ExitInfo(ExitCode::Ok));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The node id is expected as the decimal inode number, for example inode 4711 gives "4711".
    EXPECT_EQ(job.localNodeId(), std::to_string(st.st_ino));
    EXPECT_EQ(job.modtime(), st.st_mtim.tv_sec);
    EXPECT_GT(job.creationTime(), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u); // read-only asked
    // Restored so that TempDir can delete the directory.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(LocalCreateDirJobTest, Refusals) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "exists");
    LocalCreateDirJob exists(dir.path() / "exists", false);
    EXPECT_EQ(exists.runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
    LocalCreateDirJob bypassed(dir.path() / "exists", false);
    // With the existence check bypassed, creation is attempted on an existing path, and the
    // failure comes back as SystemError with an Unknown cause instead of FileExists.
    bypassed.setBypassCheck(true);
    EXPECT_EQ(bypassed.runSynchronously(), ExitInfo(ExitCode::SystemError, ExitCause::Unknown));
    LocalCreateDirJob noParent(dir.path() / "missing" / "new", false);
    // Only failure is checked, not its cause; the missing parent must not be created, so the job
    // does not create directories recursively.
    EXPECT_FALSE(noParent.runSynchronously());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

} // namespace ZYN::test
