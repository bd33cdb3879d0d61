#pragma once

#include "catchuptickets.h"
#include "folderwatcherhost.h"

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ZYN {

// The platform-neutral frame of a folder watcher: owns the watch thread, the stop flag and the exit
// information of the last watch pass. A platform part runs the watch in startWatching and wakes it in
// stopWatching. Owned by its local observer, which calls start and stop from one thread; the watch thread
// reports to the host. The watcher must be stopped before it is destroyed.
class FolderWatcher {
    public:
        FolderWatcher(FolderWatcherHost *host, const SyncPath &folder);
        virtual ~FolderWatcher();
        FolderWatcher(const FolderWatcher &) = delete;
        FolderWatcher &operator=(const FolderWatcher &) = delete;

        void start();
        // Returns when the watch thread has ended.
        void stop();

        ExitInfo exitInfo() const;
        const SyncPath &folder() const { return _folder; }

        // Counts the watch passes whose watches were all in place; 0 while the first is being set up. A walk
        // that began before the count moved may have missed a change that no notification reported.
        uint64_t readyPasses() const { return _readyPasses; }

        // Catch-up: every change made before askCatchUp() returned has reached the host once caughtUp(ticket) is
        // true, drained from the queue of events or left to the walk that follows a new pass. Any thread.
        [[nodiscard]] uint64_t askCatchUp();
        bool caughtUp(uint64_t ticket) const { return _catchUp.caughtUp(ticket); }

    protected:
        // The body of the watch thread; returns only after a stop request.
        virtual void startWatching() = 0;
        // Runs on the thread that calls stop: wakes the watch thread so that it sees the stop flag.
        virtual void stopWatching() = 0;
        // Runs on the thread that asks for a catch-up: wakes the watch thread so that it serves it.
        virtual void wakeForCatchUp() = 0;

        bool stopAsked() const { return _stop; }
        void setExitInfo(const ExitInfo &exitInfo);
        void passReady() { ++_readyPasses; }

        log4cplus::Logger _logger;
        FolderWatcherHost *const _host; // not owned; outlives the watcher
        const SyncPath _folder;
        CatchUpTickets _catchUp; // served by the watch thread

    private:
        std::atomic<bool> _stop{false};
        std::atomic<uint64_t> _readyPasses{0};
        std::thread _thread;
        mutable std::mutex _exitInfoMutex; // guards _exitInfo
        ExitInfo _exitInfo{ExitCode::Ok};
};

} // namespace ZYN
