// Local observer: the thread loop, the walk of the whole folder and the exploration of one directory.
#include "localfilesystemobserverworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/parameterscache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ZYN {

namespace {

// Steady-clock nanoseconds, the unit of `_lastUpdateRequestTime`, `_holdStart` and `_maxHold`. The
// clock is monotonic, so differences between these values are not affected by changes to the wall
// clock.
int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ranks the results of the pending events against the walk's: SystemError, then DataError, then the rest.
int rank(ExitCode code) {
    if (code == ExitCode::SystemError) return 0;
    if (code == ExitCode::DataError) return 1;
    return 2;
}

} // namespace

// `_lastUpdateRequestTime` starts at construction time, so the first quiet period is counted from
// when the worker is built.
LocalFileSystemObserverWorker::LocalFileSystemObserverWorker(std::shared_ptr<LocalObserverHost> host,
                                                             std::shared_ptr<SyncDb> syncDb, const SyncPath &rootFolder,
                                                             const std::string &name, const std::string &shortName) :
    FileSystemObserverWorker(host, std::move(syncDb), name, shortName, ReplicaSide::Local),
    _localHost(std::move(host)),
    _rootFolder(rootFolder),
    _lastUpdateRequestTime(steadyNow()) {
    // The root's id comes from the live snapshot. Items directly below the sync folder use it as
    // their parent id, both in the walk and in change handling.
    _rootNodeId = _liveSnapshot.rootFolderId();
}

LocalFileSystemObserverWorker::~LocalFileSystemObserverWorker() {
    LOG_SYNCPAL_DEBUG(_logger, "~LocalFileSystemObserverWorker");
    // Both threads call into this object: they end before any part of it is destroyed.
    if (_folderWatcher) _folderWatcher->stop();
    // The watcher stops first, then the thread is asked to stop and joined. This is the reverse of
    // `start`, where the thread runs before the watcher can report anything.
    FileSystemObserverWorker::stop();
    waitForExit();
}

void LocalFileSystemObserverWorker::start() {
    // Events that arrive before the first walk has made the snapshot valid are not lost:
    // `changesDetected` queues them in `_pendingFileEvents`.
    FileSystemObserverWorker::start();
    if (_folderWatcher) _folderWatcher->start();
}

void LocalFileSystemObserverWorker::stop() {
    // The same order as the destructor: no new change list starts from the watcher while the
    // observer thread winds down.
    if (_folderWatcher) _folderWatcher->stop();
    FileSystemObserverWorker::stop();
}

void LocalFileSystemObserverWorker::forceUpdate() {
    FileSystemObserverWorker::forceUpdate();
    // A forced update behaves like a detected change: it restarts the quiet period and opens a
    // hold if none is running.
    markUpdating();
}

bool LocalFileSystemObserverWorker::isUpdating() const {
    if (!FileSystemObserverWorker::isUpdating()) return false;
    // A folder written to without a pause must not hold the sync back for ever.
    const int64_t holdStart = _holdStart;
    // Worked example: the hold began at t=0 and `_maxHold` is 10 s. At t=10.5 s, with changes
    // still arriving, the base flag is still set but this returns false. When `holdStart` is 0, no
    // hold is recorded and the base flag decides alone.
    return holdStart == 0 || steadyNow() - holdStart < _maxHold;
}

void LocalFileSystemObserverWorker::markUpdating() {
    const int64_t now = steadyNow();
    int64_t none = 0;
    // The exchange succeeds only while `_holdStart` is 0, so a hold starts at the first change of
    // a burst. For changes at 0, 0.5 and 0.9 s, `_holdStart` stays 0 s while
    // `_lastUpdateRequestTime` moves to 0.9 s.
    _holdStart.compare_exchange_strong(none, now);
    setUpdating(true);
    _lastUpdateRequestTime = now;
}

uint64_t LocalFileSystemObserverWorker::askCatchUp() {
    // Without a watcher the ticket is 0, and `caughtUp` then reports true for any ticket.
    return _folderWatcher ? _folderWatcher->askCatchUp() : 0;
}

bool LocalFileSystemObserverWorker::caughtUp(uint64_t ticket) const {
    return !_folderWatcher || _folderWatcher->caughtUp(ticket);
}

