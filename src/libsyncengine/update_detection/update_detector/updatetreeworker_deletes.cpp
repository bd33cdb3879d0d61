// Update-tree worker: the delete steps (directories, then files paired with creates on the local side).
#include "updatetreeworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace ZYN {

ExitCode UpdateTreeWorker::findParentOfDeleted(const FSOperation &deleteOp, NodePtr &parentNode) {
    parentNode = nullptr;
    // By the rows above the item, not by its recorded path: while an item out of the sync keeps its recorded place,
    // another row can stand at the same path. The folders the tree lacks are built from their rows below the nearest
    // one it holds, which stands where this cycle's moves put it.
    std::vector<DbNode> missing;
    NodeId current = deleteOp.nodeId();
    const auto depth = static_cast<size_t>(std::distance(deleteOp.path().begin(), deleteOp.path().end()));
    while (!parentNode && missing.size() < depth) {
        NodeId parentId;
        bool found = false;
        if (!_syncDbCache.parent(_side, current, parentId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::parent");
            return ExitCode::DbError;
        }
        if (!found || parentId.empty()) break;
        parentNode = _updateTree->getNodeById(parentId);
        if (parentNode) break;
        DbNode row;
        if (const ExitCode code = readRow(parentId, row, "Failed to retrieve node for id="); code != ExitCode::Ok) return code;
        missing.push_back(row);
        current = parentId;
    }
    if (!parentNode) return findParentOfDeletedByPath(deleteOp, parentNode);
    for (auto row = missing.rbegin(); row != missing.rend(); ++row) {
        const NodeId id = row->nodeId(_side);
        const NodePtr node = makeNode(
                row->nodeId(), _side, row->name(_side), row->type(), OperationType::None, id, row->created(),
                _side == ReplicaSide::Local ? row->lastModifiedLocal() : row->lastModifiedRemote(), row->size(), parentNode);
        if (const ExitCode code = attachNode(parentNode, node); code != ExitCode::Ok) return code;
        parentNode = node;
    }
    return ExitCode::Ok;
}

ExitCode UpdateTreeWorker::findParentOfDeletedByPath(const FSOperation &deleteOp, NodePtr &parentNode) {
    // The database's parent is not in the tree: the item's parent after this cycle's moves stands for it.
    SyncPath newPath;
    if (const ExitCode code = getNewPathAfterMove(deleteOp.nodeId(), deleteOp.path(), newPath); code != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getNewPathAfterMove");
        return code;
    }
    if (const ExitCode code = getOrCreateNodeFromDeletedPath(newPath.parent_path(), parentNode); code != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromDeletedPath");
        return code;
    }
    return ExitCode::Ok;
}

bool UpdateTreeWorker::holdsDeletesOnly(const NodePtr &node) {
    std::vector<NodePtr> pending{node};
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        const NodePtr current = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(current.get()).second) continue;
        if (current->changeEvents() != OperationType::None && current->changeEvents() != OperationType::Delete) return false;
        for (const auto &[id, child] : current->children()) pending.push_back(child);
    }
    return true;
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
    // Parents first: a deleted directory's node is then there for what was deleted below it, which would otherwise
    // go under a temporary node of that path, maybe one that stands for a new directory of the same name.
    std::vector<FSOpPtr> deletes = operationsOf(OperationType::Delete, NodeType::Directory);
    std::stable_sort(deletes.begin(), deletes.end(), [](const FSOpPtr &a, const FSOpPtr &b) {
        return std::distance(a->path().begin(), a->path().end()) < std::distance(b->path().begin(), b->path().end());
    });
    for (const FSOpPtr &op : deletes) {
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
        if (const ExitCode code = findParentOfDeleted(*op, parent); code != ExitCode::Ok) return code;
        DbNodeId dbNodeId = 0;
        if (const ExitCode code = dbIdOf(op->nodeId(), dbNodeId); code != ExitCode::Ok) return code;

        const SyncName name = op->path().filename().native();
        // A temporary node of that name stands for the deleted directory only when it holds deletes alone: one that
        // holds a moved item stands for a directory at that path now, a new one or one moved there.
        if (const NodePtr child = parent->findChild(name, op->nodeId()); child && child->isTmp() && holdsDeletesOnly(child)) {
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
            if (const ExitCode code = getNewPathAfterMove(deleteOp->nodeId(), deleteOp->path(), pathAfterMoves);
                code != ExitCode::Ok)
                return code;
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
        if (const ExitCode code = findParentOfDeleted(*deleteOp, parent); code != ExitCode::Ok) {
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
