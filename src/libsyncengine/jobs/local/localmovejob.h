#pragma once

#include "libsyncengine/jobs/syncjob.h"

namespace ZYN {

// Renames or moves one local item. Runs once, synchronously in its caller's thread; no lock of its own.
// The destination must be free, or be the origin itself under another letter case or Unicode form (on a
// file system that folds names): an item of another id standing there, or appearing there after the check, is
// never replaced (DataError, FileExists).
class LocalMoveJob : public SyncJob {
    public:
        LocalMoveJob(const SyncPath &originPath, const SyncPath &destPath);
        ~LocalMoveJob() override = default;

        [[nodiscard]] ExitInfo canRun() override;

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        [[nodiscard]] ExitInfo checkDestinationIsFree(bool sameNameUpToCase);
        [[nodiscard]] ExitInfo move() const;

        SyncPath _originPath;
        SyncPath _destPath;
        bool _destinationIsOrigin = false; // found by the check: the destination name leads to the origin itself
};

} // namespace ZYN
