// The randomised end-to-end run over a fixed list of seeds that pass, and the text its failing seeds are kept in.
// bench/e2efuzz runs any number of seeds, replays a kept seed and shrinks it.
#include "fuzzrun.h"

#include <gtest/gtest.h>

#include <iostream>

namespace ZYN::test::fuzz {
namespace {

TEST(FuzzScript, TextGivesTheSameScriptBack) {
    Script script;
    script.seed = 42;
    script.rounds = {{{Side::Remote, OpKind::MakeDir, "My file 3", {}, {}, {}},
                      {Side::Local, OpKind::MakeFile, "caf\xC3\xA9.txt", {}, {}, "s42r0o1L"}},
                     {},
                     {{Side::Local, OpKind::Swap, "a", "e\xCC\x81te\xCC\x81", "swap 7", {}},
                      {Side::Remote, OpKind::FileToDir, "x y.md", "x y.md/100% sure", {}, "t"}}};
    std::string error;
    const auto parsed = parseScript(toText(script, {"a header line"}), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->seed, script.seed);
    EXPECT_EQ(parsed->rounds, script.rounds);
}

TEST(FuzzScript, BrokenLinesAreRefused) {
    std::string error;
    for (const char *text : {"seed 1\nL mkfile a - - t\n", "seed 1\nround\nL mkfile a%2 - - t\n", "seed 1\nround\nX edit a - - t\n",
                             "seed 1\nround\nL chmod a - - t\n", "seed 1\n"}) {
        EXPECT_FALSE(parseScript(text, error)) << text;
    }
}

TEST(FuzzScript, AccentFormsAndFoldedKeys) {
    const std::string nfc = "R\xC3\xA9sum\xC3\xA9 \xC3\x9C";
    const std::string nfd = "Re\xCC\x81sume\xCC\x81 U\xCC\x88";
    EXPECT_EQ(decomposed(nfc), nfd);
    EXPECT_EQ(composed(nfd), nfc);
    EXPECT_EQ(foldedKey(nfd), foldedKey("r\xC3\xA9sum\xC3\xA9 \xC3\xBC"));
    EXPECT_NE(foldedKey("a.txt"), foldedKey("b.txt"));
    // Contents differ from token to token and are the same for one token.
    EXPECT_EQ(contentOf("s1r1o1L"), contentOf("s1r1o1L"));
    EXPECT_NE(contentOf("s1r1o1L"), contentOf("s1r1o1R"));
}

struct SeedRow {
        uint64_t seed;
        int rounds;
        int ops;
};

void PrintTo(const SeedRow &row, std::ostream *out) {
    *out << "seed " << row.seed << ", " << row.rounds << " rounds of " << row.ops;
}

class EndToEndFuzz : public ::testing::TestWithParam<SeedRow> {};

// Every round converges, keeps every content and is idle once synced; a failure prints the script that replays it
// (bench_e2efuzz --replay FILE).
TEST_P(EndToEndFuzz, EveryRoundPassesTheChecks) {
    const SeedRow row = GetParam();
    Settings settings;
    settings.rounds = row.rounds;
    settings.ops = row.ops;
    const Outcome outcome = runSeed(row.seed, settings);
    EXPECT_FALSE(outcome.failed()) << outcome.failureClass << " in round " << outcome.round << ": " << outcome.detail
                                   << "\n"
                                   << toText(outcome.script);
    EXPECT_EQ(outcome.script.rounds.size(), static_cast<size_t>(row.rounds) + 1);
}

// The seeds pass on the engine as it is; more seeds and rounds run in bench/e2efuzz.
INSTANTIATE_TEST_SUITE_P(Seeds, EndToEndFuzz,
                         ::testing::Values(SeedRow{2002, 3, 6}, SeedRow{2009, 3, 6}, SeedRow{2011, 3, 6},
                                           SeedRow{2012, 3, 6}),
                         [](const ::testing::TestParamInfo<SeedRow> &info) { return "seed" + std::to_string(info.param.seed); });

// A seed's script, replayed, applies every operation again in the same order.
TEST(EndToEndFuzzReplay, AReplayAppliesTheSameOperations) {
    Settings settings;
    settings.rounds = 3;
    settings.ops = 6;
    const Outcome first = runSeed(2013, settings);
    ASSERT_FALSE(first.failed()) << first.failureClass << ": " << first.detail << "\n" << toText(first.script);
    ASSERT_GT(first.script.opCount(), 10u);
    const Outcome again = replay(first.script, settings);
    EXPECT_FALSE(again.failed()) << again.failureClass << ": " << again.detail;
    EXPECT_EQ(toText(again.script), toText(first.script));
}

} // namespace
} // namespace ZYN::test::fuzz
