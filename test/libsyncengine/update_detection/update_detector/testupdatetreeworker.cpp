#include "libsyncengine/db/syncdbfixture.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_set>

namespace ZYN::test {

namespace {

FSOpPtr treeWorkerOp(OperationType type, const NodeId &id, NodeType nodeType, const SyncPath &path,
                     const SyncPath &destination = SyncPath(), int64_t size = 10) {
    return std::make_shared<FSOperation>(type, id, nodeType, 1000, 2000, size, path, destination);
}

} // namespace

// A real sync database with the small tree (local ids lA, lB, lc, lf, lD; root "1"), one tree per side
// kept from run to run as the orchestrator keeps it, and a worker per run.
class UpdateTreeWorkerTest : public SyncDbFixture {
    protected:
        void SetUp() override {
            SyncDbFixture::SetUp();
            _ids = insertSmallTree();
            _localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, _syncDb->rootNode());
            _localTree->init();
            _remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, _syncDb->rootNode());
            _remoteTree->init();
        }

        UpdateTreePtr tree(ReplicaSide side) const { return side == ReplicaSide::Local ? _localTree : _remoteTree; }

        // One run of the side's worker over `ops`; the set is returned for inspection.
        ExitCode run(const std::vector<FSOpPtr> &ops, ReplicaSide side = ReplicaSide::Local, ExitCause *cause = nullptr,
                     FSOpSetPtr *setOut = nullptr) {
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            auto set = std::make_shared<FSOperationSet>(side);
            for (const auto &op : ops) set->insertOp(op);
            UpdateTreeWorker worker(nullptr, _syncDb->cache(), set, tree(side), "Tree Updater", "TRU", side);
            worker.start();
            worker.waitForExit();
            if (cause) *cause = worker.exitCause();
            if (setOut) *setOut = set;
            return worker.exitCode();
        }

        NodePtr node(const NodeId &id, ReplicaSide side = ReplicaSide::Local) const { return tree(side)->getNodeById(id); }

        SmallTree _ids;
        UpdateTreePtr _localTree;
        UpdateTreePtr _remoteTree;
};

TEST_F(UpdateTreeWorkerTest, ARunWithoutOperationsBuildsTheTreeFromTheDatabase) {
    FSOpSetPtr set;
    ASSERT_EQ(run({}, ReplicaSide::Local, nullptr, &set), ExitCode::Ok);
    EXPECT_EQ(_localTree->nodes().size(), 6u);
    EXPECT_EQ(node("lc")->getPath(), SyncPath("A/B/c.txt"));
    EXPECT_EQ(node("lc")->idb(), _ids.c);
    EXPECT_EQ(node("lc")->size(), 3);
    EXPECT_EQ(node("lc")->changeEvents(), OperationType::None);
    EXPECT_TRUE(_localTree->updated());

    ASSERT_EQ(run({}, ReplicaSide::Remote), ExitCode::Ok);
    EXPECT_EQ(node("rf", ReplicaSide::Remote)->getPath(), SyncPath("A/f-remote.txt"));
}

// Each case runs on an empty tree and on a tree already complete from an earlier run: the steps build the
// nodes in the first case and move the existing ones in the second.
class UpdateTreeWorkerPopulatedTest : public UpdateTreeWorkerTest, public ::testing::WithParamInterface<bool> {
    protected:
        void SetUp() override {
            UpdateTreeWorkerTest::SetUp();
            if (GetParam()) {
                ASSERT_EQ(run({}), ExitCode::Ok);
            }
        }
};

INSTANTIATE_TEST_SUITE_P(TreeState, UpdateTreeWorkerPopulatedTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Populated" : "Empty"; });

TEST_P(UpdateTreeWorkerPopulatedTest, AMoveChainSwapsTwoItems) {
    // f.txt takes c.txt's place and c.txt takes f.txt's.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lf", NodeType::File, "A/f.txt", "A/B/c.txt"),
                   treeWorkerOp(OperationType::Move, "lc", NodeType::File, "A/B/c.txt", "A/f.txt")}),
              ExitCode::Ok);
    EXPECT_EQ(node("lf")->getPath(), SyncPath("A/B/c.txt"));
    EXPECT_EQ(node("lc")->getPath(), SyncPath("A/f.txt"));
    EXPECT_TRUE(node("lf")->hasChangeEvent(OperationType::Move));
    EXPECT_EQ(node("lf")->moveOriginInfos().path(), SyncPath("A/f.txt"));
    EXPECT_EQ(node("lf")->moveOriginInfos().parentNodeId(), "lA");
    EXPECT_EQ(node("lc")->moveOriginInfos().parentNodeId(), "lB");
    EXPECT_EQ(node("lB")->children().size(), 1u);
    EXPECT_EQ(_localTree->nodes().size(), 6u);
}

