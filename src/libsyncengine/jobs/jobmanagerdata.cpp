/*
 * Keeps the containers behind JobManager: a priority queue of jobs waiting to start, a map holding
 * a shared reference to each managed job, a set of running ids and a map of parked pending
 * entries. Each method holds _mutex for its own body only, so two chained calls such as pop then
 * addToRunningJobs may see other threads' changes in between. Snapshots come back as copies and
 * released jobs are moved out, so callers use them after the lock is gone.
 */
#include "jobmanagerdata.h"

namespace ZYN {

void JobManagerData::push(const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority) {
    const std::scoped_lock lock(_mutex);
    // The queue entry is added even for an id already managed; try_emplace then keeps the
    // reference stored first.
    _queuedJobs.push({job, priority});
    _managedJobs.try_emplace(job->jobId(), job);
}

JobManagerData::Entry JobManagerData::pop() {
    const std::scoped_lock lock(_mutex);
    // The returned entry's job is null here, so callers must test it before use.
    if (_queuedJobs.empty()) return {};
    Entry entry = _queuedJobs.top();
    _queuedJobs.pop();
    return entry;
}

bool JobManagerData::hasQueuedJob() const {
    const std::scoped_lock lock(_mutex);
    return !_queuedJobs.empty();
}

bool JobManagerData::isTopJobHighestPriority() const {
    const std::scoped_lock lock(_mutex);
    return !_queuedJobs.empty() && _queuedJobs.top().priority == Poco::Thread::PRIO_HIGHEST;
}

bool JobManagerData::addToRunningJobs(int64_t jobId) {
    const std::scoped_lock lock(_mutex);
    return _runningJobs.insert(jobId).second;
}

void JobManagerData::removeFromRunningJobs(int64_t jobId) {
    const std::scoped_lock lock(_mutex);
    _runningJobs.erase(jobId);
}

bool JobManagerData::addToPendingJobs(int64_t jobId, const std::shared_ptr<AbstractJob> &job, Poco::Thread::Priority priority) {
    const std::scoped_lock lock(_mutex);
    // An id already pending keeps its first entry and priority; the false return tells the caller.
    return _pendingJobs.try_emplace(jobId, Entry{job, priority}).second;
}

void JobManagerData::removeFromPendingJobs(int64_t jobId) {
    const std::scoped_lock lock(_mutex);
    _pendingJobs.erase(jobId);
}

std::shared_ptr<AbstractJob> JobManagerData::removeJob(int64_t jobId) {
    const std::scoped_lock lock(_mutex);
    // The running id is erased even when the job is not managed; a pending entry stays until
    // removeFromPendingJobs.
    _runningJobs.erase(jobId);
    const auto it = _managedJobs.find(jobId);
    if (it == _managedJobs.end()) return nullptr;
    std::shared_ptr<AbstractJob> job = std::move(it->second);
    _managedJobs.erase(it);
    return job;
}

std::shared_ptr<AbstractJob> JobManagerData::getJob(int64_t jobId) const {
    const std::scoped_lock lock(_mutex);
    const auto it = _managedJobs.find(jobId);
    return it == _managedJobs.end() ? nullptr : it->second;
}

bool JobManagerData::isManaged(int64_t jobId) const {
    const std::scoped_lock lock(_mutex);
    return _managedJobs.contains(jobId);
}

std::unordered_map<int64_t, JobManagerData::Entry> JobManagerData::pendingJobs() const {
    const std::scoped_lock lock(_mutex);
    return _pendingJobs;
}

std::unordered_set<int64_t> JobManagerData::runningJobs() const {
    const std::scoped_lock lock(_mutex);
    return _runningJobs;
}

std::vector<std::shared_ptr<AbstractJob>> JobManagerData::clear() {
    std::vector<std::shared_ptr<AbstractJob>> released;
    const std::scoped_lock lock(_mutex);
    _pendingJobs.clear();
    _queuedJobs = {};
    // Moving each pointer out leaves the map holding empty pointers, so the clear below destroys
    // no job under the lock.
    for (auto &[id, job] : _managedJobs) {
        job->setMainCallback(nullptr);
        released.push_back(std::move(job));
    }
    _managedJobs.clear();
    _runningJobs.clear();
    return released;
}

} // namespace ZYN
