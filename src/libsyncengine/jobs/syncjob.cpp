/*
 * Turns a job's raw progress into throttled percentage notifications for the callback the caller
 * set. A derived job sets the expected total first, which also resets progress to 0, and then
 * reports progress as it goes.
 */
#include "syncjob.h"

#include "libcommonserver/log/log.h"

#include <cmath>

namespace ZYN {

void SyncJob::setExpectedFinishProgress(int64_t value) {
    _expectedFinishProgress = value;
    setProgress(0);
}

void SyncJob::setProgress(int64_t newProgress) {
    _progress = newProgress;
    if (!_progressSizeCallback) return;

    // -2 means no total was set: it is logged once and turned into -1, which from then on reports
    // 100 on each call.
    if (_expectedFinishProgress == -2) {
        LOG_DEBUG(_logger, "Could not calculate progress percentage as _expectedFinishProgress is not set by the derived "
                           "class (but _progressSizeCallback is set by the caller).");
        _expectedFinishProgress = -1;
        _progressSizeCallback(jobId(), 100);
        return;
    }
    if (_expectedFinishProgress == -1) {
        _progressSizeCallback(jobId(), 100);
        return;
    }

    // One percent of the total, truncated: for 250 bytes the step is 2, so progress must pass the
    // last notified value by more than 2.
    const auto step = static_cast<int64_t>(static_cast<double>(_expectedFinishProgress) / 100.0);
    const auto now = std::chrono::steady_clock::now();
    // At most one notification a second, after more than one percent, and never for the end.
    if (_progress <= _lastProgress + step || _progress >= _expectedFinishProgress ||
        now <= _lastProgressTime + std::chrono::seconds(1))
        return;
    _lastProgress = _progress;
    _lastProgressTime = now;
    // E.g. 1234 of 5000 gives 0.2468, notified as 25.
    const float ratio = static_cast<float>(_progress) / static_cast<float>(_expectedFinishProgress);
    _progressSizeCallback(jobId(), static_cast<int>(std::lround(ratio * 100.0f)));
}

} // namespace ZYN
