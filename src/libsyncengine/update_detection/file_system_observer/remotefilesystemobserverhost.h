#pragma once

#include "filesystemobserverhost.h"

#include <cstdint>
#include <string>

namespace ZYN {

// What the remote observer asks of its sync beyond every observer's needs. Implemented by the sync
// orchestrator; tests give fakes. Called from the remote observer's thread.
class RemoteFileSystemObserverHost : public virtual FileSystemObserverHost {
    public:
        // Row id of the sync's drive in the settings database.
        virtual int driveDbId() const = 0;
        // The listing cursor stored in the sync's settings row, with the time it was stored.
        [[nodiscard]] virtual ExitInfo listingCursor(std::string &cursor, int64_t &timestamp) = 0;
        [[nodiscard]] virtual ExitInfo setListingCursor(const std::string &cursor, int64_t timestamp) = 0;
        // Lets an item of one side that changed again be tried by the next cycle.
        virtual void removeItemFromTmpBlacklist(const NodeId &id, ReplicaSide side) = 0;
        // The remote folders that selective sync leaves out; the listings skip them.
        virtual NodeSet selectiveSyncBlacklist() = 0;
};

} // namespace ZYN
