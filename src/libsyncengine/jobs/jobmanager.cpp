/*
 * Runs queued jobs on a thread pool from one manager thread, which the first queueAsyncJob starts.
 * Each pass of run() starts queued jobs while more than one pool thread is free and parks the jobs
 * that canRunJob refuses as pending. It also starts a top job of the highest priority even with
 * one thread free, then moves pending jobs that may now run back to the queue. The pass ends by
 * waiting up to passInterval or until a wake-up. A finished job's main callback, defaultCallback,
 * drops it from the manager's data and wakes the loop.
 */
#include "jobmanager.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommonserver/log/log.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ZYN {

namespace {
constexpr auto passInterval = std::chrono::milliseconds(100);
}

JobManager::JobManager() : _threadPool(2, 16, 60), _logger(Log::mainLogger()) {
    // hardware_concurrency() may return 0; setPoolCapacity then raises the capacity to
    // minPoolCapacity.
    setPoolCapacity(std::min(static_cast<int>(std::thread::hardware_concurrency()), maxPoolCapacity));
    LOG_DEBUG(_logger, "Network Job Manager started with max " << _poolCapacity << " threads");
}

JobManager::~JobManager() {
    stop();
    stopAll();
}

void JobManager::queueAsyncJob(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority) {
    if (!job) return;
    {
        const std::scoped_lock lock(_threadMutex);
        if (!_thread) _thread = std::make_unique<std::thread>(&JobManager::run, this);
    }
    // Any main callback set before is replaced here, because the manager's own callback removes
    // the job from its data when it ends.
    job->setMainCallback([this](int64_t jobId) { defaultCallback(jobId); });
    _data.push(job, priority);
    wakeUp();
}

void JobManager::setPoolCapacity(int capacity) {
    _poolCapacity = std::max(capacity, minPoolCapacity);
    // The difference may be negative, which lowers the pool's capacity.
    _threadPool.addCapacity(_poolCapacity - _threadPool.capacity());
    LOG_DEBUG(_logger, "Max number of thread changed to " << _poolCapacity << " threads");
}

void JobManager::decreasePoolCapacity() {
    const int capacity = _poolCapacity;
    if (capacity > minPoolCapacity) {
        // Half the capacity above the minimum goes, rounded up. With minPoolCapacity + 5 threads,
        // ceil(2.5) = 3 go, leaving minPoolCapacity + 2; at minPoolCapacity + 1, one goes and the
        // minimum is reached.
        setPoolCapacity(capacity - static_cast<int>(std::ceil((capacity - minPoolCapacity) * 0.5)));
        return;
    }
    sentry::Handler::captureMessage(SentryLevel::Warning, "JobManager::defaultCallback",
                                    "JobManager capacity cannot be decreased");
}

int JobManager::availableThreads() const {
    try {
        return _threadPool.available();
    } catch (const Poco::Exception &) {
        // A failing query counts as no free thread, so that pass of run() starts only a job of the
        // highest priority.
        return 0;
    }
}

void JobManager::stop() {
    _stop = true;
    wakeUp();
}

void JobManager::stopAll() {
    // The manager thread first, so that it starts nothing more; stop() is implied rather than a hang.
    stop();
    {
        const std::scoped_lock lock(_threadMutex);
        if (_thread) {
            _thread->join();
            _thread.reset();
        }
    }
    _threadPool.joinAll();
    _threadPool.stopAll();
    // Released here, outside the containers' lock.
    const auto released = _data.clear();
    // Reset so that a later queueAsyncJob starts a new manager thread that actually loops.
    _stop = false;
}

void JobManager::wakeUp() {
    {
        const std::scoped_lock lock(_wakeMutex);
        // The flag is set under the mutex that run() waits with, so a wake-up sent while a pass is
        // working is not lost: the wait's predicate sees it.
        _wakeRequested = true;
    }
    _wakeCondition.notify_one();
}

