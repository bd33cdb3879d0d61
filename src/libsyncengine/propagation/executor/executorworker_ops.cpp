// The handlers of the four operation types: each builds its job, runs it here or hands it back to queue.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommon/utility/testabortpoint.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libparms/db/parameters.h"
#include "libsyncengine/jobs/local/localcreatedirjob.h"
#include "libsyncengine/jobs/local/localmovejob.h"
#include "libsyncengine/jobs/local/synclocaldeletejob.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/network/zyndro_api/createdirjob.h"
#include "libsyncengine/jobs/network/zyndro_api/deletejob.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/movejob.h"
#include "libsyncengine/jobs/network/zyndro_api/renamejob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <exception>

namespace ZYN {

namespace {
// Network jobs refuse bad arguments by throwing: turned into a result here.
template<class Job, class... Args>
ExitInfo makeJob(std::shared_ptr<Job> &job, Args &&...args) {
    // When the constructor throws, the assignment never happens and job keeps what it held. Every
    // caller here passes an empty pointer, so it stays empty and the caller only tests the
    // returned result.
    try {
        job = std::make_shared<Job>(std::forward<Args>(args)...);
    } catch (const std::exception &e) {
        LOG_WARN(Log::mainLogger(), "Error in the construction of a job: " << e.what());
        // The exception text goes only to the log: callers get DataError/Unknown and cannot tell
        // which argument the job refused.
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

// The count of parallel upload-session jobs comes from the parameters cache when an instance
// exists. A null instance or a std::exception while reading both fall through to the default.
uint64_t uploadSessionParallelJobs() {
    try {
        if (const auto cache = ParametersCache::instance())
            return static_cast<uint64_t>(cache->parameters().uploadSessionParallelJobs());
    } catch (const std::exception &) {
        // No settings database in this process: the default below.
    }
    // A default-built Parameters object gives the default count, so a session is always built with
    // some count.
    return static_cast<uint64_t>(Parameters().uploadSessionParallelJobs());
}
} // namespace

// The corresponding node is the one on the side the operation changes, while the affected node is
// where the change was seen.
std::shared_ptr<Node> ExecutorWorker::targetNode(const SyncOpPtr &op) {
    return op->correspondingNode();
}

// Example: for a download (target Local) the affected node is remote, so the local node is the
// corresponding one. For an upload (target Remote) the affected node is itself the local one.
std::shared_ptr<Node> ExecutorWorker::localNodeOf(const SyncOpPtr &op) {
    return op->targetSide() == ReplicaSide::Local ? op->correspondingNode() : op->affectedNode();
}

// Mirror of localNodeOf: the side of each node follows from the target side alone.
std::shared_ptr<Node> ExecutorWorker::remoteNodeOf(const SyncOpPtr &op) {
    return op->targetSide() == ReplicaSide::Local ? op->affectedNode() : op->correspondingNode();
}

// Precedence: an explicit new parent wins. Without an affected node or its parent there is no
// answer. A parent that is the root maps straight to the target tree's root, so the correspondence
// lookup is only asked for ordinary folders.
std::shared_ptr<Node> ExecutorWorker::targetParent(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    if (op->newParentNode()) return op->newParentNode();
    if (!affected || !affected->parentNode()) return nullptr;
    if (affected->parentNode()->isRoot()) return updateTree(op->targetSide())->rootNode();
    return correspondingNodeInOtherTree(affected->parentNode());
}

// Files return with their job for the caller to queue, while folders are created here before the
// call returns. ignored is reset first, so only the placeholder and forbidden paths below set it.
ExitInfo ExecutorWorker::handleCreateOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored, bool &hydrating) {
    ignored = false;
    const auto &affected = op->affectedNode();
    if (!affected || !affected->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    // This local path is used by the cumulo create check and by the exclusion check after the
    // drive refuses a folder.
    const SyncPath absolutePath = absoluteLocalPath(affected->getPath());
    // The dehydration check applies only to uploads in cumulo mode: an omitted op writes no
    // content, and a download cannot upload a placeholder.
    if (cumuloMode() && !op->omit() && op->targetSide() == ReplicaSide::Remote) {
        bool dehydrated = false;
        if (const ExitInfo checked = checkCumuloInfoForCreate(op, absolutePath, dehydrated); !checked) return checked;
        if (dehydrated) {
            // A dehydrated placeholder holds no content: uploading it would replace data by nothing.
            LOGW_SYNCPAL_WARN(_logger, "Do not upload dehydrated placeholder " << formatSyncPath(absolutePath));
            ignored = true;
            // ignored is already true, so whatever excludeFileFromSync returns, the caller treats
            // the operation as ignored, not as run.
            return excludeFileFromSync(op, absolutePath);
        }
    }
    if (op->omit()) {
        // Both sides already hold the item: only the record is written, with each side's own id.
        const auto &other = op->correspondingNode();
        // Without a corresponding node both sides are recorded with the affected node's own id.
        const NodeId otherId = other && other->id() ? *other->id() : *affected->id();
        return propagateCreateToDbAndTree(op, otherId, affected->createdAt(), affected->lastmodified(), -1);
    }
    // In cumulo mode the space check is skipped for creates, as files arrive as placeholders
    // without content. The error is both posted to the host and returned.
    if (!cumuloMode() && !enoughLocalSpace(op)) {
        _executorHost->addError(Error(syncDbId(), shortName(), ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace)));
        return ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);
    }
    // isValidDestination only restricts remote creates, so every local create passes here.
    if (!isValidDestination(op)) return ignoreForbiddenDestination(op, ignored);
    if (const ExitInfo generated = generateCreateJob(op, job, hydrating); !generated) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to generate create job for: " << formatSyncName(affected->name()) << " " << generated);
        return generated;
    }
    // A null job with a success result means nothing is left to run: a placeholder was made, or a
    // file already stands at the local path.
    if (!job || affected->type() != NodeType::Directory) return ExitInfo(ExitCode::Ok);

