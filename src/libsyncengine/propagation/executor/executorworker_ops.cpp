// The handlers of the four operation types: each builds its job, runs it here or hands it back to queue.
#include "executorworker.h"

#include "libcommon/utility/testabortpoint.h"
#include "libsyncengine/jobs/local/localcreatedirjob.h"
#include "libsyncengine/jobs/local/localmovejob.h"
#include "libsyncengine/jobs/local/synclocaldeletejob.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/network/zyndro_api/createdirjob.h"
#include "libsyncengine/jobs/network/zyndro_api/deletejob.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/movejob.h"
#include "libsyncengine/jobs/network/zyndro_api/renamejob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <exception>

namespace ZYN {

namespace {
// Network jobs refuse bad arguments by throwing: turned into a result here.
template <class Job, class... Args>
ExitInfo makeJob(std::shared_ptr<Job> &job, Args &&...args) {
    try {
        job = std::make_shared<Job>(std::forward<Args>(args)...);
    } catch (const std::exception &) {
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}
} // namespace

std::shared_ptr<Node> ExecutorWorker::targetNode(const SyncOpPtr &op) {
    return op->correspondingNode();
}

std::shared_ptr<Node> ExecutorWorker::targetParent(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    if (op->newParentNode()) return op->newParentNode();
    if (!affected || !affected->parentNode()) return nullptr;
    if (affected->parentNode()->isRoot()) return updateTree(op->targetSide())->rootNode();
    return correspondingNodeInOtherTree(affected->parentNode());
}

ExitInfo ExecutorWorker::handleCreateOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored) {
    (void) ignored;
    const auto &affected = op->affectedNode();
    const auto parent = targetParent(op);
    if (!affected || !affected->id() || !parent || !parent->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) return propagateCreateToDbAndTree(op, *affected->id(), affected->createdAt(), affected->lastmodified(),
                                                      affected->size());

    const SyncName name = op->newName().empty() ? affected->name() : op->newName();
    const SyncPath relativePath = parent->getPath() / name;
    const SyncPath localFile = absoluteLocalPath(op->targetSide() == ReplicaSide::Local ? relativePath : affected->getPath());
    op->setLocalCreationTargetPath(op->targetSide() == ReplicaSide::Local ? relativePath : affected->getPath());
    const int driveDbId = _syncPalView->driveDbId();

    if (op->targetSide() == ReplicaSide::Local) {
        if (affected->type() == NodeType::Directory) {
            LocalCreateDirJob dirJob(localFile, false);
            if (const ExitInfo run = dirJob.runSynchronously(); !run) return run;
            return propagateCreateToDbAndTree(op, dirJob.localNodeId(), dirJob.creationTime(), dirJob.modtime(), 0);
        }
        return makeDownloadJob(affected, localFile, true, job);
    }

    if (affected->type() == NodeType::Directory) {
        std::shared_ptr<CreateDirJob> dirJob;
        if (const ExitInfo made = makeJob(dirJob, _vfs, driveDbId, localFile, *parent->id(), name); !made) return made;
        if (const ExitInfo run = dirJob->runSynchronously(); !run) return run;
        return propagateCreateToDbAndTree(op, dirJob->nodeId(), affected->createdAt(), dirJob->modtime(), 0);
    }
    std::shared_ptr<UploadJob> upload;
    if (const ExitInfo made = makeJob(upload, _vfs, driveDbId, localFile, name, *parent->id(),
                                      affected->createdAt().value_or(0), affected->lastmodified().value_or(0));
        !made)
        return made;
    upload->setAffectedFilePath(localFile);
    job = upload;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::makeDownloadJob(const std::shared_ptr<Node> &remoteNode, const SyncPath &localFile, bool isCreate,
                                         std::shared_ptr<SyncJob> &job) {
    std::shared_ptr<DownloadJob> download;
    if (const ExitInfo made = makeJob(download, _vfs, _syncPalView->driveDbId(), *remoteNode->id(), localFile,
                                      remoteNode->size(), remoteNode->createdAt().value_or(0),
                                      remoteNode->lastmodified().value_or(0), isCreate, _executorHost->localPath());
        !made)
        return made;
    download->setAffectedFilePath(localFile);
    job = download;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleEditOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored) {
    (void) ignored;
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    if (!affected || !affected->id() || !target || !target->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) return propagateEditToDbAndTree(op, affected->lastmodified(), affected->size());

    const int driveDbId = _syncPalView->driveDbId();
    if (op->targetSide() == ReplicaSide::Local) {
        return makeDownloadJob(affected, absoluteLocalPath(target->getPath()), false, job);
    }
    const SyncPath localFile = absoluteLocalPath(affected->getPath());
    std::shared_ptr<UploadJob> upload;
    if (const ExitInfo made = makeJob(upload, _vfs, driveDbId, localFile, *target->id(), affected->lastmodified().value_or(0));
        !made)
        return made;
    upload->setAffectedFilePath(localFile);
    job = upload;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleMoveOp(const SyncOpPtr &op, bool &ignored) {
    (void) ignored;
    if (op->isRescueOperation()) {
        FileRescuer rescuer(_executorHost, _executorHost->localPath());
        return rescuer.executeRescueMoveJob(op);
    }
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    const auto parent = op->isBreakingCycleOp() && target ? target->parentNode() : targetParent(op);
    if (!affected || !target || !target->id() || !parent || !parent->id())
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) return propagateMoveToDbAndTree(op);

    const SyncName name = op->newName().empty() ? affected->name() : op->newName();
    const SyncPath destination = parent->getPath() / name;
    if (op->targetSide() == ReplicaSide::Local) {
        LocalMoveJob moveJob(absoluteLocalPath(target->getPath()), absoluteLocalPath(destination));
        if (const ExitInfo run = moveJob.runSynchronously(); !run) return run;
        return propagateMoveToDbAndTree(op);
    }

    const int driveDbId = _syncPalView->driveDbId();
    const SyncPath absoluteDestination = absoluteLocalPath(affected->getPath());
    ExitInfo run;
    if (target->parentNode() == parent) {
        std::shared_ptr<RenameJob> renameJob;
        if (const ExitInfo made = makeJob(renameJob, _vfs, driveDbId, *target->id(), absoluteDestination); !made) return made;
        run = renameJob->runSynchronously();
    } else {
        std::shared_ptr<MoveJob> moveJob;
        if (const ExitInfo made = makeJob(moveJob, _vfs, driveDbId, absoluteDestination, *target->id(), *parent->id(), name);
            !made)
            return made;
        run = moveJob->runSynchronously();
    }
    if (!run) {
        // The service refused the move: the local item goes back where it was, it is never deleted.
        LOG_SYNCPAL_WARN(_logger, "Remote move refused, undoing the local move: " << run.code());
        if (const ExitInfo undone = undoLocalMove(op); !undone) return undone;
        ignored = true;
        return ExitInfo(ExitCode::Ok);
    }
    testAbortPoint("remote-move-before-row");
    return propagateMoveToDbAndTree(op);
}

ExitInfo ExecutorWorker::undoLocalMove(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    if (!affected->moveOriginInfos().isValid()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    const SyncPath current = absoluteLocalPath(affected->getPath());
    const SyncPath origin = absoluteLocalPath(affected->moveOriginInfos().path());
    LocalMoveJob moveBack(current, origin);
    if (const ExitInfo run = moveBack.runSynchronously(); run) {
        _executorHost->setRestart(true);
        return run;
    }
    // The origin is taken or gone: the item stays where the user put it and is kept out of sync for a while.
    _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), ReplicaSide::Local);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::handleDeleteOp(const SyncOpPtr &op, bool &ignored) {
    (void) ignored;
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    if (!affected || !target || !target->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) return propagateDeleteToDbAndTree(op);

    if (op->targetSide() == ReplicaSide::Local) {
        // The job checks that the drive really lost the item before it deletes.
        SyncLocalDeleteJob deleteJob(_syncPalView, target->getPath(), _executorHost->virtualFileMode() != VirtualFileMode::Off,
                                     affected->id().value_or(NodeId()));
        if (const ExitInfo run = deleteJob.runSynchronously(); !run) return run;
        return propagateDeleteToDbAndTree(op);
    }
    std::shared_ptr<DeleteJob> deleteJob;
    if (const ExitInfo made = makeJob(deleteJob, _syncPalView->driveDbId(), *target->id(), affected->id().value_or(NodeId()),
                                      absoluteLocalPath(affected->getPath()), affected->type());
        !made)
        return made;
    if (const ExitInfo run = deleteJob->runSynchronously(); !run) return run;
    return propagateDeleteToDbAndTree(op);
}

} // namespace ZYN
