#pragma once

#include <chrono>
#include <cstdint>

namespace ZYN {

// When a file that may still be being written is whole enough to send. It counts as whole once its status (size,
// dates, identity) has stayed the same for a quiet period; each change starts the period again. A file written
// without a pause goes anyway once `cap` has passed since the first look, so that it still reaches the drive every
// few minutes. Only arithmetic on the looks and times it is given: the caller looks at the file and waits.
// Used by one job on one thread; no lock.
class FileSettling {
    public:
        using Clock = std::chrono::steady_clock;
        // What tells a change of a file.
        struct Look {
                int64_t size = 0;
                int64_t modtimeNs = 0;
                int64_t changeTimeNs = 0;
                uint64_t inode = 0;
                bool operator==(const Look &) const = default;
        };

        static constexpr std::chrono::milliseconds defaultQuietPeriod{2000};
        static constexpr std::chrono::minutes defaultCap{3};

        // `sinceChange`: how long ago the file last changed by its own dates (negative for a date ahead of the clock).
        FileSettling(Clock::time_point now, const Look &first, std::chrono::nanoseconds sinceChange,
                     std::chrono::nanoseconds quietPeriod = defaultQuietPeriod, std::chrono::nanoseconds cap = defaultCap);

        // Takes a new look at the file.
        void observe(Clock::time_point now, const Look &look);
        // Whether the file may be sent now.
        bool mayGo(Clock::time_point now) const { return whole(now) || capped(now); }
        bool whole(Clock::time_point now) const { return now - _lastChange >= _quietPeriod; }
        // The cap has passed: the file goes as it is, even while it changes.
        bool capped(Clock::time_point now) const { return now - _firstLook >= _cap; }
        const Look &lastLook() const { return _last; }

    private:
        Clock::time_point _firstLook;
        Clock::time_point _lastChange;
        Look _last;
        std::chrono::nanoseconds _quietPeriod;
        std::chrono::nanoseconds _cap;
};

} // namespace ZYN
