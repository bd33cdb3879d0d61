/*
 * Finds which pending operations must go with a failed one, or with removed nodes. One pass over
 * the pending list builds, per side, a forest of the pending items and their id-bearing folders,
 * plus a map from each awaited id to its waiters. A drop then walks these with an explicit queue
 * instead of rescanning the list. Each dropped position is marked before it is queued, so it is
 * reported at most once and the walk ends. removeDropped must get the list the object was built
 * from, since it matches by position.
 */
#include "dependentops.h"

#include "libsyncengine/update_detection/update_detector/node.h"

#include <functional>

namespace ZYN {

DependentOps::DependentOps(const std::list<UniqueId> &pending, const SyncOperationList &ops) {
    _pending.reserve(pending.size());
    for (SideIndex *index : {&_local, &_remote}) {
        // Most items have their folder's items around them: a tenth more covers the folders.
        index->numberOf.reserve(pending.size() + pending.size() / 10);
        index->numberAt.reserve(pending.size());
        index->nextOp.reserve(pending.size());
    }
    // Looked up in place: a copy of each shared pointer would cost two atomic operations per operation.
    const auto &allOps = ops.allOps();
    for (const UniqueId id : pending) {
        const auto found = allOps.find(id);
        const SyncOperation *op = found == allOps.end() ? nullptr : found->second.get();
        if (!op) {
            _missing.push_back(id);
            continue;
        }
        // Positions count only the operations found, so one position indexes _pending and every
        // per-side array alike.
        const auto position = static_cast<int32_t>(_pending.size());
        // An awaited id gets an entry even when it is not pending; the map is only read by the id
        // of an operation that goes.
        for (const UniqueId awaited : op->waitsFor()) _waiters[awaited].push_back(static_cast<std::size_t>(position));
        for (const ReplicaSide replicaSide : {ReplicaSide::Local, ReplicaSide::Remote}) {
            SideIndex &index = side(replicaSide);
            const Node *node = rawNodeOn(*op, replicaSide);
            const int32_t number = node ? index.add(node) : none;
            index.numberAt.push_back(number);
            // Prepends the position to the node's chain: positions 0 then 3 on node 5 leave
            // firstOp[5]=3, nextOp[3]=0, nextOp[0]=none.
            index.nextOp.push_back(number == none ? none : index.firstOp[static_cast<std::size_t>(number)]);
            if (number != none) index.firstOp[static_cast<std::size_t>(number)] = position;
        }
        _pending.push_back(op);
    }
    // Sized after the loop, to the operations found rather than the ids given.
    _gone.assign(_pending.size(), false);
    _out.assign(_pending.size(), false);
}

std::shared_ptr<Node> DependentOps::nodeOn(const SyncOperation &op, ReplicaSide side) {
    return op.targetSide() == side ? op.correspondingNode() : op.affectedNode();
}

// Same choice as nodeOn, as an address, since the index keys nodes by address.
const Node *DependentOps::rawNodeOn(const SyncOperation &op, ReplicaSide side) {
    return (op.targetSide() == side ? op.correspondingNode() : op.affectedNode()).get();
}

int32_t DependentOps::SideIndex::add(const Node *node) {
    // An item without an id lies below nothing; nor does anything below a folder without one.
    if (const int32_t known = numberOf.find(node); known != none) return known;
    if (!node->id()) return none;
    const auto number = static_cast<int32_t>(firstChild.size());
    numberOf.insert(node, number);
    firstChild.push_back(none);
    nextSibling.push_back(none);
    firstOp.push_back(none);
    descended.push_back(false);
    // Climbs until a numbered node, a node without id, or the root, then prepends this node to its
    // parent's children.
    if (const NodePtr parent = node->parentNode()) {
        if (const int32_t parentNumber = add(parent.get()); parentNumber != none) {
            nextSibling[static_cast<std::size_t>(number)] = firstChild[static_cast<std::size_t>(parentNumber)];
            firstChild[static_cast<std::size_t>(parentNumber)] = number;
        }
    }
    return number;
}

std::vector<DependentOps::Dropped> DependentOps::dropWith(const SyncOpPtr &failed) {
    _dropped.clear();
    if (!failed) return {};
    // Marked gone but not out: never reported as dropped, and removeDropped keeps it in the list.
    for (std::size_t position = 0; position < _pending.size(); ++position)
        if (_pending[position] == failed.get()) _gone[position] = true;
    std::vector<std::size_t> queue;
    for (const ReplicaSide replicaSide : {ReplicaSide::Local, ReplicaSide::Remote}) {
        SideIndex &index = side(replicaSide);
        // A node not in the index yields none, and dropBelow then does nothing.
        if (const Node *node = rawNodeOn(*failed, replicaSide))
            dropBelow(index, index.numberOf.find(node), failed.get(), queue);
    }
    dropWaiters(*failed, queue);
    // Used as a stack; the order does not change the set, and each dropped operation becomes the
    // cause of what it brings along.
    while (!queue.empty()) {
        const std::size_t position = queue.back();
        queue.pop_back();
        dropAfter(position, queue);
    }
    return std::move(_dropped);
}

std::vector<DependentOps::Dropped> DependentOps::dropBelow(const std::shared_ptr<Node> &localNode,
                                                           const std::shared_ptr<Node> &remoteNode) {
    _dropped.clear();
    std::vector<std::size_t> queue;
    // Null cause: these go because of the given nodes, not of an operation.
    if (localNode) dropBelow(_local, _local.numberOf.find(localNode.get()), nullptr, queue);
    if (remoteNode) dropBelow(_remote, _remote.numberOf.find(remoteNode.get()), nullptr, queue);
    while (!queue.empty()) {
        const std::size_t position = queue.back();
        queue.pop_back();
        dropAfter(position, queue);
    }
    return std::move(_dropped);
}

void DependentOps::removeDropped(std::list<UniqueId> &pending) const {
    // The list is the one indexed: its operations come in the same order, the missing ids aside.
    std::size_t position = 0;
    for (auto it = pending.begin(); it != pending.end();) {
        // With pending A, X (missing), B and _pending A, B: A matches position 0, X does not match
        // B and stays, B matches position 1.
        if (position < _pending.size() && *it == _pending[position]->id()) {
            it = _out[position++] ? pending.erase(it) : std::next(it);
        } else {
            ++it;
        }
    }
}

void DependentOps::dropAfter(std::size_t position, std::vector<std::size_t> &queue) {
    const SyncOperation *op = _pending[position];
    // Uses the node numbers stored at construction, so no lookup by address is needed.
    for (SideIndex *index : {&_local, &_remote}) dropBelow(*index, index->numberAt[position], op, queue);
    dropWaiters(*op, queue);
}

void DependentOps::dropWaiters(const SyncOperation &op, std::vector<std::size_t> &queue) {
    // Skips the hash lookup when no pending operation waits for anything.
    if (_waiters.empty()) return;
    if (const auto waiting = _waiters.find(op.id()); waiting != _waiters.end())
        for (const std::size_t position : waiting->second) drop(position, &op, queue);
}

void DependentOps::dropBelow(SideIndex &index, int32_t top, const SyncOperation *cause, std::vector<std::size_t> &queue) {
    // Top's own operations stay; only what lies strictly below goes. A descended node has had
    // everything below it dropped already.
    if (top == none || index.descended[static_cast<std::size_t>(top)]) return;
    index.descended[static_cast<std::size_t>(top)] = true;
    std::vector<int32_t> stack{top};
    while (!stack.empty()) {
        const int32_t current = stack.back();
        stack.pop_back();
        for (int32_t child = index.firstChild[static_cast<std::size_t>(current)]; child != none;
             child = index.nextSibling[static_cast<std::size_t>(child)]) {
            // Operations on a child go even when the child was descended earlier; drop ignores
            // those already gone.
            for (int32_t position = index.firstOp[static_cast<std::size_t>(child)]; position != none;
                 position = index.nextOp[static_cast<std::size_t>(position)])
                drop(static_cast<std::size_t>(position), cause, queue);
            if (index.descended[static_cast<std::size_t>(child)]) continue;
            index.descended[static_cast<std::size_t>(child)] = true;
            stack.push_back(child);
        }
    }
}

void DependentOps::drop(std::size_t position, const SyncOperation *cause, std::vector<std::size_t> &queue) {
    // Marking before queueing keeps a position from being queued twice, which bounds the walk by
    // the list's size.
    if (_gone[position]) return;
    _gone[position] = true;
    _out[position] = true;
    _dropped.push_back({_pending[position], cause});
    queue.push_back(position);
}

int32_t DependentOps::NodeNumbers::find(const Node *node) const {
    if (_slots.empty()) return none;
    // Linear probing from the node's slot; it stops because insert keeps at least half the slots
    // empty.
    for (std::size_t slot = slotOf(node);; slot = (slot + 1) & (_slots.size() - 1)) {
        if (_slots[slot].first == node) return _slots[slot].second;
        // An empty slot ends the search: nothing is erased, so a run of filled slots has no gaps.
        if (!_slots[slot].first) return none;
    }
}

void DependentOps::NodeNumbers::insert(const Node *node, int32_t number) {
    // At most half full, so that a search ends soon.
    if (2 * (_size + 1) > _slots.size()) rehash(std::max<std::size_t>(64, 2 * _slots.size()));
    std::size_t slot = slotOf(node);
    while (_slots[slot].first) slot = (slot + 1) & (_slots.size() - 1);
    _slots[slot] = {node, number};
    ++_size;
}

std::size_t DependentOps::NodeNumbers::slotOf(const Node *node) const {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    // Multiplying spreads the address bits upward, and the shift drops the low ones; the mask is
    // valid because the slot count is always a power of two.
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 20) & (_slots.size() - 1);
}

void DependentOps::NodeNumbers::reserve(std::size_t count) {
    // 100 nodes ask for 200 slots and get 256; a table already that large is kept.
    std::size_t slotCount = 64;
    while (slotCount < 2 * count) slotCount *= 2;
    if (slotCount > _slots.size()) rehash(slotCount);
}

void DependentOps::NodeNumbers::rehash(std::size_t slotCount) {
    // The new table is at least twice the old one, so reinserting the old entries never grows it
    // again.
    std::vector<std::pair<const Node *, int32_t>> old(slotCount, {nullptr, none});
    old.swap(_slots);
    _size = 0;
    for (const auto &[node, number] : old)
        if (node) insert(node, number);
}

} // namespace ZYN
