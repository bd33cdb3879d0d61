#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/worker_base/sharedobject.h"

#include <memory>
#include <queue>
#include <unordered_set>
#include <vector>

namespace ZYN {

class Node;
class UpdateTree;

// Two nodes of the two update trees whose changes cannot both be propagated as they stand. A value: copies share
// the nodes. An empty conflict (no nodes, type None) is what an operation carries when no conflict made it.
class Conflict {
    public:
        Conflict() = default;
        Conflict(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode, ConflictType type);

        const std::shared_ptr<Node> &node() const { return _node; }
        const std::shared_ptr<Node> &correspondingNode() const { return _correspondingNode; }
        ConflictType type() const { return _type; }

        // The node of the pair that lies on the local side; empty when neither does.
        std::shared_ptr<Node> localNode() const;
        // The other node of the pair.
        std::shared_ptr<Node> remoteNode() const;
        // The side of the node that carries every bit of the event; Unknown when neither does.
        ReplicaSide sideOfEvent(OperationType event) const;

    private:
        std::shared_ptr<Node> _node;
        std::shared_ptr<Node> _correspondingNode;
        ConflictType _type = ConflictType::None;
};

// Order of the conflict queue: smaller conflict types first, then the conflict nearest the top of the sync folder,
// then by path.
class ConflictCmp {
    public:
        ConflictCmp(std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree);
        // True when `a` comes out of the queue after `b`.
        bool operator()(const Conflict &a, const Conflict &b) const;

        static SyncPath pathOfEvent(const Conflict &conflict, OperationType event);

    private:
        std::shared_ptr<UpdateTree> _localTree;
        std::shared_ptr<UpdateTree> _remoteTree;
};

// The conflicts of one sync pass, in the order of ConflictCmp. No lock: the conflict finder fills it during its step
// and the conflict resolver empties it during the next; no two steps of one sync run at once.
class ConflictQueue : public SharedObject {
    public:
        ConflictQueue(std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree);
        ~ConflictQueue() override;

        void push(const Conflict &conflict);
        // The queue must not be empty.
        const Conflict &top() const;
        void pop();
        bool empty() const { return _queue.empty(); }
        std::size_t size() const { return _queue.size(); }
        // Whether a conflict of that type was pushed since the last clear (popping does not forget it).
        bool hasConflictType(ConflictType type) const { return _conflictTypes.contains(type); }
        void clear();

    private:
        std::priority_queue<Conflict, std::vector<Conflict>, ConflictCmp> _queue;
        std::unordered_set<ConflictType> _conflictTypes;
};

} // namespace ZYN
