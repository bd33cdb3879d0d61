#include "../reconciliationfixture.h"

#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/reconciliation/conflict_resolver/conflictresolverworker.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"

namespace ZYN {
namespace {

using Place = std::pair<ReplicaSide, NodeId>;

// The frozen snapshots hold every item where the trees show it, except the items a test put elsewhere.
class ResolverHost : public test::RestartRecordingHost<ConflictResolverHost> {
    public:
        ResolverHost(SyncPath localPath, std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                     std::map<Place, SnapshotItem> elsewhere) :
            RestartRecordingHost(std::move(localPath)),
            _localTree(std::move(localTree)),
            _remoteTree(std::move(remoteTree)),
            _elsewhere(std::move(elsewhere)) {}
        std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const override {
            if (const auto found = _elsewhere.find({side, id}); found != _elsewhere.end()) {
                return std::make_shared<SnapshotItem>(found->second);
            }
            const auto node = (side == ReplicaSide::Local ? _localTree : _remoteTree)->getNodeById(id);
            if (!node || !node->parentNode() || !node->parentNode()->id()) return nullptr;
            return std::make_shared<SnapshotItem>(id, *node->parentNode()->id(), node->name(), 0, 0, node->type(), 0, false, true,
                                                  true);
        }

    private:
        std::shared_ptr<UpdateTree> _localTree;
        std::shared_ptr<UpdateTree> _remoteTree;
        std::map<Place, SnapshotItem> _elsewhere;
};

// Placeholders in the sync folder, every one of them dehydrated.
class DehydratedPlaceholderVfs : public VfsOff {
    public:
        VirtualFileMode mode() const override { return VirtualFileMode::Win; }
        ExitInfo status(const SyncPath &path, VfsStatus &vfsStatus) override {
            asked.push_back(path);
            vfsStatus.isPlaceholder = true;
            vfsStatus.isHydrated = false;
            vfsStatus.isSyncing = false;
            return ExitCode::Ok;
        }
        std::vector<SyncPath> asked;
};

class ConflictResolverTest : public test::ReconciliationFixture {
    protected:
        // Finds the conflicts of the two trees, then resolves them; answers the operations made.
        std::vector<SyncOpPtr> findAndResolve(std::shared_ptr<Vfs> vfs = nullptr) {
            const auto queue = findConflicts();
            if (queue->empty()) return {};

            _host = std::make_shared<ResolverHost>(_syncFolder.path(), _localTree, _remoteTree, _elsewhere);
            _ops = std::make_shared<SyncOperationList>();
            ConflictResolverWorker resolver(_host, "Conflict Resolver", "CORE", _localTree, _remoteTree, _syncDb, queue, _ops,
                                            vfs);
            resolver.start();
            resolver.waitForExit();
            _exitCode = resolver.exitCode();
            EXPECT_TRUE(queue->empty());
            EXPECT_TRUE(_host->restart);
            EXPECT_TRUE(_ops->updated());
            return operationsOf(*_ops);
        }

        // No operation deletes anything on the side of the edited item, nor the edited item anywhere.
        static void expectEditKept(const std::vector<SyncOpPtr> &ops, const NodePtr &edited) {
            for (const auto &op : ops) {
                if (op->type() != OperationType::Delete || op->omit()) continue;
                EXPECT_NE(op->targetSide(), edited->side()) << "a real delete on the side of the edited item";
                EXPECT_NE(op->affectedNode(), edited);
                EXPECT_NE(op->correspondingNode(), edited);
            }
        }

        // A folder deleted on `deletedSide` whose file was edited on the other side.
        Pair editedFileInDeletedFolder(ReplicaSide deletedSide) {
            const Pair dir = known("dir", NodeType::Directory);
            const Pair file = known("f.txt", NodeType::File, dir);
            const bool localDeleted = deletedSide == ReplicaSide::Local;
            remove(localDeleted ? dir.local : dir.remote);
            remove(localDeleted ? file.local : file.remote);
            edit(localDeleted ? file.remote : file.local, 20);
            return file;
        }

