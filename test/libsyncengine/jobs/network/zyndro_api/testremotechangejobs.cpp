/*
 * Tests the delete, move and rename jobs against the drive emulator, with a temporary local folder
 * standing in for the synced side. The first test runs each job kind through four outcomes. Each
 * round gets fresh folders, and afterwards the remote item is inspected through the emulator. The
 * next two tests cover the local checks the jobs make before sending anything: a delete is refused
 * while the same local item is still in place, and a move is refused when the local item is not at
 * its path. The last test gives the jobs a recording file-manager stub and checks what status each
 * job pushes when it is destroyed.
 */
#include "drivefixture.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/jobs/network/zyndro_api/deletejob.h"
#include "libsyncengine/jobs/network/zyndro_api/movejob.h"
#include "libsyncengine/jobs/network/zyndro_api/renamejob.h"

#include "support/tempdir.h"

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace ZYN::test {

namespace {

class RemoteChangeTest : public DriveFixture {
    protected:
        // Writes a one-character file; the stream is a temporary closed at the end of the
        // statement, so the file is complete when the path is returned.
        SyncPath localFile(const std::string &name) const {
            const SyncPath path = _local.path() / name;
            std::ofstream(path) << "x";
            return path;
        }
        TempDir _local;
};

} // namespace

// Each change against the drive: done, missing item, refused, and a name already taken.
TEST_F(RemoteChangeTest, ResultsOfDeleteMoveAndRename) {
    // Chooses how a round is set up: a real item, an id never created, a 403 injected on the job's
    // route, or a clashing name in both folders.
    enum class Outcome { Ok, Missing, Forbidden, NameTaken };
    struct Case {
            const char *name;
            Outcome outcome;
            ExitInfo expected;
    };
    const Case cases[] = {
            {"ok", Outcome::Ok, ExitInfo(ExitCode::Ok)},
            {"404", Outcome::Missing, ExitInfo(ExitCode::BackError, ExitCause::NotFound)},
            {"403", Outcome::Forbidden, ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden)},
            {"name taken", Outcome::NameTaken, ExitInfo(ExitCode::BackError, ExitCause::FileExists)},
    };
    using MakeJob = std::function<std::shared_ptr<AbstractTokenNetworkJob>(const std::string &id, const std::string &dest)>;
    // Each entry builds one job kind from the remote item id and the destination folder.
    const std::pair<const char *, MakeJob> kinds[] = {
            {"delete",
             [&](const std::string &id, const std::string &) {
                 // The delete is given local id "1" and a local path that is never created, so its
                 // local check does not stand in the way.
                 return std::make_shared<DeleteJob>(SettingsFixture::driveDbId, id, "1", _local.path() / "gone", NodeType::File);
             }},
            {"move",
             [&](const std::string &id, const std::string &dest) {
                 auto job = std::make_shared<MoveJob>(nullptr, SettingsFixture::driveDbId, _local.path() / "taken.txt", id, dest,
                                                      "taken.txt");
                 // The local taken.txt is never created, and MoveOnlyWhenTheLocalItemIsInPlace
                 // shows a move is then refused, so the check is bypassed.
                 job->setBypassCheck(true);
                 return job;
             }},
            {"rename",
             [&](const std::string &id, const std::string &) {
                 return std::make_shared<RenameJob>(nullptr, SettingsFixture::driveDbId, id, _local.path() / "taken.txt");
             }},
    };
    int round = 0;
    for (const auto &[kind, makeJob] : kinds) {
        for (const Case &c : cases) {
            // A delete takes no new name, so the name-clash row is skipped for it. That makes 3
            // delete rounds and 4 each for move and rename, 11 in all.
            if (std::string(kind) == "delete" && c.outcome == Outcome::NameTaken) continue;
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            (void)_emulator.admin("DELETE", "/admin/faults");
            // The round counter gives each round its own folders (dir1/dest1, dir2/dest2, ...), so
            // items from earlier rounds cannot clash.
            const std::string dir = addItem(rootId(), "dir" + std::to_string(++round), true);
            const std::string dest = addItem(rootId(), "dest" + std::to_string(round), true);
            std::string id = addItem(dir, "item.txt", false);
            // One setup serves both kinds: taken.txt in dest blocks the move, and taken.txt in dir
            // blocks the rename in place.
            if (c.outcome == Outcome::NameTaken) {
                (void)addItem(dest, "taken.txt", false);
                (void)addItem(dir, "taken.txt", false);
            }
            if (c.outcome == Outcome::Missing) id = "999999";
            // The route is named after the job kind, so only that job's request gets the 403 with
            // an access_denied reason.
            if (c.outcome == Outcome::Forbidden) failRoute(kind, 403, "access_denied");

            const auto job = makeJob(id, dest);
            EXPECT_EQ(job->runSynchronously(), c.expected);
            // On success a delete leaves the item trashed, a move puts it under dest, and both
            // move and rename leave it named taken.txt.
            if (c.outcome == Outcome::Ok) {
                const auto item = remoteItem(id);
                if (std::string(kind) == "delete") EXPECT_TRUE(item->getValue<bool>("trashed"));
                if (std::string(kind) == "move") EXPECT_EQ(item->getValue<std::string>("parent_id"), dest);
                if (std::string(kind) != "delete") EXPECT_EQ(item->getValue<std::string>("name"), "taken.txt");
            }
            // A refused change must leave the item exactly as created: same name, same parent, not
            // trashed.
            if (c.outcome == Outcome::NameTaken || c.outcome == Outcome::Forbidden) {
                const auto item = remoteItem(id);
                EXPECT_EQ(item->getValue<std::string>("name"), "item.txt");
                EXPECT_EQ(item->getValue<std::string>("parent_id"), dir);
                EXPECT_FALSE(item->getValue<bool>("trashed"));
            }
        }
    }
}

