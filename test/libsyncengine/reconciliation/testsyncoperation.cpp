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
    EXPECT_FALSE(list.pushOp(create));
    EXPECT_EQ(list.opSortedList().size(), 1u);

    const auto edit = op(OperationType::Edit, a.local, ReplicaSide::Remote);
    ASSERT_TRUE(list.pushOp(edit));
    EXPECT_EQ(edit->id(), create->id() + 1);
    list.popOp();
    EXPECT_EQ(list.opSortedList(), std::list<UniqueId>{create->id()});
    EXPECT_EQ(list.getOp(edit->id()), nullptr);
    EXPECT_TRUE(list.opsByType(OperationType::Edit).empty());
    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), std::list<UniqueId>{create->id()});
}

TEST_F(SyncOperationListTest, PositionsRankAmongOneTypeAndOpsOfNodeFollowTheDetectingSide) {
    const Pair a = known("a");
    const Pair b = known("b");
    SyncOperationList list;
    const auto create = op(OperationType::Create, a.local, ReplicaSide::Remote);
    const auto move1 = op(OperationType::Move, a.local, ReplicaSide::Remote);
    const auto edit = op(OperationType::Edit, b.remote, ReplicaSide::Local);
    const auto move2 = op(OperationType::Move, a.local, ReplicaSide::Local);
    list.setOpList({create, move1, edit, move2, create});

    std::unordered_map<UniqueId, int> moves;
    list.positionsById(moves, OperationType::Move);
    EXPECT_EQ(moves, (std::unordered_map<UniqueId, int>{{move1->id(), 0}, {move2->id(), 1}}));
    std::unordered_map<UniqueId, int> all;
    list.positionsById(all, OperationType::None);
    EXPECT_EQ(all.size(), 4u) << "a second copy keeps its first place only";
    EXPECT_EQ(all[edit->id()], 2);

    EXPECT_EQ(list.opsOfNode("la", ReplicaSide::Local), (std::list<UniqueId>{create->id(), move1->id()}));

    // A copy shares the operations.
    SyncOperationList copy;
    copy = list;
    copy.getOp(edit->id())->setOmit(true);
    EXPECT_TRUE(list.getOp(edit->id())->omit());
}

} // namespace
} // namespace ZYN
