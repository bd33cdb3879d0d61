// Update-tree worker: the edit step and the completion of the tree from the sync database.
#include "updatetreeworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libsyncengine/requests/parameterscache.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

namespace ZYN {

ExitCode UpdateTreeWorker::step7EditFile() {
    const sentry::pTraces::scoped::Step7EditFile trace(syncDbId());
    // Only files: an edited directory gives no event.
    for (const FSOpPtr &op : operationsOf(OperationType::Edit, NodeType::File)) {
        if (stopAsked()) return ExitCode::Ok;

        NodePtr parent;
        if (const ExitCode code = getOrCreateNodeFromExistingPath(op->path().parent_path(), parent); code != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
            return code;
        }
        if (const NodePtr node = parent->getChild(op->nodeId())) {
            if (const ExitCode code = placeOpOnNode(node, *op, op->operationType()); code != ExitCode::Ok) return code;
            if (ParametersCache::isExtendedLogEnabled()) {
                LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "') updated. Operation " << op->operationType()
                                                           << " inserted in change events.");
            }
            continue;
        }
        DbNodeId dbNodeId = 0;
        if (const ExitCode code = dbIdOf(op->nodeId(), dbNodeId); code != ExitCode::Ok) return code;
        const NodePtr node = makeNode(dbNodeId, _side, op->path().filename().native(), op->objectType(), op->operationType(),
                                      op->nodeId(), op->createdAt(), op->lastModified(), op->size(), parent);
        if (const ExitCode code = attachNode(parent, node); code != ExitCode::Ok) return code;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node)
                                                << "', parent ID: '" << parent->id().value_or(NodeId()) << "') inserted. editOp "
                                                << op->operationType() << " inserted in change events.");
        }
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::step8CompleteUpdateTree() {
    const sentry::pTraces::scoped::Step8CompleteUpdateTree trace(syncDbId());
    if (stopAsked()) return ExitCode::Ok;

    // Ids the database knows can be missing from a tree left complete only where entries went or were found
    // through previous ids.
    const UpdateTree::WorkerState &state = _updateTree->workerState();
    _checkAllDbIds = !_incremental || _updateTree->removals() != state.removalsAtCompletion || state.hadPreviousIds;
    std::vector<NodeId> dbNodeIds;
    bool checkWrittenIds = false;
    if (!_checkAllDbIds && !_writtenRows.dbIds.empty()) {
        // Only a written row can name an id the tree lacks: the listed ones among them are what ids() would add.
        if (const ExitCode code = listedWrittenIds(dbNodeIds); code != ExitCode::Ok) return code;
        checkWrittenIds = true;
    }
    if (_checkAllDbIds) {
        bool found = false;
        if (!_syncDbCache.ids(_side, dbNodeIds, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbNodeIds");
            return ExitCode::DbError;
        }
        if (dbNodeIds.empty()) {
            LOG_SYNCPAL_DEBUG(_logger, "There is no dbNodeIds for side=" << _side);
            return ExitCode::Ok;
        }
    }
    _rowless.clear();
    try {
        const ExitCode code = _incremental ? updateTouchedNodesWithDb() : updateNodeWithDb(_updateTree->rootNode());
        if (code != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in updateNodeWithDb");
            return code;
        }
    } catch (const std::exception &error) {
        LOG_SYNCPAL_WARN(_logger, "updateNodeWithDb failed: error=" << error.what());
        return ExitCode::DataError;
    }
    if (const ExitCode code = removeRowlessNodes(); code != ExitCode::Ok) return code;
    if (!_checkAllDbIds && !checkWrittenIds) return ExitCode::Ok;

    // Only the ids that the tree does not hold yet are worked on: in a steady sync that is none of them.
    const NodeId rootId = _syncDbCache.rootNode().nodeId(_side);
    const auto &nodes = _updateTree->nodes();
    const auto &previousIds = _updateTree->previousIds();
    NodeSet missing;
    for (NodeId &id : dbNodeIds) {
        if (id == rootId) continue;
        const auto previous = previousIds.find(id);
        if (nodes.contains(previous == previousIds.end() ? id : previous->second)) continue;
        missing.insert(std::move(id));
    }
    return addMissingDbNodes(missing);
}

ExitCode UpdateTreeWorker::listedWrittenIds(std::vector<NodeId> &ids) {
    for (const NodeId &id : _writtenRows.ids(_side)) {
        DbNodeId dbNodeId = 0;
        bool found = false;
        bool listed = false;
        if (!_syncDbCache.dbId(_side, id, dbNodeId, found) || (found && !_syncDbCache.isListed(_side, dbNodeId, listed))) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
            return ExitCode::DbError;
        }
        if (found && listed) ids.push_back(id);
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::addMissingDbNodes(NodeSet &dbNodeIds) {
    auto &nodes = _updateTree->nodes();
    const auto &previousIds = _updateTree->previousIds();
    // The cursor jumps to a missing parent before its child; more jumps in a row than ids left means a loop.
    size_t jumps = 0;
    auto cursor = dbNodeIds.begin();
    while (!dbNodeIds.empty()) {
        if (stopAsked()) return ExitCode::Ok;
        if (cursor == dbNodeIds.end()) cursor = dbNodeIds.begin();
        const NodeId id = *cursor;
        const auto previous = previousIds.find(id);
        const NodeId &treeId = previous == previousIds.end() ? id : previous->second;
        if (nodes.contains(treeId)) {
            cursor = dbNodeIds.erase(cursor);
            continue;
        }

        NodeId parentId;
        bool found = false;
        if (!_syncDbCache.parent(_side, id, parentId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::parent");
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Node or parent node not found for dbNodeId = " << id);
            return ExitCode::DataError;
        }
        const auto parentIt = nodes.find(parentId);
        if (parentIt == nodes.end()) {
            if (const auto parentCursor = dbNodeIds.find(parentId);
                parentCursor != dbNodeIds.end() && ++jumps <= dbNodeIds.size()) {
                cursor = parentCursor; // the parent first; this id comes up again later
                continue;
            }
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromDeletedPath");
            return ExitCode::DataError;
        }

        DbNode row;
        if (const ExitCode code = readRow(id, row, "Failed to retrieve node for dbId="); code != ExitCode::Ok) return code;
        const std::optional<SyncTime> lastModified =
                _side == ReplicaSide::Local ? row.lastModifiedLocal() : row.lastModifiedRemote();
        const NodePtr node = makeNode(row.nodeId(), _side, row.name(_side), row.type(), OperationType::None, treeId,
                                      row.created(), lastModified, row.size(), parentIt->second);
        if (const ExitCode code = attachNode(parentIt->second, node); code != ExitCode::Ok) return code;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "', parent ID: '" << parentId << "') inserted. Without change events.");
        }
        cursor = dbNodeIds.erase(cursor);
        jumps = 0;
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::readRow(const NodeId &id, DbNode &row, const char *notFoundText) {
    bool found = false;
    if (!_syncDbCache.node(_side, id, row, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node");
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, notFoundText << id);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::updateNodeWithDb(NodePtr node) {
    // Breadth first, through the links that agree both ways: a child left in another node's map (its parent
    // moved on) is visited under its real parent only, so no node is visited twice and no loop can form.
    // Plain pointers in the queue: the tree holds every node for the whole walk.
    std::vector<Node *> queue{node.get()};
    queue.reserve(_updateTree->nodes().size() + 1);
    for (size_t next = 0; next < queue.size(); ++next) {
        if (stopAsked()) return ExitCode::Ok;
        Node *current = queue[next];
        if (const ExitCode code = fillFromDb(*current); code != ExitCode::Ok) return code;
        if (lacksDbValues(*current)) _unfilled.push_back(current->weak_from_this());
        for (const auto &[childId, child] : current->children()) {
            if (child->isChildOf(current)) queue.push_back(child.get());
        }
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::updateTouchedNodesWithDb() {
    // An untouched node that the last run completed has every value it can get; an untouched node left lacking
    // one is in the last run's list.
    std::unordered_set<const Node *> seen;
    std::vector<NodePtr> batch;
    for (const std::weak_ptr<Node> &weak : _updateTree->workerState().unfilled) {
        if (NodePtr node = weak.lock()) batch.push_back(std::move(node));
    }
    const auto &nodes = _updateTree->nodes();
    for (const NodeId &id : _writtenRows.ids(_side)) {
        if (const auto it = nodes.find(id); it != nodes.end()) batch.push_back(it->second);
    }
    // Completing a node can touch others (a temporary node takes its real node's place): rounds until none.
    size_t consumed = 0;
    for (;;) {
        const std::vector<NodePtr> &touched = _updateTree->touchedNodes();
        for (; consumed < touched.size(); ++consumed) batch.push_back(touched[consumed]);
        if (batch.empty()) return ExitCode::Ok;
        std::vector<std::pair<size_t, NodePtr>> order;
        for (NodePtr &node : batch) {
            if (!seen.insert(node.get()).second) continue;
            size_t depth = 0;
            if (!isReachable(*node, depth)) {
                _unfilled.push_back(node);
                continue;
            }
            order.emplace_back(depth, std::move(node));
        }
        batch.clear();
        // Parents first, as the walk from the root goes.
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[depth, node] : order) {
            if (stopAsked()) return ExitCode::Ok;
            if (const ExitCode code = fillFromDb(*node); code != ExitCode::Ok) return code;
            if (lacksDbValues(*node)) _unfilled.push_back(node);
        }
    }
}

ExitCode UpdateTreeWorker::removeRowlessNodes() {
    std::unordered_set<const Node *> removed;
    for (const NodePtr &node : _rowless) {
        if (removed.contains(node.get())) continue; // below one removed earlier
        // Every row below went with the node's: a node below that an operation of this run names, or that never had a
        // row, is not explained by that, and the tree is not what the database says.
        std::vector<NodePtr> subtree{node};
        for (size_t next = 0; next < subtree.size(); ++next) {
            const NodePtr current = subtree[next];
            if (current->changeEvents() != OperationType::None || !current->idb()) {
                LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node for id=" << node->id().value_or(NodeId()));
                return ExitCode::DataError;
            }
            for (const auto &[childId, child] : current->children()) {
                if (child->isChildOf(current.get())) subtree.push_back(child);
            }
        }
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "') removed: the database no longer knows it.");
        }
        if (const NodePtr parent = node->parentNode(); parent && parent->getChildById(*node->id()) == node) {
            (void)parent->deleteChildren(node);
        }
        auto &nodes = _updateTree->nodes();
        for (const NodePtr &current : subtree) {
            removed.insert(current.get());
            // Only the entry that still stands for this node: a create of this run may have put its id elsewhere.
            if (const auto it = nodes.find(current->id().value_or(NodeId())); it != nodes.end() && it->second == current) {
                nodes.erase(it);
                _updateTree->countRemoval();
            }
        }
        // A node holds its parent and its children: cut the links, or the removed part never goes.
        for (const NodePtr &current : subtree) current->clearLinks();
    }
    _rowless.clear();
    return ExitCode::Ok;
}

bool UpdateTreeWorker::isReachable(const Node &node, size_t &depth) const {
    depth = 0;
    const Node *const root = _updateTree->rootNode().get();
    const size_t bound = _updateTree->nodes().size() + _updateTree->touchedNodes().size();
    for (const Node *current = &node; current != root; ++depth) {
        const NodePtr parent = current->parentNode();
        if (!parent || !current->id() || depth > bound) return false;
        if (parent->getChildById(*current->id()).get() != current) return false;
        current = parent.get();
    }
    return true;
}

bool UpdateTreeWorker::lacksDbValues(const Node &node) {
    return node.hasChangeEvent(OperationType::Create) || node.isTmp() || !node.idb() || !node.createdAt() ||
           !node.lastmodified() || node.size() == 0;
}

ExitCode UpdateTreeWorker::fillFromDb(Node &nodeRef) {
    // A created item has no row yet.
    if (nodeRef.hasChangeEvent(OperationType::Create)) return ExitCode::Ok;
    if (nodeRef.isTmp()) {
        if (const ExitCode code = updateTmpNode(nodeRef.shared_from_this()); code != ExitCode::Ok) return code;
    }
    Node *const node = &nodeRef;
    const std::optional<NodeId> id = node->id();
    if (!id) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to retrieve ID for node= " << node->name());
        return ExitCode::DataError;
    }
    // Nothing to fill: the node kept its values from the operations or from an earlier cycle. Skipping the
    // read keeps a steady cycle from reading every row of the database.
    if (node->idb() && node->createdAt() && node->lastmodified() && node->size() != 0) return ExitCode::Ok;

    // A file deleted and created again under a new id is known to the database by its old id.
    const NodeId &dbKey = node->isEditWithPreviousId() ? *node->previousId() : *id;
    DbNode row;
    bool found = false;
    if (!_syncDbCache.node(_side, dbKey, row, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node");
        return ExitCode::DbError;
    }
    if (!found) {
        // The row went with a folder's row while this tree still holds the item elsewhere (it moved out of the folder
        // on this side only). No operation of this run names it: the item is gone, or new to the database and then
        // named by a create. The node goes once the walk is over. A node that never had a row (a create not
        // propagated) is no such leftover.
        if (node->changeEvents() == OperationType::None && node->idb()) {
            _rowless.push_back(node->shared_from_this());
            return ExitCode::Ok;
        }
        LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node for id=" << dbKey);
        return ExitCode::DataError;
    }
    if (!node->idb() && row.nodeId() != 0) node->setIdb(row.nodeId());
    if (!node->createdAt()) node->setCreatedAt(row.created());
    if (!node->lastmodified())
        node->setLastmodified(_side == ReplicaSide::Local ? row.lastModifiedLocal() : row.lastModifiedRemote());
    if (node->size() == 0) node->setSize(row.size());
    return ExitCode::Ok;
}

} // namespace ZYN
