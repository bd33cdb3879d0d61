#pragma once

#include "libsyncengine/jobs/syncjob.h"

#include <atomic>

namespace ZYN {

// A side job of a sync that changes it outside its sync loop (exclusions, selective sync, conflict fixing).
// The flag tells the SyncPal that it stopped its loop for this job, so that it starts it again once the job has
// ended; the SyncPal writes it when it makes the job and reads it at the job's completion (any thread).
class AbstractPropagatorJob : public SyncJob {
    public:
        bool restartSyncPal() const { return _restartSyncPal.load(); }
        void setRestartSyncPal(bool restart) { _restartSyncPal.store(restart); }

    private:
        std::atomic<bool> _restartSyncPal{false};
};

} // namespace ZYN
