// What a failed operation leads to, and the progress record of each operation.
#include "executorworker.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/syncpal/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

namespace ZYN {

namespace {
SyncFileInstruction instructionOf(const SyncOpPtr &op) {
    const bool down = op->targetSide() == ReplicaSide::Local;
    switch (op->type()) {
        case OperationType::Create:
        case OperationType::Edit:
        case OperationType::MoveEdit:
            return down ? SyncFileInstruction::Get : SyncFileInstruction::Put;
        case OperationType::Move:
        case OperationType::MoveOut:
            return SyncFileInstruction::Move;
        case OperationType::Delete:
            return SyncFileInstruction::Remove;
        case OperationType::None:
        case OperationType::Rights:
            return SyncFileInstruction::None;
    }
    return SyncFileInstruction::None;
}
} // namespace

ExitInfo ExecutorWorker::handleExecutorError(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    LOG_SYNCPAL_WARN(_logger, "Operation " << op->id() << " failed: " << exitInfo.code() << " " << exitInfo.cause());
    const auto &affected = op->affectedNode();
    if (exitInfo.code() == ExitCode::SystemError &&
        (exitInfo.cause() == ExitCause::SyncDirAccessError || exitInfo.cause() == ExitCause::SyncDirDiskMissing))
        return exitInfo;

    if (exitInfo.cause() == ExitCause::NotFound || exitInfo.cause() == ExitCause::InvalidSnapshot) {
        // The item changed under the pass: look again rather than act on stale snapshots.
        bool rootExists = false;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExists(_executorHost->localPath(), rootExists, ioError) || ioError != IoError::Success)
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        if (!rootExists) {
            _snapshotToInvalidate = true;
            return ExitInfo(ExitCode::SystemError, ExitCause::SyncDirDoesntExist);
        }
        _executorHost->setRestart(true);
        _executorHost->tryToInvalidateSnapshots();
        deleteOpNodes(op);
        return ExitInfo(ExitCode::Ok);
    }
    if (exitInfo.cause() == ExitCause::FileAccessError) {
        const SyncPath path = op->type() == OperationType::Create && op->targetSide() == ReplicaSide::Local
                                      ? op->localCreationTargetPath()
                                      : op->nodePath(ReplicaSide::Local);
        const ExitInfo handled = _executorHost->handleAccessDeniedItem(path, exitInfo.cause());
        if (handled) deleteOpNodes(op);
        return handled;
    }
    if (exitInfo.cause() == ExitCause::QuotaExceeded) {
        _executorHost->pause();
        return ExitInfo(ExitCode::Ok);
    }
    if (exitInfo.code() == ExitCode::BackError || exitInfo.code() == ExitCode::DataError ||
        exitInfo.code() == ExitCode::NetworkError) {
        // An item-level failure: that item waits, the others go on.
        const ReplicaSide side = affected ? affected->side() : ReplicaSide::Unknown;
        _executorHost->blacklistTemporarily(affected && affected->id() ? *affected->id() : NodeId(),
                                            affected ? affected->getPath() : SyncPath(), side);
        deleteOpNodes(op);
        return ExitInfo(ExitCode::Ok);
    }
    return exitInfo;
}

void ExecutorWorker::increaseErrorCount(const SyncOpPtr &op, const ExitInfo &exitInfo) {
    if (exitInfo.code() == ExitCode::SystemError &&
        (exitInfo.cause() == ExitCause::SyncDirAccessError || exitInfo.cause() == ExitCause::SyncDirDiskMissing))
        return;
    const auto &affected = op->affectedNode();
    if (affected && affected->id())
        _executorHost->increaseErrorCount(*affected->id(), affected->type(), affected->getPath(), affected->side(), exitInfo);
    deleteOpNodes(op);
}

void ExecutorWorker::deleteOpNodes(const SyncOpPtr &op) {
    for (const auto &node : {op->affectedNode(), op->correspondingNode()}) {
        if (!node || !node->parentNode()) continue;
        // A node already gone from its tree is fine: nothing is left to forget.
        (void) updateTree(node->side())->deleteNode(node);
    }
}

void ExecutorWorker::initProgressManager() {
    _progressPaths.clear();
    for (const UniqueId opId : _opList) {
        const SyncOpPtr op = _syncOps->getOp(opId);
        if (!op || !op->affectedNode()) continue;
        const SyncPath path = op->nodePath(ReplicaSide::Local);
        _progressPaths[opId] = path;
        const auto local = op->targetSide() == ReplicaSide::Local ? op->correspondingNode() : op->affectedNode();
        const auto remote = op->targetSide() == ReplicaSide::Local ? op->affectedNode() : op->correspondingNode();
        SyncFileItem item(op->nodeType(), path, local ? local->id() : std::nullopt, remote ? remote->id() : std::nullopt,
                          op->targetSide() == ReplicaSide::Local ? SyncDirection::Down : SyncDirection::Up,
                          instructionOf(op), op->conflict().type(), op->affectedNode()->size());
        if (!_executorHost->initProgress(item)) LOG_SYNCPAL_WARN(_logger, "Error in initProgress: id=" << opId);
    }
}

void ExecutorWorker::setProgressComplete(const SyncOpPtr &op, SyncFileStatus status, const NodeId &newRemoteId) {
    const auto it = _progressPaths.find(op->id());
    const SyncPath path = it != _progressPaths.end() ? it->second : op->nodePath(ReplicaSide::Local);
    _executorHost->setProgressComplete(path, status, newRemoteId);
}

} // namespace ZYN
