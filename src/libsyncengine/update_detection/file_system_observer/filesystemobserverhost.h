#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncworkerhost.h"

namespace ZYN {

// What a file-system observer asks of the sync that owns it, beyond the worker base. The sync orchestrator
// implements it; tests give fakes. Called from the observer's thread, and from the thread of whoever
// invalidates a snapshot (sync loop, executor).
class FileSystemObserverHost : public virtual SyncWorkerHost {
    public:
        // Makes the sync loop run a new cycle even when no snapshot changed.
        virtual void setRestartRequested(bool restart) = 0;
        // Keeps an item of one side out of the sync for a while (the temporary blacklist of that side).
        virtual void blacklistTemporarily(const NodeId &id, const SyncPath &relativePath, ReplicaSide side) = 0;
};

} // namespace ZYN
