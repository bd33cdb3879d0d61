#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZYN {

// Wakes one waiting thread, the sync loop, from any other: a worker that ended, an observer ready for a cycle,
// a pause or a stop. A notification is a flag that the next wait consumes, so one sent before the waiter
// waits is not lost; the waiter re-reads whatever it waits for after each wait. Shared by the loop and the
// workers it drives, so that a worker may outlive the loop. _mutex guards _notified; it is taken alone.
class WakeSignal {
    public:
        virtual ~WakeSignal() = default;

        void notify();
        // Waits until notified or until the timeout passed, and consumes the notification. True when notified.
        // Virtual for tests, which act at the moment the loop is about to wait.
        virtual bool waitFor(std::chrono::milliseconds timeout);

    private:
        std::mutex _mutex; // guards _notified
        std::condition_variable _condition;
        bool _notified = false;
};

} // namespace ZYN
