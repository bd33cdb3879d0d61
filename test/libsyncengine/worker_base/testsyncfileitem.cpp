#include "libsyncengine/worker_base/syncfileitem.h"

#include <gtest/gtest.h>

namespace ZYN::test {
namespace {

TEST(SyncFileItemTest, IdsCanBeMadeAbsentAndPresentAgain) {
    SyncFileItem item(NodeType::File, "a.txt", std::nullopt, NodeId("r1"), SyncDirection::Down, SyncFileInstruction::Get,
                      ConflictType::None, 12);
    item.setRemoteNodeId(std::nullopt);
    EXPECT_FALSE(item.remoteNodeId().has_value());
    item.setLocalNodeId(NodeId("l1"));
    EXPECT_EQ(item.localNodeId(), std::optional<NodeId>("l1"));
    EXPECT_EQ(item.status(), SyncFileStatus::Unknown);
    EXPECT_FALSE(item.newPath().has_value());
}

TEST(SyncFileItemTest, ACopyKeepsAbsentOptionalsAbsent) {
    const SyncFileItem original(NodeType::Directory, "d", SyncPath("e"), std::nullopt, NodeId("r"), SyncDirection::Up,
                                SyncFileInstruction::Move, SyncFileStatus::Syncing, ConflictType::MoveCreate,
                                InconsistencyType::Case, CancelType::None, 0, true);
    SyncFileItem copy;
    copy = original;
    EXPECT_FALSE(copy.localNodeId().has_value());
    EXPECT_EQ(copy.remoteNodeId(), std::optional<NodeId>("r"));
    EXPECT_EQ(copy.newPath(), std::optional<SyncPath>("e"));
    EXPECT_TRUE(copy.dehydrated());
    EXPECT_EQ(copy.inconsistency(), InconsistencyType::Case);
}

} // namespace
} // namespace ZYN::test
