/*
 * Checks that CycleFinder, given reorderings between operations, reports the complete cycle that
 * the tests expect, or none. Each parameterized case builds operations named by one letter, turns
 * each "AB" string into a reordering, and compares the letters of the finder's cycle list, in its
 * sorted order, with the expected string. A second test closes a very long chain with extra branch
 * pairs and checks that a cycle is found and starts at the first operation.
 */
#include "libsyncengine/propagation/operation_sorter/cyclefinder.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ZYN {
namespace {

// Reorderings written as "AB" (A now after B) over operations named by one letter; the cycle as the letters in
// chain order.
struct FinderCase {
        const char *name;
        std::vector<std::string> pairs;
        std::string cycle;
};

class CycleFinderTest : public testing::TestWithParam<FinderCase> {};

TEST_P(CycleFinderTest, FindsTheCycleOfTheFirstPairOnOne) {
    std::map<char, SyncOpPtr> ops;
    std::map<UniqueId, char> letters;
    // Each letter gets its operation only once, so a letter repeated across pairs stands for the
    // same operation; letters maps its id back for reading the result.
    const auto opOf = [&](char letter) {
        auto &op = ops[letter];
        if (!op) {
            op = std::make_shared<SyncOperation>();
            op->setAffectedNode(std::make_shared<Node>(ReplicaSide::Local, std::string(1, letter), NodeType::File, nullptr));
            letters[op->id()] = letter;
        }
        return op;
    };
    std::list<CycleFinder::Reordering> reorderings;
    for (const auto &pair : GetParam().pairs) reorderings.emplace_back(opOf(pair[0]), opOf(pair[1]));

    CycleFinder finder(reorderings);
    finder.findCompleteCycle();
    std::string cycle;
    // Letters follow the cycle list's sorted order, so ThreeWay must read "ABC": A, then B, then
    // C.
    for (const UniqueId id : finder.completeCycle().opSortedList()) cycle += letters[id];
    EXPECT_EQ(cycle, GetParam().cycle);
    // An empty expected string stands for no cycle, so hasCompleteCycle must then be false.
    EXPECT_EQ(finder.hasCompleteCycle(), !GetParam().cycle.empty());
}

// DeadEndFirst expects "ABD": B's pair to C leads nowhere, so the cycle goes A, B, D and back to
// A.
INSTANTIATE_TEST_SUITE_P(Reorderings, CycleFinderTest,
                         testing::Values(FinderCase{"Empty", {}, ""}, FinderCase{"OnePair", {"AB"}, ""},
                                         FinderCase{"Chain", {"AB", "BC", "CD"}, ""},
                                         FinderCase{"TwoWay", {"AB", "BA"}, "AB"},
                                         FinderCase{"ThreeWay", {"AB", "BC", "CA"}, "ABC"},
                                         FinderCase{"CycleAwayFromTheFirstPair", {"AB", "BC", "CB"}, "BC"},
                                         FinderCase{"DeadEndFirst", {"AB", "BC", "BD", "DA"}, "ABD"},
                                         FinderCase{"ShortestWayBack", {"AB", "BC", "CD", "DA", "BA"}, "AB"},
                                         FinderCase{"LinkListedBefore", {"CA", "AB", "BC"}, "CAB"}),
                         [](const testing::TestParamInfo<FinderCase> &info) { return std::string(info.param.name); });

// A long chain closed at its end: the search stays linear (no backtracking over the chain's branches).
TEST(CycleFinderLongChainTest, ClosedChainOfManyOperations) {
    std::vector<SyncOpPtr> ops;
    for (int i = 0; i < 20000; ++i) {
        ops.push_back(std::make_shared<SyncOperation>());
        ops.back()->setAffectedNode(std::make_shared<Node>(ReplicaSide::Local, "n", NodeType::File, nullptr));
    }
    std::list<CycleFinder::Reordering> reorderings;
    for (size_t i = 0; i + 1 < ops.size(); ++i) {
        reorderings.emplace_back(ops[i], ops[i + 1]);
        // For i = 3 the second target is 23757 % 20000 = 3757.
        reorderings.emplace_back(ops[i], ops[(i * 7919) % ops.size()]); // branches that lead nowhere new
    }
    // This last pair closes the chain, so every operation lies on one cycle.
    reorderings.emplace_back(ops.back(), ops.front());
    CycleFinder finder(reorderings);
    finder.findCompleteCycle();
    ASSERT_TRUE(finder.hasCompleteCycle());
    EXPECT_EQ(finder.completeCycle().opSortedList().front(), ops.front()->id());
}

} // namespace
} // namespace ZYN