    // Directories are made at once: the creations inside them find the folder and its row in place.
    const std::shared_ptr<SyncJob> dirJob = std::move(job);
    // job is left empty so the caller does not queue the folder's job a second time after it ran
    // here.
    job.reset();
    if (const ExitInfo created = runCreateDirJob(op, dirJob); !created) {
        // A local folder job has no HTTP status and counts as OK. Only a remote folder refused
        // with 400 or 403 goes on to the exclusion path; every other failure is returned as it is.
        const auto remoteDirJob = std::dynamic_pointer_cast<CreateDirJob>(dirJob);
        // A forbidden_error answer never reaches this point: runCreateDirJob turns it into a
        // success after blacklisting.
        const auto status = remoteDirJob ? remoteDirJob->getResponse().getStatus() : Poco::Net::HTTPResponse::HTTP_OK;
        if (!remoteDirJob ||
            (status != Poco::Net::HTTPResponse::HTTP_BAD_REQUEST && status != Poco::Net::HTTPResponse::HTTP_FORBIDDEN))
            return created;
        // The refused folder's parent id, or an empty id when the parent is unknown, is what
        // checkAlreadyExcluded is given.
        const auto parent = targetParent(op);
        if (const ExitInfo excluded = checkAlreadyExcluded(absolutePath, parent && parent->id() ? *parent->id() : NodeId());
            !excluded) {
            LOGW_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::checkAlreadyExcluded " << excluded);
            return excluded;
        }
        if (const ExitInfo handled = handleForbiddenAction(op, affected->getPath(), ignored); !handled) return handled;
        // Even after handleForbiddenAction succeeds, the create still reports
        // BackError/FileAccessError, so the caller sees that the folder was not made.
        return ExitInfo(ExitCode::BackError, ExitCause::FileAccessError);
    }
    // A folder created locally in cumulo mode becomes a placeholder at the path generateCreateJob
    // recorded on the op.
    if (cumuloMode() && op->targetSide() == ReplicaSide::Local) {
        if (const ExitInfo converted = convertToPlaceholder(op, op->localCreationTargetPath(), false); !converted)
            return converted;
    }
    return ExitInfo(ExitCode::Ok);
}

// Example: a file created under the common documents folder is refused while a folder there is
// allowed. Anything under a shared folder, or under a parent without an id, is refused. Moves,
// edits, deletes and local creates always pass.
bool ExecutorWorker::isValidDestination(const SyncOpPtr &op) {
    if (op->type() != OperationType::Create || op->targetSide() != ReplicaSide::Remote) return true;
    const auto parent = targetParent(op);
    if (!parent || !parent->id()) return false;
    if (parent->isSharedFolder()) return false;
    return !(parent->isCommonDocumentsFolder() && op->affectedNode()->type() != NodeType::Directory);
}

