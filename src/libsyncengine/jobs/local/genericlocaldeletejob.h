#pragma once

#include "libsyncengine/jobs/syncjob.h"

namespace ZYN {

// Removes one local item given by its absolute path: to the freedesktop trash when the parameter
// moveToTrash is on (a refused trash falls back to a hard delete), for good otherwise or when built so.
// Runs once, synchronously in its caller's thread; no lock of its own; cannot be aborted mid-way.
class GenericLocalDeleteJob : public SyncJob {
    public:
        GenericLocalDeleteJob(const SyncPath &absolutePath, bool forceHardDelete);
        ~GenericLocalDeleteJob() override = default;

    protected:
        [[nodiscard]] ExitInfo runJob() override;
        [[nodiscard]] ExitInfo hardDelete(const SyncPath &path);
        [[nodiscard]] ExitInfo moveToTrashOrHardDeleteIfNeeded(const SyncPath &path);
        // The parameter moveToTrash; true when no parameters cache exists.
        static bool trashWanted();

        SyncPath _absolutePath;
        bool _forceHardDelete = false;
};

} // namespace ZYN
