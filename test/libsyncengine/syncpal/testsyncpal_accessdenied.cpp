// An item the system refuses to access, as a sync handles it: the record the user sees, the temporary blacklist,
// the update trees, and the result its callers act on (the sync folder's own cause pauses the loop).
#include "syncpalfixture.h"

#include "libsyncengine/propagation/executor/executorhost.h"
#include "libsyncengine/syncpal/syncpalworker.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationhost.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "support/files.h"
#include "support/withoutaccessoverride.h"

namespace ZYN::test {
namespace {

// The sync is started with a start delay no test reaches: its workers, snapshots and trees exist, its loop waits.
class AccessDeniedTest : public SyncPalWithErrorsTest {
    protected:
        void SetUp() override {
            SyncPalWithErrorsTest::SetUp();
            // The start builds the workers, snapshots and update trees at once and only postpones
            // the loop, so the next line can require both trees and every test can use tree()
            // without a null check.
            _syncPal->start(std::chrono::seconds(3600));
            ASSERT_TRUE(tree(ReplicaSide::Local) && tree(ReplicaSide::Remote));
        }
        void TearDown() override {
            // Tests set perms::none on the sync folder or on d, and both are opened again before
            // the base teardown. The root goes first, since d cannot even be checked for existence
            // while its parent refuses access.
            std::filesystem::permissions(localPath(), std::filesystem::perms::owner_all);
            if (std::filesystem::exists(localPath() / "d"))
                std::filesystem::permissions(localPath() / "d", std::filesystem::perms::owner_all);
            SyncPalWithErrorsTest::TearDown();
        }

