/*
 * Resolves the recorded edit-edit and create-create conflicts of one sync, either by deleting the
 * conflict copy (keep remote) or by renaming it back over the record's own path (keep local).
 * runJob handles the keep-local records, then the keep-remote ones. Each record is checked first:
 * level, sync id, conflict type, plain relative paths, then that the copy exists and is a regular
 * file inside the sync folder. When a fix succeeds, or the copy is already gone, the error row is
 * deleted from the settings database and its id collected in _removedErrorsDbIds. A record that
 * fails a check or a fix only adds to _nbErrors and stays stored.
 */
#include "libsyncengine/syncpal/conflictingfilescorrector.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/jobs/local/synclocaldeletejob.h"
#include "libsyncengine/syncpal/syncpal.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace ZYN {

namespace {

// Relative, not empty, and no element that climbs or stands for its own folder (a trailing separator leaves an
// empty last element: a folder).
bool isPlainRelativePath(const SyncPath &path) {
    // has_root_path rejects absolute paths and any path with a root name. Example: "a/b" passes,
    // "a/../b" fails on "..", and "a/" fails on its empty last element.
    if (path.empty() || path.has_root_path()) return false;
    for (const auto &element : path) {
        if (element.empty() || element == "." || element == "..") return false;
    }
    return true;
}

} // namespace

ConflictingFilesCorrector::ConflictingFilesCorrector(std::shared_ptr<SyncPal> syncPal, const std::vector<Error> &keepLocalErrors,
                                                     const std::vector<Error> &keepRemoteErrors) :
    _syncPal(std::move(syncPal)), _keepLocalErrors(keepLocalErrors), _keepRemoteErrors(keepRemoteErrors) {}

