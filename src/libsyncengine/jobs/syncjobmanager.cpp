/*
 * Keeps the engine's single job manager and decides per job whether it may start: jobs that are
 * neither upload sessions nor big downloads always may, while these two kinds wait on the running
 * jobs of their kind.
 */
#include "syncjobmanager.h"

#include "syncjob.h"

namespace ZYN {

std::mutex SyncJobManager::_instanceMutex;
std::shared_ptr<SyncJobManager> SyncJobManager::_instance;

std::shared_ptr<SyncJobManager> SyncJobManager::instance() {
    const std::scoped_lock lock(_instanceMutex);
    if (!_instance) {
        try {
            _instance = std::make_shared<SyncJobManager>();
        } catch (...) {
            return nullptr;
        }
    }
    return _instance;
}

void SyncJobManager::clear() {
    std::shared_ptr<SyncJobManager> manager;
    {
        const std::scoped_lock lock(_instanceMutex);
        // Taken out under the lock so stopAll runs without holding it; a concurrent instance()
        // call then makes a new manager.
        manager = std::move(_instance);
    }
    if (manager) manager->stopAll();
}

SyncJobManager::~SyncJobManager() {
    // Before the derived part goes: the manager thread calls canRunJob.
    stop();
    stopAll();
}

bool SyncJobManager::canRunJob(const std::shared_ptr<AbstractJob> &job) const {
    const auto syncJob = std::dynamic_pointer_cast<SyncJob>(job);
    if (!syncJob) return true;
    const bool isUploadSession = syncJob->isSyncUploadSession();
    const bool isBigDownload = syncJob->isBigDownload();
    if (!isUploadSession && !isBigDownload) return true;

    int bigDownloads = 0;
    for (const int64_t runningId : _data.runningJobs()) {
        const auto running = std::dynamic_pointer_cast<SyncJob>(_data.getJob(runningId));
        if (!running) continue;
        if (isUploadSession && running->isSyncUploadSession()) return false;
        // Example: with two big downloads running the count reaches 2 and the job starts; a third
        // running one brings it to 3 and the job is refused.
        if (isBigDownload && running->isBigDownload() && ++bigDownloads >= maxBigDownloads) return false;
    }
    return true;
}

} // namespace ZYN
