/*
 * These tests drive ProgressInfo, a store of queued sync items looked up by path or by operation
 * id, through a host that records every item the store hands on. Each test queues items with
 * initProgress, moves them forward with setProgress or ends them with setProgressComplete, then
 * checks three things: the file and byte counters, what getSyncFileItem still finds, and what
 * reached the host. The fixture shares one host and store. Table and ordering tests build a fresh
 * pair per case so counters and queues start empty. Estimates only change between
 * setEstimatesRunning(true) and reset.
 */
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/progress/progressinfohost.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ZYN::test {
namespace {

// Keeps every item the store hands on, as the sync would pass it to the client.
class RecordingProgressHost : public ProgressInfoHost {
    public:
        // A fixed id, which addCompletedItem checks the store passes back unchanged with each
        // item.
        int syncDbId() const override { return 3; }
        void addCompletedItem(int syncDbId, const SyncFileItem &item) override {
            // The concurrent test calls this from several writer threads at once.
            const std::scoped_lock lock(_mutex);
            EXPECT_EQ(syncDbId, 3);
            _items.push_back(item);
        }
        // Returns a copy taken under the lock, so callers can index it while other threads keep
        // appending.
        std::vector<SyncFileItem> items() {
            const std::scoped_lock lock(_mutex);
            return _items;
        }

    private:
        std::mutex _mutex; // guards _items
        std::vector<SyncFileItem> _items;
};

// Builds an item with no node ids and no conflict, and stamps the operation id that completion and
// remote-id lookups key on.
SyncFileItem progressItem(UniqueId operationId, const SyncPath &path, SyncFileInstruction instruction, int64_t size,
                          NodeType type = NodeType::File, SyncDirection direction = SyncDirection::Up) {
    SyncFileItem item(type, path, std::nullopt, std::nullopt, direction, instruction, ConflictType::None, size);
    item.setOperationId(static_cast<int64_t>(operationId));
    return item;
}

class ProgressInfoTest : public ::testing::Test {
    protected:
        // Shared so that both the store and the test can read what was handed on.
        std::shared_ptr<RecordingProgressHost> _host = std::make_shared<RecordingProgressHost>();
        // Declared after _host: members initialise in declaration order, so the store receives a
        // host that already exists.
        ProgressInfo _progress{_host};
};

// Two operations under one path form a queue: lookups by path return its front, and completing the
// front exposes the next one.
TEST_F(ProgressInfoTest, ItemsOfOnePathAreServedInOrderAndAMoveIsKeyedByItsNewPath) {
    SyncFileItem move = progressItem(1, "old.txt", SyncFileInstruction::Move, 10);
    move.setNewPath(SyncPath("a.txt"));
    SyncFileItem edit = progressItem(2, "a.txt", SyncFileInstruction::Update, 20);
    ASSERT_TRUE(_progress.initProgress(move));
    ASSERT_TRUE(_progress.initProgress(edit));

    SyncFileItem first;
    ASSERT_TRUE(_progress.getSyncFileItem("a.txt", first));
    EXPECT_EQ(first.operationId(), 1);
    // A move is filed under its new path only, so the old path finds nothing.
    EXPECT_FALSE(_progress.getSyncFileItem("old.txt", first));

    // Completion is by operation id. It counts one of the two files and hands op 1 on at 100 with
    // its status.
    ASSERT_TRUE(_progress.setProgressComplete(1, SyncFileStatus::Success));
    SyncFileItem second;
    ASSERT_TRUE(_progress.getSyncFileItem("a.txt", second));
    EXPECT_EQ(second.operationId(), 2);
    EXPECT_EQ(_progress.completedFiles(), 1);
    EXPECT_EQ(_progress.totalFiles(), 2);

    const auto sent = _host->items();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].operationId(), 1);
    EXPECT_EQ(sent[0].status(), SyncFileStatus::Success);
    EXPECT_EQ(sent[0].progress(), 100);
}

TEST_F(ProgressInfoTest, PathsAreMatchedInComposedForm) {
    // The lookup below uses a different byte spelling of the same name, so matching only works if
    // both paths are normalised to composed form.
    ASSERT_TRUE(_progress.initProgress(progressItem(1, "e\xCC\x81t\xC3\xA9.txt", SyncFileInstruction::Put, 5))); // NFD then NFC
    SyncFileItem found;
    EXPECT_TRUE(_progress.getSyncFileItem("\xC3\xA9t\xC3\xA9.txt", found));
}

