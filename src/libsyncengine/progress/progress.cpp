/*
 * Keeps a counter's completed amount within its total and turns the change between update() calls
 * into an exponentially smoothed rate, from which the remaining time follows.
 */
#include "libsyncengine/progress/progress.h"

#include <algorithm>

namespace ZYN {

void Progress::setCompleted(int64_t completed) {
    _completed = std::min(completed, _total);
    _lastCompleted = std::min(_lastCompleted, _completed);
}

void Progress::update() {
    const double s0 = _warmup;
    _warmup = s0 * 0.7;
    // The old rate's weight runs 0, 0.27, 0.459 and so on towards 0.9.
    const double s = (1 - s0) * 0.9;
    const auto delta = static_cast<double>(_completed - _lastCompleted);
    _lastCompleted = _completed;
    _rate = delta * (1 - s) + s * _rate;
}

ProgressEstimate Progress::estimates() const {
    ProgressEstimate result;
    result.rate = static_cast<int64_t>(_rate);
    if (_rate != 0) result.remainingTime = static_cast<int64_t>(static_cast<double>(_total - _completed) / _rate * 1000);
    return result;
}

} // namespace ZYN
