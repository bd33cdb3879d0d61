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

// The operations the kept worker found, as expected and as a new worker, which walks everything, finds them on the
// same frozen copies.
void expectOpsAsAWalkOfEverything(ComputeFixture &f, const ComputeFixture::Frozen &frozen, const ComputeOps &localOps,
                                  const ComputeOps &remoteOps) {
    EXPECT_EQ(f.ops(ReplicaSide::Local), localOps);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), remoteOps);
    const auto [localOfNew, remoteOfNew] = f.opsOfNewWorker(frozen);
    EXPECT_EQ(f.ops(ReplicaSide::Local), localOfNew);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), remoteOfNew);
}

} // namespace

// One side's item of the synced file f.txt as the snapshot shows it; the defaults are the state the row
// records (size 10, modified 1000, born 500, at the root).
struct ComputeItemState {
        bool present = true;
        bool inFolderD = false;
        bool belowLostFolder = false;
        SyncName name = "f.txt";
        NodeType type = NodeType::File;
        int64_t size = 10;
        SyncTime modified = 1000;
        SyncTime born = 500;
        bool isLink = false;
};

// The row of f.txt (local lf, remote rf) beside a synced folder D, each side's item, and the operations that
// each side must get.
TEST(ComputeFSOperationWorker, InfersEachKindOfChangeFromTheRow) {
    struct Case {
            const char *name;
            ComputeItemState local;
            ComputeItemState remote;
            ComputeOps localOps;
            ComputeOps remoteOps;
    };
    const std::vector<Case> cases = {
            {"unchanged", {}, {}, {}, {}},
            {"local edit by size", {.size = 11}, {}, {"Edit:lf"}, {}},
            {"local edit by time, one second off a non-FAT folder", {.modified = 1001}, {}, {"Edit:lf"}, {}},
            {"remote edit by size", {}, {.size = 12}, {}, {"Edit:rf"}},
            {"remote edit by time", {}, {.modified = 2000}, {}, {"Edit:rf"}},
            // An inode keeps its birth time: another one means another item on that inode number.
            {"local birth time differs: the inode was reused", {.born = 600}, {}, {"Delete:lf"}, {}},
            {"remote birth time differs", {}, {.born = 600}, {}, {}},
            {"local inode reused by a folder",
             {.inFolderD = true, .name = "new", .type = NodeType::Directory, .size = 0, .modified = 3000, .born = 3000},
             {},
             {"Delete:lf"},
             {}},
            {"local rename", {.name = "g.txt"}, {}, {"Move:lf"}, {}},
            {"remote move into D", {}, {.inFolderD = true}, {}, {"Move:rf"}},
            {"local rename and resize", {.name = "g.txt", .size = 99}, {}, {"Edit:lf", "Move:lf"}, {}},
            {"local delete", {.present = false}, {}, {"Delete:lf"}, {}},
            {"remote delete", {}, {.present = false}, {}, {"Delete:rf"}},
            // Still in the snapshot, below a folder the snapshot lost: not a delete.
            {"local orphan", {.belowLostFolder = true}, {}, {}, {}},
            {"local link of another size", {.size = 99, .isLink = true}, {}, {}, {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ComputeFixture f;
        f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
        f.insertRow(f.rootDbId(), "f.txt", "lf", "rf", NodeType::File, 10);
        for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
            const ComputeItemState &item = side == ReplicaSide::Local ? c.local : c.remote;
            if (!item.present) continue;
            const std::string prefix = side == ReplicaSide::Local ? "l" : "r";
            NodeId parent = f.rootId(side);
            if (item.inFolderD) parent = prefix + "D";
            if (item.belowLostFolder) parent = prefix + "Lost";
            f.putItem(side, prefix + "f", parent, item.name, item.type, item.size, item.modified, item.born, item.isLink);
        }

        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.ops(ReplicaSide::Local), c.localOps);
        EXPECT_EQ(f.ops(ReplicaSide::Remote), c.remoteOps);
    }
}

