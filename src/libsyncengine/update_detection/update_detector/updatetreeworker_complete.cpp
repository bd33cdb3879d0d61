// Update-tree worker: the edit step and the completion of the tree from the sync database.
#include "updatetreeworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libsyncengine/requests/parameterscache.h"

#include <deque>
#include <vector>

namespace ZYN {

ExitCode UpdateTreeWorker::step7EditFile() {
    const sentry::pTraces::scoped::Step7EditFile trace(syncDbId());
    for (const UniqueId opId : _operationSet->getOpsByType(OperationType::Edit)) {
        if (stopAsked()) return ExitCode::Ok;
        FSOpPtr op;
        // An edited directory gives no event.
        if (!_operationSet->getOp(opId, op) || op->objectType() != NodeType::File) continue;

        NodePtr parent;
        if (const ExitCode code = getOrCreateNodeFromExistingPath(op->path().parent_path(), parent); code != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
            return code;
        }
        if (const NodePtr node = parent->getChild(op->nodeId())) {
            node->setCreatedAt(op->createdAt());
            node->setLastmodified(op->lastModified());
            node->setSize(op->size());
            node->insertChangeEvent(op->operationType());
            if (!_updateTree->updateNodeId(node, op->nodeId())) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
                return ExitCode::DataError;
            }
            node->setIsTmp(false);
            _updateTree->nodes()[op->nodeId()] = node;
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
        if (!node) return allocationFailure();
        if (const ExitCode code = insertChild(parent, node); code != ExitCode::Ok) return code;
        _updateTree->nodes()[op->nodeId()] = node;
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

    std::vector<NodeId> dbNodeIds;
    bool found = false;
    if (!_syncDbCache.ids(_side, dbNodeIds, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbNodeIds");
        return ExitCode::DbError;
    }
    if (dbNodeIds.empty()) {
        LOG_SYNCPAL_DEBUG(_logger, "There is no dbNodeIds for side=" << _side);
        return ExitCode::Ok;
    }
    try {
        if (const ExitCode code = updateNodeWithDb(_updateTree->rootNode()); code != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in updateNodeWithDb");
            return code;
        }
    } catch (const std::exception &error) {
        LOG_SYNCPAL_WARN(_logger, "updateNodeWithDb failed: error=" << error.what());
        return ExitCode::DataError;
    }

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
        if (!_syncDbCache.node(_side, id, row, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node");
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node for dbId=" << id);
            return ExitCode::DataError;
        }
        const std::optional<SyncTime> lastModified =
                _side == ReplicaSide::Local ? row.lastModifiedLocal() : row.lastModifiedRemote();
        const NodePtr node = makeNode(row.nodeId(), _side, row.name(_side), row.type(), OperationType::None, treeId,
                                      row.created(), lastModified, row.size(), parentIt->second);
        if (!node) return allocationFailure();
        if (const ExitCode code = insertChild(parentIt->second, node); code != ExitCode::Ok) return code;
        nodes[treeId] = node;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "', parent ID: '" << parentId << "') inserted. Without change events.");
        }
        cursor = dbNodeIds.erase(cursor);
        jumps = 0;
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
        for (const auto &[childId, child] : current->children()) {
            if (child->isChildOf(current)) queue.push_back(child.get());
        }
    }
    return ExitCode::Ok;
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
