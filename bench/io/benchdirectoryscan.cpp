// A full scan of a tree of 100 000 files in 1 000 folders: the directory iterator with a status call per
// entry, timed beside `find -printf '%i %s %T@\n'` over the same tree in the same run, cache warm.
// The counter "ratio" is the iterator's time over find's.
#include "libcommonserver/io/iohelper.h"
#include "support/findtree.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ZYN::bench::runFind;

const ZYN::bench::FindTree &tree() {
    static const ZYN::bench::FindTree instance("zyndro-bench-io");
    return instance;
}

// One full walk; returns the number of entries whose status was read.
int64_t scanWithIterator(const fs::path &root) {
    ZYN::IoError ioError = ZYN::IoError::Success;
    ZYN::IoHelper::DirectoryIterator it(root, true, ioError);
    ZYN::DirectoryEntry entry;
    ZYN::FileStat stat;
    bool end = false;
    int64_t count = 0;
    while (it.next(entry, end, ioError) && !end) {
        if (ZYN::IoHelper::getFileStat(entry.path(), &stat, ioError) && ioError == ZYN::IoError::Success) ++count;
        benchmark::DoNotOptimize(stat);
    }
    return count;
}

void BM_FullScanBesideFind(benchmark::State &state) {
    const fs::path &root = tree().root();
    scanWithIterator(root); // warm the cache
    runFind(root);
    double iteratorSeconds = 0;
    double findSeconds = 0;
    int64_t entries = 0;
    for (auto _ : state) {
        const double find = runFind(root);
        if (find < 0) {
            state.SkipWithError("find could not be started");
            return;
        }
        const auto start = Clock::now();
        entries = scanWithIterator(root);
        const double iterator = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(iterator);
        iteratorSeconds += iterator;
        findSeconds += find;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["iterator_ms"] = 1000 * iteratorSeconds / runs;
    state.counters["find_ms"] = 1000 * findSeconds / runs;
    state.counters["ratio"] = iteratorSeconds / findSeconds;
}
BENCHMARK(BM_FullScanBesideFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
