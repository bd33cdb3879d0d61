/*
 * Tests FileSettling, which decides when a file that may still be written can be taken: after a
 * quiet period with no change, or at a cap counted from the start whatever happens. The
 * parameterized test replays each case's looks in time order. A look at a change time grows the
 * file by one byte, and a look at a wait time must not allow the file to go. The file must then be
 * allowed exactly at the case's goes time and not a millisecond before. A second test checks that
 * only a look differing from the last one restarts the quiet period, whichever of its four fields
 * differs.
 */
#include "libsyncengine/jobs/network/zyndro_api/upload/filesettling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

// A 2-second quiet period and a 10-second cap, shared by all cases.
constexpr auto quiet = 2s;
constexpr auto cap = 10s;

struct SettlingCase {
        const char *name;
        std::chrono::nanoseconds sinceChange;           // by the file's own dates, at the first look
        std::vector<std::chrono::milliseconds> changes; // when the file is seen changed
        std::vector<std::chrono::milliseconds> waits;   // looks at which it may not go yet
        std::chrono::milliseconds goes;                 // the first look at which it may
};

void PrintTo(const SettlingCase &c, std::ostream *out) {
    *out << c.name;
}

class FileSettlingTest : public ::testing::TestWithParam<SettlingCase> {};

TEST_P(FileSettlingTest, GoesAfterAQuietPeriodOrAtTheCap) {
    const SettlingCase &c = GetParam();
    const auto start = FileSettling::Clock::time_point() + 1h;
    FileSettling::Look look{10, 1, 1, 7};
    FileSettling settling(start, look, c.sinceChange, quiet, cap);
    // Every look in time order: the changes, the waits and the one at which it goes.
    std::vector<std::pair<std::chrono::milliseconds, bool>> looks;
    for (const auto at : c.changes) looks.emplace_back(at, true);
    for (const auto at : c.waits) looks.emplace_back(at, false);
    // Pairs sort by time first, so changes and waits interleave as they would happen.
    std::sort(looks.begin(), looks.end());
    for (const auto &[at, changed] : looks) {
        // A changed look differs from the previous one only in size, which is enough to count as a
        // change.
        if (changed) ++look.size;
        // Every look is observed, the unchanged ones too, so the test also shows an unchanged look
        // does not restart the wait.
        settling.observe(start + at, look);
        if (!changed) EXPECT_FALSE(settling.mayGo(start + at)) << "at " << at.count() << " ms";
    }
    // Pins the exact instant: allowed at goes, refused one millisecond earlier.
    EXPECT_TRUE(settling.mayGo(start + c.goes)) << "at " << c.goes.count() << " ms";
    EXPECT_FALSE(settling.mayGo(start + c.goes - 1ms)) << "just before " << c.goes.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
        Cases, FileSettlingTest,
        ::testing::Values(SettlingCase{"WrittenToLongAgo", 1h, {}, {}, 0ms},
                          SettlingCase{"JustWritten", 0s, {}, {1999ms}, 2000ms},
                          SettlingCase{"WrittenASecondAgo", 1s, {}, {999ms}, 1000ms},
                          SettlingCase{"DatedAheadOfTheClock", -1h, {}, {1999ms}, 2000ms},
                          SettlingCase{
                                  "EachChangeRestartsTheQuietPeriod", 0s, {1500ms, 3000ms}, {1999ms, 3500ms, 4999ms}, 5000ms},
                          SettlingCase{"ChangingWithoutAPauseGoesAtTheCap",
                                       0s,
                                       {1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s, 9s, 9500ms},
                                       {1500ms, 5500ms, 9999ms},
                                       10s}),
        [](const ::testing::TestParamInfo<SettlingCase> &info) { return std::string(info.param.name); });

TEST(FileSettlingTest, OnlyAChangedLookCounts) {
    const auto start = FileSettling::Clock::time_point() + 1h;
    const FileSettling::Look look{10, 1, 1, 7};
    // With an hour-long cap only the quiet period matters. Observing the same look at 1 s does not
    // restart it, so the file may go at 2 s.
    FileSettling settling(start, look, 0s, quiet, 1h);
    settling.observe(start + 1s, look);
    EXPECT_TRUE(settling.mayGo(start + quiet));
    // Each look differs from the last in one more field. Observing it at 10 s restarts the quiet
    // period, so 11.999 s is refused, and the look becomes lastLook.
    for (const auto &changed : {FileSettling::Look{11, 1, 1, 7}, FileSettling::Look{11, 2, 1, 7}, FileSettling::Look{11, 2, 2, 7},
                                FileSettling::Look{11, 2, 2, 8}}) {
        const auto at = start + 10s;
        settling.observe(at, changed);
        EXPECT_FALSE(settling.mayGo(at + quiet - 1ms));
        EXPECT_EQ(settling.lastLook(), changed);
    }
}

} // namespace
} // namespace ZYN::test
