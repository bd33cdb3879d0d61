#include "sorterfixture.h"

#include <functional>

namespace ZYN {
namespace {

using test::PathModel;

class OperationSorterTest : public test::SorterFixture {
    protected:
        // Applies every operation that can go, until none can: whether the list can be carried out in some order.
        static std::string applyInAnyOrder(PathModel &model, std::vector<SyncOpPtr> ops) {
            while (!ops.empty()) {
                const auto before = ops.size();
                std::erase_if(ops, [&](const SyncOpPtr &op) {
                    PathModel trial = model;
                    if (!trial.apply(*op).empty()) return false;
                    model = trial;
                    return true;
                });
                if (ops.size() == before) return "stuck with " + std::to_string(ops.size()) + " operations";
            }
            return {};
        }
};

// One scenario per rule: changes seen locally, their operations listed in an order the remote side refuses.
struct RuleCase {
        const char *name;
        std::function<void(test::SorterFixture &, std::function<SyncOpPtr(OperationType, const NodePtr &)>)> build;
};

class OperationSorterRuleTest : public OperationSorterTest, public testing::WithParamInterface<RuleCase> {
    public:
        using ReconciliationFixture::created;
        using ReconciliationFixture::known;
        using ReconciliationFixture::move;
        using ReconciliationFixture::remove;
        using ReconciliationFixture::tree;
};

using SorterAdd = std::function<SyncOpPtr(OperationType, const NodePtr &)>;
using SorterF = test::SorterFixture;
using SorterT = OperationSorterRuleTest;
constexpr auto sorterLocal = ReplicaSide::Local;

const RuleCase sorterRuleCases[] = {
        {"MoveIntoTheNameOfADeletedItem",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto b = t.known("B", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             const auto y = t.known("y", NodeType::File, b);
             SorterT::remove(x.local);
             SorterT::move(y.local, a.local, "x");
             add(OperationType::Move, y.local);
             add(OperationType::Delete, x.local);
         }},
        {"MoveIntoTheNameOfADeletedItemAtTheRoot",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto b = t.known("B", NodeType::Directory);
             const auto x = t.known("x");
             const auto y = t.known("y", NodeType::File, b);
             SorterT::remove(x.local);
             SorterT::move(y.local, t.tree(sorterLocal)->rootNode(), "x");
             add(OperationType::Move, y.local);
             add(OperationType::Delete, x.local);
         }},
        {"CreateInThePlaceAMoveLeaves",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto b = t.known("B", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             SorterT::move(x.local, b.local, "x");
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, a.local));
             add(OperationType::Move, x.local);
         }},
        {"DeleteOfAFolderAMoveLeaves",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto d = t.known("D", NodeType::Directory);
             const auto e = t.known("e", NodeType::Directory, d);
             const auto file = t.known("f", NodeType::File, e);
             SorterT::move(file.local, t.tree(sorterLocal)->rootNode(), "g");
             SorterT::remove(d.local);
             SorterT::remove(e.local);
             add(OperationType::Delete, d.local);
             add(OperationType::Move, file.local);
         }},
        // The move's origin is where the database has the file, below D; the deleted folder now lies below R.
        {"DeleteOfAFolderAMoveLeavesInARenamedFolder",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto d = t.known("D", NodeType::Directory);
             const auto e = t.known("e", NodeType::Directory, d);
             const auto file = t.known("f", NodeType::File, e);
             SorterT::move(file.local, d.local, "g");
             SorterT::move(d.local, t.tree(sorterLocal)->rootNode(), "R");
             SorterT::remove(e.local);
             add(OperationType::Move, d.local);
             add(OperationType::Delete, e.local);
             add(OperationType::Move, file.local);
         }},
        {"MoveIntoACreatedFolder",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto x = t.known("x");
             const auto n = t.created(sorterLocal, "N", NodeType::Directory);
             SorterT::move(x.local, n, "x");
             add(OperationType::Move, x.local);
             add(OperationType::Create, n);
         }},
        {"CreateInTheNameOfADeletedItem",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             SorterT::remove(x.local);
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, a.local, 10, "new-x"));
             add(OperationType::Delete, x.local);
         }},
        // The deleted item's folder lies below a renamed folder: its path now is not the one the database records.
        {"CreateInTheNameOfADeletedItemBelowARenamedFolder",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto p = t.known("P", NodeType::Directory);
             const auto a = t.known("A", NodeType::Directory, p);
             const auto x = t.known("x", NodeType::File, a);
             SorterT::move(p.local, t.tree(sorterLocal)->rootNode(), "Q");
             SorterT::remove(x.local);
             add(OperationType::Move, p.local);
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, a.local, 10, "new-x"));
             add(OperationType::Delete, x.local);
         }},
        {"MoveIntoTheNameOfADeletedItemBelowARenamedFolder",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto p = t.known("P", NodeType::Directory);
             const auto a = t.known("A", NodeType::Directory, p);
             const auto x = t.known("x", NodeType::File, a);
             const auto y = t.known("y");
             SorterT::move(p.local, t.tree(sorterLocal)->rootNode(), "Q");
             SorterT::remove(x.local);
             SorterT::move(y.local, a.local, "x");
             add(OperationType::Move, p.local);
             add(OperationType::Move, y.local);
             add(OperationType::Delete, x.local);
         }},
        {"MoveIntoThePlaceAnotherMoveLeaves",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto b = t.known("B", NodeType::Directory);
             const auto c = t.known("C", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             const auto y = t.known("y", NodeType::File, c);
             SorterT::move(x.local, b.local, "x");
             SorterT::move(y.local, a.local, "x");
             add(OperationType::Move, y.local);
             add(OperationType::Move, x.local);
         }},
        // Three more of the rules above, each after an operation of the same name in another folder: that one must
        // not hide the pair that needs ordering.
        {"MoveIntoTheNameOfADeletedItemAfterAMoveOfThatNameElsewhere",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto b = t.known("B", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             const auto y = t.known("y", NodeType::File, b);
             const auto z = t.known("z");
             SorterT::move(z.local, b.local, "x");
             SorterT::remove(x.local);
             SorterT::move(y.local, a.local, "x");
             add(OperationType::Move, z.local);
             add(OperationType::Move, y.local);
             add(OperationType::Delete, x.local);
         }},
        {"CreateInThePlaceAMoveLeavesAfterACreateOfThatNameElsewhere",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             SorterT::move(x.local, a.local, "y");
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, nullptr, 10, "new-top-x"));
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, a.local));
             add(OperationType::Move, x.local);
         }},
        {"CreateInTheNameOfADeletedItemAfterACreateOfThatNameElsewhere",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.known("A", NodeType::Directory);
             const auto x = t.known("x", NodeType::File, a);
             SorterT::remove(x.local);
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, nullptr, 10, "new-top-x"));
             add(OperationType::Create, t.created(sorterLocal, "x", NodeType::File, a.local, 10, "new-x"));
             add(OperationType::Delete, x.local);
         }},
        {"CreatesDeepestFirst",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto a = t.created(sorterLocal, "a", NodeType::Directory);
             const auto b = t.created(sorterLocal, "b", NodeType::Directory, a);
             const auto c = t.created(sorterLocal, "c", NodeType::File, b);
             add(OperationType::Create, c);
             add(OperationType::Create, b);
             add(OperationType::Create, a);
         }},
        {"HierarchyFlip",
         [](SorterF &f, SorterAdd add) {
             auto &t = static_cast<SorterT &>(f);
             const auto x = t.known("x", NodeType::Directory);
             const auto y = t.known("y", NodeType::Directory, x);
             SorterT::move(y.local, t.tree(sorterLocal)->rootNode(), "y");
             SorterT::move(x.local, y.local, "x");
             add(OperationType::Move, x.local);
             add(OperationType::Move, y.local);
         }},
};

