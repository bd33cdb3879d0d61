/*
 * Tests the platform inconsistency checker worker against two update trees over a real sync
 * database. A fake host records blacklisted items, errors and restart requests. It answers frozen
 * snapshot items from the trees, except for items a test hides or places elsewhere. Each
 * single-pass test builds nodes, runs the worker through check(), and reads back which ids were
 * reported with which inconsistency type and exit cause, and whether nodes left the trees. The
 * cycles test runs one worker twice over changed trees: once from the update trees' marked-node
 * lists, once with their worker state reset. It requires both outcomes to match.
 */
#include "../reconciliationfixture.h"

#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerworker.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"

#include <map>
#include <set>
#include <tuple>

namespace ZYN {
namespace {

class CheckerHost : public test::RestartRecordingHost<PlatformInconsistencyCheckerHost> {
    public:
        using RestartRecordingHost::RestartRecordingHost;
        // Records side and id in call order and ignores the path.
        // LocalRulesAndBlacklistOfBothSides relies on that order to find the local entry directly
        // followed by the remote one.
        void blacklistTemporarily(const NodeId &nodeId, const SyncPath &, ReplicaSide side) override {
            blacklisted.emplace_back(side, nodeId);
        }
        // Every item stands where its tree shows it, but those kept out of the snapshot and those placed elsewhere.
        std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const override {
            // A node absent from the chosen tree is answered with null, the same as an item kept
            // out.
            const auto node = (side == ReplicaSide::Local ? localTree : remoteTree)->getNodeById(id);
            if (!node || keptOut.contains({side, id})) return nullptr;
            // Parent id and name start as the tree shows them; a parent without an id gives an
            // empty NodeId.
            auto [parentId, name] = std::make_pair(node->parentNode()->id().value_or(NodeId()), node->name());
            // An entry in `elsewhere` replaces both parent and name, so the snapshot disagrees
            // with the tree about where the item is.
            if (const auto moved = elsewhere.find({side, id}); moved != elsewhere.end()) std::tie(parentId, name) = moved->second;
            return std::make_shared<SnapshotItem>(id, parentId, name, 0, 0, node->type(), 0, false, true, true);
        }
        // Both trees must be set before the worker runs, because frozenSnapshotItem dereferences
        // them.
        std::shared_ptr<UpdateTree> localTree;
        std::shared_ptr<UpdateTree> remoteTree;
        // Copied from the fixture on each check; items listed here get no snapshot item.
        std::set<std::pair<ReplicaSide, NodeId>> keptOut;
        // Maps an item to the parent id and name its snapshot item reports instead of the tree's.
        std::map<std::pair<ReplicaSide, NodeId>, std::pair<NodeId, SyncName>> elsewhere;
        std::vector<std::pair<ReplicaSide, NodeId>> blacklisted;
};

class PlatformInconsistencyCheckerTest : public test::ReconciliationFixture {
    protected:
        // Runs the checker; answers the ids blacklisted with their inconsistency.
        std::map<NodeId, InconsistencyType> check(std::optional<bool> caseInsensitive) {
            // A new host for each check, so errors and the restart flag start empty. _host keeps
            // the last one for causeOf() and restart assertions.
            _host = std::make_shared<CheckerHost>(_syncFolder.path());
            _host->localTree = _localTree;
            _host->remoteTree = _remoteTree;
            // _keptOut and _elsewhere are copied here, so changes a test makes after this call
            // only affect the next check.
            _host->keptOut = _keptOut;
            _host->elsewhere = _elsewhere;
            // caseInsensitive is passed through. std::nullopt leaves the volume's case sensitivity
            // for the worker to find out.
            PlatformInconsistencyCheckerWorker worker(_host, "Platform Inconsistency Checker", "PICH", _localTree, _remoteTree,
                                                      _syncDb, caseInsensitive);
            worker.start();
            worker.waitForExit();
            // Expects the worker to finish with ExitCode::Ok whatever it reported.
            EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
            std::map<NodeId, InconsistencyType> result;
            // Keyed by remoteNodeId(); the tests also look up local ids here, such as "long" and
            // "l   ". A later error for the same id overwrites an earlier one.
            for (const auto &error : _host->errors) result[error.remoteNodeId()] = error.inconsistencyType();
            return result;
        }

