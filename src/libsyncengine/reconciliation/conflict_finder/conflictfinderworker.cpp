/*
 * Finds conflicts between the local and remote update trees and pushes them into the shared
 * ConflictQueue. It walks the changed nodes of both trees, or every node breadth-first when no
 * such list is available, and runs the checks each node's change events call for. markedConflict
 * records a type on the partner node, so the walk skips that check when it reaches the partner.
 * Moved directories collected during the walk are paired afterwards to find move-move cycles.
 */
#include "conflictfinderworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <deque>
#include <unordered_set>
#include <vector>

namespace ZYN {

ConflictFinderWorker::ConflictFinderWorker(std::shared_ptr<ConflictFinderHost> host, const std::string &name,
                                           const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                           std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                           std::shared_ptr<ConflictQueue> conflictQueue) :
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), true),
    _finderHost(std::move(host)),
    _conflictQueue(std::move(conflictQueue)) {}

ConflictFinderWorker::~ConflictFinderWorker() {
    // execute() reads this object's members: stop and join before they go.
    stop();
    waitForExit();
}

// The queue is flagged as updated before the search. The worker ends with Ok even when a tree is
// missing and nothing is searched.
void ConflictFinderWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    _conflictQueue->setUpdated(true);
    findConflicts();
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(ExitCode::Ok);
}

void ConflictFinderWorker::findConflicts() {
    if (!updateTree(ReplicaSide::Local) || !updateTree(ReplicaSide::Remote)) return;
    NodeList localMovedDirs;
    NodeList remoteMovedDirs;
    findConflictsInTree(localMovedDirs, remoteMovedDirs);
    pushConflicts(determineMoveMoveCycleConflicts(localMovedDirs, remoteMovedDirs));
}

void ConflictFinderWorker::pushConflict(const Conflict &conflict) {
    _conflictQueue->push(conflict);
    const auto local = conflict.localNode();
    const auto remote = conflict.remoteNode();
    LOGW_SYNCPAL_INFO(_logger, toStringWithCode(conflict.type())
                                       << " conflict found between local node "
                                       << formatSyncName(local ? local->name() : SyncName()) << " ("
                                       << (local ? local->id().value_or("") : "") << ") and remote node "
                                       << formatSyncName(remote ? remote->name() : SyncName()) << " ("
                                       << (remote ? remote->id().value_or("") : "") << ")");
}

void ConflictFinderWorker::pushConflicts(const std::optional<std::list<Conflict>> &conflicts) {
    if (!conflicts) return;
    for (const auto &conflict : *conflicts) pushConflict(conflict);
}

// When changedNodesInWalkOrder fills the list, only those nodes are examined. When it returns
// false, both trees are walked breadth-first from their roots instead.
void ConflictFinderWorker::findConflictsInTree(NodeList &localMovedDirs, NodeList &remoteMovedDirs) {
    // Only a node with a change event takes part in a conflict: when the trees can name them, those alone.
    if (std::vector<std::shared_ptr<Node>> changed; changedNodesInWalkOrder(changed)) {
        for (const auto &node : changed) {
            if (stopAsked()) return;
            if (node->type() == NodeType::Directory && node->hasChangeEvent(OperationType::Move)) {
                (node->side() == ReplicaSide::Local ? localMovedDirs : remoteMovedDirs).push_back(node);
            }
            examineNode(node);
        }
        return;
    }
    std::deque<std::shared_ptr<Node>> queue{updateTree(ReplicaSide::Local)->rootNode(),
                                            updateTree(ReplicaSide::Remote)->rootNode()};
    // Both roots start the queue. The set holds raw pointers, so a node reachable twice is
    // examined once.
    std::unordered_set<const Node *> visited{queue[0].get(), queue[1].get()};
    // Sized once for both trees: growing it step by step rehashed every node already in it.
    visited.reserve(updateTree(ReplicaSide::Local)->nodes().size() + updateTree(ReplicaSide::Remote)->nodes().size() + 2);

    while (!queue.empty()) {
        if (stopAsked()) return;
        const auto node = queue.front();
        if (node->type() == NodeType::Directory && node->hasChangeEvent(OperationType::Move)) {
            (node->side() == ReplicaSide::Local ? localMovedDirs : remoteMovedDirs).push_back(node);
        }
        examineNode(node);

        queue.pop_front();
        for (const auto &[id, child] : node->children()) {
            if (visited.insert(child.get()).second) queue.push_back(child);
        }
    }
}

