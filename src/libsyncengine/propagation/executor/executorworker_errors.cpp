// What a failed operation leads to: per cause, the item waits, leaves the sync or stops the pass; the operations
// that depend on a failed item are dropped.
#include "executorworker.h"
#include "dependentops.h"

#include "libcommon/utility/formatting.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerutility.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace ZYN {

bool ExecutorWorker::isManagedBackError(ExitCause cause) {
    return cause == ExitCause::InvalidName || cause == ExitCause::ApiErr || cause == ExitCause::FileTooBig ||
           cause == ExitCause::NotFound || cause == ExitCause::QuotaExceeded || cause == ExitCause::UploadNotTerminated;
}

ExitInfo ExecutorWorker::handleExecutorError(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    if (!op) {
        LOG_SYNCPAL_WARN(_logger, "syncOp is nullptr in ExecutorWorker::handleExecutorError");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    if (exitInfo) return exitInfo;
    LOG_SYNCPAL_WARN(_logger, "Handling " << exitInfo << " in ExecutorWorker::handleExecutorError");
    const ExitCode code = exitInfo.code();
    const ExitCause cause = exitInfo.cause();
    if (code == ExitCode::SystemError && (cause == ExitCause::SyncDirAccessError || cause == ExitCause::SyncDirDiskMissing))
        return exitInfo;

    if (cause == ExitCause::NotFound || cause == ExitCause::FileAccessError || cause == ExitCause::InvalidSnapshot) {
        // The item may be missing because the whole sync folder is: that ends the sync, no item is to blame.
        const SyncPath syncFolder = _executorHost->localPath();
        bool exists = false;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExists(syncFolder, exists, ioError, IoHelper::PathCheckOption::StatusOnly) ||
            (ioError != IoError::Success && ioError != IoError::NoSuchFileOrDirectory)) {
            LOGW_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(syncFolder, ioError));
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        if (!exists) {
            LOGW_DEBUG(_logger, "Sync dir " << formatSyncPath(syncFolder) << " not accessible anymore");
            _snapshotToInvalidate = true;
            return ExitInfo(ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(syncFolder));
        }
    }

    const bool itemCode = code == ExitCode::DataError || code == ExitCode::BackError || code == ExitCode::SystemError;
    if (itemCode && cause == ExitCause::FileExists) return handleOpsAlreadyExistError(op, exitInfo);
    if (cause == ExitCause::LinkNotPlaceable) { // trying again would fail the same way
        addItemError(op, exitInfo);
        return setOpNodesAsideAndDrop(op);
    }
    if (code == ExitCode::BackError && cause == ExitCause::FileLocked) return handleOpsRemoteFileLocked(op, exitInfo);
    // A folder that refuses writes (read-only, not ours) keeps the item out with that cause, like a refused access.
    const bool refusedWrite = cause == ExitCause::ReadOnlyFileSystem || cause == ExitCause::FolderNotWritable;
    if (code == ExitCode::SystemError && (cause == ExitCause::FileAccessError || refusedWrite))
        return handleOpsLocalFileAccessError(op, exitInfo);
    // The snapshot the pass worked from is stale: look again rather than act on it.
    if ((code == ExitCode::SystemError && cause == ExitCause::NotFound) || cause == ExitCause::InvalidSnapshot)
        return handleOpsNotFoundError(op);
    if (cause == ExitCause::QuotaExceeded) {
        _executorHost->pause();
        return ExitInfo(ExitCode::Ok);
    }
    if (code == ExitCode::BackError && cause == ExitCause::Http5xx) {
        // The service failed, not the item: it is counted (a second failure within the hour sets it aside) and tried
        // again in the next cycle.
        increaseErrorCount(op, exitInfo);
        removeDependentOps(op);
        _executorHost->setRestart(true);
        return ExitInfo(ExitCode::Ok);
    }
    if (code == ExitCode::BackError || code == ExitCode::DataError) {
        // An item-level failure: that item waits, the others go on.
        const auto &affected = op->affectedNode();
        _executorHost->blacklistTemporarily(affected && affected->id() ? *affected->id() : NodeId(),
                                            affected ? affected->getPath() : SyncPath(),
                                            affected ? affected->side() : ReplicaSide::Unknown);
        if (!deleteOpNodes(op)) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        removeDependentOps(op);
        return ExitInfo(ExitCode::Ok);
    }
    LOG_SYNCPAL_WARN(_logger, "Unhandled error in ExecutorWorker::handleExecutorError: " << exitInfo);
    return exitInfo;
}

void ExecutorWorker::addItemError(const SyncOpPtr &op, const ExitInfo &exitInfo, InconsistencyType inconsistency,
                                  CancelType cancel, const SyncPath &destination) {
    const auto local = localNodeOf(op);
    const auto remote = remoteNodeOf(op);
    const auto &affected = op->affectedNode();
    _executorHost->addError(Error(syncDbId(), local && local->id() ? *local->id() : NodeId(),
                                  remote && remote->id() ? *remote->id() : NodeId(), affected->type(), affected->getPath(),
                                  ConflictType::None, inconsistency, cancel, destination, exitInfo.code(), exitInfo.cause()));
}

