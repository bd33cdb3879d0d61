// Update-tree worker: the move steps (directories, then files).
#include "updatetreeworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libsyncengine/requests/parameterscache.h"

namespace ZYN {

// Runs createMoveNodes for directories only, and step2MoveFile runs it for files afterwards, so
// directory nodes already stand at their destinations by the time file destinations are resolved.
ExitCode UpdateTreeWorker::step1MoveDirectory() {
    const sentry::pTraces::scoped::Step1MoveDirectory trace(syncDbId());
    return createMoveNodes(NodeType::Directory);
}

ExitCode UpdateTreeWorker::step2MoveFile() {
    const sentry::pTraces::scoped::Step2MoveFile trace(syncDbId());
    return createMoveNodes(NodeType::File);
}

// For each Move op of the given type, reads the origin parent's id from the sync database by the
// old path. It then either builds a node under the destination parent, or updates the existing
// node and re-parents it. The first non-Ok code aborts the loop, and earlier moves stay applied.
ExitCode UpdateTreeWorker::createMoveNodes(const NodeType &type) {
    for (const UniqueId opId : _operationSet->getOpsByType(OperationType::Move)) {
        if (stopAsked()) return ExitCode::Ok;
        FSOpPtr op;
        if (!_operationSet->getOp(opId, op) || op->objectType() != type) continue;

        const auto nodeIt = _updateTree->nodes().find(op->nodeId());
        NodePtr node = nodeIt == _updateTree->nodes().end() ? nullptr : nodeIt->second;

        std::optional<NodeId> originParentId;
        bool found = false;
        // The origin parent is looked up by the old path in the database, not in the tree. A
        // missing row or an empty id is a data error, since a moved item must have had a recorded
        // parent.
        if (!_syncDbCache.id(_side, op->path().parent_path(), originParentId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Parent node not found for id=" << op->nodeId());
            return ExitCode::DataError;
        }
        if (!originParentId) {
            LOGW_SYNCPAL_WARN(_logger, "Parent node id is empty for node with " << formatSyncPath(op->path()));
            return ExitCode::DataError;
        }
        const Node::MoveOriginInfos origin(op->path(), *originParentId);
        const SyncName newName = op->destinationPath().filename().native();

        NodePtr newParent;
        if (!node) {
            if (const ExitCode code = getOrCreateNodeFromExistingPath(op->destinationPath().parent_path(), newParent);
                code != ExitCode::Ok) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
                return code;
            }
            DbNodeId dbNodeId = 0;
            if (const ExitCode code = dbIdOf(op->nodeId(), dbNodeId); code != ExitCode::Ok) return code;
            // A node first seen through its move carries Move as its only event, along with the
            // database id read just above.
            node = makeNode(dbNodeId, _side, newName, op->objectType(), OperationType::Move, op->nodeId(), op->createdAt(),
                            op->lastModified(), op->size(), newParent, origin);
            if (!node) return allocationFailure();
            // A temporary sibling of the same name hands its children to the new node before the
            // node is inserted.
            if (const ExitCode code = mergeNodeToParentChildren(newParent, node); code != ExitCode::Ok) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::mergeNodeToParentChildren");
                return code;
            }
            // The node is registered by id so that later ops on the same id find it.
            _updateTree->nodes()[op->nodeId()] = node;
        } else {
            // A temporary node at the destination stands for this directory: it hands over its children.
            if (const NodePtr atDestination = _updateTree->getNodeByPath(op->destinationPath());
                atDestination && atDestination != node && atDestination->isTmp()) {
                if (!mergingTempNodeToRealNode(atDestination, node)) {
                    LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::mergingTempNodeToRealNode");
                    return ExitCode::DataError;
                }
            }
            node->setMoveOriginInfos(origin);
            // Move is added to the node's existing events, unlike the directory delete, which
            // replaces them through setChangeEvents.
            node->insertChangeEvent(OperationType::Move);
            node->setCreatedAt(op->createdAt());
            node->setLastmodified(op->lastModified());
            node->setSize(op->size());
            node->setName(newName);
            node->setIsTmp(false);

            if (const ExitCode code = getOrCreateNodeFromExistingPath(op->destinationPath().parent_path(), newParent);
                code != ExitCode::Ok) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
                return code;
            }
            const NodePtr oldParent = node->parentNode();
            // The node must be removed from its current parent. A missing parent, or a parent that
            // does not hold it, means the tree is inconsistent, and this aborts with DataError.
            if (!oldParent || !oldParent->deleteChildren(node)) {
                LOG_SYNCPAL_WARN(_logger, "children " << op->nodeId() << " was not affected to parent "
                                                      << (oldParent ? oldParent->id().value_or(NodeId()) : NodeId()));
                return ExitCode::DataError;
            }
            // insertChild reattaches the node under the destination parent.
            if (const ExitCode code = insertChild(newParent, node); code != ExitCode::Ok) return code;
        }
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "', parent ID: '" << newParent->id().value_or(NodeId())
                                                       << "') inserted. Operation " << op->operationType()
                                                       << " inserted in change events.");
        }
    }
    return ExitCode::Ok;
}

} // namespace ZYN
