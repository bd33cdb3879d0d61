#include "conflictresolverworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

ConflictResolverWorker::ConflictResolverWorker(std::shared_ptr<ConflictResolverHost> host, const std::string &name,
                                               const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                               std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                               std::shared_ptr<ConflictQueue> conflictQueue,
                                               std::shared_ptr<SyncOperationList> syncOps, std::shared_ptr<Vfs> vfs) :
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), true),
    _resolverHost(std::move(host)),
    _conflictQueue(std::move(conflictQueue)),
    _syncOps(std::move(syncOps)),
    _vfs(std::move(vfs)) {}

ConflictResolverWorker::~ConflictResolverWorker() {
    // execute() reads this object's members: stop and join before they go.
    stop();
    waitForExit();
}

void ConflictResolverWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    _syncOps->setUpdated(true);

    ExitCode exitCode = ExitCode::Ok;
    _blockedUndo.reset();
    // The loop does not look at the stop flag: a step always runs to its end.
    while (!_conflictQueue->empty()) {
        bool continueSolving = false;
        exitCode = generateOperations(_conflictQueue->top(), continueSolving);
        if (!continueSolving) {
            _conflictQueue->clear();
            break;
        }
        _conflictQueue->pop();
    }
    if (exitCode == ExitCode::Ok && _syncOps->isEmpty() && _blockedUndo) {
        // Every undo is blocked by another: one item goes aside under a conflict name, which frees its place.
        const Conflict blocked = *_blockedUndo;
        exitCode = generateUndoMoveOperation(blocked, undoneNode(blocked));
    }

    _resolverHost->setRestart(true);
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(exitCode);
}

SyncOpPtr ConflictResolverWorker::newOperation(OperationType type, const std::shared_ptr<Node> &affectedNode,
                                               const std::shared_ptr<Node> &correspondingNode, ReplicaSide targetSide,
                                               const Conflict &conflict) {
    auto op = std::make_shared<SyncOperation>();
    op->setType(type);
    op->setAffectedNode(affectedNode);
    op->setCorrespondingNode(correspondingNode);
    op->setTargetSide(targetSide);
    op->setConflict(conflict);
    return op;
}

std::string ConflictResolverWorker::operationText(const SyncOpPtr &op) {
    if (!op->correspondingNode()) return {};
    CustomLogWStream text;
    text << "Operation " << op->type();
    if (op->omit()) {
        text << " to be propagated on DB only for item ";
    } else {
        text << " to be propagated on " << op->targetSide() << " replica for item ";
    }
    text << formatSyncName(op->correspondingNode()->name()) << " (" << op->correspondingNode()->id().value_or("") << ")";
    return text.str();
}

void ConflictResolverWorker::pushOperation(const SyncOpPtr &op, const std::string &prefix, const std::string &suffix) {
    LOGW_SYNCPAL_INFO(_logger, prefix << operationText(op) << suffix);
    (void)_syncOps->pushOp(op); // a new operation has a new id: it cannot be refused
}

ExitCode ConflictResolverWorker::generateOperations(const Conflict &conflict, bool &continueSolving) {
    LOGW_SYNCPAL_INFO(_logger, "Solving " << conflict.type() << " conflict for items " << formatSyncName(conflict.node()->name())
                                          << " (" << conflict.node()->id().value_or("") << ") and "
                                          << formatSyncName(conflict.correspondingNode()->name()) << " ("
                                          << conflict.correspondingNode()->id().value_or("") << ")");
    continueSolving = false;

    if (const ExitCode exitCode = handleConflictOnDehydratedPlaceholder(conflict, continueSolving); exitCode != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "Error in handleConflictOnDehydratedPlaceholder: code=" << exitCode);
        return exitCode;
    }
    if (continueSolving) return ExitCode::Ok;

    if (const ExitInfo exitInfo = handleConflictOnOmittedEdit(conflict, continueSolving); !exitInfo) {
        LOG_SYNCPAL_WARN(_logger, "Error in handleConflictOnOmittedEdit: " << exitInfo);
        return exitInfo.code();
    }
    if (continueSolving) return ExitCode::Ok;

    if (const auto movedNode = undoneNode(conflict)) {
        if (undoIsBlocked(conflict)) {
            // Another conflict of this pass may free the way back (a creation renamed, an item moved away): this one
            // waits for the next pass.
            if (!_blockedUndo) _blockedUndo = conflict;
            continueSolving = true;
            return ExitCode::Ok;
        }
        return generateUndoMoveOperation(conflict, movedNode);
    }

    switch (conflict.type()) {
        case ConflictType::EditDelete:
            return generateEditDeleteConflictOperation(conflict, continueSolving);
        case ConflictType::MoveDelete:
            return generateMoveDeleteConflictOperation(conflict, continueSolving);
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
            return generateParentDeleteConflictOperation(conflict);
        case ConflictType::MoveMoveSource:
        case ConflictType::MoveMoveDest:
        case ConflictType::MoveMoveCycle:
            return generateUndoMoveOperation(conflict, conflict.localNode()); // reached without a local node only
        case ConflictType::MoveCreate:
        case ConflictType::CreateCreate:
        case ConflictType::EditEdit:
            return generateLocalRenameOperation(conflict, continueSolving);
        case ConflictType::None:
            break;
    }
    LOG_SYNCPAL_WARN(_logger, "Unknown conflict type: " << conflict.type());
    return ExitCode::DataError;
}