TEST_P(UpdateTreeWorkerPopulatedTest, TwoDirectoriesSwapNames) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lA", NodeType::Directory, "A", "D"),
                   treeWorkerOp(OperationType::Move, "lD", NodeType::Directory, "D", "A")}),
              ExitCode::Ok);
    EXPECT_EQ(node("lc")->getPath(), SyncPath("D/B/c.txt"));
    EXPECT_EQ(node("lD")->getPath(), SyncPath("A"));
    EXPECT_EQ(node("lc")->changeEvents(), OperationType::None);
    EXPECT_EQ(_localTree->nodes().size(), 6u);
}

TEST_P(UpdateTreeWorkerPopulatedTest, AFolderMovedWithEditsAndMovesInside) {
    // A goes under D as A2; c.txt is edited where it now stands; f.txt moves into the moved folder's B.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lA", NodeType::Directory, "A", "D/A2"),
                   treeWorkerOp(OperationType::Edit, "lc", NodeType::File, "D/A2/B/c.txt", SyncPath(), 99),
                   treeWorkerOp(OperationType::Move, "lf", NodeType::File, "A/f.txt", "D/A2/B/g.txt")}),
              ExitCode::Ok);
    EXPECT_EQ(node("lA")->getPath(), SyncPath("D/A2"));
    EXPECT_EQ(node("lA")->changeEvents(), OperationType::Move);
    EXPECT_EQ(node("lc")->getPath(), SyncPath("D/A2/B/c.txt"));
    EXPECT_EQ(node("lc")->changeEvents(), OperationType::Edit);
    EXPECT_EQ(node("lc")->size(), 99);
    EXPECT_EQ(node("lf")->getPath(), SyncPath("D/A2/B/g.txt"));
    EXPECT_EQ(node("lf")->changeEvents(), OperationType::Move);
    EXPECT_EQ(_localTree->nodes().size(), 6u);
}

// Whichever of the two moves comes first, the folder ends under the moved one: a temporary node stands in
// for "B" until B's own move takes it over.
TEST_F(UpdateTreeWorkerTest, AMoveIntoAFolderThatMovesInTheSameRunEndsUnderIt) {
    for (int round = 0; round < 8; ++round) {
        _localTree->clear();
        ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lB", NodeType::Directory, "A/B", "B"),
                       treeWorkerOp(OperationType::Move, "lD", NodeType::Directory, "D", "B/D")}),
                  ExitCode::Ok);
        EXPECT_EQ(node("lD")->getPath(), SyncPath("B/D"));
        EXPECT_EQ(node("lc")->getPath(), SyncPath("B/c.txt"));
        EXPECT_EQ(_localTree->rootNode()->children().size(), 2u); // A and B, no temporary node left
        for (const auto &[id, n] : _localTree->nodes()) EXPECT_FALSE(n->isTmp()) << id;
    }
}

TEST_F(UpdateTreeWorkerTest, TemporaryNodesOfAnEditAreResolvedThroughTheDatabase) {
    // On an empty tree A and B are not there when the edit is placed: temporary nodes stand in for them.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Edit, "lc", NodeType::File, "A/B/c.txt")}), ExitCode::Ok);
    EXPECT_EQ(node("lc")->parentNode(), node("lB"));
    EXPECT_EQ(node("lB")->parentNode(), node("lA"));
    EXPECT_EQ(node("lB")->idb(), _ids.b);
    EXPECT_FALSE(node("lB")->isTmp());
    EXPECT_EQ(_localTree->nodes().size(), 6u);
}

