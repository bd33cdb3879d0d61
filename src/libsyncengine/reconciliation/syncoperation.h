#pragma once

#include "conflict.h"
#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/sharedobject.h"

#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ZYN {

class Node;

// One change that propagation carries out on one side: create, move, edit or delete an item, or, with the omit
// flag, only record it in the sync database and the trees. Held through shared pointers by lists and workers; its
// id comes from one counter of the process, so ids are never reused. No lock: one worker uses it at a time.
class SyncOperation {
    public:
        SyncOperation();

        OperationType type() const { return _type; }
        void setType(OperationType type) { _type = type; }
        const std::shared_ptr<Node> &affectedNode() const { return _affectedNode; }
        void setAffectedNode(std::shared_ptr<Node> node) { _affectedNode = std::move(node); }
        const std::shared_ptr<Node> &correspondingNode() const { return _correspondingNode; }
        void setCorrespondingNode(std::shared_ptr<Node> node) { _correspondingNode = std::move(node); }
        ReplicaSide targetSide() const { return _targetSide; }
        void setTargetSide(ReplicaSide side) { _targetSide = side; }
        bool omit() const { return _omit; }
        void setOmit(bool omit) { _omit = omit; }
        const SyncName &newName() const { return _newName; }
        void setNewName(const SyncName &name) { _newName = name; }
        const SyncPath &localCreationTargetPath() const { return _localCreationTargetPath; }
        void setLocalCreationTargetPath(const SyncPath &path) { _localCreationTargetPath = path; }
        const std::shared_ptr<Node> &newParentNode() const { return _newParentNode; }
        void setNewParentNode(std::shared_ptr<Node> node) { _newParentNode = std::move(node); }
        const Conflict &conflict() const { return _conflict; }
        void setConflict(const Conflict &conflict) { _conflict = conflict; }
        bool isBreakingCycleOp() const { return _isBreakingCycleOp; }
        void setIsBreakingCycleOp(bool value) { _isBreakingCycleOp = value; }
        bool isDehydratedPlaceholder() const { return _isDehydratedPlaceholder; }
        void setIsDehydratedPlaceholder(bool value) { _isDehydratedPlaceholder = value; }
        bool isRescueOperation() const { return _isRescueOperation; }
        void setIsRescueOperation(bool value) { _isRescueOperation = value; }
        const SyncPath &originPath() const { return _originPath; }
        void setOriginPath(const SyncPath &path) { _originPath = path; }
        const SyncPath &destinationPath() const { return _destinationPath; }
        void setDestinationPath(const SyncPath &path) { _destinationPath = path; }
        UniqueId id() const { return _id; }
        // The operations the sorter put this one behind: when one of them is dropped, this one cannot go either.
        const std::vector<UniqueId> &waitsFor() const { return _waitsFor; }
        void addWaitFor(UniqueId id) { _waitsFor.push_back(id); }
        void clearWaitsFor() { _waitsFor.clear(); }

        // The name of the operation's node on that side; empty when that node is missing. Needs an affected node.
        SyncName nodeName(ReplicaSide side) const;
        // The path of the operation's node on that side (of the affected node when there is no corresponding node).
        SyncPath nodePath(ReplicaSide side) const;
        NodeType nodeType() const;

    private:
        const std::shared_ptr<Node> &nodeOfSide(ReplicaSide side) const;

        OperationType _type = OperationType::None;
        std::shared_ptr<Node> _affectedNode;
        std::shared_ptr<Node> _correspondingNode;
        ReplicaSide _targetSide = ReplicaSide::Unknown;
        bool _omit = false;
        SyncName _newName;
        SyncPath _localCreationTargetPath;
        std::shared_ptr<Node> _newParentNode;
        Conflict _conflict;
        bool _isBreakingCycleOp = false;
        bool _isDehydratedPlaceholder = false;
        bool _isRescueOperation = false;
        SyncPath _originPath;
        SyncPath _destinationPath;
        std::vector<UniqueId> _waitsFor;
        UniqueId _id;
};

using SyncOpPtr = std::shared_ptr<SyncOperation>;

// The operations of one pass in execution order, indexed by id, type and affected node. No lock: a list is used by
// one worker at a time (the sync's list by the worker of the running step, a sorter's own lists by the sorter).
class SyncOperationList : public SharedObject {
    public:
        SyncOperationList() = default;
        SyncOperationList(const SyncOperationList &other);
        // Copies the contents (sharing the operations); the updated flag keeps its own value.
        SyncOperationList &operator=(const SyncOperationList &other);

        // Appends; false, and nothing changed, when the id is already in the list. The affected node must have an id.
        bool pushOp(const SyncOpPtr &op);
        // Inserts before `position` (used with deleteOp to move an operation in the order).
        void insertOp(std::list<UniqueId>::iterator position, const SyncOpPtr &op);
        // Removes the operation at `position` from the order and the id index; the type and node indexes keep it.
        void deleteOp(std::list<UniqueId>::iterator position);
        // Removes the last operation from every index. The list must not be empty.
        void popOp();
        SyncOpPtr getOp(UniqueId id) const;
        // The ids of the node's operations that carry a change detected on `side`, in the order of arrival.
        std::list<UniqueId> opsOfNode(const NodeId &nodeId, ReplicaSide side) const;
        // Rank of each operation among those of `type` (all when None); pairs already in `out` stay.
        void positionsById(std::unordered_map<UniqueId, int> &out, OperationType type) const;
        void setOpList(const std::list<SyncOpPtr> &ops);
        void clear();

        std::unordered_set<UniqueId> opsByType(OperationType type) const;
        bool isEmpty() const { return _allOps.empty(); }
        std::list<UniqueId> &opSortedList() { return _opSortedList; }
        const std::list<UniqueId> &opSortedList() const { return _opSortedList; }
        const std::unordered_map<UniqueId, SyncOpPtr> &allOps() const { return _allOps; }

    private:
        // Drops the operation from the by-type and by-node indexes.
        void unindex(const SyncOpPtr &op);

        std::unordered_map<UniqueId, SyncOpPtr> _allOps;
        std::list<UniqueId> _opSortedList;
        std::unordered_map<OperationType, std::unordered_set<UniqueId>> _opsByType;
        std::unordered_map<NodeId, std::list<UniqueId>> _opsByNode;
};

} // namespace ZYN
