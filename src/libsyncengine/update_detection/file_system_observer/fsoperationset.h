#pragma once

#include "fsoperation.h"
#include "libsyncengine/worker_base/sharedobject.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace ZYN {

// The operations of one side inferred during one sync cycle, indexed by id, by type and by item id. Owned by
// the sync's orchestrator; filled by the change computation's thread, read by the side's update-tree worker
// and the sync loop. The operations are shared with whoever asked for them.
//
// Locks: every member holds _mutex (recursive: findOp and removeOp call each other) for its whole run.
// Assignment takes both sets' mutexes at once, deadlock-free.
class FSOperationSet : public SharedObject {
    public:
        using OpsMap = std::unordered_map<UniqueId, FSOpPtr>;
        using IdSet = std::unordered_set<UniqueId>;

        explicit FSOperationSet(ReplicaSide side);
        ~FSOperationSet() override;
        FSOperationSet(const FSOperationSet &) = delete;
        // Copies the three indexes, sharing the operations; side and updated flag stay as they are.
        FSOperationSet &operator=(const FSOperationSet &other);

        // An id already in the set keeps its first operation.
        void insertOp(FSOpPtr op);
        // False, and `op` untouched, when the id is not in the set.
        [[nodiscard]] bool getOp(UniqueId id, FSOpPtr &op) const;
        // The item's operation of exactly that type; one of them when the item has several.
        [[nodiscard]] bool findOp(const NodeId &nodeId, OperationType type, FSOpPtr &op) const;
        // Sets the updated flag even when the id is unknown.
        bool removeOp(UniqueId id);
        // Leaves the updated flag alone when the item has no operation of that type.
        bool removeOp(const NodeId &nodeId, OperationType type);

        IdSet getOpsByType(OperationType type) const;
        IdSet getOpsByNodeId(const NodeId &nodeId) const;
        OpsMap ops() const;
        size_t nbOps() const;
        size_t nbOpsByType(OperationType type) const;
        ReplicaSide side() const { return _side; }

        // Empties the indexes; the updated flag is not touched.
        void clear();

    private:
        OpsMap _ops;
        // A type's set stays once created, possibly empty.
        std::unordered_map<OperationType, IdSet> _opsByType;
        // An item's entry goes when its set becomes empty.
        std::unordered_map<NodeId, IdSet> _opsByNodeId;
        const ReplicaSide _side;
        mutable std::recursive_mutex _mutex; // guards _ops, _opsByType, _opsByNodeId
};

using FSOpSetPtr = std::shared_ptr<FSOperationSet>;

} // namespace ZYN