TEST_F(UpdateTreeWorkerTest, ADeleteAndACreateOnOnePathAreOneEditOnTheLocalSide) {
    // The create's path differs from the deleted one only by normalisation.
    insertFile(_ids.a, nfcE + ".txt", "le", "re");
    ASSERT_EQ(run({treeWorkerOp(OperationType::Delete, "le", NodeType::File, SyncPath("A") / (nfcE + ".txt")),
                   treeWorkerOp(OperationType::Create, "le2", NodeType::File, SyncPath("A") / (nfdE + ".txt"))}),
              ExitCode::Ok);
    const NodePtr edited = node("le2");
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(edited->changeEvents(), OperationType::Edit);
    EXPECT_EQ(edited->previousId(), "le");
    EXPECT_EQ(edited->name(), nfdE + ".txt");
    EXPECT_EQ(_localTree->previousIds().at("le"), "le2");
    EXPECT_FALSE(_localTree->exists("le")); // step 8 does not add the old id again
    EXPECT_EQ(node("lA")->children().size(), 3u);
}

// A is deleted and a new folder takes its name, into which D moves: the temporary node made for D's new parent stands for
// the new folder, never for the deleted one, whose delete would otherwise carry D's move along.
TEST_F(UpdateTreeWorkerTest, AFolderMovedIntoTheNewFolderOfADeletedOnesNameEndsUnderTheNewOne) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lD", NodeType::Directory, "D", "A/D"),
                   treeWorkerOp(OperationType::Delete, "lA", NodeType::Directory, "A"),
                   treeWorkerOp(OperationType::Delete, "lB", NodeType::Directory, "A/B"),
                   treeWorkerOp(OperationType::Delete, "lc", NodeType::File, "A/B/c.txt"),
                   treeWorkerOp(OperationType::Delete, "lf", NodeType::File, "A/f.txt"),
                   treeWorkerOp(OperationType::Create, "lA2", NodeType::Directory, "A")}),
              ExitCode::Ok);
    ASSERT_NE(node("lA2"), nullptr);
    EXPECT_EQ(node("lA2")->changeEvents(), OperationType::Create);
    EXPECT_EQ(node("lD")->parentNode(), node("lA2"));
    EXPECT_EQ(node("lD")->changeEvents(), OperationType::Move);
    EXPECT_EQ(node("lA")->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("lA")->parentNode(), _localTree->rootNode());
    EXPECT_EQ(node("lB")->parentNode(), node("lA"));
}

// A safe save is paired by where the deleted file stands after the run's moves: in a renamed folder it is still one
// edit; after a hierarchy flip the path of the deleted file names another folder, whose new file is no edit of it.
TEST_F(UpdateTreeWorkerTest, ADeleteAndACreatePairOnlyInTheSameFolder) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lB", NodeType::Directory, "A/B", "A/B2"),
                   treeWorkerOp(OperationType::Delete, "lc", NodeType::File, "A/B/c.txt"),
                   treeWorkerOp(OperationType::Create, "lc2", NodeType::File, "A/B2/c.txt")}),
              ExitCode::Ok);
    ASSERT_NE(node("lc2"), nullptr);
    EXPECT_EQ(node("lc2")->changeEvents(), OperationType::Edit);
    EXPECT_EQ(node("lc2")->previousId(), "lc");
    EXPECT_EQ(node("lc2")->parentNode(), node("lB"));

    _localTree->clear();
    _localTree->init();
    // A and B change places: A/B/c.txt is now in A, and the file deleted from B stood at A/c.txt.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lB", NodeType::Directory, "A/B", "A"),
                   treeWorkerOp(OperationType::Move, "lA", NodeType::Directory, "A", "A/B"),
                   treeWorkerOp(OperationType::Delete, "lc", NodeType::File, "A/B/c.txt"),
                   treeWorkerOp(OperationType::Create, "lc3", NodeType::File, "A/B/c.txt")}),
              ExitCode::Ok);
    ASSERT_NE(node("lc"), nullptr);
    EXPECT_EQ(node("lc")->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("lc")->parentNode(), node("lB"));
    ASSERT_NE(node("lc3"), nullptr);
    EXPECT_EQ(node("lc3")->changeEvents(), OperationType::Create);
    EXPECT_EQ(node("lc3")->parentNode(), node("lA"));
}

// The remote name of a folder reaches the tree in NFD while the database keeps it in NFC: the temporary node that
// stands in for the folder is still found in the database.
TEST_F(UpdateTreeWorkerTest, RemoteTemporaryNodeWithADecomposedNameIsResolved) {
    const DbNodeId folder = insertDir(_ids.root, nfcE, "lE", "rE");
    insertFile(folder, "g.txt", "lg", "rg");
    ASSERT_EQ(run({treeWorkerOp(OperationType::Edit, "rg", NodeType::File, SyncPath(nfdE) / "g.txt")}, ReplicaSide::Remote),
              ExitCode::Ok);
    const NodePtr edited = node("rg", ReplicaSide::Remote);
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(edited->parentNode(), node("rE", ReplicaSide::Remote));
    EXPECT_FALSE(edited->parentNode()->isTmp());
}