        // Downcasts without a check: the fixture takes each side's update tree to be an
        // UpdateTree.
        std::shared_ptr<UpdateTree> tree(ReplicaSide side) const {
            return std::static_pointer_cast<UpdateTree>(_syncPal->updateTree(side));
        }
        // The observer's live snapshot, which a case fills by hand to give the sync a remote id
        // for d that has no database row.
        LiveSnapshot &liveSnapshot(ReplicaSide side) const {
            return std::dynamic_pointer_cast<FileSystemObserverWorker>(_syncPal->observer(side))->liveSnapshot();
        }
        // A node and one child below the root of the side's tree.
        std::pair<NodePtr, NodePtr> attachWithChild(ReplicaSide side, const NodeId &id, const NodeId &childId) {
            // Both nodes start with OperationType::None, so any removal or ToDelete mark seen
            // later comes from the call under test. Each is put both in its parent's children and
            // in the tree's index, because the checks look at both.
            const auto root = tree(side)->rootNode();
            auto node = std::make_shared<Node>(std::nullopt, side, SyncName("d"), NodeType::Directory, OperationType::None, id,
                                               1000, 1000, 0, root);
            EXPECT_TRUE(root->insertChildren(node));
            tree(side)->insertNode(node);
            auto child = std::make_shared<Node>(std::nullopt, side, SyncName("c.txt"), NodeType::File, OperationType::None,
                                                childId, 1000, 1000, 5, node);
            EXPECT_TRUE(node->insertChildren(child));
            tree(side)->insertNode(child);
            return {node, child};
        }
        // The local id of the item on disk, so that a tree node built with it matches the item at
        // that path.
        NodeId diskId(const SyncPath &relativePath) const {
            NodeId id;
            EXPECT_TRUE(IoHelper::getNodeId(localPath() / relativePath, id)) << relativePath;
            return id;
        }
        // Kept in the order the errors were added; a case that records both an item and its parent
        // compares that order too.
        std::vector<SyncPath> recordedPaths() {
            std::vector<SyncPath> paths;
            for (const Error &error : errors()) paths.push_back(error.path());
            return paths;
        }
};

// Which folder is made unreadable before the call: none, d, or the sync folder itself.
enum class Lock { None, Folder, Root };
// Kept: both nodes stay, with no ToDelete status. Removed: both leave the index and the root's
// children, and d's node is handed back. Marked: both stay, with ToDelete status once the
// snapshots are copied.
enum class TreeEffect { Kept, Removed, Marked };

struct DeniedCase {
        const char *name;
        SyncPath item;         // the path handed over
        bool markOnly;         // the local observer's call
        bool onDisk;           // d/ and d/c.txt exist locally
        bool row;              // d has a row naming its remote id r-d
        bool inRemoteSnapshot; // the remote live snapshot knows r-d at d
        Lock lock;             // the folder that refuses access
        ExitInfo result;       // what the caller gets
        std::vector<SyncPath> recorded;
        bool localBlacklisted; // d, on that side
        bool remoteBlacklisted;
        TreeEffect localTree; // the nodes of d and d/c.txt
        TreeEffect remoteTree;
};

// gtest prints a parameter through PrintTo when a case fails; the name keeps that output readable.
void PrintTo(const DeniedCase &c, std::ostream *os) {
    *os << c.name;
}

const ExitInfo ok(ExitCode::Ok);
// The answer when the sync folder itself is denied: nothing is blacklisted, and a worker ending
// with it pauses the loop.
const ExitInfo syncDirDenied(ExitCode::SystemError, ExitCause::SyncDirAccessError);

// Traces: with d/c.txt handed over and d locked, the child and then d are recorded, and d is
// blacklisted and removed. With neither a row nor a remote snapshot item there is no remote id, so
// only the local side is blacklisted. An empty path gets syncDirDenied and no record.
const std::vector<DeniedCase> deniedCases = {
        {"KnownItemLeavesBothTrees",
         "d",
         false,
         true,
         true,
         false,
         Lock::None,
         ok,
         {"d"},
         true,
         true,
         TreeEffect::Removed,
         TreeEffect::Removed},
        {"TheObserverOnlyMarks",
         "d",
         true,
         true,
         true,
         false,
         Lock::None,
         ok,
         {"d"},
         true,
         true,
         TreeEffect::Marked,
         TreeEffect::Marked},
        {"ADeniedParentIsHandledInstead",
         "d/c.txt",
         false,
         true,
         true,
         false,
         Lock::Folder,
         ok,
         {"d/c.txt", "d"},
         true,
         true,
         TreeEffect::Removed,
         TreeEffect::Removed},
        {"ARemoteIdFromTheSnapshot",
         "d",
         false,
         true,
         false,
         true,
         Lock::None,
         ok,
         {"d"},
         true,
         true,
         TreeEffect::Removed,
         TreeEffect::Removed},
        {"NoRemoteIdBlacklistsTheLocalSideOnly",
         "d",
         false,
         true,
         false,
         false,
         Lock::None,
         ok,
         {"d"},
         true,
         false,
         TreeEffect::Removed,
         TreeEffect::Kept},
        {"AnItemOnlyTheDriveHas",
         "d",
         false,
         false,
         false,
         true,
         Lock::None,
         ok,
         {"d"},
         false,
         true,
         TreeEffect::Kept,
         TreeEffect::Removed},
        {"AnItemKnownNowhereIsOnlyRecorded",
         "d",
         false,
         false,
         false,
         false,
         Lock::None,
         ok,
         {"d"},
         false,
         false,
         TreeEffect::Kept,
         TreeEffect::Kept},
        {"TheSyncFolderIsNotAnItem",
         "",
         false,
         true,
         true,
         false,
         Lock::None,
         syncDirDenied,
         {},
         false,
         false,
         TreeEffect::Kept,
         TreeEffect::Kept},
        {"AnItemBelowADeniedSyncFolderIsTheSyncFoldersCase",
         "d",
         false,
         true,
         true,
         false,
         Lock::Root,
         syncDirDenied,
         {"d"},
         false,
         false,
         TreeEffect::Kept,
         TreeEffect::Kept},
};

class AccessDeniedCaseTest : public AccessDeniedTest, public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(AccessDeniedCaseTest, RecordsBlacklistsAndTrimsTheTrees) {
    {
        const DeniedCase &c = GetParam();
        // Without items on disk the local node gets an id no disk item has, so nothing on the
        // local side matches d and the local tree is expected to keep its nodes.
        NodeId localId = "l-absent";
        if (c.onDisk) {
            std::filesystem::create_directory(localPath() / "d");
            ASSERT_TRUE(writeFile(localPath() / "d" / "c.txt"));
            localId = diskId("d");
            // The row ties d to the remote id r-d, the same id the remote tree's node carries.
            if (c.row) insertRow("d", "r-d");
        }
        if (c.inRemoteSnapshot) {
            // An item r-d named d under the remote root: the second source of a remote id when the
            // database has no row.
            auto &snapshot = liveSnapshot(ReplicaSide::Remote);
            ASSERT_TRUE(snapshot.updateItem(SnapshotItem("r-d", snapshot.rootFolderId(), SyncName("d"), 1000, 1000,
                                                         NodeType::Directory, 0, false, true, true)));
        }
        const auto [localNode, localChild] = attachWithChild(ReplicaSide::Local, localId, "l-child");
        const auto [remoteNode, remoteChild] = attachWithChild(ReplicaSide::Remote, "r-d", "r-c");
        // Permissions are taken away only after the items, their ids and the trees are in place,
        // since writeFile and diskId need access.
        if (c.lock == Lock::Folder) std::filesystem::permissions(localPath() / "d", std::filesystem::perms::none);
        if (c.lock == Lock::Root) std::filesystem::permissions(localPath(), std::filesystem::perms::none);