ExitInfo ExecutorWorker::handleOpsAlreadyExistError(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    if (op->type() != OperationType::Create && op->type() != OperationType::Move) return exitInfo;
    addItemError(op, exitInfo);
    return setOpNodesAsideAndDrop(op);
}

ExitInfo ExecutorWorker::setOpNodesAsideAndDrop(const SyncOpPtr &op) {
    for (const auto &node : {op->affectedNode(), op->correspondingNode()}) {
        if (!node) continue;
        LOGW_SYNCPAL_DEBUG(_logger, "blacklisting item " << formatSyncPath(node->getPath()));
        _executorHost->blacklistTemporarily(node->id().value_or(NodeId()), node->getPath(), node->side());
    }
    return dropOpAndDependents(op);
}

ExitInfo ExecutorWorker::handleOpsRemoteFileLocked(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    addItemError(op, exitInfo);
    if (const auto local = localNodeOf(op); local && local->id() && !local->id()->empty())
        _executorHost->blacklistTemporarily(*local->id(), local->getPath(), ReplicaSide::Local);
    if (const auto remote = remoteNodeOf(op); remote && remote->id() && !remote->id()->empty())
        _executorHost->blacklistTemporarily(*remote->id(), remote->getPath(), ReplicaSide::Remote);
    return dropOpAndDependents(op);
}

ExitInfo ExecutorWorker::handleOpsLocalFileAccessError(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    SyncPath path;
    if (op->type() == OperationType::Create && op->targetSide() == ReplicaSide::Local) {
        path = op->localCreationTargetPath();
    } else if (const auto local = localNodeOf(op)) {
        path = local->getPath();
    } else {
        return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
    }
    std::shared_ptr<Node> deniedLocal;
    std::shared_ptr<Node> deniedRemote;
    if (const ExitInfo handled = _executorHost->handleAccessDeniedItem(path, deniedLocal, deniedRemote, exitInfo.cause());
        !handled)
        return handled;
    // The item kept out may be a parent that refuses access: whatever was to happen below it would fail in turn.
    removeDependentOps(deniedLocal, deniedRemote, op->type());
    return dropOpAndDependents(op);
}

ExitInfo ExecutorWorker::dropOpAndDependents(const SyncOpPtr &op) {
    if (!deleteOpNodes(op)) {
        LOG_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::deleteOpNodes");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    _executorHost->setRestart(true);
    removeDependentOps(op);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleOpsNotFoundError(const SyncOpPtr &op) {
    _executorHost->setRestart(true);
    _executorHost->tryToInvalidateSnapshots();
    removeDependentOps(op);
    if (!deleteOpNodes(op)) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleManagedBackError(const ExitInfo &jobResult, const SyncOpPtr &op, bool invalidName) {
    const auto &affected = op->affectedNode();
    const ExitCause cause = jobResult.cause();
    if (cause == ExitCause::QuotaExceeded) {
        _executorHost->pause();
    } else if (cause == ExitCause::NotFound) {
        increaseErrorCount(op, jobResult);
    } else {
        const ReplicaSide side = op->targetSide() == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
        _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), side);
    }
    if (!deleteOpNodes(op)) {
        LOG_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::deleteOpNodes");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    if (invalidName) {
        addItemError(op, jobResult, InconsistencyType::ForbiddenChar);
    } else if (cause != ExitCause::NotFound) {
        // A not-found item is counted instead: its second failure blacklists it with a record.
        addItemError(op, jobResult);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleForbiddenAction(const SyncOpPtr &op, const SyncPath &relativePath, bool &ignored) {
    ignored = false;
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    const auto &affected = op->affectedNode();
    bool removeFromDb = true;
    CancelType cancel = CancelType::None;
    switch (op->type()) {
        case OperationType::Create:
            // The item keeps its name and stays out of the sync for a while; it never had a row.
            ignored = true;
            removeFromDb = false;
            cancel = CancelType::Create;
            _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), affected->side());
            if (!deleteOpNodes(op)) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
            break;
        case OperationType::Move:
            // The drive refused the user's move: the item goes back, or waits where it is; it is never deleted, and its
            // row still describes both sides.
            cancel = CancelType::Move;
            removeFromDb = false;
            if (op->targetSide() == ReplicaSide::Remote) {
                if (const ExitInfo undone = undoLocalMove(op); !undone) return undone;
            }
            ignored = true;
            break;
        case OperationType::Edit: {
            // The local edit is kept under a new name; the drive's version comes back under the old one.
            cancel = CancelType::Edit;
            SyncPath newPath;
            if (const ExitInfo renamed =
                        PlatformInconsistencyCheckerUtility::renameLocalFile(absolutePath, RenameSuffix::Conflict, &newPath);
                !renamed) {
                // Still in place with the edit: its row stays, so nothing takes the edit away; it waits.
                LOGW_SYNCPAL_WARN(_logger, "PlatformInconsistencyCheckerUtility::renameLocalFile failed for "
                                                   << formatSyncPath(absolutePath) << " " << renamed);
                removeFromDb = false;
                _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), affected->side());
                break;
            }
            if (_vfs && !_vfs->fileStatusChanged(newPath, SyncFileStatus::Ignored))
                LOGW_SYNCPAL_WARN(_logger, "Error in SyncPal::vfsFileStatusChanged: " << formatSyncPath(newPath));
            break;
        }
        case OperationType::Delete:
            cancel = CancelType::Delete;
            break;
        case OperationType::None:
        case OperationType::MoveEdit:
        case OperationType::Rights:
        case OperationType::MoveOut:
            break;
    }
    SyncFileItem item;
    if (_executorHost->getSyncFileItem(op->id(), item)) {
        const SyncPath destination = affected->hasChangeEvent(OperationType::Move) ? relativePath : SyncPath();
        _executorHost->addError(Error(syncDbId(), item.localNodeId().value_or(NodeId()), item.remoteNodeId().value_or(NodeId()),
                                      item.type(), item.path(), item.conflict(), item.inconsistency(), cancel, destination,
                                      ExitCode::BackError, ExitCause::HttpErrForbidden));
    } else {
        addItemError(op, ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden), InconsistencyType::None, cancel);
    }
    if (!removeFromDb) return ExitInfo(ExitCode::Ok);
    _executorHost->setRestart(true);
    if (const ExitInfo deleted = propagateDeleteToDbAndTree(op); !deleted) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to propagate changes in DB or update tree for " << formatSyncName(affected->name()));
        return deleted;
    }
    return ExitInfo(ExitCode::Ok);
}

