// The local initial snapshot of 100 000 files in 1 000 folders (the whole walk: types, exclusions, status,
// insertion into a fresh live snapshot), timed beside `find -printf '%i %s %T@\n'` over the same tree in the
// same run, cache warm. The counter "ratio" is the walk's time over find's (goal: at most 1.5).
#include "fakelocalhost.h"
#include "libparms/db/parameters.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/file_system_observer/localfilesystemobserverworker.h"
#include "support/findtree.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ZYN::bench::FindTree &tree() {
    static const ZYN::bench::FindTree instance("zyndro-bench-localobserver");
    return instance;
}

// The observer without a watcher and without its thread: one walk on the caller's thread.
class WalkingObserver : public ZYN::LocalFileSystemObserverWorker {
    public:
        using LocalFileSystemObserverWorker::LocalFileSystemObserverWorker;
        ZYN::ExitInfo walk() { return generateInitialSnapshot(); }
};

void BM_InitialSnapshotBesideFind(benchmark::State &state) {
    const fs::path &root = tree().root();
    const fs::path dbPath = root.parent_path() / ("zyndro-bench-localobserver-" + std::to_string(getpid()) + ".db");
    auto syncDb = std::make_shared<ZYN::SyncDb>(dbPath.string(), "3.8.5");
    if (!syncDb->init("3.8.5")) {
        state.SkipWithError("the sync database could not be made");
        return;
    }
    // As in a server with default settings: no per-item debug lines.
    ZYN::ParametersCache::instance(true)->updateParameters([](ZYN::Parameters &parameters) { parameters.setExtendedLog(false); });
    auto host = std::make_shared<ZYN::test::FakeLocalHost>(root);
    WalkingObserver observer(host, syncDb, root, "Local File System Observer", "LFSO");
    (void)observer.walk(); // warm the cache
    ZYN::bench::runFind(root);

    double walkSeconds = 0;
    double findSeconds = 0;
    for (auto _ : state) {
        const double find = ZYN::bench::runFind(root);
        if (find < 0) {
            state.SkipWithError("find could not be started");
            return;
        }
        // The initial snapshot is built from an empty one: the old content is dropped before the clock runs.
        observer.liveSnapshot().init();
        const auto start = Clock::now();
        if (!observer.walk() || !observer.liveSnapshot().isValid()) {
            state.SkipWithError("the walk failed");
            return;
        }
        const double walk = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(walk);
        walkSeconds += walk;
        findSeconds += find;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["items"] = static_cast<double>(observer.liveSnapshot().nbItems());
    state.counters["walk_ms"] = 1000 * walkSeconds / runs;
    state.counters["find_ms"] = 1000 * findSeconds / runs;
    state.counters["ratio"] = walkSeconds / findSeconds;
    std::error_code ec;
    fs::remove(dbPath, ec);
}
BENCHMARK(BM_InitialSnapshotBesideFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