TEST_F(RemoteChangeTest, DeleteOnlyWhenTheLocalItemIsGone) {
    const SyncPath file = localFile("a.txt");
    NodeId fileId;
    ASSERT_TRUE(IoHelper::getNodeId(file, fileId));
    const std::string remote = addItem(rootId(), "a.txt", false);

    // The local file still carries fileId at its path, so the item is not gone:
    // DataError/FileExists, and the emulator never sees a delete request.
    DeleteJob stillHere(SettingsFixture::driveDbId, remote, fileId, file, NodeType::File);
    EXPECT_EQ(stillHere.runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
    EXPECT_EQ(_emulator.requestCount("delete"), 0);
    // The id now belongs to a directory: another item, the delete goes on.
    DeleteJob reused(SettingsFixture::driveDbId, remote, fileId, file, NodeType::Directory);
    // Only canRun is checked here, so no request is sent for these two jobs.
    EXPECT_TRUE(reused.canRun());
    // Another item (another id) at the path: the delete goes on.
    DeleteJob otherId(SettingsFixture::driveDbId, remote, "1", file, NodeType::File);
    EXPECT_TRUE(otherId.canRun());
    // An empty local id cannot be compared, so canRun refuses with DataError/Unknown until the
    // check is bypassed.
    DeleteJob missingInput(SettingsFixture::driveDbId, remote, "", file, NodeType::File);
    EXPECT_EQ(missingInput.canRun(), ExitInfo(ExitCode::DataError, ExitCause::Unknown));
    missingInput.setBypassCheck(true);
    EXPECT_TRUE(missingInput.canRun());
}

TEST_F(RemoteChangeTest, MoveOnlyWhenTheLocalItemIsInPlace) {
    const std::string dest = addItem(rootId(), "dest", true);
    const std::string remote = addItem(rootId(), "a.txt", false);
    // Nothing exists at the local path, so the job stops with InvalidDestination before any move
    // request.
    MoveJob notThere(nullptr, SettingsFixture::driveDbId, _local.path() / "a.txt", remote, dest);
    EXPECT_EQ(notThere.runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination));
    EXPECT_EQ(_emulator.requestCount("move"), 0);
    MoveJob inPlace(nullptr, SettingsFixture::driveDbId, localFile("a.txt"), remote, dest);
    EXPECT_EQ(inPlace.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(remoteItem(remote)->getValue<std::string>("parent_id"), dest);
    // No new name was given to this MoveJob, so the request changes only the parent.
    EXPECT_EQ(remoteItem(remote)->getValue<std::string>("name"), "a.txt"); // no body: the name stays
}

} // namespace ZYN::test

namespace ZYN::test {

namespace {

// Records what the jobs hand to the file manager; its status query fails.
class StatusRecordingVfs : public VfsOff {
    public:
        // Any status read fails, so the jobs cannot carry an existing status forward.
        ExitInfo status(const SyncPath &, VfsStatus &) override { return ExitInfo(ExitCode::SystemError); }
        // Keeps every forced status in call order, so the test can tell which job pushed which
        // status.
        ExitInfo forceStatus(const SyncPath &path, const VfsStatus &vfsStatus) override {
            forced.emplace_back(path, vfsStatus);
            return ExitInfo(ExitCode::Ok);
        }
        std::vector<std::pair<SyncPath, VfsStatus>> forced;
};

} // namespace

// Whatever the result, the item stops showing as syncing; a failed status query leaves the record's
// initial values.
TEST_F(RemoteChangeTest, FinalStatusGoesToTheVfsOnDestruction) {
    const auto vfs = std::make_shared<StatusRecordingVfs>();
    const SyncPath moved = _local.path() / "moved.txt";
    const SyncPath renamed = _local.path() / "renamed.txt";
    {
        // Both jobs target an id the emulator never created, so both fail. They are destroyed at
        // the end of the block in reverse order of declaration, so the rename reports first.
        MoveJob move(vfs, SettingsFixture::driveDbId, moved, "999999", rootId());
        EXPECT_FALSE(move.runSynchronously());
        RenameJob rename(vfs, SettingsFixture::driveDbId, "999999", renamed);
        EXPECT_FALSE(rename.runSynchronously());
    }
    ASSERT_EQ(vfs->forced.size(), 2u);
    EXPECT_EQ(vfs->forced[0].first, renamed);
    // The rename's final record carries progress 0 and the move's carries 100.
    EXPECT_EQ(vfs->forced[0].second.progress, 0);
    EXPECT_EQ(vfs->forced[1].first, moved);
    EXPECT_EQ(vfs->forced[1].second.progress, 100);
    // Neither job leaves the item marked as syncing, placeholder or hydrated.
    for (const auto &[path, status] : vfs->forced) {
        EXPECT_FALSE(status.isSyncing);
        EXPECT_FALSE(status.isPlaceholder);
        EXPECT_FALSE(status.isHydrated);
    }
}

} // namespace ZYN::test
