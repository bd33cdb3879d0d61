// Live snapshots of 100 000 items (1 000 folders of 100 files, and one flat folder): the cost of freezing
// a copy after one change, the change included (goal: at most 5 ms), and the heap taken per item by the
// live snapshot and by a frozen copy that shares it.
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace ZYN;

constexpr int itemCount = 100000;
const NodeId rootId = "1";

std::unique_ptr<LiveSnapshot> makeSnapshot(int folders) {
    const DbNode root(1, std::nullopt, "", "", rootId, rootId, 0, 0, 0, NodeType::Directory, 0, std::nullopt);
    auto snapshot = std::make_unique<LiveSnapshot>(ReplicaSide::Remote, root);
    const int filesPerFolder = itemCount / folders - 1;
    int64_t next = 100;
    for (int folder = 0; folder < folders; ++folder) {
        const NodeId folderId = std::to_string(next++);
        const SnapshotItem dir(folderId, rootId, "folder " + std::to_string(folder), 1700000000, 1700000000, NodeType::Directory,
                               0, false, true, true);
        if (folders > 1 && !snapshot->updateItem(dir)) throw std::runtime_error("insert failed");
        for (int file = 0; file < filesPerFolder; ++file) {
            const SnapshotItem item(std::to_string(next++), folders > 1 ? folderId : rootId,
                                    "document " + std::to_string(file) + ".pdf", 1700000000, 1712345678, NodeType::File,
                                    4096 + file, false, true, true);
            if (!snapshot->updateItem(item)) throw std::runtime_error("insert failed");
        }
    }
    return snapshot;
}

size_t heapInUse() {
    return mallinfo2().uordblks;
}

void freezeAfterOneChange(benchmark::State &state, int folders) {
    const auto live = makeSnapshot(folders);
    const NodeId changed = std::to_string(100 + 50);
    std::unique_ptr<ConstSnapshot> frozen = std::make_unique<ConstSnapshot>(*live);
    SyncTime time = 1800000000;
    for (auto _ : state) {
        // A rename: the item and its folder's name index change.
        SnapshotItem renamed(*live->findItem(changed));
        renamed.setName("renamed " + std::to_string(++time));
        if (!live->updateItem(renamed)) throw std::runtime_error("rename failed");
        auto copy = std::make_unique<ConstSnapshot>(*live);
        state.PauseTiming();
        frozen = std::move(copy); // the previous cycle's copy is dropped outside the measure
        state.ResumeTiming();
    }
    state.counters["items"] = static_cast<double>(frozen->nbItems());
}

void BM_FreezeAfterOneChange_1000Folders(benchmark::State &state) {
    freezeAfterOneChange(state, 1000);
}
BENCHMARK(BM_FreezeAfterOneChange_1000Folders)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FreezeAfterOneChange_FlatFolder(benchmark::State &state) {
    freezeAfterOneChange(state, 1);
}
BENCHMARK(BM_FreezeAfterOneChange_FlatFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemoryPerItem(benchmark::State &state) {
    for (auto _ : state) {
        const size_t before = heapInUse();
        const auto live = makeSnapshot(1000);
        const size_t built = heapInUse();
        const ConstSnapshot frozen(*live);
        const size_t frozenOnce = heapInUse();
        if (!live->setLastModified(std::to_string(150), 1)) throw std::runtime_error("change failed");
        const ConstSnapshot frozenAgain(*live);
        const size_t frozenTwice = heapInUse();
        state.counters["live_bytes_per_item"] = static_cast<double>(built - before) / itemCount;
        state.counters["frozen_copy_bytes"] = static_cast<double>(frozenOnce - built);
        state.counters["copy_after_change_bytes"] = static_cast<double>(frozenTwice - frozenOnce);
    }
}
BENCHMARK(BM_MemoryPerItem)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