        // The cause the last check's record of the item gives (Unknown when there is none).
        ExitCause causeOf(const NodeId &remoteId) const {
            // Answers the first matching error's cause.
            for (const auto &error : _host->errors)
                if (error.remoteNodeId() == remoteId) return error.exitCause();
            return ExitCause::Unknown;
        }

        // Null until the first check() call; afterwards the host of the most recent check.
        std::shared_ptr<CheckerHost> _host;
        // Items out of the sync, which the snapshots do not show where the trees do.
        std::set<std::pair<ReplicaSide, NodeId>> _keptOut;
        // Filled by tests before check(); see CheckerHost::elsewhere.
        std::map<std::pair<ReplicaSide, NodeId>, std::pair<NodeId, SyncName>> _elsewhere;
};

struct RemoteNameCase {
        const char *what;
        SyncName name;
        // InconsistencyType::None marks a name that must stay in the tree with no error.
        InconsistencyType expected; // None: kept
};

TEST_F(PlatformInconsistencyCheckerTest, RemoteNamesThatLinuxCannotHold) {
    // The ids are built from `what`, so each case's node is distinct from every other case's.
    const RemoteNameCase cases[] = {
            {"NUL", SyncName("a\0b", 3), InconsistencyType::ForbiddenChar},
            {"slash", "a/b", InconsistencyType::ForbiddenChar},
            {"dot dot", "..", InconsistencyType::ReservedName},
            {"255 bytes", SyncName(255, 'k'), InconsistencyType::None},
            {"256 bytes", SyncName(256, 'l'), InconsistencyType::NameLength},
            {"Windows characters", "a:b?c", InconsistencyType::None},
            {"Windows device name", "CON", InconsistencyType::None},
            {"trailing space", "memo ", InconsistencyType::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto node = created(ReplicaSide::Remote, c.name, NodeType::File, nullptr, 10, "id-" + std::string(c.what));
        // check(false) treats the volume as case-sensitive, so only the name itself decides.
        const auto result = check(false);
        // A kept name must be neither reported nor removed; a refused one is reported with
        // ExitCause::InvalidName and taken out of the remote tree.
        if (c.expected == InconsistencyType::None) {
            EXPECT_FALSE(result.contains(*node->id()));
            EXPECT_NE(_remoteTree->getNodeById(*node->id()), nullptr);
        } else {
            ASSERT_TRUE(result.contains(*node->id()));
            EXPECT_EQ(result.at(*node->id()), c.expected);
            EXPECT_EQ(causeOf(*node->id()), ExitCause::InvalidName);
            EXPECT_EQ(_remoteTree->getNodeById(*node->id()), nullptr) << "removed from the tree";
        }
        (void)_remoteTree->deleteNode(*node->id());
    }
}

TEST_F(PlatformInconsistencyCheckerTest, PathOfMoreThanFourKilobytesIsTooLong) {
    // Path lengths are counted in bytes from the sync folder's own path.
    const std::size_t rootLength = _syncFolder.path().native().size();
    const SyncName folderName(200, 'd');
    auto parent = _remoteTree->rootNode();
    std::size_t length = rootLength;
    int depth = 0;
    // Adds 200-byte folders plus a separator while the next one keeps the path under 3996 bytes.
    // With a 100-byte root, 19 folders bring it to 3919.
    while (length + 1 + folderName.size() < 4096 - 100) {
        parent = created(ReplicaSide::Remote, folderName, NodeType::Directory, parent, 0, "dir" + std::to_string(depth++));
        length += 1 + folderName.size();
    }
    // Sized so that "fits" ends its path at exactly 4096 bytes and "toolong" one byte past it.
    // With the 3919-byte example, "fits" gets a 176-byte name.
    const std::size_t fitting = 4096 - length - 1;
    const auto fits = created(ReplicaSide::Remote, SyncName(fitting, 'f'), NodeType::File, parent, 1, "fits");
    const auto tooLong = created(ReplicaSide::Remote, SyncName(fitting + 1, 'g'), NodeType::File, parent, 1, "toolong");
    const auto result = check(false);
    EXPECT_FALSE(result.contains(*fits->id()));
    ASSERT_TRUE(result.contains(*tooLong->id()));
    EXPECT_EQ(result.at(*tooLong->id()), InconsistencyType::PathLength);
    EXPECT_EQ(causeOf(*tooLong->id()), ExitCause::PathTooLong);
}

TEST_F(PlatformInconsistencyCheckerTest, CaseTwinsClashOnlyOnACaseInsensitiveVolume) {
    (void)created(ReplicaSide::Remote, "Report.txt", NodeType::File, nullptr, 1, "upper");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "lower");
    // With a case-sensitive volume the two names are different files, so nothing is reported.
    EXPECT_TRUE(check(false).empty());
    EXPECT_FALSE(_host->restart);

    // Same trees, but now the two names clash. Exactly one of them must be refused, and either may
    // be.
    const auto result = check(true);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.begin()->second, InconsistencyType::Case);
    EXPECT_EQ(causeOf(result.begin()->first), ExitCause::NameClash);
    EXPECT_TRUE(result.contains("upper") || result.contains("lower"));
    // What moved into the item taken out, or lay below it, changes from the next pass on: that pass must come.
    EXPECT_TRUE(_host->restart);
}

TEST_F(PlatformInconsistencyCheckerTest, TheNewTwinOfAKnownItemIsTheOneBlacklisted) {
    (void)known("Report.txt");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "newtwin");
    // The item the database already knows ("Report.txt", ids "lReport.txt"/"rReport.txt") keeps
    // its place; the new twin is the one refused.
    const auto result = check(true);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result.contains("newtwin"));
    // The fixture names a known item's remote id "r" plus its name.
    EXPECT_NE(_remoteTree->getNodeById("rReport.txt"), nullptr);
}