// The create becomes a no-op: an item error is posted, the node leaves its tree, and the result is
// success with cause OperationCanceled.
ExitInfo ExecutorWorker::ignoreForbiddenDestination(const SyncOpPtr &op, bool &ignored) {
    const auto &affected = op->affectedNode();
    const SyncPath relativePath = affected->getPath();
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(absolutePath, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in Utility::checkIfPathExists: " << formatSyncPath(absolutePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // An item no longer on disk is not ignored but reported as not found, and ignored stays false.
    if (!exists) return ExitInfo(ExitCode::DataError, ExitCause::NotFound);
    SyncFileItem item;
    // The error is posted only when the host still has a file item for this operation; the node is
    // removed either way.
    if (_executorHost->getSyncFileItem(op->id(), item)) {
        _executorHost->addError(Error(syncDbId(), item.localNodeId().value_or(NodeId()), item.remoteNodeId().value_or(NodeId()),
                                      item.type(), item.path(), item.conflict(), item.inconsistency(), CancelType::Create,
                                      SyncPath(), ExitCode::DataError, ExitCause::InvalidDestination));
    }
    // If the node cannot be removed, the op fails with DataError and ignored stays false.
    if (!updateTree(affected->side())->deleteNode(affected)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node " << formatSyncName(affected->name()));
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    // ignored is set only after every step above succeeded.
    ignored = true;
    LOGW_SYNCPAL_INFO(_logger, "Forbidden destination, operation ignored: " << formatSyncPath(absolutePath));
    return ExitInfo(ExitCode::Ok, ExitCause::OperationCanceled);
}

// Builds the job without running it. Local targets get a folder job, a download or a placeholder,
// and remote targets get a folder job or an upload. The local relative path is recorded on the op
// in both branches.
ExitInfo ExecutorWorker::generateCreateJob(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &hydrating) {
    const auto &affected = op->affectedNode();
    const auto parent = targetParent(op);
    if (!parent) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to get corresponding parent node: " << formatSyncName(affected->name()));
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    // A new name set on the op, as after a conflict, replaces the affected node's name in the
    // created item.
    const SyncName name = op->newName().empty() ? affected->name() : op->newName();
    const int driveDbId = _syncPalView->driveDbId();

    if (op->targetSide() == ReplicaSide::Local) {
        // The local destination is the target parent's path plus the name. It is stored on the op
        // so handleCreateOp can later turn the folder into a placeholder at the same place.
        const SyncPath relativePath = parent->getPath() / name;
        const SyncPath absolutePath = absoluteLocalPath(relativePath);
        op->setLocalCreationTargetPath(relativePath);
        // Remote links are still downloaded: only ordinary files get a placeholder in cumulo mode.
        if (cumuloMode() && affected->type() == NodeType::File &&
            !_executorHost->isLink(ReplicaSide::Remote, affected->id().value_or(NodeId()))) {
            // No download: a placeholder stands for the file until its content is asked for.
            if (const ExitInfo made = createPlaceholder(op, relativePath); !made) return made;
            FileStat fileStat;
            IoError ioError = IoError::Success;
            // The placeholder's inode, as a string, becomes its local id in the record.
            if (!IoHelper::getFileStat(absolutePath, &fileStat, ioError))
                return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
            // A placeholder that vanished right after its creation is reported as an invalid
            // snapshot. A denied stat is reported as a file access error.
            if (ioError == IoError::NoSuchFileOrDirectory) return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
            if (ioError == IoError::AccessDenied) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
            if (const ExitInfo recorded = propagateCreateToDbAndTree(op, std::to_string(fileStat.inode), affected->createdAt(),
                                                                     affected->lastmodified(), -1);
                !recorded)
                return recorded;
            // hydrating is true only when the placeholder is pinned AlwaysLocal. No job is set, so
            // handleCreateOp returns at once with success.
            hydrating = _vfs->pinState(absolutePath) == PinState::AlwaysLocal;
            return ExitInfo(ExitCode::Ok);
        }
        if (affected->type() == NodeType::Directory) {
            // The folder job is told whether the remote folder is a shared one.
            job = std::make_shared<LocalCreateDirJob>(absolutePath, affected->isSharedFolder());
        } else {
            bool exists = false;
            IoError ioError = IoError::Success;
            // Only an access-denied result stops here; a missing path simply leaves exists false.
            if (!IoHelper::checkIfPathExists(absolutePath, exists, ioError, IoHelper::PathCheckOption::StatusOnly))
                return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
            if (ioError == IoError::AccessDenied) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
            // Something already stands there: the next pass compares it with the remote file.
            if (exists) return ExitInfo(ExitCode::Ok);
            // The true flag marks a download for a create, whereas generateEditJob passes false.
            if (const ExitInfo made = makeDownloadJob(affected, absolutePath, true, job); !made) return made;
        }
        // Only reached with a folder or download job set, so job is never null here.
        job->setAffectedFilePath(relativePath);
        return ExitInfo(ExitCode::Ok);
    }

    // For an upload the affected node is the local one, so its own path is both the source and the
    // recorded target path.
    const SyncPath relativePath = affected->getPath();
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    op->setLocalCreationTargetPath(relativePath);
    // Both the folder job and the upload need the remote parent's id.
    if (!parent->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    // In cumulo mode the local item is made a placeholder before it is uploaded. If that fails no
    // job is built.
    if (cumuloMode()) {
        if (const ExitInfo converted = convertToPlaceholder(op, relativePath, true); !converted) {
            LOGW_SYNCPAL_WARN(_logger,
                              "Failed to convert to placeholder for: " << formatSyncName(affected->name()) << " " << converted);
            // A failing folder also drops its local node and asks for a restart; a failing file
            // only returns the error.
            if (affected->type() == NodeType::Directory) {
                // The next pass meets the folder afresh.
                _executorHost->setRestart(true);
                if (!updateTree(ReplicaSide::Local)->deleteNode(affected))
                    LOGW_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node " << formatSyncName(affected->name()));
            }
            return converted;
        }
    }
    if (affected->type() == NodeType::Directory) {
        std::shared_ptr<CreateDirJob> dirJob;
        // Built through makeJob so a constructor that throws ends as DataError instead of
        // escaping.
        if (const ExitInfo made = makeJob(dirJob, _vfs, driveDbId, absolutePath, *parent->id(), name); !made) return made;
        job = dirJob;
    } else if (const ExitInfo made = makeUploadJob(op, absolutePath, NodeId(), name, *parent->id(), job); !made) {
        return made;
    }
    job->setAffectedFilePath(relativePath);
    return ExitInfo(ExitCode::Ok);
}

// Runs the folder job now and writes the new folder's record with the id the job reports. The
// remote branch also turns a forbidden_error answer into a temporary blacklist entry instead of a
// failure.
ExitInfo ExecutorWorker::runCreateDirJob(const SyncOpPtr &op, const std::shared_ptr<SyncJob> &dirJob) {
    const auto &affected = op->affectedNode();
    const ExitInfo run = dirJob->runSynchronously();
    if (const auto remoteDirJob = std::dynamic_pointer_cast<CreateDirJob>(dirJob)) {
        std::string errorCode;
        // forbidden_error is tested before the run result, so this answer gives success even
        // though the job failed.
        if (remoteDirJob->hasErrorApi(&errorCode) && errorCode == "forbidden_error") {
            // The drive refuses this folder: it waits in the blacklist, no failure of the pass.
            _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), ReplicaSide::Local);
            addItemError(op, ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden));
            // The op's nodes are deleted before its dependants are removed; failure to delete them
            // is the only failure on this path.
            if (!deleteOpNodes(op)) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
            // What was to go inside waits with its folder.
            removeDependentOps(op);
            return ExitInfo(ExitCode::Ok);
        }
        if (run.code() != ExitCode::Ok) {
            LOGW_SYNCPAL_WARN(_logger, "Failed to create directory: " << formatSyncName(affected->name()));
            return run;
        }
        // A success without a returned id cannot be recorded, so it is an API error.
        if (remoteDirJob->nodeId().empty()) return ExitInfo(ExitCode::DataError, ExitCause::ApiErr);
        return propagateCreateToDbAndTree(op, remoteDirJob->nodeId(), affected->createdAt(), remoteDirJob->modtime(), 0);
    }
    const auto localDirJob = std::dynamic_pointer_cast<LocalCreateDirJob>(dirJob);
    // Example: a successful run whose job is neither of the two folder types returns LogicError. A
    // failed run returns its own result.
    if (run.code() != ExitCode::Ok || !localDirJob) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to create directory: " << formatSyncName(affected->name()));
        return run ? ExitInfo(ExitCode::LogicError, ExitCause::Unknown) : run;
    }
    if (localDirJob->localNodeId().empty()) return ExitInfo(ExitCode::DataError, ExitCause::ApiErr);
    // The local record takes the created folder's id, creation time and modification time as read
    // by the job.
    return propagateCreateToDbAndTree(op, localDirJob->localNodeId(), localDirJob->creationTime(), localDirJob->modtime(), 0);
}

