/*
 * Keeps one replica side's node tree for a sync cycle: a map from node id to node, beside the
 * parent and child links the nodes hold themselves, plus one shared touched list that every
 * inserted node joins. Lookups go by id through the map, or by path by walking children down from
 * the root. updateNodeId and deleteNode keep the map and the links in step, and count each map
 * entry taken out in _removals. Every walk is iterative with a seen set, so deep or repeated links
 * neither overflow the stack nor loop. The constructor leaves the map empty; init() puts the root
 * into it, and clear() calls init() again.
 */
#include "updatetree.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZYN {

namespace {

// The side picks which database id and last-modified time the root gets; it is always a Directory
// with no operation, size 0 and a null parent.
NodePtr makeRootNode(ReplicaSide side, const DbNode &rootRow) {
    const std::optional<NodeId> id = side == ReplicaSide::Local ? rootRow.nodeIdLocal() : rootRow.nodeIdRemote();
    const std::optional<SyncTime> lastModified =
            side == ReplicaSide::Local ? rootRow.lastModifiedLocal() : rootRow.lastModifiedRemote();
    return std::make_shared<Node>(rootRow.nodeId(), side, rootRow.name(side), NodeType::Directory, OperationType::None, id,
                                  rootRow.created(), lastModified, 0, nullptr);
}

} // namespace

// The root joins the touched list here, yet stays out of the map until init() runs.
UpdateTree::UpdateTree(ReplicaSide side, const DbNode &rootRow) : _rootNode(makeRootNode(side, rootRow)), _side(side) {
    _rootNode->joinTouchedNodes(_touchedNodes);
}

// clear() breaks every link and re-adds the root; the touched list is then marked closed and
// emptied, the map dropped, and the root's own links cleared last.
UpdateTree::~UpdateTree() {
    clear();
    _touchedNodes->closed = true;
    _touchedNodes->nodes.clear();
    _nodes.clear();
    _rootNode->clearLinks();
}

void UpdateTree::init() {
    insertNode(_rootNode);
}

void UpdateTree::insertNode(const NodePtr &node) {
    if (!node || !node->id()) return; // a node without id cannot be found by id anyway
    _nodes[*node->id()] = node;
    // Joining lets later changes of the node append it to the shared touched list.
    node->joinTouchedNodes(_touchedNodes);
}

std::vector<NodePtr> UpdateTree::takeTouchedNodes() {
    std::vector<NodePtr> touched;
    // The swap empties the shared list in one step; each taken node is then untouched.
    touched.swap(_touchedNodes->nodes);
    for (const NodePtr &node : touched) node->untouch();
    return touched;
}

NodePtr UpdateTree::getNodeById(const NodeId &id) const {
    const auto it = _nodes.find(id);
    return it == _nodes.end() ? nullptr : it->second;
}

bool UpdateTree::exists(const NodeId &id) const {
    return _nodes.contains(id);
}

// Starts at the parent, so a node is never its own ancestor; each parent is re-read from the map.
// Example: for A/B/C, isAncestor(C, A) looks at B, then at A, and returns true. A parent without
// id, or one missing from the map, ends the walk with false.
bool UpdateTree::isAncestor(const NodeId &id, const NodeId &ancestorId) const {
    const NodePtr node = getNodeById(id);
    if (!node) return false;
    // Bounded by the map's size: a parent chain cannot be longer than the tree.
    NodePtr parent = node->parentNode();
    for (size_t steps = 0; parent && steps <= _nodes.size(); ++steps) {
        if (parent->id() == ancestorId) return true;
        if (!parent->id()) return false;
        const NodePtr indexed = getNodeById(*parent->id());
        if (!indexed) return false;
        parent = indexed->parentNode();
    }
    return false;
}

NodePtr UpdateTree::getNodeByPath(const SyncPath &path) const {
    NodePtr current = _rootNode;
    // An empty path splits into no names, so the root comes back.
    for (const SyncName &name : CommonUtility::splitPath(path)) {
        current = current->findChild(name);
        if (!current) return nullptr;
    }
    return current;
}

NodePtr UpdateTree::getNodeByPathNormalized(const SyncPath &path) const {
    NodePtr current = _rootNode;
    for (const SyncName &name : CommonUtility::splitPath(path)) {
        SyncName normalizedName;
        // A name that cannot be normalized fails the whole lookup, not just this level.
        if (!Utility::normalizedSyncName(name, normalizedName)) {
            LOGW_WARN(Log::mainLogger(), "Error in Utility::normalizedSyncName: " << formatSyncName(name));
            return nullptr;
        }
        current = current->getChildByNormalizedName(normalizedName);
        if (!current) return nullptr;
    }
    return current;
}

bool UpdateTree::updateNodeId(const NodePtr &node, const NodeId &newId) {
    if (!node) return false;
    const NodeId oldId = node->id().value_or(NodeId());
    const NodePtr parent = node->parentNode();
    if (!parent) {
        LOG_WARN(Log::mainLogger(), "Bad parameters");
        return false;
    }
    (void)parent->deleteChildren(node); // the node may not be among them yet
    node->setId(newId);
    if (!parent->insertChildren(node)) {
        LOGW_WARN(Log::mainLogger(), "Error in Node::insertChildren: node " << formatSyncName(node->name()) << " parent node "
                                                                            << formatSyncName(parent->name()));
        return false;
    }
    if (ParametersCache::isExtendedLogEnabled() && newId != oldId) {
        LOGW_DEBUG(Log::mainLogger(), _side << " update tree: Node ID changed from '" << oldId << "' to '" << newId
                                            << "' for node " << formatSyncName(node->name()) << ".");
    }
    // Only a non-empty old id that differs is re-keyed; extract moves the same NodePtr to the new
    // key, and the old key's leaving is counted as a removal.
    if (!oldId.empty() && oldId != newId) {
        if (auto entry = _nodes.extract(oldId)) {
            ++_removals;
            entry.key() = newId;
            (void)_nodes.insert(std::move(entry)); // an entry already under the new id stays
        }
    }
    return true;
}