ExitCode ConflictResolverWorker::handleConflictOnDehydratedPlaceholder(const Conflict &conflict, bool &continueSolving) {
    if (!_vfs || _vfs->mode() == VirtualFileMode::Off) return ExitCode::Ok;
    const auto local = conflict.localNode();
    if (!local || local->type() != NodeType::File) return ExitCode::Ok;

    VfsStatus vfsStatus;
    if (const ExitInfo exitInfo = _vfs->status(host()->localPath() / local->getPath(), vfsStatus);
        exitInfo.code() != ExitCode::Ok) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to get VFS status for file " << formatSyncPath(local->getPath()));
        return exitInfo.code();
    }
    if (!vfsStatus.isPlaceholder || vfsStatus.isHydrated || vfsStatus.isSyncing) return ExitCode::Ok;

    // The placeholder holds no data: deleting it loses nothing, and the next pass brings the item back as it stands.
    auto op = newOperation(OperationType::Delete, conflict.remoteNode(), local, local->side(), conflict);
    op->setIsDehydratedPlaceholder(true);
    pushOperation(op, "The conflict occurred on a dehydrated placeholder. ");
    continueSolving = true;
    return ExitCode::Ok;
}

ExitInfo ConflictResolverWorker::handleConflictOnOmittedEdit(const Conflict &conflict, bool &continueSolving) {
    const auto local = conflict.localNode();
    if (!local || !local->hasChangeEvent(OperationType::Edit)) return ExitInfo(ExitCode::Ok);

    bool propagate = true;
    if (const ExitInfo exitInfo = editChangeShouldBePropagated(local, propagate); !exitInfo) {
        LOGW_SYNCPAL_WARN(_logger, "Error in OperationProcessor::editChangeShouldBePropagated: "
                                           << formatSyncPath(local->getPath()) << " " << exitInfo);
        _resolverHost->addError(Error(syncDbId(), shortName(), exitInfo));
        return exitInfo;
    }
    if (propagate) return ExitInfo(ExitCode::Ok);

    auto op = newOperation(OperationType::Edit, local, conflict.remoteNode(), ReplicaSide::Remote, conflict);
    op->setOmit(true);
    pushOperation(op);
    continueSolving = true;
    return ExitInfo(ExitCode::Ok);
}

ExitCode ConflictResolverWorker::generateEditDeleteConflictOperation(const Conflict &conflict, bool &continueSolving) {
    const auto &deletedNode =
            conflict.node()->hasChangeEvent(OperationType::Delete) ? conflict.node() : conflict.correspondingNode();
    const auto &editedNode =
            conflict.node()->hasChangeEvent(OperationType::Edit) ? conflict.node() : conflict.correspondingNode();

    const auto deletedParent = deletedNode->parentNode();
    if (deletedParent && deletedParent->hasChangeEvent(OperationType::Delete) && editedNode->side() == ReplicaSide::Local) {
        // The remote folder is gone: the local edit goes to the rescue folder.
        rescueModifiedLocalNodes(conflict, editedNode);
        continueSolving = true;
        return ExitCode::Ok;
    }

    // Only the record is dropped: the next pass sees the edited item as new on its side and copies it to the other.
    // When the local side deleted the item's folder as well, that pass finds a creation in a deleted folder, whose
    // resolution re-creates the folder.
    auto op = newOperation(OperationType::Delete, editedNode, deletedNode, deletedNode->side(), conflict);
    op->setOmit(true);
    pushOperation(op);
    continueSolving = deletedParent && deletedParent->hasChangeEvent(OperationType::Delete);
    return ExitCode::Ok;
}