// Missing remote id, creation or modification times become an empty id or 0. isCreate
// distinguishes a new file from an edit of an existing one.
ExitInfo ExecutorWorker::makeDownloadJob(const std::shared_ptr<Node> &remoteNode, const SyncPath &localFile, bool isCreate,
                                         std::shared_ptr<SyncJob> &job) {
    std::shared_ptr<DownloadJob> download;
    if (const ExitInfo made = makeJob(download, _vfs, _syncPalView->driveDbId(), remoteNode->id().value_or(NodeId()), localFile,
                                      remoteNode->size(), remoteNode->createdAt().value_or(0),
                                      remoteNode->lastmodified().value_or(0), isCreate, _executorHost->localPath());
        !made)
        return made;
    job = download;
    return ExitInfo(ExitCode::Ok);
}

// Files up to singleUploadMaxSize go in one upload job, larger ones in an upload session. An empty
// fileId builds a new remote file with name, parent and times, while a set fileId replaces that
// file's content with only the modification time.
ExitInfo ExecutorWorker::makeUploadJob(const SyncOpPtr &op, const SyncPath &localFile, const NodeId &fileId, const SyncName &name,
                                       const NodeId &parentId, std::shared_ptr<SyncJob> &job) {
    const auto &affected = op->affectedNode();
    uint64_t size = 0;
    // The size is read from disk now, not from the node, so the job kind follows the file as it is
    // at this moment.
    if (const ExitInfo sized = getFileSize(localFile, size); !sized) {
        LOGW_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::getFileSize for " << formatSyncPath(localFile) << " " << sized);
        return sized;
    }
    const int driveDbId = _syncPalView->driveDbId();
    const int64_t created = affected->createdAt().value_or(0);
    const int64_t modified = affected->lastmodified().value_or(0);
    // Example: a file exactly singleUploadMaxSize bytes long is a single upload; one byte more
    // takes a session.
    if (size <= static_cast<uint64_t>(singleUploadMaxSize)) {
        std::shared_ptr<UploadJob> upload;
        const ExitInfo made = fileId.empty() ? makeJob(upload, _vfs, driveDbId, localFile, name, parentId, created, modified)
                                             : makeJob(upload, _vfs, driveDbId, localFile, fileId, modified);
        if (!made) return made;
        job = upload;
        return ExitInfo(ExitCode::Ok);
    }
    std::shared_ptr<DriveUploadSession> session;
    // The parallel count is read again for every session built.
    const uint64_t parallel = uploadSessionParallelJobs();
    const ExitInfo made =
            fileId.empty() ? makeJob(session, _vfs, driveDbId, syncDb(), localFile, name, parentId, created, modified,
                                     cumuloMode(), parallel)
                           : makeJob(session, _vfs, driveDbId, syncDb(), localFile, fileId, modified, cumuloMode(), parallel);
    if (!made) return made;
    job = session;
    return ExitInfo(ExitCode::Ok);
}

