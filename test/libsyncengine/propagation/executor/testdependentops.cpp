#include "libsyncengine/propagation/executor/dependentops.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace ZYN {
namespace {

// Folders and files of both trees by path ("a/b"), each with the id "<side letter>:<path>"; a folder named "noid"
// has no id.
class Trees {
    public:
        Trees() = default;
        Trees(const Trees &) = delete;
        Trees &operator=(const Trees &) = delete;
        // A node holds its parent and its children: the links are cut, or every node leaks.
        ~Trees() {
            for (auto *nodes : {&_local, &_remote}) {
                for (auto &[path, node] : *nodes) node->clearLinks();
            }
            for (const NodePtr &root : {_localRoot, _remoteRoot}) {
                if (root) root->clearLinks();
            }
        }

        NodePtr at(ReplicaSide side, const std::string &path) {
            auto &nodes = side == ReplicaSide::Local ? _local : _remote;
            if (const auto found = nodes.find(path); found != nodes.end()) return found->second;
            const auto slash = path.rfind('/');
            const NodePtr parent = slash == std::string::npos ? root(side) : at(side, path.substr(0, slash));
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            std::optional<NodeId> id;
            if (name != "noid") id = std::string(side == ReplicaSide::Local ? "L:" : "R:") + path;
            auto node = std::make_shared<Node>(std::nullopt, side, name, NodeType::Directory, OperationType::None, id, 0, 0, 0,
                                               parent);
            if (id) (void)parent->insertChildren(node);
            nodes[path] = node;
            return node;
        }

        NodePtr root(ReplicaSide side) {
            NodePtr &root = side == ReplicaSide::Local ? _localRoot : _remoteRoot;
            if (!root)
                root = std::make_shared<Node>(std::nullopt, side, "", NodeType::Directory, OperationType::None,
                                              side == ReplicaSide::Local ? "L:" : "R:", 0, 0, 0, nullptr);
            return root;
        }

    private:
        NodePtr _localRoot;
        NodePtr _remoteRoot;
        std::map<std::string, NodePtr> _local;
        std::map<std::string, NodePtr> _remote;
};

// One operation: its type, the side it changes, the path of the item on the side it was seen on, the path of the
// other side's item ("": none, as for a creation) and the rows it waits for.
struct OpRow {
        OperationType type;
        ReplicaSide target;
        std::string affected;
        std::string corresponding;
        std::vector<int> waitsFor = {};
};

struct Pass {
        Trees trees;
        std::shared_ptr<SyncOperationList> ops = std::make_shared<SyncOperationList>();
        std::vector<SyncOpPtr> rows;
        std::list<UniqueId> pending;

        explicit Pass(const std::vector<OpRow> &table) {
            for (const auto &row : table) {
                auto op = std::make_shared<SyncOperation>();
                op->setType(row.type);
                op->setTargetSide(row.target);
                const ReplicaSide seen = row.target == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
                op->setAffectedNode(trees.at(seen, row.affected));
                if (!row.corresponding.empty()) op->setCorrespondingNode(trees.at(row.target, row.corresponding));
                for (const int awaited : row.waitsFor) op->addWaitFor(rows[static_cast<std::size_t>(awaited)]->id());
                EXPECT_TRUE(ops->pushOp(op));
                rows.push_back(op);
                pending.push_back(op->id());
            }
        }

