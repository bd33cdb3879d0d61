/*
 * A SyncClock for tests: both readings come from one atomic nanosecond count that only advance()
 * moves, so time stands still between steps.
 */
#pragma once

#include "libsyncengine/worker_base/syncclock.h"

#include <atomic>

namespace ZYN::test {

// A clock that moves only when a test advances it; both readings move together.
class ManualClock : public SyncClock {
    public:
        std::chrono::steady_clock::time_point steadyNow() const override {
            // The count starts at 24 hours, so subtracting up to a day from now stays at or after
            // the steady clock's epoch.
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(_elapsed.load()));
        }
        std::chrono::system_clock::time_point systemNow() const override {
            // A fixed base of 1,700,000,000 s plus the same count: advance(1s) moves both readings
            // by one second.
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(_elapsed.load()));
        }
        void advance(std::chrono::nanoseconds by) { _elapsed += by.count(); }

    private:
        std::atomic<int64_t> _elapsed{std::chrono::nanoseconds(std::chrono::hours(24)).count()};
};

} // namespace ZYN::test
