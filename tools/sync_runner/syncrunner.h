#pragma once

#include "runreport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>

namespace ZYN {

class SyncPal;

// Runs one configured sync through its SyncPal, in the runner's process. Owns the SyncPal; feeds the report
// from the sync's callbacks, which run on the sync's worker and job threads (the report locks itself; the item
// sink must be safe to call from any thread). start, the waits and stop run on the caller's thread, which also
// takes the stop signals (blocked in every thread by the caller).
class SyncRunner {
    public:
        using ItemSink = std::function<void(const std::string &line)>;

        SyncRunner(int syncDbId, RunReport &report, ItemSink itemSink);
        ~SyncRunner();
        SyncRunner(const SyncRunner &) = delete;
        SyncRunner &operator=(const SyncRunner &) = delete;

        // Builds the SyncPal from the settings rows and starts its sync loop.
        [[nodiscard]] bool start(std::string &error);

        // Waits until a whole cycle of the sync found nothing to do, after everything changed before the call had
        // reached the observers (Idle), the time-out passed (Timeout), a stop signal came or the sync stopped on
        // its own (Failed, with the reason).
        RunReport::Result waitUntilIdle(std::optional<std::chrono::seconds> timeout, const sigset_t &stopSignals,
                                        std::string &reason);
        // Waits for one of the stop signals while the sync runs; returns it. Returns 0 when the sync stops by
        // itself instead (a refused token, say), with the cause in words in reason. The service going out of reach
        // and coming back are each told once to notice, however often the sync retries in between.
        int watch(const sigset_t &stopSignals, const ItemSink &notice, std::string &reason);

        // Stops the sync loop and joins its threads; the sync database stays. Safe to call twice.
        void stop();

    private:
        // Whether the service is out of reach, as far as the watch has told.
        struct Reach {
                bool lost = false;
                size_t failuresSeen = 0;
                uint64_t quietMark = 0; // asked when the service was lost: a quiet cycle after it means it answers
                int64_t successesSeen = 0;
        };

        // Tells the start and the end of a time without the service.
        void followReach(Reach &reach, const ItemSink &notice);
        // As the server does: a loop paused for long (by a network failure, say) is resumed.
        void resumeLongPause();
        // Why the sync stopped by itself, for a person; empty while it runs.
        std::string stoppedByItself() const;

        int _syncDbId;
        RunReport &_report;
        ItemSink _itemSink;
        std::shared_ptr<SyncPal> _syncPal;
};

} // namespace ZYN
