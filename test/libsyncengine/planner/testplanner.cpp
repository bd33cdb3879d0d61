#include "plannerharness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace ZYN::test {

namespace {

// Seeds whose runs break a rule today; each names the fault it shows. They stay out of the fixed set until fixed.
const std::set<uint64_t> knownFaultySeeds{};

constexpr uint64_t ciSeedCount = 200;

void expectClean(uint64_t seed) {
    const PlannerOutcome outcome = runPlannerSeed(seed);
    EXPECT_TRUE(outcome.clean) << "seed " << seed << " (replay with ZYN_PLANNER_SEED=" << seed << "): " << outcome.failure;
}

} // namespace

// A seed from the environment replays that run alone.
TEST(PlannerTest, FixedSeedsEndWithBothSidesAndTheDatabaseInAgreement) {
    if (const char *seed = std::getenv("ZYN_PLANNER_SEED"); seed && *seed) {
        expectClean(std::stoull(seed));
        return;
    }
    for (uint64_t seed = 1; seed <= ciSeedCount; ++seed) {
        if (!knownFaultySeeds.contains(seed)) expectClean(seed);
    }
}

TEST(PlannerTest, TheSameSeedGivesTheSameRun) {
    const PlannerOutcome first = runPlannerSeed(7);
    const PlannerOutcome second = runPlannerSeed(7);
    EXPECT_EQ(first.clean, second.clean);
    EXPECT_EQ(first.rounds, second.rounds);
    EXPECT_EQ(first.failure, second.failure);
}

} // namespace ZYN::test
