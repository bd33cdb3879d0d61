#include "libsyncengine/jobs/freespacegauge.h"

#include <gtest/gtest.h>

#include <map>

namespace ZYN::test {

namespace {

using std::chrono::steady_clock;

constexpr int64_t reserve = 1'000;

// A gauge over volumes whose free space the test sets, on a clock the test moves.
class FreeSpaceGaugeTest : public ::testing::Test {
    protected:
        FreeSpaceGaugeTest() :
            _gauge([this](const SyncPath &folder) { return _disk.contains(folder) ? _disk[folder] : int64_t{-1}; },
                   [this] { return _now; }) {}

        void pass(std::chrono::milliseconds span) { _now += span; }

        std::map<SyncPath, int64_t> _disk{{"/a", 100 * reserve}, {"/b", 100 * reserve}};
        steady_clock::time_point _now{};
        FreeSpaceGauge _gauge;
};

TEST_F(FreeSpaceGaugeTest, PromisedBytesCountOnEveryVolumeUntilItIsMeasuredAgain) {
    ASSERT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve);
    ASSERT_EQ(_gauge.freeBytes("/b", 10, reserve), 100 * reserve);
    _gauge.promise(30 * reserve);
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 70 * reserve);
    EXPECT_EQ(_gauge.freeBytes("/b", 10, reserve), 70 * reserve);

    pass(FreeSpaceGauge::maxAge); // the promised bytes are on the disk by then, or were never written
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve);
    _gauge.promise(5 * reserve);
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 95 * reserve);
}

TEST_F(FreeSpaceGaugeTest, SpaceUsedOrFreedByOthersIsSeenAfterTheInterval) {
    ASSERT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve);
    for (const int64_t others : {40 * reserve, 90 * reserve, 3 * reserve}) {
        _disk["/a"] = others;
        pass(FreeSpaceGauge::maxAge);
        EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), others);
    }
}

// Near the reserve the estimate never answers: neither a promise that was not written nor space that others took
// in the meantime decides.
TEST_F(FreeSpaceGaugeTest, NearTheReserveTheDiskAnswers) {
    ASSERT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve);
    _gauge.promise(98 * reserve);
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve) << "the promise was never written";

    _disk["/a"] = reserve + 5; // filled by others
    EXPECT_EQ(_gauge.freeBytes("/a", 98 * reserve + 1, reserve), reserve + 5);
    _disk["/a"] = 50 * reserve; // freed by others: not held back by the low reading
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 50 * reserve);
}

TEST_F(FreeSpaceGaugeTest, AnUnknownVolumeIsAskedAgainEachTime) {
    EXPECT_EQ(_gauge.freeBytes("/c", 10, reserve), -1);
    _disk["/c"] = 100 * reserve; // mounted now
    EXPECT_EQ(_gauge.freeBytes("/c", 10, reserve), 100 * reserve);
}

TEST_F(FreeSpaceGaugeTest, AnotherMeasureForgetsEveryReading) {
    ASSERT_EQ(_gauge.freeBytes("/a", 10, reserve), 100 * reserve);
    _gauge.setMeasure([](const SyncPath &) { return int64_t{7 * reserve}; });
    EXPECT_EQ(_gauge.freeBytes("/a", 10, reserve), 7 * reserve);
    EXPECT_EQ(_gauge.measuredFreeBytes("/b"), 7 * reserve);
}

} // namespace
} // namespace ZYN::test
