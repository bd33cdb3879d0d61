#include "plannerharness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ZYN::test {

namespace {

// Every seed from 1 to firstSeedsUpTo, and beyond it the seeds that once showed a fault, each fixed since.
constexpr uint64_t firstSeedsUpTo = 150;
const std::vector<uint64_t> faultSeeds{
        160, 179, 181, 189, 191, 211, 218, 225, 250, 275, 276, 280, 290, 294, 404, 435, 451, 459, 485, 506, 515, 577, 597, 618,
        662, 681, 836, 853, 913, 931, 969, 995, 1033, 1035, 1115, 1212, 1217, 1250, 1275, 1627, 1767, 1851, 1884, 2125, 2318,
        2393, 2803, 2855, 3000, 3149, 3200, 3202, 3489, 3717, 3730, 3797, 3832, 4313, 4371, 4436, 4708, 5033, 5322, 5455, 5681,
        5900, 5919, 6563, 6875, 7616, 7970, 8021, 8073, 8177, 8309, 8324, 9354, 9649, 10245, 11321, 11561, 11936, 12788, 13099,
        13321, 13724, 13751, 13915, 13959, 14001, 14422, 14890, 15182, 15208, 15307, 15628, 15773, 15951, 16152, 16268, 16358,
        16489, 16504, 16914, 17098, 17140, 17916, 18054, 19047, 22045, 30269, 32102, 34787, 39209, 42525, 42533, 42600, 50503,
        50958, 53445,
        // the other side deleted a folder that holds, on this side, an item kept out of the sync
        12649, 17881, 24021, 34982, 35582, 37264, 43860, 69365, 82109,
        // a local item moved out of a folder kept out of the sync
        8381, 10608, 41243, 44593, 61292, 89233, 93050, 94881,
        // items taken out by the name checker in a pass that had nothing else to do
        66377, 2474,
        // a file in a folder kept out of the sync, deleted because the other side moved it out
        87412,
        // rows below a folder whose delete waits, both their items gone
        27406, 38687, 50856, 54861,
        // twins the observer kept out, taken for name clashes
        5018, 5105, 6529, 7999, 16625, 16657, 32364, 39709, 44046, 47756, 57487, 65269, 76894, 79432, 84698, 85232, 55097, 46439,
        63956, 67565, 7661, 71284,
        // a held name out of the sync when the pass planned, or a remote item that left a folder out of the sync
        54995, 79938, 41173, 44590, 67245, 94792,
        // a folder moved into a new folder that took a deleted one's name
        95791,
        // a move into a folder both sides created, where the other side created the same name
        91749,
        // update trees: items moved into an unsynced folder
        4554, 7289, 28044, 61549,
        // a remote item moved out of a folder held back, its local item gone
        46299, 55660, 65641,
        // an item that left a locally deleted folder unseen
        14057,
        // both sides deleted a folder and moved its sub-folder into its name
        1488, 82432,
        // a hierarchy flip found below the target side's own move
        8390,
        // items moved out from below a folder set aside are seen again
        30230, 42528, 75237,
        // an undone move whose way back lies below the item, in a folder out of the sync
        44228,
        // a remote file new in a folder whose row lies in a part held back
        98552, 106028,
        // a cycle of database-only operations broken by a database-only rename
        154322, 189044,
        // both sides made a folder in the place of one they moved into it: the database-only rename that breaks the
        // cycle frees the name on both sides
        307651, 405392, 496543,
        // a move into its own subtree, a remote tree that could not place an item, a database-only rename: clean since
        // the planner branches met
        211488, 297921, 201407, 274192,
        // new items paired by path through a known folder of the same name, which is another item
        270992, 299597,
        // a move onto the name of an item whose own move failed
        186317,
        // a remote folder moved out of a folder held back, its local folder holding a local edit
        62649, 275687,
        // local items below a folder set aside are orphans of the local snapshot, not gone
        18249, 115767, 286605,
        // a remote item moved into the remote item of a local orphan below a folder set aside
        59933,
        // a remote item gone from below the remote item of a local orphan, its local item moved out and synced again
        58525,
        // rows below the local orphan's folder, both their items gone
        68306,
        // a local folder deleted with an item whose remote item is out of the sync, its local changes never looked at
        109828, 133747, 163291, 187527,
        // a name freed by a delete in a folder below a moved folder, taken by a create or a move
        45807, 77778, 92740, 110404, 118948, 141504, 147746, 165482, 189653, 222940, 240910, 266265,
        // a move or create onto a name that a refused or dropped operation was to free
        46998, 267064, 289641,
        // a remote item moved out of a folder held back locally, its local item gone from below that folder
        147615, 164187, 181756,
        // a local item moved out of a folder held back, its remote item gone
        131707, 147870, 155106, 173263, 276669, 288520,
        // a database-only move out of a folder deleted on the other side, the delete taking the moved item's row
        269661,
        // a move out of a folder whose row a database-only delete removes
        279729,
        // a delete below a folder moved by both sides onto the recorded name of a folder out of the sync
        203049,
        // a local file edited and moved out of a folder set aside, its remote file edited in place
        429162,
        // a remote delete of a folder holding the remote item of a local twin set aside (the model's guard lacked it)
        496399};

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
