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
        void blacklistTemporarily(const NodeId &nodeId, const SyncPath &, ReplicaSide side) override {
            blacklisted.emplace_back(side, nodeId);
        }
        // Every item stands where its tree shows it, but those kept out of the snapshot and those placed elsewhere.
        std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const override {
            const auto node = (side == ReplicaSide::Local ? localTree : remoteTree)->getNodeById(id);
            if (!node || keptOut.contains({side, id})) return nullptr;
            auto [parentId, name] = std::make_pair(node->parentNode()->id().value_or(NodeId()), node->name());
            if (const auto moved = elsewhere.find({side, id}); moved != elsewhere.end()) std::tie(parentId, name) = moved->second;
            return std::make_shared<SnapshotItem>(id, parentId, name, 0, 0, node->type(), 0, false, true, true);
        }
        std::shared_ptr<UpdateTree> localTree;
        std::shared_ptr<UpdateTree> remoteTree;
        std::set<std::pair<ReplicaSide, NodeId>> keptOut;
        std::map<std::pair<ReplicaSide, NodeId>, std::pair<NodeId, SyncName>> elsewhere;
        std::vector<std::pair<ReplicaSide, NodeId>> blacklisted;
};

class PlatformInconsistencyCheckerTest : public test::ReconciliationFixture {
    protected:
        // Runs the checker; answers the ids blacklisted with their inconsistency.
        std::map<NodeId, InconsistencyType> check(std::optional<bool> caseInsensitive) {
            _host = std::make_shared<CheckerHost>(_syncFolder.path());
            _host->localTree = _localTree;
            _host->remoteTree = _remoteTree;
            _host->keptOut = _keptOut;
            _host->elsewhere = _elsewhere;
            PlatformInconsistencyCheckerWorker worker(_host, "Platform Inconsistency Checker", "PICH", _localTree, _remoteTree,
                                                      _syncDb, caseInsensitive);
            worker.start();
            worker.waitForExit();
            EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
            std::map<NodeId, InconsistencyType> result;
            for (const auto &error : _host->errors) result[error.remoteNodeId()] = error.inconsistencyType();
            return result;
        }

        std::shared_ptr<CheckerHost> _host;
        // Items out of the sync, which the snapshots do not show where the trees do.
        std::set<std::pair<ReplicaSide, NodeId>> _keptOut;
        std::map<std::pair<ReplicaSide, NodeId>, std::pair<NodeId, SyncName>> _elsewhere;
};

struct RemoteNameCase {
        const char *what;
        SyncName name;
        InconsistencyType expected; // None: kept
};

TEST_F(PlatformInconsistencyCheckerTest, RemoteNamesThatLinuxCannotHold) {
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
        const auto result = check(false);
        if (c.expected == InconsistencyType::None) {
            EXPECT_FALSE(result.contains(*node->id()));
            EXPECT_NE(_remoteTree->getNodeById(*node->id()), nullptr);
        } else {
            ASSERT_TRUE(result.contains(*node->id()));
            EXPECT_EQ(result.at(*node->id()), c.expected);
            EXPECT_EQ(_remoteTree->getNodeById(*node->id()), nullptr) << "removed from the tree";
        }
        (void)_remoteTree->deleteNode(*node->id());
    }
}

TEST_F(PlatformInconsistencyCheckerTest, PathOfMoreThanFourKilobytesIsTooLong) {
    const std::size_t rootLength = _syncFolder.path().native().size();
    const SyncName folderName(200, 'd');
    auto parent = _remoteTree->rootNode();
    std::size_t length = rootLength;
    int depth = 0;
    while (length + 1 + folderName.size() < 4096 - 100) {
        parent = created(ReplicaSide::Remote, folderName, NodeType::Directory, parent, 0, "dir" + std::to_string(depth++));
        length += 1 + folderName.size();
    }
    const std::size_t fitting = 4096 - length - 1;
    const auto fits = created(ReplicaSide::Remote, SyncName(fitting, 'f'), NodeType::File, parent, 1, "fits");
    const auto tooLong = created(ReplicaSide::Remote, SyncName(fitting + 1, 'g'), NodeType::File, parent, 1, "toolong");
    const auto result = check(false);
    EXPECT_FALSE(result.contains(*fits->id()));
    ASSERT_TRUE(result.contains(*tooLong->id()));
    EXPECT_EQ(result.at(*tooLong->id()), InconsistencyType::PathLength);
}

