#pragma once

#include "libsyncengine/jobs/syncjob.h"

namespace ZYN {

// Renames or moves one local item. Runs once, synchronously in its caller's thread; no lock of its own.
// The destination must be free, or be the origin itself under another letter case or Unicode form (on a
// file system that folds names): an item of another id standing there is never replaced.
class LocalMoveJob : public SyncJob {
    public:
        LocalMoveJob(const SyncPath &originPath, const SyncPath &destPath);
        ~LocalMoveJob() override = default;

        [[nodiscard]] ExitInfo canRun() override;

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        [[nodiscard]] ExitInfo checkDestinationIsFree(bool sameNameUpToCase);

        SyncPath _originPath;
        SyncPath _destPath;
};

} // namespace ZYN