// A pass every 100 ms; while changes are pending, the pass that ends the quiet period comes as soon as it is over
// rather than up to a pass later, for the sync loop waits on it.
std::chrono::nanoseconds LocalFileSystemObserverWorker::untilNextPass() const {
    const std::chrono::nanoseconds pass = std::chrono::milliseconds(100);
    if (!FileSystemObserverWorker::isUpdating()) return pass;
    // Worked example: the last change was at t=0 and `quietPeriod` is 1 s. At t=0.95 s, `left` is
    // 50 ms + 1 ns, so the pass sleeps about 50 ms instead of 100 ms. The extra nanosecond makes
    // the next pass see strictly more than `quietPeriod`, as the `>` test in `execute` requires.
    const std::chrono::nanoseconds quietEnd(_lastUpdateRequestTime + std::chrono::nanoseconds(quietPeriod).count() + 1);
    const std::chrono::nanoseconds left = quietEnd - std::chrono::nanoseconds(steadyNow());
    // Past the end of the quiet period `left` is negative, and the clamp turns it into no sleep at
    // all.
    return std::clamp(left, std::chrono::nanoseconds(0), pass);
}

// The sync loop may be waiting for the catch-up to run a cycle.
void LocalFileSystemObserverWorker::caughtUp() {
    notifyController();
}

void LocalFileSystemObserverWorker::notificationsLost() {
    // The next pass of `execute` finds the snapshot not valid and walks the whole folder again.
    invalidateSnapshot();
}

void LocalFileSystemObserverWorker::watcherDegraded(const ExitInfo &cause) {
    LOG_SYNCPAL_WARN(_logger, "Folder watcher degraded: " << std::string(cause));
    // A degraded watcher is only reported to the host. The observer keeps running, unlike a
    // watcher whose `exitInfo` fails.
    if (_localHost) _localHost->addError(Error(syncDbId(), shortName(), cause));
}

void LocalFileSystemObserverWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    ExitInfo result{ExitCode::Ok};
    // Stays true only when the loop ends because a stop was asked. Every error path sets it to
    // false and keeps its own result.
    bool stopped = true;
    while (!stopAsked()) {
        // The sync folder is checked on every pass. A failure invalidates the snapshot and ends
        // the thread with that result.
        if (result = _localHost->isRootFolderValid(); !result) {
            LOG_SYNCPAL_WARN(_logger, "Error in isRootFolderValid: " << std::string(result));
            invalidateSnapshot();
            stopped = false;
            break;
        }
        if (_folderWatcher) {
            if (result = _folderWatcher->exitInfo(); !result) {
                LOG_SYNCPAL_WARN(_logger, "Error in FolderWatcher: " << std::string(result));
                // A failed watcher ends the thread as well: without it, later changes would not
                // reach the snapshot.
                tryToInvalidateSnapshot();
                stopped = false;
                break;
            }
        }
        if (!_liveSnapshot.isValid()) {
            // Each pass with a snapshot that is not valid starts a full walk. A walk that ends
            // without making the snapshot valid, and without an error, is simply tried again on
            // the next pass.
            if (result = generateInitialSnapshot(); !result) {
                LOG_SYNCPAL_DEBUG(_logger, "Error in generateInitialSnapshot: " << std::string(result));
                stopped = false;
                break;
            }
        }
        // The hold ends only after strictly more than `quietPeriod` with no new change.
        if (FileSystemObserverWorker::isUpdating() &&
            steadyNow() - _lastUpdateRequestTime > std::chrono::nanoseconds(quietPeriod).count()) {
            // The folder is checked again right before the sync loop is released, since it may
            // have gone during the quiet period.
            if (result = _localHost->isRootFolderValid(); !result) {
                LOG_SYNCPAL_WARN(_logger, "Error in isRootFolderValid: " << std::string(result));
                invalidateSnapshot();
                stopped = false;
                break;
            }
            // `changesDetected` holds this mutex while it applies a list and calls `markUpdating`,
            // so the flag cannot drop in the middle of a list.
            const std::scoped_lock lock(_observerMutex);
            setUpdating(false);
            _holdStart = 0;
        }
        // Cleared after the first pass that got this far, that is once a walk has been attempted
        // or skipped.
        if (initializing()) setInitializing(false);
        std::this_thread::sleep_for(untilNextPass());
    }
    if (stopped) {
        // A stop is not an error: any earlier result is replaced by Ok, and the snapshot is
        // invalidated so that a restart walks again.
        result = ExitInfo(ExitCode::Ok);
        tryToInvalidateSnapshot();
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    // The cause is recorded before `setDone` publishes the exit code.
    setExitCause(result.cause());
    setDone(result.code());
}

