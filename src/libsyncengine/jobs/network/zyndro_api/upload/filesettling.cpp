#include "filesettling.h"

#include <algorithm>

namespace ZYN {

FileSettling::FileSettling(Clock::time_point now, const Look &first, std::chrono::nanoseconds sinceChange,
                           std::chrono::nanoseconds quietPeriod, std::chrono::nanoseconds cap) :
    _firstLook(now), _last(first), _quietPeriod(quietPeriod), _cap(cap) {
    // A date ahead of the clock says nothing of when the file was written: it waits one whole period.
    const auto age = sinceChange < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0) : std::min(sinceChange, quietPeriod);
    _lastChange = now - std::chrono::duration_cast<Clock::duration>(age);
}

void FileSettling::observe(Clock::time_point now, const Look &look) {
    if (look == _last) return;
    _last = look;
    _lastChange = now;
}

} // namespace ZYN