TEST_P(OperationSorterRuleTest, SortedListReachesTheTarget) {
    GetParam().build(*this, [this](OperationType type, const NodePtr &node) { return addOp(type, node); });
    const auto target = targetOf(_localTree->rootNode());

    PathModel unsorted = modelOf(ReplicaSide::Remote);
    ASSERT_FALSE(unsorted.applyAll(*_ops).empty()) << "the scenario must need sorting";

    sort();
    PathModel model = modelOf(ReplicaSide::Remote);
    EXPECT_EQ(model.applyAll(*_ops), "");
    EXPECT_EQ(model.items(), target);
    EXPECT_FALSE(_host->restart);
}

INSTANTIATE_TEST_SUITE_P(Rules, OperationSorterRuleTest, testing::ValuesIn(sorterRuleCases),
                         [](const testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

// Directory x holds y; y is moved out to the root and x into y, on either side.
class HierarchyFlipTest : public OperationSorterTest, public testing::WithParamInterface<ReplicaSide> {};

TEST_P(HierarchyFlipTest, InnerDirectoryMovesFirst) {
    const ReplicaSide side = GetParam();
    const ReplicaSide other = side == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
    const auto x = known("x", NodeType::Directory);
    const auto y = known("y", NodeType::Directory, x);
    const auto file = known("f", NodeType::File, y);
    const auto &xs = side == ReplicaSide::Local ? x.local : x.remote;
    const auto &ys = side == ReplicaSide::Local ? y.local : y.remote;
    move(ys, tree(side)->rootNode(), "y");
    move(xs, ys, "x");
    const auto moveX = addOp(OperationType::Move, xs);
    const auto moveY = addOp(OperationType::Move, ys);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveY->id(), moveX->id()}));
    PathModel model = modelOf(other);
    EXPECT_EQ(model.applyAll(*_ops), "");
    EXPECT_EQ(model.items(), targetOf(tree(side)->rootNode()));
    (void)file;
}

