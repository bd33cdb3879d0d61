#pragma once

#include <cstdint>

namespace ZYN {

// Rate and remaining time of one counter, as an amount per estimate update.
struct ProgressEstimate {
        int64_t rate = 0;
        int64_t remainingTime = 0; // milliseconds, counting the rate as an amount per second
};

// One counter (items or bytes) with a smoothed rate. A plain value; its owner locks.
class Progress {
    public:
        void setTotal(int64_t total) { _total = total; }
        // Never above the total.
        void setCompleted(int64_t completed);
        // One smoothing step: the first takes the raw delta, later ones weigh the old rate more, towards 0.9.
        void update();
        ProgressEstimate estimates() const;

        double rate() const { return _rate; }
        int64_t completed() const { return _completed; }
        int64_t total() const { return _total; }

    private:
        double _rate = 0;
        int64_t _lastCompleted = 0;
        double _warmup = 1.0;
        int64_t _completed = 0;
        int64_t _total = 0;
};

} // namespace ZYN
