/*
 * Turns the change events of the two update trees into the sync operations of one pass. execute
 * resets the operation list, the byte count, the node statuses and the set of deleted ids. It then
 * takes the changed nodes from changedNodesInWalkOrder, or walks both trees breadth-first from
 * their roots when that fails. For each unprocessed node with events, it finds the counterpart and
 * calls the create, delete, edit and move generators in that order. Each generator pushes one
 * operation, which may be omitted (database only), and marks nodes Processed so a counterpart is
 * not handled again. Create and edit add up the bytes to download, which checkFreeSpace then
 * checks against free space.
 */
#include "operationgeneratorworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdbsides.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

namespace {

// Gives the node's id, or "-1" when it has none, for log lines.
std::string opgeIdText(const std::shared_ptr<Node> &node) {
    return node->id().value_or("-1");
}

} // namespace

// The base class gets true, so database look-ups go through the cache. An empty freeDiskSpace
// falls back to Utility::getFreeDiskSpace.
OperationGeneratorWorker::OperationGeneratorWorker(std::shared_ptr<OperationGeneratorHost> host, const std::string &name,
                                                   const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                                   std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                                   std::shared_ptr<SyncOperationList> syncOps, VirtualFileMode vfsMode,
                                                   FreeDiskSpace freeDiskSpace) :
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), true),
    _generatorHost(std::move(host)),
    _syncOps(std::move(syncOps)),
    _vfsMode(vfsMode),
    _freeDiskSpace(freeDiskSpace ? std::move(freeDiskSpace) : FreeDiskSpace(&Utility::getFreeDiskSpace)) {}

OperationGeneratorWorker::~OperationGeneratorWorker() {
    // execute() reads this object's members: stop and join before they go.
    stop();
    waitForExit();
}

void OperationGeneratorWorker::execute() {
    ExitCode exitCode = ExitCode::Ok;
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());

    _syncOps->setUpdated(true);
    _syncOps->clear();
    _bytesToDownload = 0;
    // Statuses are reset so that the Processed check below only reflects work done in this pass.
    updateTree(ReplicaSide::Local)->markAllNodesUnprocessed();
    updateTree(ReplicaSide::Remote)->markAllNodesUnprocessed();
    _deletedNodeIds.clear();
    _nodeQueue.clear();
    // Only a node with a change event gives an operation: when the trees can name them, those alone, in the walk's
    // order; else the walk of both trees.
    std::vector<std::shared_ptr<Node>> changed;
    // walk is true when the changed nodes cannot be listed. That list is only filled on success,
    // so it is empty here in that case.
    const bool walk = !changedNodesInWalkOrder(changed);
    if (walk) {
        _nodeQueue.push_back(updateTree(ReplicaSide::Local)->rootNode());
        _nodeQueue.push_back(updateTree(ReplicaSide::Remote)->rootNode());
    } else {
        _nodeQueue.assign(changed.begin(), changed.end());
    }

    sentry::pTraces::counterScoped::GenerateItemOperations trace(syncDbId());
    while (!_nodeQueue.empty()) {
        trace.start();
        // A stop request leaves the loop with the exit code unchanged. The free-space check still
        // runs on the bytes counted so far.
        if (stopAsked()) break;
        const auto node = _nodeQueue.front();
        _nodeQueue.pop_front();
        if (!node) continue;

        LOG_IF_FAIL(node->id().has_value());
        // In walk mode, children are queued before the status checks, so the children of a
        // processed or unchanged folder are still visited.
        if (walk) queueChildren(node);
        // Nodes already handled as a counterpart, or under a deleted folder, are skipped here.
        if (node->status() == NodeStatus::Processed) continue;
        // Only a change event gives an operation: the look-up of the other tree's node is for those alone.
        if (node->changeEvents() == OperationType::None) continue;

        const auto correspondingNode = correspondingNodeInOtherTree(node);
        // Only a pure Create may lack a counterpart. A Delete, Edit or Move without one ends the
        // pass with DataError, and operations pushed earlier stay in the list.
        if (!correspondingNode && (node->hasChangeEvent(OperationType::Delete) || node->hasChangeEvent(OperationType::Edit) ||
                                   node->hasChangeEvent(OperationType::Move))) {
            LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding node: " << formatSyncName(node->name()));
            exitCode = ExitCode::DataError;
            break;
        }

        // A local shared folder that is created gives no Create operation.
        if (node->hasChangeEvent(OperationType::Create) && !(node->side() == ReplicaSide::Local && node->isSharedFolder())) {
            generateCreateOperation(node, correspondingNode);
        }
        // A node with several events gets one operation per event. For Edit plus Move, the edit
        // leaves the node PartiallyProcessed and the move then marks it Processed.
        if (node->hasChangeEvent(OperationType::Delete)) generateDeleteOperation(node, correspondingNode);
        if (node->hasChangeEvent(OperationType::Edit)) generateEditOperation(node, correspondingNode);
        if (node->hasChangeEvent(OperationType::Move)) generateMoveOperation(node, correspondingNode);
    }

    checkFreeSpace(exitCode);
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(exitCode);
}