// The database keeps remote names in NFC: a remote name in NFD is the same name, while a local name is compared byte for
// byte (on disk the two forms are two names).
TEST(ComputeFSOperationWorker, RemoteNameInDecomposedFormIsNotARename) {
    const SyncName composed = "\xc3\xa9";
    const SyncName decomposed = "e\xcc\x81";
    ComputeFixture f;
    f.insertRow(f.rootDbId(), composed, "l1", "r1", NodeType::File);
    f.putItem(ReplicaSide::Local, "l1", f.rootId(ReplicaSide::Local), composed, NodeType::File);
    f.putItem(ReplicaSide::Remote, "r1", f.rootId(ReplicaSide::Remote), decomposed, NodeType::File);
    f.insertRow(f.rootDbId(), composed + "2", "l2", "r2", NodeType::File);
    f.putItem(ReplicaSide::Local, "l2", f.rootId(ReplicaSide::Local), decomposed + "2", NodeType::File);
    f.putItem(ReplicaSide::Remote, "r2", f.rootId(ReplicaSide::Remote), composed + "2", NodeType::File);

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), ComputeOps{"Move:l2"});
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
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

// A folder moved into an unsynced one leaves the synced part with everything in it, as a deleted folder does: an edit
// or a move below it would name a place the synced part no longer has.
TEST(ComputeFSOperationWorker, FolderMovedIntoAnUnsyncedFolderIsDeletedWithEverythingBelowIt) {
    ComputeFixture f;
    f.addSyncedAtRoot("B", "lB", "rB", NodeType::Directory);
    const DbNodeId m = f.addSyncedAtRoot("M", "lM", "rM", NodeType::Directory);
    const DbNodeId s = f.addSynced(m, "lM", "rM", "S", "lS", "rS", NodeType::Directory);
    f.addSynced(s, "lS", "rS", "x.txt", "lx", "rx", NodeType::File, 3);
    f.addSynced(m, "lM", "rM", "y.txt", "ly", "ry", NodeType::File, 4);
    f.putItem(ReplicaSide::Remote, "rM", "rB", "M", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rx", "rS", "x.txt", NodeType::File, 30, 2000);
    f.putItem(ReplicaSide::Remote, "ry", "rM", "z.txt", NodeType::File, 4);
    f.setUnsynced(SyncNodeType::TmpRemoteBlacklist, {"rB"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Delete:rM", "Delete:rS", "Delete:rx", "Delete:ry"}));
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    const FSOpPtr deleted = f.op(ReplicaSide::Remote, "rx", OperationType::Delete);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->path(), SyncPath("M") / "S" / "x.txt");
}

// A remote item moved out of a folder held back for a while leaves its row; the local pass does not look below that
// folder, so a local item already gone must leave the row too, or the row's delete would be sent to a missing item.
TEST(ComputeFSOperationWorker, RemoteItemMovedOutOfAHeldBackFolderWhoseLocalItemIsGoneLeavesOnBothSides) {
    ComputeFixture f;
    const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
    f.addSynced(d, "lD", "rD", "x.txt", "lx", "rx", NodeType::File, 3);
    f.addSynced(d, "lD", "rD", "y.txt", "ly", "ry", NodeType::File, 4);
    f.putItem(ReplicaSide::Remote, "rx", f.rootId(ReplicaSide::Remote), "x.txt", NodeType::File, 3);
    f.putItem(ReplicaSide::Remote, "ry", f.rootId(ReplicaSide::Remote), "y.txt", NodeType::File, 4);
    ASSERT_TRUE(f.local().removeItem("lx"));
    f.setUnsynced(SyncNodeType::TmpRemoteBlacklist, {"rD"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    // y.txt is still there locally: it follows the remote item, and only the row of the item gone on both sides leaves.
    EXPECT_EQ(f.ops(ReplicaSide::Remote), (ComputeOps{"Delete:rx", "Move:ry"}));
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Delete:lx"}));
    const FSOpPtr deleted = f.op(ReplicaSide::Local, "lx", OperationType::Delete);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->path(), SyncPath("D") / "x.txt");
}

// A remote folder moved out of a folder held back for a while, its local folder still there, is synced from its new
// place. Taken for a delete, it would take the local folder along with the local edits below it, which the local pass
// does not look at below a folder held back.
TEST(ComputeFSOperationWorker, RemoteFolderMovedOutOfAHeldBackFolderFollowsWithTheLocalEditsInIt) {
    ComputeFixture f;
    const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
    const DbNodeId s = f.addSynced(d, "lD", "rD", "S", "lS", "rS", NodeType::Directory);
    f.addSynced(s, "lS", "rS", "x.txt", "lx", "rx", NodeType::File, 3);
    f.putItem(ReplicaSide::Remote, "rS", f.rootId(ReplicaSide::Remote), "S", NodeType::Directory);
    f.putItem(ReplicaSide::Local, "lx", "lS", "x.txt", NodeType::File, 30, 2000);
    f.setUnsynced(SyncNodeType::TmpRemoteBlacklist, {"rD"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Remote), ComputeOps{"Move:rS"});
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    const FSOpPtr move = f.op(ReplicaSide::Remote, "rS", OperationType::Move);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->path(), SyncPath("D") / "S");
    EXPECT_EQ(move->destinationPath(), SyncPath("S"));
}

// The same move out, but the local folder is the one held back: the observer refused it, and still lists what lies
// below it, as orphans. An item listed so is still on disk: it keeps its row, and the remote item waits with it. One
// the listing lacks is gone, and its row leaves on both sides, or the row's delete would be sent to a missing item.
TEST(ComputeFSOperationWorker, RemoteItemMovedOutOfAFolderHeldBackLocallyKeepsItsLocalItem) {
    for (const bool localItemListed : {true, false}) {
        SCOPED_TRACE(localItemListed ? "listed below the refused folder" : "gone");
        ComputeFixture f;
        const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
        f.addSynced(d, "lD", "rD", "x.txt", "lx", "rx", NodeType::File, 3);
        f.putItem(ReplicaSide::Remote, "rx", f.rootId(ReplicaSide::Remote), "x.txt", NodeType::File, 3);
        ASSERT_TRUE(f.local().removeItem("lD"));
        if (localItemListed) f.putItem(ReplicaSide::Local, "lx", "lD", "x.txt", NodeType::File, 3);
        f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});

        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.ops(ReplicaSide::Remote), localItemListed ? ComputeOps{} : ComputeOps{"Delete:rx"});
        EXPECT_EQ(f.ops(ReplicaSide::Local), localItemListed ? ComputeOps{} : ComputeOps{"Delete:lx"});
    }
}

