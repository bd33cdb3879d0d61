// End to end: a sync that paused itself (the service out of reach, the sync folder gone) resumes by itself once the
// cause is gone, and only then; nobody calls unpause here.
#include "e2eharness.h"
#include "libparms/db/uploadsessiontoken.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessioncanceljob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionstartjob.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

// A synced folder and a file on each side, the first sync done.
void syncFirstItems(EndToEndSync &sync) {
    std::filesystem::create_directory(sync.localRoot() / "d");
    localFile(sync, "d/a.txt");
    sync.addRemote("", "r.txt", false);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
}

// Checked before whether the sync went on as it should, so that a guard that gives way reports the loss itself
// (the status waits would hide it behind a time-out).
void expectNothingLost(EndToEndSync &sync, const TreeState &before) {
    EXPECT_EQ(sync.emulator().requestCount("delete"), 0);
    const TreeState remote = sync.remoteTree();
    for (const auto &[path, state] : before) EXPECT_TRUE(remote.count(path)) << path << " is gone from the service";
}

void expectConverged(EndToEndSync &sync, const std::vector<std::string> &mustHold) {
    const TreeState local = sync.localTree();
    EXPECT_EQ(local, sync.remoteTree()) << local;
    for (const auto &path : mustHold) EXPECT_TRUE(local.count(path)) << path;
    sync.expectDatabaseMatches(local);
}

TEST(EndToEndPause, TheServiceOutOfReachForAWhile) {
    EndToEndSync sync;
    syncFirstItems(sync);

    sync.emulator().stopServing(); // connections are refused
    localFile(sync, "made-offline.txt");
    ASSERT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); })) << "the sync did not pause";
    EXPECT_TRUE(sync.syncPal().isRunning());

    sync.emulator().serveAgain();
    sync.addRemote("", "made-remotely.txt", false);
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync did not resume, status " << static_cast<int>(sync.syncPal().status());
    expectConverged(sync, {"d/a.txt", "r.txt", "made-offline.txt", "made-remotely.txt"});
}

// An upload session the pause left open on the service is cancelled when the sync resumes by itself, as it is when a
// resume is asked from outside.
TEST(EndToEndPause, AnUploadSessionLeftOpenIsCancelledWhenTheSyncResumesByItself) {
    EndToEndSync sync;
    syncFirstItems(sync);
    const int driveDbId = sync.syncPal().driveDbId();
    const auto start =
            std::make_shared<UploadSessionStartJob>(UploadSessionType::Drive, driveDbId, "left.bin", 3, sync.rootId(), 1);
    ASSERT_EQ(start->runSynchronously(), ExitInfo(ExitCode::Ok));
    const std::string token = start->jsonRes()->getObject("data")->getValue<std::string>("token");

    sync.emulator().stopServing();
    localFile(sync, "made-offline.txt");
    ASSERT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); })) << "the sync did not pause";
    // What an upload interrupted by the pause leaves behind.
    int64_t tokenDbId = 0;
    ASSERT_TRUE(sync.syncPal().syncDb()->insertUploadSessionToken(UploadSessionToken(token), tokenDbId));

    sync.emulator().serveAgain();
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync did not resume, status " << static_cast<int>(sync.syncPal().status());
    std::vector<UploadSessionToken> tokens;
    ASSERT_TRUE(sync.syncPal().syncDb()->selectAllUploadSessionTokens(tokens));
    EXPECT_TRUE(tokens.empty());
    // Gone from the service: cancelling it again is refused.
    const auto again = std::make_shared<UploadSessionCancelJob>(UploadSessionType::Drive, driveDbId, SyncPath(), token);
    EXPECT_EQ(again->runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::Unknown));
    expectConverged(sync, {"d/a.txt", "r.txt", "made-offline.txt"});
}

// The folder moved away and back is the same folder (same inode, device and birth time): the sync goes on, with
// what changed on both sides meanwhile.
TEST(EndToEndPause, TheSyncFolderMovedAwayAndBack) {
    EndToEndSync sync;
    syncFirstItems(sync);
    const TreeState before = sync.remoteTree();
    const SyncPath away = sync.localRoot().parent_path() / "away";

    std::filesystem::rename(sync.localRoot(), away);
    EXPECT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); })) << "the sync did not pause";
    EXPECT_TRUE(writeFile(away / "made-away.txt", "away"));
    sync.addRemote("", "made-remotely.txt", false);
    std::filesystem::rename(away, sync.localRoot());

    const bool resumed = sync.runUntilIdle();
    expectNothingLost(sync, before);
    EXPECT_TRUE(resumed) << "the sync did not resume, status " << static_cast<int>(sync.syncPal().status());
    expectConverged(sync, {"d/a.txt", "r.txt", "made-away.txt", "made-remotely.txt"});
}

// A copy put in its place holds every synced item at its path: the sync database takes the copy's ids and the sync
// goes on with the copy.
TEST(EndToEndPause, ACopyInPlaceOfTheSyncFolder) {
    EndToEndSync sync;
    syncFirstItems(sync);
    const TreeState before = sync.remoteTree();
    const SyncPath copy = sync.localRoot().parent_path() / "copy";
    std::filesystem::copy(sync.localRoot(), copy, std::filesystem::copy_options::recursive);

    std::filesystem::remove_all(sync.localRoot());
    EXPECT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); })) << "the sync did not pause";
    std::filesystem::rename(copy, sync.localRoot());

    const bool resumed = sync.runUntilIdle();
    expectNothingLost(sync, before);
    EXPECT_TRUE(resumed) << "the sync did not go on, status " << static_cast<int>(sync.syncPal().status());
    expectConverged(sync, {"d/a.txt", "r.txt"});
}

// Another folder put in its place is not the synced one: the sync stops and says why, and deletes nothing.
TEST(EndToEndPause, AnotherFolderInPlaceOfTheSyncFolder) {
    EndToEndSync sync;
    syncFirstItems(sync);
    const TreeState before = sync.remoteTree();

    std::filesystem::remove_all(sync.localRoot());
    EXPECT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); })) << "the sync did not pause";
    std::filesystem::create_directory(sync.localRoot());

    const bool stopped = waitFor([&sync] { return sync.syncPal().status() == SyncStatus::Error; });
    expectNothingLost(sync, before);
    EXPECT_EQ(sync.remoteTree(), before);
    EXPECT_TRUE(sync.localTree().empty());
    EXPECT_TRUE(stopped) << "status " << static_cast<int>(sync.syncPal().status());
    bool causeGiven = false;
    for (const Error &error : sync.errors()) causeGiven |= error.exitCause() == ExitCause::SyncDirChanged;
    EXPECT_TRUE(causeGiven);
}

} // namespace
} // namespace ZYN::test
