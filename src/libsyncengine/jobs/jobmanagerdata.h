#pragma once

#include "abstractjob.h"

#include <Poco/Thread.h>

#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ZYN {

// The job containers of one JobManager. Every operation takes the one lock for itself alone and never
// calls out while holding it; jobs released by it are destroyed by the caller, outside the lock.
class JobManagerData {
    public:
        struct Entry {
                std::shared_ptr<AbstractJob> job;
                Poco::Thread::Priority priority = Poco::Thread::PRIO_NORMAL;
        };

        void push(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority);
        // The first entry; an empty entry when nothing is queued.
        Entry pop();
        bool hasQueuedJob() const;
        bool isTopJobHighestPriority() const;
        [[nodiscard]] bool addToRunningJobs(int64_t jobId);
        void removeFromRunningJobs(int64_t jobId);
        [[nodiscard]] bool addToPendingJobs(int64_t jobId, const std::shared_ptr<AbstractJob> &job,
                                            Poco::Thread::Priority priority);
        void removeFromPendingJobs(int64_t jobId);
        // Forgets the job; returns the reference that the containers held so that the caller releases it.
        std::shared_ptr<AbstractJob> removeJob(int64_t jobId);
        std::shared_ptr<AbstractJob> getJob(int64_t jobId) const;
        bool isManaged(int64_t jobId) const;
        std::unordered_map<int64_t, Entry> pendingJobs() const;
        std::unordered_set<int64_t> runningJobs() const;
        // Empties every container; the jobs lose their main callback. Returns them for release outside the lock.
        std::vector<std::shared_ptr<AbstractJob>> clear();

    private:
        // Higher priority first; at equal priority the job made first.
        struct Later {
                bool operator()(const Entry &a, const Entry &b) const {
                    if (a.priority != b.priority) return a.priority < b.priority;
                    return a.job->jobId() > b.job->jobId();
                }
        };

        mutable std::mutex _mutex; // guards the four containers below
        std::unordered_map<int64_t, std::shared_ptr<AbstractJob>> _managedJobs;
        std::priority_queue<Entry, std::vector<Entry>, Later> _queuedJobs;
        std::unordered_set<int64_t> _runningJobs;
        std::unordered_map<int64_t, Entry> _pendingJobs;
};

} // namespace ZYN
