// What a finished operation leaves in the sync database and the two update trees.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommon/utility/testabortpoint.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

namespace {
ExitInfo dataError() {
    return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
}
ExitInfo dbError() {
    return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
}
} // namespace

ExitInfo ExecutorWorker::handleFinishedJob(const std::shared_ptr<SyncJob> &job, const SyncOpPtr &op,
                                           const SyncPath &relativeLocalPath, bool &ignored, bool &skipProgress,
                                           NodeId &newRemoteId) {
    ignored = false;
    skipProgress = false;
    const ExitInfo jobResult = job->exitInfo();
    if (jobResult.code() == ExitCode::BackError && isManagedBackError(jobResult.cause())) {
        if (const ExitInfo handled = handleManagedBackError(jobResult, op, jobResult.cause() == ExitCause::InvalidName); !handled)
            return handled;
        // Settled for this item: its progress ends in error.
        return ExitInfo(ExitCode::Ok, ExitCause::OperationCanceled);
    }
    if (jobResult.code() != ExitCode::Ok) {
        const auto networkJob = std::dynamic_pointer_cast<AbstractNetworkJob>(job);
        const auto status = networkJob ? networkJob->getResponse().getStatus() : Poco::Net::HTTPResponse::HTTP_OK;
        const bool refused =
                status == Poco::Net::HTTPResponse::HTTP_FORBIDDEN || status == Poco::Net::HTTPResponse::HTTP_CONFLICT;
        if (refused && !(jobResult.code() == ExitCode::BackError && jobResult.cause() == ExitCause::FileLocked)) {
            if (const ExitInfo handled = handleForbiddenAction(op, relativeLocalPath, ignored); !handled) {
                LOGW_SYNCPAL_WARN(_logger, "Error in handleForbiddenAction for item: " << formatSyncPath(relativeLocalPath) << " "
                                                                                       << handled);
                return handled;
            }
            return ExitInfo(ExitCode::Ok);
        }
        if (const ExitInfo handled = handleExecutorError(op, jobResult); !handled) {
            LOGW_SYNCPAL_WARN(_logger, "Cancelling jobs. " << jobResult);
            cancelAllOngoingJobs();
            return handled;
        }
        LOGW_SYNCPAL_DEBUG(_logger, "Error successfully managed: " << jobResult << " on " << op->type() << " operation for "
                                                                   << formatSyncPath(op->affectedNode()->getPath()));
        skipProgress = true;
        return ExitInfo(ExitCode::Ok, ExitCause::OperationCanceled);
    }
    if (const ExitInfo recorded = propagateChangeToDbAndTree(op, job, newRemoteId); !recorded) {
        cancelAllOngoingJobs();
        return recorded;
    }
    const auto &affected = op->affectedNode();
    skipProgress = affected->hasChangeEvent(OperationType::Create) && affected->hasChangeEvent(OperationType::Delete);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::propagateChangeToDbAndTree(const SyncOpPtr &op, const std::shared_ptr<SyncJob> &job,
                                                    NodeId &newRemoteId) {
    bool propagateChange = true;
    if (const ExitInfo cleaned = propagateConflictToDbAndTree(op, propagateChange); !cleaned || !propagateChange) return cleaned;
    switch (op->type()) {
        case OperationType::Move:
            return propagateMoveToDbAndTree(op);
        case OperationType::Delete:
            return propagateDeleteToDbAndTree(op);
        case OperationType::Create:
        case OperationType::Edit:
            break;
        case OperationType::None:
        case OperationType::MoveEdit:
        case OperationType::Rights:
        case OperationType::MoveOut:
            LOG_SYNCPAL_WARN(_logger, "Unknown operation type " << static_cast<int>(op->type()));
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    const bool create = op->type() == OperationType::Create;
    if (op->targetSide() == ReplicaSide::Local) {
        const auto download = std::dynamic_pointer_cast<DownloadJob>(job);
        // Only a download carries the results of a local creation or edit.
        if (!download) return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
        testAbortPoint("download-before-row");
        if (create)
            return propagateCreateToDbAndTree(op, download->localNodeId(), download->creationTimeOut(),
                                              download->modificationTimeOut(), download->sizeOut());
        // The download replaces the file: the local item gets a new id, and a birth time of its own.
        std::optional<SyncTime> newLocalBirthTime;
        if (const auto target = targetNode(op); target && target->id() != download->localNodeId()) {
            if (!updateTree(ReplicaSide::Local)->updateNodeId(target, download->localNodeId())) return dataError();
            newLocalBirthTime = download->creationTimeOut();
            target->setCreatedAt(newLocalBirthTime);
        }
        return propagateEditToDbAndTree(op, download->modificationTimeOut(), download->sizeOut(), newLocalBirthTime);
    }
    NodeId nodeId;
    SyncTime created = 0;
    SyncTime modified = 0;
    int64_t size = 0;
    if (const auto upload = std::dynamic_pointer_cast<UploadJob>(job)) {
        nodeId = upload->nodeId();
        created = upload->creationTime();
        modified = upload->modtime();
        size = upload->size();
    } else if (const auto session = std::dynamic_pointer_cast<DriveUploadSession>(job)) {
        nodeId = session->nodeId();
        created = session->creationTime();
        modified = session->modtime();
        size = session->size();
    } else {
        LOG_SYNCPAL_WARN(_logger, "Failed to cast upload job " << job->jobId());
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (!create) return propagateEditToDbAndTree(op, modified, size);
    newRemoteId = nodeId;
    return propagateCreateToDbAndTree(op, nodeId, created, modified, size);
}

ExitInfo ExecutorWorker::propagateCreateToDbAndTree(const SyncOpPtr &op, const NodeId &newNodeId, std::optional<SyncTime> created,
                                                    std::optional<SyncTime> modified, int64_t size) {
    const auto &affected = op->affectedNode();
    if (size < 0) size = affected->size();
    const auto parentRow = affected->parentNode() ? affected->parentNode()->idb() : std::nullopt;
    const auto targetParentNode = targetParent(op);
    const SyncName name = op->newName().empty() ? affected->name() : op->newName();
    // An incomplete row would break every later look-up: refused before anything is written.
    if (newNodeId.empty() || !affected->id() || affected->id()->empty() || !parentRow || !targetParentNode || name.empty() ||
        !created || !modified || !affected->lastmodified()) {
        LOG_SYNCPAL_WARN(_logger, "Incomplete row for a created item, nothing recorded");
        return dataError();
    }
    const bool localTarget = op->targetSide() == ReplicaSide::Local;
    const NodeId &localId = localTarget ? newNodeId : *affected->id();
    const NodeId &remoteId = localTarget ? *affected->id() : newNodeId;
    const SyncName localName = localTarget ? name : affected->name();
    const SyncName remoteName = localTarget ? affected->name() : name;
    const std::optional<SyncTime> modifiedLocal = localTarget ? modified : affected->lastmodified();
    const std::optional<SyncTime> modifiedRemote = localTarget ? affected->lastmodified() : modified;
    const DbNode row(parentRow, localName, remoteName, localId, remoteId, created, modifiedLocal, modifiedRemote,
                     affected->type(), affected->type() == NodeType::Directory ? 0 : size, std::nullopt);
    DbNodeId dbId = 0;
    bool constraintError = false;
    if (!syncDb()->insertNode(row, dbId, constraintError)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to insert node into DB: local ID: " << localId << ", remote ID: " << remoteId);
        if (!constraintError) return dbError();
        // A stale row still holds the remote id: the new one replaces it (with the rows below it), and the local
        // side is scanned again so that what those rows described is found afresh.
        DbNodeId staleId = 0;
        bool found = false;
        if (!syncDb()->dbId(ReplicaSide::Remote, remoteId, staleId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId");
            return dbError();
        }
        if (found && !syncDb()->deleteNode(staleId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::deleteNode");
            return dbError();
        }
        if (!syncDb()->insertNode(row, dbId, constraintError)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::insertNode");
            return ExitInfo(constraintError ? ExitCode::DataError : ExitCode::DbError, ExitCause::DbAccessError);
        }
        _snapshotToInvalidate = true;
    }
    affected->setIdb(dbId);

    if (op->omit() && op->correspondingNode()) {
        op->correspondingNode()->setIdb(dbId);
        return ExitInfo(ExitCode::Ok);
    }
    const auto newNode = std::make_shared<Node>(dbId, op->targetSide(), name, affected->type(), OperationType::None, newNodeId,
                                                created, modified, size, targetParentNode);
    if (!targetParentNode->insertChildren(newNode)) return dataError();
    updateTree(op->targetSide())->insertNode(newNode);
    op->setCorrespondingNode(newNode);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::propagateEditToDbAndTree(const SyncOpPtr &op, std::optional<SyncTime> modified, int64_t size,
                                                  std::optional<SyncTime> newLocalBirthTime) {
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    DbNode row;
    bool found = false;
    if (!affected->id()) return dataError();
    // A file replaced under a new id (saved through a temporary file) is known to its row by the old one.
    const NodeId &rowKey = affected->isEditWithPreviousId() ? *affected->previousId() : *affected->id();
    if (!lookUpNode(affected->side(), rowKey, row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    const bool localTarget = op->targetSide() == ReplicaSide::Local;
    (localTarget ? row.setNodeIdRemote(affected->id()) : row.setNodeIdLocal(affected->id()));
    row.setLastModifiedLocal(localTarget ? modified : affected->lastmodified());
    row.setLastModifiedRemote(localTarget ? affected->lastmodified() : modified);
    row.setSize(size);
    if (target && target->id()) (localTarget ? row.setNodeIdLocal(target->id()) : row.setNodeIdRemote(target->id()));
    // A new local id is a new file with its own birth time. The row must hold that one: the next pass takes an id
    // whose birth time differs from the row's for an inode number reused by another item.
    const auto &localNode = localTarget ? target : affected;
    if (!newLocalBirthTime && localNode && localNode->isEditWithPreviousId()) newLocalBirthTime = localNode->createdAt();
    if (newLocalBirthTime) row.setCreated(newLocalBirthTime);
    row.setChecksum(std::nullopt);
    if (!syncDb()->updateNode(row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    if (target) {
        target->setLastmodified(modified);
        target->setSize(size);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::propagateMoveToDbAndTree(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    const auto parent = op->isBreakingCycleOp() && target ? target->parentNode() : targetParent(op);
    if (!target || !parent) return dataError();
    const SyncName name = op->newName().empty() ? affected->name() : op->newName();

    DbNode row;
    bool found = false;
    if (!affected->id() || !lookUpNode(affected->side(), *affected->id(), row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    const bool localTarget = op->targetSide() == ReplicaSide::Local;
    if (op->isBreakingCycleOp()) {
        // The row takes the temporary name on both sides and stays in its folder: the cycle's name is then free on
        // both, and the next pass finds the affected item moved from the temporary name to where it really is, so
        // that pass finishes the move. Remote names are recorded in NFC.
        SyncName remoteName;
        if (!Utility::normalizedSyncName(name, remoteName)) remoteName = name;
        row.setNameLocal(name);
        row.setNameRemote(remoteName);
    } else {
        row.setNameLocal(localTarget ? name : affected->name());
        row.setNameRemote(localTarget ? affected->name() : name);
        // The row follows the item to its new folder on the target side. That is the moved node's parent, except for
        // an undone move: the item went back where the row had it.
        auto parentRow = parent->idb();
        if (!parentRow && affected->parentNode()) parentRow = affected->parentNode()->idb();
        if (!parentRow) return dataError();
        row.setParentNodeId(parentRow);
    }
    if (!syncDb()->updateNode(row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    return moveTargetInTree(target, parent, name);
}

ExitInfo ExecutorWorker::moveTargetInTree(const std::shared_ptr<Node> &target, const std::shared_ptr<Node> &parent,
                                          const SyncName &name) {
    if (const auto oldParent = target->parentNode(); oldParent && oldParent != parent) {
        oldParent->deleteChildren(target);
        if (!target->setParentNode(parent)) return dataError();
    }
    target->setName(name);
    if (!parent->insertChildren(target)) return dataError();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::propagateDeleteToDbAndTree(const SyncOpPtr &op) {
    testAbortPoint("delete-before-row");
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    DbNodeId dbId = 0;
    bool found = false;
    if (affected->idb()) {
        dbId = *affected->idb();
        found = true;
    } else if (!affected->id() || !lookUpDbId(affected->side(), *affected->id(), dbId, found)) {
        return dbError();
    }
    // Rows below go with it (the parent key cascades).
    if (found && !syncDb()->deleteNode(dbId, found)) return dbError();
    if (target && !updateTree(target->side())->deleteNode(target)) return dataError();
    if (!updateTree(affected->side())->deleteNode(affected)) return dataError();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::propagateConflictToDbAndTree(const SyncOpPtr &op, bool &propagateChange) {
    propagateChange = true;
    const Conflict &conflict = op->conflict();
    switch (conflict.type()) {
        case ConflictType::EditDelete:
            propagateChange = op->type() == OperationType::Delete;
            return ExitInfo(ExitCode::Ok);
        case ConflictType::MoveMoveDest:
        case ConflictType::MoveCreate:
        case ConflictType::EditEdit:
            // A local move undone: the row must stay (without it, the item and its remote twin would both look new
            // and clash again).
            if (conflict.type() != ConflictType::EditEdit && conflict.localNode() &&
                conflict.localNode()->hasChangeEvent(OperationType::Move)) {
                if (const ExitInfo recorded = recordUndoneLocalMove(op); !recorded) {
                    propagateChange = false;
                    return recorded;
                }
                break;
            }
            // The local item now stands under another name: without its row the next pass sends it as a new item and
            // brings the remote one back.
            if (const auto local = conflict.localNode()) {
                const ExitInfo deleted = deleteFromDb(local);
                if (deleted.code() == ExitCode::DataError && deleted.cause() == ExitCause::DbEntryNotFound) {
                    LOGW_SYNCPAL_INFO(_logger, "Node `" << formatSyncName(local->name())
                                                        << "` not found in DB. This is ok since we wanted to remove to anyway.");
                } else if (!deleted) {
                    LOGW_SYNCPAL_WARN(_logger, "deleteFromDb failed for " << formatSyncName(local->name()));
                    propagateChange = false;
                    return deleted;
                }
            }
            break;
        case ConflictType::MoveMoveSource:
            if (const ExitInfo recorded = recordUndoneLocalMove(op); !recorded) {
                propagateChange = false;
                return recorded;
            }
            break;
        case ConflictType::CreateCreate:
            break;
        case ConflictType::None:
        case ConflictType::MoveDelete:
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
        case ConflictType::MoveMoveCycle:
            return ExitInfo(ExitCode::Ok);
    }
    for (const auto &node : {conflict.localNode(), conflict.remoteNode()}) {
        if (node && !updateTree(node->side())->deleteNode(node))
            LOGW_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node " << formatSyncName(node->name()));
    }
    propagateChange = false;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::recordUndoneLocalMove(const SyncOpPtr &op) {
    const auto target = targetNode(op);
    const auto parent = targetParent(op);
    if (op->type() != OperationType::Move || op->targetSide() != ReplicaSide::Local || !target || !target->id() || !parent ||
        !parent->idb())
        return dataError();
    const SyncName name = op->newName().empty() ? op->affectedNode()->name() : op->newName();
    // Back at its origin the row already has the item where it is.
    const auto &origin = target->moveOriginInfos();
    if (origin.isValid() && parent->id() == origin.parentNodeId() && name == origin.path().filename().native())
        return ExitInfo(ExitCode::Ok);

    DbNode row;
    bool found = false;
    if (!lookUpNode(ReplicaSide::Local, *target->id(), row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::Ok); // nothing recorded to follow
    // Where the drive has the item, the row is then right for both sides; elsewhere (a conflict name) the next pass
    // finds the drive's item moved from there, as it finds any move. Remote names are recorded in NFC.
    SyncName remoteName;
    if (!Utility::normalizedSyncName(name, remoteName)) remoteName = name;
    row.setParentNodeId(parent->idb());
    row.setNameLocal(name);
    row.setNameRemote(remoteName);
    if (!syncDb()->updateNode(row, found)) return dbError();
    return found ? ExitInfo(ExitCode::Ok) : ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
}

} // namespace ZYN
