#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ZYN {

class JobManager;

// One unit of background work that runs once, in its caller's thread (runSynchronously) or on a pool
// thread of a JobManager, and keeps its result as an ExitInfo.
// Ownership: always held by shared pointers; a manager holds one from queueing until the main callback ran.
// Callbacks: both run on the thread that ran the job, additional callback first; a job that no manager
// queued runs neither. No time-out of its own: the jobs that wait on something bound their waits.
// Abort may come from any thread: it only sets a flag here, jobs that can interrupt their work override
// it. A job that is aborted before it starts never runs (its manager drops it, OperationCanceled).
class AbstractJob : public Poco::Runnable {
    public:
        using Callback = std::function<void(int64_t)>;

        AbstractJob();
        ~AbstractJob() override;
        AbstractJob(const AbstractJob &) = delete;
        AbstractJob &operator=(const AbstractJob &) = delete;

        // Runs the job in the calling thread (callbacks included) and returns its result.
        [[nodiscard]] ExitInfo runSynchronously();
        void run() final;
        virtual void abort();
        // The job's preconditions; each job's own runJob asks it first.
        [[nodiscard]] virtual ExitInfo canRun() { return ExitInfo(ExitCode::Ok); }

        int64_t jobId() const { return _jobId; }
        ExitInfo exitInfo() const;
        bool isAborted() const { return _isAborted; }
        bool isRunning() const { return _isRunning; }
        bool isExtendedLog() const { return _isExtendedLog; }
        Poco::Thread::Priority priority() const { return _priority; }
        void setPriority(Poco::Thread::Priority priority) { _priority = priority; }

        void setMainCallback(const Callback &callback);
        void setAdditionalCallback(const Callback &callback);

    protected:
        [[nodiscard]] virtual ExitInfo runJob() = 0;
        void callback(int64_t jobId);

        log4cplus::Logger _logger;

    private:
        friend class JobManager;
        // Ends a job that will never run (its start failed): stores the result and calls the callbacks.
        void endWithoutRunning(const ExitInfo &exitInfo);
        // Marks a job that its manager dropped unrun because it was aborted.
        void markCanceled();
        void setExitInfo(const ExitInfo &exitInfo);

        mutable std::mutex _callbackMutex; // guards _mainCallback and _additionalCallback (set, copy)
        Callback _mainCallback;
        Callback _additionalCallback;
        int64_t _jobId = 0;
        std::atomic<bool> _isRunning{false};
        mutable std::mutex _exitInfoMutex; // guards _exitInfo: written by the running thread, read by callers
        ExitInfo _exitInfo;
        std::atomic<bool> _isAborted{false};
        bool _isExtendedLog = false;
        std::atomic<Poco::Thread::Priority> _priority{Poco::Thread::PRIO_NORMAL};

        static int64_t _nextJobId;
        static std::mutex _nextJobIdMutex; // guards _nextJobId
};

} // namespace ZYN