INSTANTIATE_TEST_SUITE_P(Sides, HierarchyFlipTest, testing::Values(ReplicaSide::Local, ReplicaSide::Remote));

// Moves that free each other's places: no order works, so one item gets a temporary name and the pass restarts.
struct CycleCase {
        const char *name;
        std::vector<std::pair<std::string, std::string>> renames; // from, to: all at the root
};

class CycleBreakTest : public OperationSorterTest, public testing::WithParamInterface<CycleCase> {};

TEST_P(CycleBreakTest, BrokenOnceByATemporaryName) {
    std::map<std::string, Pair> items;
    for (const auto &[from, to] : GetParam().renames) items[from] = known(from);
    std::vector<SyncOpPtr> moves;
    for (const auto &[from, to] : GetParam().renames) {
        move(items[from].local, _localTree->rootNode(), to);
        moves.push_back(addOp(OperationType::Move, items[from].local));
    }
    const auto target = targetOf(_localTree->rootNode());

    sort();
    ASSERT_EQ(order().size(), 1u);
    const SyncOpPtr rename = _ops->getOp(order().front());
    EXPECT_TRUE(rename->isBreakingCycleOp());
    EXPECT_EQ(rename->type(), OperationType::Move);
    EXPECT_EQ(rename->targetSide(), ReplicaSide::Remote);
    ASSERT_TRUE(rename->correspondingNode());
    EXPECT_EQ(rename->newParentNode(), _remoteTree->rootNode());
    EXPECT_EQ(rename->newName().size(), rename->correspondingNode()->name().size() + 11);
    EXPECT_TRUE(rename->newName().starts_with(rename->correspondingNode()->name() + "-"));
    EXPECT_TRUE(_host->restart);
    EXPECT_TRUE(_host->clearUpdateTrees);

    // The rename frees a place, after which every move can be carried out.
    PathModel model = modelOf(ReplicaSide::Remote);
    ASSERT_EQ(model.apply(*rename), "");
    EXPECT_EQ(applyInAnyOrder(model, moves), "");
    EXPECT_EQ(model.items(), target);
}

INSTANTIATE_TEST_SUITE_P(Cycles, CycleBreakTest,
                         testing::Values(CycleCase{"Swap", {{"a", "b"}, {"b", "a"}}},
                                         CycleCase{"Rotation", {{"a", "b"}, {"b", "c"}, {"c", "a"}}}),
                         [](const testing::TestParamInfo<CycleCase> &info) { return std::string(info.param.name); });

// x holds y; y goes to the root as "x" and x into y as "y". Neither move can go first: the outer folder, which holds
// the place y goes to, is the one renamed (renaming y would free nothing, and the cycle would come back each pass).
TEST_F(OperationSorterTest, HierarchyFlipWithSwappedNamesRenamesTheOuterFolder) {
    const auto x = known("x", NodeType::Directory);
    const auto y = known("y", NodeType::Directory, x);
    const auto file = known("f", NodeType::File, y);
    move(y.local, _localTree->rootNode(), "x");
    move(x.local, y.local, "y");
    const std::vector<SyncOpPtr> moves{addOp(OperationType::Move, y.local), addOp(OperationType::Move, x.local)};
    const auto target = targetOf(_localTree->rootNode());

    sort();
    ASSERT_EQ(order().size(), 1u);
    const SyncOpPtr rename = _ops->getOp(order().front());
    EXPECT_TRUE(rename->isBreakingCycleOp());
    EXPECT_EQ(rename->correspondingNode(), x.remote);

    PathModel model = modelOf(ReplicaSide::Remote);
    ASSERT_EQ(model.apply(*rename), "");
    EXPECT_EQ(applyInAnyOrder(model, moves), "");
    EXPECT_EQ(model.items(), target);
    (void)file;
}

