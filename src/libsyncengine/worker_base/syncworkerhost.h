#pragma once

#include "libparms/db/error.h"

namespace ZYN {

// What the worker base needs of the sync that owns a worker. The sync orchestrator implements it; tests use fakes.
// Both calls may come from any worker thread.
class SyncWorkerHost {
    public:
        virtual ~SyncWorkerHost() = default;

        // Row id of the sync in the settings database; prefixes every log line of the sync's workers.
        virtual int syncDbId() const = 0;
        // Hands a sync-level error record on to the server application, which shows it to the user.
        virtual void addError(const Error &error) = 0;
};

} // namespace ZYN
