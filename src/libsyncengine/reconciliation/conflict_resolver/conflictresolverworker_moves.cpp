// Conflict resolutions that move items: undoing a local move, a conflict name for the local item, rescue of local changes.
#include "conflictresolverworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

// Builds the operation through undoMove and passes on any failure code from it, in which case
// nothing is pushed. Otherwise it tags the operation with the conflict and pushes it.
ExitCode ConflictResolverWorker::generateUndoMoveOperation(const Conflict &conflict, const std::shared_ptr<Node> &movedNode) {
    auto op = std::make_shared<SyncOperation>();
    if (const ExitCode exitCode = undoMove(movedNode, op); exitCode != ExitCode::Ok) return exitCode;
    op->setConflict(conflict);
    pushOperation(op);
    return ExitCode::Ok;
}

// The place is free only if all of these hold: the parent exists, is a directory, is not being
// deleted, and is neither the moved node nor inside it. It must also have no child under the name,
// other than one being deleted or the moved node itself.
bool ConflictResolverWorker::isFreePlace(const std::shared_ptr<Node> &parent, const SyncName &name,
                                         const std::shared_ptr<Node> &movedNode) {
    // isUnder walks up from the parent, so a parent equal to or below movedNode is refused,
    // because the undo would put a folder inside itself.
    if (!parent || isUnder(parent, movedNode) || parent->hasChangeEvent(OperationType::Delete)) return false;
    // A look-up by path may find a file where the folder was.
    if (parent->type() != NodeType::Directory) return false;
    SyncName normalizedName;
    // When normalization fails, the raw name is used for the look-up instead.
    if (!Utility::normalizedSyncName(name, normalizedName)) normalizedName = name;
    const auto occupant = parent->getChildExcept(normalizedName, OperationType::Delete);
    // The moved node itself holding the name counts as free, because the item would simply stay
    // where it is.
    return !occupant || occupant == movedNode;
}

// Walks from the folder up to, but not including, the root. Each ancestor must have an id and must
// not stand elsewhere in the frozen snapshot. standsElsewhere never flags a node with change
// events, so changed ancestors pass. A null folder or the root gives true.
bool ConflictResolverWorker::standsAsTreeShows(const std::shared_ptr<Node> &folder) const {
    for (auto current = folder; current && current->parentNode(); current = current->parentNode()) {
        if (!current->id()) return false;
        if (standsElsewhere(current, _resolverHost->frozenSnapshotItem(current->side(), *current->id()))) return false;
    }
    return true;
}

// Tries two places in turn: first the move's origin (the origin parent and the file name of the
// origin path), then the counterpart's current place. parent and name are written even when false
// is returned, so callers must not read them after a failure.
bool ConflictResolverWorker::findUndoPlace(const std::shared_ptr<Node> &movedNode, const std::shared_ptr<Node> &counterpart,
                                           std::shared_ptr<Node> &parent, SyncName &name) {
    const auto &origin = movedNode->moveOriginInfos();
    // The origin parent may be gone from the tree. In that case this gives null, and isFreePlace
    // rejects it.
    parent = updateTree(movedNode->side())->getNodeById(origin.parentNodeId());
    name = origin.path().filename().native();
    if (isFreePlace(parent, name, movedNode) && standsAsTreeShows(parent)) return true;
    // The way back is taken: the item may go straight to where the other side put it, where the next pass would
    // bring it anyway.
    const auto counterpartParent = counterpart->parentNode();
    // If the other side did not move its item, or its item has no parent, there is no second
    // choice.
    if (!counterpart->hasChangeEvent(OperationType::Move) || !counterpartParent) return false;
    // The counterpart's parent is mapped back to the moved node's side, where the operation will
    // run.
    parent = correspondingNodeInOtherTree(counterpartParent);
    name = counterpart->name();
    // Only into a folder whose place is recorded: below a moved folder, the record of the item's new place could
    // name a folder recorded below the item itself.
    for (auto folder = parent; folder; folder = folder->parentNode()) {
        if (folder->hasChangeEvent(OperationType::Move)) return false;
    }
    // The database check runs last, only after the tree checks have all passed.
    return isFreePlace(parent, name, movedNode) && standsAsTreeShows(parent) &&
           !isRecordedForAnother(parent, name, movedNode, counterpart);
}