ExitInfo LocalFileSystemObserverWorker::generateInitialSnapshot() {
    ExitInfo result{ExitCode::Ok};
    LOG_SYNCPAL_INFO(_logger, "Starting local snapshot generation");
    const auto start = std::chrono::steady_clock::now();
    sentry::pTraces::scoped::LFSOGenerateInitialSnapshot trace(syncDbId());

    {
        // A change list still being applied finishes first; later ones find the snapshot not valid and wait.
        const std::scoped_lock lock(_observerMutex);
        // Init and `markUpdating` happen under the lock, so no change list can be halfway through
        // when the snapshot is reset. The sync loop is held back for the whole walk.
        _liveSnapshot.init();
        markUpdating();
    }
    // A walk that begins before the watcher's watches are in place, or while notifications are lost, may miss
    // a change: it only counts when the watcher's pass stayed the same from its start to its end.
    const uint64_t watchPass = _folderWatcher ? _folderWatcher->readyPasses() : 0;
    // Worked example: with `readyPasses` 0 the walk is skipped, `walk` is Ok and the snapshot
    // stays not valid. With 3 at the start and 4 at the end, `passKept` is false and the finished
    // walk is discarded in the same way.
    const bool watcherReady = !_folderWatcher || watchPass > 0;
    const ExitInfo walk = watcherReady ? exploreDir(_rootFolder, false) : ExitInfo(ExitCode::Ok);
    const bool passKept = !_folderWatcher || _folderWatcher->readyPasses() == watchPass;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A stopped walk leaves the snapshot not valid, without an error, whatever `exploreDir`
    // returned.
    if (stopAsked()) {
        LOG_SYNCPAL_INFO(_logger, "Local snapshot generation stopped after: " << elapsed << "s");
    } else if (walk.code() == ExitCode::Ok && watcherReady && passKept) {
        _liveSnapshot.setValid(true);
        LOG_SYNCPAL_INFO(_logger, "Local snapshot generated in: " << elapsed << "s for " << _liveSnapshot.nbItems() << " items");
        trace.stop(sentry::PTraceStatus::Ok);
    } else if (walk.code() == ExitCode::Ok) {
        LOG_SYNCPAL_DEBUG(_logger, "Local snapshot generation must start again: the folder watcher was not watching");
    } else {
        LOG_SYNCPAL_WARN(_logger, "Local snapshot generation failed after: " << elapsed << "s: " << std::string(walk));
        // Only a failed walk makes the result an error, and `execute` then ends the thread with
        // it.
        result = walk;
    }

    const std::scoped_lock lock(_observerMutex);
    if (!_pendingFileEvents.empty()) {
        LOG_SYNCPAL_DEBUG(_logger, "Processing pending file events");
        FileEventList pending;
        // Swapping empties the queue before the call. With a valid snapshot the events are
        // applied. Otherwise `changesDetected` sees a list that is not the queue, appends it back,
        // and the next line drops it.
        pending.swap(_pendingFileEvents);
        if (const ExitInfo changes = changesDetected(pending); !changes) {
            LOG_SYNCPAL_WARN(_logger, "Error in LocalFileSystemObserverWorker::changesDetected: " << std::string(changes));
            // Lower rank wins. Worked example: the walk gave DataError (rank 1) and the events
            // gave SystemError (rank 0), so SystemError is returned. Two errors of equal rank keep
            // the walk's.
            if (rank(changes.code()) < rank(result.code())) result = changes;
        }
        // Not applied (the snapshot is still not valid): the next walk sees what they said.
        _pendingFileEvents.clear();
        LOG_SYNCPAL_DEBUG(_logger, "Pending file events processed");
    }
    // The flag raised at the start of the walk drops here whatever the outcome. A later change
    // raises it again through `markUpdating`.
    setUpdating(false);
    _holdStart = 0;
    return result;
}

ExitInfo LocalFileSystemObserverWorker::checkExploredDir(const SyncPath &absoluteDirPath) const {
    ItemType itemType;
    // Only the failure of the call itself gives Unknown. Missing folder and denied access are
    // reported through `ioError` and handled below.
    if (!IoHelper::getItemType(absoluteDirPath, itemType)) {
        LOGW_WARN(_logger, "Error in IoHelper::getItemType: " << formatIoError(absoluteDirPath, itemType.ioError));
        return {ExitCode::SystemError, ExitCause::Unknown};
    }
    if (itemType.ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_SYNCPAL_WARN(_logger, "Local " << formatSyncPath(absoluteDirPath) << " doesn't exist");
        // The cause is derived from the sync folder's path by `Utility`, not chosen here.
        return {ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(absoluteDirPath)};
    }
    if (itemType.ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_WARN(_logger, "Local " << formatSyncPath(absoluteDirPath) << " misses read permission");
        return {ExitCode::SystemError, ExitCause::SyncDirAccessError};
    }
    return {ExitCode::Ok};
}

