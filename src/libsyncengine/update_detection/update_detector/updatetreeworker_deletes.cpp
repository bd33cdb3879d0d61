// Update-tree worker: the delete steps (directories, then files paired with creates on the local side).
#include "updatetreeworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

namespace ZYN {

ExitCode UpdateTreeWorker::searchForParentNode(const SyncPath &path, NodePtr &parentNode) {
    parentNode = nullptr;
    std::optional<NodeId> parentId;
    bool found = false;
    if (!_syncDbCache.id(_side, path.parent_path(), parentId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id");
        return ExitCode::DbError;
    }
    if (found && parentId) parentNode = _updateTree->getNodeById(*parentId);
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::findParentOfDeleted(const SyncPath &dataPath, const SyncPath &deletePath, NodePtr &parentNode) {
    if (const ExitCode code = searchForParentNode(dataPath, parentNode); code != ExitCode::Ok) return code;
    if (parentNode) return ExitCode::Ok;
    // The database's parent is not in the tree: the item's parent after this cycle's moves stands for it.
    SyncPath newPath;
    if (const ExitCode code = getNewPathAfterMove(deletePath, newPath); code != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getNewPathAfterMove");
        return code;
    }
    if (const ExitCode code = getOrCreateNodeFromDeletedPath(newPath.parent_path(), parentNode); code != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromDeletedPath");
        return code;
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::dbIdOf(const NodeId &nodeId, DbNodeId &dbNodeId) {
    bool found = false;
    if (!_syncDbCache.dbId(_side, nodeId, dbNodeId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "Node not found for id = " << nodeId);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::step3DeleteDirectory() {
    const sentry::pTraces::scoped::Step3DeleteDirectory trace(syncDbId());
    for (const FSOpPtr &op : operationsOf(OperationType::Delete, NodeType::Directory)) {
        if (stopAsked()) return ExitCode::Ok;

        if (const NodePtr node = _updateTree->getNodeById(op->nodeId())) {
            // A directory's delete replaces its other events, a move from step 1 included.
            node->setChangeEvents(OperationType::Delete);
            copyOpValues(*node, *op);
            node->setIsTmp(false);
            if (ParametersCache::isExtendedLogEnabled()) {
                LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "') updated. Operation DELETE inserted in change events.");
            }
            continue;
        }

        NodePtr parent;
        if (const ExitCode code = findParentOfDeleted(op->path(), op->path(), parent); code != ExitCode::Ok) return code;
        DbNodeId dbNodeId = 0;
        if (const ExitCode code = dbIdOf(op->nodeId(), dbNodeId); code != ExitCode::Ok) return code;

        const SyncName name = op->path().filename().native();
        if (const NodePtr child = parent->findChild(name, op->nodeId()); child && child->isTmp()) {
            child->setIdb(dbNodeId);
            if (!_updateTree->updateNodeId(child, op->nodeId())) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
                return ExitCode::DataError;
            }
            if (child->changeEvents() != OperationType::None) {
                LOGW_SYNCPAL_WARN(_logger, nodeLine(child) << "') events is not empty: " << child->changeEvents());
                return ExitCode::DataError;
            }
            copyOpValues(*child, *op);
            child->setChangeEvents(OperationType::Delete);
            child->setIsTmp(false);
            _updateTree->nodes()[op->nodeId()] = child;
            if (ParametersCache::isExtendedLogEnabled()) {
                LOGW_SYNCPAL_DEBUG(_logger, nodeLine(child) << "') updated. Operation DELETE inserted in change events.");
            }
            continue;
        }

        const NodePtr node = makeNode(dbNodeId, _side, name, op->objectType(), OperationType::Delete, op->nodeId(),
                                      op->createdAt(), op->lastModified(), op->size(), parent);
        if (const ExitCode code = attachNode(parent, node); code != ExitCode::Ok) return code;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "', parent ID: '" << parent->id().value_or(NodeId())
                                                       << "') inserted. Operation DELETE inserted in change events.");
        }
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::step4DeleteFile() {
    const sentry::pTraces::scoped::Step4DeleteFile trace(syncDbId());
    if (const ExitCode code = handleCreateOperationsWithSamePath(); code != ExitCode::Ok) return code;

    for (const FSOpPtr &deleteOp : operationsOf(OperationType::Delete, NodeType::File)) {
        if (stopAsked()) return ExitCode::Ok;
        FSOpPtr dataOp = deleteOp;

        // On the local side a file deleted and created again at one path (a safe save) is one edited file. The path
        // is the one the deleted file has after this pass's moves: a folder that took the place of another (a swap, a
        // hierarchy flip) holds another folder's file, however alike the paths.
        if (_side == ReplicaSide::Local) {
            SyncPath pathAfterMoves;
            if (const ExitCode code = getNewPathAfterMove(deleteOp->path(), pathAfterMoves); code != ExitCode::Ok) return code;
            SyncPath normalizedPath;
            if (!Utility::normalizedSyncPath(pathAfterMoves, normalizedPath)) {
                LOGW_SYNCPAL_WARN(_logger, "Failed to normalize: " << formatSyncPath(pathAfterMoves));
                normalizedPath = pathAfterMoves;
            }
            if (const auto it = _fileCreateOperationsByPath.find(normalizedPath); it != _fileCreateOperationsByPath.end()) {
                FSOpPtr createOp;
                if (!_operationSet->findOp(it->second->nodeId(), it->second->operationType(), createOp)) continue;
                dataOp = createOp;
                _fileCreateOperationsByPath.erase(it);
            }
        }
        const bool paired = dataOp != deleteOp;
        const OperationType event =
                dataOp->operationType() == OperationType::Create ? OperationType::Edit : OperationType::Delete;

        if (const NodePtr node = _updateTree->getNodeById(deleteOp->nodeId())) {
            if (!_updateTree->updateNodeId(node, dataOp->nodeId())) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
                return ExitCode::DataError;
            }
            copyOpValues(*node, *dataOp);
            node->insertChangeEvent(event);
            node->setIsTmp(false);
            if (paired) {
                node->setPreviousId(deleteOp->nodeId());
                _updateTree->previousIds()[deleteOp->nodeId()] = dataOp->nodeId();
                node->setName(dataOp->path().filename().native());
            }
            logUpdate(node, event);
            continue;
        }

        NodePtr parent;
        // The created file stands in the deleted one's folder: the database names that folder by the old path.
        if (const ExitCode code = findParentOfDeleted(deleteOp->path(), deleteOp->path(), parent); code != ExitCode::Ok) {
            return code;
        }
        if (const NodePtr child = parent->getChild(deleteOp->nodeId()); child && child->isTmp()) {
            if (!updateTmpFileNode(child, dataOp, deleteOp, event)) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateTmpFileNode");
                return ExitCode::DataError;
            }
            continue;
        }
        DbNodeId dbNodeId = 0;
        if (const ExitCode code = dbIdOf(deleteOp->nodeId(), dbNodeId); code != ExitCode::Ok) return code;
        const NodePtr node = makeNode(dbNodeId, _side, dataOp->path().filename().native(), dataOp->objectType(), event,
                                      dataOp->nodeId(), dataOp->createdAt(), dataOp->lastModified(), dataOp->size(), parent);
        if (const ExitCode code = attachNode(parent, node); code != ExitCode::Ok) return code;
        if (event == OperationType::Edit) {
            node->setPreviousId(deleteOp->nodeId());
            _updateTree->previousIds()[deleteOp->nodeId()] = dataOp->nodeId();
        }
        logUpdate(node, event, parent);
    }
    return ExitCode::Ok;
}

} // namespace ZYN
