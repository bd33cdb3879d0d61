#pragma once

#include "libsyncengine/jobs/syncjob.h"

namespace ZYN {

// Creates one local directory (not its parents), optionally read-only, and reports its node id and times
// for the sync database. Runs once, synchronously in its caller's thread; no lock of its own. A directory
// created before a later step failed stays on the disk.
class LocalCreateDirJob : public SyncJob {
    public:
        LocalCreateDirJob(const SyncPath &dirPath, bool readOnly);
        ~LocalCreateDirJob() override = default;

        [[nodiscard]] ExitInfo canRun() override;

        const NodeId &localNodeId() const { return _localNodeId; }
        int64_t modtime() const { return _modtime; }
        int64_t creationTime() const { return _creationTime; }

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        SyncPath _dirPath;
        bool _readOnly = false;
        NodeId _localNodeId;
        int64_t _modtime = 0;
        int64_t _creationTime = 0;
};

} // namespace ZYN
