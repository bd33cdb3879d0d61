// What a finished operation leaves in the sync database and the two update trees.
#include "executorworker.h"

#include "libcommon/utility/testabortpoint.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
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

ExitInfo ExecutorWorker::handleFinishedJob(const std::shared_ptr<SyncJob> &job, const SyncOpPtr &op, NodeId &newRemoteId) {
    if (const ExitInfo jobResult = job->exitInfo(); !jobResult) return jobResult;
    if (const auto download = std::dynamic_pointer_cast<DownloadJob>(job)) {
        testAbortPoint("download-before-row");
        if (op->type() == OperationType::Create)
            return propagateCreateToDbAndTree(op, download->localNodeId(), download->creationTimeOut(),
                                              download->modificationTimeOut(), download->sizeOut());
        // The download replaces the file: the local item gets a new id.
        if (const auto target = targetNode(op); target && target->id() != download->localNodeId()) {
            if (!updateTree(ReplicaSide::Local)->updateNodeId(target, download->localNodeId())) return dataError();
        }
        return propagateEditToDbAndTree(op, download->modificationTimeOut(), download->sizeOut());
    }
    if (const auto upload = std::dynamic_pointer_cast<UploadJob>(job)) {
        if (op->type() == OperationType::Create) {
            newRemoteId = upload->nodeId();
            return propagateCreateToDbAndTree(op, upload->nodeId(), upload->creationTime(), upload->modtime(), upload->size());
        }
        return propagateEditToDbAndTree(op, upload->modtime(), upload->size());
    }
    return dataError();
}

ExitInfo ExecutorWorker::propagateCreateToDbAndTree(const SyncOpPtr &op, const NodeId &newNodeId,
                                                    std::optional<SyncTime> created, std::optional<SyncTime> modified,
                                                    int64_t size) {
    const auto &affected = op->affectedNode();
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
    if (!syncDb()->insertNode(row, dbId, constraintError)) return constraintError ? dataError() : dbError();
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

ExitInfo ExecutorWorker::propagateEditToDbAndTree(const SyncOpPtr &op, std::optional<SyncTime> modified, int64_t size) {
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    DbNode row;
    bool found = false;
    if (!affected->id() || !lookUpNode(affected->side(), *affected->id(), row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    const bool localTarget = op->targetSide() == ReplicaSide::Local;
    row.setLastModifiedLocal(localTarget ? modified : affected->lastmodified());
    row.setLastModifiedRemote(localTarget ? affected->lastmodified() : modified);
    row.setSize(size);
    if (target && target->id()) (localTarget ? row.setNodeIdLocal(target->id()) : row.setNodeIdRemote(target->id()));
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
    row.setNameLocal(localTarget ? name : affected->name());
    row.setNameRemote(localTarget ? affected->name() : name);
    // A cycle-breaking rename stays in its folder; else the row follows the moved node's parent.
    if (!op->isBreakingCycleOp()) {
        const auto parentRow = affected->parentNode() ? affected->parentNode()->idb() : std::nullopt;
        if (!parentRow) return dataError();
        row.setParentNodeId(parentRow);
    }
    if (!syncDb()->updateNode(row, found)) return dbError();
    if (!found) return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);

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

} // namespace ZYN