TEST_F(PlatformInconsistencyCheckerTest, NormalisationTwinsClashOnEveryVolumeAndOnBothSides) {
    const SyncName nfc = "\xC3\xA9t\xC3\xA9";
    const SyncName nfd = "e\xCC\x81te\xCC\x81";
    (void)created(ReplicaSide::Remote, nfc, NodeType::File, nullptr, 1, "r-nfc");
    (void)created(ReplicaSide::Remote, nfd, NodeType::File, nullptr, 1, "r-nfd");
    (void)created(ReplicaSide::Local, nfc, NodeType::File, nullptr, 1, "l-nfc");
    (void)created(ReplicaSide::Local, nfd, NodeType::File, nullptr, 1, "l-nfd");
    // check(false): the names clash even on a case-sensitive volume.
    const auto result = check(false);
    // One item of each side's pair is reported and the other kept, giving two errors in all.
    EXPECT_EQ(result.size(), 2u);
    EXPECT_NE(result.contains("r-nfc"), result.contains("r-nfd"));
    EXPECT_NE(result.contains("l-nfc"), result.contains("l-nfd"));
}

// An item out of the sync keeps the place the database records in the tree, wherever it is now: the observer kept it
// out as the twin of a sibling's name, or it was renamed while the other item of its row was kept out. A new item that
// takes that name clashes with nothing.
TEST_F(PlatformInconsistencyCheckerTest, AnItemOutOfTheSyncClashesWithNothing) {
    const SyncName nfc = "\xC3\xA9";
    const SyncName nfd = "e\xCC\x81";
    // Four runs: kept out or renamed, on each side. Items of earlier runs stay in the trees.
    for (const bool keptOut : {true, false}) {
        for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
            // The suffix makes every run's names and ids unique, so items from earlier runs clash
            // with nothing.
            const std::string what = toString(side) + (keptOut ? "-kept-out" : "-renamed");
            SCOPED_TRACE(what);
            // Built on both sides with the nfd name, unchanged, so the tree still shows it under
            // that name.
            const Pair twin = known(nfd + what);
            const NodeId twinId = side == ReplicaSide::Local ? *twin.local->id() : *twin.remote->id();
            if (keptOut) {
                // Its snapshot item is then null.
                _keptOut.insert({side, twinId});
            } else {
                // Its snapshot puts it at the root under another name, while the tree keeps the
                // nfd name.
                _elsewhere[{side, twinId}] = {*tree(side)->rootNode()->id(), "renamed-" + what};
            }
            // Takes the nfc spelling of the twin's name in the same folder, which would clash if
            // the twin were counted.
            const auto newcomer = created(side, nfc + what, NodeType::File, nullptr, 1, "new-" + what);
            EXPECT_TRUE(check(false).empty());
            EXPECT_NE(tree(side)->getNodeById(*newcomer->id()), nullptr);
        }
    }
}

