/*
 * Gives each operation a process-wide unique id from an atomic counter.
 */
#include "fsoperation.h"

namespace ZYN {

// fetch_add returns the old value, so the first operation gets id 0 and each later one the next
// value.
std::atomic<UniqueId> FSOperation::_nextId{0};

FSOperation::FSOperation(OperationType operationType, const NodeId &nodeId, NodeType objectType, SyncTime createdAt,
                         SyncTime lastModified, int64 size, const SyncPath &path, const SyncPath &destinationPath) :
    _id(_nextId.fetch_add(1)),
    _operationType(operationType),
    _nodeId(nodeId),
    _objectType(objectType),
    _createdAt(createdAt),
    _lastModified(lastModified),
    _size(size),
    _path(path),
    _destinationPath(destinationPath) {}

} // namespace ZYN
