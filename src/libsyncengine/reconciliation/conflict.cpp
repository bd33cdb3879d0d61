/*
 * Resolves which node of a conflict is local or remote and which one carries an event. ConflictCmp
 * orders conflicts by type, then by the element count of a key path that depends on the type, then
 * by the path itself. ConflictQueue wraps a std::priority_queue with that comparator and remembers
 * each type pushed until cleared.
 */
#include "conflict.h"

#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

Conflict::Conflict(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode, ConflictType type) :
    _node(std::move(node)), _correspondingNode(std::move(correspondingNode)), _type(type) {}

std::shared_ptr<Node> Conflict::localNode() const {
    if (_node && _node->side() == ReplicaSide::Local) return _node;
    if (_correspondingNode && _correspondingNode->side() == ReplicaSide::Local) return _correspondingNode;
    return nullptr;
}

// When local is _node, the result is _correspondingNode. In every other case, including when
// neither is local, it is _node.
std::shared_ptr<Node> Conflict::remoteNode() const {
    const auto local = localNode();
    return local && local == _node ? _correspondingNode : _node;
}

// When both nodes carry the event, _node's side is returned.
ReplicaSide Conflict::sideOfEvent(OperationType event) const {
    if (_node && _node->hasChangeEvent(event)) return _node->side();
    if (_correspondingNode && _correspondingNode->hasChangeEvent(event)) return _correspondingNode->side();
    return ReplicaSide::Unknown;
}

ConflictCmp::ConflictCmp(std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree) :
    _localTree(std::move(localTree)), _remoteTree(std::move(remoteTree)) {}

// A Local result reads node()'s path and a Remote one correspondingNode()'s. Unknown gives an
// empty path.
SyncPath ConflictCmp::pathOfEvent(const Conflict &conflict, OperationType event) {
    switch (conflict.sideOfEvent(event)) {
        case ReplicaSide::Local:
            return conflict.node()->getPath();
        case ReplicaSide::Remote:
            return conflict.correspondingNode()->getPath();
        case ReplicaSide::Unknown:
            break;
    }
    return {};
}

namespace {

// The path by which two conflicts of the same type are ordered. `isFirst` tells which side of the comparison
// `conflict` stands on: the move-move-source key reads a different node for each.
SyncPath conflictKeyPath(const Conflict &conflict, bool isFirst) {
    switch (conflict.type()) {
        case ConflictType::EditDelete:
        case ConflictType::MoveDelete:
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
            return ConflictCmp::pathOfEvent(conflict, OperationType::Delete);
        case ConflictType::MoveCreate:
            return ConflictCmp::pathOfEvent(conflict, OperationType::Create);
        case ConflictType::MoveMoveDest:
        case ConflictType::CreateCreate:
        case ConflictType::EditEdit:
        case ConflictType::MoveMoveCycle: {
            const auto local = conflict.localNode();
            return local ? local->getPath() : SyncPath();
        }
        case ConflictType::MoveMoveSource: {
            if (!conflict.localNode()) return {};
            const auto &moved = isFirst ? conflict.node() : conflict.correspondingNode();
            return moved && moved->moveOriginInfos().isValid() ? moved->moveOriginInfos().path() : SyncPath();
        }
        case ConflictType::None:
            break;
    }
    return {};
}

// Counts path components; for example, a/b/c gives 3.
std::size_t elementCount(const SyncPath &path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

} // namespace

// std::priority_queue pops first the element no other is after. A larger type, more path elements,
// or a path comparing greater therefore come out later. Example: for the same type, C (1 element)
// comes out before A/B (2), and an empty key path (0) before both.
bool ConflictCmp::operator()(const Conflict &a, const Conflict &b) const {
    if (a.type() != b.type()) return toInt(a.type()) > toInt(b.type());

    // For MoveMoveSource, `a` keys on node()'s move origin and `b` on correspondingNode()'s.
    const SyncPath pathA = conflictKeyPath(a, true);
    const SyncPath pathB = conflictKeyPath(b, false);
    const std::size_t countA = elementCount(pathA);
    const std::size_t countB = elementCount(pathB);
    if (countA != countB) return countA > countB;
    return pathA.compare(pathB) > 0;
}

ConflictQueue::ConflictQueue(std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree) :
    _queue(ConflictCmp(std::move(localTree), std::move(remoteTree))) {}

ConflictQueue::~ConflictQueue() {
    clear();
}

void ConflictQueue::push(const Conflict &conflict) {
    _queue.push(conflict);
    _conflictTypes.insert(conflict.type());
}

const Conflict &ConflictQueue::top() const {
    return _queue.top();
}

void ConflictQueue::pop() {
    _queue.pop();
}

// std::priority_queue has no clear, so it is emptied by popping.
void ConflictQueue::clear() {
    while (!_queue.empty()) _queue.pop();
    _conflictTypes.clear();
}

} // namespace ZYN