        // A file moved and edited on `changedSide`, deleted on the other side.
        Pair movedAndEditedFile(ReplicaSide changedSide) {
            const Pair target = known("target", NodeType::Directory);
            const Pair file = known("f.txt");
            const bool localChanged = changedSide == ReplicaSide::Local;
            remove(localChanged ? file.remote : file.local);
            move(localChanged ? file.local : file.remote, localChanged ? target.local : target.remote, "f.txt");
            edit(localChanged ? file.local : file.remote, 20);
            return file;
        }

        // The one operation of a resolution that must make a single Delete; null otherwise.
        static SyncOpPtr onlyDelete(const std::vector<SyncOpPtr> &ops) {
            EXPECT_EQ(ops.size(), 1u);
            if (ops.size() != 1 || ops[0]->type() != OperationType::Delete) return nullptr;
            return ops[0];
        }

        static bool hasRescueOf(const std::vector<SyncOpPtr> &ops, const NodePtr &node) {
            return std::any_of(ops.begin(), ops.end(), [&](const SyncOpPtr &op) {
                return op->isRescueOperation() && op->affectedNode() == node && op->targetSide() == ReplicaSide::Local;
            });
        }

        std::shared_ptr<ResolverHost> _host;
        // Items out of the sync that the snapshots hold elsewhere than the trees show them.
        std::map<Place, SnapshotItem> _elsewhere;
        std::shared_ptr<SyncOperationList> _ops;
        ExitCode _exitCode = ExitCode::Unknown;
};

TEST_F(ConflictResolverTest, CreateCreateRenamesTheLocalItemAndKeepsTheRemoteName) {
    const auto local = created(ReplicaSide::Local, "a.txt");
    const auto remote = created(ReplicaSide::Remote, "a.txt");
    writeLocal(local, "mine");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(_exitCode, ExitCode::Ok);
    const auto &op = ops[0];
    EXPECT_EQ(op->type(), OperationType::Move);
    EXPECT_EQ(op->targetSide(), ReplicaSide::Local);
    EXPECT_EQ(op->affectedNode(), remote);
    EXPECT_EQ(op->correspondingNode(), local);
    EXPECT_NE(op->newName().find("a_conflict_"), SyncName::npos);
    EXPECT_EQ(op->destinationPath(), SyncPath(op->newName()));
    EXPECT_EQ(op->newParentNode(), _localTree->rootNode());
    EXPECT_EQ(remote->changeEvents(), OperationType::Move);
}

// The remote side moved the file into a folder of its own making, which the local side does not have: the local file
// takes its conflict name in its own folder.
TEST_F(ConflictResolverTest, AnEditEditConflictNameStaysInTheLocalFolder) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("f.txt", NodeType::File, dir);
    edit(file.local, 20);
    const auto remoteNew = created(ReplicaSide::Remote, "new", NodeType::Directory);
    move(file.remote, remoteNew, "f.txt");
    edit(file.remote, 30);
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::EditEdit);
    EXPECT_EQ(ops[0]->correspondingNode(), file.local);
    EXPECT_EQ(ops[0]->newParentNode(), dir.local);
}

TEST_F(ConflictResolverTest, RenamesGoOnWithTheNextConflictInOneStep) {
    const Pair edited = known("e.txt");
    edit(edited.local, 11);
    edit(edited.remote, 12);
    const auto localNew = created(ReplicaSide::Local, "c.txt");
    (void)created(ReplicaSide::Remote, "c.txt");
    writeLocal(localNew, "mine");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 2u) << "a create-create and an edit-edit, both renamed locally";
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::CreateCreate);
    EXPECT_EQ(ops[1]->conflict().type(), ConflictType::EditEdit);
    for (const auto &op : ops) {
        EXPECT_EQ(op->type(), OperationType::Move);
        EXPECT_EQ(op->targetSide(), ReplicaSide::Local);
    }
    EXPECT_EQ(ops[1]->correspondingNode(), edited.local);
}