// Each case lists what one completed item adds to the file and byte counters, and whether it stays
// findable by path. Metadata-only and ignored items count nothing and stay queued. Directories,
// dehydrated downloads and moves count a file but no bytes.
TEST_F(ProgressInfoTest, WhatAnItemCountsForAtCompletion) {
    struct Case {
            const char *name;
            SyncFileItem item;
            bool dehydrated;
            int64_t completedFiles;
            int64_t completedBytes;
            bool stillQueued;
    };
    const std::vector<Case> cases = {
            {"upload", progressItem(1, "f", SyncFileInstruction::Put, 1000), false, 1, 1000, false},
            {"edit", progressItem(1, "f", SyncFileInstruction::Update, 1000), false, 1, 1000, false},
            {"metadata only", progressItem(1, "f", SyncFileInstruction::UpdateMetadata, 1000), false, 0, 0, true},
            {"ignored", progressItem(1, "f", SyncFileInstruction::Ignore, 1000), false, 0, 0, true},
            {"directory", progressItem(1, "d", SyncFileInstruction::Get, 1000, NodeType::Directory), false, 1, 0, false},
            {"dehydrated download", progressItem(1, "f", SyncFileInstruction::Get, 1000), true, 1, 0, false},
            {"move", progressItem(1, "f", SyncFileInstruction::Move, 1000), false, 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host and store per case, so counts and the queue start from zero.
        auto host = std::make_shared<RecordingProgressHost>();
        ProgressInfo progress(host);
        SyncFileItem item = c.item;
        // Set before initProgress, since the dehydrated flag decides whether a download's bytes
        // count.
        item.setDehydrated(c.dehydrated);
        ASSERT_TRUE(progress.initProgress(item));
        EXPECT_TRUE(progress.setProgressComplete(1, SyncFileStatus::Success));
        EXPECT_EQ(progress.completedFiles(), c.completedFiles);
        EXPECT_EQ(progress.completedBytes(), c.completedBytes);
        SyncFileItem queued;
        EXPECT_EQ(progress.getSyncFileItem(item.path(), queued), c.stillQueued);
        ASSERT_EQ(host->items().size(), 1u); // every completion is handed on
        EXPECT_EQ(host->items()[0].progress(), 100);
    }
}

// Path "a" queues op 1 (1000) before op 2 (400), "b" has 300 and "c" has 200. Ending op 4 adds
// 200. Progress 50 on "a" reaches only its front item, adding 500. Progress 10 on "b" adds 30.
// That gives 730 done of 1900 total, with op 2's 400 still untouched.
TEST_F(ProgressInfoTest, BytesCounterAddsDoneBytesAndTheFirstItemsInProgress) {
    ASSERT_TRUE(_progress.initProgress(progressItem(1, "a", SyncFileInstruction::Put, 1000)));
    ASSERT_TRUE(_progress.initProgress(progressItem(2, "a", SyncFileInstruction::Put, 400)));
    ASSERT_TRUE(_progress.initProgress(progressItem(3, "b", SyncFileInstruction::Get, 300)));
    ASSERT_TRUE(_progress.initProgress(progressItem(4, "c", SyncFileInstruction::Get, 200)));
    ASSERT_TRUE(_progress.setProgressComplete(4, SyncFileStatus::Success));

    EXPECT_TRUE(_progress.setProgress("a", 50));
    EXPECT_TRUE(_progress.setProgress("b", 10));
    EXPECT_EQ(_progress.completedBytes(), 200 + 500 + 30);
    EXPECT_EQ(_progress.totalBytes(), 1900);

    EXPECT_TRUE(_progress.setProgress("missing", 50)); // not queued: nothing handed on
    const auto sent = _host->items();
    // The host got op 4's completion, then "a" at 50 as Syncing, then "b": "missing" added
    // nothing.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].status(), SyncFileStatus::Syncing);
    EXPECT_EQ(sent[1].progress(), 50);
}

// Op 2 is not the front of "a", yet only it gets the id. Op 1 keeps none.
TEST_F(ProgressInfoTest, RemoteIdGoesToItsOperationsItemOnly) {
    ASSERT_TRUE(_progress.initProgress(progressItem(1, "a", SyncFileInstruction::Remove, 1)));
    ASSERT_TRUE(_progress.initProgress(progressItem(2, "a", SyncFileInstruction::Put, 1)));
    EXPECT_TRUE(_progress.setSyncFileItemRemoteId(2, "r1"));
    // An unknown operation id still returns true.
    EXPECT_TRUE(_progress.setSyncFileItemRemoteId(3, "r2")); // no item: nothing to set
    SyncFileItem item;
    ASSERT_TRUE(_progress.getSyncFileItem(2, item));
    EXPECT_EQ(item.remoteNodeId(), std::optional<NodeId>("r1"));
    ASSERT_TRUE(_progress.getSyncFileItem(1, item));
    EXPECT_EQ(item.remoteNodeId(), std::nullopt);
    EXPECT_FALSE(_progress.getSyncFileItem(3, item));
}

// Two operations on one path (a delete and a create of the same name, say) end in either order; each completion
// hands on that operation's own item, whatever else waits under the path.
TEST_F(ProgressInfoTest, EachOperationCompletesItsOwnItemInEitherOrder) {
    // The delete moves no bytes and the upload carries 100, so completed bytes end at 100
    // whichever ends first.
    const SyncFileItem removed = progressItem(7, "a.txt", SyncFileInstruction::Remove, 0, NodeType::File, SyncDirection::Down);
    const SyncFileItem created = progressItem(9, "a.txt", SyncFileInstruction::Put, 100, NodeType::File, SyncDirection::Up);
    for (const bool createdFirst : {false, true}) {
        SCOPED_TRACE(createdFirst ? "create ends first" : "delete ends first");
        auto host = std::make_shared<RecordingProgressHost>();
        ProgressInfo progress(host);
        ASSERT_TRUE(progress.initProgress(removed));
        ASSERT_TRUE(progress.initProgress(created));
        // Completing the later-queued upload first checks that completion takes that operation's
        // own item, not the path's front item.
        const std::vector<SyncFileItem> order = createdFirst ? std::vector{created, removed} : std::vector{removed, created};
        for (const SyncFileItem &item : order)
            ASSERT_TRUE(progress.setProgressComplete(static_cast<UniqueId>(item.operationId()), SyncFileStatus::Success));

        const auto sent = host->items();
        ASSERT_EQ(sent.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(sent[i].operationId(), order[i].operationId());
            EXPECT_EQ(sent[i].instruction(), order[i].instruction());
            EXPECT_EQ(sent[i].direction(), order[i].direction());
            EXPECT_EQ(sent[i].path(), SyncPath("a.txt"));
        }
        EXPECT_EQ(progress.completedFiles(), 2);
        EXPECT_EQ(progress.completedBytes(), 100);
        SyncFileItem left;
        // Both items left the path's queue.
        EXPECT_FALSE(progress.getSyncFileItem("a.txt", left));
    }
}

// An operation that queued nothing (one that only updates the database) ends without taking the item another
// operation queued under the same path.
TEST_F(ProgressInfoTest, AnOperationWithoutItemHandsNothingOn) {
    ASSERT_TRUE(
            _progress.initProgress(progressItem(1, "a.txt", SyncFileInstruction::Get, 10, NodeType::File, SyncDirection::Down)));
    // Op 2 queued nothing, so the call returns true and hands nothing on. Op 1's item under the
    // same path stays queued and uncounted.
    EXPECT_TRUE(_progress.setProgressComplete(2, SyncFileStatus::Success));
    EXPECT_TRUE(_host->items().empty());
    EXPECT_EQ(_progress.completedFiles(), 0);

    ASSERT_TRUE(_progress.setProgressComplete(1, SyncFileStatus::Success));
    const auto sent = _host->items();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].operationId(), 1);
    EXPECT_EQ(sent[0].instruction(), SyncFileInstruction::Get);
}

