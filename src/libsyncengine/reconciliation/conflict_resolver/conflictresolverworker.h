#pragma once

#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/operationprocessor.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerutility.h"
#include "libsyncengine/reconciliation/syncoperation.h"

#include <memory>
#include <optional>
#include <vector>

namespace ZYN {

class SnapshotItem;
class Vfs;

// What the conflict resolver asks of its sync beyond the operation processor; SyncPal implements it.
class ConflictResolverHost : public virtual OperationProcessorHost {
    public:
        // Makes the sync loop start another pass even when no new change arrives.
        virtual void setRestart(bool restart) = 0;
        // The item as the snapshot of that side frozen for the pass holds it; null when the snapshot lacks it.
        virtual std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const = 0;
};

// Step Reconciliation3: takes the queued conflicts in priority order and turns each into operations appended to the
// sync's operation list. An edit always survives: against a delete of the item, of its folder or against a move that
// the other side deleted, the edited content is kept on both sides (the remote item is downloaded again into a
// re-created folder, a local one is rescued), and a remote creation or move into a locally deleted folder is kept;
// only unchanged items are deleted. Runs on its own thread; no lock: the queue, the list and the trees are touched
// by the running step only.
class ConflictResolverWorker : public OperationProcessor {
    public:
        ConflictResolverWorker(std::shared_ptr<ConflictResolverHost> host, const std::string &name, const std::string &shortName,
                               std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                               std::shared_ptr<SyncDb> syncDb, std::shared_ptr<ConflictQueue> conflictQueue,
                               std::shared_ptr<SyncOperationList> syncOps, std::shared_ptr<Vfs> vfs);
        ~ConflictResolverWorker() override;

        // The local node whose move a conflict's resolution undoes; null for a conflict resolved otherwise.
        static std::shared_ptr<Node> undoneNode(const Conflict &conflict);

    protected:
        void execute() override;

    private:
        ExitCode generateOperations(const Conflict &conflict, bool &continueSolving);
        ExitCode handleConflictOnDehydratedPlaceholder(const Conflict &conflict, bool &continueSolving);
        ExitInfo handleConflictOnOmittedEdit(const Conflict &conflict, bool &continueSolving);
        ExitCode generateEditDeleteConflictOperation(const Conflict &conflict, bool &continueSolving);
        ExitCode generateMoveDeleteConflictOperation(const Conflict &conflict, bool &continueSolving);
        ExitCode generateParentDeleteConflictOperation(const Conflict &conflict);

        // Undo, conflict name and rescue (conflictresolverworker_moves.cpp).
        ExitCode generateUndoMoveOperation(const Conflict &conflict, const std::shared_ptr<Node> &movedNode);
        ExitCode undoMove(const std::shared_ptr<Node> &movedNode, const SyncOpPtr &op);
        // Where an undo puts `movedNode`: its origin, else where the other side moved it; false when both are taken.
        bool findUndoPlace(const std::shared_ptr<Node> &movedNode, const std::shared_ptr<Node> &counterpart,
                           std::shared_ptr<Node> &parent, SyncName &name);
        // Whether the conflict's undo finds no free place this pass.
        bool undoIsBlocked(const Conflict &conflict);
        // Whether `movedNode` can take `name` in `parent`: the folder stays, is not below the item, and no other item
        // holds the name.
        static bool isFreePlace(const std::shared_ptr<Node> &parent, const SyncName &name,
                                const std::shared_ptr<Node> &movedNode);
        // Whether the folder and every folder above it stand where the tree shows them. The tree shows an item out of
        // the sync at its recorded place: the folder may now lie elsewhere, even below the item to move.
        bool standsAsTreeShows(const std::shared_ptr<Node> &folder) const;
        // Whether the database still records another item at that place on either side (one that moved away in
        // this pass): two rows at one path would leave every later look-up by path ambiguous.
        bool isRecordedForAnother(const std::shared_ptr<Node> &parent, const SyncName &name,
                                  const std::shared_ptr<Node> &movedNode, const std::shared_ptr<Node> &counterpart);
        ExitCode generateLocalRenameOperation(const Conflict &conflict, bool &continueSolving);
        bool generateConflictedName(const std::shared_ptr<Node> &node, SyncName &newName, RenameSuffix suffix) const;
        void generateRescueOperation(const Conflict &conflict, const std::shared_ptr<Node> &node);
        void rescueModifiedLocalNodes(const Conflict &conflict, const std::shared_ptr<Node> &node);

        // Keeps a remote item that the local side deleted while it holds changes: the unchanged items below it are
        // deleted on the service, and its record is dropped from the database only, so that the next pass downloads
        // it (and re-creates its folders) as a new item.
        void keepChangedRemoteItem(const Conflict &conflict, const std::shared_ptr<Node> &remoteNode,
                                   const std::shared_ptr<Node> &deletedLocalNode);
        // Whether the subtree holds a creation, an edit or a move (the node's own move counts only when `ownMoveCounts`);
        // the roots of its unchanged subtrees are appended to `unchanged`.
        static bool holdsChanges(const std::shared_ptr<Node> &node, bool ownMoveCounts,
                                 std::vector<std::shared_ptr<Node>> &unchanged);

        static SyncOpPtr newOperation(OperationType type, const std::shared_ptr<Node> &affectedNode,
                                      const std::shared_ptr<Node> &correspondingNode, ReplicaSide targetSide,
                                      const Conflict &conflict);
        void pushOperation(const SyncOpPtr &op, const std::string &prefix = std::string(),
                           const std::string &suffix = std::string());
        static std::string operationText(const SyncOpPtr &op);

        std::shared_ptr<ConflictResolverHost> _resolverHost;
        std::shared_ptr<ConflictQueue> _conflictQueue;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::shared_ptr<Vfs> _vfs;
        // The first conflict of the pass whose undo found every place taken; resolved under a conflict name only when
        // no other conflict produced an operation.
        std::optional<Conflict> _blockedUndo;
};

} // namespace ZYN
