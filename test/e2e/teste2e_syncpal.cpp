// End to end: selective sync, exclusion templates, a first sync of files both sides already hold, downloads
// asked for outside the sync loop, and the wait for a cycle that found nothing.
#include "e2eharness.h"

#include "libcommonserver/utility/utility.h"
#include "libparms/db/exclusiontemplate.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ZYN::test {
namespace {

std::string hashOf(const std::string &content) {
    TempDir dir;
    std::string hash;
    EXPECT_TRUE(writeFile(dir.path() / "f", content));
    EXPECT_EQ(Utility::computeFileXxHash(dir.path() / "f", hash), IoError::Success);
    return hash;
}

void expectNoErrors(const EndToEndSync &sync) {
    for (const Error &error : sync.errors())
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << static_cast<int>(error.exitCode()) << " "
                      << static_cast<int>(error.cancelType()) << " " << error.path();
}

// The emulator serves no checksum in its listings: only the fetched content can show that both files are one.
TEST(EndToEndFirstSync, SameFileOnBothSidesMakesNoConflictCopy) {
    EndToEndSync sync;
    std::filesystem::create_directory(sync.localRoot() / "d");
    localFile(sync, "same.txt", "identical content");
    localFile(sync, "d/inner.txt", "inner content");
    sync.addRemote("", "same.txt", false, "identical content");
    sync.addRemote("", "d", true);
    sync.addRemote("d", "inner.txt", false, "inner content");

    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    EXPECT_EQ(local, (TreeState{{"d", {true, "", ""}},
                                {"d/inner.txt", {false, hashOf("inner content"), ""}},
                                {"same.txt", {false, hashOf("identical content"), ""}}}))
            << local;
    sync.expectDatabaseMatches(local);
    expectNoErrors(sync);
}

// Equal sizes prove nothing: two different contents of one size both survive the first sync.
TEST(EndToEndFirstSync, SameSizeOtherContentKeepsBoth) {
    EndToEndSync sync;
    localFile(sync, "a.txt", "local bytes");
    sync.addRemote("", "a.txt", false, "drive bytes");

    sync.start();
    const bool settled = sync.runUntilIdle();

    std::set<std::string> hashes;
    for (const auto &[path, item] : sync.localTree()) hashes.insert(item.hash);
    for (const auto &[path, item] : sync.remoteTree()) hashes.insert(item.hash);
    EXPECT_TRUE(hashes.count(hashOf("local bytes"))) << "local:" << sync.localTree() << "\nremote:" << sync.remoteTree();
    EXPECT_TRUE(hashes.count(hashOf("drive bytes"))) << "local:" << sync.localTree() << "\nremote:" << sync.remoteTree();
    EXPECT_TRUE(settled);
}

TEST(EndToEndSelectiveSync, FolderTakenOutKeepsUnsyncedLocalItems) {
    EndToEndSync sync;
    sync.addRemote("", "sel", true);
    sync.addRemote("sel", "kept.txt", false, "on the drive");
    sync.addRemote("sel", "edited.txt", false, "before");
    sync.addRemote("", "other.txt", false, "elsewhere");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());

    // Local changes the drive never saw, made while the sync is stopped.
    sync.syncPal().stop();
    localFile(sync, "sel/new.txt", "created locally");
    localFile(sync, "sel/edited.txt", "edited locally, longer");
    std::filesystem::create_directory(sync.localRoot() / "sel" / "newdir");
    localFile(sync, "sel/newdir/inner.txt", "inner");