        ExitInfo result;
        NodePtr givenLocal;
        NodePtr givenRemote;
        // The helper's boolean result is asserted, so a false return ends the case before any
        // expectation is checked.
        ASSERT_TRUE(runWithoutAccessOverride([&] {
            // This overload hands back, through givenLocal and givenRemote, the nodes it took out
            // of the trees.
            result = _syncPal->handleAccessDeniedItem(c.item, c.markOnly, givenLocal, givenRemote, ExitCause::FileAccessError);
        }));
        std::filesystem::permissions(localPath(), std::filesystem::perms::owner_all);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(recordedPaths(), c.recorded);
        // Every record, whether for the item handed over or for its parent, carries SystemError
        // and the cause given to the call.
        for (const Error &error : errors()) {
            EXPECT_EQ(error.exitCode(), ExitCode::SystemError);
            EXPECT_EQ(error.exitCause(), ExitCause::FileAccessError);
        }
        // The blacklist is looked up at d on both sides even when d/c.txt was handed over, because
        // then the denied parent is what gets blacklisted.
        EXPECT_EQ(_syncPal->isTmpBlacklisted("d", ReplicaSide::Local), c.localBlacklisted);
        EXPECT_EQ(_syncPal->isTmpBlacklisted("d", ReplicaSide::Remote), c.remoteBlacklisted);

