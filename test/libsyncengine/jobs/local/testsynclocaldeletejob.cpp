/*
 * Tests SyncLocalDeleteJob and GenericLocalDeleteJob against the drive emulator from DriveFixture
 * and the user's home trash. LocalDeleteTest points a FixedSyncPal at a temporary local folder and
 * empties the trash on construction, so inTrash sees only the current test. Its destructor resets
 * ParametersCache, so a changed trash setting does not leak into later tests. Each sync-delete
 * test adds an item on the emulated drive and creates its local counterpart. It then changes the
 * remote state or injects faults, runs the job, and checks the result along with whether the file
 * left the disk and reached the trash.
 */
#include "libsyncengine/db/syncdbfixture.h"
#include "libsyncengine/jobs/network/zyndro_api/drivefixture.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/jobs/local/genericlocaldeletejob.h"
#include "libsyncengine/jobs/local/synclocaldeletejob.h"
#include "libsyncengine/requests/parameterscache.h"
#include "platform/trash.h"

#include "support/tempdir.h"

#include <sys/xattr.h>

#include <fstream>

namespace ZYN::test {

namespace {

// Returns fixed values; target stays empty and db stays null unless a test sets them, and only the
// Cumulo directory test sets db.
struct FixedSyncPal : SyncPalView {
        SyncPath local;
        SyncPath target;
        int driveDbId() const override { return SettingsFixture::driveDbId; }
        SyncPath localPath() const override { return local; }
        SyncPath targetPath() const override { return target; }
        std::shared_ptr<SyncDb> db;
        std::shared_ptr<SyncDb> syncDb() const override { return db; }
};

// An item counts as trashed only when both its entry under files/ and its .trashinfo under info/
// exist, following the freedesktop trash layout.
bool inTrash(const std::string &name) {
    return std::filesystem::exists(platform::homeTrashDirectory() / "files" / name) &&
           std::filesystem::exists(platform::homeTrashDirectory() / "info" / (name + ".trashinfo"));
}

class LocalDeleteTest : public DriveFixture {
    protected:
        LocalDeleteTest() : _syncPal(std::make_shared<FixedSyncPal>()) {
            _syncPal->local = _local.path();
            // Without this, an item of the same name left by an earlier test or run would make
            // inTrash true.
            std::filesystem::remove_all(platform::homeTrashDirectory());
        }
        ~LocalDeleteTest() override { ParametersCache::reset(); }

        // Parent directories are created first, so nested names such as "notes/plan.txt" work.
        SyncPath localFile(const std::string &name, const std::string &text = "local") const {
            const SyncPath path = _local.path() / name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text;
            return path;
        }
        // relativePath is taken from the local sync folder, and remoteId is the drive item the job
        // queries.
        std::shared_ptr<SyncLocalDeleteJob> job(const SyncPath &relativePath, const std::string &remoteId, bool cumulo = false) {
            return std::make_shared<SyncLocalDeleteJob>(_syncPal, relativePath, cumulo, remoteId);
        }

