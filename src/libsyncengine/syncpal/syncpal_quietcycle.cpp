// SyncPal: the quiet-cycle signal, which tells a caller that the sync has nothing left to do with the changes made
// before its call.
#include "libsyncengine/syncpal/syncpal.h"

#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"

#include <malloc.h>

namespace ZYN {

// A cycle counts only when it froze snapshots that hold every change made before the mark: both observers had
// served the catch-up requests taken for it. A cycle that did something makes changes of its own, which the
// observers must report before a later cycle can tell that nothing is left: the requests are taken again.
uint64_t SyncPal::askQuietCycle() {
    const std::scoped_lock lock(_quietMutex);
    const uint64_t mark = ++_quiet.asked;
    renewQuietTickets();
    return mark;
}

bool SyncPal::waitQuietCycle(uint64_t mark, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(_quietMutex);
    _quietCondition.wait_until(lock, deadline, [this, mark] { return _quiet.reached >= mark || _quiet.stopped; });
    return _quiet.reached >= mark;
}

// A quiet cycle is due once the observers have caught up: the loop runs one even when no snapshot changed.
bool SyncPal::restartAsked() const {
    if (restartRequested()) return true;
    const std::scoped_lock lock(_quietMutex);
    return !_quiet.stopped && _quiet.reached < _quiet.asked && quietTicketsCaughtUp();
}

void SyncPal::quietCycleBegins() {
    const std::scoped_lock lock(_quietMutex);
    const bool pending = _quiet.reached < _quiet.asked;
    // The cycle before ended early (restarted, stopped half-way) and may have changed something.
    if (_quiet.cycleOpen && pending) renewQuietTickets();
    _quiet.cycleOpen = true;
    _quiet.cycleCovers = pending && quietTicketsCaughtUp() ? _quiet.asked : 0;
}

void SyncPal::cycleEnded(bool foundWork) {
    // A busy cycle, and the first listings, leave freed memory in the allocator's arenas (listings, trees, job
    // buffers): the first idle cycle after them gives it back to the system.
    if (foundWork) {
        _freedMemoryHeld = true;
    } else if (_freedMemoryHeld) {
        _freedMemoryHeld = false;
        (void)malloc_trim(0); // whether any memory was released does not matter
    }
    const std::scoped_lock lock(_quietMutex);
    _quiet.cycleOpen = false;
    // A restart asked during the cycle means that someone saw more to do.
    if (!foundWork && !restartRequested() && _quiet.cycleCovers > _quiet.reached) {
        _quiet.reached = _quiet.cycleCovers;
        _quietCondition.notify_all();
    } else if (foundWork && _quiet.reached < _quiet.asked) {
        renewQuietTickets();
    }
    _quiet.cycleCovers = 0;
}

void SyncPal::quietCycleObservers(const std::shared_ptr<FileSystemObserverWorker> &local,
                                  const std::shared_ptr<FileSystemObserverWorker> &remote) {
    const std::scoped_lock lock(_quietMutex);
    _quiet.observers = {local, remote};
    _quiet.stopped = !local || !remote;
    _quiet.cycleOpen = false;
    _quiet.cycleCovers = 0;
    _quiet.tickets = {0, 0};
    if (!_quiet.stopped && _quiet.reached < _quiet.asked) renewQuietTickets();
    _quietCondition.notify_all();
}

void SyncPal::renewQuietTickets() {
    for (size_t side = 0; side < _quiet.observers.size(); ++side)
        _quiet.tickets[side] = _quiet.observers[side] ? _quiet.observers[side]->askCatchUp() : 0;
}

bool SyncPal::quietTicketsCaughtUp() const {
    for (size_t side = 0; side < _quiet.observers.size(); ++side)
        if (!_quiet.observers[side] || !_quiet.observers[side]->caughtUp(_quiet.tickets[side])) return false;
    return true;
}

} // namespace ZYN
