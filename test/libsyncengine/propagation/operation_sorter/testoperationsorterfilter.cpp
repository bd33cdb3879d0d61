/*
 * Checks the candidate lists OperationSorterFilter builds from the fixture's operations. Each test
 * shapes the two trees, records operations with addOp, then calls filter() and reads one list.
 * Expected pairs and groups are compared whole, so both membership and the order inside each pair
 * are fixed.
 */
#include "sorterfixture.h"

namespace ZYN {
namespace {

class OperationSorterFilterTest : public test::SorterFixture {
    protected:
        // filterOperations runs again on each call, so a second call also sees operations added
        // after the first.
        OperationSorterFilter &filter() {
            _filter.filterOperations();
            return _filter;
        }
        OperationSorterFilter _filter{_ops->allOps()};
};

using Pairs = std::list<OperationSorterFilter::OpPair>;

TEST_F(OperationSorterFilterTest, PathsCompareByElementNotByCharacter) {
    const auto photos = known("Photos", NodeType::Directory);
    const auto photos2 = known("Photos2", NodeType::Directory);
    const auto x = known("x", NodeType::File, photos2);
    move(x.local, _localTree->rootNode(), "x");
    remove(photos.local);
    const auto del = addOp(OperationType::Delete, photos.local);
    const auto mv = addOp(OperationType::Move, x.local);
    // "Photos2/x" starts with the characters "Photos" but not with the path element, so deleting
    // Photos gives no pair.
    EXPECT_TRUE(filter().fixMoveBeforeDeleteCandidates().empty());

    remove(photos2.local);
    const auto del2 = addOp(OperationType::Delete, photos2.local);
    // Once Photos2 itself is deleted, the move out of it pairs with that delete, with the move
    // listed first.
    EXPECT_EQ(filter().fixMoveBeforeDeleteCandidates(), (Pairs{{mv, del2}}));
    (void)del;
}

TEST_F(OperationSorterFilterTest, SidesNeverPairAndDoNotHideEachOther) {
    const auto a = known("a");
    remove(a.remote); // deleted remotely: a delete on the local side
    remove(a.local);  // and locally: a delete on the remote side, same name
    const auto remoteDelete = addOp(OperationType::Delete, a.remote);
    const auto localDelete = addOp(OperationType::Delete, a.local);
    const auto create = addOp(OperationType::Create, created(ReplicaSide::Local, "a", NodeType::File, nullptr, 10, "new-a"));
    // The local create pairs only with the delete of a.local. The same-named delete of a.remote,
    // listed first, neither pairs nor stops that match.
    EXPECT_EQ(filter().fixDeleteBeforeCreateCandidates(), (Pairs{{create, localDelete}}));
    (void)remoteDelete;
}

TEST_F(OperationSorterFilterTest, HierarchyFlipPairsTheOuterDirectoryFirst) {
    const auto a = known("A", NodeType::Directory);
    const auto b = known("B", NodeType::Directory, a);
    move(b.local, _localTree->rootNode(), "B");
    move(a.local, b.local, "A");
    const auto moveB = addOp(OperationType::Move, b.local);
    const auto moveA = addOp(OperationType::Move, a.local);
    // A held B before the flip, so A's move comes first in the pair.
    EXPECT_EQ(filter().fixMoveBeforeMoveHierarchyFlipCandidates(), (Pairs{{moveA, moveB}}));
}

TEST_F(OperationSorterFilterTest, EditBelowAFolderMovedOnTheOtherSideJoinsItsGroup) {
    const auto d = known("D", NodeType::Directory);
    const auto file = known("f", NodeType::File, d);
    move(d.local, _localTree->rootNode(), "E");
    edit(file.remote, 5);
    const auto moveOp = addOp(OperationType::Move, d.local);
    const auto editOp = addOp(OperationType::Edit, file.remote);
    // The remote edit below D joins the local move of D in one group keyed by D's database id,
    // with the move first.
    const auto &groups = filter().fixEditBeforeMoveCandidates();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->first, *d.local->idb());
    EXPECT_EQ(groups.begin()->second, (std::list<SyncOpPtr>{moveOp, editOp}));
}

} // namespace
} // namespace ZYN