        TempDir _local;
        std::shared_ptr<FixedSyncPal> _syncPal;
};

} // namespace

// The delete goes ahead only on an answer of the drive; any failed request keeps the local file.
TEST_F(LocalDeleteTest, RemoteCheckDecides) {
    struct Case {
            const char *name;
            std::function<void(const std::string &id, const std::string &otherDir)> remote;
            ExitInfo expected;
            bool deleted;
    };
    // The delete proceeds when the item is gone from the drive, has moved elsewhere, or the
    // information request answers 404 or 403. An unchanged place gives InvalidSnapshot. A 5xx
    // answer or a dropped connection keeps the local file and reports the error.
    const Case cases[] = {
            {"trashed on the drive",
             [&](const std::string &id, const std::string &) { (void)_emulator.admin("DELETE", "/admin/items/" + id); },
             ExitInfo(ExitCode::Ok), true},
            {"moved elsewhere on the drive",
             [&](const std::string &id, const std::string &otherDir) {
                 (void)_emulator.admin("POST", "/admin/items/" + id + "/move", "{\"parent_id\":" + otherDir + "}");
             },
             ExitInfo(ExitCode::Ok), true},
            {"still at the same place", [](const std::string &, const std::string &) {},
             ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot), false},
            {"existence check answers 500", [&](const std::string &, const std::string &) { failRoute("exists", 500); },
             ExitInfo(ExitCode::BackError, ExitCause::Http5xx), false},
            {"existence check dropped", [&](const std::string &, const std::string &) { dropRoute("exists"); },
             ExitInfo(ExitCode::NetworkError), false},
            {"information request answers 500", [&](const std::string &, const std::string &) { failRoute("file_info", 500); },
             ExitInfo(ExitCode::BackError, ExitCause::Http5xx), false},
            {"information request dropped", [&](const std::string &, const std::string &) { dropRoute("file_info"); },
             ExitInfo(ExitCode::NetworkError), false},
            {"information request answers 404",
             [&](const std::string &, const std::string &) { failRoute("file_info", 404, "object_not_found"); },
             ExitInfo(ExitCode::Ok), true},
            {"information request answers 403",
             [&](const std::string &, const std::string &) { failRoute("file_info", 403, "access_denied"); },
             ExitInfo(ExitCode::Ok), true},
    };
    const std::string folder = addItem(rootId(), "notes", true);
    // Target folder for the "moved elsewhere" case; its id is spliced into the move body as
    // parent_id.
    const std::string otherDir = addItem(rootId(), "archive", true);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)_emulator.admin("DELETE", "/admin/faults");
        // A fresh name per round, for example round 3 gives "plan3.txt", so drive items and trash
        // entries from earlier rounds cannot collide.
        const std::string name = "plan" + std::to_string(++round) + ".txt";
        const std::string id = addItem(folder, name, false);
        const SyncPath path = localFile("notes/" + name);
        // The remote state is changed after the local file exists but before the job runs, so the
        // job sees the altered drive.
        c.remote(id, otherDir);

        const ExitInfo result = job(SyncPath("notes") / name, id)->runSynchronously();
        EXPECT_EQ(result.code(), c.expected.code());
        // For a dropped connection only the code is compared; the test does not fix the cause.
        if (c.expected.code() != ExitCode::NetworkError) EXPECT_EQ(result.cause(), c.expected.cause());
        EXPECT_EQ(std::filesystem::exists(path), !c.deleted);
        EXPECT_EQ(inTrash(name), c.deleted);
    }
}

TEST_F(LocalDeleteTest, LocalItemAlreadyGoneAsksNothingOfTheDrive) {
    const std::string id = addItem(rootId(), "a.txt", false);
    // With no local file the job fails with NotFound, and the zero request count shows the local
    // check runs before any drive request.
    EXPECT_EQ(job("a.txt", id)->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::NotFound));
    EXPECT_EQ(_emulator.requestCount("exists"), 0);
    (void)localFile("b.txt");
    // An empty remote id fails with FileAccessError, also before any existence request reaches the
    // drive.
    EXPECT_EQ(job("b.txt", "")->runSynchronously(), ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError));
    EXPECT_EQ(_emulator.requestCount("exists"), 0);
}

