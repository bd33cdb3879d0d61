#pragma once

#include "libsyncengine/syncpal/abstractpropagatorjob.h"

#include <memory>
#include <vector>

namespace ZYN {

class SyncPal;

// Applies the selective-sync list to the local folder: a remote folder taken out of the sync loses its local copy
// and its rows. Whatever the local copy holds that the drive does not have (an item created, edited, or moved in
// from elsewhere since the last sync) is first moved to the rescue folder and reported, so only copies of what is
// on the drive are deleted; when that cannot be done the folder and its rows stay.
// Owned by shared pointers (the SyncPal and the sync job manager); runs once on a pool thread while the sync loop
// is stopped; abort (any thread) is honoured before each folder and each hydration entry. No lock of its own.
class BlacklistPropagator : public AbstractPropagatorJob {
    public:
        explicit BlacklistPropagator(std::shared_ptr<SyncPal> syncPal);
        ~BlacklistPropagator() override;

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        [[nodiscard]] ExitInfo checkNodes();
        [[nodiscard]] ExitInfo removeItem(const NodeId &localNodeId, const NodeId &remoteNodeId, DbNodeId dbId);
        [[nodiscard]] ExitInfo cancelHydration(const SyncPath &absolutePath);
        // The items below the folder (relative paths) that the drive does not hold as they are.
        [[nodiscard]] ExitInfo findUnsyncedItems(const SyncPath &relativeFolderPath, std::vector<SyncPath> &items);
        [[nodiscard]] ExitInfo isUnsynced(const SyncPath &relativePath, bool &unsynced, bool &descend) const;
        [[nodiscard]] bool rescueItems(const std::vector<SyncPath> &items);

        std::shared_ptr<SyncPal> _syncPal;
};

} // namespace ZYN
