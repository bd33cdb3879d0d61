/*
 * Tests FSOperation, one recorded file system change whose ids come out consecutive in one thread
 * and distinct across threads, and FSOperationSet, which holds operations by id and indexes them
 * by operation type and by node id. The tests check that the indexes agree after inserts and
 * removals, how the updated flag moves, what clear and assignment keep, and that ids and indexes
 * hold up under several threads.
 */
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace ZYN::test {

namespace {

// Every operation built here has times 1, 2, 3 and path a/b; only a Move gets a destination, c,
// and the others an empty path.
FSOpPtr fsOpForSetTest(OperationType type, const NodeId &nodeId) {
    return std::make_shared<FSOperation>(type, nodeId, NodeType::File, 1, 2, 3, SyncPath("a") / "b",
                                         type == OperationType::Move ? SyncPath("c") : SyncPath());
}

} // namespace

TEST(FSOperationTest, ConstructorKeepsEveryField) {
    // The argument order is type, node id, object type, creation time, modification time, size,
    // path, destination.
    const FSOperation op(OperationType::Move, "x", NodeType::Directory, 10, 20, 30, "from/a", "to/a");
    EXPECT_EQ(op.operationType(), OperationType::Move);
    EXPECT_EQ(op.nodeId(), "x");
    EXPECT_EQ(op.objectType(), NodeType::Directory);
    EXPECT_EQ(op.createdAt(), 10);
    EXPECT_EQ(op.lastModified(), 20);
    EXPECT_EQ(op.size(), 30);
    EXPECT_EQ(op.path(), SyncPath("from/a"));
    EXPECT_EQ(op.destinationPath(), SyncPath("to/a"));
}

TEST(FSOperationTest, IdsFollowEachOtherAndStayUniqueAcrossThreads) {
    const FSOperation first(OperationType::Create, "a", NodeType::File, 0, 0, 0, "a");
    const FSOperation second(OperationType::Create, "b", NodeType::File, 0, 0, 0, "b");
    // With no other construction in between, the next id is one more.
    EXPECT_EQ(second.id(), first.id() + 1);

    constexpr int perThread = 2000;
    std::vector<std::vector<UniqueId>> ids(4);
    std::vector<std::thread> threads;
    for (auto &list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < perThread; ++i)
                list.push_back(FSOperation(OperationType::Edit, "n", NodeType::File, 0, 0, 0, "n").id());
        });
    }
    for (auto &thread : threads) thread.join();
    std::vector<UniqueId> all;
    for (const auto &list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    // 4 threads of 2000 give 8000 ids; once sorted, a duplicate would sit next to its twin, so
    // adjacent_find finding none proves them all distinct.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(FSOperationSetTest, IndexesByIdTypeAndItem) {
    FSOperationSet set(ReplicaSide::Local);
    EXPECT_FALSE(set.updated());
    const FSOpPtr create = fsOpForSetTest(OperationType::Create, "X");
    const FSOpPtr move = fsOpForSetTest(OperationType::Move, "X");
    set.insertOp(create);
    set.insertOp(move);

    FSOpPtr found;
    ASSERT_TRUE(set.findOp("X", OperationType::Move, found));
    EXPECT_EQ(found, move);
    FSOpPtr untouched = create;
    // A miss returns false and leaves the out parameter as it was.
    EXPECT_FALSE(set.findOp("X", OperationType::Edit, untouched));
    EXPECT_EQ(untouched, create);
    // The indexes hold ids: the Create index has just the create, and the index for X has both.
    EXPECT_EQ(set.getOpsByType(OperationType::Create), FSOperationSet::IdSet({create->id()}));
    EXPECT_EQ(set.getOpsByNodeId("X"), FSOperationSet::IdSet({create->id(), move->id()}));
    EXPECT_EQ(set.nbOps(), 2u);
    EXPECT_TRUE(set.updated());
    EXPECT_EQ(set.side(), ReplicaSide::Local);
}

TEST(FSOperationSetTest, FindOpMatchesTheExactTypeNotABit) {
    FSOperationSet set(ReplicaSide::Remote);
    set.insertOp(fsOpForSetTest(OperationType::MoveEdit, "X"));
    FSOpPtr found;
    // MoveEdit is a value of its own, and asking for Move or Edit does not find it.
    EXPECT_FALSE(set.findOp("X", OperationType::Move, found));
    EXPECT_FALSE(set.findOp("X", OperationType::Edit, found));
    EXPECT_TRUE(set.findOp("X", OperationType::MoveEdit, found));
}