TEST_F(LocalDeleteTest, ReportedMissingNeedsNoInformationRequest) {
    const std::string id = addItem(rootId(), "a.txt", false);
    (void)_emulator.admin("DELETE", "/admin/items/" + id);
    const SyncPath path = localFile("a.txt");
    EXPECT_EQ(job("a.txt", id)->runSynchronously(), ExitInfo(ExitCode::Ok));
    // Once the existence check reports the item missing, no information request is needed.
    EXPECT_EQ(_emulator.requestCount("file_info"), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalDeleteTest, OrchestratorFormDeletesWithoutChecks) {
    const std::string id = addItem(rootId(), "a.txt", false);
    const SyncPath path = localFile("a.txt");
    // The form built from a path alone deletes without any remote check, as the zero "exists"
    // count confirms.
    SyncLocalDeleteJob unchecked(_syncPal, path);
    EXPECT_EQ(unchecked.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(_emulator.requestCount("exists"), 0);
    SyncLocalDeleteJob noSync(nullptr, path);
    // A null sync view is refused with LogicError.
    EXPECT_EQ(noSync.runSynchronously(), ExitInfo(ExitCode::LogicError));
}

TEST_F(LocalDeleteTest, TrashParameterAndHardDelete) {
    const SyncPath trashed = localFile("trashed.txt");
    // The second argument forces a hard delete when true; when false, the move-to-trash parameter
    // decides, and it sends the file to the trash here.
    EXPECT_EQ(GenericLocalDeleteJob(trashed, false).runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_TRUE(inTrash("trashed.txt"));

    const SyncPath forced = localFile("forced.txt");
    EXPECT_EQ(GenericLocalDeleteJob(forced, true).runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_FALSE(std::filesystem::exists(forced));
    EXPECT_FALSE(inTrash("forced.txt"));

    // With move-to-trash off, a non-forced delete removes the item for good, including a non-empty
    // folder; the fixture destructor resets this setting.
    ParametersCache::instance()->updateParameters([](Parameters &parameters) { parameters.setMoveToTrash(false); });
    const SyncPath folder = _local.path() / "dir";
    (void)localFile("dir/sub/a.txt");
    EXPECT_EQ(GenericLocalDeleteJob(folder, false).runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(inTrash("dir"));
}

// In the Cumulo mode a dehydrated file has no content on the disk: it is not worth the trash.
TEST_F(LocalDeleteTest, CumuloDehydratedFileIsDeletedForGood) {
    for (const bool dehydrated : {true, false}) {
        SCOPED_TRACE(dehydrated ? "dehydrated" : "hydrated");
        const std::string name = dehydrated ? "placeholder.txt" : "hydrated.txt";
        const std::string id = addItem(rootId(), name, false);
        (void)_emulator.admin("DELETE", "/admin/items/" + id);
        const SyncPath path = localFile(name);
        if (dehydrated) {
            // Setting this attribute marks the file as dehydrated; the hydrated file has no
            // attribute and is expected in the trash.
            const std::string value = IoHelper::dehydratedStateValue;
            ASSERT_EQ(setxattr(path.c_str(), IoHelper::placeholderStateAttribute, value.data(), value.size(), 0), 0);
        }
        EXPECT_EQ(job(name, id, true)->runSynchronously(), ExitInfo(ExitCode::Ok));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(inTrash(name), !dehydrated);
    }
}

// A Cumulo directory: its dehydrated placeholders at any depth go for good with their rows, the rest of
// the directory goes to the trash.
TEST_F(LocalDeleteTest, CumuloDirectoryLosesItsPlaceholdersBeforeTheTrash) {
    TempDir dbDir;
    _syncPal->db = std::make_shared<SyncDb>((dbDir.path() / ".sync_test.db").string(), syncDbTestVersion);
    SyncDb &db = *_syncPal->db;
    ASSERT_TRUE(db.init(syncDbTestVersion));
    // The out-parameter is shared by every insert, and the lambda returns the id of the node just
    // inserted, with local ids "l"+name and remote ids "r"+name.
    DbNodeId id = 0;
    bool constraintError = false;
    const auto insert = [&](DbNodeId parent, const SyncName &name, NodeType type) {
        EXPECT_TRUE(db.insertNode(makeDbNode(parent, name, name, "l" + name, "r" + name, type), id, constraintError));
        return id;
    };
    // The rows mirror the local tree: dir/sub/ph.txt is the dehydrated placeholder and
    // dir/kept.txt is an ordinary file.
    const DbNodeId dir = insert(db.rootNode().nodeId(), "dir", NodeType::Directory);
    const DbNodeId sub = insert(dir, "sub", NodeType::Directory);
    (void)insert(sub, "ph.txt", NodeType::File);
    (void)insert(dir, "kept.txt", NodeType::File);

    const SyncPath placeholder = localFile("dir/sub/ph.txt", "");
    (void)localFile("dir/kept.txt", "content");
    const std::string value = IoHelper::dehydratedStateValue;
    ASSERT_EQ(setxattr(placeholder.c_str(), IoHelper::placeholderStateAttribute, value.data(), value.size(), 0), 0);
    const std::string remoteDir = addItem(rootId(), "dir", true);
    (void)_emulator.admin("DELETE", "/admin/items/" + remoteDir);

    EXPECT_EQ(job("dir", remoteDir, true)->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_FALSE(std::filesystem::exists(_local.path() / "dir"));
    ASSERT_TRUE(inTrash("dir"));
    EXPECT_TRUE(std::filesystem::exists(platform::homeTrashDirectory() / "files" / "dir" / "kept.txt"));
    EXPECT_TRUE(std::filesystem::exists(platform::homeTrashDirectory() / "files" / "dir" / "sub"));
    // sub reaches the trash but ph.txt does not, so the placeholder was deleted before the folder
    // was trashed.
    EXPECT_FALSE(std::filesystem::exists(platform::homeTrashDirectory() / "files" / "dir" / "sub" / "ph.txt"));
    // Starts true so that EXPECT_FALSE below proves dbId cleared it for the removed placeholder
    // row.
    bool found = true;
    ASSERT_TRUE(db.dbId(ReplicaSide::Local, SyncPath("dir/sub/ph.txt"), id, found));
    EXPECT_FALSE(found);
    ASSERT_TRUE(db.dbId(ReplicaSide::Local, SyncPath("dir/kept.txt"), id, found));
    EXPECT_TRUE(found);
}

TEST(RemotePlaceTest, SamePlaceRule) {
    struct Case {
            const char *target;
            const char *relative;
            const char *remote;
            bool same;
    };
    // The remote path matches when it ends with the last component of target followed by the
    // relative path, compared case-sensitively. With an empty target it must equal the relative
    // path exactly, and an empty remote path never matches.
    const Case cases[] = {
            {"/Projects/Alpha", "notes/plan.txt", "Projects/Alpha/notes/plan.txt", true},
            {"/Projects/Alpha", "notes/plan.txt", "Projects/Beta/plan.txt", false},
            {"/Projects/Alpha", "notes/plan.txt", "Archive/Alpha/notes/plan.txt", true}, // only the last component counts
            {"/Projects/Alpha", "notes/plan.txt", "Projects/Alpha/Notes/plan.txt", false},
            {"", "notes/plan.txt", "notes/plan.txt", true},
            {"", "notes/plan.txt", "archive/plan.txt", false},
            {"", "notes/plan.txt", "x/notes/plan.txt", false},
            {"", "notes/plan.txt", "", false},
            {"/Projects/Alpha", "plan.txt", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " | " + c.relative + " | " + c.remote);
        EXPECT_EQ(isSameRemotePlace(c.remote, c.target, c.relative), c.same);
    }
}

// The relative path is compared in composed form with what the drive holds.
TEST_F(LocalDeleteTest, DecomposedLocalNameMatchesComposedRemoteName) {
    // The drive holds the composed name and the local file uses the decomposed form. After
    // composition the item is still at the same place, so the job refuses with InvalidSnapshot and
    // keeps the file.
    const std::string id = addItem(rootId(), "caf\xC3\xA9.txt", false);
    const SyncPath path = localFile("cafe\xCC\x81.txt");
    EXPECT_EQ(job("cafe\xCC\x81.txt", id)->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot));
    EXPECT_TRUE(std::filesystem::exists(path));
}

} // namespace ZYN::test
