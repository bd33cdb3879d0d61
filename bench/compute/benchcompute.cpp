// The change computation at 100 000 synced files (400 folders of 250 files), on a real sync database and
// two snapshots holding the same items:
//   OneChangedFile: one local file changed after a quiet run (the common cycle);
//   FirstSync: an empty database and 100 000 new local items (every item becomes a create).
// Timed: the CPU time of the worker's run only (freezing the snapshots and reloading the cache belong to the sync loop).
// Timed: the CPU time of the change computation plus both update-tree workers (the sum); the counter
// compute_ms is the change computation alone.
// Goals: a one-file cycle within 20 ms, a first sync within 2 s.
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace ZYN;
namespace fs = std::filesystem;

constexpr char version[] = "3.8.5 (build 2)";
// 400 folders of 250 files: 100 000 files plus 400 folders, so 100 400 items per snapshot side,
// the count BM_FirstSync expects as creates.
constexpr int folderCount = 400;
constexpr int filesPerFolder = 250;

// Makes and returns a folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, inside a
// per-process folder so that two runs at once do not share a database; create_directories does
// nothing when the folder already exists.
fs::path benchFolder(const std::string &name) {
    const char *tmp = std::getenv("TMPDIR");
    fs::path path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("zyndro-bench-compute-" + std::to_string(getpid())) / name;
    fs::create_directories(path);
    return path;
}

// CPU time of the whole process with all its threads, so the worker threads' work counts while the
// calling thread waits; e.g. 2 s and 500 000 000 ns give 2.5.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// As a user runs it: without the per-item debug lines.
void turnExtendedLogOff() {
    // Does nothing when instance yields no cache, and the benchmark then runs with whatever log
    // setting is in force.
    if (const auto cache = ParametersCache::instance(true)) {
        cache->updateParameters([](Parameters &parameters) { parameters.setExtendedLog(false); });
    }
}

// Folder ids carry the side letter, e.g. folderId('l', 3) is "ld3" and folderId('r', 3) is "rd3";
// a database row links the two.
NodeId folderId(char side, int folder) {
    return std::string(1, side) + "d" + std::to_string(folder);
}

// File ids add the file number after an underscore, e.g. fileId('r', 3, 7) is "rf3_7", so ids stay
// unique across folders.
NodeId fileId(char side, int folder, int file) {
    return std::string(1, side) + "f" + std::to_string(folder) + "_" + std::to_string(file);
}

// One sync's state: the database, a live snapshot and an update tree per side, and the operation
// sets the change computation fills and the update-tree workers read. Calls go fill, then run,
// then runTrees, since the tree workers consume what run left in the operation sets.
struct Sync {
        fs::path localFolder;
        std::shared_ptr<SyncDb> db;
        std::unique_ptr<LiveSnapshot> local;
        std::unique_ptr<LiveSnapshot> remote;
        // Shared with the compute worker and with the update-tree worker of the same side, so the
        // operations run leaves are the ones runTrees consumes.
        std::shared_ptr<FSOperationSet> localOps = std::make_shared<FSOperationSet>(ReplicaSide::Local);
        std::shared_ptr<FSOperationSet> remoteOps = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
        std::unique_ptr<ComputeFSOperationWorker> worker;
        UpdateTreePtr localTree;
        UpdateTreePtr remoteTree;
        std::unique_ptr<UpdateTreeWorker> localTreeWorker;
        std::unique_ptr<UpdateTreeWorker> remoteTreeWorker;