TEST(FSOperationSetTest, RemovingEveryOperationOfAnItemDropsItsEntryButKeepsTypeSets) {
    FSOperationSet set(ReplicaSide::Local);
    const FSOpPtr create = fsOpForSetTest(OperationType::Create, "X");
    set.insertOp(create);
    set.insertOp(fsOpForSetTest(OperationType::Move, "X"));

    // Removal works by id and by node id plus type; each returns true when it finds its operation.
    EXPECT_TRUE(set.removeOp(create->id()));
    EXPECT_TRUE(set.removeOp("X", OperationType::Move));

    // Once X has no operation left, its node entry is gone and the lookup returns an empty set.
    EXPECT_TRUE(set.getOpsByNodeId("X").empty());
    EXPECT_EQ(set.nbOpsByType(OperationType::Create), 0u);
    EXPECT_EQ(set.nbOps(), 0u);
    FSOpPtr found;
    EXPECT_FALSE(set.getOp(create->id(), found));
    EXPECT_EQ(found, nullptr);
}

TEST(FSOperationSetTest, UpdatedFlagOnFailedRemovals) {
    FSOperationSet set(ReplicaSide::Local);
    // A removal by node and type that finds nothing leaves the flag down, while a removal by an id
    // not in the set raises it.
    EXPECT_FALSE(set.removeOp("X", OperationType::Delete));
    EXPECT_FALSE(set.updated());
    EXPECT_FALSE(set.removeOp(UniqueId(0xFFFFFFFFFFFFull)));
    EXPECT_TRUE(set.updated());
}

TEST(FSOperationSetTest, ClearKeepsTheUpdatedFlag) {
    FSOperationSet set(ReplicaSide::Local);
    set.insertOp(fsOpForSetTest(OperationType::Edit, "X"));
    // Lowered by hand, so the test can see that clear does not raise it again.
    set.setUpdated(false);
    set.clear();
    EXPECT_EQ(set.nbOps(), 0u);
    EXPECT_TRUE(set.getOpsByType(OperationType::Edit).empty());
    EXPECT_FALSE(set.updated());
    // A type that never had an operation also reads as empty.
    EXPECT_TRUE(set.getOpsByType(OperationType::Rights).empty());
}

TEST(FSOperationSetTest, AnIdInsertedTwiceKeepsItsFirstOperation) {
    FSOperationSet set(ReplicaSide::Local);
    const FSOpPtr op = fsOpForSetTest(OperationType::Edit, "X");
    set.insertOp(op);
    // The second insert of the same operation, with the same id, adds nothing; one removal then
    // empties its node entry too.
    set.insertOp(op);
    EXPECT_EQ(set.nbOps(), 1u);
    EXPECT_TRUE(set.removeOp(op->id()));
    EXPECT_TRUE(set.getOpsByNodeId("X").empty());
}

TEST(FSOperationSetTest, AssignmentSharesOperationsAndKeepsSideAndFlag) {
    FSOperationSet source(ReplicaSide::Local);
    const FSOpPtr op = fsOpForSetTest(OperationType::Delete, "X");
    source.insertOp(op);
    FSOperationSet copy(ReplicaSide::Remote);
    // Assignment shares the same operation objects but not side or flag: the copy stays Remote and
    // not updated, while the source's insert raised its own flag.
    copy = source;
    EXPECT_EQ(copy.side(), ReplicaSide::Remote);
    EXPECT_FALSE(copy.updated());
    FSOpPtr found;
    ASSERT_TRUE(copy.findOp("X", OperationType::Delete, found));
    EXPECT_EQ(found.get(), op.get());
    EXPECT_TRUE(copy.removeOp(op->id()));
    // The sets keep separate indexes, so removing from the copy leaves the source's one operation.
    EXPECT_EQ(source.nbOps(), 1u);
}

TEST(FSOperationSetTest, ConcurrentWritersAndReadersKeepTheIndexesConsistent) {
    FSOperationSet set(ReplicaSide::Local);
    constexpr int perThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&set, t] {
            for (int i = 0; i < perThread; ++i) {
                const FSOpPtr op = fsOpForSetTest(OperationType::Create, "n" + std::to_string(t) + "_" + std::to_string(i));
                set.insertOp(op);
                // Even i are removed, so 250 of 500 stay per thread and 750 over the 3 threads.
                if (i % 2 == 0) (void)set.removeOp(op->id()); // result checked through the counts below
            }
        });
    }
    threads.emplace_back([&set] {
        for (int i = 0; i < perThread; ++i) (void)set.ops(); // a reader racing the writers
    });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(set.nbOps(), size_t(3 * perThread / 2));
    EXPECT_EQ(set.nbOpsByType(OperationType::Create), set.nbOps());
    // Node ids are unique per thread and index, so each surviving operation is the only id under
    // its node.
    for (const auto &[id, op] : set.ops()) EXPECT_EQ(set.getOpsByNodeId(op->nodeId()), FSOperationSet::IdSet({id}));
}

} // namespace ZYN::test