// Create-create, edit-edit, move-move-dest and move-move-source are skipped when a partner already
// marked them. A deleted directory also gets parent-delete conflicts for moved and created
// descendants of its counterpart. For a delete, both the move-delete and edit-delete checks run
// before either result is pushed.
void ConflictFinderWorker::examineNode(const std::shared_ptr<Node> &node) {
    if (node->hasChangeEvent(OperationType::Create) && !node->isConflictTypeConsidered(ConflictType::CreateCreate)) {
        if (auto conflict = checkCreateCreateConflict(node)) pushConflict(*conflict);
    }
    if (node->hasChangeEvent(OperationType::Edit) && !node->isConflictTypeConsidered(ConflictType::EditEdit)) {
        if (auto conflict = checkEditEditConflict(node)) pushConflict(*conflict);
    }
    if (node->hasChangeEvent(OperationType::Delete)) {
        if (node->type() == NodeType::Directory) {
            const auto moves = checkParentDeleteConflicts(node, OperationType::Move, ConflictType::MoveParentDelete);
            const auto creates = checkParentDeleteConflicts(node, OperationType::Create, ConflictType::CreateParentDelete);
            pushConflicts(moves);
            pushConflicts(creates);
        }
        const auto moveDelete = checkMoveDeleteConflict(node);
        const auto editDelete = checkEditDeleteConflict(node);
        if (moveDelete) pushConflict(*moveDelete);
        if (editDelete) pushConflict(*editDelete);
    }
    if (node->hasChangeEvent(OperationType::Move)) {
        if (auto conflict = checkMoveCreateConflict(node)) pushConflict(*conflict);
        if (!node->isConflictTypeConsidered(ConflictType::MoveMoveDest)) {
            if (auto conflict = checkMoveMoveDestConflict(node)) pushConflict(*conflict);
        }
        if (!node->isConflictTypeConsidered(ConflictType::MoveMoveSource)) {
            if (auto conflict = checkMoveMoveSourceConflict(node)) pushConflict(*conflict);
        }
    }
}

// Returns the child of the other tree's parent counterpart that bears the node's normalized name,
// as getChildExcept finds it with Delete. When parentMayBeNew is set and the sync has not fully
// completed, the counterpart comes from correspondingNodeInOtherTree; otherwise it comes from
// correspondingNodeDirect. A missing counterpart warns only when parentMayBeNew is set and the
// parent was not created.
std::shared_ptr<Node> ConflictFinderWorker::sameNameChildInOtherTree(const std::shared_ptr<Node> &node, bool parentMayBeNew) {
    const auto parent = node->parentNode();
    if (!parent) return nullptr;
    auto otherParent = parentMayBeNew && !_finderHost->syncHasFullyCompleted() ? correspondingNodeInOtherTree(parent)
                                                                               : correspondingNodeDirect(parent);
    // A folder new on this side may be new on the other side too, at the same path: no row pairs the two yet, so
    // only the path does, and without it two new items of one name below them (created, or moved there) would both
    // go to the other side.
    if (!otherParent && parent->hasChangeEvent(OperationType::Create)) {
        otherParent = correspondingNodeInOtherTree(parent);
    }
    if (!otherParent) {
        if (parentMayBeNew && !parent->hasChangeEvent(OperationType::Create)) {
            LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(parent->name()));
        }
        return nullptr;
    }

    SyncName normalizedName;
    if (!Utility::normalizedSyncName(node->name(), normalizedName)) {
        LOGW_WARN(Log::mainLogger(), "Failed to normalize: " << formatSyncName(node->name()));
        return nullptr;
    }
    return otherParent->getChildExcept(normalizedName, OperationType::Delete);
}

// Used for exactly the four types that examineNode tests with isConflictTypeConsidered.
Conflict ConflictFinderWorker::markedConflict(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &other,
                                              ConflictType type) {
    other->addConsideredConflictType(type); // spares the same check, and its content test, when the walk reaches `other`
    return Conflict(node, other, type);
}

// Both items must be new, and a pseudo conflict as isPseudoConflict judges it is dropped.
std::optional<Conflict> ConflictFinderWorker::checkCreateCreateConflict(const std::shared_ptr<Node> &node) {
    const auto other = sameNameChildInOtherTree(node, true);
    if (!other || !other->hasChangeEvent(OperationType::Create) || isPseudoConflict(node, other)) return std::nullopt;
    return markedConflict(node, other, ConflictType::CreateCreate);
}

std::optional<Conflict> ConflictFinderWorker::checkEditEditConflict(const std::shared_ptr<Node> &node) {
    const auto other = correspondingNodeDirect(node);
    if (!other || !other->hasChangeEvent(OperationType::Edit) || isPseudoEdit(node, other)) return std::nullopt;
    return markedConflict(node, other, ConflictType::EditEdit);
}

// Pairs the deleted directory with each descendant of its counterpart that carries `event`. There
// is no conflict when the counterpart is missing, is deleted too, or has no such descendant.
std::optional<std::list<Conflict>> ConflictFinderWorker::checkParentDeleteConflicts(const std::shared_ptr<Node> &node,
                                                                                    OperationType event, ConflictType type) {
    const auto other = correspondingNodeDirect(node);
    if (!other || other->hasChangeEvent(OperationType::Delete)) return std::nullopt;
    const auto changed = collectChangedDescendants(event, other);
    if (!changed) return std::nullopt;
    std::list<Conflict> conflicts;
    for (const auto &descendant : *changed) conflicts.emplace_back(node, descendant, type);
    return conflicts;
}