// A local item moved out of a held-back folder is synced from its new place, unless the remote snapshot has no trace
// of the remote item: a move could not be carried out, so it counts as deleted. Only selective sync, which leaves
// folders out of the listing by choice, keeps an unseen remote item alive.
TEST(ComputeFSOperationWorker, LocalItemMovedOutOfAHeldBackFolderWhoseRemoteItemIsGoneIsDeletedThere) {
    enum class Remote { FolderAndItemGone, FolderRefusedItemGone, FolderRefusedItemInSnapshot, FolderNotListed };
    struct Case {
            const char *name;
            Remote remote;
            ComputeOps remoteOps;
    };
    const Case cases[] = {
            {"local folder held back, remote folder and item deleted", Remote::FolderAndItemGone, {"Delete:rx"}},
            {"remote folder refused, remote item deleted", Remote::FolderRefusedItemGone, {"Delete:rx"}},
            {"remote folder refused, remote item still in the snapshot", Remote::FolderRefusedItemInSnapshot, {}},
            {"remote folder left out by selective sync", Remote::FolderNotListed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ComputeFixture f;
        const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
        f.addSynced(d, "lD", "rD", "x.txt", "lx", "rx", NodeType::File, 3);
        f.putItem(ReplicaSide::Local, "lx", f.rootId(ReplicaSide::Local), "x.txt", NodeType::File, 3);
        ASSERT_TRUE(f.remote().removeItem("rD"));
        switch (c.remote) {
            case Remote::FolderAndItemGone:
                f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});
                break;
            case Remote::FolderRefusedItemGone:
                f.setUnsynced(SyncNodeType::TmpRemoteBlacklist, {"rD"});
                break;
            case Remote::FolderRefusedItemInSnapshot:
                f.putItem(ReplicaSide::Remote, "rx", "rD", "x.txt", NodeType::File, 3);
                f.setUnsynced(SyncNodeType::TmpRemoteBlacklist, {"rD"});
                break;
            case Remote::FolderNotListed:
                f.setUnsynced(SyncNodeType::BlackList, {"rD"});
                break;
        }

        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Move:lx"}));
        EXPECT_EQ(f.ops(ReplicaSide::Remote), c.remoteOps);
    }
}