// Builds the edit job for the caller to queue; nothing runs here. The local path serves both
// directions. An omitted op only updates the record, and a cumulo item that is ignored or being
// synced ends with success and no job.
ExitInfo ExecutorWorker::handleEditOp(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job, bool &ignored) {
    ignored = false;
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    if (!affected || !affected->id() || !target) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    const SyncPath relativePath = op->nodePath(ReplicaSide::Local);
    // An op without a local path cannot point any job at a file.
    if (relativePath.empty()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (cumuloMode() && !op->omit()) {
        bool ignoreItem = false;
        bool isSyncing = false;
        if (const ExitInfo checked = checkCumuloInfoForEdit(op, absoluteLocalPath(relativePath), ignoreItem, isSyncing);
            !checked) {
            LOGW_SYNCPAL_WARN(_logger, "Error in checkCumuloInfoForEdit " << checked);
            return checked;
        }
        if (ignoreItem) {
            ignored = true;
            return ExitInfo(ExitCode::Ok);
        }
        // Being hydrated or dehydrated right now: a later pass takes the edit.
        if (isSyncing) return ExitInfo(ExitCode::Ok);
    }
    // Both sides already hold the edit: the record takes the affected node's modification time and
    // size.
    if (op->omit()) return propagateEditToDbAndTree(op, affected->lastmodified(), affected->size());
    // Unlike creates, the space check applies in cumulo mode too.
    if (!enoughLocalSpace(op)) {
        _executorHost->addError(Error(syncDbId(), shortName(), ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace)));
        return ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);
    }
    if (const ExitInfo generated = generateEditJob(op, job); !generated) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to generate edit job for: " << formatSyncName(affected->name()) << " " << generated);
        return generated;
    }
    return ExitInfo(ExitCode::Ok);
}