// For each side, joins the database path of the parent on that side with the name the item would
// be recorded under there. Any failed look-up, or a parent with no counterpart or id, counts as
// taken. A path recorded for an id other than the item's own also counts as taken.
bool ConflictResolverWorker::isRecordedForAnother(const std::shared_ptr<Node> &parent, const SyncName &name,
                                                  const std::shared_ptr<Node> &movedNode,
                                                  const std::shared_ptr<Node> &counterpart) {
    // The executor records the item under `name` on the moved side and under the counterpart's name on the other.
    const std::pair<std::shared_ptr<Node>, SyncName> places[] = {{movedNode, name}, {counterpart, counterpart->name()}};
    for (const auto &[item, itemName] : places) {
        const auto side = item->side();
        // The parent lies on the moved node's side. For the counterpart, its corresponding folder
        // is used instead.
        const auto sideParent = side == parent->side() ? parent : correspondingNodeInOtherTree(parent);
        if (!sideParent || !sideParent->id()) return true;
        SyncPath path;
        bool found = false;
        // For the root no path is looked up, so the path stays empty and the look-up is of the
        // bare name at the top. A non-root folder with no recorded path blocks.
        if (!sideParent->isRoot() && (!lookUpPath(side, *sideParent->id(), path, found) || !found)) return true;
        SyncName recordedName;
        // Remote names are normalized before the look-up, and local names are used as they are. If
        // normalization fails, the raw name is used.
        if (side == ReplicaSide::Local || !Utility::normalizedSyncName(itemName, recordedName)) recordedName = itemName;
        std::optional<NodeId> holder;
        if (!lookUpId(side, path / recordedName, holder, found)) return true;
        // A path found with no holder, or held by the item itself, does not block.
        if (found && holder && holder != item->id()) return true;
    }
    return false;
}

// Gives the node whose move would be undone: the local node for the three Move-Move kinds, and for
// MoveCreate only when the local node itself moved. The other listed types give null.
std::shared_ptr<Node> ConflictResolverWorker::undoneNode(const Conflict &conflict) {
    switch (conflict.type()) {
        case ConflictType::MoveMoveSource:
        case ConflictType::MoveMoveDest:
        case ConflictType::MoveMoveCycle:
            return conflict.localNode();
        case ConflictType::MoveCreate: {
            const auto local = conflict.localNode();
            return local && local->hasChangeEvent(OperationType::Move) ? local : nullptr;
        }
        case ConflictType::None:
        case ConflictType::EditDelete:
        case ConflictType::MoveDelete:
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
        case ConflictType::CreateCreate:
        case ConflictType::EditEdit:
            break;
    }
    return nullptr;
}

// True only when there is a node to undo with a valid origin and a counterpart, yet findUndoPlace
// finds no place. With nothing to undo, or no counterpart, it reports not blocked.
bool ConflictResolverWorker::undoIsBlocked(const Conflict &conflict) {
    const auto movedNode = undoneNode(conflict);
    if (!movedNode || !movedNode->moveOriginInfos().isValid()) return false;
    const auto counterpart = correspondingNodeInOtherTree(movedNode);
    std::shared_ptr<Node> parent;
    SyncName name;
    return counterpart && !findUndoPlace(movedNode, counterpart, parent, name);
}

// Writes the undo as a move of the counterpart, targeted at the moved node's side. The counterpart
// gets a Move event and an origin at the moved node's current place, so the executor moves the
// moved node back. Both early DataError returns happen before op is touched.
ExitCode ConflictResolverWorker::undoMove(const std::shared_ptr<Node> &movedNode, const SyncOpPtr &op) {
    LOG_IF_FAIL(movedNode);
    if (!movedNode || !movedNode->moveOriginInfos().isValid()) return ExitCode::DataError;

    const auto tree = updateTree(movedNode->side());
    // The origin parent must still exist, even though findUndoPlace has a second choice that does
    // not use it.
    if (!tree->getNodeById(movedNode->moveOriginInfos().parentNodeId())) {
        LOG_SYNCPAL_WARN(_logger, "Failed to retrieve origin parent node");
        return ExitCode::DataError;
    }
    const auto counterpart = correspondingNodeInOtherTree(movedNode);
    if (!counterpart) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(movedNode->name()));
        return ExitCode::DataError;
    }

    std::shared_ptr<Node> parent;
    SyncName name;
    if (findUndoPlace(movedNode, counterpart, parent, name)) {
        op->setNewParentNode(parent);
        op->setNewName(name);
        op->setDestinationPath(parent->getPath() / name);
    } else {
        // Every way back is taken or gone: the item goes to the top of the sync folder under a conflict name.
        SyncName newName;
        (void)generateConflictedName(movedNode, newName, RenameSuffix::Conflict); // the top is used anyway
        op->setNewParentNode(tree->rootNode());
        op->setNewName(newName);
        // At the top of the sync folder, the destination path is just the name.
        op->setDestinationPath(newName);
    }
    op->setType(OperationType::Move);

    const auto movedParent = movedNode->parentNode();
    // The origin is the moved node's current path and parent id. An empty NodeId is used when
    // there is no parent or the parent has no id.
    counterpart->setMoveOriginInfos(
            Node::MoveOriginInfos(movedNode->getPath(), movedParent ? movedParent->id().value_or(NodeId()) : NodeId()));
    counterpart->insertChangeEvent(OperationType::Move);

    // The counterpart is the affected node and the moved node the corresponding one. Together with
    // the target side, this makes the operation read as a move made on the other side.
    op->setAffectedNode(counterpart);
    op->setCorrespondingNode(movedNode);
    op->setTargetSide(movedNode->side());
    op->setOriginPath(movedNode->getPath());
    return ExitCode::Ok;
}

