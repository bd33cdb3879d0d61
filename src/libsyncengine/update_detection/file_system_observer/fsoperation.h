#pragma once

#include "libcommon/utility/types.h"

#include <atomic>

namespace ZYN {

// One create, move, edit or delete of one item on one side, as the change computation inferred it.
// Immutable once built, so it is shared between threads without a lock. Ids come from one process-wide
// atomic counter: operations built at once by the change computations of several syncs never share one.
class FSOperation {
    public:
        // `path` is the item's path relative to the sync root; for a move, the former path as the sync
        // database knows it, and `destinationPath` the current one (empty for the other types).
        FSOperation(OperationType operationType, const NodeId &nodeId, NodeType objectType, SyncTime createdAt,
                    SyncTime lastModified, int64 size, const SyncPath &path, const SyncPath &destinationPath = SyncPath());

        UniqueId id() const { return _id; }
        OperationType operationType() const { return _operationType; }
        const NodeId &nodeId() const { return _nodeId; }
        NodeType objectType() const { return _objectType; }
        SyncTime createdAt() const { return _createdAt; }
        SyncTime lastModified() const { return _lastModified; }
        int64 size() const { return _size; }
        const SyncPath &path() const { return _path; }
        const SyncPath &destinationPath() const { return _destinationPath; }

    private:
        UniqueId _id;
        OperationType _operationType;
        NodeId _nodeId;
        NodeType _objectType;
        SyncTime _createdAt;
        SyncTime _lastModified;
        int64 _size;
        SyncPath _path;
        SyncPath _destinationPath;

        static std::atomic<UniqueId> _nextId;
};

using FSOpPtr = std::shared_ptr<FSOperation>;

} // namespace ZYN