        // The rows of the dropped operations, in row order.
        std::vector<int> rowsOf(const std::vector<DependentOps::Dropped> &dropped) const {
            std::vector<int> result;
            for (const auto &item : dropped)
                result.push_back(static_cast<int>(
                        std::find_if(rows.begin(), rows.end(), [&item](const SyncOpPtr &row) { return row.get() == item.op; }) -
                        rows.begin()));
            std::sort(result.begin(), result.end());
            return result;
        }
};

// What the executor dropped before the index: for each dropped operation in turn, one look at every pending one,
// asking the tree whether it lies below and the operation whether it waits.
std::vector<int> referenceRows(const Pass &pass, const SyncOpPtr &failed, const NodePtr &localSeed, const NodePtr &remoteSeed) {
    const auto below = [](const NodePtr &local, const NodePtr &remote, const SyncOpPtr &pending) {
        const auto pendingLocal = DependentOps::nodeOn(*pending, ReplicaSide::Local);
        const auto pendingRemote = DependentOps::nodeOn(*pending, ReplicaSide::Remote);
        return (local && pendingLocal && local->isParentOf(pendingLocal)) ||
               (remote && pendingRemote && remote->isParentOf(pendingRemote));
    };
    std::vector<SyncOpPtr> dropped;
    std::unordered_set<UniqueId> droppedIds;
    if (failed) {
        dropped.push_back(failed);
        droppedIds.insert(failed->id());
    } else {
        for (const auto &op : pass.rows)
            if (below(localSeed, remoteSeed, op) && droppedIds.insert(op->id()).second) dropped.push_back(op);
    }
    for (std::size_t next = 0; next < dropped.size(); ++next) {
        const SyncOpPtr op = dropped[next];
        for (const auto &pending : pass.rows) {
            if (droppedIds.contains(pending->id())) continue;
            const bool waits = std::find(pending->waitsFor().begin(), pending->waitsFor().end(), op->id()) !=
                               pending->waitsFor().end();
            if (!waits && !below(DependentOps::nodeOn(*op, ReplicaSide::Local), DependentOps::nodeOn(*op, ReplicaSide::Remote),
                                 pending))
                continue;
            dropped.push_back(pending);
            droppedIds.insert(pending->id());
        }
    }
    if (failed) droppedIds.erase(failed->id());
    std::vector<int> result;
    for (std::size_t row = 0; row < pass.rows.size(); ++row)
        if (droppedIds.contains(pass.rows[row]->id())) result.push_back(static_cast<int>(row));
    return result;
}

constexpr auto Local = ReplicaSide::Local;
constexpr auto Remote = ReplicaSide::Remote;
constexpr auto Create = OperationType::Create;
constexpr auto Edit = OperationType::Edit;
constexpr auto Move = OperationType::Move;
constexpr auto Delete = OperationType::Delete;

struct FailureCase {
        const char *name;
        std::vector<OpRow> ops;
        int failed;
        std::vector<int> dropped;
};

void PrintTo(const FailureCase &param, std::ostream *os) {
    *os << param.name;
}

class DependentOpsFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DependentOpsFailureTest, DropsWhatGoesWithTheFailedOperationAsTheScanDid) {
    const FailureCase &param = GetParam();
    Pass pass(param.ops);
    const SyncOpPtr failed = pass.rows[static_cast<std::size_t>(param.failed)];
    DependentOps dependents(pass.pending, *pass.ops);
    const auto dropped = dependents.dropWith(failed);
    EXPECT_EQ(pass.rowsOf(dropped), param.dropped);
    EXPECT_EQ(pass.rowsOf(dropped), referenceRows(pass, failed, nullptr, nullptr));
    for (const auto &[op, cause] : dropped) EXPECT_NE(cause, nullptr) << "each goes with a named operation";
}