TEST_F(UpdateTreeWorkerTest, ADeleteAndACreateOnOnePathStayApartOnTheRemoteSide) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Delete, "rf", NodeType::File, "A/f-remote.txt"),
                   treeWorkerOp(OperationType::Create, "rf2", NodeType::File, "A/f-remote.txt")},
                  ReplicaSide::Remote),
              ExitCode::Ok);
    EXPECT_EQ(node("rf", ReplicaSide::Remote)->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("rf2", ReplicaSide::Remote)->changeEvents(), OperationType::Create);
    EXPECT_FALSE(node("rf2", ReplicaSide::Remote)->idb().has_value());
}

TEST_F(UpdateTreeWorkerTest, DeletedFolderKeepsItsDeleteAndARecreatedOneStandsBeside) {
    ASSERT_EQ(run({}), ExitCode::Ok);
    ASSERT_EQ(run({treeWorkerOp(OperationType::Delete, "lD", NodeType::Directory, "D"),
                   treeWorkerOp(OperationType::Create, "lD2", NodeType::Directory, "D"),
                   treeWorkerOp(OperationType::Create, "lE", NodeType::Directory, "D/E")}),
              ExitCode::Ok);
    EXPECT_EQ(node("lD")->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("lD2")->changeEvents(), OperationType::Create);
    EXPECT_EQ(node("lE")->parentNode(), node("lD2"));
    EXPECT_EQ(_localTree->rootNode()->childrenNamed("D").size(), 2u);
}

TEST_F(UpdateTreeWorkerTest, DeletedFolderWhoseParentIsNotInTheTreeHangsUnderItsRealParent) {
    // Empty tree: the deleted B waits under a temporary A, which the completion turns into A itself.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Delete, "lB", NodeType::Directory, "A/B")}), ExitCode::Ok);
    EXPECT_EQ(node("lB")->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("lB")->parentNode(), node("lA"));
    EXPECT_EQ(node("lB")->idb(), _ids.b);
    EXPECT_EQ(node("lc")->parentNode(), node("lB"));
    EXPECT_EQ(_localTree->nodes().size(), 6u);
}

// A folder out of the sync keeps its recorded place while another folder, moved there by both sides, takes the same
// name: two rows stand at one path. A file deleted in either folder hangs under its own folder, found by its row.
TEST_F(UpdateTreeWorkerTest, ADeletedFileHangsUnderItsOwnFolderWhenAnotherRowHasTheSamePath) {
    const DbNodeId twin = insertDir(_ids.root, "D", "lD2", "rD2");
    insertFile(_ids.d, "d.txt", "ld", "rd");
    insertFile(twin, "e.txt", "le", "re");
    for (const bool populated : {false, true}) {
        SCOPED_TRACE(populated ? "populated tree" : "empty tree");
        _localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, _syncDb->rootNode());
        _localTree->init();
        if (populated) ASSERT_EQ(run({}), ExitCode::Ok);
        ASSERT_EQ(run({treeWorkerOp(OperationType::Delete, "ld", NodeType::File, "D/d.txt"),
                       treeWorkerOp(OperationType::Delete, "le", NodeType::File, "D/e.txt")}),
                  ExitCode::Ok);
        ASSERT_TRUE(node("ld") && node("le"));
        EXPECT_EQ(node("ld")->parentNode(), node("lD"));
        EXPECT_EQ(node("le")->parentNode(), node("lD2"));
        EXPECT_EQ(node("ld")->changeEvents(), OperationType::Delete);
        EXPECT_EQ(node("le")->changeEvents(), OperationType::Delete);
    }
}

TEST_F(UpdateTreeWorkerTest, AFolderDeleteReplacesItsMoveAndAFolderEditGivesNoEvent) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lB", NodeType::Directory, "A/B", "D/B"),
                   treeWorkerOp(OperationType::Delete, "lB", NodeType::Directory, "A/B"),
                   treeWorkerOp(OperationType::Edit, "lD", NodeType::Directory, "D")}),
              ExitCode::Ok);
    EXPECT_EQ(node("lB")->changeEvents(), OperationType::Delete);
    EXPECT_EQ(node("lD")->changeEvents(), OperationType::None);
}

