#include "plannerharness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ZYN::test {

namespace {

// Every seed from 1 to firstSeedsUpTo, and beyond it the seeds that once showed a fault, each fixed since.
constexpr uint64_t firstSeedsUpTo = 150;
const std::vector<uint64_t> faultSeeds{160, 179, 181, 189, 191, 211,  218,  225,  250,  275,  276,  280, 290,
                                       294, 435, 451, 459, 485, 506,  515,  577,  597,  618,  662,  681, 836,
                                       853, 913, 931, 969, 995, 1033, 1035, 1115, 1212, 1217, 1250, 1275,
                                       15208, 16358, 16489,
                                       1627, 1884, 2318, 2855, 3200, 4371, 6875, 8021, 8309, 10245, 12788, 17916, 2803, 3202,
                                       4436, 5455,
                                       // an undo into a place that another item's row still holds
                                       1851, 3832, 4708, 7616, 8177, 8324, 9354, 11321, 13321, 13751, 13959, 14001,
                                       15628, 15951, 16152, 16268, 16504, 16914, 18054,
                                       // a local conflict name given in a remote folder the local side lacks
                                       3730, 8073, 15307,
                                       // a folder's delete before a move out of it, below a renamed folder
                                       3489, 9649};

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
    for (uint64_t seed = 1; seed <= firstSeedsUpTo; ++seed) expectClean(seed);
    for (const uint64_t seed : faultSeeds) expectClean(seed);
}

TEST(PlannerTest, TheSameSeedGivesTheSameRun) {
    const PlannerOutcome first = runPlannerSeed(7);
    const PlannerOutcome second = runPlannerSeed(7);
    EXPECT_EQ(first.clean, second.clean);
    EXPECT_EQ(first.rounds, second.rounds);
    EXPECT_EQ(first.failure, second.failure);
}

} // namespace ZYN::test
