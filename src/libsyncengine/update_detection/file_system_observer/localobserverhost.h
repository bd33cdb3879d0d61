#pragma once

#include "filesystemobserverhost.h"

namespace ZYN {

struct VfsStatus;

// What the local observer asks of the sync that owns it, beyond what every observer asks. The sync
// orchestrator implements it; tests give small fakes. Called from the observer's and the watcher's threads.
class LocalObserverHost : public virtual FileSystemObserverHost {
    public:
        // The sync folder still has the node id that the sync's row knows (the first one seen is stored).
        virtual ExitInfo isRootFolderValid() = 0;
        // Blacklists the item (or its first ancestor that lacks the rights) temporarily and records the error.
        virtual void handleAccessDeniedItem(const SyncPath &relativePath, ExitCause cause) = 0;
        virtual void removeItemFromTmpBlacklist(const SyncPath &relativePath) = 0;
        // The exclusion templates match the path's last name; isWarning tells the matching template's flag.
        virtual bool isExcluded(const SyncPath &relativePath, bool &isWarning) = 0;
        // The sync's virtual-files back end, by absolute path: placeholder state, pin state, a status change that
        // brings a placeholder in line with its pin state, and an item the back end must leave alone.
        virtual ExitInfo vfsStatus(const SyncPath &path, VfsStatus &status) = 0;
        virtual PinState vfsPinState(const SyncPath &path) = 0;
        [[nodiscard]] virtual bool vfsFileStatusChanged(const SyncPath &path, SyncFileStatus status) = 0;
        virtual void vfsExclude(const SyncPath &path) = 0;
};

} // namespace ZYN
