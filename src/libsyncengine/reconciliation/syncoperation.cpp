/*
 * Implements the side lookups of a sync operation and the bookkeeping of an operation list. Each
 * operation takes its id from one atomic counter when it is built. A list keeps its views in step:
 * the id-to-operation map, the execution order held as ids, the id sets by type and the id lists
 * by affected node. Every mutator updates these views together. Readers walk the order or a view
 * and look each id up in the map, skipping ids the map no longer holds.
 */
#include "syncoperation.h"

#include "libsyncengine/db/syncdbsides.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <atomic>

namespace ZYN {

namespace {

// Shared by every sync of the process; workers of several syncs create operations at the same time.
std::atomic<UniqueId> nextSyncOperationId{1};

} // namespace

// fetch_add returns the value before the increment, so the first operation of the process gets id
// 1 and two threads never receive the same id.
SyncOperation::SyncOperation() : _id(nextSyncOperationId.fetch_add(1)) {}

const std::shared_ptr<Node> &SyncOperation::nodeOfSide(ReplicaSide side) const {
    // Any side other than the affected node's yields the corresponding node, which may be null;
    // the affected node itself must not be null.
    return _affectedNode->side() == side ? _affectedNode : _correspondingNode;
}

SyncName SyncOperation::nodeName(ReplicaSide side) const {
    const auto &node = nodeOfSide(side);
    return node ? node->name() : SyncName();
}

SyncPath SyncOperation::nodePath(ReplicaSide side) const {
    // Without a corresponding node the affected node's path answers for both sides, so a side with
    // no node of its own still gets a path.
    if (!_correspondingNode) return _affectedNode->getPath();
    const auto &node = nodeOfSide(side);
    return node ? node->getPath() : SyncPath();
}

NodeType SyncOperation::nodeType() const {
    return _affectedNode ? _affectedNode->type() : NodeType::Unknown;
}

// The base is built fresh, so the copy starts with its own default updated flag; the operations
// are shared through their pointers.
SyncOperationList::SyncOperationList(const SyncOperationList &other) :
    SharedObject(),
    _allOps(other._allOps),
    _opSortedList(other._opSortedList),
    _opsByType(other._opsByType),
    _opsByNode(other._opsByNode) {}

SyncOperationList &SyncOperationList::operator=(const SyncOperationList &other) {
    if (this == &other) return *this;
    _allOps = other._allOps;
    _opSortedList = other._opSortedList;
    _opsByType = other._opsByType;
    _opsByNode = other._opsByNode;
    return *this;
}

bool SyncOperationList::pushOp(const SyncOpPtr &op) {
    // emplace leaves an existing entry and reports false, so a duplicate id returns before the
    // order or any index is touched.
    if (!_allOps.emplace(op->id(), op).second) return false;
    _opSortedList.push_back(op->id());
    _opsByType[op->type()].insert(op->id());
    // An affected node without an id is filed under a default NodeId.
    _opsByNode[op->affectedNode()->id().value_or(NodeId())].push_back(op->id());
    return true;
}

void SyncOperationList::insertOp(std::list<UniqueId>::iterator position, const SyncOpPtr &op) {
    const bool added = _allOps.emplace(op->id(), op).second; // an entry already there stays
    _opSortedList.insert(position, op->id());
    if (!added) return; // already indexed: a second index entry would list the operation twice
    _opsByType[op->type()].insert(op->id());
    _opsByNode[op->affectedNode()->id().value_or(NodeId())].push_back(op->id());
}

void SyncOperationList::unindex(const SyncOpPtr &op) {
    if (auto byType = _opsByType.find(op->type()); byType != _opsByType.end()) byType->second.erase(op->id());
    if (auto byNode = _opsByNode.find(op->affectedNode()->id().value_or(NodeId())); byNode != _opsByNode.end()) {
        // list::remove drops every entry of the id from the node's list.
        byNode->second.remove(op->id());
    }
}

void SyncOperationList::deleteOp(std::list<UniqueId>::iterator position) {
    // An id the map no longer holds, such as a second order entry left by insertOp, only loses its
    // place in the order.
    if (const auto found = _allOps.find(*position); found != _allOps.end()) {
        unindex(found->second);
        _allOps.erase(found);
    }
    _opSortedList.erase(position);
}

void SyncOperationList::popOp() {
    // back() on an empty list is undefined, hence the precondition that the list is not empty.
    const UniqueId id = _opSortedList.back();
    _opSortedList.pop_back();
    const auto found = _allOps.find(id);
    if (found == _allOps.end()) return;
    unindex(found->second);
    _allOps.erase(found);
}

SyncOpPtr SyncOperationList::getOp(UniqueId id) const {
    const auto found = _allOps.find(id);
    return found == _allOps.end() ? nullptr : found->second;
}

std::list<UniqueId> SyncOperationList::opsOfNode(const NodeId &nodeId, ReplicaSide side) const {
    std::list<UniqueId> result;
    const auto byNode = _opsByNode.find(nodeId);
    if (byNode == _opsByNode.end()) return result;
    for (const UniqueId id : byNode->second) {
        const SyncOpPtr op = getOp(id);
        // An operation carries the change of the side opposite to its target: with side Remote, an
        // operation targeting Local is kept and one targeting Remote is not.
        if (op && syncdbsides::otherSide(op->targetSide()) == side) result.push_back(id);
    }
    return result;
}

void SyncOperationList::positionsById(std::unordered_map<UniqueId, int> &out, OperationType type) const {
    int position = 0;
    for (const UniqueId id : _opSortedList) {
        const SyncOpPtr op = getOp(id);
        // Example: order [7, 3, 9] with type Create, where 3 is a Delete, gives 7→0 and 9→1; the
        // counter still advances for an id already in `out`, so that rank is not reused.
        if (!op || (type != OperationType::None && op->type() != type)) continue;
        (void)out.emplace(id, position); // a pair already there stays
        ++position;
    }
}

void SyncOperationList::setOpList(const std::list<SyncOpPtr> &ops) {
    // Clearing first makes the new order exactly that of `ops`, minus repeated ids.
    clear();
    for (const auto &op : ops) (void)pushOp(op); // a second copy of an operation keeps its first place
}

void SyncOperationList::clear() {
    _allOps.clear();
    _opSortedList.clear();
    _opsByType.clear();
    _opsByNode.clear();
}

std::unordered_set<UniqueId> SyncOperationList::opsByType(OperationType type) const {
    const auto found = _opsByType.find(type);
    // Returns a copy, so the caller may keep it while the list changes.
    return found == _opsByType.end() ? std::unordered_set<UniqueId>() : found->second;
}

} // namespace ZYN
