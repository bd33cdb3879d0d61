#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/syncworkerhost.h"

#include <string>

namespace ZYN {

// What the reconciliation and propagation workers ask of the sync that owns them, beyond the worker base; SyncPal
// implements it later. Called from the running step worker's thread only; the answers about items come from the
// snapshots frozen for the current pass.
class OperationProcessorHost : public virtual SyncWorkerHost {
    public:
        // Absolute path of the sync folder.
        virtual SyncPath localPath() const = 0;
        // Whether the frozen snapshot of that side marks the item as a link; false for an unknown id.
        virtual bool isLink(ReplicaSide side, const NodeId &id) const = 0;
        // The XXH3 content checksum that the frozen snapshot of that side holds for the item; empty when none is known.
        virtual std::string contentChecksum(ReplicaSide side, const NodeId &id) const = 0;
};

} // namespace ZYN