INSTANTIATE_TEST_SUITE_P(
        Cases, DependentOpsFailureTest,
        ::testing::Values(
                // A new local folder the drive refused: everything to go inside it stays, the file beside goes on.
                FailureCase{"folderCreation",
                            {{Create, Remote, "d", ""},
                             {Create, Remote, "d/x", ""},
                             {Create, Remote, "d/sub", ""},
                             {Create, Remote, "d/sub/y", ""},
                             {Create, Remote, "z", ""}},
                            0,
                            {1, 2, 3}},
                // Below on the remote side only: the drive's items below a folder whose download failed.
                FailureCase{"remoteSide",
                            {{Create, Local, "r", ""}, {Edit, Local, "r/f", "r/f"}, {Delete, Local, "s/g", "s/g"}},
                            0,
                            {1}},
                // A chain of waits, and an item below a waiter listed before it.
                FailureCase{"waitsInTurn",
                            {{Move, Local, "a", "a"},
                             {Edit, Remote, "b/inner", "b/inner"},
                             {Move, Local, "b", "b", {0}},
                             {Edit, Remote, "c", "c", {1}},
                             {Edit, Remote, "other", "other"}},
                            0,
                            {1, 2, 3}},
                // A folder without an id cuts the chain above the items below it.
                FailureCase{"idlessFolder",
                            {{Create, Remote, "p", ""}, {Create, Remote, "p/noid/f", ""}, {Create, Remote, "p/q", ""}},
                            0,
                            {2}},
                // A second operation on the failed item itself is not below it.
                FailureCase{"sameItem",
                            {{Move, Remote, "m", "m"}, {Edit, Remote, "m", "m"}, {Edit, Remote, "m/child", "m/child"}},
                            0,
                            {2}},
                FailureCase{"nothingDepends", {{Edit, Remote, "e", "e"}, {Edit, Remote, "f", "f"}}, 0, {}}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(DependentOps, BelowGivenNodesTakesTheirWaitersAlong) {
    Pass pass({{Edit, Remote, "locked/a", "locked/a"},
               {Create, Local, "locked/new", ""},
               {Move, Remote, "elsewhere", "elsewhere", {0}},
               {Edit, Remote, "elsewhere/in", "elsewhere/in"},
               {Edit, Remote, "beside", "beside"}});
    const NodePtr local = pass.trees.at(Local, "locked");
    const NodePtr remote = pass.trees.at(Remote, "locked");
    DependentOps dependents(pass.pending, *pass.ops);
    const auto dropped = dependents.dropBelow(local, remote);
    EXPECT_EQ(pass.rowsOf(dropped), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pass.rowsOf(dropped), referenceRows(pass, nullptr, local, remote));
}

// The list keeps the failed operation, the others and an id without operation; only the dropped ones leave it.
TEST(DependentOps, AnIdWithoutOperationIsSkippedReportedAndKept) {
    Pass pass({{Create, Remote, "d", ""}, {Create, Remote, "d/x", ""}, {Create, Remote, "e", ""}, {Create, Remote, "d/y", ""}});
    std::list<UniqueId> pending = pass.pending;
    const UniqueId gone = pass.rows.back()->id() + 1000;
    pending.insert(std::next(pending.begin(), 2), gone);
    DependentOps dependents(pending, *pass.ops);
    EXPECT_EQ(pass.rowsOf(dependents.dropWith(pass.rows[0])), (std::vector<int>{1, 3}));
    EXPECT_EQ(dependents.missing(), std::vector<UniqueId>{gone});
    dependents.removeDropped(pending);
    EXPECT_EQ(pending, (std::list<UniqueId>{pass.rows[0]->id(), gone, pass.rows[2]->id()}));
}

// Random trees, operations and waits: for every operation taken as the failed one, the index drops what the scan
// dropped.
TEST(DependentOps, AgreesWithTheScanOnRandomPasses) {
    std::mt19937 random(20261214);
    const std::vector<std::string> names{"a", "b", "c", "noid"};
    for (int round = 0; round < 40; ++round) {
        std::vector<OpRow> table;
        const int count = 5 + static_cast<int>(random() % 25);
        for (int row = 0; row < count; ++row) {
            std::string path;
            for (int depth = 1 + static_cast<int>(random() % 4); depth > 0; --depth)
                path += (path.empty() ? "" : "/") + names[random() % names.size()];
            if (path.ends_with("noid")) path += "/f";
            const bool toLocal = random() % 2 == 0;
            const bool creation = random() % 4 == 0;
            OpRow op{creation ? Create : Move, toLocal ? Local : Remote, path, creation ? "" : path};
            if (row > 0 && random() % 3 == 0) op.waitsFor.push_back(static_cast<int>(random() % static_cast<unsigned>(row)));
            table.push_back(op);
        }
        // The sorter puts an operation behind a later one too.
        if (count > 2) table[0].waitsFor.clear();
        Pass pass(table);
        if (count > 2) pass.rows[0]->addWaitFor(pass.rows[static_cast<std::size_t>(count - 1)]->id());
        for (const auto &failed : pass.rows) {
            DependentOps dependents(pass.pending, *pass.ops);
            ASSERT_EQ(pass.rowsOf(dependents.dropWith(failed)), referenceRows(pass, failed, nullptr, nullptr))
                    << "round " << round;
        }
        for (const std::string seed : {"a", "b", "a/b", "c/c"}) {
            const NodePtr local = pass.trees.at(Local, seed);
            const NodePtr remote = random() % 2 ? pass.trees.at(Remote, seed) : nullptr;
            DependentOps dependents(pass.pending, *pass.ops);
            ASSERT_EQ(pass.rowsOf(dependents.dropBelow(local, remote)), referenceRows(pass, nullptr, local, remote))
                    << "round " << round << " seed " << seed;
        }
    }
}

} // namespace
} // namespace ZYN