TEST_F(ConflictResolverTest, MoveAgainstCreateUndoesTheLocalMove) {
    const Pair moved = known("m.txt");
    move(moved.local, _localTree->rootNode(), "taken.txt");
    (void)created(ReplicaSide::Remote, "taken.txt");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->correspondingNode(), moved.local) << "the local move is undone";
    EXPECT_EQ(ops[0]->newName(), "m.txt");
}

TEST_F(ConflictResolverTest, OnlyTheFirstOfTwoMoveMoveSourceConflictsIsResolvedInAStep) {
    const Pair a = known("a", NodeType::Directory);
    const Pair b = known("b", NodeType::Directory);
    const Pair f = known("f.txt");
    const Pair g = known("g.txt");
    move(f.local, a.local, "f.txt");
    move(f.remote, b.remote, "f.txt");
    move(g.local, a.local, "g.txt");
    move(g.remote, b.remote, "g.txt");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveMoveSource);
}

// The way back is taken by a local creation: the item goes where the remote side moved it, not under a conflict name
// that the same conflict would meet again in the next pass.
TEST_F(ConflictResolverTest, MoveMoveSourceWhoseOriginIsTakenGoesWhereTheOtherSideMovedIt) {
    const Pair a = known("a", NodeType::Directory);
    const Pair f = known("f.txt");
    move(f.local, _localTree->rootNode(), "g.txt");
    move(f.remote, a.remote, "h.txt");
    (void)created(ReplicaSide::Local, "f.txt");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveMoveSource);
    EXPECT_EQ(ops[0]->correspondingNode(), f.local);
    EXPECT_EQ(ops[0]->newParentNode(), a.local);
    EXPECT_EQ(ops[0]->newName(), "h.txt");
}

// x holds y; both sides flip them, x going into y under two different names. The way back is taken by y, and where
// the remote side put x lies in y, whose own record is still below x: recording x there would make a loop of records.
TEST_F(ConflictResolverTest, UndoDoesNotGoIntoAFolderMovedOnThisSide) {
    const Pair x = known("x", NodeType::Directory);
    const Pair y = known("y", NodeType::Directory, x);
    move(y.local, _localTree->rootNode(), "x");
    move(x.local, y.local, "g");
    move(y.remote, _remoteTree->rootNode(), "x");
    move(x.remote, y.remote, "h");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveMoveSource);
    EXPECT_EQ(ops[0]->correspondingNode(), x.local);
    EXPECT_EQ(ops[0]->newParentNode(), _localTree->rootNode());
    EXPECT_NE(ops[0]->newName().find("_conflict_"), SyncName::npos);
}

// y left x, and x went into y, but x's move is not in the tree: x is out of the sync and shown at its recorded
// place. The way back into x would put y below itself; the other side did not move y, so y takes a conflict name.
TEST_F(ConflictResolverTest, UndoDoesNotGoIntoAFolderNowBelowTheItemThoughTheTreeShowsItElsewhere) {
    const Pair x = known("x", NodeType::Directory);
    const Pair y = known("y", NodeType::Directory, x);
    const Pair f = known("f.txt");
    move(y.local, _localTree->rootNode(), "y");
    _elsewhere[{ReplicaSide::Local, *x.local->id()}] =
            SnapshotItem(*x.local->id(), *y.local->id(), "x", 0, 0, NodeType::Directory, 0, false, true, true);
    move(f.remote, _remoteTree->rootNode(), "y");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveMoveDest);
    EXPECT_EQ(ops[0]->correspondingNode(), y.local);
    EXPECT_NE(ops[0]->newParentNode(), x.local);
    EXPECT_NE(ops[0]->newName().find("y_conflict_"), SyncName::npos);
}

// x's way back is taken by c, and where the remote side put x is the place c left: c's record still holds that place
// until c's own move is carried out, and a second record there would make every look-up of that path ambiguous.
TEST_F(ConflictResolverTest, UndoDoesNotTakeAPlaceStillRecordedForAnotherItem) {
    const Pair x = known("x");
    const Pair c = known("c");
    move(x.local, _localTree->rootNode(), "g");
    move(c.local, _localTree->rootNode(), "x");
    move(x.remote, _remoteTree->rootNode(), "c");
    move(c.remote, _remoteTree->rootNode(), "x");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveMoveSource);
    EXPECT_EQ(ops[0]->correspondingNode(), x.local);
    EXPECT_NE(ops[0]->newName(), "c");
}