void JobManager::run() {
    while (!_stop) {
        if (availableThreads() > 1) {
            while (!_stop && _data.hasQueuedJob()) {
                const JobManagerData::Entry entry = _data.pop();
                if (!entry.job) break;
                if (canRunJob(entry.job))
                    startJob(entry.job, entry.priority);
                else
                    addToPendingJobs(entry.job, entry.priority);
                // One pool thread stays free for a job of the highest priority.
                if (availableThreads() <= 1) break;
            }
        }
        if (_data.isTopJobHighestPriority()) {
            const JobManagerData::Entry entry = _data.pop();
            if (entry.job) startJob(entry.job, entry.priority);
        }
        managePendingJobs();

        std::unique_lock lock(_wakeMutex);
        _wakeCondition.wait_for(lock, passInterval, [this] { return _wakeRequested || _stop; });
        // Reset after the wait, so a wake-up that comes during the next pass cuts its wait short
        // again.
        _wakeRequested = false;
    }
}

void JobManager::dropAbortedJob(const std::shared_ptr<AbstractJob> &job) {
    LOG_DEBUG(_logger, "Job " << job->jobId() << " has been canceled");
    // No callback runs for a dropped job; only its result is set to OperationCanceled.
    job->markCanceled();
    (void)_data.removeJob(job->jobId()); // the caller still holds the job
}

void JobManager::startJob(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority) {
    if (job->isAborted()) {
        dropAbortedJob(job);
        return;
    }
    const int64_t jobId = job->jobId();
    LOG_DEBUG(_logger, "Starting job " << jobId << " with priority " << priority);
    // Recorded before the pool may run it, so that its end cannot come before the record.
    if (!_data.addToRunningJobs(jobId)) LOG_WARN(_logger, "Failed to insert job " << jobId << " in _runningJobs map");
    try {
        startOnPool(*job, priority);
    } catch (const Poco::NoThreadAvailableException &) {
        // With no free thread, the record is undone and the job goes back to the queue with its
        // priority, to be started by a later pass.
        _data.removeFromRunningJobs(jobId);
        LOG_DEBUG(_logger, "No more thread available, job " << jobId << " queued");
        _data.push(job, priority);
    } catch (const Poco::Exception &e) {
        _data.removeFromRunningJobs(jobId);
        LOG_WARN(_logger, "Failed to start job: " << e.what());
        // The job will never run: it ends now, so that its owner hears of it and the manager lets it go.
        job->endWithoutRunning(ExitInfo(ExitCode::SystemError, ExitCause::Unknown));
    }
}

void JobManager::startOnPool(AbstractJob &job, Poco::Thread::Priority priority) {
    _threadPool.startWithPriority(priority, job);
}

void JobManager::addToPendingJobs(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority) {
    if (_data.addToPendingJobs(job->jobId(), job, priority))
        LOG_DEBUG(_logger, "Job " << job->jobId() << " is pending (thread pool maximum capacity reached)");
    else
        LOG_ERROR(_logger, "Failed to insert job " << job->jobId() << " in pending jobs list!");
}

void JobManager::managePendingJobs() {
    for (const auto &[jobId, entry] : _data.pendingJobs()) {
        if (!canRunJob(entry.job)) continue;
        _data.removeFromPendingJobs(jobId);
        if (entry.job->isAborted()) {
            dropAbortedJob(entry.job);
            continue;
        }
        LOG_DEBUG(_logger, "Queuing job " << jobId << " for execution");
        _data.push(entry.job, entry.priority);
    }
}

void JobManager::defaultCallback(int64_t jobId) {
    std::shared_ptr<AbstractJob> job = _data.removeJob(jobId);
    if (job) {
        const ExitInfo exitInfo = job->exitInfo();
        // A network error from defunct sockets shrinks the pool, so fewer jobs run at once.
        if (exitInfo.code() == ExitCode::NetworkError && exitInfo.cause() == ExitCause::SocketsDefuncted) decreasePoolCapacity();
    }
    // Wakes the loop so that the freed thread is used now rather than after up to passInterval.
    wakeUp();
    // The last reference may go here, on the pool thread, after the manager forgot the job.
    job.reset();
}

} // namespace ZYN
