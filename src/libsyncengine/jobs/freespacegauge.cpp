/*
 * Keeps one reading per folder, together with the promised total at the time it was taken, so that
 * an estimate is the reading less what was promised since. A reading that is too old, or an
 * estimate too close to the reserve, is replaced by a fresh measure.
 */
#include "freespacegauge.h"

namespace ZYN {

namespace {
// Readings of folders no longer written to are dropped once there are this many.
constexpr size_t readingsBeforePruning = 64;
} // namespace

FreeSpaceGauge::FreeSpaceGauge(Measure measure, Clock clock) : _clock(std::move(clock)), _measure(std::move(measure)) {}

int64_t FreeSpaceGauge::freeBytes(const SyncPath &folder, int64_t needed, int64_t reserve) {
    const std::scoped_lock lock(_mutex);
    const auto now = _clock();
    const auto found = _readings.find(folder);
    if (found == _readings.end() || now - found->second.takenAt >= maxAge) return measure(folder, now);
    // Example: a reading of 10000 taken when 500 were promised, with 2500 promised now, gives an
    // estimate of 8000. For needed 3000 and reserve 2000, the 5000 left is not below 4000, so 8000
    // is returned.
    const int64_t estimate = found->second.freeBytes - (_promised - found->second.promisedBefore);
    // Near the reserve the answer decides: it comes from the disk, not from the estimate.
    if (estimate - needed < 2 * reserve) return measure(folder, now);
    return estimate;
}

int64_t FreeSpaceGauge::measuredFreeBytes(const SyncPath &folder) {
    const std::scoped_lock lock(_mutex);
    return measure(folder, _clock());
}

void FreeSpaceGauge::promise(int64_t bytes) {
    if (bytes <= 0) return;
    const std::scoped_lock lock(_mutex);
    _promised += bytes;
}

void FreeSpaceGauge::setMeasure(Measure measure) {
    const std::scoped_lock lock(_mutex);
    _measure = std::move(measure);
    _readings.clear();
}

int64_t FreeSpaceGauge::measure(const SyncPath &folder, std::chrono::steady_clock::time_point now) {
    const int64_t freeBytes = _measure(folder);
    // A failed measure drops the folder's reading, so its next look-up measures again.
    if (freeBytes < 0) {
        _readings.erase(folder);
        return freeBytes;
    }
    if (_readings.size() >= readingsBeforePruning) {
        std::erase_if(_readings, [now](const auto &entry) { return now - entry.second.takenAt >= maxAge; });
    }
    _readings.insert_or_assign(folder, Reading{freeBytes, _promised, now});
    return freeBytes;
}

} // namespace ZYN
