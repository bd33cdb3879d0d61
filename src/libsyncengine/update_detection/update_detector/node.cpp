/*
 * Nodes of an update tree, each holding its parent by shared pointer and its children by id, with
 * a second index of raw child pointers by NFC name. Links are checked against cycles both by
 * object and by id before they are made, and insertChildren sets both directions while
 * setParentNode sets only the upward one. Every mutator calls touch, which appends the node once
 * to the TouchedNodes list it inherited from its parent, and joinTouchedNodes spreads that list
 * down a subtree. The destructor releases long chains iteratively, and clearLinks drops a node's
 * own links.
 */
#include "node.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <algorithm>

namespace ZYN {

// Always valid. When the path cannot be normalised, the raw path doubles as the normalised one.
Node::MoveOriginInfos::MoveOriginInfos(const SyncPath &path, const NodeId &parentNodeId) :
    _isValid(true), _path(path), _parentNodeId(parentNodeId) {
    if (!Utility::normalizedSyncPath(path, _normalizedPath)) {
        LOGW_WARN(Log::mainLogger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(path));
        _normalizedPath = path;
    }
}

Node::MoveOriginInfos &Node::MoveOriginInfos::operator=(const MoveOriginInfos &other) {
    if (this == &other) return *this;
    LOG_IF_FAIL(other.isValid());
    _isValid = other._isValid;
    _path = other.path();
    _normalizedPath = other.normalizedPath();
    _parentNodeId = other.parentNodeId();
    return *this;
}

const SyncPath &Node::MoveOriginInfos::path() const {
    LOG_IF_FAIL(isValid());
    return _path;
}

const SyncPath &Node::MoveOriginInfos::normalizedPath() const {
    LOG_IF_FAIL(isValid());
    return _normalizedPath;
}

const NodeId &Node::MoveOriginInfos::parentNodeId() const {
    LOG_IF_FAIL(isValid());
    return _parentNodeId;
}

void Node::MoveOriginInfos::clear() {
    if (!_isValid) return; // an invalid record is always empty: nothing to write
    _isValid = false;
    _path.clear();
    _normalizedPath.clear();
    _parentNodeId.clear();
}

// Construction only sets the upward link: the parent's children map and name index are untouched
// until insertChildren. touch has no effect yet, because weak_from_this is empty before a shared
// pointer owns the node.
Node::Node(const std::optional<DbNodeId> &idb, ReplicaSide side, const SyncName &name, NodeType type, OperationType changeEvents,
           const std::optional<NodeId> &id, std::optional<SyncTime> createdAt, std::optional<SyncTime> lastmodified, int64_t size,
           const NodePtr &parentNode) :
    _id(id), _type(type), _side(side), _idb(idb), _createdAt(createdAt), _lastmodified(lastmodified), _size(size), _name(name) {
    (void)setParentNode(parentNode); // a refusal is reported by setParentNode; the node then has no parent
    setChangeEvents(changeEvents);
}

// Delegates with None so that the move check in setChangeEvents does not run before the origin is
// stored. The real events are then set once the origin is in place.
Node::Node(const std::optional<DbNodeId> &idb, ReplicaSide side, const SyncName &name, NodeType type, OperationType changeEvents,
           const std::optional<NodeId> &id, std::optional<SyncTime> createdAt, std::optional<SyncTime> lastmodified, int64_t size,
           const NodePtr &parentNode, const MoveOriginInfos &moveOriginInfos) :
    Node(idb, side, name, type, OperationType::None, id, createdAt, lastmodified, size, parentNode) {
    _moveOriginInfos = moveOriginInfos;
    setChangeEvents(changeEvents);
}

Node::Node(ReplicaSide side, const SyncName &name, NodeType type, OperationType changeEvents, const std::optional<NodeId> &id,
           std::optional<SyncTime> createdAt, std::optional<SyncTime> lastmodified, int64_t size, const NodePtr &parentNode) :
    Node(std::nullopt, side, name, type, changeEvents, id, createdAt, lastmodified, size, parentNode) {}

// No idb, no events, no times and size 0. Because _isTmp is set, hasValidId is false even though
// an id exists.
Node::Node(ReplicaSide side, const SyncName &name, NodeType type, const NodePtr &parentNode) :
    _id("tmp_" + CommonUtility::randomAlphaNumString(10)), _type(type), _isTmp(true), _side(side), _name(name) {
    (void)setParentNode(parentNode); // a refusal is reported by setParentNode
}

Node::~Node() {
    // A chain of thousands of nodes would otherwise be released by as many nested destructors. Nodes of
    // which this one holds the last reference are emptied here, one at a time.
    std::vector<NodePtr> pending;
    for (auto &[id, child] : _children) pending.push_back(std::move(child));
    if (_parentNode) pending.push_back(std::move(_parentNode));
    while (!pending.empty()) {
        // Only nodes whose last owner is this list are emptied. When node is dropped at the end of
        // the iteration, its own destructor finds nothing left to unwind.
        NodePtr node = std::move(pending.back());
        pending.pop_back();
        if (!node || node.use_count() != 1) continue;
        for (auto &[id, child] : node->_children) {
            if (child) pending.push_back(std::move(child));
        }
        node->_children.clear();
        // The name index holds raw pointers to children just moved out, so it must go with them.
        node->_childrenByName.clear();
        // The parent is taken as well: a parent kept alive only by this child is unwound the same
        // way.
        if (node->_parentNode) pending.push_back(std::move(node->_parentNode));
    }
}

void Node::setName(const SyncName &name) {
    // Read before the name changes, because it is the key the parent filed this node under.
    const SyncName oldKey = normalizedName();
    _name = name;
    _normalizedName.clear();
    touch();
    if (!_parentNode || !_id) return;
    const auto it = _parentNode->_children.find(*_id);
    // Reindexes only when the parent's entry for this id is this very object; a node sharing the
    // id is left alone.
    if (it == _parentNode->_children.end() || it->second.get() != this) return;
    _parentNode->unindexChild(this, oldKey);
    _parentNode->indexChild(this);
}

// The cache is empty when not yet computed. On failure it stays empty, so the next call tries
// again and the raw name is returned meanwhile.
SyncName Node::normalizedName() {
    if (!_normalizedName.empty()) return _normalizedName;
    if (!Utility::normalizedSyncName(_name, _normalizedName)) {
        LOGW_WARN(Log::mainLogger(), "Failed to normalize: " << formatSyncName(_name));
        _normalizedName.clear();
        return _name;
    }
    return _normalizedName;
}

void Node::touch() {
    // _touched stays set until untouch, so each node appears once per hand-out. A closed list
    // means the tree is gone.
    if (_touched || !_touchedNodes || _touchedNodes->closed) return;
    // Not listed while being built: whoever places the node in its tree touches it then.
    NodePtr self = weak_from_this().lock();
    if (!self) return;
    _touched = true;
    _touchedNodes->nodes.push_back(std::move(self));
}

void Node::clearCycleMarks() {
    _changeEvents = OperationType::None;
    _consideredConflictTypes.clear();
    _inconsistencyType = InconsistencyType::None;
    _previousId.reset();
    _status = NodeStatus::Unprocessed;
    _moveOriginInfos.clear();
}

void Node::joinTouchedNodes(const std::shared_ptr<TouchedNodes> &touchedNodes) {
    std::vector<Node *> pending{this};
    while (!pending.empty()) {
        Node *node = pending.back();
        pending.pop_back();
        // A node already on this list keeps its subtree as it is and is only touched.
        if (node->_touchedNodes == touchedNodes) {
            node->touch();
            continue;
        }
        node->_touchedNodes = touchedNodes;
        // Reset so that a node listed on its old list is listed on the new one too.
        node->_touched = false;
        node->touch();
        for (const auto &[id, child] : node->_children) {
            // Only children that point back here are followed; a child filed here but linked
            // elsewhere belongs to another subtree.
            if (child && child->isChildOf(node)) pending.push_back(child.get());
        }
    }
}

void Node::setChangeEvents(OperationType events) {
    _changeEvents = events;
    touch();
    // Logged only: the events are stored even when a Move lacks a valid origin.
    LOG_IF_FAIL(!hasChangeEvent(OperationType::Move) || _moveOriginInfos.isValid());
}

void Node::insertChangeEvent(OperationType event) {
    _changeEvents |= event;
    touch();
    LOG_IF_FAIL(!hasChangeEvent(OperationType::Move) || _moveOriginInfos.isValid());
}

bool Node::isEditWithPreviousId() const {
    return hasChangeEvent(OperationType::Edit) && _previousId.has_value();
}

bool Node::hasOnParentChain(const Node *node) const {
    // Starts at this node, so a node finds itself.
    for (const Node *current = this; current; current = current->_parentNode.get()) {
        if (current == node) return true;
    }
    return false;
}

bool Node::setParentNode(const NodePtr &parentNode) {
    // A null parent changes nothing and counts as success.
    if (!parentNode) return true;
    // By object as well as by id: nodes without id (or sharing one) must not form a loop either.
    if (parentNode->hasOnParentChain(this) || isParentOf(parentNode)) {
        sentry::Handler::captureMessage(SentryLevel::Warning, "Node::setParentNode", "Parent is a descendant");
        return false;
    }
    // The old parent's children map still holds this node; insertChildren or the tree maintains
    // that side.
    _parentNode = parentNode;
    // A parent outside any tree passes a null list, after which the subtree lists nothing.
    joinTouchedNodes(parentNode->_touchedNodes);
    touch();
    return true;
}

bool Node::insertChildren(const NodePtr &child) {
    if (!child || !child->_id) return false;
    // This node itself and the root count too: either would close a loop.
    if (hasOnParentChain(child.get())) {
        sentry::Handler::captureMessage(SentryLevel::Warning, "Node::insertChildren", "Child is an ancestor");
        return false;
    }
    const NodePtr self = shared_from_this();
    if (child->_parentNode != self && !child->setParentNode(self)) {
        LOGW_WARN(Log::mainLogger(), "Error in Node::setParentNode: node " << formatSyncName(child->_name) << " parent node "
                                                                           << formatSyncName(_name));
        return false;
    }
    // Needed when the child already pointed here, since setParentNode, which joins the list, was
    // then skipped.
    if (child->_touchedNodes != _touchedNodes) child->joinTouchedNodes(_touchedNodes);
    child->touch();
    touch();
    // A different node filed under the same id is replaced, and its name entry is removed first so
    // no stale pointer remains.
    NodePtr &slot = _children[*child->_id];
    if (slot == child) return true;
    if (slot) unindexChild(slot.get(), slot->normalizedName());
    slot = child;
    indexChild(child.get());
    return true;
}

bool Node::deleteChildren(const NodePtr &child) {
    if (!child || !child->_id) return false;
    const auto it = _children.find(*child->_id);
    // Whatever node sits under that id is removed, even if it is not the object passed.
    if (it == _children.end()) return false;
    touch();
    it->second->touch();
    unindexChild(it->second.get(), it->second->normalizedName());
    _children.erase(it);
    return true;
}

SyncName Node::nameKey(const SyncName &name) {
    SyncName key;
    if (!Utility::normalizedSyncName(name, key)) return name;
    return key;
}

void Node::indexChild(Node *child) {
    auto &siblings = _childrenByName[child->normalizedName()];
    // Keeps each pointer at most once per bucket.
    if (std::find(siblings.begin(), siblings.end(), child) == siblings.end()) siblings.push_back(child);
}

void Node::unindexChild(Node *child, const SyncName &key) {
    const auto removeFrom = [this, child](std::unordered_map<SyncName, std::vector<Node *>>::iterator it) {
        auto &siblings = it->second;
        const auto found = std::find(siblings.begin(), siblings.end(), child);
        if (found == siblings.end()) return false;
        siblings.erase(found);
        if (siblings.empty()) _childrenByName.erase(it);
        return true;
    };
    // Empty buckets are erased so name lookups stay accurate. The full scan below covers a child
    // renamed since it was filed.
    if (const auto it = _childrenByName.find(key); it != _childrenByName.end() && removeFrom(it)) return;
    for (auto it = _childrenByName.begin(); it != _childrenByName.end(); ++it) {
        if (removeFrom(it)) return;
    }
}

NodePtr Node::getChildById(const NodeId &id) const {
    const auto it = _children.find(id);
    return it == _children.end() ? nullptr : it->second;
}

NodePtr Node::findChild(const SyncName &name, const NodeId &id) const {
    // Id first; the name is a fallback used only when the id is empty or unknown here.
    if (!id.empty()) {
        if (NodePtr child = getChildById(id)) return child;
    }
    const auto it = _childrenByName.find(nameKey(name));
    if (it == _childrenByName.end()) return nullptr;
    // The bucket groups names with the same NFC form, so only an exact raw match is returned.
    for (Node *child : it->second) {
        if (child->_name == name) return child->shared_from_this();
    }
    return nullptr;
}

std::vector<NodePtr> Node::childrenNamed(const SyncName &name) const {
    std::vector<NodePtr> result;
    const auto it = _childrenByName.find(nameKey(name));
    if (it == _childrenByName.end()) return result;
    for (Node *child : it->second) {
        if (child->_name == name) result.push_back(child->shared_from_this());
    }
    return result;
}

std::vector<Node *> Node::filedUnder(const SyncName &normalizedName) const {
    const auto it = _childrenByName.find(normalizedName);
    if (it == _childrenByName.end()) return {};
    std::vector<Node *> children;
    // A child renamed while also filed in another node's map may still sit here under its old name.
    for (Node *child : it->second) {
        if (child->normalizedName() == normalizedName) children.push_back(child);
    }
    return children;
}

NodePtr Node::getChildByNormalizedName(const SyncName &normalizedName) const {
    const std::vector<Node *> children = filedUnder(normalizedName);
    return children.empty() ? nullptr : children.front()->shared_from_this();
}

NodePtr Node::getChildExcept(const SyncName &normalizedName, OperationType type) const {
    for (Node *child : filedUnder(normalizedName)) {
        if (!child->hasChangeEvent(type)) return child->shared_from_this();
    }
    return nullptr;
}

SyncPath Node::getPath() const {
    std::vector<const SyncName *> names{&_name};
    // Stops below the root, which has no parent, so the root's name is left out. For root R above
    // a above b, b gives "a/b", a gives "a", and R alone gives "R".
    for (const Node *parent = _parentNode.get(); parent && parent->_parentNode; parent = parent->_parentNode.get()) {
        names.push_back(&parent->_name);
    }
    SyncPath path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= **it;
    return path;
}

bool Node::isParentOf(const std::shared_ptr<const Node> &other) const {
    if (!other) return false;
    // Same id as other means not an ancestor, so a node never counts as its own parent.
    if (other->_id && _id && *other->_id == *_id) return false;
    for (const Node *current = other.get(); current; current = current->_parentNode.get()) {
        // A node without id on the chain stops the walk with false.
        if (!current->_id) {
            LOG_ERROR(Log::mainLogger(), "Error in Node::isParentOf: Node has no id.");
            return false;
        }
        if (_id && *current->_id == *_id) return true;
    }
    return false;
}

bool Node::isSharedFolder() const {
    // Compared as paths, a child of the root only.
    return _parentNode && _parentNode->isRoot() && SyncPath(_name) == SyncPath(Utility::sharedFolderName());
}

bool Node::isCommonDocumentsFolder() const {
    return _parentNode && _parentNode->isRoot() && SyncPath(_name) == SyncPath(Utility::commonDocumentsFolderName());
}

bool Node::isConflictTypeConsidered(ConflictType type) const {
    return std::find(_consideredConflictTypes.begin(), _consideredConflictTypes.end(), type) != _consideredConflictTypes.end();
}

// Only this node's side is dropped: children that still point here keep their parent alive until
// their own links are cleared.
void Node::clearLinks() {
    _parentNode.reset();
    _children.clear();
    _childrenByName.clear();
}

} // namespace ZYN
