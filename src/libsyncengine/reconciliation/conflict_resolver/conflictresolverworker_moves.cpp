// Conflict resolutions that move items: undoing a local move, a conflict name for the local item, rescue of local changes.
#include "conflictresolverworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

ExitCode ConflictResolverWorker::generateUndoMoveOperation(const Conflict &conflict, const std::shared_ptr<Node> &movedNode) {
    auto op = std::make_shared<SyncOperation>();
    if (const ExitCode exitCode = undoMove(movedNode, op); exitCode != ExitCode::Ok) return exitCode;
    op->setConflict(conflict);
    pushOperation(op);
    return ExitCode::Ok;
}

ExitCode ConflictResolverWorker::undoMove(const std::shared_ptr<Node> &movedNode, const SyncOpPtr &op) {
    LOG_IF_FAIL(movedNode);
    if (!movedNode || !movedNode->moveOriginInfos().isValid()) return ExitCode::DataError;

    const auto tree = updateTree(movedNode->side());
    const auto &origin = movedNode->moveOriginInfos();
    const auto originParent = tree->getNodeById(origin.parentNodeId());
    if (!originParent) {
        LOG_SYNCPAL_WARN(_logger, "Failed to retrieve origin parent node");
        return ExitCode::DataError;
    }

    bool placeIsFree = !isUnder(originParent, movedNode) && !originParent->hasChangeEvent(OperationType::Delete);
    if (placeIsFree) {
        SyncName normalizedName;
        if (!Utility::normalizedSyncName(origin.path().filename().native(), normalizedName)) {
            normalizedName = origin.path().filename().native();
        }
        const auto occupant = originParent->getChildExcept(normalizedName, OperationType::Delete);
        placeIsFree =
                !occupant || !(occupant->hasChangeEvent(OperationType::Create) || occupant->hasChangeEvent(OperationType::Move));
    }

    if (placeIsFree) {
        op->setNewParentNode(originParent);
        op->setNewName(origin.path().filename().native());
        op->setDestinationPath(origin.path().parent_path() / op->newName());
    } else {
        // The way back is taken or gone: the item goes to the top of the sync folder under a conflict name.
        SyncName newName;
        (void)generateConflictedName(movedNode, newName, RenameSuffix::Conflict); // the top is used anyway
        op->setNewParentNode(tree->rootNode());
        op->setNewName(newName);
        op->setDestinationPath(newName);
    }
    op->setType(OperationType::Move);

    const auto counterpart = correspondingNodeInOtherTree(movedNode);
    if (!counterpart) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(movedNode->name()));
        return ExitCode::DataError;
    }
    const auto movedParent = movedNode->parentNode();
    counterpart->setMoveOriginInfos(
            Node::MoveOriginInfos(movedNode->getPath(), movedParent ? movedParent->id().value_or(NodeId()) : NodeId()));
    counterpart->insertChangeEvent(OperationType::Move);

    op->setAffectedNode(counterpart);
    op->setCorrespondingNode(movedNode);
    op->setTargetSide(movedNode->side());
    op->setOriginPath(movedNode->getPath());
    return ExitCode::Ok;
}

ExitCode ConflictResolverWorker::generateLocalRenameOperation(const Conflict &conflict, bool &continueSolving) {
    const auto localNode = conflict.localNode();
    const auto remoteNode = conflict.remoteNode();
    if (!localNode || !remoteNode) return ExitCode::DataError;

    auto op = newOperation(OperationType::Move, remoteNode, localNode, ReplicaSide::Local, conflict);

    SyncName newName;
    if (!generateConflictedName(localNode, newName, RenameSuffix::Conflict)) {
        op->setNewParentNode(updateTree(ReplicaSide::Local)->rootNode());
    }
    op->setNewName(newName);
    op->setOriginPath(remoteNode->getPath());
    op->setDestinationPath(remoteNode->getPath().parent_path() / newName);

    const auto remoteParent = remoteNode->parentNode();
    remoteNode->setMoveOriginInfos(
            Node::MoveOriginInfos(remoteNode->getPath(), remoteParent ? remoteParent->id().value_or(NodeId()) : NodeId()));
    remoteNode->setChangeEvents(OperationType::Move);

    pushOperation(op);
    continueSolving = true;
    return ExitCode::Ok;
}

bool ConflictResolverWorker::generateConflictedName(const std::shared_ptr<Node> &node, SyncName &newName,
                                                    RenameSuffix suffix) const {
    const SyncPath absolutePath = host()->localPath() / node->getPath();
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    newName = rules->generateNewValidName(absolutePath, suffix);
    return !rules->pathIsTooLong(absolutePath.parent_path().native().size() + 1 + newName.size());
}

void ConflictResolverWorker::rescueModifiedLocalNodes(const Conflict &conflict, const std::shared_ptr<Node> &node) {
    if (!node || node->side() != ReplicaSide::Local) return;
    generateRescueOperation(conflict, node);
    const auto children = node->children(); // the rescue changes events, not links; a copy stays safe
    for (const auto &[id, child] : children) rescueModifiedLocalNodes(conflict, child);
}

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
    node->setMoveOriginInfos(Node::MoveOriginInfos(remoteNode ? remoteNode->getPath() : node->getPath(),
                                                   remoteParent ? remoteParent->id().value_or(NodeId()) : NodeId()));
    node->setChangeEvents(OperationType::Move);
    node->setStatus(NodeStatus::ConflictOpGenerated);
    pushOperation(op, "", " because it has been modified locally.");
}

} // namespace ZYN
