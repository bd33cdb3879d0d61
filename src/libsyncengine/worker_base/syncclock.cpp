/*
 * Supplies the machine's steady and system clocks through SyncClock; system() creates one
 * MachineClock on first call and returns that same shared instance to every caller.
 */
#include "libsyncengine/worker_base/syncclock.h"

namespace ZYN {

namespace {

class MachineClock : public SyncClock {
    public:
        std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
        std::chrono::system_clock::time_point systemNow() const override { return std::chrono::system_clock::now(); }
};

} // namespace

std::shared_ptr<SyncClock> SyncClock::system() {
    static const auto clock = std::make_shared<MachineClock>();
    return clock;
}

} // namespace ZYN