    ASSERT_EQ(sync.syncPal().setSyncIdSet(SyncNodeType::BlackList, NodeSet{sync.remoteId("sel")}), ExitCode::Ok);
    ASSERT_EQ(sync.syncPal().syncListUpdated(true), ExitCode::Ok);
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(sync.localRoot() / "sel"); }));

    const SyncPath rescue = sync.localRoot() / FileRescuer::rescueFolderName;
    EXPECT_EQ(readFile(rescue / "new.txt"), "created locally");
    EXPECT_EQ(readFile(rescue / "edited.txt"), "edited locally, longer");
    EXPECT_EQ(readFile(rescue / "newdir" / "inner.txt"), "inner");
    EXPECT_FALSE(std::filesystem::exists(rescue / "kept.txt")); // the drive holds it as it was
    std::set<std::string> reported;
    for (const Error &error : sync.errors()) {
        EXPECT_EQ(error.cancelType(), CancelType::FileRescued) << error.path();
        reported.insert(error.path().generic_string());
    }
    EXPECT_EQ(reported, (std::set<std::string>{"sel/new.txt", "sel/edited.txt", "sel/newdir"}));

    sync.start();
    const bool settled = sync.runUntilIdle();
    TreeState remote = sync.remoteTree();
    EXPECT_EQ(remote["sel/kept.txt"].hash, hashOf("on the drive"));
    EXPECT_EQ(remote["sel/edited.txt"].hash, hashOf("before"));
    ASSERT_TRUE(settled);
    std::erase_if(remote, [](const auto &item) { return item.first.rfind("sel", 0) == 0; });
    const TreeState local = sync.localTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    EXPECT_TRUE(local.count(std::string(FileRescuer::rescueFolderName) + "/new.txt")) << local;
}

// Puts the user's templates in place and lets the sync apply them.
void setUserTemplates(EndToEndSync &sync, const std::vector<ExclusionTemplate> &templates) {
    const auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->update(false, templates), ExitCode::Ok);
    ASSERT_EQ(sync.syncPal().excludeListUpdated(), ExitCode::Ok);
    ASSERT_TRUE(waitFor([&] { return sync.syncPal().isRunning(); })) << "the sync was not started again";
    ASSERT_TRUE(sync.runUntilIdle());
}

TEST(EndToEndExclusion, TemplateAddedThenRemoved) {
    ExclusionTemplateCache::reset();
    EndToEndSync sync;
    localFile(sync, "keep.txt", "kept");
    localFile(sync, "notes.bak", "draft");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());
    ASSERT_TRUE(sync.remoteTree().count("notes.bak"));

    setUserTemplates(sync, {ExclusionTemplate("*.bak", false, false)});
    localFile(sync, "late.bak", "made while excluded");
    const bool settled = sync.runUntilIdle();
    const TreeState whileExcluded = sync.remoteTree();
    EXPECT_FALSE(whileExcluded.count("late.bak")) << whileExcluded;
    EXPECT_TRUE(whileExcluded.count("notes.bak")) << "an exclusion deletes nothing on the drive";
    EXPECT_EQ(readFile(sync.localRoot() / "notes.bak"), "draft") << "an exclusion deletes nothing locally";
    ASSERT_TRUE(settled);

    setUserTemplates(sync, {});
    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    EXPECT_EQ(local, (TreeState{{"keep.txt", {false, hashOf("kept"), ""}},
                                {"late.bak", {false, hashOf("made while excluded"), ""}},
                                {"notes.bak", {false, hashOf("draft"), ""}}}))
            << local;
    sync.expectDatabaseMatches(local);
    expectNoErrors(sync);
    ExclusionTemplateCache::reset();
}

// The templates that ship with the program are in force from the start: what editors, browsers and file managers
// leave beside the user's files stays on its side, in both directions, and is not deleted there.
TEST(EndToEndExclusion, ShippedTemplatesKeepTemporariesOnTheirSide) {
    EndToEndSync sync;
    const std::vector<std::string> temporaries = {"Thumbs.db",     "notes.txt.swp", "film.part",    "page.crdownload",
                                                  "~$report.docx", "draft.tmp",     "d/desktop.ini"};
    std::filesystem::create_directory(sync.localRoot() / "d");
    localFile(sync, "kept.txt", "kept");
    for (const std::string &path : temporaries) localFile(sync, path, "temporary");
    sync.addRemote("", "r.txt", false, "remote");
    sync.addRemote("", "remote.tmp", false, "remote temporary");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());

    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(remote, (TreeState{{"d", {true, "", ""}},
                                 {"kept.txt", {false, hashOf("kept"), ""}},
                                 {"r.txt", {false, hashOf("remote"), ""}},
                                 {"remote.tmp", {false, hashOf("remote temporary"), ""}}}))
            << remote;
    for (const std::string &path : temporaries) EXPECT_EQ(readFile(sync.localRoot() / path), "temporary") << path;
    EXPECT_FALSE(std::filesystem::exists(sync.localRoot() / "remote.tmp"));
    EXPECT_EQ(readFile(sync.localRoot() / "r.txt"), "remote");
    expectNoErrors(sync);
}

