#include "computefixture.h"

#include "support/withoutaccessoverride.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace ZYN::test {

namespace {

NodeId inodeOfComputeItem(const SyncPath &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return std::to_string(static_cast<uint64_t>(st.st_ino));
}

void writeComputeFile(const SyncPath &path, const std::string &content = "content") {
    std::ofstream(path) << content;
}

using ComputeOps = std::set<std::string>;

} // namespace

// One synced file f.txt (local lf, remote rf; size 10, modified 1000, born 500) beside a synced folder D,
// one change on top, and the operations each side must get.
TEST(ComputeFSOperationWorker, InfersEachKindOfChangeFromTheRow) {
    struct Case {
            const char *name;
            std::function<void(ComputeFixture &)> change;
            ComputeOps local;
            ComputeOps remote;
    };
    const auto file = [](ComputeFixture &f, ReplicaSide side, const NodeId &parent, const SyncName &name, NodeType type,
                         int64_t size, SyncTime modified, SyncTime born, bool isLink = false) {
        f.putItem(side, side == ReplicaSide::Local ? "lf" : "rf", parent, name, type, size, modified, born, isLink);
    };
    const std::vector<Case> cases = {
            {"unchanged", [](ComputeFixture &) {}, {}, {}},
            {"local edit by size",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 11, 1000, 500);
             },
             {"Edit:lf"},
             {}},
            {"local edit by time, one second off a non-FAT folder",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 10, 1001, 500);
             },
             {"Edit:lf"},
             {}},
            {"remote edit by size",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Remote, f.rootId(ReplicaSide::Remote), "f.txt", NodeType::File, 12, 1000, 500);
             },
             {},
             {"Edit:rf"}},
            {"remote edit by time",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Remote, f.rootId(ReplicaSide::Remote), "f.txt", NodeType::File, 10, 2000, 500);
             },
             {},
             {"Edit:rf"}},
            // An inode keeps its birth time: another one means another item on that inode number.
            {"local birth time differs: the inode was reused",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 10, 1000, 600);
             },
             {"Delete:lf"},
             {}},
            {"remote birth time differs",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Remote, f.rootId(ReplicaSide::Remote), "f.txt", NodeType::File, 10, 1000, 600);
             },
             {},
             {}},
            {"local inode reused by a folder",
             [&](ComputeFixture &f) {
                 ASSERT_TRUE(f.local().removeItem("lf"));
                 file(f, ReplicaSide::Local, "lD", "new", NodeType::Directory, 0, 3000, 3000);
             },
             {"Delete:lf"},
             {}},
            {"local rename",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "g.txt", NodeType::File, 10, 1000, 500);
             },
             {"Move:lf"},
             {}},
            {"remote move into D",
             [&](ComputeFixture &f) { file(f, ReplicaSide::Remote, "rD", "f.txt", NodeType::File, 10, 1000, 500); },
             {},
             {"Move:rf"}},
            {"local rename and resize",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "g.txt", NodeType::File, 99, 1000, 500);
             },
             {"Edit:lf", "Move:lf"},
             {}},
            {"local delete", [](ComputeFixture &f) { ASSERT_TRUE(f.local().removeItem("lf")); }, {"Delete:lf"}, {}},
            {"remote delete", [](ComputeFixture &f) { ASSERT_TRUE(f.remote().removeItem("rf")); }, {}, {"Delete:rf"}},
            // The item is still in the snapshot, below a folder the snapshot lost: not a delete.
            {"local orphan",
             [&](ComputeFixture &f) { file(f, ReplicaSide::Local, "lLost", "f.txt", NodeType::File, 10, 1000, 500); },
             {},
             {}},
            {"local link of another size",
             [&](ComputeFixture &f) {
                 file(f, ReplicaSide::Local, f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 99, 1000, 500, true);
             },
             {},
             {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ComputeFixture f;
        const DbNodeId root = f.rootDbId();
        f.addSynced(root, f.rootId(ReplicaSide::Local), f.rootId(ReplicaSide::Remote), "D", "lD", "rD", NodeType::Directory);
        f.putItem(ReplicaSide::Local, "lf", f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 10);
        f.putItem(ReplicaSide::Remote, "rf", f.rootId(ReplicaSide::Remote), "f.txt", NodeType::File, 10);
        f.insertRow(root, "f.txt", "lf", "rf", NodeType::File, 10);
        c.change(f);

        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.ops(ReplicaSide::Local), c.local);
        EXPECT_EQ(f.ops(ReplicaSide::Remote), c.remote);
    }
}