TEST_F(PlatformInconsistencyCheckerTest, LocalRulesAndBlacklistOfBothSides) {
    // Known and unchanged on both sides: the rule is applied without any change event.
    const Pair spaces = known("   ");
    const auto longName = created(ReplicaSide::Local, SyncName(300, 'x'), NodeType::File, nullptr, 1, "long");
    const auto deleted = created(ReplicaSide::Local, SyncName(300, 'y'), NodeType::File, nullptr, 1, "deleted");
    // A deleted item is not checked, so its 300-byte name gives no error.
    deleted->setChangeEvents(OperationType::Delete);
    const auto result = check(false);
    ASSERT_TRUE(result.contains(*spaces.local->id())) << "the rule applies to unchanged items";
    EXPECT_EQ(result.at(*spaces.local->id()), InconsistencyType::ForbiddenCharOnlySpaces);
    EXPECT_EQ(result.at("long"), InconsistencyType::NameLength);
    EXPECT_FALSE(result.contains("deleted"));
    // The known item goes to both sides' blacklists and out of both trees.
    const std::vector<std::pair<ReplicaSide, NodeId>> expected{{ReplicaSide::Local, *spaces.local->id()},
                                                               {ReplicaSide::Remote, *spaces.remote->id()}};
    // std::search needs the two entries adjacent and in this order: local, then remote.
    EXPECT_TRUE(std::search(_host->blacklisted.begin(), _host->blacklisted.end(), expected.begin(), expected.end()) !=
                _host->blacklisted.end());
    EXPECT_EQ(_localTree->getNodeById(*spaces.local->id()), nullptr);
    EXPECT_EQ(_remoteTree->getNodeById(*spaces.remote->id()), nullptr);
}

TEST_F(PlatformInconsistencyCheckerTest, UnprobedVolumeIsProbedOnce) {
    (void)created(ReplicaSide::Remote, "Report.txt", NodeType::File, nullptr, 1, "upper");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "lower");
    // Relies on the temporary sync folder lying on a case-sensitive volume; otherwise the twins
    // would clash.
    EXPECT_TRUE(check(std::nullopt).empty()) << "the test folder is case-sensitive";
}

// What a run of the checker hands back and leaves behind.
struct Outcome {
        // Sets, so the order in which the worker reports or blacklists does not matter when
        // comparing.
        std::set<std::pair<ReplicaSide, NodeId>> blacklisted;
        // Each error reduced to remoteNodeId, inconsistency type and path.
        std::set<std::tuple<NodeId, InconsistencyType, SyncPath>> errors;
        std::set<NodeId> localIds;
        std::set<NodeId> remoteIds;
        // Defaulted: all four sets must be equal.
        bool operator==(const Outcome &) const = default;
};

// Two cycles of the sync: the trees built and checked, then changed and checked again. The second check looks
// either at the nodes that the update trees list as changed, or (trees rebuilt) at both whole trees; the two must
// agree on every rule's case.
class PlatformInconsistencyCheckerCyclesTest : public PlatformInconsistencyCheckerTest {
    protected:
        Outcome twoCycles(bool treesRebuilt) {
            // Starts from an empty database, so both calls build the same ids and paths.
            restart();
            const Base base = buildBase();
            // Expects the read-only cache to reload, so the worker sees the rows buildBase()
            // inserted.
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            auto host = std::make_shared<CheckerHost>(_syncFolder.path());
            host->localTree = _localTree;
            host->remoteTree = _remoteTree;
            // One worker for both runs, so anything it keeps between runs carries into the second.
            // The volume is treated as case-insensitive.
            PlatformInconsistencyCheckerWorker worker(host, "Platform Inconsistency Checker", "PICH", _localTree, _remoteTree,
                                                      _syncDb, true);
            // Marks the nodes touched while building, as the first sync cycle would.
            completeTreeRuns();
            runChecker(worker);

            changeBoth(base);
            // Marks only the nodes touched by changeBoth, because the first call took the earlier
            // ones.
            completeTreeRuns();
            if (treesRebuilt) {
                // Resetting the worker state drops the marked list and the incremental flag, so
                // the second check walks both whole trees.
                _localTree->workerState() = UpdateTree::WorkerState();
                _remoteTree->workerState() = UpdateTree::WorkerState();
            }
            // Cleared so the outcome holds only the second run's reports.
            host->blacklisted.clear();
            host->errors.clear();
            runChecker(worker);

            Outcome outcome;
            outcome.blacklisted.insert(host->blacklisted.begin(), host->blacklisted.end());
            for (const auto &error : host->errors)
                outcome.errors.emplace(error.remoteNodeId(), error.inconsistencyType(), error.path());
            // The ids still in the trees show which nodes each run took out.
            for (const auto &[id, node] : _localTree->nodes()) outcome.localIds.insert(id);
            for (const auto &[id, node] : _remoteTree->nodes()) outcome.remoteIds.insert(id);
            return outcome;
        }

