// Update-tree worker: temporary directory nodes, made for names that have no node yet, then reused,
// merged into the real node or resolved through the sync database.
#include "updatetreeworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <vector>

namespace ZYN {

// Makes a directory node from just a name and a parent, using the makeNode overload without ids,
// and inserts it under parentNode. A null result from makeNode returns allocationFailure's code.
ExitCode UpdateTreeWorker::createTmpNode(NodePtr &tmpNode, const SyncName &name, NodePtr parentNode) {
    tmpNode = makeNode(_side, name, NodeType::Directory, parentNode);
    if (!tmpNode) return allocationFailure();
    return insertChild(parentNode, tmpNode);
}

// Resolves a temporary node through the sync database: it takes the node's origin path, reads its
// id and database id, rekeys the node, clears its temporary flag and registers it in the nodes
// map. A failure after updateNodeId returns with the new id already applied.
ExitCode UpdateTreeWorker::updateTmpNode(NodePtr tmpNode) {
    SyncPath originPath;
    if (const ExitCode code = getOriginPath(tmpNode, originPath); code != ExitCode::Ok) return code;
    // The database keeps remote names in NFC: a remote path is looked up in that form.
    if (SyncPath normalized; _side == ReplicaSide::Remote && Utility::normalizedSyncPath(originPath, normalized)) {
        originPath = normalized;
    }

    std::optional<NodeId> id;
    bool found = false;
    if (!_syncDbCache.id(_side, originPath, id, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id");
        return ExitCode::DbError;
    }
    if (!found) {
        LOGW_SYNCPAL_WARN(_logger, "Node not found in DB for " << formatSyncPath(originPath) << " (Node name: '"
                                                               << tmpNode->name() << "') on side" << _side);
        return ExitCode::DataError;
    }
    // A row found without an id on this side cannot name the node, so it is reported as DataError.
    if (!id) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to retrieve ID for node= " << tmpNode->name());
        return ExitCode::DataError;
    }
    if (!_updateTree->updateNodeId(tmpNode, *id)) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
        return ExitCode::DataError;
    }
    DbNodeId dbNodeId = 0;
    if (!_syncDbCache.dbId(_side, *id, dbNodeId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
        return ExitCode::DbError;
    }
    if (!found) {
        LOGW_SYNCPAL_WARN(_logger, "Node not found for ID = " << *id << " (Node name: '" << tmpNode->name()
                                                              << "', node valid name: '" << tmpNode->name() << "') on side"
                                                              << _side);
        return ExitCode::DataError;
    }
    tmpNode->setIdb(dbNodeId);
    tmpNode->setIsTmp(false);

    // operator[] creates a null entry when the id is new, and the merge below is then skipped.
    NodePtr &entry = _updateTree->nodes()[*id];
    if (entry && entry != tmpNode) {
        // The real node is already in the tree: the resolved node takes its children and its events.
        const NodePtr real = entry;
        std::vector<NodePtr> children;
        // The children are collected first, so the walk does not run over a map that the inserts
        // may alter.
        for (const auto &[childId, child] : real->children()) children.push_back(child);
        for (const NodePtr &child : children) {
            if (!tmpNode->insertChildren(child)) {
                LOGW_SYNCPAL_WARN(_logger,
                                  "Error in Node::insertChildren: node " << child->name() << " parent node " << tmpNode->name());
                return ExitCode::DataError;
            }
            LOGW_SYNCPAL_DEBUG(_logger, _side << " update tree: Node '" << child->name() << "' (node ID: '"
                                              << child->id().value_or(NodeId()) << "') inserted in children list of node '"
                                              << tmpNode->name() << "' (node ID: '" << *id << "')");
        }
        if (real->changeEvents() != tmpNode->changeEvents()) {
            // The real node's name and move origin are copied only when it carries Move; otherwise
            // the resolved node keeps the name it was found by.
            if (real->hasChangeEvent(OperationType::Move)) {
                tmpNode->setName(real->name());
                tmpNode->setMoveOriginInfos(real->moveOriginInfos());
            }
            tmpNode->setChangeEvents(real->changeEvents());
            LOGW_SYNCPAL_DEBUG(_logger, _side << " update tree: Changed events to '" << real->changeEvents() << "' for node '"
                                              << tmpNode->name() << "' (node ID: '" << *id << "')");
        }
    }
    // The map entry now points at the resolved node in place of the real one, and the real node's
    // parent link is not touched here.
    entry = tmpNode;
    if (ParametersCache::isExtendedLogEnabled()) {
        const NodePtr parent = tmpNode->parentNode();
        LOGW_SYNCPAL_DEBUG(_logger, nodeLine(tmpNode) << "', DB ID: '" << dbNodeId << "', parent ID: '"
                                                      << (parent ? parent->id().value_or(NodeId()) : NodeId())
                                                      << "') updated. Node updated with DB");
    }
    return ExitCode::Ok;
}

// Places the data op on an existing temporary file node with the given event. For Edit, which is a
// delete paired with a create, the deleted id becomes the node's previous id and maps to the
// created file's id in previousIds. Returns false only when placeOpOnNode fails.
bool UpdateTreeWorker::updateTmpFileNode(NodePtr node, FSOpPtr dataOp, FSOpPtr deleteOp, OperationType event) {
    if (placeOpOnNode(node, *dataOp, event) != ExitCode::Ok) return false;
    if (event == OperationType::Edit) {
        node->setPreviousId(deleteOp->nodeId());
        _updateTree->previousIds()[deleteOp->nodeId()] = dataOp->nodeId();
    }
    logUpdate(node, event);
    return true;
}

// Moves every child of tmpNode under realNode, detaches tmpNode from its parent, and inserts
// realNode into its own parent again. When only tmpNode has an id, realNode takes it first.
// Returns false when either node still lacks an id or when any insert fails, and some children may
// already have moved by then.
bool UpdateTreeWorker::mergingTempNodeToRealNode(NodePtr tmpNode, NodePtr realNode) {
    if (tmpNode->id() && !realNode->id()) {
        if (!_updateTree->updateNodeId(realNode, *tmpNode->id())) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
            return false;
        }
        LOG_SYNCPAL_DEBUG(_logger, _side << " update tree: Real node ID updated with tmp node ID. Should never happen...");
    }
    if (!tmpNode->id() || !realNode->id()) return false; // nothing could key the merged children
    LOGW_SYNCPAL_DEBUG(_logger, _side << " update tree: Merging tmp node " << *tmpNode->id() << " and real node "
                                      << *realNode->id() << " - " << formatSyncName(realNode->name()));