TEST(ComputeFSOperationWorker, OrphanInTheLocalSnapshotIsSetAsideAndTheSnapshotRebuilt) {
    ComputeFixture f;
    f.addSyncedAtRoot("f.txt", "lf", "rf", NodeType::File);
    f.putItem(ReplicaSide::Local, "lf", "lLost", "f.txt", NodeType::File);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_EQ(f.host->invalidations, 1);
    ASSERT_EQ(f.host->blacklisted.size(), 1u);
    EXPECT_EQ(f.host->blacklisted.front().first, SyncPath("f.txt"));
    EXPECT_EQ(f.worker->exitCause(), ExitCause::InvalidSnapshot);
}

TEST(ComputeFSOperationWorker, FileStillOnDiskIsNotDeleted) {
    ComputeFixture f;
    writeComputeFile(f.localFolder() / "kept.txt");
    const NodeId localId = inodeOfComputeItem(f.localFolder() / "kept.txt");
    // Synced, then lost by the local snapshot although the file is still there.
    f.putItem(ReplicaSide::Remote, "rk", f.rootId(ReplicaSide::Remote), "kept.txt", NodeType::File);
    f.insertRow(f.rootDbId(), "kept.txt", localId, "rk", NodeType::File);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
    EXPECT_EQ(f.host->invalidations, 1);
    ASSERT_EQ(f.host->blacklisted.size(), 1u);
    EXPECT_EQ(f.host->blacklisted.front().first, SyncPath("kept.txt"));
}

TEST(ComputeFSOperationWorker, FileThatCannotBeLookedAtIsNotDeleted) {
    ComputeFixture f;
    const SyncPath lockedDir = f.localFolder() / "locked";
    std::filesystem::create_directory(lockedDir);
    writeComputeFile(lockedDir / "x.txt");
    const NodeId dirId = inodeOfComputeItem(lockedDir);
    const NodeId fileId = inodeOfComputeItem(lockedDir / "x.txt");
    std::filesystem::permissions(lockedDir, std::filesystem::perms::none);

    const DbNodeId dirDbId = f.addSyncedAtRoot("locked", dirId, "rL", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rx", "rL", "x.txt", NodeType::File);
    f.insertRow(dirDbId, "x.txt", fileId, "rx", NodeType::File);

    ASSERT_TRUE(runWithoutAccessOverride([&] { EXPECT_EQ(f.run(), ExitCode::Ok); }));
    std::filesystem::permissions(lockedDir, std::filesystem::perms::owner_all);

    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    ASSERT_EQ(f.host->blacklisted.size(), 1u);
    EXPECT_EQ(f.host->blacklisted.front().first, SyncPath("locked") / "x.txt");
    EXPECT_EQ(f.worker->exitCause(), ExitCause::FileAccessError);
}

TEST(ComputeFSOperationWorker, DeletedFolderAndEverythingBelowIt) {
    ComputeFixture f;
    const NodeId localRoot = f.rootId(ReplicaSide::Local);
    const NodeId remoteRoot = f.rootId(ReplicaSide::Remote);
    const DbNodeId d = f.addSynced(f.rootDbId(), localRoot, remoteRoot, "D", "lD", "rD", NodeType::Directory);
    const DbNodeId e = f.addSynced(d, "lD", "rD", "E", "lE", "rE", NodeType::Directory);
    f.addSynced(e, "lE", "rE", "x.txt", "lx", "rx", NodeType::File, 3);
    f.addSynced(d, "lD", "rD", "y.txt", "ly", "ry", NodeType::File, 4);
    ASSERT_TRUE(f.local().removeItem("lD"));

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Delete:lD", "Delete:lE", "Delete:lx", "Delete:ly"}));
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
    const FSOpPtr deleted = f.op(ReplicaSide::Local, "lx", OperationType::Delete);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->path(), SyncPath("D") / "E" / "x.txt");
    EXPECT_EQ(deleted->size(), 3);
    EXPECT_EQ(f.host->invalidations, 0);
}

