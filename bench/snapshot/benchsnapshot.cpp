// Live snapshots of 100 000 items (1 000 folders of 100 files, and one flat folder): the cost of freezing
// a copy after one change, the change included (goal: at most 5 ms), and the heap taken per item by the
// live snapshot and by a frozen copy that shares it.
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/snapshotitemhandler.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace ZYN;

// The snapshot holds this many items plus the root: with 1 000 folders, each folder and its 99
// files make 100 items (1 000 × 100 = 100 000); with one flat folder, all 99 999 files sit
// directly under the root.
constexpr int itemCount = 100000;
// Serves as both ids of the root node and as the parent id of every top-level item.
const NodeId rootId = "1";

// The settings as the server has them (extended log off), in a folder of its own.
class Settings {
    public:
        // Sets up a temporary folder for this process, copies the default exclude list into it,
        // makes it the working folder, and opens the parameters database and cache there. It
        // throws if either cannot be had, and finally turns the extended log off.
        Settings() {
            _dir = std::filesystem::temp_directory_path() / ("zyn-bench-snapshot-" + std::to_string(::getpid()));
            std::filesystem::create_directories(_dir);
            std::filesystem::copy_file(ZYN_DEFAULT_EXCLUDE_LIST, _dir / ParmsDb::excludeListFileName,
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::current_path(_dir); // the default list is read from the working folder in test mode
            if (!ParmsDb::instance(_dir / ".parms.db", ZYNDRO_VERSION_STR, false, true) || !ParametersCache::instance()) {
                throw std::runtime_error("settings database");
            }
            ParametersCache::instance()->updateParameters([](Parameters &parameters) { parameters.setExtendedLog(false); });
        }
        // Releases the cache before the database, then deletes the folder along with the database
        // file inside it.
        ~Settings() {
            ParametersCache::reset();
            ParmsDb::reset();
            std::filesystem::remove_all(_dir);
        }

    private:
        std::filesystem::path _dir;
};

// The function-local static is built on the first call only, shared by every benchmark that calls
// this, and destroyed at program exit.
void useServerSettings() {
    static const Settings settings;
}

// Ids are given in sequence from 100. With 1 000 folders, folder k gets id 100 + 100k and its
// files take the next 99 ids, so "150" is folder 0's "document 49.pdf".
std::unique_ptr<LiveSnapshot> makeSnapshot(int folders) {
    useServerSettings();
    const DbNode root(1, std::nullopt, "", "", rootId, rootId, 0, 0, 0, NodeType::Directory, 0, std::nullopt);
    auto snapshot = std::make_unique<LiveSnapshot>(ReplicaSide::Remote, root);
    const int filesPerFolder = itemCount / folders - 1;
    int64_t next = 100;
    for (int folder = 0; folder < folders; ++folder) {
        const NodeId folderId = std::to_string(next++);
        const SnapshotItem dir(folderId, rootId, "folder " + std::to_string(folder), 1700000000, 1700000000, NodeType::Directory,
                               0, false, true, true);
        // In the flat layout the folder item is not inserted, but its id "100" is still used up.
        // Files therefore start at "101" in both layouts, and "150" is "document 49.pdf" under the
        // root.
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

// This is glibc's count of bytes currently handed out by malloc, so it only sees memory taken
// through the C heap.
size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Each cycle is timed from the rename until the new copy exists. The previous copy is still alive
// while the next one is built, and it is released with the timer paused.
void freezeAfterOneChange(benchmark::State &state, int folders) {
    const auto live = makeSnapshot(folders);
    const NodeId changed = std::to_string(100 + 50);
    // This copy is taken before the loop, so that the first timed cycle also finds an earlier copy
    // alive.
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
    // The counter is read from the last copy taken.
    state.counters["items"] = static_cast<double>(frozen->nbItems());
}

void BM_FreezeAfterOneChange_1000Folders(benchmark::State &state) {
    freezeAfterOneChange(state, 1000);
}
// Wall time is used so that the timer counts the whole cycle; the microsecond unit suits the 5 ms
// goal.
BENCHMARK(BM_FreezeAfterOneChange_1000Folders)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FreezeAfterOneChange_FlatFolder(benchmark::State &state) {
    freezeAfterOneChange(state, 1);
}
BENCHMARK(BM_FreezeAfterOneChange_FlatFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A full listing as the service writes it: 1 000 folders of 99 files, listed folder by folder.
std::string makeListing() {
    // The rows are laid out like makeSnapshot(1000): ids from 100 upward, and each folder row
    // (with an empty size) is followed by its 99 file rows. That gives 100 000 rows.
    std::string text = "id,parent_id,name,type,size,created_at,last_modified_at,can_write,is_link\n";
    int64_t next = 100;
    for (int folder = 0; folder < 1000; ++folder) {
        const int64_t folderId = next++;
        text += std::to_string(folderId) + "," + rootId + ",folder " + std::to_string(folder) +
                ",dir,,1700000000,1700000000,1,0\n";
        for (int file = 0; file < 99; ++file) {
            text += std::to_string(next++) + "," + std::to_string(folderId) + ",document " + std::to_string(file) + ".pdf,file," +
                    std::to_string(4096 + file) + ",1700000000,1712345678,1,0\n";
        }
    }
    return text + "#EOF\n";
}

// What the remote observer does with a downloaded listing: read it into the live snapshot, then sweep
// the orphans. Counter "items_per_s" (the remote snapshot's goal: at least 200 000).
void BM_ListingIntoSnapshot(benchmark::State &state) {
    useServerSettings();
    const std::string listing = makeListing();
    const DbNode root(1, std::nullopt, "", "", rootId, rootId, 0, 0, 0, NodeType::Directory, 0, std::nullopt);
    LiveSnapshot snapshot(ReplicaSide::Remote, root);
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Resetting the snapshot and building the stream are left untimed, so each pass times only
        // the parsing, the inserts and the sweep.
        snapshot.init();
        std::istringstream text(listing);
        state.ResumeTiming();
        SnapshotItemHandler handler(Log::mainLogger());
        SnapshotItem item;
        bool error = false;
        bool ignore = false;
        bool eof = false;
        while (handler.getItem(item, text, error, ignore, eof)) {
            // Rows that the handler flags as errors or to be ignored are skipped without stopping
            // the read.
            if (error || ignore) continue;
            if (!snapshot.updateItem(item)) throw std::runtime_error("insert failed");
        }
        // The orphans are removed only after every row is in, and the result of each removal is
        // not checked.
        for (const auto &id : snapshot.orphans()) (void)snapshot.removeItem(id);
        items = snapshot.nbItems();
    }
    // The 100 000 rows plus the root give 100 001 items. Any other count means rows were lost, and
    // the run is stopped.
    if (items != 100001) throw std::runtime_error("incomplete snapshot");
    // A kIsRate counter is divided by the elapsed time, so this reports items × passes per second.
    state.counters["items_per_s"] =
            benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingIntoSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap delta is read after each of three steps: building the live snapshot, a first frozen
// copy, and a second copy after changing item "150". The first delta is divided by 100 000 to give
// bytes per item.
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
// A single iteration is enough because only differences in heap use are reported. The snapshots
// are freed when the iteration ends.
BENCHMARK(BM_MemoryPerItem)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