// A remote folder moved out of a folder held back: its sub-folder's row still lies in the held-back part until the
// folder's own change is recorded, and a file new in that sub-folder waits for it. Its listed path names places the
// rows do not have yet, where the tree would put it into another item.
TEST(ComputeFSOperationWorker, ANewRemoteFileBelowAFolderRecordedInAHeldBackPartWaits) {
    ComputeFixture f;
    const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
    const DbNodeId c = f.addSynced(d, "lD", "rD", "C", "lC", "rC", NodeType::Directory);
    f.addSynced(c, "lC", "rC", "E", "lE", "rE", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rC", f.rootId(ReplicaSide::Remote), "C", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rnew", "rE", "new.txt", NodeType::File, 3);
    f.putItem(ReplicaSide::Remote, "rtop", f.rootId(ReplicaSide::Remote), "top.txt", NodeType::File, 3);
    f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_FALSE(f.op(ReplicaSide::Remote, "rnew", OperationType::Create));
    EXPECT_TRUE(f.op(ReplicaSide::Remote, "rtop", OperationType::Create)) << "elsewhere new items go on";
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
}

// A local folder the observer set aside (a name twin) is not in the snapshot; what lies below it is, as orphans, and is
// still on disk: held back with that folder, and so is the remote item of its row, with what moves into it.
TEST(ComputeFSOperationWorker, LocalItemsBelowAFolderSetAsideAreHeldBackWithTheirRemoteItems) {
    ComputeFixture f;
    f.addSyncedAtRoot("S", "lS", "rS", NodeType::Directory);
    f.addSyncedAtRoot("y.txt", "ly", "ry", NodeType::File, 4);
    f.putItem(ReplicaSide::Local, "lS", "lTwin", "S", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "rS", f.rootId(ReplicaSide::Remote), "S2", NodeType::Directory);
    f.putItem(ReplicaSide::Remote, "ry", "rS", "y.txt", NodeType::File, 4);
    f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lTwin"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
    // Moved into a part held back: gone from the synced part, as into any folder out of the sync.
    EXPECT_EQ(f.ops(ReplicaSide::Remote), ComputeOps{"Delete:ry"});
    EXPECT_EQ(f.host->invalidations, 0) << "an item held back is no reason to scan the sync folder again";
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

// Moved out of a folder held back for a while, an item is synced again from where it now is; one that stays inside
// waits with the folder.
TEST(ComputeFSOperationWorker, AnItemMovedOutOfATemporarilyBlacklistedLocalFolderIsSyncedAgain) {
    ComputeFixture f;
    const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
    f.addSynced(d, "lD", "rD", "out.txt", "lout", "rout", NodeType::File);
    f.addSynced(d, "lD", "rD", "in.txt", "lin", "rin", NodeType::File);
    f.putItem(ReplicaSide::Local, "lout", f.rootId(ReplicaSide::Local), "out.txt", NodeType::File);
    f.putItem(ReplicaSide::Local, "lin", "lD", "renamed.txt", NodeType::File);
    f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});

    EXPECT_EQ(f.run(), ExitCode::Ok);
    EXPECT_EQ(f.ops(ReplicaSide::Local), (ComputeOps{"Move:lout"}));
    const FSOpPtr move = f.op(ReplicaSide::Local, "lout", OperationType::Move);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->destinationPath(), SyncPath("out.txt"));
    EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());
}