// A local target downloads over the existing local file. A remote target uploads into the
// corresponding node's id, so that id must be set.
ExitInfo ExecutorWorker::generateEditJob(const SyncOpPtr &op, std::shared_ptr<SyncJob> &job) {
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    const SyncPath relativePath = op->nodePath(ReplicaSide::Local);
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    if (op->targetSide() == ReplicaSide::Local) {
        if (const ExitInfo made = makeDownloadJob(affected, absolutePath, false, job); !made) return made;
    } else {
        if (!target->id()) {
            LOGW_SYNCPAL_WARN(_logger, "Edit operation with empty corresponding node id for " << formatSyncPath(absolutePath));
            return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        }
        // An empty name and parent id make makeUploadJob reuse the existing remote file.
        if (const ExitInfo made = makeUploadJob(op, absolutePath, *target->id(), SyncName(), NodeId(), job); !made) return made;
    }
    // Only reached after a job was built, so job is set.
    job->setAffectedFilePath(relativePath);
    return ExitInfo(ExitCode::Ok);
}

// Runs the move now, unlike creates and edits. A rescue op moves the item aside with the file
// rescuer, then forgetRescuedItem drops its row and its nodes in both trees.
ExitInfo ExecutorWorker::handleMoveOp(const SyncOpPtr &op, bool &ignored, bool &skipProgress) {
    ignored = false;
    skipProgress = false;
    if (op->isRescueOperation()) {
        FileRescuer rescuer(_executorHost, _executorHost->localPath());
        if (const ExitInfo rescued = rescuer.executeRescueMoveJob(op); !rescued) return rescued;
        return forgetRescuedItem(op);
    }
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    // A cycle-breaking op keeps the target's current parent, so on the remote side it always takes
    // the rename branch below.
    const auto parent = op->isBreakingCycleOp() && target ? target->parentNode() : targetParent(op);
    if (!affected || !target || !target->id() || !parent || !parent->id())
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) {
        bool propagateChange = true;
        // A failed conflict step, or one that says nothing more is to be recorded, ends the op
        // with its result.
        if (const ExitInfo cleaned = propagateConflictToDbAndTree(op, propagateChange); !cleaned || !propagateChange)
            return cleaned;
        return propagateMoveToDbAndTree(op);
    }

    const SyncName name = op->newName().empty() ? affected->name() : op->newName();
    // Example: parent path a/b and name c give destination a/b/c, relative to the sync root.
    const SyncPath destination = parent->getPath() / name;
    std::shared_ptr<SyncJob> job;
    SyncPath relativeDestination = destination;
    if (op->targetSide() == ReplicaSide::Local) {
        // Both ends of a local move are turned into absolute local paths.
        job = std::make_shared<LocalMoveJob>(absoluteLocalPath(target->getPath()), absoluteLocalPath(destination));
    } else {
        const int driveDbId = _syncPalView->driveDbId();
        // For a remote move the local item is already at the affected node's path, which is used
        // as the affected path and the status path below.
        relativeDestination = affected->getPath();
        const SyncPath absoluteDestination = absoluteLocalPath(relativeDestination);
        if (target->parentNode() == parent) {
            // The rename job takes the name from the path it is given: a temporary name is not the local item's.
            const SyncPath renamedPath = op->isBreakingCycleOp() ? absoluteDestination.parent_path() / name : absoluteDestination;
            std::shared_ptr<RenameJob> renameJob;
            if (const ExitInfo made = makeJob(renameJob, _vfs, driveDbId, *target->id(), renamedPath); !made) return made;
            job = renameJob;
        } else {
            std::shared_ptr<MoveJob> moveJob;
            // A move between folders names the destination parent's id and the item's name.
            if (const ExitInfo made = makeJob(moveJob, _vfs, driveDbId, absoluteDestination, *target->id(), *parent->id(), name);
                !made)
                return made;
            job = moveJob;
        }
        // The resolver and the cycle breaker already decided; the job's own checks would refuse their moves.
        job->setBypassCheck(op->conflict().type() != ConflictType::None || op->isBreakingCycleOp());
    }
    job->setAffectedFilePath(relativeDestination);
    (void)job->runSynchronously(); // its result is read by handleFinishedJob
    // The named abort point is reached only after a remote move succeeded and before any record is
    // written.
    if (op->targetSide() == ReplicaSide::Remote && job->exitInfo()) testAbortPoint("remote-move-before-row");
    if (_vfs) {
        // The file-manager extensions show the item as synchronised, whatever the move's outcome.
        VfsStatus vfsStatus;
        const SyncPath absoluteDestination = absoluteLocalPath(relativeDestination);
        (void)_vfs->status(absoluteDestination, vfsStatus);
        vfsStatus.isSyncing = false;
        vfsStatus.progress = 100;
        (void)_vfs->forceStatus(absoluteDestination, vfsStatus);
    }
    NodeId unused;
    // A failed job, or one without a conflict, goes to handleFinishedJob. A successful move that
    // resolves a conflict records its change directly, then adds a conflict error.
    if (!job->exitInfo() || op->conflict().type() == ConflictType::None)
        return handleFinishedJob(job, op, relativeDestination, ignored, skipProgress, unused);
    if (const ExitInfo recorded = propagateChangeToDbAndTree(op, job, unused); !recorded) {
        LOGW_WARN(_logger, "Failed to propagate changes in DB or update tree for: " << formatSyncName(affected->name()) << " "
                                                                                    << recorded);
        return recorded;
    }
    // Only some conflict types add an error here; the switch in addConflictError decides which.
    addConflictError(op);
    return ExitInfo(ExitCode::Ok);
}

