#pragma once

#include "libcommon/utility/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace ZYN {

// Free bytes of the folders that downloads write into, without a file-system query per download. A folder's volume
// is measured, and the bytes promised to downloads since then (anywhere: counting them on every volume errs on the
// safe side) are taken off that measure. The volume is measured again once the measure is older than `maxAge`, so
// space freed or used by others is seen by then, and whenever the estimate would leave less than twice the reserve
// after the write: a download is only ever refused on a fresh measure.
// Thread-safe: `_mutex` guards the measures and the promised total; the measuring function runs under it.
class FreeSpaceGauge {
    public:
        // Free bytes of the volume holding a folder, -1 when unknown.
        using Measure = std::function<int64_t(const SyncPath &folder)>;
        using Clock = std::function<std::chrono::steady_clock::time_point()>;

        static constexpr std::chrono::milliseconds maxAge{1000};

        explicit FreeSpaceGauge(Measure measure, Clock clock = &std::chrono::steady_clock::now);

        // The free bytes in `folder`'s volume as far as a write of `needed` bytes that must leave `reserve` free is
        // concerned; -1 when unknown (never remembered).
        [[nodiscard]] int64_t freeBytes(const SyncPath &folder, int64_t needed, int64_t reserve);
        // A fresh measure of `folder`'s volume, as after a failed write.
        [[nodiscard]] int64_t measuredFreeBytes(const SyncPath &folder);
        // Bytes about to be written: they count as used until the volumes are measured again.
        void promise(int64_t bytes);
        // Measures another way from now on; every measure taken so far is forgotten.
        void setMeasure(Measure measure);

    private:
        struct Reading {
                int64_t freeBytes = 0;
                int64_t promisedBefore = 0; // _promised when it was taken
                std::chrono::steady_clock::time_point takenAt;
        };

        [[nodiscard]] int64_t measure(const SyncPath &folder, std::chrono::steady_clock::time_point now);

        const Clock _clock;
        std::mutex _mutex; // guards _measure, _readings and _promised
        Measure _measure;
        std::unordered_map<SyncPath, Reading> _readings;
        int64_t _promised = 0; // every byte promised so far
};

} // namespace ZYN
