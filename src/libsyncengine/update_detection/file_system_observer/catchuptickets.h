#pragma once

#include <atomic>
#include <cstdint>

namespace ZYN {

// The bookkeeping of catch-up requests made to an observer or a watcher: a caller that has just changed something
// takes a ticket, and the thread that serves the requests reads `asked()` before a pass that sees everything made
// before it (a walk, a listing, a drain of the queued events), then passes that value to `done`. The ticket is
// served once `caughtUp` says so. Atomics only: any thread may ask, one thread serves.
class CatchUpTickets {
    public:
        [[nodiscard]] uint64_t ask() { return ++_asked; }
        uint64_t asked() const { return _asked.load(); }
        bool pending() const { return _done.load() < _asked.load(); }
        bool caughtUp(uint64_t ticket) const { return _done.load() >= ticket; }
        // Every ticket up to `covering` is served; a late pass never moves the count back.
        void done(uint64_t covering) {
            uint64_t current = _done.load();
            while (current < covering && !_done.compare_exchange_weak(current, covering)) {}
        }

    private:
        std::atomic<uint64_t> _asked{0};
        std::atomic<uint64_t> _done{0};
};

} // namespace ZYN