// Both ways back are taken by local creations, one of which meets a remote move: that conflict's rename frees a place,
// so the undo waits for the next pass instead of sending the item aside.
TEST_F(ConflictResolverTest, BlockedUndoWaitsWhileAnotherConflictMakesProgress) {
    const Pair f = known("f.txt");
    move(f.local, _localTree->rootNode(), "g.txt");
    move(f.remote, _remoteTree->rootNode(), "h.txt");
    (void)created(ReplicaSide::Local, "f.txt");
    const auto localNew = created(ReplicaSide::Local, "h.txt");
    writeLocal(localNew, "mine");
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->conflict().type(), ConflictType::MoveCreate);
    EXPECT_EQ(ops[0]->correspondingNode(), localNew);
    EXPECT_NE(ops[0]->newName().find("h_conflict_"), SyncName::npos);
}

TEST_F(ConflictResolverTest, RemoteMoveIntoALocallyDeletedFolderIsKept) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair outside = known("out.txt");
    remove(dir.local);
    move(outside.remote, dir.remote, "out.txt");
    const auto op = onlyDelete(findAndResolve());
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->omit()) << "the folder's record only: it comes back with the moved file";
    EXPECT_EQ(op->affectedNode(), dir.local);
}

// The three edit-versus-delete shapes, on both sides: the edit is kept every time.
class ItemDeletedOnOneSide : public ConflictResolverTest, public ::testing::WithParamInterface<ReplicaSide> {};

TEST_P(ItemDeletedOnOneSide, TheEditOnTheOtherSideIsKept) {
    const Pair file = known("f.txt");
    const bool localDeleted = GetParam() == ReplicaSide::Local;
    const NodePtr edited = localDeleted ? file.remote : file.local;
    remove(localDeleted ? file.local : file.remote);
    edit(edited, 20);
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(ops[0]->omit()) << "only the record goes: the next pass copies the edited file to the other side";
    EXPECT_EQ(ops[0]->affectedNode(), edited);
    expectEditKept(ops, edited);
}

INSTANTIATE_TEST_SUITE_P(BothSides, ItemDeletedOnOneSide, ::testing::Values(ReplicaSide::Local, ReplicaSide::Remote));

TEST_F(ConflictResolverTest, FolderDeletedLocallyFileEditedRemotely) {
    const Pair file = editedFileInDeletedFolder(ReplicaSide::Local);
    const auto ops = findAndResolve();
    ASSERT_FALSE(ops.empty());
    expectEditKept(ops, file.remote);
    for (const auto &op : ops) {
        EXPECT_FALSE(op->type() == OperationType::Delete && !op->omit() && op->targetSide() == ReplicaSide::Remote)
                << "nothing of the remote folder holding the edit is deleted";
    }
}

TEST_F(ConflictResolverTest, FolderDeletedRemotelyFileEditedLocally) {
    const Pair file = editedFileInDeletedFolder(ReplicaSide::Remote);
    const auto ops = findAndResolve();
    expectEditKept(ops, file.local);
    EXPECT_TRUE(hasRescueOf(ops, file.local));
}

TEST_F(ConflictResolverTest, MovedAndEditedRemotelyDeletedLocally) {
    const Pair file = movedAndEditedFile(ReplicaSide::Remote);
    const auto ops = findAndResolve();
    ASSERT_FALSE(ops.empty());
    expectEditKept(ops, file.remote);
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const SyncOpPtr &op) { return op->omit(); }));
}

TEST_F(ConflictResolverTest, MovedAndEditedLocallyDeletedRemotely) {
    const Pair file = movedAndEditedFile(ReplicaSide::Local);
    const auto ops = findAndResolve();
    expectEditKept(ops, file.local);
    // The edit-delete conflict comes first: the record goes, and the next pass uploads the file where it now is.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(ops[0]->omit());
    EXPECT_EQ(ops[0]->affectedNode(), file.local);
}

