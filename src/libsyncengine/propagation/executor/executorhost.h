#pragma once

#include "libsyncengine/reconciliation/operationprocessorhost.h"

#include <memory>
#include <utility>
#include <vector>

namespace ZYN {

class Node;
class SyncFileItem;

// What the executor asks of the sync that owns it, beyond the operation processor; SyncPal implements it.
// Called from the executor's thread only. Paths are relative to the sync folder.
class ExecutorHost : public OperationProcessorHost {
    public:
        virtual VirtualFileMode virtualFileMode() const = 0;

        // Registers the progress record of an operation's item (the item carries the operation's id); false when it
        // could not.
        [[nodiscard]] virtual bool initProgress(const SyncFileItem &item) = 0;
        // The progress record of the operation; false when it has none.
        [[nodiscard]] virtual bool getSyncFileItem(UniqueId operationId, SyncFileItem &item) = 0;
        // Marks the operation's item done in the progress record; a non-empty id is the remote id of a newly created
        // item. An operation without a record reports nothing.
        virtual void setProgressComplete(UniqueId operationId, SyncFileStatus status, const NodeId &newRemoteId) = 0;

        // Counts one failure of the item (blacklisted at its second).
        virtual void increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &path, ReplicaSide side,
                                        const ExitInfo &exitInfo) = 0;
        // Takes the item out of synchronisation for a while at once.
        virtual void blacklistTemporarily(const NodeId &nodeId, const SyncPath &path, ReplicaSide side) = 0;
        // The ids and paths on that side of the items kept out of synchronisation for a while (a name twin the
        // observer set aside, a failing item) whose path, as it was when they were set aside, is the path, a folder
        // above it or an item below it.
        virtual std::vector<std::pair<NodeId, SyncPath>> itemsOutOfSyncOnPath(const SyncPath &path, ReplicaSide side) const = 0;
        // The ids on that side of the items kept out of synchronisation for a while, wherever they now are.
        virtual NodeSet idsOutOfSync(ReplicaSide side) const = 0;
        // Records an item whose access is refused and keeps it out of synchronisation.
        [[nodiscard]] virtual ExitInfo handleAccessDeniedItem(const SyncPath &path, ExitCause cause) = 0;
        // The same, giving back the update-tree nodes it removed (null where none): those of the item, or of the
        // ancestor kept out instead when that one refuses access.
        [[nodiscard]] virtual ExitInfo handleAccessDeniedItem(const SyncPath &path, std::shared_ptr<Node> &localNode,
                                                              std::shared_ptr<Node> &remoteNode, ExitCause cause) = 0;

        // The remote observer takes a fresh look at the drive.
        virtual void forceRemoteUpdate() = 0;
        // The local observer scans the sync folder again.
        virtual void invalidateLocalSnapshot() = 0;
        // Both observers rebuild their snapshots.
        virtual void tryToInvalidateSnapshots() = 0;
        // Makes the sync loop start another pass even when no new change arrives.
        virtual void setRestart(bool restart) = 0;
        // Pauses the sync (the drive is full).
        virtual void pause() = 0;
};

} // namespace ZYN
