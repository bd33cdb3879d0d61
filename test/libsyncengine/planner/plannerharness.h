#pragma once

#include <cstdint>
#include <string>

namespace ZYN::test {

// What one seed of the planner run found: clean, or the first broken rule with the round it broke in.
struct PlannerOutcome {
        bool clean = false;
        int rounds = 0;
        std::string failure;
};

// Runs one randomised scenario: a synced tree, independent random changes on both sides, then change computation,
// update trees, reconciliation and sorting, with the operations applied to an in-memory model of both replicas and
// a real sync database, round after round until nothing is left. The same seed always gives the same run.
// Single-threaded from the caller's view: the workers run on their threads while the caller waits.
PlannerOutcome runPlannerSeed(uint64_t seed);

} // namespace ZYN::test
