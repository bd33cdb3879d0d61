// The nine ordering rules of the operation sorter and its two repairs: cycle breaking and the first-move cut.
#include "operationsorterworker.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <climits>
#include <map>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

namespace ZYN {

// Finds the database id of the folder that held a deleted item. The cache is asked first, by the
// item's own row. Only when the item has no id, or the cache has no row for it, is the id looked
// up from the parent's path before any move. A cache error returns false at once, without that
// fallback, as do a null node and a node without parent.
bool OperationSorterWorker::recordedParentIdOf(const std::shared_ptr<Node> &deletedNode, NodeId &recordedId) const {
    LOG_IF_FAIL(deletedNode);
    if (!deletedNode || !deletedNode->parentNode()) return false;
    // By the item's own row: the folder, or a folder above it, may have moved since, so its path now is not the one
    // the database records.
    if (deletedNode->id()) {
        bool found = false;
        if (!syncDb()->cache().parent(deletedNode->side(), *deletedNode->id(), recordedId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDbReadOnlyCache::parent");
            return false;
        }
        if (found) return true;
    }
    return getIdFromDb(deletedNode->side(), preMovePath(deletedNode->parentNode()), recordedId);
}

// Orders a move after a delete when the move puts its item into the folder the deleted item was
// recorded in, under the same normalized name, because the move can only take that name once the
// delete frees it. Example: x is deleted from A and y is moved to A/x. The recorded parent of x is
// A's id, the move's parent is A and the names match, so the move goes after the delete.
void OperationSorterWorker::fixDeleteBeforeMove() {
    for (const auto &[op1, op2] : _filter.fixDeleteBeforeMoveCandidates()) {
        const auto [deleteOp, moveOp] = extractOpsByType(OperationType::Delete, OperationType::Move, op1, op2);
        // A delete of the database row only: the target side no longer holds the item, so its name is free already.
        // Waiting for it would make a cycle with the move out of it, when the moved item took the deleted one's name.
        if (deleteOp->omit()) continue;
        const auto &deleteNode = deleteOp->affectedNode();
        NodeId recordedId;
        // Without a recorded parent the pair stays unordered.
        if (!recordedParentIdOf(deleteNode, recordedId)) continue;
        const auto &moveNode = moveOp->affectedNode();
        LOG_IF_FAIL(moveNode);
        if (!moveNode) continue;
        const NodePtr moveParent = moveNode->parentNode();
        LOG_IF_FAIL(moveParent);
        if (!moveParent) continue;
        if (!moveParent->id()) {
            LOG_SYNCPAL_WARN(_logger, "Node without id: " << formatSyncName(moveParent->name()));
            continue;
        }
        if (*moveParent->id() == recordedId && deleteNode->normalizedName() == moveNode->normalizedName()) {
            moveFirstAfterSecond(moveOp, deleteOp);
        }
    }
}

// Orders a create after a move when the create puts a new item where the moved item stood before
// its move: the same recorded folder and the same normalized name. The origin folder comes from
// the parent of the move's origin path. For example, origin A/x gives A, and a create of x in A
// then waits for the move.
void OperationSorterWorker::fixMoveBeforeCreate() {
    for (const auto &[op1, op2] : _filter.fixMoveBeforeCreateCandidates()) {
        const auto [moveOp, createOp] = extractOpsByType(OperationType::Move, OperationType::Create, op1, op2);
        const auto &moveNode = moveOp->affectedNode();
        LOG_IF_FAIL(moveNode);
        if (!moveNode || !moveNode->moveOriginInfos().isValid()) continue;
        NodeId recordedId;
        if (!getIdFromDb(moveNode->side(), moveNode->moveOriginInfos().path().parent_path(), recordedId)) continue;
        const auto &createNode = createOp->affectedNode();
        LOG_IF_FAIL(createNode);
        if (!createNode) continue;
        const NodePtr createParent = createNode->parentNode();
        LOG_IF_FAIL(createParent);
        if (!createParent) continue;
        if (!createParent->id()) {
            LOG_SYNCPAL_WARN(_logger, "Node without id: " << formatSyncName(createParent->normalizedName()));
            continue;
        }
        if (*createParent->id() == recordedId &&
            SyncPath(createNode->normalizedName()) == moveNode->moveOriginInfos().normalizedPath().filename()) {
            moveFirstAfterSecond(createOp, moveOp);
        }
    }
}

void OperationSorterWorker::fixMoveBeforeReadBelowIt() {
    // Items the other side moved, by database id and the replica the move happens on.
    std::map<std::pair<ReplicaSide, DbNodeId>, SyncOpPtr> movedFolders;
    for (const UniqueId id : _syncOps->opSortedList()) {
        const SyncOpPtr op = _syncOps->getOp(id);
        if (!op || op->type() != OperationType::Move || op->omit() || !op->affectedNode()) continue;
        // emplace keeps the first entry of a key, so of two moves with the same replica and
        // database id, the one earlier in the sorted list is used.
        if (const auto dbId = op->affectedNode()->idb()) movedFolders.emplace(std::pair{op->targetSide(), *dbId}, op);
    }
    if (movedFolders.empty()) return;
    // An upload of a new item reads it at the path it has when the job starts: below a folder moved on the same
    // replica, it must start once the folder is in its new place, or it finds nothing and the item is never sent.
    // Paired first, then ordered: the ordering changes the list walked.
    std::vector<std::pair<SyncOpPtr, SyncOpPtr>> pairs;
    for (const UniqueId id : _syncOps->opSortedList()) {
        const SyncOpPtr op = _syncOps->getOp(id);
        if (!op || op->type() != OperationType::Create || op->omit() || !op->affectedNode()) continue;
        const ReplicaSide readSide = op->affectedNode()->side();
        // Every ancestor up to the root is checked, so a create below two moved folders is ordered
        // after both moves. An ancestor without database id is skipped, and the walk goes on above
        // it.
        for (auto ancestor = op->affectedNode()->parentNode(); ancestor; ancestor = ancestor->parentNode()) {
            if (!ancestor->idb()) continue;
            if (const auto it = movedFolders.find({readSide, *ancestor->idb()}); it != movedFolders.end()) {
                pairs.emplace_back(op, it->second);
            }
        }
    }
    for (const auto &[createOp, moveOp] : pairs) moveFirstAfterSecond(createOp, moveOp);
}

// Every pair the filter yields is ordered, with no further check here.
void OperationSorterWorker::fixMoveBeforeDelete() {
    for (const auto &[op1, op2] : _filter.fixMoveBeforeDeleteCandidates()) {
        const auto [moveOp, deleteOp] = extractOpsByType(OperationType::Move, OperationType::Delete, op1, op2);
        moveFirstAfterSecond(deleteOp, moveOp);
    }
}

void OperationSorterWorker::fixCreateBeforeMove() {
    for (const auto &[op1, op2] : _filter.fixCreateBeforeMoveCandidates()) {
        const auto [createOp, moveOp] = extractOpsByType(OperationType::Create, OperationType::Move, op1, op2);
        moveFirstAfterSecond(moveOp, createOp);
    }
}

// Orders a create after a delete that frees the same normalized name in the same recorded folder.
// Unlike fixDeleteBeforeMove, a database-only delete is not skipped, and a create whose parent has
// no id is skipped without a warning.
void OperationSorterWorker::fixDeleteBeforeCreate() {
    for (const auto &[op1, op2] : _filter.fixDeleteBeforeCreateCandidates()) {
        const auto [deleteOp, createOp] = extractOpsByType(OperationType::Delete, OperationType::Create, op1, op2);
        const auto &deleteNode = deleteOp->affectedNode();
        NodeId recordedId;
        if (!recordedParentIdOf(deleteNode, recordedId)) continue;
        const auto &createNode = createOp->affectedNode();
        LOG_IF_FAIL(createNode);
        if (!createNode || !createNode->parentNode() || !createNode->parentNode()->id()) continue;
        if (*createNode->parentNode()->id() == recordedId && deleteNode->normalizedName() == createNode->normalizedName()) {
            moveFirstAfterSecond(createOp, deleteOp);
        }
    }
}

// Orders a move after another move when the first goes where the second leaves. The first's
// current parent must be the recorded folder of the second's origin, and its name the origin's
// file name. Example: otherOp moves A/x away and op moves y to A/x, so op waits for otherOp.
void OperationSorterWorker::fixMoveBeforeMoveOccupied() {
    for (const auto &[op, otherOp] : _filter.fixMoveBeforeMoveOccupiedCandidates()) {
        // A database-only move neither takes nor frees a name on a replica: nothing waits for it, and it waits for
        // nothing. Ordered anyway, it could close a false cycle with the hierarchy rule, broken by a needless rename.
        if (op->omit() || otherOp->omit()) continue;
        const auto &node = op->affectedNode();
        LOG_IF_FAIL(node);
        if (!node || !node->parentNode()) continue;
        const auto &otherNode = otherOp->affectedNode();
        LOG_IF_FAIL(otherNode);
        if (!otherNode || !otherNode->moveOriginInfos().isValid()) continue;
        NodeId recordedId;
        if (!getIdFromDb(otherNode->side(), otherNode->moveOriginInfos().path().parent_path(), recordedId)) continue;
        const auto parentId = node->parentNode()->id();
        if (parentId && *parentId == recordedId &&
            SyncPath(node->normalizedName()) == otherNode->moveOriginInfos().normalizedPath().filename()) {
            moveFirstAfterSecond(op, otherOp);
        }
    }
}

// Orders each create after the create of an ancestor that findAncestorCreateOp reports, so the
// folder is made before what goes in it. positions holds each create's place in the list, taken
// once before any reordering.
void OperationSorterWorker::fixCreateBeforeCreate() {
    std::unordered_map<UniqueId, int> positions;
    _syncOps->positionsById(positions, OperationType::Create);
    // Deepest first, then the later-made operation first.
    using Entry = std::tuple<int, UniqueId, SyncOpPtr, SyncOpPtr>;
    // std::priority_queue yields the greatest element under its comparator. A less-than on (depth,
    // id) therefore pops the largest depth first, for example depth 3 before depth 1. Among equal
    // depths the largest id comes first. The two op pointers take no part in the order.
    const auto lower = [](const Entry &a, const Entry &b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> queue(lower);
    for (const UniqueId id : _syncOps->opSortedList()) {
        const SyncOpPtr createOp = _syncOps->getOp(id);
        LOG_IF_FAIL(createOp);
        if (!createOp || createOp->type() != OperationType::Create) continue;
        int depth = 0;
        // Only a create with an ancestor create is queued; depth is whatever findAncestorCreateOp
        // writes.
        if (SyncOpPtr ancestorOp = findAncestorCreateOp(createOp, positions, depth)) {
            queue.emplace(depth, createOp->id(), createOp, std::move(ancestorOp));
        }
    }
    while (!queue.empty()) {
        const auto [depth, id, createOp, ancestorOp] = queue.top();
        queue.pop();
        LOG_SYNCPAL_DEBUG(_logger, "op: " << formatSyncName(createOp->affectedNode()->name()) << ", ancestorOp: "
                                          << formatSyncName(ancestorOp->affectedNode()->name()) << ", depth; " << depth);
        moveFirstAfterSecond(createOp, ancestorOp);
    }
}

// Groups are keyed by database id. Every edit of a group is placed after the first move found in
// it. A group of one has nothing to order, and a group without a move is logged and skipped.
void OperationSorterWorker::fixEditBeforeMove() {
    for (const auto &[dbId, group] : _filter.fixEditBeforeMoveCandidates()) {
        if (group.size() < 2) continue;
        SyncOpPtr moveOp;
        for (const auto &op : group) {
            if (op->type() == OperationType::Move) {
                moveOp = op;
                break;
            }
        }
        if (!moveOp) {
            LOG_IF_FAIL("fixEditBeforeMove: No MOVE operation found in the list of operations. This should not happen." && false);
            continue;
        }
        for (const auto &op : group) {
            if (op->type() == OperationType::Edit) moveFirstAfterSecond(op, moveOp);
        }
    }
}

// The outer move of each pair is placed after the inner one, for every pair the filter yields.
void OperationSorterWorker::fixMoveBeforeMoveHierarchyFlip() {
    for (const auto &[outerOp, innerOp] : _filter.fixMoveBeforeMoveHierarchyFlipCandidates()) {
        moveFirstAfterSecond(outerOp, innerOp);
    }
}

// True when `item` stands where move `op` goes: below the same parent node object, under a name
// equal after normalization. The destination parent is the op's new parent or, when that is unset,
// the other tree's counterpart of the moved node's parent. The name is the op's new name or, when
// empty, the node's own. A non-move op or a failed normalization check gives false.
bool OperationSorterWorker::holdsDestinationOf(const NodePtr &item, const SyncOpPtr &op) {
    if (!item || !op || op->type() != OperationType::Move || !op->affectedNode()) return false;
    const NodePtr &affected = op->affectedNode();
    NodePtr parent = op->newParentNode();
    if (!parent && affected->parentNode()) parent = correspondingNodeInOtherTree(affected->parentNode());
    if (!parent || parent != item->parentNode()) return false;
    const SyncName &name = op->newName().empty() ? affected->name() : op->newName();
    bool sameName = false;
    return Utility::checkIfSameNormalization(name, item->name(), sameName) && sameName;
}

// Picks the operation whose item is renamed to break the cycle, scanning each tier in the cycle's
// sorted order. Operations without affected node are ignored. The result is nullptr when neither a
// delete nor a move remains.
SyncOpPtr OperationSorterWorker::chooseCycleBreak(SyncOperationList &cycle) {
    std::vector<SyncOpPtr> ops;
    for (const UniqueId id : cycle.opSortedList()) {
        if (const SyncOpPtr op = cycle.getOp(id); op && op->affectedNode()) ops.push_back(op);
    }
    // A delete frees its place for good, so the cycle is broken at a deleted item when it holds one.
    for (const auto &op : ops) {
        if (op->type() == OperationType::Delete) return op;
    }
    // Else a rename frees only the place of the item renamed: the item that holds where another move of the cycle
    // goes. In a hierarchy flip, renaming the inner folder would free nothing and the cycle would come back.
    for (const auto &op : ops) {
        if (op->type() != OperationType::Move) continue;
        const NodePtr item = correspondingNodeInOtherTree(op->affectedNode());
        for (const auto &other : ops) {
            if (other != op && holdsDestinationOf(item, other)) return op;
        }
    }
    // No move frees a place another one needs, so the first move is used anyway.
    for (const auto &op : ops) {
        if (op->type() == OperationType::Move) return op;
    }
    return nullptr;
}

// Turns `renameOp` into a move of the chosen item to a temporary name and marks it as breaking the
// cycle. It returns false when nothing is chosen, the item's parent has no id, or the item has no
// counterpart in the other tree.
bool OperationSorterWorker::breakCycle(SyncOperationList &cycle, const SyncOpPtr &renameOp) {
    const SyncOpPtr chosen = chooseCycleBreak(cycle);
    if (!chosen || !chosen->affectedNode()) return false;

    const NodePtr node = chosen->affectedNode();
    const NodePtr parent = node->parentNode();
    if (!parent || !parent->id()) return false; // the item's place cannot be recorded
    renameOp->setType(OperationType::Move);
    // The item's current path and parent id become its move origin, so the rename reads as a move
    // from where the item is now.
    node->setMoveOriginInfos(Node::MoveOriginInfos(node->getPath(), *parent->id()));
    // A database-only chosen operation gives a database-only rename.
    renameOp->setOmit(chosen->omit());

    const NodePtr correspondingNode = correspondingNodeInOtherTree(node);
    if (!correspondingNode) {
        LOG_SYNCPAL_WARN(_logger, "Error in correspondingNode with id=" << node->id().value_or("<none>")
                                                                        << " - idDb = " << node->idb().value_or(-1));
        return false;
    }
    renameOp->setAffectedNode(node);
    renameOp->setCorrespondingNode(correspondingNode);
    // The new parent is the counterpart's own parent, so only the name changes. For example,
    // report becomes report- followed by ten random letters and digits.
    renameOp->setNewParentNode(correspondingNode->parentNode());
    renameOp->setIsBreakingCycleOp(true);
    renameOp->setTargetSide(correspondingNode->side());
    renameOp->setNewName(correspondingNode->name() + SyncName("-") +
                         CommonUtility::s2ws(CommonUtility::randomAlphaNumString(10)));
    LOG_SYNCPAL_INFO(_logger, "Breaking cycle by renaming temporarily item " << formatSyncName(correspondingNode->name())
                                                                             << " to " << formatSyncName(renameOp->newName()));
    _sorterHost->setClearUpdateTrees();
    return true;
}

// Handles a first sorted operation that moves a folder, when isDescendantOrEqual holds between its
// normalized current path and its origin path. It returns a shorter list that ends with the
// earliest-placed move of a moved folder above the destination in the other tree. nullopt comes
// back when that case does not hold or a node is missing.
std::optional<SyncOperationList> OperationSorterWorker::fixImpossibleFirstMoveOp() {
    if (_syncOps->isEmpty() || _syncOps->opSortedList().empty()) return std::nullopt;
    const SyncOpPtr firstOp = _syncOps->getOp(_syncOps->opSortedList().front());
    LOG_IF_FAIL(firstOp);
    if (!firstOp) return std::nullopt;
    const NodePtr node = firstOp->affectedNode();
    LOG_IF_FAIL(node);
    if (!node) return std::nullopt;
    if (firstOp->type() != OperationType::Move || node->type() != NodeType::Directory) return std::nullopt;
    if (!node->moveOriginInfos().isValid()) return std::nullopt;

    const SyncPath path = node->getPath();
    SyncPath normalizedPath;
    // A failed normalization falls back to the raw path, so the test below still runs.
    if (!Utility::normalizedSyncPath(path, normalizedPath)) {
        LOG_WARN(Utility::logger(), "Failed to normalize: " << formatSyncPath(path));
        normalizedPath = path;
    }
    if (!CommonUtility::isDescendantOrEqual(normalizedPath, node->moveOriginInfos().normalizedPath())) return std::nullopt;

    const NodePtr correspondingParent = node->parentNode() ? correspondingNodeInOtherTree(node->parentNode()) : nullptr;
    const NodePtr correspondingNode = correspondingNodeInOtherTree(node);
    if (!correspondingParent || !correspondingNode) {
        LOG_SYNCPAL_ERROR(_logger, "Missing corresponding nodes for node " << formatSyncName(node->name()) << " ("
                                                                           << node->id().value_or("<none>") << ")");
        return std::nullopt;
    }

    // The moved folders above the destination in the other tree, nearest first.
    std::vector<NodePtr> movedAncestors;
    // Starts one step above correspondingParent, so that folder itself is not examined, and stops
    // at the root or at the moved folder's counterpart.
    for (NodePtr current = correspondingParent; current->parentNode() && current != correspondingNode;) {
        current = current->parentNode();
        if (current->type() == NodeType::Directory && current->hasChangeEvent(OperationType::Move))
            movedAncestors.push_back(current);
    }
    std::unordered_map<UniqueId, int> positions;
    _syncOps->positionsById(positions, OperationType::Move);
    SyncOpPtr earliestMove;
    // INT_MAX lies above any position; the strict test below keeps the first move found among
    // equal positions.
    int earliest = INT_MAX;
    for (const auto &ancestor : movedAncestors) {
        for (const UniqueId id : _syncOps->opsOfNode(ancestor->id().value_or(NodeId()), ancestor->side())) {
            const SyncOpPtr op = _syncOps->getOp(id);
            LOG_IF_FAIL(op);
            if (!op || op->type() != OperationType::Move) continue;
            const auto position = positions.find(id);
            if (position == positions.end() || position->second >= earliest) continue;
            earliest = position->second;
            earliestMove = op;
        }
    }

    // The side of the other tree. Before the earliest move, only operations on that side or
    // database-only ones are kept, in sorted order. That move is added last and ends the walk;
    // without it, every matching operation is kept.
    const ReplicaSide side = correspondingParent->side();
    SyncOperationList reduced;
    for (const UniqueId id : _syncOps->opSortedList()) {
        const SyncOpPtr op = _syncOps->getOp(id);
        LOG_IF_FAIL(op);
        if (!op) continue;
        if (op == earliestMove) {
            (void)reduced.pushOp(op);
            break;
        }
        if (op->affectedNode()->side() == side || op->omit()) (void)reduced.pushOp(op);
    }
    return reduced;
}

} // namespace ZYN
