#pragma once

#include "executorhost.h"
#include "libsyncengine/reconciliation/syncoperation.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ZYN {

class DbNode;
class SyncDb;

// Moves a local item whose remote counterpart is gone, but which holds local changes, into the rescue folder at the
// top of the sync folder, and tells the user where it went. Local jobs only, run in the caller's thread; changes
// neither the database nor the trees. Built on the stack for one rescue; no lock.
class FileRescuer {
    public:
        static constexpr const char *rescueFolderName = "Zyndro Rescue Folder";
        // Names tried in the rescue folder before the rescue gives up (the item then stays where it is).
        static constexpr uint16_t maxAttempts = 1000;

        FileRescuer(std::shared_ptr<ExecutorHost> host, const SyncPath &syncRoot);

        [[nodiscard]] ExitInfo executeRescueMoveJob(const SyncOpPtr &op);
        // Moves the item at the relative path into the rescue folder (made when missing); reports nothing.
        [[nodiscard]] ExitInfo rescue(const SyncPath &relativeOriginPath, SyncPath &destinationPath) const;
        // Moves into the rescue folder every item below the local folder whose changes the sync cannot have seen: one
        // the sync database does not know (a name twin the observer set aside, an item made since the snapshot), one
        // whose row names another item (a new item on a reused inode number) or an older content of it (an edit made
        // since the snapshot), or one whose remote item is kept out of the sync (no local change of it was looked at,
        // wherever it was made), so that deleting the folder takes nothing that was never synced. Fails, with the
        // folder left for the caller to keep, when an item cannot be read or moved. Each rescued item is reported to
        // the host.
        [[nodiscard]] ExitInfo rescueUnknownItems(const SyncPath &relativeFolder, SyncDb &syncDb) const;
        // "report.txt", "report (1).txt", "report (2).txt", ...
        SyncPath getDestinationPath(const SyncPath &relativeOriginPath, uint16_t attempt) const;

    private:
        [[nodiscard]] ExitInfo createRescueFolderIfNeeded() const;
        // The relative paths of the items below the folder that no row names, whose row describes another item or an
        // older content, or whose row's remote item is out of the sync; none below them is listed.
        [[nodiscard]] ExitInfo findUnknownItems(const SyncPath &relativeFolder, SyncDb &syncDb,
                                                std::vector<SyncPath> &unknown) const;
        // Whether the item on disk is not the one its row describes, or a file whose content changed since the row
        // (size or modification time beyond the tolerance, in seconds).
        [[nodiscard]] static ExitInfo differsFromRow(const SyncPath &path, const DbNode &row, int64_t mtimeTolerance,
                                                     bool &differs);
        [[nodiscard]] ExitInfo moveToRescueFolder(const SyncPath &relativeOriginPath, SyncPath &destinationPath) const;
        SyncPath rescueFolder() const { return _syncRoot / rescueFolderName; }

        std::shared_ptr<ExecutorHost> _host;
        SyncPath _syncRoot;
};

} // namespace ZYN