        // The sync folder and the database sit in separate folders named after the benchmark, so
        // the two benchmarks do not mix data.
        explicit Sync(const std::string &name) : localFolder(benchFolder(name + "-folder")) {
            db = std::make_shared<SyncDb>((benchFolder(name + "-db") / ".sync_bench.db").string(), version);
            // init must succeed before rootNode is read for the snapshots and trees below.
            if (!db->init(version)) throw std::runtime_error("Cannot open the sync database");
            local = std::make_unique<LiveSnapshot>(ReplicaSide::Local, db->rootNode());
            remote = std::make_unique<LiveSnapshot>(ReplicaSide::Remote, db->rootNode());
            localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, db->rootNode());
            remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, db->rootNode());
            localTree->init();
            remoteTree->init();
            localTreeWorker = std::make_unique<UpdateTreeWorker>(nullptr, db->cache(), localOps, localTree, "Local Tree Updater",
                                                                 "LTRU", ReplicaSide::Local);
            remoteTreeWorker = std::make_unique<UpdateTreeWorker>(nullptr, db->cache(), remoteOps, remoteTree,
                                                                  "Remote Tree Updater", "RTRU", ReplicaSide::Remote);
        }

        // Both update-tree workers at once, as the sync loop runs them; their CPU time in seconds.
        double runTrees() {
            // Both workers start before either is awaited, so they overlap and the measured CPU
            // time is the sum over their threads.
            const double start = processCpuSeconds();
            localTreeWorker->start();
            remoteTreeWorker->start();
            localTreeWorker->waitForExit();
            remoteTreeWorker->waitForExit();
            const double seconds = processCpuSeconds() - start;
            // Exit codes are checked after the clock stops, so the check adds nothing to the
            // measured time; a failure names both codes and both causes.
            if (localTreeWorker->exitCode() != ExitCode::Ok || remoteTreeWorker->exitCode() != ExitCode::Ok) {
                throw std::runtime_error("An update-tree run failed: " + toStringWithCode(localTreeWorker->exitCode()) + " " +
                                         toStringWithCode(localTreeWorker->exitCause()) + " " +
                                         toStringWithCode(remoteTreeWorker->exitCode()) + " " +
                                         toStringWithCode(remoteTreeWorker->exitCause()));
            }
            return seconds;
        }

        // updateItem inserts or replaces the item with this id; the benchmarks make a change by
        // putting an existing id again with another size. Any refusal throws and ends the
        // benchmark.
        void putItem(LiveSnapshot &snapshot, const NodeId &id, const NodeId &parentId, const SyncName &name, NodeType type,
                     int64_t size) {
            if (!snapshot.updateItem(SnapshotItem(id, parentId, name, 500, 1000, type, size, false, true, true))) {
                throw std::runtime_error("Cannot insert item " + id);
            }
        }

        // Every folder and file in the local snapshot, and with syncedToo in the remote one and the database.
        void fill(bool syncedToo) {
            // With syncedToo all rows go in one transaction committed after the loops; without it
            // no row is written.
            if (syncedToo && !db->startTransaction()) throw std::runtime_error("Cannot start a transaction");
            const DbNodeId rootDbId = db->rootNode().nodeId();
            for (int folder = 0; folder < folderCount; ++folder) {
                const SyncName folderName = "folder" + std::to_string(folder);
                putItem(*local, folderId('l', folder), local->rootFolderId(), folderName, NodeType::Directory, 0);
                // Stays 0 in the local-only fill, where the file loop continues before reaching
                // insertRow.
                DbNodeId folderDbId = 0;
                if (syncedToo) {
                    putItem(*remote, folderId('r', folder), remote->rootFolderId(), folderName, NodeType::Directory, 0);
                    folderDbId =
                            insertRow(rootDbId, folderName, folderId('l', folder), folderId('r', folder), NodeType::Directory);
                }
                for (int file = 0; file < filesPerFolder; ++file) {
                    const SyncName fileName = "file" + std::to_string(file) + ".txt";
                    putItem(*local, fileId('l', folder, file), folderId('l', folder), fileName, NodeType::File, 100);
                    // The local-only fill stops here: the remote snapshot and the database stay
                    // empty, so every local item is new.
                    if (!syncedToo) continue;
                    putItem(*remote, fileId('r', folder, file), folderId('r', folder), fileName, NodeType::File, 100);
                    (void)insertRow(folderDbId, fileName, fileId('l', folder, file), fileId('r', folder, file), NodeType::File);
                }
            }
            if (syncedToo && !db->commitTransaction()) throw std::runtime_error("Cannot commit");
            // Reloaded in both cases, so the cache the workers read matches the committed rows.
            if (!db->cache().reloadIfNeeded()) throw std::runtime_error("Cannot load the cache");
        }

        // The row puts name in both name fields and gives files size 100 and folders 0, as fill
        // puts in the snapshots, so a freshly filled sync computes no change. constraintError is
        // not consulted; only the insert's return decides.
        DbNodeId insertRow(DbNodeId parent, const SyncName &name, const NodeId &localId, const NodeId &remoteId, NodeType type) {
            const DbNode node(parent, name, name, localId, remoteId, 500, 1000, 1000, type, type == NodeType::File ? 100 : 0,
                              std::nullopt);
            DbNodeId dbId = 0;
            bool constraintError = false;
            if (!db->insertNode(node, dbId, constraintError)) throw std::runtime_error("Cannot insert row " + name);
            return dbId;
        }

        // One run of the worker over frozen copies taken now; the process CPU time of the run in seconds (the
        // calling thread only waits meanwhile).
        double run() {
            // Frozen copies taken here: later putItem calls change only the live snapshots, not
            // this run's input.
            auto localCopy = std::make_shared<ConstSnapshot>(*local);
            auto remoteCopy = std::make_shared<ConstSnapshot>(*remote);
            // The worker is built on the first run and reused afterwards, given fresh copies
            // through setSnapshots.
            if (!worker) {
                worker = std::make_unique<ComputeFSOperationWorker>(nullptr, db->cache(), localFolder, localCopy, remoteCopy,
                                                                    localOps, remoteOps, nullptr, nullptr);
            } else {
                worker->setSnapshots(localCopy, remoteCopy);
            }
            // The clock covers start to exit only, leaving out the snapshot copies above.
            const double start = processCpuSeconds();
            worker->start();
            worker->waitForExit();
            const double seconds = processCpuSeconds() - start;
            if (worker->exitCode() != ExitCode::Ok) throw std::runtime_error("The run failed");
            return seconds;
        }
};

