#pragma once

#include "genericlocaldeletejob.h"
#include "syncpalview.h"

#include <memory>

namespace ZYN {

// The executor's local delete: carries a deletion made on the drive to the local folder. Before it deletes,
// it checks that the local item is still there and that the drive really no longer has the item at the same
// place; when the drive still has it there, it refuses with (DataError, InvalidSnapshot) so that the sync
// pass restarts. A failed existence or information request fails the job and deletes nothing: only an
// answer of the drive counts. In the Cumulo mode dehydrated placeholders are deleted for good (their
// content is not on the disk) and their rows removed from the sync database.
// Runs once, synchronously in the caller's thread, with its nested API jobs in that thread too; no lock of
// its own (the sync database locks itself).
class SyncLocalDeleteJob : public GenericLocalDeleteJob {
    public:
        // The executor's form: relative path in the sync folder and the item's remote id.
        SyncLocalDeleteJob(std::shared_ptr<const SyncPalView> syncPal, const SyncPath &relativeLocalPath, bool cumuloModeOn,
                           const NodeId &remoteNodeId);
        // The orchestrator's form: an absolute path, deleted without any check.
        SyncLocalDeleteJob(std::shared_ptr<const SyncPalView> syncPal, const SyncPath &absolutePath);
        ~SyncLocalDeleteJob() override = default;

        [[nodiscard]] ExitInfo canRun() override;

    protected:
        [[nodiscard]] ExitInfo runJob() override;
        // Asks the drive for the item's path: `found` false when the drive answers that it does not show the
        // item (403 or 404); a request that got no such answer fails.
        [[nodiscard]] virtual ExitInfo findRemoteItem(SyncPath &remotePath, bool &found) const;
        [[nodiscard]] virtual ExitInfo moveToTrash();
        [[nodiscard]] ExitInfo checkIfRemoteFileHasBeenMoved();
        [[nodiscard]] ExitInfo deleteFromDB(const SyncPath &relativeLocalPath);
        [[nodiscard]] ExitInfo hardDeleteDehydratedPlaceholders();
        [[nodiscard]] ExitInfo remoteItemExists(bool &reportedMissing) const;

    private:
        bool _cumuloModeOn = false;
        std::shared_ptr<const SyncPalView> _syncPal;
        SyncPath _relativeLocalPath;
        NodeId _remoteNodeId;
};

// Whether a remote path designates the place of a local item: the drive path must end with the last
// component of the sync's remote folder followed by the relative path (the whole relative path when the
// sync covers the drive). Names compare exactly; an empty remote path never matches.
bool isSameRemotePlace(const SyncPath &remotePath, const SyncPath &targetPath, const SyncPath &normalizedRelativePath);

bool isFileDehydrated(const SyncPath &path, log4cplus::Logger &logger);

} // namespace ZYN