    private:
        struct Base {
                // Pairs kept so changeBoth can move, delete or add below these items.
                Pair docs, photos, gone, spacesInGone, moved, a, b, trash, localGone, deepest;
        };

        // A fresh database and trees, so that the same items can be built again.
        void restart() {
            clearTrees();
            _syncDb.reset();
            // Removes the database file with its WAL and shared-memory files, so reopen() starts
            // empty.
            for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath().string() + suffix);
            reopen();
            // Trees are rebuilt on the new database's root.
            initTrees(_syncDb->rootNode());
        }

        Base buildBase() {
            Base base;
            base.docs = known("Docs", NodeType::Directory);
            (void)known("report.txt", NodeType::File, base.docs);
            base.photos = known("Photos", NodeType::Directory);
            (void)known("\xC3\xA9t\xC3\xA9.jpg", NodeType::File, base.photos);
            // Gone is deleted locally in the first cycle only: the unchanged item below it is met in the second.
            base.gone = known("Gone", NodeType::Directory);
            base.spacesInGone = known("   ", NodeType::File, base.gone);
            // Only a Delete event: the node stays in both trees.
            remove(base.gone.local);
            base.moved = known("Moved", NodeType::Directory);
            base.a = known("a.txt");
            base.b = known("b.txt");
            base.trash = known("Trash", NodeType::Directory);
            base.localGone = known("LocalGone", NodeType::Directory);
            // A chain of folders whose path ends 100 bytes short of the limit.
            const std::size_t end = 4096 - 100;
            std::size_t length = _syncFolder.path().native().size();
            Pair parent;
            // Each folder adds 100 bytes: a 99-byte name and a separator. With a 100-byte root, 37
            // folders bring the path to 3800 bytes.
            for (int depth = 0; length + 100 < end - 100; ++depth) {
                // Depth starts at 1000, so the suffix always has four digits and every name stays
                // 99 bytes.
                parent = known(SyncName(95, 'd') + std::to_string(1000 + depth), NodeType::Directory, parent);
                length += 100;
            }
            // Brings the path to exactly 3996 bytes; with the 3800-byte example the name is 195
            // bytes. A 150-byte child then passes 4096 bytes.
            parent = known(SyncName(end - length - 1, 'e'), NodeType::Directory, parent);
            base.deepest = parent;
            return base;
        }

        void changeBoth(const Base &base) {
            base.gone.local->clearCycleMarks(); // the delete is not seen again, and nothing touches the node

            // Remote side.
            (void)created(ReplicaSide::Remote, SyncName("bad\0name", 8), NodeType::File, base.docs.remote, 1, "r-nul");
            // Docs moves into Moved as Docs2. The "Report.txt" added next sits beside the known
            // "report.txt" there and is the expected case twin.
            move(base.docs.remote, base.moved.remote, "Docs2");
            (void)created(ReplicaSide::Remote, "Report.txt", NodeType::File, base.docs.remote, 1, "r-case-twin");
            // b.txt moves into Photos under the nfd spelling of the known jpg's name.
            move(base.b.remote, base.photos.remote, "e\xCC\x81te\xCC\x81.jpg");
            (void)created(ReplicaSide::Remote, "..", NodeType::File, nullptr, 1, "r-dotdot");
            // Trash is deleted remotely; the 256-byte file then created inside it must not be
            // reported.
            remove(base.trash.remote);
            (void)created(ReplicaSide::Remote, SyncName(256, 't'), NodeType::File, base.trash.remote, 1, "r-in-trash");
            (void)created(ReplicaSide::Remote, SyncName(150, 'p'), NodeType::File, base.deepest.remote, 1, "r-path");
            // Refused for its 256-byte name, so the forbidden "a/b" below it must not be reported.
            const auto longFolder =
                    created(ReplicaSide::Remote, SyncName(256, 'f'), NodeType::Directory, nullptr, 0, "r-long-folder");
            (void)created(ReplicaSide::Remote, "a/b", NodeType::File, longFolder, 1, "r-below-long-folder");

            // Local side.
            move(base.a.local, _localTree->rootNode(), "  ");
            (void)created(ReplicaSide::Local, SyncName(300, 'x'), NodeType::File, base.docs.local, 1, "l-long");
            (void)created(ReplicaSide::Local, "e\xCC\x81te\xCC\x81.jpg", NodeType::File, base.photos.local, 1, "l-nfd-twin");
            // Moved becomes a name of spaces locally; the 300-byte file added below it must not be
            // reported.
            move(base.moved.local, _localTree->rootNode(), "    ");
            (void)created(ReplicaSide::Local, SyncName(300, 'y'), NodeType::File, base.moved.local, 1, "l-below-spaces");
            // LocalGone is deleted locally; the 300-byte file added in it must not be reported.
            remove(base.localGone.local);
            (void)created(ReplicaSide::Local, SyncName(300, 'z'), NodeType::File, base.localGone.local, 1, "l-in-gone");
        }

        // What the update-tree worker leaves after a complete run: the nodes touched since its last run listed as
        // marked.
        void completeTreeRuns() {
            // The same steps for both trees.
            for (const auto &updateTree : {_localTree, _remoteTree}) {
                updateTree->countWorkerRun();
                UpdateTree::WorkerState &state = updateTree->workerState();
                state.marked.clear();
                // takeTouchedNodes() empties the touched list, so each call marks only nodes
                // touched since the previous one.
                for (const auto &node : updateTree->takeTouchedNodes()) state.marked.push_back(node);
                // Marks the state complete and incremental, which lets the checker look only at
                // marked nodes.
                state.completeForDbRevision = 1;
                state.incremental = true;
            }
        }

        // Blocks until the worker's thread exits and expects ExitCode::Ok.
        static void runChecker(PlatformInconsistencyCheckerWorker &worker) {
            worker.start();
            worker.waitForExit();
            EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
        }
};

