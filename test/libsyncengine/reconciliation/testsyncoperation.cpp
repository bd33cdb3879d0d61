/*
 * Tests SyncOperationList, which keeps shared operations by id together with an ordered id list
 * and indexes by type and by node. The op helper builds an operation from a type, an affected node
 * and a target side. The tests check several behaviours: a duplicate push is refused; pop, delete
 * and insert keep every index in step with the sorted list; positions rank operations within one
 * type; and the node index files an operation under the side opposite its target. The last check
 * is that assigning one list to another shares the operation objects.
 */
#include "reconciliationfixture.h"

namespace ZYN {
namespace {

class SyncOperationListTest : public test::ReconciliationFixture {
    protected:
        SyncOpPtr op(OperationType type, const NodePtr &node, ReplicaSide target) {
            auto operation = std::make_shared<SyncOperation>();
            operation->setType(type);
            operation->setAffectedNode(node);
            operation->setTargetSide(target);
            return operation;
        }
};

TEST_F(SyncOperationListTest, DuplicatePushIsRefusedAndPopRestoresTheIndexes) {
    const Pair a = known("a");
    SyncOperationList list;
    const auto create = op(OperationType::Create, a.local, ReplicaSide::Remote);
    ASSERT_TRUE(list.pushOp(create));
    // Pushing the same operation again returns false and leaves a single entry.
    EXPECT_FALSE(list.pushOp(create));
    EXPECT_EQ(list.opSortedList().size(), 1u);

    const auto edit = op(OperationType::Edit, a.local, ReplicaSide::Remote);
    ASSERT_TRUE(list.pushOp(edit));
    // Ids are handed out in push order, one apart.
    EXPECT_EQ(edit->id(), create->id() + 1);
    // popOp removes the edit, the last one pushed, from the sorted list, the id lookup and the
    // type index. The node index under la keeps only the create.
    list.popOp();
    EXPECT_EQ(list.opSortedList(), std::list<UniqueId>{create->id()});
    EXPECT_EQ(list.getOp(edit->id()), nullptr);
    EXPECT_TRUE(list.opsByType(OperationType::Edit).empty());
    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), std::list<UniqueId>{create->id()});
}

// The sorter moves an operation by deleting and inserting it: its indexes must list it once, and a deleted
// operation nowhere; popping one that is not the node's last must drop that one.
TEST_F(SyncOperationListTest, DeleteInsertAndPopKeepEachOperationIndexedOnce) {
    const Pair a = known("a");
    SyncOperationList list;
    const auto create = op(OperationType::Create, a.local, ReplicaSide::Remote);
    const auto edit = op(OperationType::Edit, a.local, ReplicaSide::Remote);
    ASSERT_TRUE(list.pushOp(create));
    ASSERT_TRUE(list.pushOp(edit));
    // Three rounds of deleting the create and inserting it at the end move it behind the edit. A
    // round that left a stale entry would show as a duplicate in the node index.
    for (int round = 0; round < 3; ++round) {
        auto &sorted = list.opSortedList();
        list.deleteOp(std::find(sorted.begin(), sorted.end(), create->id()));
        list.insertOp(sorted.end(), create);
    }
    EXPECT_EQ(list.opSortedList(), (std::list<UniqueId>{edit->id(), create->id()}));
    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), (std::list<UniqueId>{edit->id(), create->id()}));

    // Deleting the front entry by its iterator removes the edit from both the type index and the
    // node index.
    list.deleteOp(list.opSortedList().begin()); // the edit
    EXPECT_TRUE(list.opsByType(OperationType::Edit).empty());
    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), std::list<UniqueId>{create->id()});
    // Pop now removes the create, the only operation left, so both indexes end up empty.
    list.popOp();
    EXPECT_TRUE(list.opsOfNode("la", ReplicaSide::Local).empty());
    EXPECT_TRUE(list.opsByType(OperationType::Create).empty());
}

TEST_F(SyncOperationListTest, PositionsRankAmongOneTypeAndOpsOfNodeFollowTheDetectingSide) {
    const Pair a = known("a");
    const Pair b = known("b");
    SyncOperationList list;
    const auto create = op(OperationType::Create, a.local, ReplicaSide::Remote);
    const auto move1 = op(OperationType::Move, a.local, ReplicaSide::Remote);
    const auto edit = op(OperationType::Edit, b.remote, ReplicaSide::Local);
    const auto move2 = op(OperationType::Move, a.local, ReplicaSide::Local);
    // create appears twice in the input.
    list.setOpList({create, move1, edit, move2, create});

    std::unordered_map<UniqueId, int> moves;
    // Positions count only operations of the asked type. move1 and move2 rank 0 and 1, although
    // they stand at places 1 and 3 overall.
    list.positionsById(moves, OperationType::Move);
    EXPECT_EQ(moves, (std::unordered_map<UniqueId, int>{{move1->id(), 0}, {move2->id(), 1}}));
    std::unordered_map<UniqueId, int> all;
    // None ranks every type. The second create keeps its first position, so four ids remain, and
    // edit has place 2.
    list.positionsById(all, OperationType::None);
    EXPECT_EQ(all.size(), 4u) << "a second copy keeps its first place only";
    EXPECT_EQ(all[edit->id()], 2);

    // move2 targets the local side, so it is not listed under la on the local side even though it
    // affects a.local. Only create and move1, which target the remote side, are listed there.
    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), (std::list<UniqueId>{create->id(), move1->id()}));

    // A copy shares the operations.
    SyncOperationList copy;
    copy = list;
    // Marking the operation through the copy shows in the original, because both lists hold the
    // same operation objects.
    copy.getOp(edit->id())->setOmit(true);
    EXPECT_TRUE(list.getOp(edit->id())->omit());
}

} // namespace
} // namespace ZYN