ExitInfo LocalFileSystemObserverWorker::exploreDir(const SyncPath &absoluteDirPath, bool fromChangeDetected) {
    if (const ExitInfo check = checkExploredDir(absoluteDirPath); !check) return check;
    ItemType dirType;
    // A link at the explored path is not followed: the result is Ok and nothing is inserted. If
    // the type cannot be read here, the walk carries on.
    if (IoHelper::getItemType(absoluteDirPath, dirType) && dirType.linkType != LinkType::None) return {ExitCode::Ok};
    if (absoluteDirPath == _rootFolder) {
        struct stat rootStat {};
        // The device, inode and volume case sensitivity are taken again at each walk of the whole
        // folder. When `lstat` fails they keep their earlier values; their initial 0 accepts any
        // device and any root inode.
        if (lstat(_rootFolder.c_str(), &rootStat) == 0) {
            _rootDevice = rootStat.st_dev;
            _rootInode = rootStat.st_ino;
            _rootCaseInsensitive = IoHelper::isCaseInsensitiveVolume(_rootFolder);
        }
    }

    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator iterator;
    // A folder that cannot be listed fails the whole call. Denied access maps to
    // `SyncDirAccessError`, anything else to the sync folder's cause.
    if (!IoHelper::getDirectoryIterator(absoluteDirPath, true, ioError, iterator, false)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in IoHelper::getDirectoryIterator: Local " << formatIoError(absoluteDirPath, ioError));
        return {ExitCode::SystemError, ioError == IoError::AccessDenied
                                               ? ExitCause::SyncDirAccessError
                                               : Utility::exitCauseFromInaccessibleSyncDirectory(absoluteDirPath)};
    }

    sentry::pTraces::counterScoped::LFSOExploreItem trace(fromChangeDetected, syncDbId());
    // Directories met in this walk, so that a parent's id is found without asking the snapshot or the disk.
    std::unordered_map<SyncPath, NodeId> dirIds;
    DirectoryEntry entry;
    bool endOfDirectory = false;
    // The loop stops on the iterator's end or on its failure; `ioError` then tells the two apart
    // below.
    while (iterator.next(entry, endOfDirectory, ioError) && !endOfDirectory) {
        trace.start();
        // Stopping mid-walk returns Ok. `generateInitialSnapshot` then sees `stopAsked` and does
        // not mark the snapshot valid.
        if (stopAsked()) return {ExitCode::Ok};
        ExitInfo failure{ExitCode::Ok};
        switch (exploreEntry(entry, dirIds, failure)) {
            case WalkStep::Insert:
                break;
            case WalkStep::Skip:
                // For a directory entry this keeps the iterator from descending into it, so its
                // whole content is left out with it.
                iterator.disableRecursionPending();
                break;
            case WalkStep::Fail:
                return failure;
        }
    }
    // Errors met while iterating are mapped here: denied access and corruption keep their own
    // cause, any other error becomes Unknown.
    if (ioError == IoError::Success) return {ExitCode::Ok};
    if (ioError == IoError::AccessDenied) return {ExitCode::SystemError, ExitCause::FileAccessError};
    if (ioError == IoError::FileOrDirectoryCorrupted) return {ExitCode::SystemError, ExitCause::FileOrDirectoryCorrupted};
    return {ExitCode::SystemError, ExitCause::Unknown};
}