TEST_F(PlatformInconsistencyCheckerTest, CaseTwinsClashOnlyOnACaseInsensitiveVolume) {
    (void)created(ReplicaSide::Remote, "Report.txt", NodeType::File, nullptr, 1, "upper");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "lower");
    EXPECT_TRUE(check(false).empty());
    EXPECT_FALSE(_host->restart);

    const auto result = check(true);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.begin()->second, InconsistencyType::Case);
    EXPECT_TRUE(result.contains("upper") || result.contains("lower"));
    // What moved into the item taken out, or lay below it, changes from the next pass on: that pass must come.
    EXPECT_TRUE(_host->restart);
}

TEST_F(PlatformInconsistencyCheckerTest, TheNewTwinOfAKnownItemIsTheOneBlacklisted) {
    (void)known("Report.txt");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "newtwin");
    const auto result = check(true);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result.contains("newtwin"));
    EXPECT_NE(_remoteTree->getNodeById("rReport.txt"), nullptr);
}

TEST_F(PlatformInconsistencyCheckerTest, NormalisationTwinsClashOnEveryVolumeAndOnBothSides) {
    const SyncName nfc = "\xC3\xA9t\xC3\xA9";
    const SyncName nfd = "e\xCC\x81te\xCC\x81";
    (void)created(ReplicaSide::Remote, nfc, NodeType::File, nullptr, 1, "r-nfc");
    (void)created(ReplicaSide::Remote, nfd, NodeType::File, nullptr, 1, "r-nfd");
    (void)created(ReplicaSide::Local, nfc, NodeType::File, nullptr, 1, "l-nfc");
    (void)created(ReplicaSide::Local, nfd, NodeType::File, nullptr, 1, "l-nfd");
    const auto result = check(false);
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
    for (const bool keptOut : {true, false}) {
        for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
            const std::string what = toString(side) + (keptOut ? "-kept-out" : "-renamed");
            SCOPED_TRACE(what);
            const Pair twin = known(nfd + what);
            const NodeId twinId = side == ReplicaSide::Local ? *twin.local->id() : *twin.remote->id();
            if (keptOut) {
                _keptOut.insert({side, twinId});
            } else {
                _elsewhere[{side, twinId}] = {*tree(side)->rootNode()->id(), "renamed-" + what};
            }
            const auto newcomer = created(side, nfc + what, NodeType::File, nullptr, 1, "new-" + what);
            EXPECT_TRUE(check(false).empty());
            EXPECT_NE(tree(side)->getNodeById(*newcomer->id()), nullptr);
        }
    }
}

TEST_F(PlatformInconsistencyCheckerTest, LocalRulesAndBlacklistOfBothSides) {
    const Pair spaces = known("   ");
    const auto longName = created(ReplicaSide::Local, SyncName(300, 'x'), NodeType::File, nullptr, 1, "long");
    const auto deleted = created(ReplicaSide::Local, SyncName(300, 'y'), NodeType::File, nullptr, 1, "deleted");
    deleted->setChangeEvents(OperationType::Delete);
    const auto result = check(false);
    ASSERT_TRUE(result.contains(*spaces.local->id())) << "the rule applies to unchanged items";
    EXPECT_EQ(result.at(*spaces.local->id()), InconsistencyType::ForbiddenCharOnlySpaces);
    EXPECT_EQ(result.at("long"), InconsistencyType::NameLength);
    EXPECT_FALSE(result.contains("deleted"));
    // The known item goes to both sides' blacklists and out of both trees.
    const std::vector<std::pair<ReplicaSide, NodeId>> expected{{ReplicaSide::Local, *spaces.local->id()},
                                                               {ReplicaSide::Remote, *spaces.remote->id()}};
    EXPECT_TRUE(std::search(_host->blacklisted.begin(), _host->blacklisted.end(), expected.begin(), expected.end()) !=
                _host->blacklisted.end());
    EXPECT_EQ(_localTree->getNodeById(*spaces.local->id()), nullptr);
    EXPECT_EQ(_remoteTree->getNodeById(*spaces.remote->id()), nullptr);
}

TEST_F(PlatformInconsistencyCheckerTest, UnprobedVolumeIsProbedOnce) {
    (void)created(ReplicaSide::Remote, "Report.txt", NodeType::File, nullptr, 1, "upper");
    (void)created(ReplicaSide::Remote, "report.txt", NodeType::File, nullptr, 1, "lower");
    EXPECT_TRUE(check(std::nullopt).empty()) << "the test folder is case-sensitive";
}

} // namespace
} // namespace ZYN
