#include "syncrunner.h"

#include "runnermessages.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "version.h"

#include <ctime>

namespace ZYN {

namespace {

// How often the wait for a quiet cycle looks at the signals, the time-out and the sync's status.
constexpr auto lookInterval = std::chrono::milliseconds(50);
// As the server does: a loop paused (by a network failure, say) this long is resumed.
constexpr auto pausedResumeDelay = std::chrono::seconds(60);

// A stop signal that came within the interval, or 0.
int waitForSignal(const sigset_t &signals, std::chrono::milliseconds interval) {
    const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(interval).count())};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    return signal > 0 ? signal : 0;
}

} // namespace

SyncRunner::SyncRunner(int syncDbId, RunReport &report, ItemSink itemSink) :
    _syncDbId(syncDbId), _report(report), _itemSink(std::move(itemSink)) {}

SyncRunner::~SyncRunner() {
    stop();
}

bool SyncRunner::start(std::string &error) {
    ExitInfo result;
    _syncPal = SyncPal::create(ParmsDb::instance(), std::make_shared<VfsOff>(), _syncDbId, ZYNDRO_VERSION_STR, result);
    if (!_syncPal) {
        error = "cannot set the sync up: " + RunnerMessages::describe(result);
        return false;
    }
    _syncPal->_addErrorCallback = [this](const Error &error) {
        _report.addError(error);
        if (_itemSink) _itemSink(RunnerMessages::watchLine(error));
    };
    _syncPal->_addCompletedItemCallback = [this](int, const SyncFileItem &item, bool) {
        const auto line = _report.addItem(item);
        if (line && _itemSink) _itemSink(*line);
    };
    // This run's first whole cycle decides; a flag left by an earlier run must not.
    _syncPal->setSyncHasFullyCompleted(false);
    _syncPal->start();
    if (!_syncPal->isRunning()) {
        error = "the sync did not start (status " + toString(_syncPal->status()) + "); see the log";
        return false;
    }
    return true;
}

void SyncRunner::resumeLongPause() {
    if ((_syncPal->isPaused() || _syncPal->pauseAsked()) &&
        std::chrono::steady_clock::now() - _syncPal->pauseTime() > pausedResumeDelay) {
        LOG_INFO(Log::mainLogger(), "Resuming the sync after a long pause");
        _syncPal->unpause();
    }
}

RunReport::Result SyncRunner::waitUntilIdle(std::optional<std::chrono::seconds> timeout, const sigset_t &stopSignals,
                                            std::string &reason) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t mark = _syncPal->askQuietCycle();
    while (true) {
        if (const int signal = waitForSignal(stopSignals, std::chrono::milliseconds(0))) {
            reason = std::string("stopped by ") + strsignal(signal) + " before the sync was idle";
            return RunReport::Result::Failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (timeout && now - start > *timeout) {
            reason = "not idle after " + std::to_string(timeout->count()) + " s";
            return RunReport::Result::Timeout;
        }
        const SyncStatus status = _syncPal->status();
        if (status == SyncStatus::Stopped || status == SyncStatus::Error) {
            const auto message = _report.stopMessage();
            reason = message ? *message
                             : "the sync stopped on its own (status " + toString(status) + "); see the errors and the log";
            return RunReport::Result::Failed;
        }
        resumeLongPause();
        if (_syncPal->waitQuietCycle(mark, now + lookInterval)) return RunReport::Result::Idle;
    }
}

int SyncRunner::watch(const sigset_t &stopSignals, const ItemSink &notice, std::string &reason) {
    Reach reach;
    while (true) {
        if (const int signal = waitForSignal(stopSignals, std::chrono::milliseconds(500))) return signal;
        // A sync that ended by itself never resumes: watching on would hide that nothing syncs any more.
        reason = stoppedByItself();
        if (!reason.empty()) return 0;
        followReach(reach, notice);
        resumeLongPause();
    }
}

void SyncRunner::followReach(Reach &reach, const ItemSink &notice) {
    const size_t failures = _report.serviceFailureCount();
    if (!reach.lost) {
        if (failures > reach.failuresSeen) {
            reach.lost = true;
            reach.quietMark = _syncPal->askQuietCycle();
            reach.successesSeen = _report.successCount();
            if (notice) notice("the service cannot be reached; the sync waits and tries again");
        }
        reach.failuresSeen = failures;
        return;
    }
    reach.failuresSeen = failures;
    // Only an answer of the service ends the wait: a completed item, or a whole cycle whose listing it served.
    if (_report.successCount() == reach.successesSeen && !_syncPal->waitQuietCycle(reach.quietMark, {})) return;
    reach.lost = false;
    if (notice) notice("the service answers again; the sync goes on");
}

std::string SyncRunner::stoppedByItself() const {
    // Only the end of the sync loop counts: a paused loop (the network is down, say) comes back by itself.
    if (_syncPal->isRunning()) return {};
    // The report's own words for a gone remote folder come first, as in the until-idle mode.
    auto cause = _report.stopMessage();
    if (!cause) cause = RunnerMessages::stopCause(_report.errors());
    return "the sync stopped: " + (cause ? *cause : "an error it cannot recover from; see the errors in the log");
}

void SyncRunner::stop() {
    if (!_syncPal) return;
    _syncPal->stop(SyncPal::PauseCaller::Internal, SyncPal::DbBehaviorAfterStop::KeepDb);
    _syncPal.reset();
}

} // namespace ZYN
