#pragma once

#include <chrono>
#include <memory>

namespace ZYN {

// The one time source of a sync's loop, blacklist and progress estimates, so that hours and back-offs can
// be driven by a test. Implementations are called from any thread and must be thread-safe.
class SyncClock {
    public:
        virtual ~SyncClock() = default;

        virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
        virtual std::chrono::system_clock::time_point systemNow() const = 0;

        // The machine's clocks.
        static std::shared_ptr<SyncClock> system();
};

} // namespace ZYN
