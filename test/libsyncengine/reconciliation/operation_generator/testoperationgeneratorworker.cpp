/*
 * Tests the operation generator worker on update trees shaped by the reconciliation fixture. Each
 * test marks items as known, created, removed, moved or edited on either side, runs the worker
 * through generate, and then checks the operations in the list, the exit code and cause, and
 * whether the host was asked to restart. generate builds a new host and a new operation list on
 * every call, so a test may run several passes and read only the last one.
 */
#include "../reconciliationfixture.h"

#include "libsyncengine/reconciliation/operation_generator/operationgeneratorworker.h"

namespace ZYN {
namespace {

using GeneratorHost = test::RestartRecordingHost<OperationGeneratorHost>;

class OperationGeneratorTest : public test::ReconciliationFixture {
    protected:
        // The default free space, half of INT64_MAX, is far above the 250 000 000-byte reserve
        // plus any test's downloads, so only a test that passes its own value can hit the limit.
        std::vector<SyncOpPtr> generate(int64_t freeBytes = INT64_MAX / 2) {
            _host = std::make_shared<GeneratorHost>(_syncFolder.path());
            _ops = std::make_shared<SyncOperationList>();
            // The lambda ignores the path it is given and answers the same free byte count for
            // every path.
            OperationGeneratorWorker worker(_host, "Operation Generator", "OPGE", _localTree, _remoteTree, _syncDb, _ops,
                                            VirtualFileMode::Off, [freeBytes](const SyncPath &) { return freeBytes; });
            // The worker runs on its own thread, so its exit code, cause and operations are read
            // only after waitForExit returns.
            worker.start();
            worker.waitForExit();
            _exitCode = worker.exitCode();
            _exitCause = worker.exitCause();
            return operationsOf(*_ops);
        }

        std::shared_ptr<GeneratorHost> _host;
        std::shared_ptr<SyncOperationList> _ops;
        ExitCode _exitCode = ExitCode::Unknown;
        ExitCause _exitCause = ExitCause::Unknown;
};

TEST_F(OperationGeneratorTest, OneOperationPerEventAndDatabaseOnlyWhereTheOtherSideMatches) {
    const auto newLocal = created(ReplicaSide::Local, "up.txt");
    const Pair dir = known("dir", NodeType::Directory);
    const Pair inside = known("in.txt", NodeType::File, dir);
    remove(dir.local);
    remove(inside.local);
    const Pair gone = known("gone.txt");
    remove(gone.local);
    remove(gone.remote);
    (void)created(ReplicaSide::Local, "Shared", NodeType::Directory);

    const auto ops = generate();
    EXPECT_EQ(_exitCode, ExitCode::Ok);
    ASSERT_EQ(ops.size(), 3u);
    std::map<NodePtr, SyncOpPtr> byNode;
    // Operations are keyed by affected node, so each check finds its operation whatever order the
    // worker made them in.
    for (const auto &op : ops) byNode[op->affectedNode()] = op;
    ASSERT_TRUE(byNode.contains(newLocal));
    EXPECT_EQ(byNode[newLocal]->type(), OperationType::Create);
    EXPECT_EQ(byNode[newLocal]->targetSide(), ReplicaSide::Remote);
    EXPECT_EQ(byNode[newLocal]->correspondingNode(), nullptr);
    // Only the folder gets a delete, not in.txt inside it; with up.txt and gone.txt that makes
    // three, so the local "Shared" folder adds no operation.
    ASSERT_TRUE(byNode.contains(dir.local)) << "one delete for the folder, none for its content";
    EXPECT_FALSE(byNode[dir.local]->omit());
    ASSERT_TRUE(byNode.contains(gone.local));
    // gone.txt was removed on both sides, so its delete only drops the database record.
    EXPECT_TRUE(byNode[gone.local]->omit());
    EXPECT_TRUE(_host->restart);
    EXPECT_TRUE(_ops->updated());
}

TEST_F(OperationGeneratorTest, AnEditTravelsWhenBothSidesMovedTheFileAlike) {
    const Pair file = movedAlikeOnBothSides();
    edit(file.local, 11);
    const auto ops = generate();
    ASSERT_EQ(_exitCode, ExitCode::Ok);
    const auto edit = std::find_if(ops.begin(), ops.end(), [](const SyncOpPtr &op) { return op->type() == OperationType::Edit; });
    ASSERT_NE(edit, ops.end());
    EXPECT_EQ((*edit)->targetSide(), ReplicaSide::Remote);
    EXPECT_FALSE((*edit)->omit()) << "the same move says nothing of the contents";
}

TEST_F(OperationGeneratorTest, FreeSpaceMustCoverTheDownloadsAndTheReserve) {
    // The limit is reserve plus downloads: 250 000 000 + 1 000 000 = 251 000 000 free bytes
    // passes, while 250 999 999 fails.
    constexpr int64_t size = 1'000'000;
    (void)created(ReplicaSide::Remote, "big.bin", NodeType::File, nullptr, size);
    const int64_t reserve = Utility::freeDiskSpaceLimit();
    ASSERT_EQ(reserve, 250'000'000);

    EXPECT_EQ(generate(reserve + size).size(), 1u);
    EXPECT_EQ(_exitCode, ExitCode::Ok);

    const auto ops = generate(reserve + size - 1);
    EXPECT_EQ(_exitCode, ExitCode::SystemError);
    EXPECT_EQ(_exitCause, ExitCause::NotEnoughDiskSpace);
    // The failing pass still leaves the create it made for big.bin in the list.
    EXPECT_EQ(ops.size(), 1u) << "the operations already made stay";

    (void)generate(-1);
    EXPECT_EQ(_exitCode, ExitCode::Ok) << "an unknown free space does not stop the sync";
}

// Both files are 3 bytes, but equal sizes alone do not let the generator omit the copy.
TEST_F(OperationGeneratorTest, TwinFilesOfUnknownRemoteContentAreCopiedNotMerged) {
    const auto local = created(ReplicaSide::Local, "a.txt", NodeType::File, nullptr, 3);
    (void)created(ReplicaSide::Remote, "a.txt", NodeType::File, nullptr, 3);
    writeLocal(local, "abc");
    for (const auto &op : generate()) EXPECT_FALSE(op->omit());
}

// An Edit event on a remote item with no local counterpart stops the pass with DataError.
TEST_F(OperationGeneratorTest, EditOfAnItemMissingOnTheOtherSideStopsThePass) {
    const auto orphan = created(ReplicaSide::Remote, "x.txt");
    orphan->setChangeEvents(OperationType::Edit);
    (void)generate();
    EXPECT_EQ(_exitCode, ExitCode::DataError);
}

} // namespace
} // namespace ZYN