// A local file moved out of a folder held back is synced again from its new place; its remote file, still below the
// remote folder of that held-back one, is looked at for an edit all the same, or the local content would replace a
// remote edit unseen. A file whose local item stays below the held-back folder waits with it, edited or not, and so
// does one below a remote folder renamed inside that part: its path waits with the rename.
TEST(ComputeFSOperationWorker, RemoteEditOfAFileWhoseLocalItemMovedOutOfAHeldBackFolderIsFound) {
    struct Case {
            const char *name;
            bool localMovedOut;
            bool remoteEdited;
            bool remoteFolderRenamed;
            ComputeOps remoteOps;
    };
    const Case cases[] = {
            {"moved out, remote edited", true, true, false, {"Edit:rx"}},
            {"moved out, remote unchanged", true, false, false, {}},
            {"still below the held-back folder, remote edited", false, true, false, {}},
            {"moved out, remote edited below a renamed remote folder", true, true, true, {}},
    };
    for (const Case &c : cases) {
        for (const bool setAside : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (setAside ? ", folder set aside by the observer" : ", folder listed"));
            ComputeFixture f;
            const DbNodeId d = f.addSyncedAtRoot("D", "lD", "rD", NodeType::Directory);
            f.addSynced(d, "lD", "rD", "x.txt", "lx", "rx", NodeType::File, 3);
            if (setAside) ASSERT_TRUE(f.local().removeItem("lD"));
            f.putItem(ReplicaSide::Local, "lx", c.localMovedOut ? f.rootId(ReplicaSide::Local) : NodeId("lD"), "x.txt",
                      NodeType::File, 3);
            if (c.remoteFolderRenamed)
                f.putItem(ReplicaSide::Remote, "rD", f.rootId(ReplicaSide::Remote), "E", NodeType::Directory);
            if (c.remoteEdited) f.putItem(ReplicaSide::Remote, "rx", "rD", "x.txt", NodeType::File, 9, 2000);
            f.setUnsynced(SyncNodeType::TmpLocalBlacklist, {"lD"});

            EXPECT_EQ(f.run(), ExitCode::Ok);
            EXPECT_EQ(f.ops(ReplicaSide::Local), c.localMovedOut ? ComputeOps{"Move:lx"} : ComputeOps{});
            EXPECT_EQ(f.ops(ReplicaSide::Remote), c.remoteOps);
            if (const FSOpPtr edit = f.op(ReplicaSide::Remote, "rx", OperationType::Edit)) {
                EXPECT_EQ(edit->path(), SyncPath("D") / "x.txt");
            }
        }
    }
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
        reported = reported || (error.remoteNodeId() == "rdeep" && error.inconsistencyType() == InconsistencyType::PathLength &&
                                error.exitCause() == ExitCause::PathTooLong);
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

// A removal is a change of the snapshot too: after a quiet run, an item gone from either side is a delete.
TEST(ComputeFSOperationWorker, DeleteAfterAQuietRunIsFound) {
    for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        ComputeFixture f;
        f.addSyncedAtRoot("f.txt", "lf", "rf", NodeType::File, 10);
        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_TRUE(f.ops(ReplicaSide::Local).empty());
        EXPECT_TRUE(f.ops(ReplicaSide::Remote).empty());

        ASSERT_TRUE(f.live(side).removeItem(side == ReplicaSide::Local ? "lf" : "rf"));
        EXPECT_EQ(f.run(), ExitCode::Ok);
        EXPECT_EQ(f.ops(side), (ComputeOps{side == ReplicaSide::Local ? "Delete:lf" : "Delete:rf"})) << toString(side);
        EXPECT_TRUE(f.ops(side == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local).empty());
    }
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

