// ComputeFSOperationWorker: the guard before a local delete, the deleted folders and the file integrity check.
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"

namespace ZYN {

// Runs only for the local replica, and answers Ok when the delete may go ahead. It sets isExcluded
// when the item is still on disk under the same id but matches an exclusion template. It gives
// SystemError when the disk cannot be checked and DataError when the item is plainly still there.
ExitInfo ComputeFSOperationWorker::checkIfOkToDelete(ReplicaSide side, const SyncPath &relativePath, const NodeId &nodeId,
                                                     bool &isExcluded) {
    // Cleared first so that every return, the error ones included, leaves the flag defined.
    isExcluded = false;
    if (side != ReplicaSide::Local) return ExitCode::Ok;
    // Another item now stands at the path.
    if (!_localSnapshot->itemId(relativePath).empty()) return ExitCode::Ok;

    // For example, root "/sync" and relative path "a/b.txt" give "/sync/a/b.txt".
    const SyncPath absolutePath = _localPath / relativePath;
    bool existsWithSameId = false;
    NodeId otherNodeId;
    IoError ioError = IoError::Success;
    // An item that cannot be looked at may well be there: only a clean answer lets a delete through.
    if (_localPath.empty() ||
        !IoHelper::checkIfPathExistsWithSameNodeId(absolutePath, nodeId, existsWithSameId, otherNodeId, ioError,
                                                   IoHelper::PathCheckOption::StatusOnly) ||
        ioError != IoError::Success) {
        LOGW_SYNCPAL_WARN(_logger,
                          "Error in IoHelper::checkIfPathExistsWithSameNodeId: " << formatIoError(absolutePath, ioError));
        // InvalidFileName maps to InvalidName and AccessDenied to FileAccessError. Every other
        // failure maps to Unknown, including an empty _localPath, where the check is skipped and
        // ioError stays Success.
        ExitCause cause = ExitCause::Unknown;
        if (ioError == IoError::InvalidFileName) cause = ExitCause::InvalidName;
        if (ioError == IoError::AccessDenied) cause = ExitCause::FileAccessError;
        setExitCause(cause);
        return {ExitCode::SystemError, cause};
    }
    // Nothing with this node id at the path, either nothing at all or another item: the delete is
    // genuine.
    if (!existsWithSameId) return ExitCode::Ok;
    // The item is still on disk but excluded, so no restart is forced; the caller reads
    // isExcluded.
    if (isExcludedByTemplate(relativePath)) {
        isExcluded = true;
        return ExitCode::Ok;
    }
    return localItemStillPresent(absolutePath);
}

// Logs, reports the averted delete to Sentry, marks the cause as InvalidSnapshot and invalidates
// the local snapshot. It returns DataError so that the sync restarts from a fresh snapshot instead
// of deleting an item that exists.
ExitInfo ComputeFSOperationWorker::localItemStillPresent(const SyncPath &absolutePath) {
    LOGW_SYNCPAL_DEBUG(_logger, "Item " << formatSyncPath(absolutePath)
                                        << " still exists on local replica. Snapshot not up to date, restarting sync.");
    sentry::Handler::captureMessage(SentryLevel::Warning, "ComputeFSOperationWorker::checkIfOkToDelete",
                                    "Unwanted local delete operation averted");
    setExitCause(ExitCause::InvalidSnapshot);
    // Without a host only the returned exit info carries the invalid snapshot.
    if (_host) _host->invalidateLocalSnapshot();
    return {ExitCode::DataError, ExitCause::InvalidSnapshot};
}

// Builds the lookup key shared by the deleted-folder set. The path is normalised, then made
// lexical, then stripped of trailing '/'. For example "a/./b/" becomes "a/b". On a normalisation
// failure it returns false and leaves key untouched.
bool ComputeFSOperationWorker::deletedFolderKey(const SyncPath &path, SyncName &key) const {
    SyncPath normalizedPath;
    if (!Utility::normalizedSyncPath(path, normalizedPath)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in Utility::normalizedSyncPath: " << formatSyncPath(path));
        return false;
    }
    key = normalizedPath.lexically_normal().native();
    while (!key.empty() && key.back() == '/') key.pop_back();
    return true;
}

// Prefixes are cut only at '/', so a recorded "a" matches "a/x" but not "ab/x". For "a/b/c" the
// loop probes "a", then "a/b", and the final line probes "a/b/c".
bool ComputeFSOperationWorker::isBelowDeletedFolder(const SyncName &key) const {
    // One look-up per ancestor, the path itself included.
    for (std::size_t end = key.find('/'); end != SyncName::npos; end = key.find('/', end + 1)) {
        if (_dirPathToDeleteSet.contains(key.substr(0, end))) return true;
    }
    return _dirPathToDeleteSet.contains(key);
}

// Returns false only when no key can be built. A folder under one already recorded is not
// inserted, which keeps the set to the topmost deleted folders seen so far.
bool ComputeFSOperationWorker::addFolderToDelete(const SyncPath &path) {
    SyncName key;
    if (!deletedFolderKey(path, key)) return false;
    // Below a folder already recorded: nothing to add.
    if (isBelowDeletedFolder(key)) return true;
    _dirPathToDeleteSet.insert(std::move(key));
    return true;
}

// On a key failure it returns false with isInDeletedFolder left false.
bool ComputeFSOperationWorker::checkIfPathIsInDeletedFolder(const SyncPath &path, bool &isInDeletedFolder) const {
    isInDeletedFolder = false;
    SyncName key;
    if (!deletedFolderKey(path, key)) return false;
    isInDeletedFolder = isBelowDeletedFolder(key);
    return true;
}

// With no cache, nothing counts as excluded.
bool ComputeFSOperationWorker::isExcludedByTemplate(const SyncPath &relativePath) const {
    return _exclusionTemplateCache && _exclusionTemplateCache->isExcluded(relativePath);
}

// Flags a synced file whose local and remote sizes differ although both sides still carry the
// modification time stored in the database, which suggests corrupted content. It records the file
// in _fileSizeMismatchMap and does nothing else. Non-files, disabled detection, missing ids or
// times, files already flagged, items absent from either snapshot, and links are all skipped with
// Ok.
ExitCode ComputeFSOperationWorker::checkFileIntegrity(const DbNode &dbNode) {
    if (dbNode.type() != NodeType::File || !CommonUtility::isFileSizeMismatchDetectionEnabled()) return ExitCode::Ok;
    if (!dbNode.nodeIdLocal() || !dbNode.nodeIdRemote() || !dbNode.lastModifiedLocal()) return ExitCode::Ok;
    const NodeId &localId = *dbNode.nodeIdLocal();
    const NodeId &remoteId = *dbNode.nodeIdRemote();
    if (_fileSizeMismatchMap.contains(localId)) return ExitCode::Ok;
    if (!_localSnapshot->exists(localId) || !_remoteSnapshot->exists(remoteId)) return ExitCode::Ok;
    if (_localSnapshot->isLink(localId)) return ExitCode::Ok;

    const SyncTime localLastModified = _localSnapshot->lastModified(localId);
    // Only a size that changed while neither side's time did.
    if (_localSnapshot->size(localId) == _remoteSnapshot->size(remoteId) || localLastModified != *dbNode.lastModifiedLocal() ||
        _remoteSnapshot->lastModified(remoteId) != localLastModified) {
        return ExitCode::Ok;
    }

    SyncPath localPath;
    bool ignored = false;
    // A failed path lookup passes its code up. An ignored item returns Ok, which is the code in
    // that case, without being flagged.
    if (const ExitCode exitCode = itemPath(*_localSnapshot, localId, dbNode.type(), dbNode.nameLocal(), localPath, ignored);
        exitCode != ExitCode::Ok || ignored) {
        return exitCode;
    }
    const SyncPath absolutePath = _localPath / localPath;
    LOGW_SYNCPAL_DEBUG(_logger,
                       "File size mismatch for \"" << absolutePath.native() << "\". Remote version will be downloaded again.");
    // Keyed by local id, so a second call for the same file stops at the earlier contains check.
    _fileSizeMismatchMap.insert({localId, absolutePath});
    sentry::Handler::captureMessage(SentryLevel::Warning, "ComputeFSOperationWorker::exploreDbTree",
                                    "File size mismatch detected");
    return ExitCode::Ok;
}

} // namespace ZYN
