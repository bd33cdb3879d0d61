// The progress record of each operation: announced when the step starts, closed when the operation ends.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"

namespace ZYN {

namespace {
SyncFileInstruction instructionOf(const SyncOpPtr &op) {
    const bool down = op->targetSide() == ReplicaSide::Local;
    switch (op->type()) {
        case OperationType::Create:
            return down ? SyncFileInstruction::Get : SyncFileInstruction::Put;
        case OperationType::Edit:
            return SyncFileInstruction::Update;
        case OperationType::Move:
        case OperationType::MoveOut:
        case OperationType::MoveEdit:
            return SyncFileInstruction::Move;
        case OperationType::Delete:
            return SyncFileInstruction::Remove;
        case OperationType::None:
        case OperationType::Rights:
            return SyncFileInstruction::None;
    }
    return SyncFileInstruction::None;
}

// Where a move puts the item. A name the sync chose (a conflict name, the way back of an undone move) is given with
// its folder by the operation; the affected node still stands where the other side has it.
SyncPath movedTo(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    const auto parent = op->newParentNode() ? op->newParentNode() : affected->parentNode();
    if (op->newName().empty() || !parent) return affected->getPath();
    return parent->getPath() / op->newName();
}
} // namespace

void ExecutorWorker::initProgressManager() {
    sentry::pTraces::scoped::InitProgress trace(syncDbId());
    for (const UniqueId opId : _opList) {
        const SyncOpPtr op = _syncOps->getOp(opId);
        if (!op) {
            LOG_SYNCPAL_WARN(_logger, "Operation doesn't exist anymore: id=" << opId);
            continue;
        }
        // A record-only operation touches no file: nothing to show.
        if (op->omit() || !op->affectedNode()) continue;
        const auto &affected = op->affectedNode();
        SyncPath path = op->nodePath(ReplicaSide::Local);
        std::optional<SyncPath> newPath;
        if (bitWiseEnumToBool(op->type() & OperationType::Move) && affected->moveOriginInfos().isValid()) {
            // A move shows where the item came from and where it went; it is tracked under the latter.
            path = affected->moveOriginInfos().path();
            newPath = movedTo(op);
        }
        const auto local = localNodeOf(op);
        const auto remote = remoteNodeOf(op);
        SyncFileItem item(op->nodeType(), path, local ? local->id() : std::nullopt, remote ? remote->id() : std::nullopt,
                          op->targetSide() == ReplicaSide::Local ? SyncDirection::Down : SyncDirection::Up, instructionOf(op),
                          op->conflict().type(), affected->size());
        item.setNewPath(newPath);
        item.setInconsistency(affected->inconsistencyType());
        item.setOperationId(static_cast<int64_t>(opId));
        item.setModTime(affected->lastmodified().value_or(0));
        item.setCreationTime(affected->createdAt().value_or(0));
        if (!_executorHost->initProgress(item)) LOG_SYNCPAL_WARN(_logger, "Error in SyncPal::initProgress: id=" << opId);
    }
    trace.stop(sentry::PTraceStatus::Ok);
}

void ExecutorWorker::setProgressComplete(const SyncOpPtr &op, SyncFileStatus status, const NodeId &newRemoteId) {
    const ConflictType conflict = op->conflict().type();
    // A conflict settled by keeping both versions is reported as such.
    if (status == SyncFileStatus::Success && (conflict == ConflictType::CreateCreate || conflict == ConflictType::EditEdit))
        status = SyncFileStatus::Conflict;
    _executorHost->setProgressComplete(op->id(), status, newRemoteId);
}

} // namespace ZYN