void ExecutorWorker::increaseErrorCount(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    if (exitInfo.code() == ExitCode::SystemError &&
        (exitInfo.cause() == ExitCause::SyncDirAccessError || exitInfo.cause() == ExitCause::SyncDirDiskMissing))
        return;
    const auto &affected = op->affectedNode();
    if (!affected || !affected->id()) return;
    const ReplicaSide side = op->targetSide() == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
    _executorHost->increaseErrorCount(*affected->id(), affected->type(), affected->getPath(), side, exitInfo);
    if (!deleteOpNodes(op)) LOG_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::deleteOpNodes");
}

void ExecutorWorker::removeDependentOps(const SyncOpPtr &failed) {
    const std::scoped_lock lock(_opListMutex);
    // Dropped with the failed operation: the pending ones on an item below its item, and those the sorter put behind
    // it (a name it was to free, a folder it was to move out of the way); then the same for each of those in turn.
    DependentOps dependents(_opList, *_syncOps);
    removeFromOpList(dependents, dependents.dropWith(failed), failed->type(), failed->affectedNode());
}

void ExecutorWorker::removeDependentOps(const std::shared_ptr<Node> &localNode, const std::shared_ptr<Node> &remoteNode,
                                        OperationType failedType) {
    if (!localNode && !remoteNode) return;
    const std::scoped_lock lock(_opListMutex);
    DependentOps dependents(_opList, *_syncOps);
    removeFromOpList(dependents, dependents.dropBelow(localNode, remoteNode), failedType, localNode ? localNode : remoteNode);
}

void ExecutorWorker::removeFromOpList(const DependentOps &dependents, const std::vector<DependentOps::Dropped> &dropped,
                                      OperationType failedType, const std::shared_ptr<Node> &failedNode) {
    for (const UniqueId id : dependents.missing()) LOG_SYNCPAL_WARN(_logger, "Operation doesn't exist anymore: id=" << id);
    if (dropped.empty()) return;
    // One line per operation only on demand: a failed folder may take a whole tree along.
    if (ParametersCache::isExtendedLogEnabled()) {
        for (const auto &[op, cause] : dropped) {
            LOGW_SYNCPAL_DEBUG(_logger, "Removing " << op->type() << " operation on " << formatSyncName(op->affectedNode()->name())
                                                    << " because it depends on " << (cause ? cause->type() : failedType)
                                                    << " operation on "
                                                    << formatSyncName(cause ? cause->affectedNode()->name()
                                                                            : (failedNode ? failedNode->name() : SyncName()))
                                                    << " which failed.");
        }
    }
    dependents.removeDropped(_opList);
    LOGW_SYNCPAL_DEBUG(_logger, "Removed " << dropped.size() << " dependent operations along with " << failedType
                                           << " operation on " << formatSyncName(failedNode ? failedNode->name() : SyncName()));
}

} // namespace ZYN