// Example: an EditEdit conflict posts an error, while EditDelete and None return without one.
void ExecutorWorker::addConflictError(const SyncOpPtr &op) {
    switch (op->conflict().type()) {
        case ConflictType::MoveMoveSource:
        case ConflictType::MoveMoveDest:
        case ConflictType::MoveCreate:
        case ConflictType::CreateCreate:
        case ConflictType::EditEdit:
        case ConflictType::MoveMoveCycle:
            break;
        case ConflictType::None:
        case ConflictType::EditDelete:
        case ConflictType::MoveDelete:
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
            return;
    }
    const auto local = localNodeOf(op);
    const auto remote = remoteNodeOf(op);
    // A missing node gives an empty id, and a missing local node gives type Unknown. The op's
    // origin and destination paths go with the error.
    _executorHost->addError(Error(syncDbId(), local && local->id() ? *local->id() : NodeId(),
                                  remote && remote->id() ? *remote->id() : NodeId(), local ? local->type() : NodeType::Unknown,
                                  op->originPath(), op->conflict().type(), InconsistencyType::None, CancelType::None,
                                  op->destinationPath(), ExitCode::Unknown, ExitCause::Unknown));
}

// Requires valid move-origin information and moves the item back from its current path to its
// origin.
ExitInfo ExecutorWorker::undoLocalMove(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    if (!affected->moveOriginInfos().isValid()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    const SyncPath current = absoluteLocalPath(affected->getPath());
    const SyncPath origin = absoluteLocalPath(affected->moveOriginInfos().path());
    LocalMoveJob moveBack(current, origin);
    // A successful move back asks for a restart, so the next pass sees the item at its origin.
    if (const ExitInfo run = moveBack.runSynchronously(); run) {
        _executorHost->setRestart(true);
        return run;
    }
    // The origin is taken or gone: the item stays where the user put it and is kept out of sync for a while.
    _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), ReplicaSide::Local);
    return ExitInfo(ExitCode::Ok);
}

