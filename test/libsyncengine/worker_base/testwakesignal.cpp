#include "libsyncengine/worker_base/wakesignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

// The waits below end at once when the signal works; a lost notification shows as a wait that times out.
TEST(WakeSignalTest, ANotificationSentBeforeTheWaitIsKeptForIt) {
    WakeSignal signal;
    signal.notify();
    signal.notify(); // two before one wait wake it once
    EXPECT_TRUE(signal.waitFor(20s));
    EXPECT_FALSE(signal.waitFor(0ms)); // consumed
}

TEST(WakeSignalTest, ANotificationFromAnotherThreadEndsTheWait) {
    WakeSignal signal;
    std::thread notifier([&] { signal.notify(); });
    EXPECT_TRUE(signal.waitFor(20s));
    notifier.join();
}

} // namespace
} // namespace ZYN::test