// Builds a Move from the remote node and the local node, targeted at the local side, that gives
// the local item a conflict name. The remote node is made to carry the move. continueSolving is
// set to true on success.
ExitCode ConflictResolverWorker::generateLocalRenameOperation(const Conflict &conflict, bool &continueSolving) {
    const auto localNode = conflict.localNode();
    const auto remoteNode = conflict.remoteNode();
    if (!localNode || !remoteNode) return ExitCode::DataError;

    auto op = newOperation(OperationType::Move, remoteNode, localNode, ReplicaSide::Local, conflict);

    // The local item is renamed where it stands: the remote item's folder may be new, or another folder.
    SyncName newName;
    // The local item keeps its own parent, unless the generated name makes the path too long or it
    // has no parent. In either case the local root is used.
    op->setNewParentNode(generateConflictedName(localNode, newName, RenameSuffix::Conflict) && localNode->parentNode()
                                 ? localNode->parentNode()
                                 : updateTree(ReplicaSide::Local)->rootNode());
    op->setNewName(newName);
    op->setOriginPath(remoteNode->getPath());
    // The destination is the new name placed in the remote item's folder path.
    op->setDestinationPath(remoteNode->getPath().parent_path() / newName);

    const auto remoteParent = remoteNode->parentNode();
    // The origin is the remote node's current path and parent id, or an empty NodeId when either
    // is missing.
    remoteNode->setMoveOriginInfos(
            Node::MoveOriginInfos(remoteNode->getPath(), remoteParent ? remoteParent->id().value_or(NodeId()) : NodeId()));
    // setChangeEvents replaces every event of the remote node with Move alone, unlike the
    // insertChangeEvent used in undoMove.
    remoteNode->setChangeEvents(OperationType::Move);

    pushOperation(op);
    continueSolving = true;
    return ExitCode::Ok;
}

// The new name is derived from the node's absolute path under the local sync folder and is always
// written. The result is false when the parent path, plus one separator and the new name, is too
// long. For example, a 240-character parent and a 20-character name are checked as 261.
bool ConflictResolverWorker::generateConflictedName(const std::shared_ptr<Node> &node, SyncName &newName,
                                                    RenameSuffix suffix) const {
    const SyncPath absolutePath = host()->localPath() / node->getPath();
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    newName = rules->generateNewValidName(absolutePath, suffix);
    return !rules->pathIsTooLong(absolutePath.parent_path().native().size() + 1 + newName.size());
}

// Rescues in depth-first preorder: the node first, then each child recursively. A null node or a
// remote node returns at once, so its whole subtree is skipped.
void ConflictResolverWorker::rescueModifiedLocalNodes(const Conflict &conflict, const std::shared_ptr<Node> &node) {
    if (!node || node->side() != ReplicaSide::Local) return;
    generateRescueOperation(conflict, node);
    const auto children = node->children(); // the rescue changes events, not links; a copy stays safe
    for (const auto &[id, child] : children) rescueModifiedLocalNodes(conflict, child);
}

// Only a file with an Edit or Create event is rescued. It gets a Move onto itself on the local
// side, flagged as a rescue. Its status becomes ConflictOpGenerated, so the recursion or a later
// conflict in the same step will not rescue it twice.
void ConflictResolverWorker::generateRescueOperation(const Conflict &conflict, const std::shared_ptr<Node> &node) {
    if (node->status() == NodeStatus::ConflictOpGenerated) return; // already rescued or resolved in this step
    if (node->type() != NodeType::File ||
        !(node->hasChangeEvent(OperationType::Edit) || node->hasChangeEvent(OperationType::Create))) {
        return;
    }

    auto op = newOperation(OperationType::Move, node, node, ReplicaSide::Local, conflict);
    op->setOriginPath(node->getPath()); // before the node's events and origin change below
    op->setIsRescueOperation(true);

    const auto remoteNode = conflict.remoteNode();
    const auto remoteParent = remoteNode ? remoteNode->parentNode() : nullptr;
    // The origin is the remote node's path when there is one, otherwise the node's own path. The
    // parent id comes from the remote node's parent, or is an empty NodeId.
    node->setMoveOriginInfos(Node::MoveOriginInfos(remoteNode ? remoteNode->getPath() : node->getPath(),
                                                   remoteParent ? remoteParent->id().value_or(NodeId()) : NodeId()));
    // Every other event is dropped, leaving the rescue move as the node's only change.
    node->setChangeEvents(OperationType::Move);
    node->setStatus(NodeStatus::ConflictOpGenerated);
    pushOperation(op, "", " because it has been modified locally.");
}

} // namespace ZYN
