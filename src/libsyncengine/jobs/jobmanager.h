#pragma once

#include "jobmanagerdata.h"

#include <Poco/ThreadPool.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ZYN {

// Runs jobs asynchronously on a Poco thread pool: a manager thread starts the queued jobs by priority
// (ties: the job made first), parks those that canRunJob refuses as pending and re-queues them when
// allowed. The manager holds each job from queueing until its main callback ran (on the pool thread
// that ran it). A job aborted before it starts is dropped unrun, without callbacks, and reports
// OperationCanceled; a job whose start fails ends at once with SystemError and its callbacks run.
// The manager thread passes every 100 ms and is woken early when a job is queued or ends.
// Shutdown: stop(), then stopAll(), which also stops the manager thread and waits for the running jobs
// (their owners abort them); the manager can be used again afterwards.
class JobManager {
    public:
        static constexpr int minPoolCapacity = 3;
        static constexpr int maxPoolCapacity = 10;

        JobManager();
        virtual ~JobManager();
        JobManager(const JobManager &) = delete;
        JobManager &operator=(const JobManager &) = delete;

        void queueAsyncJob(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority);
        void queueAsyncJob(const std::shared_ptr<AbstractJob> &job) { queueAsyncJob(job, job->priority()); }
        std::shared_ptr<AbstractJob> getJob(int64_t jobId) const { return _data.getJob(jobId); }
        // True for an id that is not managed, also one never queued.
        bool isJobFinished(int64_t jobId) const { return !_data.isManaged(jobId); }

        void setPoolCapacity(int capacity);
        // Lowers the capacity by half the excess over the floor; called when the kernel defuncts sockets.
        void decreasePoolCapacity();
        int poolCapacity() const { return _poolCapacity; }
        int availableThreads() const;

        void stop();
        void stopAll();

    protected:
        // Whether the job may start now; runs on the manager thread, never under the containers' lock.
        virtual bool canRunJob(const std::shared_ptr<AbstractJob> &job) const { return true; }
        // Hands the job to the pool on the manager thread; throws what the pool throws when it cannot start it.
        virtual void startOnPool(AbstractJob &job, Poco::Thread::Priority priority);

        JobManagerData _data;

    private:
        void run();
        void startJob(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority);
        void addToPendingJobs(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority);
        void managePendingJobs();
        void dropAbortedJob(const std::shared_ptr<AbstractJob> &job);
        void defaultCallback(int64_t jobId);
        void wakeUp();

        std::atomic<bool> _stop{false};
        std::atomic<int> _poolCapacity{minPoolCapacity};
        mutable Poco::ThreadPool _threadPool;
        log4cplus::Logger _logger;

        std::mutex _threadMutex; // guards _thread (its creation and join); taken before _data's lock
        std::unique_ptr<std::thread> _thread;

        std::mutex _wakeMutex; // guards _wakeRequested; the manager thread waits on _wakeCondition
        std::condition_variable _wakeCondition;
        bool _wakeRequested = false;
};

} // namespace ZYN