TEST_F(ProgressInfoTest, EstimatesMoveOnlyWhileRunningAndAResetBringsThePeaksBack) {
    // One large item stays pending while 30 empty ones complete, giving an item rate with no byte
    // rate.
    ASSERT_TRUE(_progress.initProgress(progressItem(100, "a", SyncFileInstruction::Put, 10'000'000)));
    for (UniqueId i = 0; i < 30; ++i)
        ASSERT_TRUE(_progress.initProgress(progressItem(i + 1, std::to_string(i), SyncFileInstruction::Put, 0)));
    for (UniqueId i = 0; i < 30; ++i) ASSERT_TRUE(_progress.setProgressComplete(i + 1, SyncFileStatus::Success));

    _progress.updateEstimates(); // off: nothing moves, not even the peaks
    EXPECT_EQ(_progress.totalEstimate().rate, 0);
    EXPECT_EQ(_progress.totalEstimate().remainingTime, 0);

    _progress.setEstimatesRunning(true);
    // Remaining time in ms: one file left at 30 per update gives 1/30*1000 ≈ 33.3, and the byte
    // part gives 10'000'000/2e6*1000 = 5000, so the cast yields 5033.
    _progress.updateEstimates();
    // 30 items in one update: above the peak of 10, so items go fast while no byte moved: the optimistic estimate.
    const ProgressEstimate estimate = _progress.totalEstimate();
    EXPECT_EQ(estimate.rate, 0);
    EXPECT_EQ(estimate.remainingTime, static_cast<int64_t>(1.0 / 30 * 1000 + 10'000'000 / 2e6 * 1000));

    // Clears the totals and turns estimate updating back off.
    _progress.reset();
    EXPECT_EQ(_progress.totalFiles(), 0);
    _progress.updateEstimates(); // a reset switches updating off
    EXPECT_EQ(_progress.totalEstimate().remainingTime, 0);
}