// Fills a synced state, then runs once with the trees so the timed rounds start after a quiet
// cycle.
void BM_OneChangedFile(benchmark::State &state) {
    turnExtendedLogOff();
    Sync sync("one-changed");
    sync.fill(true);
    (void)sync.run();
    (void)sync.runTrees();
    int round = 0;
    double computeTotal = 0;
    for (auto _ : state) {
        // Walks folders first: round 0 is folder 0 file 0, round 1 is folder 1 file 0, round 400
        // is folder 0 file 1; with 20 iterations only file 0 of folders 0 to 19 changes.
        const int folder = round % folderCount;
        const int file = (round / folderCount) % filesPerFolder;
        ++round;
        const NodeId changed = fileId('l', folder, file);
        const SyncName name = "file" + std::to_string(file) + ".txt";
        // Size 101 against the 100 the database holds makes one edit, so exactly one local
        // operation is expected.
        sync.putItem(*sync.local, changed, folderId('l', folder), name, NodeType::File, 101);
        const double computeSeconds = sync.run();
        if (sync.localOps->nbOps() != 1) state.SkipWithError("Expected one local operation");
        const double treeSeconds = sync.runTrees();
        // The manual time is compute plus trees; compute alone goes into computeTotal.
        state.SetIterationTime(computeSeconds + treeSeconds);
        computeTotal += computeSeconds;
        // Back as the database knows it, and a quiet run: the cycle before the next change.
        sync.putItem(*sync.local, changed, folderId('l', folder), name, NodeType::File, 100);
        (void)sync.run();
        (void)sync.runTrees();
    }
    // kAvgIterations divides the total by the iteration count, so compute_ms is the mean per
    // change; seconds times 1000 give milliseconds.
    state.counters["compute_ms"] = benchmark::Counter(computeTotal * 1000, benchmark::Counter::kAvgIterations);
}

void BM_FirstSync(benchmark::State &state) {
    turnExtendedLogOff();
    Sync sync("first-sync");
    // Local items only: no database rows and an empty remote snapshot.
    sync.fill(false);
    if (!sync.db->cache().reloadIfNeeded()) state.SkipWithError("Cannot load the cache");
    double computeTotal = 0;
    for (auto _ : state) {
        // The local tree is emptied and reinitialised before each run, since the previous runTrees
        // filled it with every item.
        sync.localTree->clear();
        sync.localTree->init();
        const double computeSeconds = sync.run();
        // 400 x (250 + 1) = 100 400: one create per file and per folder.
        if (sync.localOps->nbOps() != static_cast<size_t>(folderCount * (filesPerFolder + 1))) {
            state.SkipWithError("Expected one create per item");
        }
        state.SetIterationTime(computeSeconds + sync.runTrees());
        computeTotal += computeSeconds;
    }
    state.counters["compute_ms"] = benchmark::Counter(computeTotal * 1000, benchmark::Counter::kAvgIterations);
}

} // namespace

// Manual time takes the figures given to SetIterationTime: 20 one-file cycles and 3 first syncs.
BENCHMARK(BM_OneChangedFile)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSync)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