LocalFileSystemObserverWorker::WalkStep LocalFileSystemObserverWorker::exploreEntry(const DirectoryEntry &entry,
                                                                                    std::unordered_map<SyncPath, NodeId> &dirIds,
                                                                                    ExitInfo &failure) {
    const SyncPath &path = entry.path();
    if (ParametersCache::isExtendedLogEnabled()) LOGW_SYNCPAL_DEBUG(_logger, "Item: " << formatSyncPath(path) << " found");

    // An entry whose status cannot be read is there all the same: reported, never taken for gone.
    if (entry.statusError() != IoError::Success && !entry.is_symlink()) {
        LOGW_SYNCPAL_DEBUG(_logger, "getItemType failed for item: " << formatIoError(path, entry.statusError())
                                                                    << ". Blacklisting it temporarily");
        sendAccessDeniedError(path);
        return WalkStep::Skip;
    }
    // Only links need a look at their target; the listing typed everything else.
    ItemType itemType;
    // A link whose target is denied is reported but still inserted, since no return follows the
    // report below.
    if (entry.is_symlink()) {
        if (!IoHelper::getItemType(path, itemType)) {
            LOGW_SYNCPAL_DEBUG(_logger, "Error in IoHelper::getItemType: " << formatIoError(path, itemType.ioError));
            return WalkStep::Skip;
        }
        if (itemType.ioError == IoError::AccessDenied) {
            LOGW_SYNCPAL_DEBUG(_logger, "getItemType failed for item: " << formatIoError(path, itemType.ioError)
                                                                        << ". Blacklisting it temporarily");
            sendAccessDeniedError(path);
        }
    } else {
        // Anything the listing does not call a directory is typed as a file here.
        itemType.nodeType = entry.is_directory() ? NodeType::Directory : NodeType::File;
    }

    bool isManaged = false;
    IoError ioError = IoError::Success;
    if (!Utility::checkIfDirEntryIsManaged(entry, isManaged, ioError, itemType)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in Utility::checkIfDirEntryIsManaged: " << formatIoError(path, ioError));
        return WalkStep::Skip;
    }
    // The managed check can succeed and still report the entry gone or unreadable through
    // `ioError`.
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory entry does not exist anymore: " << formatIoError(path, ioError));
        return WalkStep::Skip;
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory misses search permission: " << formatIoError(path, ioError));
        sendAccessDeniedError(path);
        return WalkStep::Skip;
    }
    if (!isManaged) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory entry is not managed: " << formatSyncPath(path));
        return WalkStep::Skip;
    }
    const SyncPath relativePath = relativeOf(path);
    // Exclusion is decided on the path relative to the sync folder, the same form that
    // `sendAccessDeniedError` and `handleChange` use.
    if (bool isWarning = false; _localHost->isExcluded(relativePath, isWarning)) {
        LOGW_SYNCPAL_INFO(_logger, "Item: " << formatSyncPath(path) << " rejected because it is excluded");
        return WalkStep::Skip;
    }

    FileStat fileStat;
    if (!IoHelper::getFileStat(path, &fileStat, ioError)) {
        LOGW_SYNCPAL_DEBUG(_logger, "Error in IoHelper::getFileStat: " << formatIoError(path, ioError));
        return WalkStep::Skip;
    }
    if (ioError == IoError::NoSuchFileOrDirectory) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory entry does not exist anymore: " << formatSyncPath(path));
        return WalkStep::Skip;
    }
    if (ioError == IoError::AccessDenied) {
        LOGW_SYNCPAL_INFO(_logger, "Item: " << formatSyncPath(path) << " rejected because access is denied");
        sendAccessDeniedError(path);
        return WalkStep::Skip;
    }
    // Items on another device than the sync folder, such as a volume mounted inside it, are
    // skipped with their content.
    if (!isManagedDevice(fileStat)) {
        LOGW_SYNCPAL_DEBUG(_logger, "Directory entry is on another device: " << formatSyncPath(path));
        return WalkStep::Skip;
    }
    const bool descends = itemType.nodeType == NodeType::Directory && !entry.is_symlink();
    if (descends) {
        // A folder that cannot be listed would end the whole walk: it is reported and left out with its content.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only `EACCES` skips the folder; any other open failure lets the entry in. The descriptor
        // is only a probe and is closed at once.
        if (fd < 0 && errno == EACCES) {
            LOGW_SYNCPAL_INFO(_logger, "Item: " << formatSyncPath(path) << " rejected because access is denied");
            sendAccessDeniedError(path);
            return WalkStep::Skip;
        }
        if (fd >= 0) close(fd);
    }

    // The node id is the inode number written in decimal.
    const NodeId nodeId = std::to_string(fileStat.inode);
    const SyncPath parentPath = path.parent_path();
    NodeId parentId;
    // Parent lookup, cheapest first: the root's id, then a folder met earlier in this walk, then
    // the snapshot by relative path, and last the parent's own status on disk. For
    // `/sync/a/b/c.txt`, the folder `/sync/a/b` was inserted before its content, so it is found in
    // `dirIds`.
    if (parentPath == _rootFolder) {
        parentId = _rootNodeId;
    } else if (const auto known = dirIds.find(parentPath); known != dirIds.end()) {
        parentId = known->second;
    } else if (parentId = _liveSnapshot.itemId(relativePath.parent_path()); parentId.empty()) {
        FileStat parentStat;
        if (!IoHelper::getFileStat(parentPath, &parentStat, ioError)) {
            LOGW_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(parentPath, ioError));
            failure = ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
            // The parent's status failing outright is the only case that ends the whole walk.
            return WalkStep::Fail;
        }
        if (ioError == IoError::NoSuchFileOrDirectory) {
            LOGW_SYNCPAL_DEBUG(_logger, "Directory doesn't exist anymore: " << formatSyncPath(parentPath));
            return WalkStep::Skip;
        }
        if (ioError == IoError::AccessDenied) {
            LOGW_SYNCPAL_DEBUG(_logger, "Directory misses search permission: " << formatSyncPath(parentPath));
            sendAccessDeniedError(path);
            return WalkStep::Skip;
        }
        parentId = std::to_string(parentStat.inode);
    }
    // Only real directories are recorded, since links are never descended into.
    if (descends) dirIds.emplace(path, nodeId);

    const SnapshotItem item(nodeId, parentId, path.filename().native(), fileStat.creationTime, fileStat.modtime,
                            itemType.nodeType, fileStat.size, itemType.linkType != LinkType::None, true, true);
    // A failed insert is logged and the walk goes on with the next entry.
    if (!_liveSnapshot.updateItem(item)) {
        LOGW_SYNCPAL_WARN(_logger, "Failed to insert item: " << formatSyncPath(path) << " into local snapshot.");
        return WalkStep::Insert;
    }
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_SYNCPAL_DEBUG(_logger, "Item inserted in local snapshot: "
                                            << formatSyncPath(path) << " inode:" << nodeId << " parent inode:" << parentId
                                            << " createdAt:" << fileStat.creationTime << " modificationTime:" << fileStat.modtime
                                            << " isDir:" << (itemType.nodeType == NodeType::Directory)
                                            << " size:" << fileStat.size << " isLink:" << (itemType.linkType != LinkType::None));
    }
    return WalkStep::Insert;
}