        // In the Marked cases the ToDelete status is expected only after this call, which is why
        // it runs before any tree check.
        _syncPal->copySnapshots(); // where the loop applies the observer's marks
        const auto check = [&](ReplicaSide side, TreeEffect effect, const NodePtr &node, const NodePtr &child,
                               const NodePtr &given) {
            SCOPED_TRACE(side == ReplicaSide::Local ? "local tree" : "remote tree");
            const auto &t = tree(side);
            const bool removed = effect == TreeEffect::Removed;
            EXPECT_EQ(t->exists(*node->id()), !removed);
            EXPECT_EQ(t->exists(*child->id()), !removed);
            EXPECT_EQ(t->rootNode()->children().contains(*node->id()), !removed);
            const bool marked = effect == TreeEffect::Marked;
            EXPECT_EQ(node->status() == NodeStatus::ToDelete, marked);
            EXPECT_EQ(child->status() == NodeStatus::ToDelete, marked);
            // A node is given back exactly when that side's nodes were removed; a kept or marked
            // side gives back null.
            EXPECT_EQ(given, removed ? node : nullptr) << "the nodes given back are those taken out";
        };
        check(ReplicaSide::Local, c.localTree, localNode, localChild, givenLocal);
        check(ReplicaSide::Remote, c.remoteTree, remoteNode, remoteChild, givenRemote);
    }
}

// Each case's name becomes its test name, so every name must be a unique valid identifier, as the
// table's names are.
INSTANTIATE_TEST_SUITE_P(Cases, AccessDeniedCaseTest, ::testing::ValuesIn(deniedCases),
                         [](const ::testing::TestParamInfo<DeniedCase> &info) { return std::string(info.param.name); });

// The sync database cannot say which remote item is the local one: the caller learns it, the trees stay.
TEST_F(AccessDeniedTest, ADatabaseFailureIsADbError) {
    ASSERT_TRUE(writeFile(localPath() / "a.txt"));
    _syncPal->syncDb()->close();

    EXPECT_EQ(_syncPal->handleAccessDeniedItem("a.txt", false, ExitCause::FileAccessError).code(), ExitCode::DbError);
    EXPECT_EQ(_syncPal->handleAccessDeniedItem("a.txt", true, ExitCause::FileAccessError).code(), ExitCode::DbError);
    // Each of the two calls records a.txt even though it fails, so the user sees the item when the
    // database cannot answer.
    ASSERT_EQ(recordedPaths(), (std::vector<SyncPath>{"a.txt", "a.txt"}));
}

// The views handed to the workers give the sync's answer on: a failure ends the worker's step with it, and the
// sync folder's own cause pauses the loop where an item's cause would stop it.
TEST_F(AccessDeniedTest, TheWorkersViewsPassTheAnswerOn) {
    const std::shared_ptr<ComputeFSOperationHost> compute = _syncPal->computeHost();
    const std::shared_ptr<ExecutorHost> executor = _syncPal->executorHost();
    for (const auto &handle :
         {std::function<ExitInfo(const SyncPath &)>(
                  [&](const SyncPath &path) { return compute->handleAccessDeniedItem(path, ExitCause::FileAccessError); }),
          std::function<ExitInfo(const SyncPath &)>(
                  [&](const SyncPath &path) { return executor->handleAccessDeniedItem(path, ExitCause::FileAccessError); }),
          std::function<ExitInfo(const SyncPath &)>([&](const SyncPath &path) {
              std::shared_ptr<Node> localNode;
              std::shared_ptr<Node> remoteNode;
              return executor->handleAccessDeniedItem(path, localNode, remoteNode, ExitCause::FileAccessError);
          })}) {
        const ExitInfo root = handle("");
        EXPECT_EQ(root, syncDirDenied);
        // endClass maps SystemError with SyncDirAccessError to a pause.
        EXPECT_EQ(SyncPalWorker::endClass(root.code(), root.cause(), false), WorkerEndClass::Pause);
    }

    ASSERT_TRUE(writeFile(localPath() / "a.txt"));
    EXPECT_EQ(compute->handleAccessDeniedItem("a.txt", ExitCause::FileAccessError), ok);
    EXPECT_TRUE(_syncPal->isTmpBlacklisted("a.txt", ReplicaSide::Local));
    // Once the database is closed, all three views pass the failure on as DbError.
    _syncPal->syncDb()->close();
    EXPECT_EQ(compute->handleAccessDeniedItem("a.txt", ExitCause::FileAccessError).code(), ExitCode::DbError);
    EXPECT_EQ(executor->handleAccessDeniedItem("a.txt", ExitCause::FileAccessError).code(), ExitCode::DbError);
    std::shared_ptr<Node> localNode;
    std::shared_ptr<Node> remoteNode;
    EXPECT_EQ(executor->handleAccessDeniedItem("a.txt", localNode, remoteNode, ExitCause::FileAccessError).code(),
              ExitCode::DbError);
}

// Before the loop exists nothing can be blacklisted: the caller is told, the user still sees the record.
TEST_F(SyncPalWithErrorsTest, AnAccessDeniedItemOfAStoppedSyncIsALogicError) {
    ASSERT_TRUE(writeFile(localPath() / "a.txt"));
    // No start was made, so no blacklist exists: the call answers LogicError with cause Unknown,
    // yet the record below is still added.
    EXPECT_EQ(_syncPal->handleAccessDeniedItem("a.txt", false, ExitCause::FileAccessError),
              ExitInfo(ExitCode::LogicError, ExitCause::Unknown));
    EXPECT_EQ(errors().size(), 1u);
}

} // namespace
} // namespace ZYN::test