// Deletes run now. Local folders are first emptied of what the sync never saw, then the
// out-of-sync guard can turn the delete into a set-aside. Whatever job runs, its result goes
// through handleFinishedJob.
ExitInfo ExecutorWorker::handleDeleteOp(const SyncOpPtr &op, bool &ignored, bool &skipProgress) {
    ignored = false;
    skipProgress = false;
    const auto &affected = op->affectedNode();
    const auto target = targetNode(op);
    if (!affected || !target || !target->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (op->omit()) {
        bool propagateChange = true;
        // As for moves: a failed conflict step, or one that says nothing is to be recorded, ends
        // the op.
        if (const ExitInfo cleaned = propagateConflictToDbAndTree(op, propagateChange); !cleaned || !propagateChange)
            return cleaned;
        return propagateDeleteToDbAndTree(op);
    }

    const SyncPath relativePath = op->nodePath(ReplicaSide::Local);
    const SyncPath absolutePath = absoluteLocalPath(relativePath);
    std::shared_ptr<SyncJob> job;
    bool dehydratedPlaceholder = false;
    if (op->targetSide() == ReplicaSide::Local) {
        if (cumuloMode() && target->type() == NodeType::File) {
            VfsStatus vfsStatus;
            if (const ExitInfo read = _vfs->status(absolutePath, vfsStatus); !read) {
                LOGW_SYNCPAL_WARN(_logger, "Error in vfsStatus: " << formatSyncPath(absolutePath) << " " << read);
                return read;
            }
            // Example: a placeholder that is neither hydrated nor syncing counts as dehydrated.
            // Only local file deletes in cumulo mode can set it.
            dehydratedPlaceholder = vfsStatus.isPlaceholder && !vfsStatus.isHydrated && !vfsStatus.isSyncing;
        }
        if (op->isDehydratedPlaceholder() && !dehydratedPlaceholder) {
            // Hydrated since the decision: it holds content now, a later pass decides again.
            LOGW_SYNCPAL_INFO(_logger, "Placeholder is not dehydrated anymore for " << formatSyncPath(absolutePath));
            // The op fails, so no delete runs on a file that now holds content.
            return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        }
        // The local delete job needs the local id of the item.
        if (!affected->id() || affected->id()->empty()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        if (target->type() == NodeType::Directory) {
            // What the sync never saw (a name twin set aside, an item made since the snapshot, the changes of an item
            // whose remote item is out of the sync) is not the drive's to delete: it goes to the rescue folder first,
            // and the folder stays when that fails.
            std::vector<std::pair<SyncPath, DbNodeId>> heldByTheDrive;
            // The rows are listed before the rescue, since the rescued items leave the folder and
            // could no longer be found.
            if (const ExitInfo listed = listItemsWhoseRemoteIsOutOfSync(relativePath, heldByTheDrive); !listed) return listed;
            const FileRescuer rescuer(_executorHost, _executorHost->localPath());
            const ExitInfo rescued = rescuer.rescueUnknownItems(relativePath, *syncDb());
            // The rows are forgotten even when the rescue failed, so items it did move lose their
            // rows before the failure is returned.
            if (const ExitInfo forgotten = forgetRowsOfRescuedItems(heldByTheDrive); !forgotten) return forgotten;
            if (!rescued) return rescued;
        }
    }
    // The guard applies to both sides. A delete that would take an item kept out of the sync is
    // not run, and ignored is set.
    if (touchesItemOutOfSync(*target, relativePath)) {
        ignored = true;
        return setOpNodesAsideAndDrop(op);
    }
    if (op->targetSide() == ReplicaSide::Local) {
        // The job checks that the drive really lost the item before it deletes.
        job = std::make_shared<SyncLocalDeleteJob>(_syncPalView, relativePath, cumuloMode(), *affected->id());
    } else {
        std::shared_ptr<DeleteJob> deleteJob;
        // The remote delete gets the remote id, the local id or an empty one, the local path and
        // the item type.
        if (const ExitInfo made = makeJob(deleteJob, _syncPalView->driveDbId(), *target->id(), affected->id().value_or(NodeId()),
                                          absolutePath, affected->type());
            !made)
            return made;
        job = deleteJob;
    }
    // The check is bypassed for an item both created and deleted, for a remote shared folder, and
    // for a dehydrated placeholder in a conflict.
    const bool createdAndDeleted =
            affected->hasChangeEvent(OperationType::Create) && affected->hasChangeEvent(OperationType::Delete);
    // The shared folder's local check is kept: a local deletion must see the remote item really gone.
    const bool sharedFolder = op->targetSide() == ReplicaSide::Remote && affected->isSharedFolder();
    job->setBypassCheck(createdAndDeleted || sharedFolder ||
                        (op->conflict().type() != ConflictType::None && dehydratedPlaceholder));
    job->setAffectedFilePath(relativePath);
    (void)job->runSynchronously(); // its result is read by handleFinishedJob
    NodeId unused;
    // The node id returned by handleFinishedJob is not needed for deletes.
    return handleFinishedJob(job, op, relativePath, ignored, skipProgress, unused);
}

} // namespace ZYN
