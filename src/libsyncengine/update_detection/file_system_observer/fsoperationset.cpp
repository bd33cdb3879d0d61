/*
 * Keeps the operations of one replica side in a map by id, with two indexes of ids, one by
 * operation type and one by node id. Every method locks _mutex, and insertion and removal keep the
 * three containers in step. Queries return copies of id sets or of the map, so callers iterate
 * without holding the lock.
 */
#include "fsoperationset.h"

namespace ZYN {

FSOperationSet::FSOperationSet(ReplicaSide side) : _side(side) {}

FSOperationSet::~FSOperationSet() {
    clear();
}

FSOperationSet &FSOperationSet::operator=(const FSOperationSet &other) {
    // Self-assignment returns first, since scoped_lock would otherwise lock the same mutex twice;
    // two different sets are locked together without ordering trouble.
    if (this == &other) return *this;
    std::scoped_lock lock(_mutex, other._mutex);
    _ops = other._ops;
    _opsByType = other._opsByType;
    _opsByNodeId = other._opsByNodeId;
    return *this;
}

void FSOperationSet::insertOp(FSOpPtr op) {
    if (!op) return;
    const std::scoped_lock lock(_mutex);
    setUpdated(true);
    // try_emplace keeps an existing entry with the same id, and the index sets ignore a repeated
    // id.
    _ops.try_emplace(op->id(), op);
    _opsByType[op->operationType()].insert(op->id());
    _opsByNodeId[op->nodeId()].insert(op->id());
}

bool FSOperationSet::getOp(UniqueId id, FSOpPtr &op) const {
    const std::scoped_lock lock(_mutex);
    const auto it = _ops.find(id);
    if (it == _ops.end()) return false;
    op = it->second;
    return true;
}

bool FSOperationSet::findOp(const NodeId &nodeId, OperationType type, FSOpPtr &op) const {
    const std::scoped_lock lock(_mutex);
    const auto nodeIt = _opsByNodeId.find(nodeId);
    if (nodeIt == _opsByNodeId.end()) return false;
    // Ids are scanned in set order, and the first with exactly the asked type is returned.
    for (const UniqueId id : nodeIt->second) {
        FSOpPtr candidate;
        if (!getOp(id, candidate)) continue;
        // Exact type, not a bit test: a Move must not answer for a MoveEdit.
        if (candidate->operationType() == type) {
            op = candidate;
            return true;
        }
    }
    return false;
}

bool FSOperationSet::removeOp(UniqueId id) {
    const std::scoped_lock lock(_mutex);
    setUpdated(true);
    const auto it = _ops.find(id);
    if (it == _ops.end()) return false;
    const FSOpPtr op = it->second;
    if (const auto typeIt = _opsByType.find(op->operationType()); typeIt != _opsByType.end()) typeIt->second.erase(id);
    if (const auto nodeIt = _opsByNodeId.find(op->nodeId()); nodeIt != _opsByNodeId.end()) {
        nodeIt->second.erase(id);
        // An empty node entry is dropped, so getOpsByNodeId then returns an empty set. Type
        // entries may stay empty, and nbOpsByType then returns 0.
        if (nodeIt->second.empty()) _opsByNodeId.erase(nodeIt);
    }
    _ops.erase(it);
    return true;
}

// Only the first operation of that type found for the node is removed.
bool FSOperationSet::removeOp(const NodeId &nodeId, OperationType type) {
    const std::scoped_lock lock(_mutex);
    FSOpPtr op;
    if (!findOp(nodeId, type, op)) return false;
    return removeOp(op->id());
}

FSOperationSet::IdSet FSOperationSet::getOpsByType(OperationType type) const {
    const std::scoped_lock lock(_mutex);
    const auto it = _opsByType.find(type);
    return it == _opsByType.end() ? IdSet() : it->second;
}

FSOperationSet::IdSet FSOperationSet::getOpsByNodeId(const NodeId &nodeId) const {
    const std::scoped_lock lock(_mutex);
    const auto it = _opsByNodeId.find(nodeId);
    return it == _opsByNodeId.end() ? IdSet() : it->second;
}

FSOperationSet::OpsMap FSOperationSet::ops() const {
    const std::scoped_lock lock(_mutex);
    return _ops;
}

size_t FSOperationSet::nbOps() const {
    const std::scoped_lock lock(_mutex);
    return _ops.size();
}

size_t FSOperationSet::nbOpsByType(OperationType type) const {
    const std::scoped_lock lock(_mutex);
    const auto it = _opsByType.find(type);
    return it == _opsByType.end() ? 0 : it->second.size();
}

void FSOperationSet::clear() {
    const std::scoped_lock lock(_mutex);
    _ops.clear();
    _opsByType.clear();
    _opsByNodeId.clear();
}

} // namespace ZYN