void LocalFileSystemObserverWorker::sendAccessDeniedError(const SyncPath &absolutePath) {
    LOGW_SYNCPAL_INFO(_logger, "Access denied on item: " << formatSyncPath(absolutePath));
    const SyncPath relativePath = relativeOf(absolutePath);
    // Excluded items are not reported, even when access to them is denied.
    if (bool isWarning = false; _localHost->isExcluded(relativePath, isWarning)) return;
    _localHost->handleAccessDeniedItem(relativePath, ExitCause::FileAccessError);
}

bool LocalFileSystemObserverWorker::stillPresent(const SnapshotItem &existing) {
    SyncPath relativePath;
    bool ignore = false;
    // The path is rebuilt from the snapshot's own record of the item.
    if (!_liveSnapshot.path(existing.id(), relativePath, ignore)) return true; // unsure: never evict
    bool exists = false;
    NodeId otherId;
    IoError ioError = IoError::Success;
    // The check matches the exact name and the item's id. A check that fails also counts as
    // present, like an unknown path above.
    if (!IoHelper::checkIfPathExistsWithSameNodeId(_rootFolder / relativePath, existing.id(), exists, otherId, ioError,
                                                   IoHelper::PathCheckOption::ExactName)) {
        return true;
    }
    return exists;
}

bool LocalFileSystemObserverWorker::isManagedDevice(const FileStat &fileStat) const {
    const uint64_t rootDevice = _rootDevice;
    // A root device of 0, before any walk has recorded one, accepts every device.
    return rootDevice == 0 || fileStat.device == rootDevice;
}

SyncPath LocalFileSystemObserverWorker::relativeOf(const SyncPath &absolutePath) const {
    // Every path handled here lies below the sync folder: cut the prefix, no normalisation needed.
    const std::string &full = absolutePath.native();
    const std::string &root = _rootFolder.native();
    // Worked example: root `/home/u/Sync` (12 characters) and path `/home/u/Sync/a/b` give a start
    // of 13 and the result `a/b`. A root with a trailing `/` starts at its own size. A path equal
    // to the root falls through to `CommonUtility::relativePath`.
    if (full.size() > root.size() && full.compare(0, root.size(), root) == 0) {
        const size_t start = root.back() == '/' ? root.size() : root.size() + 1;
        return SyncPath(full.substr(start));
    }
    return CommonUtility::relativePath(_rootFolder, absolutePath);
}

} // namespace ZYN