void OperationGeneratorWorker::queueChildren(const std::shared_ptr<Node> &node) {
    for (const auto &[id, child] : node->children()) {
        _nodeQueue.push_back(child);
        if (child->parentNode() == node) continue;
        LOG_IF_FAIL(child->parentNode() == node);
        sentry::Handler::captureMessage(SentryLevel::Warning, "OperationGeneratorWorker::execute", "Invalid parent node");
        LOGW_SYNCPAL_WARN(_logger, "Update the node's parent: " << formatSyncName(child->name()));
        if (!child->setParentNode(node)) {
            LOGW_SYNCPAL_WARN(_logger, "Error in Node::setParentNode: node " << formatSyncName(child->name()) << " parent node "
                                                                             << formatSyncName(node->name()));
        }
    }
}

// Nothing is checked when the count is zero or negative (shrinking edits can make it negative), or
// when the free space is unknown. Otherwise the volume must hold the reserve plus the bytes. For
// example, 1000 bytes to download needs at least freeDiskSpaceLimit() + 1000 free. Any earlier
// exit code is overwritten with SystemError.
void OperationGeneratorWorker::checkFreeSpace(ExitCode &exitCode) {
    if (_bytesToDownload <= 0) return;
    const SyncPath &syncFolder = host()->localPath();
    const int64_t freeBytes = _freeDiskSpace(syncFolder);
    if (freeBytes < 0) {
        LOGW_SYNCPAL_WARN(_logger, "Could not determine free space available at " << formatSyncPath(syncFolder));
        return;
    }
    if (freeBytes >= Utility::freeDiskSpaceLimit() + _bytesToDownload) return;

    LOGW_SYNCPAL_WARN(_logger, "Disk almost full, only " << freeBytes << " B available at path " << formatSyncPath(syncFolder)
                                                         << ", " << _bytesToDownload
                                                         << " B to download. Synchronization canceled.");
    setExitCause(ExitCause::NotEnoughDiskSpace);
    exitCode = ExitCode::SystemError;
}

void OperationGeneratorWorker::generateCreateOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode) {
    auto op = std::make_shared<SyncOperation>();
    // When both sides created the same thing, the operation is kept only for the database, and the
    // counterpart is marked Processed so that no reverse Create is generated for it.
    if (correspondingNode && isPseudoConflict(node, correspondingNode)) {
        op->setOmit(true);
        op->setCorrespondingNode(correspondingNode);
        correspondingNode->setStatus(NodeStatus::Processed);
    }
    op->setType(OperationType::Create);
    op->setAffectedNode(node);
    op->setTargetSide(syncdbsides::otherSide(node->side()));
    op->setNewName(node->name());
    node->setStatus(NodeStatus::Processed);
    (void)_syncOps->pushOp(op); // a new operation has a new id

    if (op->omit()) {
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger,
                               "Create-Create pseudo conflict detected. Operation Create to be propagated in DB only for item "
                                       << formatSyncPath(node->getPath()));
        }
        return;
    }
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Create operation " << op->id() << " to be propagated on " << op->targetSide()
                                                        << " replica for item " << formatSyncPath(node->getPath()) << " ("
                                                        << opgeIdText(node) << ")");
    }
    // Bytes are counted only for files created on the local side, when virtual files are off and
    // the operation is not omitted.
    if (_vfsMode == VirtualFileMode::Off && op->targetSide() == ReplicaSide::Local && node->type() == NodeType::File) {
        _bytesToDownload += node->size();
    }
}

// Gives no operation when the parent's Delete was already generated. Otherwise both the node and
// its counterpart, with all their descendants, are marked Processed, so nothing inside either
// folder gets its own operation.
void OperationGeneratorWorker::generateDeleteOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode) {
    auto op = std::make_shared<SyncOperation>();
    const auto parent = node->parentNode();
    if (!parent || !parent->id()) {
        LOGW_SYNCPAL_WARN(_logger, "Missing parent for node with " << formatSyncName(node->name()));
        return;
    }
    if (_deletedNodeIds.contains(*parent->id())) return; // the parent's Delete covers the node

    // When both sides deleted the item, only the database is updated, and a restart of the sync
    // loop is requested below.
    if (correspondingNode->hasChangeEvent(OperationType::Delete)) op->setOmit(true);
    op->setType(OperationType::Delete);
    markDescendantsProcessed(node);
    node->setStatus(NodeStatus::Processed);
    op->setAffectedNode(node);
    op->setCorrespondingNode(correspondingNode);
    op->setTargetSide(correspondingNode->side());
    markDescendantsProcessed(correspondingNode);
    correspondingNode->setStatus(NodeStatus::Processed);
    (void)_syncOps->pushOp(op);

    if (op->omit()) {
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, "Corresponding file already deleted on "
                                                << op->targetSide()
                                                << " replica. Operation Delete to be propagated in DB only for item "
                                                << formatSyncPath(node->getPath()));
        }
        _generatorHost->setRestart(true);
    } else if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Delete operation " << op->id() << " to be propagated on " << op->targetSide()
                                                        << " replica for item " << formatSyncPath(node->getPath()) << " ("
                                                        << opgeIdText(node) << ")");
    }
    // The id is recorded so that a child met later in the pass is covered by this Delete.
    if (node->id()) _deletedNodeIds.insert(*node->id());
}