TEST_F(UpdateTreeWorkerTest, EventsAndMarksOfTheLastRunAreGone) {
    ASSERT_EQ(run({treeWorkerOp(OperationType::Edit, "lc", NodeType::File, "A/B/c.txt")}), ExitCode::Ok);
    ASSERT_TRUE(node("lc")->hasChangeEvent(OperationType::Edit));
    node("lc")->setStatus(NodeStatus::Processed);
    node("lD")->setStatus(NodeStatus::ToDelete);
    ASSERT_EQ(run({}), ExitCode::Ok);
    EXPECT_EQ(node("lc")->changeEvents(), OperationType::None);
    EXPECT_EQ(node("lc")->status(), NodeStatus::Unprocessed);
    // The marked node left the map and step 8 built it again from the database.
    EXPECT_EQ(node("lD")->status(), NodeStatus::Unprocessed);
}

TEST_F(UpdateTreeWorkerTest, CreateAndEditOfOneFileFailTheIntegrityCheck) {
    ExitCause cause = ExitCause::Unknown;
    FSOpSetPtr set;
    ASSERT_EQ(run({treeWorkerOp(OperationType::Create, "lz", NodeType::File, "A/z"),
                   treeWorkerOp(OperationType::Edit, "lz", NodeType::File, "A/z")},
                  ReplicaSide::Local, &cause, &set),
              ExitCode::InvalidOperation);
    EXPECT_EQ(cause, ExitCause::UpdateTreeIntegrityCheckFailed);
    EXPECT_EQ(set->nbOps(), 0u);
}

// B moved out of A on the remote side; then A's row goes (a local delete of A propagated), and the rows below it
// with it, B's included: the remote tree still holds B where it moved. The next run completes the tree without
// error, whether B is gone by then or still there (new to the database), and whether it walks the whole tree or
// the touched nodes only.
class UpdateTreeWorkerRowGoneTest : public UpdateTreeWorkerTest,
                                    public ::testing::WithParamInterface<std::tuple<bool /* still there */, bool /* whole walk */>> {};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateTreeWorkerRowGoneTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "StillThere" : "Gone") +
                                    (std::get<1>(info.param) ? "WholeWalk" : "TouchedNodes");
                         });

TEST_P(UpdateTreeWorkerRowGoneTest, AnItemMovedOutOfAFolderWhoseRowWentLeavesNoNodeWithoutRow) {
    const auto [stillThere, wholeWalk] = GetParam();
    ASSERT_EQ(run({}, ReplicaSide::Remote), ExitCode::Ok);
    // A folder has no size: its node is completed from its row at every run.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "rB", NodeType::Directory, "A/B", "B", 0)}, ReplicaSide::Remote),
              ExitCode::Ok);
    bool found = false;
    ASSERT_TRUE(_syncDb->deleteNode(_ids.a, found));
    ASSERT_TRUE(found);
    ASSERT_TRUE(_remoteTree->deleteNode("rA"));
    if (wholeWalk) _remoteTree->workerState().completeForDbRevision = 0;

    std::vector<FSOpPtr> ops;
    if (stillThere) {
        ops = {treeWorkerOp(OperationType::Create, "rB", NodeType::Directory, "B", SyncPath(), 0),
               treeWorkerOp(OperationType::Create, "rc", NodeType::File, "B/c.txt")};
    }
    ExitCause cause = ExitCause::Unknown;
    ASSERT_EQ(run(ops, ReplicaSide::Remote, &cause), ExitCode::Ok) << toString(cause);
    if (stillThere) {
        ASSERT_NE(node("rB", ReplicaSide::Remote), nullptr);
        EXPECT_EQ(node("rB", ReplicaSide::Remote)->changeEvents(), OperationType::Create);
        EXPECT_FALSE(node("rB", ReplicaSide::Remote)->idb()) << "its row went";
        EXPECT_EQ(node("rc", ReplicaSide::Remote)->parentNode(), node("rB", ReplicaSide::Remote));
    } else {
        EXPECT_EQ(node("rB", ReplicaSide::Remote), nullptr);
        EXPECT_EQ(node("rc", ReplicaSide::Remote), nullptr);
        EXPECT_EQ(_remoteTree->rootNode()->children().size(), 1u) << "D only";
    }
    EXPECT_EQ(node("rD", ReplicaSide::Remote)->parentNode(), _remoteTree->rootNode());
    // The run after it, with the same operations (the creates are not propagated yet), finds nothing missing either.
    EXPECT_EQ(run(ops, ReplicaSide::Remote), ExitCode::Ok);
}

