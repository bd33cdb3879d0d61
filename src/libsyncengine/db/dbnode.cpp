/*
 * Builds DbNode rows and answers side-keyed questions about them. The short constructor delegates
 * to the full one with database id 0. The side accessors pick the local or the remote column, and
 * equality compares every field.
 */
#include "libsyncengine/db/dbnode.h"

namespace ZYN {

// Members not named here keep their in-class defaults: id 0, type and status Unknown, size 0 and
// not syncing. Both names are empty.
DbNode::DbNode() :
    _parentNodeId(0),
    _nodeIdLocal(NodeId()),
    _nodeIdRemote(NodeId()),
    _created(0),
    _lastModifiedLocal(0),
    _lastModifiedRemote(0),
    _checksum(std::string()) {}

DbNode::DbNode(DbNodeId nodeId, std::optional<DbNodeId> parentNodeId, const SyncName &nameLocal, const SyncName &nameRemote,
               const std::optional<NodeId> &nodeIdLocal, const std::optional<NodeId> &nodeIdRemote,
               std::optional<SyncTime> created, std::optional<SyncTime> lastModifiedLocal,
               std::optional<SyncTime> lastModifiedRemote, NodeType type, int64_t size,
               const std::optional<std::string> &checksum, SyncFileStatus status, bool syncing) :
    _nodeId(nodeId),
    _parentNodeId(parentNodeId),
    _nameLocal(nameLocal),
    _nameRemote(nameRemote),
    _nodeIdLocal(nodeIdLocal),
    _nodeIdRemote(nodeIdRemote),
    _created(created),
    _lastModifiedLocal(lastModifiedLocal),
    _lastModifiedRemote(lastModifiedRemote),
    _type(type),
    _size(size),
    _checksum(checksum),
    _status(status),
    _syncing(syncing) {}

// Delegating keeps a single initializer list, so a new field needs adding only to the full
// constructor.
DbNode::DbNode(std::optional<DbNodeId> parentNodeId, const SyncName &nameLocal, const SyncName &nameRemote,
               const std::optional<NodeId> &nodeIdLocal, const std::optional<NodeId> &nodeIdRemote,
               std::optional<SyncTime> created, std::optional<SyncTime> lastModifiedLocal,
               std::optional<SyncTime> lastModifiedRemote, NodeType type, int64_t size,
               const std::optional<std::string> &checksum, SyncFileStatus status, bool syncing) :
    DbNode(0, parentNodeId, nameLocal, nameRemote, nodeIdLocal, nodeIdRemote, created, lastModifiedLocal, lastModifiedRemote,
           type, size, checksum, status, syncing) {}

NodeId DbNode::nodeId(ReplicaSide side) const {
    const std::optional<NodeId> *id = nullptr;
    if (side == ReplicaSide::Local)
        id = &_nodeIdLocal;
    else if (side == ReplicaSide::Remote)
        id = &_nodeIdRemote;
    // An unknown side leaves id null, and an absent id gives the same empty NodeId, so a caller
    // cannot tell the two cases apart.
    return id && id->has_value() ? id->value() : NodeId();
}

SyncName DbNode::name(ReplicaSide side) const {
    if (side == ReplicaSide::Local) return _nameLocal;
    if (side == ReplicaSide::Remote) return _nameRemote;
    return SyncName();
}

SyncTime DbNode::lastModified(ReplicaSide side) const {
    // An absent time reads as 0, the same value an unknown side gives.
    if (side == ReplicaSide::Local) return _lastModifiedLocal.value_or(0);
    if (side == ReplicaSide::Remote) return _lastModifiedRemote.value_or(0);
    return 0;
}

bool DbNode::operator==(const DbNode &other) const {
    // Absent and present optionals differ even when the value is zero. For example, a default
    // DbNode, whose parent id is present as 0, is not equal to one built with parentNodeId
    // std::nullopt and otherwise the same fields.
    return _nodeId == other._nodeId && _parentNodeId == other._parentNodeId && _nameLocal == other._nameLocal &&
           _nameRemote == other._nameRemote && _nodeIdLocal == other._nodeIdLocal && _nodeIdRemote == other._nodeIdRemote &&
           _created == other._created && _lastModifiedLocal == other._lastModifiedLocal &&
           _lastModifiedRemote == other._lastModifiedRemote && _type == other._type && _size == other._size &&
           _checksum == other._checksum && _status == other._status && _syncing == other._syncing;
}

} // namespace ZYN
