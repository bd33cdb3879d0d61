#pragma once

#include "jobmanager.h"

namespace ZYN {

// The process-wide job manager of the sync engine. It limits the heavy transfers: one sync upload
// session at a time and a new big download only while fewer than three run (queued and pending jobs
// do not count; a job of the highest priority is not asked).
class SyncJobManager : public JobManager {
    public:
        static constexpr int maxBigDownloads = 3;

        // Made on the first call; empty when making it failed (the next call tries again).
        static std::shared_ptr<SyncJobManager> instance();
        // Stops the pool and releases the instance; stop() comes first.
        static void clear();

        ~SyncJobManager() override;

    protected:
        bool canRunJob(const std::shared_ptr<AbstractJob> &job) const override;

    private:
        static std::mutex _instanceMutex; // guards _instance
        static std::shared_ptr<SyncJobManager> _instance;
};

} // namespace ZYN