TEST_F(UpdateTreeWorkerTest, StepFailuresEndTheRun) {
    struct Case {
            std::string name;
            std::vector<FSOpPtr> ops;
            ExitCode expected;
    };
    const std::vector<Case> cases = {
            {"move from an unknown folder",
             {treeWorkerOp(OperationType::Move, "lx", NodeType::File, "X/x", "x")},
             ExitCode::DataError},
            {"two creates on one path",
             {treeWorkerOp(OperationType::Create, "n1", NodeType::File, "new"),
              treeWorkerOp(OperationType::Create, "n2", NodeType::File, "new")},
             ExitCode::DataError},
            {"edit of a file the database does not know",
             {treeWorkerOp(OperationType::Edit, "lq", NodeType::File, "A/q")},
             ExitCode::DataError},
            {"directory create at the root",
             {treeWorkerOp(OperationType::Create, "n3", NodeType::Directory, "/")},
             ExitCode::DataError},
    };
    for (const auto &c : cases) {
        _localTree->clear();
        FSOpSetPtr set;
        EXPECT_EQ(run(c.ops, ReplicaSide::Local, nullptr, &set), c.expected) << c.name;
        EXPECT_EQ(set->nbOps(), 0u) << c.name;
    }
}

TEST_F(UpdateTreeWorkerTest, ADeepTreeIsBuiltWithoutRecursion) {
    constexpr int depth = 1500;
    DbNodeId parent = _ids.d;
    SyncPath path("D");
    for (int i = 0; i < depth; ++i) {
        parent = insertDir(parent, "d", "ld" + std::to_string(i), "rd" + std::to_string(i));
        path /= "d";
    }
    insertFile(parent, "leaf", "lleaf", "rleaf");
    // The edit runs through 1500 folders that the empty tree does not hold yet.
    ASSERT_EQ(run({treeWorkerOp(OperationType::Edit, "lleaf", NodeType::File, path / "leaf")}), ExitCode::Ok);
    EXPECT_EQ(node("lleaf")->getPath(), path / "leaf");
    EXPECT_EQ(node("ld1499")->idb().has_value(), true);
    EXPECT_FALSE(_localTree->deleteNode(NodeId("ld0")));
}

TEST_F(UpdateTreeWorkerTest, NewPathAfterMoveTakesTheDeepestMove) {
    ASSERT_TRUE(_syncDb->cache().reloadIfNeeded());
    auto set = std::make_shared<FSOperationSet>(ReplicaSide::Local);
    UpdateTreeWorker worker(nullptr, _syncDb->cache(), set, _localTree, "Tree Updater", "TRU", ReplicaSide::Local);
    SyncPath newPath;
    ASSERT_EQ(worker.getNewPathAfterMove("A/B/c.txt", newPath), ExitCode::Ok);
    EXPECT_EQ(newPath, SyncPath("A/B/c.txt"));

    set->insertOp(treeWorkerOp(OperationType::Move, "lA", NodeType::Directory, "A", "X/A2"));
    newPath.clear();
    ASSERT_EQ(worker.getNewPathAfterMove("A/B/c.txt", newPath), ExitCode::Ok);
    EXPECT_EQ(newPath, SyncPath("X/A2/B/c.txt"));

    set->insertOp(treeWorkerOp(OperationType::Move, "lB", NodeType::Directory, "A/B", "Y/B2"));
    newPath.clear();
    ASSERT_EQ(worker.getNewPathAfterMove("A/B/c.txt", newPath), ExitCode::Ok);
    EXPECT_EQ(newPath, SyncPath("Y/B2/c.txt"));

    newPath.clear();
    EXPECT_EQ(worker.getNewPathAfterMove("A/Q/c.txt", newPath), ExitCode::DataError);
}