TEST(ComputeFSOperationWorker, FirstSyncCreatesEverythingFoldersFirst) {
    ComputeFixture f;
    f.putItem(ReplicaSide::Local, "lN", f.rootId(ReplicaSide::Local), "N", NodeType::Directory);
    f.putItem(ReplicaSide::Local, "la", "lN", "a.txt", NodeType::File, 5);
    f.putItem(ReplicaSide::Local, "lb", "lN", "b.txt", NodeType::File, 6);
    f.putItem(ReplicaSide::Remote, "rM", f.rootId(ReplicaSide::Remote), "M", NodeType::Directory);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Create:lN", "Create:la", "Create:lb"}));
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Create:rM"}));
    const FSOpPtr folder = f.op(ReplicaSide::Local, "lN", OperationType::Create);
    const FSOpPtr file = f.op(ReplicaSide::Local, "lb", OperationType::Create);
    ASSERT_TRUE(folder && file);
    EXPECT_LT(folder->id(), file->id());
    EXPECT_EQ(file->path(), SyncPath("N") / "b.txt");
    EXPECT_EQ(file->size(), 6);
}

// The full listing leaves blacklisted folders out: what lies below them is not gone.
TEST(ComputeFSOperationWorker, RowsBelowAnUnsyncedFolderMissingFromTheListingAreNotDeleted) {
    ComputeFixture f;
    const DbNodeId b = f.addSyncedAtRoot("B", "lB", "rB", NodeType::Directory);
    const DbNodeId c = f.addSynced(b, "lB", "rB", "C", "lC", "rC", NodeType::Directory);
    f.addSynced(c, "lC", "rC", "y.txt", "ly", "ry", NodeType::File);
    ASSERT_TRUE(f.remote().removeItem("rB"));
    f.setUnsynced(SyncNodeType::BlackList, {"rB"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
}

TEST(ComputeFSOperationWorker, UnsyncedFoldersHoldBackTheirContent) {
    ComputeFixture f;
    const NodeId remoteRoot = f.rootId(ReplicaSide::Remote);
    f.addSynced(f.rootDbId(), f.rootId(ReplicaSide::Local), remoteRoot, "m.txt", "lm", "rm", NodeType::File);
    // A blacklisted folder that the listing still shows, with a new file inside; a synced file moved into it.
    f.putItem(ReplicaSide::Remote, "rB", remoteRoot, "B", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rn", "rB", "n.txt", NodeType::File);
    f.putItem(ReplicaSide::Remote, "rm", "rB", "m.txt", NodeType::File);
    f.setUnsynced(SyncNodeType::BlackList, {"rB"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Delete:rm"}));
}

TEST(ComputeFSOperationWorker, TemporarilyBlacklistedLocalFolderGetsNoOperationBelowIt) {
    ComputeFixture f;
    const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
    f.addSynced(d, "lD", "rD", "x.txt", "lx", "rx", NodeType::File, 3);
    f.putItem(ReplicaSide::Local, "lx", "lD", "x.txt", NodeType::File, 30);
    f.putItem(ReplicaSide::Local, "lnew", "lD", "new.txt", NodeType::File);
    // The local folder's remote counterpart is also held back: each id of a node counts.
    f.putItem(ReplicaSide::Remote, "rx", "rD", "x.txt", NodeType::File, 40);
    f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
}

TEST(ComputeFSOperationWorker, RemoteItemWhoseLocalPathWouldBeTooLongIsReported) {
    ComputeFixture f;
    NodeId parent = f.rootId(ReplicaSide::Remote);
    const SyncName longName(250, 'n');
    for (int level = 0; level < 17; ++level) {
        const NodeId id = "rdir" + std::to_string(level);
        f.putItem(ReplicaSide::Remote, id, parent, longName, NodeType::Directory);
        parent = id;
    }
    f.putItem(ReplicaSide::Remote, "rdeep", parent, "deep.txt", NodeType::File);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_FALSE(f.op(ReplicaSide::Remote, "rdeep", OperationType::Create));
    EXPECT_TRUE(f.op(ReplicaSide::Remote, "rdir0", OperationType::Create));
    bool reported = false;
    for (const Error &error : f.host->errors) {
        reported = reported || (error.remoteNodeId() == "rdeep" && error.inconsistencyType() == InconsistencyType::PathLength);
    }
    EXPECT_TRUE(reported);
}

// A quiet run lets the next runs skip unchanged rows: a change made after it must still be seen.
TEST(ComputeFSOperationWorker, ChangeAfterAQuietRunIsFound) {
    ComputeFixture f;
    f.addSyncedAtRoot("f.txt", "lf", "rf", NodeType::File, 10);
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());

    f.putItem(ReplicaSide::Local, "lf", f.rootId(ReplicaSide::Local), "f.txt", NodeType::File, 11);
    f.putItem(ReplicaSide::Remote, "rf", f.rootId(ReplicaSide::Remote), "g.txt", NodeType::File, 10);
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Edit:lf"}));
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Move:rf"}));
}

// After a quiet run, a side whose snapshot did not move is skipped: a change of the database or of the unsynced
// lists must still be seen, and a change on the other side alone must be found through that side.
TEST(ComputeFSOperationWorker, QuietRunShortcutsMissNothing) {
    ComputeFixture f;
    const NodeId localRoot = f.rootId(ReplicaSide::Local);
    const NodeId remoteRoot = f.rootId(ReplicaSide::Remote);
    f.addSynced(f.rootDbId(), localRoot, remoteRoot, "f.txt", "lf", "rf", NodeType::File, 10);
    const DbNodeId g = f.addSynced(f.rootDbId(), localRoot, remoteRoot, "g.txt", "lg", "rg", NodeType::File, 10);
    f.putItem(ReplicaSide::Remote, "rB", remoteRoot, "B", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rn", "rB", "n.txt", NodeType::File);
    f.setUnsynced(SyncNodeType::BlackList, {"rB"});
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());

    // One side only.
    f.putItem(ReplicaSide::Remote, "rg", remoteRoot, "h.txt", NodeType::File, 10);
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Move:rg"}));
    f.putItem(ReplicaSide::Remote, "rg", remoteRoot, "g.txt", NodeType::File, 10);
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());

    // The database forgot a row: both items are new again.
    bool found = false;
    ASSERT_TRUE(f.syncDb().deleteNode(g, found));
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Create:lg"}));
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Create:rg"}));

    // The folder is synced again.
    f.setUnsynced(SyncNodeType::BlackList, {});
    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Create:rB", "Create:rn", "Create:rg"}));
}

// A folder now on the inode number of a deleted file: the file is deleted, the folder and its content wait.
TEST(ComputeFSOperationWorker, ReusedIdPostponesTheNewItemAndItsContent) {
    ComputeFixture f;
    f.addSyncedAtRoot("old.txt", "lr", "rr", NodeType::File);
    ASSERT_TRUE(f.local().removeItem("lr"));
    f.putItem(ReplicaSide::Local, "lr", f.rootId(ReplicaSide::Local), "new", NodeType::Directory, 0, 4000, 4000);
    f.putItem(ReplicaSide::Local, "lc", "lr", "c.txt", NodeType::File);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Delete:lr"}));
    const FSOpPtr deleted = f.op(ReplicaSide::Local, "lr", OperationType::Delete);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->objectType(), NodeType::File);
    EXPECT_EQ(deleted->path(), SyncPath("old.txt"));
}

} // namespace ZYN::test