// The same flip made on both sides: only the database follows. Database-only moves free and take no name on a replica,
// so no cycle is found and nothing is renamed; the inner folder is still recorded first, so that no record names a
// parent recorded below itself.
TEST_F(OperationSorterTest, HierarchyFlipRecordedInTheDatabaseOnlyIsNotACycle) {
    const auto x = known("x", NodeType::Directory);
    const auto y = known("y", NodeType::Directory, x);
    move(y.local, _localTree->rootNode(), "x");
    move(x.local, y.local, "y");
    const auto moveY = addOp(OperationType::Move, y.local);
    const auto moveX = addOp(OperationType::Move, x.local);
    moveX->setOmit(true);
    moveY->setOmit(true);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveY->id(), moveX->id()}));
    EXPECT_FALSE(_host->restart);
}

// Remotely d leaves b for the top, under x's name, and x goes into d; locally b went into x. Carried out locally, x
// would go into its own subtree unless d leaves first: a hierarchy flip, though the database has d below b, not x.
// With the name x taken it is a cycle, broken by a temporary name for x, the item that holds where d goes.
TEST_F(OperationSorterTest, HierarchyFlipDeeperBecauseOfTheTargetSidesOwnMoveIsFound) {
    const auto x = known("x", NodeType::Directory);
    const auto b = known("b", NodeType::Directory);
    const auto d = known("d", NodeType::Directory, b);
    move(b.local, x.local, "b");
    move(d.remote, _remoteTree->rootNode(), "x");
    move(x.remote, d.remote, "a");
    (void)addOp(OperationType::Move, x.remote);
    (void)addOp(OperationType::Move, d.remote);

    sort();
    ASSERT_EQ(order().size(), 1u);
    const SyncOpPtr rename = _ops->getOp(order().front());
    EXPECT_TRUE(rename->isBreakingCycleOp());
    EXPECT_EQ(rename->correspondingNode(), x.local);
    EXPECT_TRUE(_host->restart);
}

// Both sides deleted x and moved its folder y out into x's name: only the database follows. The record of y leaves x
// before x's record goes (its children go with it), and the name x, free on both sides already, makes no cycle.
TEST_F(OperationSorterTest, FolderMovedIntoTheNameOfItsDeletedParentInTheDatabaseOnlyIsNotACycle) {
    const auto x = known("x", NodeType::Directory);
    const auto y = known("y", NodeType::Directory, x);
    move(y.local, _localTree->rootNode(), "x");
    remove(x.local);
    const auto deleteX = addOp(OperationType::Delete, x.local);
    const auto moveY = addOp(OperationType::Move, y.local);
    deleteX->setOmit(true);
    moveY->setOmit(true);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveY->id(), deleteX->id()}));
    EXPECT_FALSE(_host->restart);
}

// Both sides moved g out of folder b, and the remote side deleted b: the local delete of b takes the records below b's
// with it, so the database-only move of g's record goes first, though it is bound for the other side.
TEST_F(OperationSorterTest, DatabaseOnlyMoveOutOfAFolderDeletedOnTheOtherSideGoesFirst) {
    const auto b = known("b", NodeType::Directory);
    const auto f = known("f", NodeType::Directory);
    const auto g = known("g", NodeType::File, b);
    move(g.local, f.local, "g");
    move(g.remote, f.remote, "g");
    remove(b.remote);
    const auto deleteB = addOp(OperationType::Delete, b.remote);
    const auto moveG = addOp(OperationType::Move, g.local);
    moveG->setOmit(true);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveG->id(), deleteB->id()}));
    EXPECT_FALSE(_host->restart);
}

// The other way round: a real move out of a folder whose row a database-only delete removes on both sides.
TEST_F(OperationSorterTest, MoveOutOfAFolderWhoseRowADatabaseOnlyDeleteRemovesGoesFirst) {
    const auto b = known("b", NodeType::Directory);
    const auto f = known("f", NodeType::Directory);
    const auto g = known("g", NodeType::File, b);
    move(g.remote, f.remote, "g");
    remove(b.local);
    const auto deleteB = addOp(OperationType::Delete, b.local);
    deleteB->setOmit(true);
    const auto moveG = addOp(OperationType::Move, g.remote);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveG->id(), deleteB->id()}));
    EXPECT_FALSE(_host->restart);
}

