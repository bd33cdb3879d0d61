// CPU time of the update-tree worker's eight steps and integrity check for one side, without the change
// computation: (1) 100 000 synced items, the tree kept from the previous cycle, one edited file; (2) a first
// sync: an empty database and 100 000 creates (1 000 folders of 99 files).
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"
#include "support/tempdir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace ZYN {

namespace {

// 1 000 folders of 99 files make 99 000 files, which with the folders themselves give 100 000
// items.
constexpr int folders = 1000;
constexpr int filesPerFolder = 99;
constexpr char benchDbVersion[] = "3.8.5 (build 2)";

SyncPath folderName(int folder) {
    return "folder_" + std::to_string(folder);
}

SyncName fileName(int file) {
    return "file_" + std::to_string(file) + ".txt";
}

// Folder ids look like "d500", and file ids like "f500_42"; the same ids are used in the database
// and in the operations.
NodeId folderId(int folder) {
    return "d" + std::to_string(folder);
}

NodeId fileId(int folder, int file) {
    return "f" + std::to_string(folder) + "_" + std::to_string(file);
}

// dir is declared before db, so db is destroyed first and the database is closed before the
// temporary folder goes.
struct Sync {
        test::TempDir dir;
        std::unique_ptr<SyncDb> db;
};

std::unique_ptr<Sync> openSync(bool filled) {
    auto sync = std::make_unique<Sync>();
    sync->db = std::make_unique<SyncDb>((sync->dir.path() / "bench.db").string(), benchDbVersion);
    if (!sync->db->init(benchDbVersion)) return nullptr;
    // An unfilled database holds only its root node.
    if (!filled) return sync;
    if (!sync->db->startTransaction()) return nullptr;
    const DbNodeId root = sync->db->rootNode().nodeId();
    for (int folder = 0; folder < folders; ++folder) {
        DbNodeId folderDbId = 0;
        bool constraintError = false;
        const SyncName name = folderName(folder).native();
        if (!sync->db->insertNode(
                    DbNode(root, name, name, folderId(folder), folderId(folder), 1, 2, 2, NodeType::Directory, 0, std::nullopt),
                    folderDbId, constraintError)) {
            return nullptr;
        }
        for (int file = 0; file < filesPerFolder; ++file) {
            DbNodeId fileDbId = 0;
            if (!sync->db->insertNode(DbNode(folderDbId, fileName(file), fileName(file), fileId(folder, file),
                                             fileId(folder, file), 1, 2, 2, NodeType::File, 1024, std::nullopt),
                                      fileDbId, constraintError)) {
                return nullptr;
            }
        }
    }
    if (!sync->db->commitTransaction()) return nullptr;
    // The cache is reloaded after the commit, so the worker sees every inserted node; a failed
    // reload makes the set-up fail.
    return sync->db->cache().reloadIfNeeded() ? std::move(sync) : nullptr;
}

bool runWorker(Sync &sync, const FSOpSetPtr &set, const UpdateTreePtr &tree) {
    UpdateTreeWorker worker(nullptr, sync.db->cache(), set, tree, "Local Tree Updater", "LTRU", ReplicaSide::Local);
    // start followed by waitForExit makes the run synchronous, so the timed span covers the
    // worker's whole run.
    worker.start();
    worker.waitForExit();
    return worker.exitCode() == ExitCode::Ok;
}

void BM_OneEditedFileAmong100000(benchmark::State &state) {
    const auto sync = openSync(true);
    if (!sync) {
        state.SkipWithError("database set-up failed");
        return;
    }
    auto tree = std::make_shared<UpdateTree>(ReplicaSide::Local, sync->db->rootNode());
    tree->init();
    // The tree and the operation set are reused across every iteration, as they would be from one
    // cycle to the next.
    auto set = std::make_shared<FSOperationSet>(ReplicaSide::Local);
    if (!runWorker(*sync, set, tree)) { // the cycle before: the tree is complete from then on
        state.SkipWithError("first run failed");
        return;
    }
    const SyncPath editedPath = folderName(500) / fileName(42);
    for (auto _ : state) {
        // Each iteration queues the same edit of folder_500/file_42.txt before running the worker.
        set->insertOp(
                std::make_shared<FSOperation>(OperationType::Edit, fileId(500, 42), NodeType::File, 1, 3, 2048, editedPath));
        if (!runWorker(*sync, set, tree)) state.SkipWithError("run failed");
    }
    state.counters["nodes"] = static_cast<double>(tree->nodes().size());
}

void BM_FirstSyncOf100000Creates(benchmark::State &state) {
    const auto sync = openSync(false);
    if (!sync || !sync->db->cache().reloadIfNeeded()) {
        state.SkipWithError("database set-up failed");
        return;
    }
    // The operations are built once, outside the timing; each iteration inserts the same pointers
    // into a fresh set.
    std::vector<FSOpPtr> ops;
    for (int folder = 0; folder < folders; ++folder) {
        ops.push_back(std::make_shared<FSOperation>(OperationType::Create, folderId(folder), NodeType::Directory, 1, 2, 0,
                                                    folderName(folder)));
        for (int file = 0; file < filesPerFolder; ++file) {
            ops.push_back(std::make_shared<FSOperation>(OperationType::Create, fileId(folder, file), NodeType::File, 1, 2, 1024,
                                                        folderName(folder) / fileName(file)));
        }
    }
    size_t nodes = 0;
    for (auto _ : state) {
        // A fresh tree and a filled set are prepared with timing paused, so only the worker's run
        // is measured.
        state.PauseTiming();
        auto tree = std::make_shared<UpdateTree>(ReplicaSide::Local, sync->db->rootNode());
        tree->init();
        auto set = std::make_shared<FSOperationSet>(ReplicaSide::Local);
        for (const auto &op : ops) set->insertOp(op);
        state.ResumeTiming();
        if (!runWorker(*sync, set, tree)) state.SkipWithError("run failed");
        state.PauseTiming();
        // The node count is taken from the last iteration.
        nodes = tree->nodes().size();
        tree.reset(); // the release is not part of the run
        state.ResumeTiming();
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

} // namespace

BENCHMARK(BM_OneEditedFileAmong100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSyncOf100000Creates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace ZYN

BENCHMARK_MAIN();
