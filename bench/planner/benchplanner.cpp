// The randomised planner run over many seeds: each seed builds a synced tree, changes both sides at random and plans
// and applies operations round after round on a model of both replicas. Reports how many seeds ran clean and prints
// every failing seed with the rule it broke (replay one with ZYN_PLANNER_SEED=<seed> test_planner).
// ZYN_PLANNER_SEEDS: how many seeds (default 1000); ZYN_PLANNER_FIRST_SEED: the first one (default 1).
#include "libsyncengine/planner/plannerharness.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr uint64_t progressEvery = 10000;

uint64_t fromEnvironment(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

void BM_PlannerSeeds(benchmark::State &state) {
    const uint64_t first = fromEnvironment("ZYN_PLANNER_FIRST_SEED", 1);
    const uint64_t count = fromEnvironment("ZYN_PLANNER_SEEDS", 1000);
    uint64_t clean = 0;
    for (auto _ : state) {
        clean = 0;
        for (uint64_t seed = first; seed < first + count; ++seed) {
            const ZYN::test::PlannerOutcome outcome = ZYN::test::runPlannerSeed(seed);
            if (outcome.clean) {
                ++clean;
            } else {
                std::cerr << "seed " << seed << ": " << outcome.failure << "\n";
            }
            // A long run tells how far it got.
            if ((seed - first + 1) % progressEvery == 0) std::cerr << "ran up to seed " << seed << ", " << clean << " clean\n";
        }
    }
    state.counters["seeds"] = static_cast<double>(count);
    state.counters["clean"] = static_cast<double>(clean);
}

} // namespace

BENCHMARK(BM_PlannerSeeds)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