// A swap inside folder d, while an item at the top takes the name "a" too: the two moves of the swap still wait for
// each other, so the cycle is found and broken.
TEST_F(OperationSorterTest, SwapInAFolderIsFoundWhenAnotherFolderGetsTheSameName) {
    const auto c = known("c");
    const auto d = known("d", NodeType::Directory);
    const auto a = known("a", NodeType::File, d);
    const auto b = known("b", NodeType::File, d);
    move(c.local, _localTree->rootNode(), "a");
    move(a.local, d.local, "b");
    move(b.local, d.local, "a");
    (void)addOp(OperationType::Move, c.local);
    (void)addOp(OperationType::Move, b.local);
    (void)addOp(OperationType::Move, a.local);

    sort();
    ASSERT_EQ(order().size(), 1u);
    const SyncOpPtr rename = _ops->getOp(order().front());
    EXPECT_TRUE(rename->isBreakingCycleOp());
    EXPECT_TRUE(rename->correspondingNode() == a.remote || rename->correspondingNode() == b.remote);
}

// The executor drops what waits for an operation that failed: the sorter says what waits for what.
TEST_F(OperationSorterTest, AMoveOntoAFreedNameWaitsForTheMoveThatFreesIt) {
    const auto a = known("a");
    const auto b = known("b");
    const auto c = known("c");
    move(a.local, _localTree->rootNode(), "z");
    move(b.local, _localTree->rootNode(), "a");
    const auto waiting = addOp(OperationType::Move, b.local);
    const auto freeing = addOp(OperationType::Move, a.local);
    const auto unrelated = addOp(OperationType::Delete, c.local);
    remove(c.local);

    sort();
    EXPECT_EQ(waiting->waitsFor(), std::vector<UniqueId>{freeing->id()});
    EXPECT_TRUE(freeing->waitsFor().empty());
    EXPECT_TRUE(unrelated->waitsFor().empty());
}

TEST_F(OperationSorterTest, EditsOfAMovedFolderFollowTheMove) {
    const auto d = known("D", NodeType::Directory);
    const auto file = known("f", NodeType::File, d);
    move(d.local, _localTree->rootNode(), "E");
    edit(file.remote, 99);
    const auto editOp = addOp(OperationType::Edit, file.remote);
    const auto moveOp = addOp(OperationType::Move, d.local);

    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{moveOp->id(), editOp->id()}));
}

TEST_F(OperationSorterTest, OrderedListAndEmptyListStayAsTheyAre) {
    sort();
    EXPECT_TRUE(_ops->isEmpty());
    EXPECT_FALSE(_host->restart);

    const auto a = created(ReplicaSide::Local, "a", NodeType::Directory);
    const auto b = created(ReplicaSide::Local, "b", NodeType::File, a);
    const auto x = known("x");
    remove(x.local);
    const auto first = addOp(OperationType::Create, a);
    const auto second = addOp(OperationType::Create, b);
    const auto third = addOp(OperationType::Delete, x.local);
    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{first->id(), second->id(), third->id()}));
    EXPECT_FALSE(_host->restart);
}

// Operations of the two sides never constrain each other, whatever their names.
TEST_F(OperationSorterTest, OtherSideNeverPairs) {
    const auto a = known("A", NodeType::Directory);
    const auto x = known("x", NodeType::File, a);
    remove(x.remote);
    const auto create = addOp(OperationType::Create, created(ReplicaSide::Local, "x", NodeType::File, a.local));
    const auto del = addOp(OperationType::Delete, x.remote);
    sort();
    EXPECT_EQ(order(), (std::vector<UniqueId>{create->id(), del->id()}));
}

// Each file takes the name the next one frees, listed in the worst order: more passes than the cap, so the list is
// finished by the sort over every dependency the rules named.
TEST_F(OperationSorterTest, LongChainOfVacatedNamesBeyondThePassCap) {
    constexpr int length = 3 * OperationSorterWorker::maxPasses;
    const auto out = known("out", NodeType::Directory);
    std::vector<Pair> items;
    for (int i = 0; i <= length; ++i) items.push_back(known("a" + std::to_string(i)));
    move(items[length].local, out.local, "a" + std::to_string(length));
    for (int i = length - 1; i >= 0; --i) move(items[i].local, _localTree->rootNode(), "a" + std::to_string(i + 1));
    for (int i = 0; i <= length; ++i) (void)addOp(OperationType::Move, items[i].local);
    const auto target = targetOf(_localTree->rootNode());

    sort();
    PathModel model = modelOf(ReplicaSide::Remote);
    EXPECT_EQ(model.applyAll(*_ops), "");
    EXPECT_EQ(model.items(), target);
    EXPECT_FALSE(_host->restart);
}

} // namespace
} // namespace ZYN