TEST_F(UpdateTreeWorkerTest, OriginPathPutsTheNearestMovedNodeBack) {
    ASSERT_EQ(run({}), ExitCode::Ok);
    ASSERT_EQ(run({treeWorkerOp(OperationType::Move, "lA", NodeType::Directory, "A", "D/A2")}), ExitCode::Ok);
    UpdateTreeWorker worker(nullptr, _syncDb->cache(), std::make_shared<FSOperationSet>(ReplicaSide::Local), _localTree,
                            "Tree Updater", "TRU", ReplicaSide::Local);
    struct Case {
            NodeId id;
            SyncPath origin;
    };
    for (const Case &c : {Case{"lc", "A/B/c.txt"}, Case{"lA", "A"}, Case{"lD", "D"}, Case{"1", ""}}) {
        SyncPath origin;
        EXPECT_EQ(worker.getOriginPath(node(c.id), origin), ExitCode::Ok) << c.id;
        EXPECT_EQ(origin, c.origin) << c.id;
    }
    SyncPath origin;
    EXPECT_EQ(worker.getOriginPath(nullptr, origin), ExitCode::DataError);
}

// A tree kept from run to run is worked on through the nodes touched since the last run only. Its twin has
// every run walk the whole tree (its worker state forgotten before each run): after each cycle of operations
// and of changes made by the later sync steps, both trees must hold the same nodes with the same values.
TEST_F(UpdateTreeWorkerTest, TouchedNodesOnlyGiveTheTreeThatAWholeWalkGives) {
    // A folder with 1 000 files, beside the small tree.
    const DbNodeId big = insertDir(_ids.root, "big", "lbig", "rbig");
    for (int i = 0; i < 1000; ++i) {
        (void)insertFile(big, "f" + std::to_string(i), "lbig" + std::to_string(i), "rbig" + std::to_string(i), SyncName(), 5);
    }
    auto twin = std::make_shared<UpdateTree>(ReplicaSide::Local, _syncDb->rootNode());
    twin->init();
    const auto runBoth = [&](const std::vector<FSOpPtr> &ops, ExitCode expected) {
        EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
        const auto runOn = [&](const UpdateTreePtr &updateTree) {
            auto set = std::make_shared<FSOperationSet>(ReplicaSide::Local);
            for (const auto &op : ops) set->insertOp(op);
            UpdateTreeWorker worker(nullptr, _syncDb->cache(), set, updateTree, "Tree Updater", "TRU", ReplicaSide::Local);
            worker.start();
            worker.waitForExit();
            return worker.exitCode();
        };
        twin->workerState() = UpdateTree::WorkerState();
        EXPECT_EQ(runOn(twin), expected);
        EXPECT_EQ(runOn(_localTree), expected);
    };
    const auto describe = [](const UpdateTree &updateTree) {
        std::map<NodeId, std::string> lines;
        for (const auto &[id, n] : updateTree.nodes()) {
            std::ostringstream line;
            line << n->getPath() << " events=" << static_cast<int>(n->changeEvents())
                 << " status=" << static_cast<int>(n->status()) << " idb=" << n->idb().value_or(-1) << " size=" << n->size()
                 << " created=" << n->createdAt().value_or(-1) << " modified=" << n->lastmodified().value_or(-1)
                 << " tmp=" << n->isTmp() << " previous=" << n->previousId().value_or("-")
                 << " children=" << n->children().size();
            lines[id] = line.str();
        }
        return lines;
    };
    // What the reconciliation and the executor do to both trees between two runs.
    const auto onBoth = [&](const std::function<void(UpdateTree &)> &change) {
        change(*_localTree);
        change(*twin);
    };
    // Until propagated, the change computation hands the same operations again.
    const std::vector<FSOpPtr> creates = {treeWorkerOp(OperationType::Delete, "lc", NodeType::File, "A/B/c.txt"),
                                          treeWorkerOp(OperationType::Create, "lnew", NodeType::File, "A/B/c.txt"),
                                          treeWorkerOp(OperationType::Create, "lN", NodeType::Directory, "N", SyncPath(), 0),
                                          treeWorkerOp(OperationType::Create, "lNx", NodeType::File, "N/x")};
    struct Cycle {
            const char *name;
            std::function<void()> before;
            std::vector<FSOpPtr> ops;
            ExitCode expected = ExitCode::Ok;
    };
    DbNodeId written = 0;
    const std::vector<Cycle> cycles = {
            {"the tree is built", [] {}, {}},
            {"a quiet run", [] {}, {}},
            {"an edit", [] {}, {treeWorkerOp(OperationType::Edit, "lc", NodeType::File, "A/B/c.txt", SyncPath(), 42)}},
            {"the edit was propagated", [] {}, {}},
            {"a folder with 1 000 files moves",
             [] {},
             {treeWorkerOp(OperationType::Move, "lbig", NodeType::Directory, "big", "D/big2")}},
            {"a file in the moved folder is edited",
             [] {},
             {treeWorkerOp(OperationType::Edit, "lbig7", NodeType::File, "D/big2/f7", SyncPath(), 77)}},
            {"a node marked by the reconciliation",
             [&] {
                 onBoth([](UpdateTree &t) {
                     t.getNodeById("lf")->setStatus(NodeStatus::Processed);
                     t.getNodeById("lbig3")->setInconsistencyType(InconsistencyType::Case);
                     t.getNodeById("lbig4")->setStatus(NodeStatus::ToDelete);
                     t.getNodeById("lbig6")->setSize(0); // the run takes it from the database again
                 });
             },
             {}},
            {"a node deleted by the executor",
             [&] { onBoth([](UpdateTree &t) { EXPECT_TRUE(t.deleteNode(NodeId("lbig5"))); }); },
             {}},
            {"the database learnt a row", [&] { (void)insertFile(_ids.d, "later.txt", "llater", "rlater", SyncName(), 9); }, {}},
            // The executor's writes: rows of a created folder and its file, a row written again, a folder's rows
            // deleted with its content.
            {"a created folder's rows written",
             [&] {
                 written = insertDir(_ids.d, "W", "lW", "rW");
                 (void)insertFile(written, "w1", "lw1", "rw1", SyncName(), 4);
             },
             {}},
            {"a file's row written again",
             [&] {
                 DbNode row;
                 bool found = false;
                 ASSERT_TRUE(_syncDb->node(_ids.f, row, found));
                 row.setSize(99);
                 ASSERT_TRUE(_syncDb->updateNode(row, found));
                 onBoth([](UpdateTree &t) { t.getNodeById("lf")->setSize(0); }); // taken from the row again
             },
             {}},
            {"a folder's rows deleted with its content",
             [&] {
                 bool found = false;
                 ASSERT_TRUE(_syncDb->deleteNode(written, found));
                 onBoth([](UpdateTree &t) {
                     EXPECT_TRUE(t.deleteNode(NodeId("lw1")));
                     EXPECT_TRUE(t.deleteNode(NodeId("lW")));
                 });
             },
             {}},
            {"the folder is deleted", [] {}, {treeWorkerOp(OperationType::Delete, "lbig", NodeType::Directory, "big")}},
            {"a quiet run after it", [] {}, {}},
            {"a delete and a create on one path, a created folder", [] {}, creates},
            {"the same operations, not propagated yet", [] {}, creates},
            // Created items have no row: completing them from the database fails, whether walked or not.
            {"the creates are not handed again", [] {}, {}, ExitCode::DataError},
            {"the creates handed again", [] {}, creates},
            {"a node left with a temporary flag cannot be completed",
             [&] { onBoth([](UpdateTree &t) { t.getNodeById("lbig9")->setIsTmp(true); }); }, creates, ExitCode::DataError},
    };
    for (const Cycle &cycle : cycles) {
        SCOPED_TRACE(cycle.name);
        cycle.before();
        runBoth(cycle.ops, cycle.expected);
        if (cycle.expected == ExitCode::Ok) {
            // The reconciliation reads only the marked nodes: every node with an event or a status is among them.
            std::vector<NodePtr> marked;
            ASSERT_TRUE(_localTree->markedNodes(marked));
            std::unordered_set<const Node *> markedSet;
            for (const NodePtr &n : marked) markedSet.insert(n.get());
            for (const auto &[id, n] : _localTree->nodes()) {
                if (n->changeEvents() == OperationType::None && n->status() == NodeStatus::Unprocessed) continue;
                EXPECT_TRUE(markedSet.contains(n.get())) << id;
            }
        }
        const auto kept = describe(*_localTree);
        const auto walked = describe(*twin);
        EXPECT_EQ(kept.size(), walked.size());
        for (const auto &[id, line] : walked) {
            const auto found = kept.find(id);
            EXPECT_TRUE(found != kept.end() && found->second == line)
                    << id << ": walked " << line << ", kept " << (found == kept.end() ? "(none)" : found->second);
        }
    }
}

} // namespace ZYN::test