ExitCode ConflictResolverWorker::generateMoveDeleteConflictOperation(const Conflict &conflict, bool &continueSolving) {
    const auto &deletedNode =
            conflict.node()->hasChangeEvent(OperationType::Delete) ? conflict.node() : conflict.correspondingNode();
    const auto &movedNode = conflict.node()->hasChangeEvent(OperationType::Move) ? conflict.node() : conflict.correspondingNode();

    const auto movedParent = movedNode->parentNode();
    const auto otherParent = movedParent ? correspondingNodeDirect(movedParent) : nullptr;
    if (otherParent && otherParent->hasChangeEvent(OperationType::Delete) &&
        _conflictQueue->hasConflictType(ConflictType::MoveParentDelete)) {
        LOG_SYNCPAL_INFO(_logger, "Move-Delete conflict ignored because it will be solved by solving the Move-ParentDelete "
                                  "conflict instead.");
        continueSolving = true;
        return ExitCode::Ok;
    }

    std::vector<std::shared_ptr<Node>> unchanged;
    if (movedNode->side() == ReplicaSide::Remote && holdsChanges(movedNode, false, unchanged)) {
        keepChangedRemoteItem(conflict, movedNode, deletedNode);
        return ExitCode::Ok;
    }

    rescueModifiedLocalNodes(conflict, movedNode);
    if (movedNode->type() != NodeType::Directory && movedNode->status() == NodeStatus::ConflictOpGenerated) {
        return ExitCode::Ok; // the rescue took the file
    }

    auto op = newOperation(OperationType::Delete, deletedNode, movedNode, movedNode->side(), conflict);
    pushOperation(op);
    return ExitCode::Ok;
}

ExitCode ConflictResolverWorker::generateParentDeleteConflictOperation(const Conflict &conflict) {
    const auto &deletedNode =
            conflict.node()->hasChangeEvent(OperationType::Delete) ? conflict.node() : conflict.correspondingNode();
    const auto counterpart = correspondingNodeInOtherTree(deletedNode);

    if (deletedNode->side() == ReplicaSide::Local) {
        // A remote creation or move into a locally deleted folder is kept: the folder comes back with it.
        if (!counterpart) {
            LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(deletedNode->name()));
            return ExitCode::DataError;
        }
        keepChangedRemoteItem(conflict, counterpart, deletedNode);
        return ExitCode::Ok;
    }

    if (!counterpart) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(deletedNode->name()));
        return ExitCode::DataError;
    }
    // The local folder goes with everything in it: every local creation or edit below it is rescued, not only the
    // conflict's own item (another new file in the folder would be lost with it).
    rescueModifiedLocalNodes(conflict, counterpart);
    auto op = newOperation(OperationType::Delete, deletedNode, counterpart, counterpart->side(), conflict);
    pushOperation(op);
    return ExitCode::Ok;
}

bool ConflictResolverWorker::holdsChanges(const std::shared_ptr<Node> &node, bool ownMoveCounts,
                                          std::vector<std::shared_ptr<Node>> &unchanged) {
    const OperationType changes = ownMoveCounts ? OperationType::Create | OperationType::Edit | OperationType::Move
                                                : OperationType::Create | OperationType::Edit;
    bool changed = bitWiseEnumToBool(node->changeEvents() & changes);
    std::vector<std::shared_ptr<Node>> unchangedChildren;
    for (const auto &[id, child] : node->children()) {
        // Already deleted on this side: neither a change to keep nor an item left to delete.
        if (child->hasChangeEvent(OperationType::Delete)) continue;
        if (holdsChanges(child, true, unchanged)) {
            changed = true;
        } else {
            unchangedChildren.push_back(child);
        }
    }
    if (changed) unchanged.insert(unchanged.end(), unchangedChildren.begin(), unchangedChildren.end());
    return changed;
}

void ConflictResolverWorker::keepChangedRemoteItem(const Conflict &conflict, const std::shared_ptr<Node> &remoteNode,
                                                   const std::shared_ptr<Node> &deletedLocalNode) {
    std::vector<std::shared_ptr<Node>> unchanged;
    (void)holdsChanges(remoteNode, false, unchanged);
    for (const auto &remoteItem : unchanged) {
        // An unchanged item without a local record stays: it comes back with its folder rather than being lost.
        const auto localItem = correspondingNodeDirect(remoteItem);
        if (!localItem) continue;
        // Nor is one whose local item was not deleted: it left the folder for a part out of the sync, and the remote
        // side may have deleted it already.
        if (!localItem->hasChangeEvent(OperationType::Delete)) continue;
        auto op = newOperation(OperationType::Delete, localItem, remoteItem, ReplicaSide::Remote, conflict);
        pushOperation(op, "Unchanged item deleted: ");
    }

    auto op = newOperation(OperationType::Delete, deletedLocalNode, remoteNode, ReplicaSide::Remote, conflict);
    op->setOmit(true);
    pushOperation(op, "", " because it holds remote changes");
}

} // namespace ZYN