TEST_F(ConflictResolverTest, MovedFolderHoldingALocalEditDeletedRemotely) {
    const Pair target = known("target", NodeType::Directory);
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("f.txt", NodeType::File, dir);
    const Pair untouched = known("u.txt", NodeType::File, dir);
    remove(dir.remote);
    remove(file.remote);
    remove(untouched.remote);
    move(dir.local, target.local, "dir");
    edit(file.local, 20);
    const auto ops = findAndResolve();
    // The edited file is rescued before its folder is deleted; the untouched one goes with the folder.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_TRUE(ops[0]->isRescueOperation());
    EXPECT_EQ(ops[0]->affectedNode(), file.local);
    EXPECT_EQ(ops[1]->type(), OperationType::Delete);
    EXPECT_EQ(ops[1]->correspondingNode(), dir.local);
    EXPECT_FALSE(hasRescueOf(ops, untouched.local));
}

// The folder holds a remote creation; a file of it that the remote side deleted itself is gone already.
TEST_F(ConflictResolverTest, FolderMovedRemotelyWithANewFileDeletedLocally) {
    const Pair target = known("target", NodeType::Directory);
    const Pair dir = known("dir", NodeType::Directory);
    const Pair old = known("old.txt", NodeType::File, dir);
    const Pair gone = known("gone.txt", NodeType::File, dir);
    remove(dir.local);
    remove(old.local);
    remove(gone.local);
    move(dir.remote, target.remote, "dir");
    remove(gone.remote);
    const auto fresh = created(ReplicaSide::Remote, "new.txt", NodeType::File, dir.remote);
    const auto ops = findAndResolve();
    ASSERT_FALSE(ops.empty());
    for (const auto &op : ops) {
        if (op->type() != OperationType::Delete || op->omit()) continue;
        EXPECT_NE(op->correspondingNode(), dir.remote) << "the folder holding the new file stays";
        EXPECT_NE(op->correspondingNode(), fresh);
        EXPECT_NE(op->correspondingNode(), gone.remote) << "a delete of an item the remote side no longer has";
    }
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const SyncOpPtr &op) {
        return op->type() == OperationType::Delete && !op->omit() && op->correspondingNode() == old.remote;
    })) << "the unchanged file goes";
}

TEST_F(ConflictResolverTest, MovedWithoutChangeRemotelyDeletedLocallyIsDeleted) {
    const Pair target = known("target", NodeType::Directory);
    const Pair file = known("f.txt");
    remove(file.local);
    move(file.remote, target.remote, "f.txt");
    const auto op = onlyDelete(findAndResolve());
    ASSERT_TRUE(op);
    EXPECT_FALSE(op->omit());
    EXPECT_EQ(op->targetSide(), ReplicaSide::Remote);
}

TEST_F(ConflictResolverTest, RemoteCreationInALocallyDeletedFolderIsKeptAndOnlyUnchangedItemsGo) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair old = known("old.txt", NodeType::File, dir);
    remove(dir.local);
    remove(old.local);
    const auto fresh = created(ReplicaSide::Remote, "new.txt", NodeType::File, dir.remote);
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 2u);
    // The unchanged file is deleted on the service, then the folder's record only, so that it comes back with the new file.
    EXPECT_EQ(ops[0]->type(), OperationType::Delete);
    EXPECT_FALSE(ops[0]->omit());
    EXPECT_EQ(ops[0]->correspondingNode(), old.remote);
    EXPECT_EQ(ops[0]->targetSide(), ReplicaSide::Remote);
    EXPECT_EQ(ops[1]->type(), OperationType::Delete);
    EXPECT_TRUE(ops[1]->omit());
    EXPECT_EQ(ops[1]->affectedNode(), dir.local);
    for (const auto &op : ops) EXPECT_NE(op->correspondingNode(), fresh);
}