// An item fetched at the user's request while the sync loop does not run; one the drive no longer has is reported.
TEST(EndToEndDirectDownload, AnItemIsFetchedAtOnceAndAMissingOneIsReported) {
    EndToEndSync sync;
    const std::string fileId = sync.addRemote("", "f.txt", false, "remote content");
    const std::string goneId = sync.addRemote("", "gone.txt", false, "soon gone");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());
    sync.syncPal().stop();
    (void)sync.emulator().admin("PUT", "/admin/items/" + fileId + "/content", R"({"content":"REMOTE CONTENT"})");
    (void)sync.emulator().admin("DELETE", "/admin/items/" + goneId);

    EXPECT_EQ(sync.syncPal().addDlDirectJob("none.txt", sync.localRoot() / "none.txt", ""), ExitCode::DataError);
    ASSERT_EQ(sync.syncPal().addDlDirectJob("f.txt", sync.localRoot() / "f.txt", ""), ExitCode::Ok);
    ASSERT_EQ(sync.syncPal().addDlDirectJob("gone.txt", sync.localRoot() / "gone.txt", ""), ExitCode::Ok);
    ASSERT_TRUE(
            waitFor([&] { return !sync.syncPal().isDownloadOngoing("f.txt") && !sync.syncPal().isDownloadOngoing("gone.txt"); }));

    EXPECT_EQ(readFile(sync.localRoot() / "f.txt"), "REMOTE CONTENT");
    ASSERT_EQ(sync.errors().size(), 1u);
    EXPECT_EQ(sync.errors().front().remoteNodeId(), goneId);
    EXPECT_EQ(sync.errors().front().exitCode(), ExitCode::BackError);
    EXPECT_EQ(sync.errors().front().exitCause(), ExitCause::NotFound);
}

// Changes land while the sync is idle, just before the wait, and the drive's long poll answers far too late to
// report them: the wait must not end on a cycle that ran before both observers had seen them.
TEST(EndToEndQuietCycle, ChangesMadeJustBeforeTheWaitAreSyncedWhenItEnds) {
    EndToEndSync sync;
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle());
    sync.emulator().addFault(R"({"route":"longpoll","kind":"latency","latency_ms":10000})");
    // The long poll under way answers this change at once; the next one, sent after its listing, is the slow one.
    sync.addRemote("", "first.txt", false);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(sync.localRoot() / "first.txt"); }));
    ASSERT_TRUE(sync.runUntilIdle());
    // One side at a time (a propagation makes the observers look again, which would hide a fault), then both.
    const std::vector<std::pair<bool, bool>> rounds = {{true, false}, {false, true}, {true, true}};
    for (size_t round = 0; round < rounds.size(); ++round) {
        const auto [remote, local] = rounds[round];
        const std::string remoteName = "remote" + std::to_string(round) + ".txt";
        const std::string localName = "local" + std::to_string(round) + ".txt";
        if (remote) sync.addRemote("", remoteName, false, remoteName);
        if (local) localFile(sync, localName, localName);
        ASSERT_TRUE(sync.runUntilIdle());
        const TreeState tree = sync.localTree();
        EXPECT_EQ(tree, sync.remoteTree()) << "round " << round;
        EXPECT_EQ(tree.count(remoteName), remote ? 1u : 0u) << tree;
        EXPECT_EQ(tree.count(localName), local ? 1u : 0u) << tree;
    }
    expectNoErrors(sync);

    // A stopped sync has no cycle to wait for: the wait says so at once.
    sync.syncPal().stop();
    const uint64_t mark = sync.syncPal().askQuietCycle();
    EXPECT_FALSE(sync.syncPal().waitQuietCycle(mark, std::chrono::steady_clock::now() + std::chrono::minutes(10)));
}

} // namespace
} // namespace ZYN::test