TEST_F(PlatformInconsistencyCheckerCyclesTest, ChangedNodesGiveWhatTheWholeWalkGives) {
    // Each call restarts the database, so both outcomes come from identical trees and ids.
    const Outcome whole = twoCycles(true);
    const Outcome changed = twoCycles(false);
    EXPECT_EQ(changed.blacklisted, whole.blacklisted);
    EXPECT_EQ(changed.errors, whole.errors);
    EXPECT_EQ(changed.localIds, whole.localIds);
    EXPECT_EQ(changed.remoteIds, whole.remoteIds);

    // Some of the walk's answers, so that agreeing on nothing cannot pass.
    std::map<NodeId, InconsistencyType> types;
    // Types taken from the whole walk only; the equalities above already tie the changed-nodes run
    // to it.
    for (const auto &[id, type, path] : whole.errors) types[id] = type;
    const std::pair<NodeId, InconsistencyType> expected[] = {
            {"r-nul", InconsistencyType::ForbiddenChar},
            {"r-dotdot", InconsistencyType::ReservedName},
            {"r-path", InconsistencyType::PathLength},
            {"r-long-folder", InconsistencyType::NameLength},
            {"r-case-twin", InconsistencyType::Case},
            {"l   ", InconsistencyType::ForbiddenCharOnlySpaces},
            {"la.txt", InconsistencyType::ForbiddenCharOnlySpaces},
            {"lMoved", InconsistencyType::ForbiddenCharOnlySpaces},
            {"l-long", InconsistencyType::NameLength},
            {"l-nfd-twin", InconsistencyType::Case},
    };
    // Asserted per id so that a missing error is named.
    for (const auto &[id, type] : expected) {
        ASSERT_TRUE(types.contains(id)) << id;
        EXPECT_EQ(types.at(id), type) << id;
    }
    // Each of these lies below a folder that was deleted or refused for its name.
    for (const NodeId id : {"r-in-trash", "r-below-long-folder", "l-below-spaces", "l-in-gone"}) {
        EXPECT_FALSE(types.contains(id)) << id << ": below a deleted or refused folder";
    }
}

} // namespace
} // namespace ZYN
