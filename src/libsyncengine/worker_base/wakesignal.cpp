/*
 * notify() sets the flag under the lock and wakes every waiter after releasing it; waitFor() waits
 * on the flag and clears it whether it woke or timed out.
 */
#include "libsyncengine/worker_base/wakesignal.h"

namespace ZYN {

void WakeSignal::notify() {
    {
        const std::scoped_lock lock(_mutex);
        _notified = true;
    }
    _condition.notify_all();
}

bool WakeSignal::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    const bool notified = _condition.wait_for(lock, timeout, [this] { return _notified; });
    _notified = false;
    return notified;
}

} // namespace ZYN