// A worker kept from run to run looks only at the items changed since its last quiet run and at what it
// remembers (rows whose item was gone, items no row names). A new worker walks everything: on the same frozen
// copies both must find the same operations, cycle after cycle.
TEST(ComputeFSOperationWorker, RunsThatLookOnlyAtChangesFindWhatAWalkOfEverythingFinds) {
    ComputeFixture f;
    const NodeId localRoot = f.rootId(ReplicaSide::Local);
    const NodeId remoteRoot = f.rootId(ReplicaSide::Remote);
    const DbNodeId big = f.addSyncedAtRoot("big", "lbig", "rbig", NodeType::Directory);
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        f.addSynced(big, "lbig", "rbig", "f" + n, "lbig" + n, "rbig" + n, NodeType::File, 5);
    }
    for (const char *name : {"x", "y", "z", "w"}) {
        f.addSyncedAtRoot(name, std::string("l") + name, std::string("r") + name, NodeType::File, 10);
    }
    const DbNodeId unsynced = f.addSyncedAtRoot("U", "lU", "rU", NodeType::Directory);
    f.addSynced(unsynced, "lU", "rU", "q", "lq", "rq", NodeType::File, 10);
    const auto putLocal = [&](const NodeId &id, const NodeId &parent, const SyncName &name, NodeType type, int64_t size) {
        f.putItem(ReplicaSide::Local, id, parent, name, type, size);
    };
    // The local snapshot as the database knows it, with big named `bigName` and z of size `zSize`, without w.
    const auto refillLocal = [&](const SyncName &bigName, int64_t zSize) {
        putLocal("lbig", localRoot, bigName, NodeType::Directory, 0);
        for (int i = 0; i < 1000; ++i) putLocal("lbig" + std::to_string(i), "lbig", "f" + std::to_string(i), NodeType::File, 5);
        putLocal("lx", localRoot, "x", NodeType::File, 10);
        putLocal("ly", localRoot, "y", NodeType::File, 10);
        putLocal("lz", localRoot, "z", NodeType::File, zSize);
        putLocal("lU", localRoot, "U", NodeType::Directory, 0);
        putLocal("lq", "lU", "q", NodeType::File, 10);
    };
    ComputeFixture::Frozen pending; // copies frozen before the last change
    struct Cycle {
            const char *name;
            std::function<void()> change;
            ComputeOps localOps;
            ComputeOps remoteOps;
    };
    std::set<std::string> remoteBigDeletes{"Delete:rbig", "Create:rn"};
    for (int i = 0; i < 1000; ++i) remoteBigDeletes.insert("Delete:rbig" + std::to_string(i));
    const std::vector<Cycle> cycles = {
            {"synced", [] {}, {}, {}},
            {"quiet", [] {}, {}, {}},
            // The run works on copies frozen before the edit: the edit is for the next run.
            {"frozen before a change",
             [&] {
                 pending = f.freeze();
                 putLocal("lx", localRoot, "x", NodeType::File, 11);
             },
             {},
             {}},
            {"the change between two freezes", [] {}, {"Edit:lx"}, {}},
            {"still not propagated", [] {}, {"Edit:lx"}, {}},
            {"put back", [&] { putLocal("lx", localRoot, "x", NodeType::File, 10); }, {}, {}},
            {"a removed item", [&] { EXPECT_TRUE(f.remote().removeItem("ry")); }, {}, {"Delete:ry"}},
            {"still removed", [] {}, {}, {"Delete:ry"}},
            {"back again", [&] { f.putItem(ReplicaSide::Remote, "ry", remoteRoot, "y", NodeType::File, 10); }, {}, {}},
            // Rows and items held back by a filter are looked at again when the filter changes.
            {"a folder left out of the listing, a new item in it",
             [&] {
                 f.setUnsynced(SyncNodeType::BlackList, {"rU"});
                 EXPECT_TRUE(f.remote().removeItem("rq"));
                 f.putItem(ReplicaSide::Remote, "rn", "rU", "n", NodeType::File, 1);
             },
             {},
             {}},
            {"quiet while left out", [] {}, {}, {}},
            {"the folder synced again", [&] { f.setUnsynced(SyncNodeType::BlackList, {}); }, {}, {"Delete:rq", "Create:rn"}},
            {"the item back", [&] { f.putItem(ReplicaSide::Remote, "rq", "rU", "q", NodeType::File, 10); }, {}, {"Create:rn"}},
            {"a folder with 1 000 files renamed",
             [&] { putLocal("lbig", localRoot, "big2", NodeType::Directory, 0); },
             {"Move:lbig"},
             {"Create:rn"}},
            {"a new item in the renamed folder",
             [&] { putLocal("lnew", "lbig", "new.txt", NodeType::File, 1); },
             {"Move:lbig", "Create:lnew"},
             {"Create:rn"}},
            {"the same folder removed on the other side with its content",
             [&] { EXPECT_TRUE(f.remote().removeItem("rbig")); },
             {"Move:lbig", "Create:lnew"},
             remoteBigDeletes},
            {"the local snapshot rebuilt: one file edited, one gone, the new one gone too",
             [&] {
                 f.local().init();
                 refillLocal("big2", 12);
                 f.local().setValid(true);
             },
             {"Move:lbig", "Edit:lz", "Delete:lw"},
             remoteBigDeletes},
            {"quiet after the rebuild", [] {}, {"Move:lbig", "Edit:lz", "Delete:lw"}, remoteBigDeletes},
    };
    for (const Cycle &cycle : cycles) {
        SCOPED_TRACE(cycle.name);
        cycle.change();
        const ComputeFixture::Frozen frozen = pending.first ? pending : f.freeze();
        pending = {};
        ASSERT_EQ(f.runOn(frozen), ExitCode::Ok);
        expectOpsAsAWalkOfEverything(f, frozen, cycle.localOps, cycle.remoteOps);
    }
}

} // namespace ZYN::test

