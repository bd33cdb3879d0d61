#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncworkerhost.h"

namespace ZYN {

// What the change computation asks of the sync that owns it. The sync orchestrator implements it; tests
// give small fakes. Called from the worker's thread only; an implementation must be safe to call from there.
class ComputeFSOperationHost : public SyncWorkerHost {
    public:
        // Blacklists the local item at this path for a while (or its first ancestor that lacks the rights)
        // and records a node-level error with the cause.
        virtual ExitInfo handleAccessDeniedItem(const SyncPath &relativeLocalPath, ExitCause cause) = 0;
        // Has the local observer rebuild its snapshot before the next cycle.
        virtual void invalidateLocalSnapshot() = 0;
};

} // namespace ZYN