// The edit is omitted when both sides hold the same content, or when only the local creation date
// changed. A read error from the database is recorded as an error, but the edit is still
// propagated.
void OperationGeneratorWorker::generateEditOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode) {
    auto op = std::make_shared<SyncOperation>();
    if (isPseudoEdit(node, correspondingNode)) {
        op->setOmit(true);
        correspondingNode->setStatus(NodeStatus::Processed);
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, "Edit-Edit pseudo conflict detected. Operation Edit to be propagated in DB only for item "
                                                << formatSyncPath(node->getPath()));
        }
    }

    bool propagate = true;
    if (const ExitInfo exitInfo = editChangeShouldBePropagated(node, propagate); !exitInfo) {
        LOGW_SYNCPAL_WARN(_logger, "Error in OperationProcessor::editChangeShouldBePropagated: "
                                           << formatSyncPath(node->getPath()) << " " << exitInfo);
        _generatorHost->addError(Error(syncDbId(), shortName(), exitInfo));
        propagate = true; // the edit is generated all the same
    }
    if (!propagate) {
        op->setOmit(true);
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, "Among dates, only the creation date has changed. Operation Edit to be propagated in DB "
                                        "only for item with "
                                                << formatSyncPath(node->getPath()));
        }
    }

    op->setType(OperationType::Edit);
    op->setAffectedNode(node);
    op->setCorrespondingNode(correspondingNode);
    op->setTargetSide(correspondingNode->side());
    // A node that also has a Move, and has not been touched yet, is left PartiallyProcessed rather
    // than Processed.
    node->setStatus(node->hasChangeEvent(OperationType::Move) && node->status() == NodeStatus::Unprocessed
                            ? NodeStatus::PartiallyProcessed
                            : NodeStatus::Processed);
    (void)_syncOps->pushOp(op);

    if (op->omit()) return;
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Edit operation " << op->id() << " to be propagated on " << op->targetSide()
                                                      << " replica for item " << formatSyncPath(node->getPath())
                                                      << "(ID: " << opgeIdText(node) << ")");
    }
    if (_vfsMode == VirtualFileMode::Off && op->targetSide() == ReplicaSide::Local && node->type() == NodeType::File) {
        // Only the size difference is counted, and it can be negative. For example, a remote file
        // of 5000 bytes over a local copy of 3000 bytes adds 2000.
        _bytesToDownload += node->size() - correspondingNode->size();
    }
}

void OperationGeneratorWorker::generateMoveOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode) {
    auto op = std::make_shared<SyncOperation>();
    LOG_IF_FAIL(node);
    LOG_IF_FAIL(node->parentNode());
    LOG_IF_FAIL(node->id().has_value());
    LOG_IF_FAIL(correspondingNode);

    // isPseudoConflict also covers matching content and folders created on both sides, so any of
    // those omits the move as well.
    if (isPseudoConflict(node, correspondingNode)) {
        op->setOmit(true);
        correspondingNode->setStatus(NodeStatus::Processed);
    }
    op->setType(OperationType::Move);
    op->setAffectedNode(node);
    op->setCorrespondingNode(correspondingNode);
    op->setTargetSide(correspondingNode->side());
    op->setNewName(node->name());
    node->setStatus(node->hasChangeEvent(OperationType::Edit) && node->status() == NodeStatus::Unprocessed
                            ? NodeStatus::PartiallyProcessed
                            : NodeStatus::Processed);
    (void)_syncOps->pushOp(op);

    if (!ParametersCache::isExtendedLogEnabled()) return;
    if (op->omit()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Move-Move (Source) pseudo conflict detected. Operation Move to be propagated in DB only "
                                    "for item "
                                            << formatSyncPath(node->getPath()));
        return;
    }
    // The origin path is empty when the node has no valid origin, and is used only for the log
    // line.
    const SyncPath originPath = node->moveOriginInfos().isValid() ? node->moveOriginInfos().path() : SyncPath();
    LOGW_SYNCPAL_DEBUG(_logger, "Move operation " << op->id() << " to be propagated on " << op->targetSide() << " replica from "
                                                  << formatSyncPath(originPath) << " to " << formatSyncPath(node->getPath())
                                                  << " (ID: " << opgeIdText(node) << ")");
}

// Recurses into directories only, so files are marked without looking at their children. The node
// passed in is not marked itself.
void OperationGeneratorWorker::markDescendantsProcessed(const std::shared_ptr<Node> &node) {
    for (const auto &[id, child] : node->children()) {
        if (child->type() == NodeType::Directory) markDescendantsProcessed(child);
        child->setStatus(NodeStatus::Processed);
    }
}

} // namespace ZYN