ExitInfo ConflictingFilesCorrector::runJob() {
    // A result that tests false is returned at once, and the keep-remote records are then not
    // handled.
    if (const ExitInfo resolved = resolveConflicts(_keepLocalErrors, ConflictResolutionStrategy::KeepLocal); !resolved)
        return resolved;
    if (const ExitInfo resolved = resolveConflicts(_keepRemoteErrors, ConflictResolutionStrategy::KeepRemote); !resolved)
        return resolved;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ConflictingFilesCorrector::resolveConflicts(const std::vector<Error> &errors, ConflictResolutionStrategy strategy) {
    if (strategy != ConflictResolutionStrategy::KeepLocal && strategy != ConflictResolutionStrategy::KeepRemote) {
        LOG_WARN(Log::mainLogger(), "Invalid conflict resolution strategy: " << toStringWithCode(strategy));
        return ExitInfo(ExitCode::LogicError);
    }
    for (const Error &error : errors) {
        if (!isResolvableRecord(error)) {
            ++_nbErrors;
            continue;
        }
        const SyncPath copyPath = _syncPal->localPath() / error.destinationPath();
        bool exists = false;
        IoError ioError = IoError::Success;
        // A failed check, or any I/O error it reports, counts as an error and keeps the record.
        if (!IoHelper::checkIfPathExists(copyPath, exists, ioError, IoHelper::PathCheckOption::StatusOnly) ||
            ioError != IoError::Success) {
            LOGW_WARN(Log::mainLogger(),
                      "Error in IoHelper::checkIfPathExists: " << formatIoError(error.destinationPath(), ioError));
            ++_nbErrors;
            continue;
        }
        if (!exists) { // resolved some other way: the record is obsolete
            // A missing copy is not counted as an error; only its record is removed.
            deleteError(error.dbId());
            continue;
        }
        // Links, folders and items outside the sync folder are counted as errors and left in
        // place.
        if (!isRegularFileInSyncFolder(copyPath)) {
            ++_nbErrors;
            continue;
        }
        const bool resolved =
                strategy == ConflictResolutionStrategy::KeepLocal ? keepLocalVersion(error) : keepRemoteVersion(error);
        if (resolved) {
            deleteError(error.dbId());
        } else {
            ++_nbErrors;
        }
    }
    // Ok even when records failed; the failures are counted in _nbErrors.
    return ExitInfo(ExitCode::Ok);
}

bool ConflictingFilesCorrector::isResolvableRecord(const Error &error) const {
    if (error.level() != ErrorLevel::Node || error.syncDbId() != _syncPal->syncDbId() ||
        (error.conflictType() != ConflictType::EditEdit && error.conflictType() != ConflictType::CreateCreate)) {
        LOG_WARN(Log::mainLogger(), "Error record " << error.dbId() << " is not a conflict of this sync that can be fixed");
        return false;
    }
    // Both paths are checked, since destinationPath names the copy and path names the rename
    // target of keep-local.
    if (!isPlainRelativePath(error.destinationPath()) || !isPlainRelativePath(error.path())) {
        LOGW_WARN(Log::mainLogger(), "Conflict record " << error.dbId() << " names a path outside the sync folder: "
                                                        << formatSyncPath(error.destinationPath()) << " "
                                                        << formatSyncPath(error.path()));
        return false;
    }
    return true;
}

bool ConflictingFilesCorrector::liesInSyncFolder(const SyncPath &path) const {
    std::error_code ec;
    // Both sides are canonicalised, so links are resolved before the comparison. The parent is
    // resolved rather than the item, so the item itself need not exist. Example: root /s and item
    // /s/l/f where l links to /tmp give parent /tmp, which is refused.
    const SyncPath root = std::filesystem::canonical(_syncPal->localPath(), ec);
    if (ec) {
        LOGW_WARN(Log::mainLogger(), "Cannot resolve " << formatIoError(_syncPal->localPath(), IoHelper::stdError2ioError(ec)));
        return false;
    }
    const SyncPath parent = std::filesystem::canonical(path.parent_path(), ec);
    if (ec) {
        LOGW_WARN(Log::mainLogger(), "Cannot resolve " << formatIoError(path.parent_path(), IoHelper::stdError2ioError(ec)));
        return false;
    }
    if (CommonUtility::isDescendantOrEqual(parent, root)) return true;
    LOGW_WARN(Log::mainLogger(), "A link leads " << formatSyncPath(path) << " out of the sync folder, left alone");
    return false;
}

// The item itself is not followed: a link standing at the copy's place is refused, whatever it points to.
bool ConflictingFilesCorrector::isRegularFileInSyncFolder(const SyncPath &path) const {
    if (!liesInSyncFolder(path)) return false;
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the copy's place is seen as a link and
    // refused.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && status.type() == std::filesystem::file_type::regular) return true;
    LOGW_WARN(Log::mainLogger(), "The conflict copy " << formatSyncPath(path) << " is not a regular file, left alone");
    return false;
}

bool ConflictingFilesCorrector::isRecordedCopy(const Error &error, const SyncPath &copyPath) const {
    // With no recorded node id the copy's identity is not checked.
    if (error.localNodeId().empty()) return true;
    NodeId nodeId;
    // A node id that cannot be read refuses the fix.
    if (!IoHelper::getNodeId(copyPath, nodeId)) return false;
    if (nodeId == error.localNodeId()) return true;
    LOGW_WARN(Log::mainLogger(),
              "The conflict copy " << formatSyncPath(copyPath) << " is no longer the recorded item, left alone");
    return false;
}

bool ConflictingFilesCorrector::keepRemoteVersion(const Error &error) {
    const SyncPath copyPath = _syncPal->localPath() / error.destinationPath();
    if (!isRecordedCopy(error, copyPath)) return false;
    // The copy is deleted through a local delete job run synchronously; only an Ok result counts
    // as resolved.
    const auto job = std::make_shared<SyncLocalDeleteJob>(_syncPal, copyPath);
    return job->runSynchronously().code() == ExitCode::Ok;
}

// The copy replaces the item at the record's own path in one rename: there is no moment when neither version is on
// the disk. A folder standing at that path is not replaced.
bool ConflictingFilesCorrector::keepLocalVersion(const Error &error) {
    const SyncPath copyPath = _syncPal->localPath() / error.destinationPath();
    const SyncPath targetPath = _syncPal->localPath() / error.path();
    // The target's parent must also resolve inside the sync folder, so the rename cannot be led
    // out through a link.
    if (!isRecordedCopy(error, copyPath) || !liesInSyncFolder(targetPath)) return false;

    ItemType copyType;
    ItemType targetType;
    // The copy's type must read without an I/O error; the target's may fail (for instance when
    // nothing is there), and the rename still goes ahead.
    if (!IoHelper::getItemType(copyPath, copyType) || copyType.ioError != IoError::Success ||
        !IoHelper::getItemType(targetPath, targetType)) {
        LOGW_WARN(Log::mainLogger(),
                  "Cannot read the type of " << formatSyncPath(copyPath) << " or " << formatSyncPath(targetPath));
        return false;
    }
    if (targetType.ioError == IoError::Success && targetType.nodeType == NodeType::Directory &&
        copyType.nodeType != NodeType::Directory) {
        LOGW_WARN(Log::mainLogger(),
                  "A folder stands at " << formatSyncPath(targetPath) << ", the local version is not put back");
        return false;
    }
    // std::rename replaces a file already at the target; errno holds the cause on failure.
    if (std::rename(copyPath.c_str(), targetPath.c_str()) != 0) {
        LOGW_WARN(Log::mainLogger(), "Cannot put " << formatSyncPath(copyPath) << " back at " << formatSyncPath(targetPath)
                                                   << ": " << formatIoError(targetPath, IoHelper::stdError2ioError(errno)));
        return false;
    }
    const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A dating failure is only logged: the rename stands and the record counts as resolved.
    if (const IoError dated = IoHelper::setFileDates(targetPath, 0, now, copyType.linkType != LinkType::None);
        dated != IoError::Success) {
        LOGW_WARN(Log::mainLogger(), "Cannot date " << formatIoError(targetPath, dated));
    }
    return true;
}

void ConflictingFilesCorrector::deleteError(int64_t errorDbId) {
    const auto parmsDb = _syncPal->parmsDb();
    bool found = false;
    // found is not checked: the id is collected whenever the delete call succeeds, even if no row
    // held it. On failure the id is not collected and the row stays.
    if (!parmsDb || !parmsDb->deleteError(errorDbId, found)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::deleteError");
        return;
    }
    _removedErrorsDbIds.push_back(static_cast<int>(errorDbId));
}

} // namespace ZYN