// An item of the locally deleted folder that was not deleted itself left it for a part out of the sync: its remote
// item is not the folder's to delete (and may be gone already).
TEST_F(ConflictResolverTest, AnItemThatLeftTheLocallyDeletedFolderUnseenIsNotDeletedWithIt) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair old = known("old.txt", NodeType::File, dir);
    const Pair away = known("away", NodeType::Directory, dir);
    remove(dir.local);
    remove(old.local);
    const auto fresh = created(ReplicaSide::Remote, "new.txt", NodeType::File, dir.remote);
    const auto ops = findAndResolve();
    ASSERT_FALSE(ops.empty());
    for (const auto &op : ops) {
        if (op->type() != OperationType::Delete || op->omit()) continue;
        EXPECT_NE(op->correspondingNode(), away.remote);
        EXPECT_NE(op->correspondingNode(), fresh);
    }
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const SyncOpPtr &op) {
        return op->type() == OperationType::Delete && !op->omit() && op->correspondingNode() == old.remote;
    })) << "the unchanged file deleted with the folder goes";
}

TEST_F(ConflictResolverTest, LocalCreationInARemotelyDeletedFolderIsRescued) {
    const Pair dir = known("dir", NodeType::Directory);
    remove(dir.remote);
    const auto fresh = created(ReplicaSide::Local, "new.txt", NodeType::File, dir.local);
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_TRUE(hasRescueOf(ops, fresh));
    EXPECT_EQ(ops[1]->type(), OperationType::Delete);
    EXPECT_EQ(ops[1]->targetSide(), ReplicaSide::Local) << "the rescue comes before the folder's delete";
}

// Only one conflict reaches the resolver for the folder; the folder's delete takes every local item in it, so every
// local creation or edit below it is rescued, whichever item the conflict names.
TEST_F(ConflictResolverTest, EveryLocalChangeInARemotelyDeletedFolderIsRescued) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair edited = known("e.txt", NodeType::File, dir);
    remove(dir.remote);
    remove(edited.remote);
    edit(edited.local, 20);
    const auto sub = created(ReplicaSide::Local, "sub", NodeType::Directory, dir.local);
    const auto deep = created(ReplicaSide::Local, "deep.txt", NodeType::File, sub);
    const auto fresh = created(ReplicaSide::Local, "new.txt", NodeType::File, dir.local);
    const auto ops = findAndResolve();
    EXPECT_TRUE(hasRescueOf(ops, fresh));
    EXPECT_TRUE(hasRescueOf(ops, deep));
    EXPECT_TRUE(hasRescueOf(ops, edited.local));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back()->type(), OperationType::Delete);
    EXPECT_EQ(ops.back()->correspondingNode(), dir.local);
}

TEST_F(ConflictResolverTest, ADehydratedLocalPlaceholderIsDeletedWhateverTheConflict) {
    const Pair file = known("f.txt");
    edit(file.local, 11);
    edit(file.remote, 12);
    auto vfs = std::make_shared<DehydratedPlaceholderVfs>();
    const auto ops = findAndResolve(vfs);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->type(), OperationType::Delete);
    EXPECT_TRUE(ops[0]->isDehydratedPlaceholder());
    EXPECT_EQ(ops[0]->targetSide(), ReplicaSide::Local);
    EXPECT_EQ(ops[0]->correspondingNode(), file.local);
    EXPECT_EQ(vfs->asked, std::vector<SyncPath>{_syncFolder.path() / "f.txt"});
}

TEST_F(ConflictResolverTest, MoveMoveCycleIsResolvedOnceByUndoingTheLocalMove) {
    const auto [a, b] = moveMoveCycle();
    const auto ops = findAndResolve();
    ASSERT_EQ(ops.size(), 1u);
    const auto &op = ops[0];
    EXPECT_EQ(op->type(), OperationType::Move);
    EXPECT_EQ(op->targetSide(), ReplicaSide::Local);
    EXPECT_EQ(op->correspondingNode(), a.local);
    EXPECT_EQ(op->affectedNode(), a.remote);
    EXPECT_EQ(op->newParentNode(), _localTree->rootNode()) << "back to where a was";
    EXPECT_EQ(op->newName(), "a");
    EXPECT_EQ(op->destinationPath(), SyncPath("a"));
    EXPECT_TRUE(a.remote->hasChangeEvent(OperationType::Move));
}

} // namespace
} // namespace ZYN