// Total bytes are 8'000'001. "a" at 50 counts 4'000'000, which becomes the rate after one update.
// Remaining is 4'000'001/4'000'000*1000 = 1000.00025, cast to 1000.
TEST_F(ProgressInfoTest, SlowItemsGiveTheByteEstimateUnchanged) {
    ASSERT_TRUE(_progress.initProgress(progressItem(1, "a", SyncFileInstruction::Put, 8'000'000)));
    ASSERT_TRUE(_progress.initProgress(progressItem(2, "b", SyncFileInstruction::Put, 1)));
    _progress.setEstimatesRunning(true);
    EXPECT_TRUE(_progress.setProgress("a", 50)); // 4e6 bytes, no item done: item rate 0 <= half the peak
    _progress.updateEstimates();
    const ProgressEstimate estimate = _progress.totalEstimate();
    EXPECT_EQ(estimate.rate, 4'000'000);
    EXPECT_EQ(estimate.remainingTime, static_cast<int64_t>((8'000'001.0 - 4'000'000.0) / 4'000'000.0 * 1000));
}

// Tests Progress on its own. The first update takes the completed delta of 100 as the rate. A
// second update with no new bytes leaves 0.27 of the old rate, which is 27.
TEST(ProgressTest, SmoothingWeighsTheOldRateMoreAtEachUpdate) {
    Progress progress;
    EXPECT_EQ(progress.estimates().remainingTime, 0); // no rate, no estimate
    progress.setTotal(1000);
    progress.setCompleted(100);
    progress.update();
    EXPECT_DOUBLE_EQ(progress.rate(), 100); // the first update takes the raw delta
    progress.setCompleted(100);
    progress.update();
    EXPECT_DOUBLE_EQ(progress.rate(), 0.27 * 100);
    progress.setCompleted(5000);
    EXPECT_EQ(progress.completed(), 1000); // never above the total
    // Once completed equals the total, nothing remains to estimate.
    EXPECT_EQ(progress.estimates().remainingTime, 0);
}

// Four writers each queue, advance and complete 200 items of 10 bytes while a fifth thread keeps
// updating and reading estimates. The counters must end at exactly 800 files and 8000 bytes.
TEST_F(ProgressInfoTest, ConcurrentCallersSeeConsistentCounters) {
    constexpr int perThread = 200;
    _progress.setEstimatesRunning(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                // Paths and ids are unique per thread and iteration, t*200+i+1 covering 1 to 800,
                // so no two threads share a queue or an operation.
                const SyncPath path = std::to_string(t) + "-" + std::to_string(i);
                const auto operationId = static_cast<UniqueId>(t * perThread + i + 1);
                ASSERT_TRUE(_progress.initProgress(progressItem(operationId, path, SyncFileInstruction::Put, 10)));
                (void)_progress.setProgress(path, 50); // always true
                (void)_progress.setProgressComplete(operationId, SyncFileStatus::Success);
            }
        });
    }
    threads.emplace_back([this] {
        for (int i = 0; i < perThread; ++i) {
            _progress.updateEstimates();
            (void)_progress.totalEstimate();
            (void)_progress.completedBytes();
        }
    });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(_progress.completedFiles(), 4 * perThread);
    EXPECT_EQ(_progress.completedBytes(), 4 * perThread * 10);
}

} // namespace
} // namespace ZYN::test