namespace ZYN::test {

// The propagation writes rows after each run: a worker kept from run to run then looks at the written rows' ids
// beside the snapshots' changes, instead of walking everything. Each write the executor makes (a create, a folder
// moved with its content, a folder deleted, a conflict copy set aside) and rows written behind the items' backs
// must give what a walk of everything gives, run after run.
TEST(ComputeFSOperationWorker, RunsAfterThePropagationsWritesFindWhatAWalkOfEverythingFinds) {
    ComputeFixture f;
    const NodeId localRoot = f.rootId(ReplicaSide::Local);
    const NodeId remoteRoot = f.rootId(ReplicaSide::Remote);
    const DbNodeId x = f.addSyncedAtRoot("x", "lx", "rx", NodeType::File, 10);
    const DbNodeId y = f.addSyncedAtRoot("y", "ly", "ry", NodeType::File, 10);
    const DbNodeId folder = f.addSyncedAtRoot("F", "lF", "rF", NodeType::Directory);
    for (const char *name : {"f1", "f2", "f3"}) {
        f.addSynced(folder, "lF", "rF", name, std::string("l") + name, std::string("r") + name, NodeType::File, 5);
    }
    const DbNodeId gone = f.addSyncedAtRoot("G", "lG", "rG", NodeType::Directory);
    f.addSynced(gone, "lG", "rG", "g1", "lg1", "rg1", NodeType::File, 5);
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        f.addSynced(folder, "lF", "rF", "h" + n, "lh" + n, "rh" + n, NodeType::File, 5);
    }

