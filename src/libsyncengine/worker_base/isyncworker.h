#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/log/log.h"
#include "syncworkerhost.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

// Log lines of the objects that work for one sync begin with "*<sync db id>* "; usable in any class with syncDbId().
#define LOG_SYNCPAL_DEBUG(logger, message) LOG_DEBUG(logger, "*" << syncDbId() << "* " << message)
#define LOG_SYNCPAL_INFO(logger, message) LOG_INFO(logger, "*" << syncDbId() << "* " << message)
#define LOG_SYNCPAL_WARN(logger, message) LOG_WARN(logger, "*" << syncDbId() << "* " << message)
#define LOG_SYNCPAL_ERROR(logger, message) LOG_ERROR(logger, "*" << syncDbId() << "* " << message)
#define LOGW_SYNCPAL_DEBUG(logger, message) LOGW_DEBUG(logger, L"*" << syncDbId() << L"* " << message)
#define LOGW_SYNCPAL_INFO(logger, message) LOGW_INFO(logger, L"*" << syncDbId() << L"* " << message)
#define LOGW_SYNCPAL_WARN(logger, message) LOGW_WARN(logger, L"*" << syncDbId() << L"* " << message)
#define LOGW_SYNCPAL_ERROR(logger, message) LOGW_ERROR(logger, L"*" << syncDbId() << L"* " << message)

namespace ZYN {

class WakeSignal;

// Base of every thread that works for one sync. A worker owns one thread, which runs execute(); whoever started it
// (the sync loop, or the orchestrator for the sync loop) stops it, joins it with waitForExit() and reads its exit code
// and cause, then decides; a worker never restarts itself. start(), stop() and waitForExit() are called by one
// controlling thread at a time. No lock: the flags, code and cause are atomics, written by one thread and read by
// others; setDone() clears the flags before it stores the code, so a reader may still see Unknown for an instant.
// The end of a run is also told through the wake signal the controller gave, after the code is stored;
// _wakeSignalMutex guards that pointer and is taken alone.
// A subclass whose execute() reads its own members stops and joins in its own destructor: by the time the base
// destructor runs, those members are gone.
class ISyncWorker {
    public:
        ISyncWorker(std::shared_ptr<SyncWorkerHost> syncPal, const std::string &name, const std::string &shortName,
                    std::chrono::seconds startDelay = std::chrono::seconds(0), bool standalone = false);
        // Stops a running worker and joins its thread. Must not run on the worker's own thread.
        virtual ~ISyncWorker();

        ISyncWorker(const ISyncWorker &) = delete;
        ISyncWorker &operator=(const ISyncWorker &) = delete;

        // Starts a run on a new thread and returns at once; a running worker is left alone. The previous run's thread
        // must have been joined.
        virtual void start();
        // Asks the current run to end; does not wait.
        virtual void stop();
        // Called by start() on the caller's thread: clears the stop request, the exit code and the exit cause.
        virtual void init();
        // Joins the thread of the current or last run, if it can still be joined.
        void waitForExit();
        // The controller's signal, notified at the end of every later run (and by observers when they become ready
        // for a cycle); null for none. Set before start(), by the controlling thread.
        void setWakeSignal(std::shared_ptr<WakeSignal> signal);

        bool isRunning() const { return _isRunning.load(); }
        bool stopAsked() const { return _stopAsked.load(); }
        // Meaningful once isRunning() is false; Unknown while a run is under way.
        ExitCode exitCode() const { return _exitCode.load(); }
        ExitCause exitCause() const { return _exitCause.load(); }
        std::string name() const { return _name; }
        std::string shortName() const { return _shortName; }
        int syncDbId() const;

    protected:
        // The subclass's work, on the worker's thread. Polls stopAsked() at its own pace and ends with setDone() on
        // every path.
        virtual void execute() = 0;

        // Reports the end of a run: a log line, and for any code but Ok one error record through the host; Unknown
        // also sends a crash-report message.
        void setDone(ExitCode code);
        void setExitCause(ExitCause cause) { _exitCause.store(cause); }
        // Wakes the controller, which then reads this worker's flags again; safe from any thread.
        void notifyController();
        // The start delay in one-second steps; ends early, with interrupted set, when a stop is asked.
        void waitForStartDelay(bool &interrupted);

        log4cplus::Logger _logger;
        std::shared_ptr<SyncWorkerHost> _syncPal; // null for a standalone worker
        const bool _standalone;

    private:
        const std::string _name;
        const std::string _shortName;
        const std::chrono::seconds _startDelay;
        std::unique_ptr<std::thread> _thread;
        std::atomic<bool> _stopAsked{false};
        std::atomic<bool> _isRunning{false};
        std::atomic<ExitCode> _exitCode{ExitCode::Unknown};
        std::atomic<ExitCause> _exitCause{ExitCause::Unknown};
        std::mutex _wakeSignalMutex; // guards _wakeSignal
        std::shared_ptr<WakeSignal> _wakeSignal;
};

// "Name(number)", the form of exit codes and causes in worker logs.
std::ostream &operator<<(std::ostream &stream, ExitCode code);
std::ostream &operator<<(std::ostream &stream, ExitCause cause);

} // namespace ZYN
