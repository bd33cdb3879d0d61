// SyncPal: downloads the user asks for outside the sync loop (placeholders made available at once), and the
// hydration of folders that waits for them.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/worker_base/syncfileitem.h"

#include <exception>

namespace ZYN {

// Each message is prefixed with the sync database id between asterisks, so every log line can be
// tied to its sync.
#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

// The relative path is resolved in the sync database to the local node id, then to the
// corresponding remote node id. The expected size is read from the local row. The job is
// registered in both maps, and in the parent folder's set if that folder is monitored, before it
// is queued, so the completion callback always finds its entry.
ExitCode SyncPal::addDlDirectJob(const SyncPath &relativePath, const SyncPath &localPath, const SyncPath &parentFolderPath) {
    std::optional<NodeId> localNodeId;
    bool found = false;
    if (!_syncDb->id(ReplicaSide::Local, relativePath, localNodeId, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::id");
        return ExitCode::DbError;
    }
    if (!found || !localNodeId) {
        SYNCPAL_LOG(LOGW_WARN, "Node not found in node table: " << formatSyncPath(relativePath));
        return ExitCode::DataError;
    }
    NodeId remoteNodeId;
    if (!_syncDb->correspondingNodeId(ReplicaSide::Local, *localNodeId, remoteNodeId, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::correspondingNodeId");
        return ExitCode::DbError;
    }
    int64_t expectedSize = 0;
    // The size is only read when a corresponding remote node exists, so the check below returns
    // DataError for a missing correspondence as well as for a missing size.
    if (found && !_syncDb->size(ReplicaSide::Local, *localNodeId, expectedSize, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::size");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Node not found in node table for localNodeId=" << *localNodeId);
        return ExitCode::DataError;
    }

    std::shared_ptr<DownloadJob> job;
    try {
        job = std::make_shared<DownloadJob>(_vfs, driveDbId(), remoteNodeId, localPath, expectedSize, this->localPath());
    } catch (const std::exception &e) {
        SYNCPAL_LOG(LOG_WARN, "Error in DownloadJob::DownloadJob: error=" << e.what());
        addSyncError(Utility::errId(__FILE__, __LINE__), ExitCode::Unknown);
        return AbstractTokenNetworkJob::exception2ExitCode(e);
    }
    job->setAffectedFilePath(relativePath);
    // The callbacks hold only a weak pointer, so a pending job never keeps SyncPal alive; once
    // SyncPal is gone they do nothing.
    const std::weak_ptr<SyncPal> self = weak_from_this();
    job->setAdditionalCallback([self](int64_t jobId) {
        if (const auto syncPal = self.lock()) syncPal->directDownloadCallback(jobId);
    });
    job->setProgressSizeCallback([self, relativePath](int64_t, int percentage) {
        const auto syncPal = self.lock();
        if (syncPal && !syncPal->setProgress(relativePath, percentage))
            LOGW_WARN(Log::mainLogger(), "Error in SyncPal::setProgress: " << formatSyncPath(relativePath));
    });
    {
        const std::scoped_lock lock(_dlDirectJobsMutex);
        _dlDirectJobsById.try_emplace(job->jobId(), DirectDownload{job, remoteNodeId, localPath});
        _dlDirectJobIdByPath.try_emplace(relativePath, job->jobId());
        if (!parentFolderPath.empty()) {
            // Only a folder already registered through monitorFolderHydration tracks its children;
            // otherwise the download runs untracked by any folder.
            if (const auto folder = _monitoredFolders.find(parentFolderPath); folder != _monitoredFolders.end())
                folder->second.insert(relativePath);
        }
    }
    const auto manager = SyncJobManager::instance();
    if (!manager) {
        SYNCPAL_LOG(LOG_WARN, "No sync job manager");
        return ExitCode::SystemError;
    }
    manager->queueAsyncJob(job, Poco::Thread::PRIO_HIGH);
    return ExitCode::Ok;
}

// Runs when a direct job finishes. A 404 is recorded as a back-end NotFound error and the
// placeholder's hydration is cancelled. Either way, the job leaves both maps and its path leaves
// every monitored folder. A folder whose set is then empty is reported "OK" and dropped. For
// example, a folder with {a/x, a/y} keeps {a/y} after x finishes and is closed when y finishes.
void SyncPal::directDownloadCallback(int64_t jobId) {
    const std::scoped_lock lock(_dlDirectJobsMutex);
    const auto entry = _dlDirectJobsById.find(jobId);
    // The cancel methods erase entries before aborting completes, so a late callback for an
    // aborted job lands here and changes nothing.
    if (entry == _dlDirectJobsById.end()) return; // cancelled
    // The entry is copied because it is erased before the loop below needs its path.
    const DirectDownload download = entry->second;
    if (download.job->getResponse().getStatus() == Poco::Net::HTTPResponse::HTTP_NOT_FOUND) {
        addError(Error(syncDbId(), NodeId(), download.remoteNodeId, NodeType::Unknown, download.localPath, ConflictType::None,
                       InconsistencyType::None, CancelType::None, SyncPath(), ExitCode::BackError, ExitCause::NotFound));
        if (_vfs) _vfs->cancelHydrate(download.localPath);
    }
    const SyncPath relativePath = download.job->affectedFilePath();
    _dlDirectJobIdByPath.erase(relativePath);
    _dlDirectJobsById.erase(entry);

    for (auto folder = _monitoredFolders.begin(); folder != _monitoredFolders.end();) {
        if (folder->second.erase(relativePath) > 0) {
            SYNCPAL_LOG(LOGW_INFO, "Download of item " << formatSyncPath(relativePath) << " from parent folder "
                                                       << formatSyncPath(folder->first) << " terminated.");
        }
        // Any monitored folder with an empty set is closed here, including one that never received
        // a child, as soon as any direct download ends.
        if (!folder->second.empty()) {
            ++folder;
            continue;
        }
        // Without a VFS, the folder counts as reported successfully and is still removed.
        const ExitInfo reported = _vfs ? _vfs->updateFetchStatus(folder->first, "OK") : ExitInfo(ExitCode::Ok);
        if (!reported) {
            SYNCPAL_LOG(LOGW_WARN, "Error in vfsUpdateFetchStatus: " << formatSyncPath(folder->first) << " : "
                                                                     << toStringWithCode(reported));
        } else {
            SYNCPAL_LOG(LOGW_INFO, "Hydration of folder: " << formatSyncPath(folder->first) << " terminated.");
        }
        folder = _monitoredFolders.erase(folder);
    }
}

// Aborts every job and then clears all bookkeeping under the lock, so completion callbacks that
// arrive afterwards return early. Hydration of every monitored folder is cancelled.
ExitCode SyncPal::cancelAllDlDirectJobs() {
    SYNCPAL_LOG(LOG_INFO, "Cancelling all direct download jobs");
    const std::scoped_lock lock(_dlDirectJobsMutex);
    for (const auto &[jobId, download] : _dlDirectJobsById) {
        SYNCPAL_LOG(LOG_DEBUG, "Cancelling download job " << jobId);
        download.job->abort();
    }
    _dlDirectJobsById.clear();
    _dlDirectJobIdByPath.clear();
    for (const auto &[folder, items] : _monitoredFolders)
        if (_vfs) _vfs->cancelHydrate(folder);
    _monitoredFolders.clear();
    SYNCPAL_LOG(LOG_INFO, "Cancelling all direct download jobs done");
    return ExitCode::Ok;
}

// Each path may name a file download, a monitored folder, or both. Paths that match neither are
// ignored. A job whose id is no longer registered still has its path entry removed.
ExitCode SyncPal::cancelDlDirectJobs(const std::vector<SyncPath> &paths) {
    const std::scoped_lock lock(_dlDirectJobsMutex);
    for (const SyncPath &path : paths) {
        if (const auto byPath = _dlDirectJobIdByPath.find(path); byPath != _dlDirectJobIdByPath.end()) {
            if (const auto byId = _dlDirectJobsById.find(byPath->second); byId != _dlDirectJobsById.end()) {
                byId->second.job->abort();
                _dlDirectJobsById.erase(byId);
            }
            _dlDirectJobIdByPath.erase(byPath);
        }
        if (_monitoredFolders.erase(path) > 0 && _vfs) _vfs->cancelHydrate(path);
    }
    return ExitCode::Ok;
}

// Scans every registered download path linearly. Returns true for an exact match, or when
// CommonUtility::isSubDir(path, itemPath) holds.
bool SyncPal::isDownloadOngoing(const SyncPath &path) {
    const std::scoped_lock lock(_dlDirectJobsMutex);
    for (const auto &[itemPath, jobId] : _dlDirectJobIdByPath)
        if (itemPath == path || CommonUtility::isSubDir(path, itemPath)) return true;
    return false;
}

// try_emplace keeps the existing set if the folder is already monitored. The folder must be
// registered before its children are added through addDlDirectJob, otherwise they are not tracked.
void SyncPal::monitorFolderHydration(const SyncPath &folderPath) {
    {
        const std::scoped_lock lock(_dlDirectJobsMutex);
        _monitoredFolders.try_emplace(folderPath);
    }
    SYNCPAL_LOG(LOGW_INFO, "Monitoring folder hydration: " << formatSyncPath(folderPath));
}

// The row of an item being downloaded shows it as syncing; a new item without a row is fine while it is fetched or
// sent.
bool SyncPal::setProgress(const SyncPath &relativePath, int percentage) {
    // Called from the job's progress callback. First updates the in-memory progress, then marks
    // the remote-side database row as Syncing.
    const auto progress = progressInfo();
    if (!progress || !progress->setProgress(relativePath, percentage)) {
        SYNCPAL_LOG(LOG_WARN, "Error in ProgressInfo::setProgress");
        return false;
    }
    bool found = false;
    if (!_syncDb->setStatus(ReplicaSide::Remote, relativePath, SyncFileStatus::Syncing, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::setStatus");
        return false;
    }
    // A missing row is accepted only when the progress item is a Get or Put. Any other instruction
    // logs the node as not found and returns false.
    if (found) return true;
    SyncFileItem item;
    if (!progress->getSyncFileItem(relativePath, item)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncPal::getSyncFileItem");
        return false;
    }
    if (item.instruction() == SyncFileInstruction::Get || item.instruction() == SyncFileInstruction::Put) return true;
    SYNCPAL_LOG(LOGW_WARN, "Node not found: " << formatSyncPath(relativePath));
    return false;
}

} // namespace ZYN