    const auto updateRow = [&f](DbNodeId dbNodeId, const std::function<void(DbNode &)> &change) {
        DbNode node;
        bool found = false;
        ASSERT_TRUE(f.syncDb().node(dbNodeId, node, found));
        change(node);
        ASSERT_TRUE(f.syncDb().updateNode(node, found));
    };
    const auto deleteRow = [&f](DbNodeId dbNodeId) {
        bool found = false;
        ASSERT_TRUE(f.syncDb().deleteNode(dbNodeId, found));
    };
    struct Cycle {
            const char *name;
            std::function<void()> change;
            ComputeOps localOps;
            ComputeOps remoteOps;
    };
    const std::vector<Cycle> cycles = {
            {"synced", [] {}, {}, {}},
            {"quiet", [] {}, {}, {}},
            {"a local create",
             [&] { f.putItem(ReplicaSide::Local, "lnew", localRoot, "new.txt", NodeType::File, 1); },
             {"Create:lnew"},
             {}},
            {"the create propagated",
             [&] {
                 f.putItem(ReplicaSide::Remote, "rnew", remoteRoot, "new.txt", NodeType::File, 1);
                 f.insertRow(f.rootDbId(), "new.txt", "lnew", "rnew", NodeType::File, 1);
             },
             {},
             {}},
            {"a local folder renamed with its content",
             [&] { f.putItem(ReplicaSide::Local, "lF", localRoot, "F2", NodeType::Directory); },
             {"Move:lF"},
             {}},
            {"the move propagated",
             [&] {
                 f.putItem(ReplicaSide::Remote, "rF", remoteRoot, "F2", NodeType::Directory);
                 updateRow(folder, [](DbNode &node) {
                     node.setNameLocal("F2");
                     node.setNameRemote("F2");
                 });
             },
             {},
             {}},
            {"a remote folder deleted with its content",
             [&] {
                 EXPECT_TRUE(f.remote().removeItem("rg1"));
                 EXPECT_TRUE(f.remote().removeItem("rG"));
             },
             {},
             {"Delete:rG", "Delete:rg1"}},
            {"the delete propagated",
             [&] {
                 EXPECT_TRUE(f.local().removeItem("lg1"));
                 EXPECT_TRUE(f.local().removeItem("lG"));
                 deleteRow(gone);
             },
             {},
             {}},
            {"an edit on both sides",
             [&] {
                 f.putItem(ReplicaSide::Local, "lx", localRoot, "x", NodeType::File, 20);
                 f.putItem(ReplicaSide::Remote, "rx", remoteRoot, "x", NodeType::File, 30);
             },
             {"Edit:lx"},
             {"Edit:rx"}},
            {"the local edit set aside under a conflict name, the remote one downloaded",
             [&] {
                 f.putItem(ReplicaSide::Local, "lx", localRoot, "x (conflict).txt", NodeType::File, 20);
                 f.putItem(ReplicaSide::Local, "lx2", localRoot, "x", NodeType::File, 30);
                 updateRow(x, [](DbNode &node) {
                     node.setNodeIdLocal(NodeId("lx2"));
                     node.setSize(30);
                 });
             },
             {"Create:lx"},
             {}},
            {"the conflict copy uploaded",
             [&] {
                 f.putItem(ReplicaSide::Remote, "rxc", remoteRoot, "x (conflict).txt", NodeType::File, 20);
                 f.insertRow(f.rootDbId(), "x (conflict).txt", "lx", "rxc", NodeType::File, 20);
             },
             {},
             {}},
            {"a row dropped while its items stay", [&] { deleteRow(y); }, {"Create:ly"}, {"Create:ry"}},
            {"the row back", [&] { f.insertRow(f.rootDbId(), "y", "ly", "ry", NodeType::File, 10); }, {}, {}},
            {"a row given a local id that no item holds",
             [&] {
                 DbNodeId row = 0;
                 bool found = false;
                 ASSERT_TRUE(f.syncDb().dbId(ReplicaSide::Local, NodeId("ly"), row, found));
                 updateRow(row, [](DbNode &node) { node.setNodeIdLocal(NodeId("lgone")); });
             },
             {"Create:ly", "Delete:lgone"},
             {}},
    };
    for (const Cycle &cycle : cycles) {
        SCOPED_TRACE(cycle.name);
        const uint64_t copyBefore = f.syncDb().cache().cachedRevision();
        cycle.change();
        const ComputeFixture::Frozen frozen = f.freeze();
        ASSERT_EQ(f.runOn(frozen), ExitCode::Ok);
        // The copy followed the writes row by row: the worker could look at those rows only.
        SyncDbReadOnlyCache::RowChanges written;
        if (copyBefore != 0) {
            EXPECT_TRUE(f.syncDb().cache().changesSince(copyBefore, written));
        }
        expectOpsAsAWalkOfEverything(f, frozen, cycle.localOps, cycle.remoteOps);
    }
}

} // namespace ZYN::test
