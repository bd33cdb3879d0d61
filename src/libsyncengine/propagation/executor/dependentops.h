#pragma once

#include "libsyncengine/reconciliation/syncoperation.h"

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ZYN {

class Node;

// The pending operations that cannot go once some have failed: those on an item strictly below a failed item (on
// either side, up the parent chain in the update tree) and those the sorter put behind a failed one, then the same
// for each of these in turn. One pass over the pending list indexes who waits for whom and the folders above each
// pending item, so that finding the dropped set costs about the size of the list, not the list once per dropped
// operation. A plain value over the list, the operations and their trees, which must not change (nor the operations
// go) while it is used; one thread.
class DependentOps {
    public:
        // An operation that goes, and the dropped or failed one it goes with (null: below the given nodes). Both
        // belong to the operation list, which keeps them.
        struct Dropped {
                const SyncOperation *op;
                const SyncOperation *cause;
        };

        DependentOps(const std::list<UniqueId> &pending, const SyncOperationList &ops);

        // What goes with the failed operation, which is not itself among them.
        std::vector<Dropped> dropWith(const SyncOpPtr &failed);
        // What goes with the items strictly below either node (null: none on that side).
        std::vector<Dropped> dropBelow(const std::shared_ptr<Node> &localNode, const std::shared_ptr<Node> &remoteNode);
        // Takes what was dropped so far out of the list this object was made from.
        void removeDropped(std::list<UniqueId> &pending) const;

        // Ids in the pending list with no operation behind them, skipped.
        const std::vector<UniqueId> &missing() const { return _missing; }

        // The operation's node in the tree of that side: the affected one on the side it was seen on, else the
        // corresponding one.
        static std::shared_ptr<Node> nodeOn(const SyncOperation &op, ReplicaSide side);

    private:
        static constexpr int32_t none = -1;

        // Node numbers by node address: open addressing in one array, so that a tree of many items costs no
        // allocation per item.
        class NodeNumbers {
            public:
                // Room for `count` nodes without growing.
                void reserve(std::size_t count);
                int32_t find(const Node *node) const;
                void insert(const Node *node, int32_t number);

            private:
                std::size_t slotOf(const Node *node) const;
                void rehash(std::size_t slotCount);

                std::vector<std::pair<const Node *, int32_t>> _slots;
                std::size_t _size = 0;
        };

        // The pending items of one side and the folders above them that hold an id, numbered as first met; lists
        // are chained through arrays so that building the index allocates per node, not per link.
        struct SideIndex {
                NodeNumbers numberOf;
                std::vector<int32_t> numberAt;    // by pending position: its item's node number
                std::vector<int32_t> firstChild;  // by node number
                std::vector<int32_t> nextSibling; // by node number
                std::vector<int32_t> firstOp;     // by node number: a pending position
                std::vector<int32_t> nextOp;      // by pending position: the next one on the same node
                std::vector<bool> descended;      // by node number: what lies below is dropped already

                // The node's number, or none when it has no id; adds it, and the folders above it, when new.
                int32_t add(const Node *node);
        };

        // Drops what lies strictly below the node of that number, each with `cause`.
        void dropBelow(SideIndex &index, int32_t top, const SyncOperation *cause, std::vector<std::size_t> &queue);
        void drop(std::size_t position, const SyncOperation *cause, std::vector<std::size_t> &queue);
        // Drops what lies below the items of the pending operation and what waits for it, each with it as cause.
        void dropAfter(std::size_t position, std::vector<std::size_t> &queue);
        // Drops what waits for the operation.
        void dropWaiters(const SyncOperation &op, std::vector<std::size_t> &queue);
        static const Node *rawNodeOn(const SyncOperation &op, ReplicaSide side);
        SideIndex &side(ReplicaSide replicaSide) { return replicaSide == ReplicaSide::Local ? _local : _remote; }

        std::vector<const SyncOperation *> _pending; // owned by the operation list
        std::unordered_map<UniqueId, std::vector<std::size_t>> _waiters; // by the id waited for
        std::vector<bool> _gone;                                         // by pending position: dropped or failed
        std::vector<bool> _out;                                          // by pending position: dropped
        std::vector<Dropped> _dropped;
        SideIndex _local;
        SideIndex _remote;
        std::vector<UniqueId> _missing;
};

} // namespace ZYN
