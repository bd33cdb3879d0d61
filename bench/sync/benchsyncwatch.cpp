// The runner program in --watch mode on a synced folder of ZYN_BENCH_ITEMS files (default 10 000; the goals are
// stated at 100 000, whose first sync takes long), against the emulator on loopback.
// BM_IdleMemory: resident memory of the idle runner ("rss_MiB"). Goal at 100 000 items: at most 150 MB.
// BM_LocalEditVisible: 50 edits of one file, each timed from the write until the drive holds the new content
// (quiet period included): "p50_ms", "p95_ms". Goal: p50 at most 1.5 s, p95 at most 3 s. With it the CPU time of
// the runner for each edit, from the write until 3 s after the drive has it, less its idle rate: "cycle_cpu_ms_p50" (the
// cycle that uploads, and the one that sees its own change come back). Goal at 100 000 items: at most 50 ms.
// "first_sync_seconds": the first sync of the folder, until idle. CPU times are read from /proc (10 ms ticks).
#include "support/files.h"
#include "support/tempdir.h"
#include "syncbench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {

using namespace ZYN;
using namespace ZYN::bench;
using namespace std::chrono;
namespace fs = std::filesystem;

constexpr int editCount = 50;
constexpr int filesPerFolder = 1000;
constexpr auto settleWindow = std::chrono::seconds(3);

int itemCount() {
    const char *value = std::getenv("ZYN_BENCH_ITEMS");
    return value ? std::max(1, std::atoi(value)) : 10'000;
}

struct Watched {
        Watched() {
            const int items = itemCount();
            for (int folder = 0; folder * filesPerFolder < items; ++folder)
                makeSmallFiles(local / ("d" + std::to_string(folder)), std::min(filesPerFolder, items - folder * filesPerFolder),
                               64);
            (void)test::writeFile(local / "edit.txt", "first");
            firstSyncSeconds = bench.runUntilIdle(data, local);
            if (firstSyncSeconds < 0) return;
            runner = std::make_unique<WatchingRunner>(bench, data, local);
            ready = runner->running() && runner->waitUntilQuiet(seconds(3), seconds(600));
        }

        SyncBench bench;
        fs::path data = test::testRoot() / "data";
        fs::path local = test::testRoot() / "sync";
        double firstSyncSeconds = -1;
        std::unique_ptr<WatchingRunner> runner;
        bool ready = false;
};

Watched &watched() {
    static Watched instance;
    return instance;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

void BM_IdleMemory(benchmark::State &state) {
    Watched &w = watched();
    if (!w.ready) {
        state.SkipWithError("the runner did not settle after the first sync");
        return;
    }
    for (auto _ : state) state.SetIterationTime(w.firstSyncSeconds);
    state.counters["items"] = itemCount();
    state.counters["first_sync_seconds"] = w.firstSyncSeconds;
    const long long resident = w.runner->residentBytes();
    if (resident < 0) {
        state.SkipWithError("the runner ended");
        return;
    }
    state.counters["rss_MiB"] = static_cast<double>(resident) / (1024.0 * 1024.0);
}

void BM_LocalEditVisible(benchmark::State &state) {
    Watched &w = watched();
    if (!w.ready) {
        state.SkipWithError("the runner did not settle after the first sync");
        return;
    }
    // The idle runner's own CPU rate (long polls, timers), taken out of each edit's figure.
    const auto idleStart = w.runner->cpuSeconds();
    const auto idleFrom = steady_clock::now();
    std::this_thread::sleep_for(seconds(10));
    const auto idleEnd = w.runner->cpuSeconds();
    if (!idleStart || !idleEnd) {
        state.SkipWithError("the runner ended");
        return;
    }
    const double idleRate = (*idleEnd - *idleStart) / secondsSince(idleFrom);

    std::vector<double> latencies;
    std::vector<double> cycleCpu;
    for (auto _ : state) {
        for (int edit = 0; edit < editCount; ++edit) {
            const std::string content = "edit " + std::to_string(edit) + " of the watched file";
            const std::string hash = xxh3Hex(content);
            const auto cpuBefore = w.runner->cpuSeconds();
            const auto start = steady_clock::now();
            if (!test::writeFile(w.local / "edit.txt", content)) {
                state.SkipWithError("cannot write the file");
                return;
            }
            while (w.bench.remoteHash("edit.txt") != hash) {
                if (steady_clock::now() - start > seconds(60)) {
                    state.SkipWithError("an edit did not reach the drive within 60 s");
                    return;
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
            latencies.push_back(secondsSince(start));
            // The loop polls while idle, so it is never quiet: the edit's work is what the window holds beyond the
            // idle rate, the window long enough for the cycle that sees the upload come back.
            std::this_thread::sleep_for(settleWindow);
            const auto cpuAfter = w.runner->cpuSeconds();
            if (!cpuBefore || !cpuAfter) {
                state.SkipWithError("the runner ended");
                return;
            }
            cycleCpu.push_back(*cpuAfter - *cpuBefore - idleRate * secondsSince(start));
        }
        double total = 0;
        for (const double latency : latencies) total += latency;
        state.SetIterationTime(total);
    }
    state.counters["items"] = itemCount();
    state.counters["p50_ms"] = percentile(latencies, 0.5) * 1000;
    state.counters["p95_ms"] = percentile(latencies, 0.95) * 1000;
    state.counters["cycle_cpu_ms_p50"] = percentile(cycleCpu, 0.5) * 1000;
    state.counters["idle_cpu_ms_per_s"] = idleRate * 1000;
}

} // namespace

BENCHMARK(BM_IdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalEditVisible)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