    std::vector<NodePtr> children;
    for (const auto &[childId, child] : tmpNode->children()) children.push_back(child);
    for (const NodePtr &child : children) {
        if (insertChild(realNode, child) != ExitCode::Ok) return false;
    }
    if (const NodePtr parent = tmpNode->parentNode()) (void)parent->deleteChildren(tmpNode); // may have left it already
    // realNode is inserted into its parent again, after its id may have been set above.
    if (const NodePtr parent = realNode->parentNode()) {
        if (insertChild(parent, realNode) != ExitCode::Ok) return false;
    }
    return true;
}

// Before inserting node under parentNode, merges the first temporary child of the same name into
// node, while non-temporary namesakes are left alone. Null arguments are logged and return
// DataError.
ExitCode UpdateTreeWorker::mergeNodeToParentChildren(NodePtr parentNode, NodePtr node) {
    LOG_IF_FAIL(parentNode);
    LOG_IF_FAIL(node);
    if (!parentNode || !node) return ExitCode::DataError;
    for (const NodePtr &sibling : parentNode->childrenNamed(node->name())) {
        if (!sibling->isTmp()) continue;
        if (!mergingTempNodeToRealNode(sibling, node)) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::mergingTempNodeToRealNode");
            return ExitCode::DataError;
        }
        // At most one temporary namesake is merged.
        break;
    }
    return insertChild(parentNode, node);
}

} // namespace ZYN
