#include "operationsorterfilter.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <algorithm>

namespace ZYN {

struct OperationSorterFilter::WorkingMaps {
        KeyMultiMap deletedDirectories; // by node path
        KeyMultiMap createdDirectories; // by node path
        KeyMultiMap directoryMoves;     // by destination path
};

namespace {

// The path itself, then each ancestor up to the first element; the sync root (empty path) is never a key.
template<class Visit>
void forEachAncestorOrSelf(const SyncPath &path, Visit visit) {
    for (SyncPath current = path; !current.empty() && current.has_relative_path(); current = current.parent_path()) {
        visit(current);
        if (current == current.parent_path()) break;
    }
}

// Whether the inner move's item lies below the outer move's item on the side the moves are carried out on. That
// side's own moves may have put it there although the database records it elsewhere.
bool isBelowOnTargetSide(const SyncOpPtr &inner, const SyncOpPtr &outer) {
    const NodePtr innerItem = inner->correspondingNode();
    const NodePtr outerItem = outer->correspondingNode();
    if (!innerItem || !outerItem || innerItem->side() != outerItem->side()) return false;
    for (NodePtr node = innerItem->parentNode(); node; node = node->parentNode()) {
        if (node == outerItem) return true;
    }
    return false;
}

bool strictlyUnder(const SyncPath &path, const SyncPath &ancestor) {
    return path != ancestor && CommonUtility::isDescendantOrEqual(path, ancestor);
}

// A name in a folder, the folder given by its id on the affected side ('/' is in no name).
SyncName place(const NodeId &folderId, const SyncName &name) {
    return SyncName(folderId) + "/" + name;
}

// The folder and name where the node is now; empty when its folder has no id.
SyncName currentPlace(const NodePtr &node) {
    const auto parent = node->parentNode();
    return parent && parent->id() ? place(*parent->id(), node->normalizedName()) : SyncName();
}

// The folder and name the moved node left; empty without a valid origin.
SyncName originPlace(const NodePtr &node) {
    const auto &origin = node->moveOriginInfos();
    return origin.isValid() ? place(origin.parentNodeId(), origin.normalizedPath().filename().native()) : SyncName();
}

// Pairs the operation with every operation of another type held under the key, then holds it there too.
void pairWithOtherTypes(const SyncOpPtr &op, std::vector<SyncOpPtr> &held, OperationSorterFilter::OpPairs &pairs) {
    for (const auto &other : held) {
        if (other->type() != op->type()) pairs.emplace_back(op, other);
    }
    held.push_back(op);
}

} // namespace

size_t OperationSorterFilter::SideKeyHash::operator()(const SideKey &key) const noexcept {
    return std::hash<SyncName>()(key.value) ^ (static_cast<size_t>(key.side) * 0x9e3779b97f4a7c15ULL);
}

OperationSorterFilter::OperationSorterFilter(const std::unordered_map<UniqueId, SyncOpPtr> &ops) : _ops(ops) {}

void OperationSorterFilter::clear() {
    _fixDeleteBeforeMoveCandidates.clear();
    _fixMoveBeforeCreateCandidates.clear();
    _fixMoveBeforeDeleteCandidates.clear();
    _fixCreateBeforeMoveCandidates.clear();
    _fixDeleteBeforeCreateCandidates.clear();
    _fixMoveBeforeMoveOccupiedCandidates.clear();
    _fixEditBeforeMoveCandidates.clear();
    _fixMoveBeforeMoveHierarchyFlipCandidates.clear();
}

void OperationSorterFilter::filterOperations() {
    clear();
    // Visited in id order (the order they were made), so that which operation is stored first under a key does
    // not depend on the hash map's layout.
    std::vector<SyncOpPtr> ops;
    ops.reserve(_ops.size());
    for (const auto &[id, op] : _ops) {
        if (op && op->affectedNode()) ops.push_back(op);
    }
    std::sort(ops.begin(), ops.end(), [](const SyncOpPtr &a, const SyncOpPtr &b) { return a->id() < b->id(); });

    KeyMultiMap deletedOrMovedNames;
    KeyMultiMap createdOrVacatedNames;
    KeyMultiMap deletedOrCreatedNames;
    NameMap vacatedNames;
    NameMap occupiedNames;
    WorkingMaps maps;
    for (const auto &op : ops) {
        filterDeleteBeforeMoveCandidates(op, deletedOrMovedNames);
        filterMoveBeforeCreateCandidates(op, createdOrVacatedNames);
        filterDeleteBeforeCreateCandidates(op, deletedOrCreatedNames);
        filterMoveBeforeMoveOccupiedCandidates(op, vacatedNames, occupiedNames);
        filterEditBeforeMoveCandidates(op);
        collectDirectories(op, maps);
    }
    for (const auto &op : ops) filterPathCandidates(op, maps);
}

SyncPath OperationSorterFilter::nodePath(const SyncOpPtr &op) {
    const SyncPath path = op->affectedNode()->getPath();
    SyncPath normalized;
    if (!Utility::normalizedSyncPath(path, normalized)) {
        LOG_WARN(Utility::logger(), "Failed to normalize: " << formatSyncPath(path));
        return path;
    }
    return normalized;
}

SyncPath OperationSorterFilter::originPath(const SyncOpPtr &op) {
    const auto &origin = op->affectedNode()->moveOriginInfos();
    return origin.isValid() ? origin.normalizedPath() : SyncPath();
}

void OperationSorterFilter::filterDeleteBeforeMoveCandidates(const SyncOpPtr &op, KeyMultiMap &deletedOrMovedNames) {
    if (op->type() != OperationType::Delete && op->type() != OperationType::Move) return;
    const SyncName key = currentPlace(op->affectedNode());
    if (key.empty()) return;
    pairWithOtherTypes(op, deletedOrMovedNames[{op->targetSide(), key}], _fixDeleteBeforeMoveCandidates);
}

void OperationSorterFilter::filterMoveBeforeCreateCandidates(const SyncOpPtr &op, KeyMultiMap &createdOrVacatedNames) {
    SyncName key;
    if (op->type() == OperationType::Create) {
        key = currentPlace(op->affectedNode());
    } else if (op->type() == OperationType::Move) {
        key = originPlace(op->affectedNode());
    }
    if (key.empty()) return;
    pairWithOtherTypes(op, createdOrVacatedNames[{op->targetSide(), key}], _fixMoveBeforeCreateCandidates);
}

void OperationSorterFilter::filterDeleteBeforeCreateCandidates(const SyncOpPtr &op, KeyMultiMap &deletedOrCreatedNames) {
    if (op->type() != OperationType::Delete && op->type() != OperationType::Create) return;
    const SyncName key = currentPlace(op->affectedNode());
    if (key.empty()) return;
    pairWithOtherTypes(op, deletedOrCreatedNames[{op->targetSide(), key}], _fixDeleteBeforeCreateCandidates);
}

void OperationSorterFilter::filterMoveBeforeMoveOccupiedCandidates(const SyncOpPtr &op, NameMap &vacatedNames,
                                                                   NameMap &occupiedNames) {
    if (op->type() != OperationType::Move) return;
    const auto &node = op->affectedNode();
    // Keyed by folder and name: keyed by name alone, the first move of a name anywhere hid the later ones, and the
    // two moves of a swap inside a folder were not paired when a move elsewhere took the same name.
    const SideKey originName{op->targetSide(), originPlace(node)};
    const SideKey name{op->targetSide(), currentPlace(node)};
    if (originName.value.empty() || name.value.empty()) return;
    // The move takes a name that an earlier move frees.
    if (const auto vacated = vacatedNames.find(name); vacated != vacatedNames.end() && vacated->second != op) {
        _fixMoveBeforeMoveOccupiedCandidates.emplace_back(op, vacated->second);
    }
    // The move frees a name that an earlier move takes.
    if (const auto occupied = occupiedNames.find(originName); occupied != occupiedNames.end() && occupied->second != op) {
        _fixMoveBeforeMoveOccupiedCandidates.emplace_back(occupied->second, op);
    }
    (void)vacatedNames.try_emplace(originName, op);
    (void)occupiedNames.try_emplace(name, op);
}

void OperationSorterFilter::filterEditBeforeMoveCandidates(const SyncOpPtr &op) {
    const auto &node = op->affectedNode();
    if (node->hasChangeEvent(OperationType::Move)) {
        // A moved node always comes from the database; one without a database id cannot be grouped.
        if (node->idb()) _fixEditBeforeMoveCandidates[*node->idb()].push_back(op);
        return;
    }
    if (!node->hasChangeEvent(OperationType::Edit)) return;
    for (auto current = op->correspondingNode(); current; current = current->parentNode()) {
        if (!current->hasChangeEvent(OperationType::Move)) continue;
        if (current->idb()) _fixEditBeforeMoveCandidates[*current->idb()].push_back(op);
        return;
    }
}

SyncPath OperationSorterFilter::recordedPath(const SyncOpPtr &op) {
    std::vector<SyncName> names;
    SyncPath path;
    for (auto node = op->affectedNode(); node && node->parentNode(); node = node->parentNode()) {
        if (node->hasChangeEvent(OperationType::Move) && node->moveOriginInfos().isValid()) {
            path = node->moveOriginInfos().normalizedPath();
            break;
        }
        names.push_back(node->normalizedName());
    }
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= *name;
    return path;
}

void OperationSorterFilter::collectDirectories(const SyncOpPtr &op, WorkingMaps &maps) {
    if (op->affectedNode()->type() != NodeType::Directory) return;
    const ReplicaSide side = op->targetSide();
    switch (op->type()) {
        case OperationType::Delete:
            // Met by the origins of moves, which are recorded paths too: an ancestor may have moved meanwhile.
            maps.deletedDirectories[{side, recordedPath(op).native()}].push_back(op);
            break;
        case OperationType::Create:
            maps.createdDirectories[{side, nodePath(op).native()}].push_back(op);
            break;
        case OperationType::Move:
            maps.directoryMoves[{side, nodePath(op).native()}].push_back(op);
            break;
        case OperationType::None:
        case OperationType::Edit:
        case OperationType::MoveEdit:
        case OperationType::Rights:
        case OperationType::MoveOut:
            break;
    }
}

void OperationSorterFilter::filterPathCandidates(const SyncOpPtr &op, const WorkingMaps &maps) {
    if (op->type() != OperationType::Move) return;
    const ReplicaSide side = op->targetSide();
    const SyncPath origin = originPath(op);
    const SyncPath destination = nodePath(op);

    // A directory the move leaves is deleted: the delete waits for the move. A database-only move or delete changes
    // the rows of both sides, and a delete of the directory's row takes the rows below it along with it.
    const auto pairWithDeletesOn = [&](ReplicaSide deleteSide, bool databaseOnlyDeletesOnly) {
        forEachAncestorOrSelf(origin, [&](const SyncPath &ancestor) {
            const auto found = maps.deletedDirectories.find({deleteSide, ancestor.native()});
            if (found == maps.deletedDirectories.end()) return;
            for (const auto &deleteOp : found->second) {
                if (databaseOnlyDeletesOnly && !deleteOp->omit()) continue;
                _fixMoveBeforeDeleteCandidates.emplace_back(op, deleteOp);
            }
        });
    };
    pairWithDeletesOn(side, false);
    pairWithDeletesOn(side == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local, !op->omit());
    // A directory the move goes into is created: the move waits for the create.
    forEachAncestorOrSelf(destination, [&](const SyncPath &ancestor) {
        const auto found = maps.createdDirectories.find({side, ancestor.native()});
        if (found == maps.createdDirectories.end()) return;
        for (const auto &createOp : found->second) _fixCreateBeforeMoveCandidates.emplace_back(createOp, op);
    });
    // Two directories that swap their nesting: this one ends up inside a moved directory that used to lie inside it.
    if (op->affectedNode()->type() != NodeType::Directory) return;
    forEachAncestorOrSelf(destination.parent_path(), [&](const SyncPath &ancestor) {
        const auto found = maps.directoryMoves.find({side, ancestor.native()});
        if (found == maps.directoryMoves.end()) return;
        for (const auto &other : found->second) {
            if (other != op && (strictlyUnder(originPath(other), origin) || isBelowOnTargetSide(other, op))) {
                _fixMoveBeforeMoveHierarchyFlipCandidates.emplace_back(op, other);
            }
        }
    });
}

} // namespace ZYN