bool UpdateTree::deleteNode(const NodeId &id, bool markOnly) {
    const NodePtr node = getNodeById(id);
    if (!node) return false;
    return deleteNode(node, markOnly, 1);
}

// Levels count from the given depth: a node at 1 with a chain below it is refused once any level
// passes maxDeleteDepth, e.g. a chain of 1001 levels. Going backwards over the parent-first order
// unlinks leaves before their parents.
bool UpdateTree::deleteNode(const NodePtr &node, bool markOnly, int depth) {
    if (!node) return false;
    // Children first, without recursion: the subtree is listed parent before child, then handled backwards.
    // The depth is checked for the whole subtree before anything changes.
    std::vector<NodePtr> order;
    std::vector<std::pair<NodePtr, int>> pending{{node, depth}};
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        auto [current, level] = std::move(pending.back());
        pending.pop_back();
        if (level > maxDeleteDepth) {
            sentry::Handler::captureMessage(SentryLevel::Warning, "UpdateTree::deleteNode", "Update tree depth is too big");
            return false;
        }
        // A node reached twice through the links is handled once.
        if (!seen.insert(current.get()).second) continue;
        order.push_back(current);
        for (const auto &[childId, child] : current->children()) pending.emplace_back(child, level + 1);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const NodePtr &current = *it;
        // Marking only leaves links and map entries as they are.
        if (markOnly) {
            current->setStatus(NodeStatus::ToDelete);
            continue;
        }
        if (const NodePtr parent = current->parentNode()) (void)parent->deleteChildren(current);
        // Only an id actually erased from the map counts as a removal.
        if (const auto id = current->id(); id && _nodes.erase(*id)) ++_removals;
    }
    return true;
}

void UpdateTree::clear() {
    // Nodes that are only linked (temporary ones) are released too: the walk covers what the root reaches.
    std::vector<NodePtr> pending{_rootNode};
    for (const auto &[id, node] : _nodes) pending.push_back(node);
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        NodePtr node = std::move(pending.back());
        pending.pop_back();
        if (!node || !seen.insert(node.get()).second) continue;
        for (const auto &[childId, child] : node->children()) pending.push_back(child);
        node->clearLinks();
    }
    _nodes.clear();
    _previousIds.clear();
    (void)takeTouchedNodes();
    _workerState = WorkerState();
    // One removal is counted for the whole clear, so removals() no longer equals any saved
    // removalsAtCompletion.
    ++_removals;
    init();
}

// Appends without clearing `nodes`: the worker's marked nodes still alive, then the ones touched
// since, each at most once. Revision 0 means the last run did not complete.
bool UpdateTree::markedNodes(std::vector<NodePtr> &nodes) const {
    if (_workerState.completeForDbRevision == 0) return false;
    std::unordered_set<const Node *> seen;
    for (const std::weak_ptr<Node> &weak : _workerState.marked) {
        if (NodePtr node = weak.lock(); node && seen.insert(node.get()).second) nodes.push_back(std::move(node));
    }
    for (const NodePtr &node : _touchedNodes->nodes) {
        if (seen.insert(node.get()).second) nodes.push_back(node);
    }
    return true;
}

void UpdateTree::markAllNodesUnprocessed() {
    setUpdated(true);
    // Written only where it differs: a write lists the node as touched for the next update-tree run.
    const auto unmark = [](const NodePtr &node) {
        if (node->status() != NodeStatus::Unprocessed) node->setStatus(NodeStatus::Unprocessed);
    };
    // After a complete run only those nodes can differ from Unprocessed; otherwise every mapped
    // node is looked at.
    if (std::vector<NodePtr> marked; markedNodes(marked)) {
        for (const NodePtr &node : marked) unmark(node);
        return;
    }
    for (const auto &[id, node] : _nodes) unmark(node);
}

// Depth-first, one line per node, with one tab per level. Example: a root holding child 'a' with
// id 5 and no events gives the root's line, then "\t'a'[5 / -]".
std::string UpdateTree::treeText() const {
    std::string text;
    std::vector<std::pair<NodePtr, size_t>> pending{{_rootNode, 0}};
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        auto [node, depth] = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(node.get()).second) continue;
        text.append(depth, '\t');
        text += "'" + node->name() + "'[" + node->id().value_or(NodeId()) + " / ";
        text += node->changeEvents() == OperationType::None ? std::string("-") : toString(node->changeEvents());
        text += "]\n";
        // Pushed backwards so that children come out in the map's order.
        std::vector<NodePtr> children;
        for (const auto &[childId, child] : node->children()) children.push_back(child);
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(*it, depth + 1);
    }
    return text;
}

void UpdateTree::drawUpdateTree(unsigned short step) const {
    const char *value = std::getenv("ZYNDRO_DEBUG_DRAW_UPDATETREE");
    // Any non-empty value turns the drawing on.
    if (!value || !*value) return;
    LOGW_INFO(Log::mainLogger(), _side << " update tree (step " << step << "):\n" << treeText());
}

} // namespace ZYN