std::optional<Conflict> ConflictFinderWorker::checkMoveDeleteConflict(const std::shared_ptr<Node> &node) {
    const auto other = correspondingNodeDirect(node);
    if (!other || !other->hasChangeEvent(OperationType::Move)) return std::nullopt;
    return Conflict(node, other, ConflictType::MoveDelete);
}

// Only a file can carry this conflict.
std::optional<Conflict> ConflictFinderWorker::checkEditDeleteConflict(const std::shared_ptr<Node> &node) {
    if (node->type() == NodeType::Directory) return std::nullopt;
    const auto other = correspondingNodeDirect(node);
    if (!other || !other->hasChangeEvent(OperationType::Edit)) return std::nullopt;
    return Conflict(node, other, ConflictType::EditDelete);
}

// The moved item's name below its new folder's counterpart is held by a newly created item.
std::optional<Conflict> ConflictFinderWorker::checkMoveCreateConflict(const std::shared_ptr<Node> &node) {
    const auto other = sameNameChildInOtherTree(node, false);
    if (!other || !other->hasChangeEvent(OperationType::Create)) return std::nullopt;
    return Conflict(node, other, ConflictType::MoveCreate);
}

std::optional<Conflict> ConflictFinderWorker::checkMoveMoveDestConflict(const std::shared_ptr<Node> &node) {
    const auto other = sameNameChildInOtherTree(node, false);
    // The same database id: the same item moved to the same place on both sides.
    if (!other || !other->hasChangeEvent(OperationType::Move) || other->idb() == node->idb()) return std::nullopt;
    return markedConflict(node, other, ConflictType::MoveMoveDest);
}

// The same item moved on both sides, unless isPseudoConflict judges the two moves alike.
std::optional<Conflict> ConflictFinderWorker::checkMoveMoveSourceConflict(const std::shared_ptr<Node> &node) {
    const auto other = correspondingNodeDirect(node);
    if (!other || !other->hasChangeEvent(OperationType::Move) || isPseudoConflict(node, other)) return std::nullopt;
    return markedConflict(node, other, ConflictType::MoveMoveSource);
}

// Breadth-first below `node`, excluding `node` itself; nullopt when nothing carries the event.
std::optional<ConflictFinderWorker::NodeList>
ConflictFinderWorker::collectChangedDescendants(OperationType event, const std::shared_ptr<Node> &node) const {
    NodeList result;
    std::deque<std::shared_ptr<Node>> queue{node};
    std::unordered_set<const Node *> visited{node.get()};
    while (!queue.empty()) {
        const auto current = queue.front();
        queue.pop_front();
        if (current != node && current->hasChangeEvent(event)) result.push_back(current);
        for (const auto &[id, child] : current->children()) {
            if (visited.insert(child.get()).second) queue.push_back(child);
        }
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// Only whether the database knows the directory matters; the path found is not kept.
ConflictFinderWorker::PathLookUp ConflictFinderWorker::lookUpPreviousPath(const std::shared_ptr<Node> &dir) {
    SyncPath previousPath;
    bool found = false;
    if (!lookUpPath(dir->side(), dir->id().value_or(NodeId()), previousPath, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::path");
        return PathLookUp::Failed;
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "Node not found for id='" << dir->id().value_or(NodeId()) << "' side='"
                                                            << toStringWithCode(dir->side()) << "'");
        return PathLookUp::NotFound;
    }
    return PathLookUp::Found;
}

// Pairs each local moved directory with each remote one of a different database id. A failed
// lookup drops every conflict found so far and returns nullopt. The local lookup runs again for
// each remote directory.
std::optional<std::list<Conflict>> ConflictFinderWorker::determineMoveMoveCycleConflicts(const NodeList &localMovedDirs,
                                                                                         const NodeList &remoteMovedDirs) {
    std::list<Conflict> conflicts;
    for (const auto &localDir : localMovedDirs) {
        for (const auto &remoteDir : remoteMovedDirs) {
            if (localDir->idb() == remoteDir->idb()) continue; // the same item moved on both sides

            const PathLookUp localLookUp = lookUpPreviousPath(localDir);
            if (localLookUp == PathLookUp::Failed) return std::nullopt;
            if (localLookUp == PathLookUp::NotFound) break; // the remaining remote directories of this one are skipped
            const PathLookUp remoteLookUp = lookUpPreviousPath(remoteDir);
            if (remoteLookUp == PathLookUp::Failed) return std::nullopt;
            if (remoteLookUp == PathLookUp::NotFound) continue;

            // Each directory now lies under the other's counterpart: applying both moves would nest each in the other.
            const auto localOfRemote = correspondingNodeDirect(remoteDir);
            const auto remoteOfLocal = correspondingNodeDirect(localDir);
            if (localOfRemote && remoteOfLocal && isUnder(localDir, localOfRemote) && isUnder(remoteDir, remoteOfLocal)) {
                conflicts.emplace_back(localDir, remoteDir, ConflictType::MoveMoveCycle);
            }
        }
    }
    if (conflicts.empty()) return std::nullopt;
    return conflicts;
}

} // namespace ZYN
