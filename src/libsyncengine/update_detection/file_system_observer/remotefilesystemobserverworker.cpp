// Remote observer: thread loop, initial snapshot from the full listing, rights check.
#include "remotefilesystemobserverworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/jobs/jobmanager.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getfileinfojob.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/csvfullfilelistwithcursorjob.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"

#include <thread>
#include <unordered_set>

namespace ZYN {

using namespace std::chrono_literals;

// Reads the drive's row id once, here, so a worker built without a host lists with id 0. The
// listing timer starts now, so the first hour counted by countListingRequests begins at
// construction.
RemoteFileSystemObserverWorker::RemoteFileSystemObserverWorker(std::shared_ptr<RemoteFileSystemObserverHost> host,
                                                               std::shared_ptr<SyncDb> syncDb,
                                                               std::shared_ptr<JobManager> jobManager,
                                                               std::shared_ptr<ExclusionTemplateCache> exclusionTemplates,
                                                               const std::string &name, const std::string &shortName) :
    FileSystemObserverWorker(host, std::move(syncDb), name, shortName, ReplicaSide::Remote),
    _remoteHost(std::move(host)),
    _jobManager(std::move(jobManager)),
    _exclusionTemplates(std::move(exclusionTemplates)),
    _driveDbId(_remoteHost ? _remoteHost->driveDbId() : 0),
    _listingFullTimer(std::chrono::steady_clock::now()) {}

RemoteFileSystemObserverWorker::~RemoteFileSystemObserverWorker() {
    // The thread reads this object's members: it must end before they go.
    stop();
    // stop only sets the request; this call blocks until execute has left its loop, so the log
    // below comes after the thread's last access to members.
    waitForExit();
    LOG_SYNCPAL_DEBUG(_logger, "~RemoteFileSystemObserverWorker");
}

// Each round checks for a stop first, rebuilds the snapshot only while it is invalid, then handles
// the drive's changes and sleeps 100 ms. Any failing step ends the loop, and its code and cause
// become the worker's exit state through setExitCause and setDone.
void RemoteFileSystemObserverWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    ExitInfo result(ExitCode::Ok);
    for (;;) {
        if (stopAsked()) {
            result = ExitInfo(ExitCode::Ok);
            // Leaving the snapshot invalid makes the next start rebuild it from a full listing
            // instead of trusting state that stopped being followed.
            tryToInvalidateSnapshot();
            break;
        }
        if (!_liveSnapshot.isValid()) {
            result = generateInitialSnapshot();
            if (!result) {
                LOG_SYNCPAL_DEBUG(_logger, "Error in generateInitialSnapshot: " << toStringWithCode(result));
                break;
            }
        }
        result = processEvents();
        if (!result) {
            LOG_SYNCPAL_DEBUG(_logger, "Error in processEvents: " << toStringWithCode(result));
            break;
        }
        // Reached only after the snapshot is valid and one round of events succeeded, so the sync
        // stays in its initializing state through a failed first listing.
        setInitializing(false);
        std::this_thread::sleep_for(100ms);
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setExitCause(result.cause());
    setDone(result.code());
}

// The selective-sync blacklist is read again on every rebuild, so a changed selection reaches the
// listing job the next time the snapshot is generated. The _catchUp value is read before the
// listing and that same value is the one passed to done on success, not a value read later.
ExitInfo RemoteFileSystemObserverWorker::generateInitialSnapshot() {
    LOG_SYNCPAL_INFO(_logger, "Starting remote snapshot generation");
    const auto start = std::chrono::steady_clock::now();
    sentry::pTraces::scoped::RFSOGenerateInitialSnapshot trace(syncDbId());

    _blackList = _remoteHost ? _remoteHost->selectiveSyncBlacklist() : NodeSet();
    _liveSnapshot.init();
    setUpdating(true);
    countListingRequests();
    const uint64_t covering = _catchUp.asked();
    const ExitInfo result = initWithCursor();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A stop during the listing also invalidates the snapshot, even though the listing then
    // returns Ok. Only network errors (with a source-location id), logic errors and invalid syncs
    // (with the sync's id) are added to the sync's errors; other failures are only logged.
    if (!result || stopAsked()) {
        tryToInvalidateSnapshot();
        LOG_SYNCPAL_WARN(_logger, "Remote snapshot generation stopped or failed after: " << elapsed << "s");
        if (_syncPal && result.code() == ExitCode::NetworkError) {
            _syncPal->addError(Error(Utility::errId(__FILE__, __LINE__), result));
        } else if (_syncPal && (result.code() == ExitCode::LogicError || result.code() == ExitCode::InvalidSync)) {
            _syncPal->addError(Error(syncDbId(), name(), result));
        }
    } else {
        _catchUp.done(covering);
        _liveSnapshot.setValid(true);
        LOG_SYNCPAL_INFO(_logger, "Remote snapshot generated in: " << elapsed << "s for " << _liveSnapshot.nbItems() << " items");
        trace.stop(sentry::PTraceStatus::Ok);
    }
    // Runs on both paths, so the updating flag never stays set after a failed listing.
    setUpdating(false);
    return result;
}

// The only caller that passes init true, so only a root listing stores the reply's cursor.
ExitInfo RemoteFileSystemObserverWorker::initWithCursor() {
    if (stopAsked()) return ExitCode::Ok;
    const ExitInfo listed = getItemsInDir(_liveSnapshot.rootFolderId(), true);
    // Without its remote folder the sync cannot go on, and trying again would only meet the same answer.
    if (listed.code() == ExitCode::BackError && listed.cause() == ExitCause::NotFound) {
        LOG_SYNCPAL_WARN(_logger, "The remote folder of this sync no longer exists: id=" << _liveSnapshot.rootFolderId());
        return ExitInfo(ExitCode::InvalidSync, ExitCause::RemoteSyncDirNotFound);
    }
    return listed;
}

// Same listing as the initial one but with init false: the stored cursor is left as it is.
ExitInfo RemoteFileSystemObserverWorker::exploreDirectory(const NodeId &dirId) {
    if (stopAsked()) return ExitCode::Ok;
    return getItemsInDir(dirId, false);
}

// Counts full listings in a window that restarts after an hour. Trace: starting at 0, calls 1 to
// 61 raise the counter to 61; the 62nd call within the hour sees 61 > 60, reports the loop and
// restarts the count at 1.
void RemoteFileSystemObserverWorker::countListingRequests() {
    const auto now = std::chrono::steady_clock::now();
    if (_listingFullCounter > 60) {
        sentry::Handler::captureMessage(SentryLevel::Warning, "RemoteFileSystemObserverWorker::generateInitialSnapshot",
                                        "Too many listing/full requests, sync is looping");
        _listingFullTimer = now;
        _listingFullCounter = 1;
    } else if (now - _listingFullTimer > std::chrono::seconds(3600)) {
        _listingFullTimer = now;
        _listingFullCounter = 1;
    } else {
        ++_listingFullCounter;
    }
}

// A throwing job constructor is mapped to an exit code rather than escaping the thread. The job
// runs on the manager's pool at low priority while this thread polls it every 100 ms. After a
// stop, job is null and the result is Ok, which callers must treat as "nothing listed".
ExitInfo RemoteFileSystemObserverWorker::fetchListing(const NodeId &dirId, bool init,
                                                      std::shared_ptr<CsvFullFileListWithCursorJob> &job) {
    try {
        job = std::make_shared<CsvFullFileListWithCursorJob>(_driveDbId, dirId, _blackList, true);
    } catch (const std::exception &e) {
        LOG_SYNCPAL_WARN(_logger, "Error in InitFileListWithCursorJob::InitFileListWithCursorJob for driveDbId="
                                          << _driveDbId << " error=" << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    _jobManager->queueAsyncJob(job, Poco::Thread::PRIO_LOW);
    while (!_jobManager->isJobFinished(job->jobId())) {
        if (stopAsked()) {
            job->abort(); // a listing of a large drive would run on for nothing
            job.reset();
            return ExitCode::Ok;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (const ExitInfo jobResult = job->exitInfo(); !jobResult) {
        LOG_SYNCPAL_WARN(_logger, "Error in GetFileListWithCursorJob: " << toStringWithCode(jobResult));
        return jobResult;
    }
    if (init) {
        // Comparing first avoids writing the settings row when the drive returned the same cursor.
        // The stored time is whole seconds since the epoch; failing to store it fails the whole
        // listing.
        if (const std::string cursor = job->getCursor(); cursor != _cursor) {
            _cursor = cursor;
            LOG_SYNCPAL_DEBUG(_logger, "Cursor updated: " << _cursor);
            if (_remoteHost) {
                const auto now =
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                                .count();
                if (const ExitInfo stored = _remoteHost->setListingCursor(_cursor, now); !stored) {
                    LOG_SYNCPAL_WARN(_logger, "Error in SyncPal::setListingCursor");
                    return stored;
                }
            }
        }
    }
    return ExitCode::Ok;
}

// A stopped fetch returns Ok with no job, and the null check turns that into an Ok with nothing
// read. The request trace is closed as successful only once the job has finished without error.
ExitInfo RemoteFileSystemObserverWorker::getItemsInDir(const NodeId &dirId, bool init) {
    sentry::pTraces::scoped::RFSOBackRequest requestTrace(!init, syncDbId());
    std::shared_ptr<CsvFullFileListWithCursorJob> job;
    if (const ExitInfo fetched = fetchListing(dirId, init, job); !fetched || !job) return fetched;
    requestTrace.stop(sentry::PTraceStatus::Ok);
    return readListing(*job, init);
}

// getItem returns false when the reply runs out; ignored lines are skipped before the end check. A
// parse error aborts with a logic error, and a stop mid-reply returns Ok without sweeping orphans,
// which generateInitialSnapshot then treats as a failed rebuild.
ExitInfo RemoteFileSystemObserverWorker::readListing(CsvFullFileListWithCursorJob &job, bool init) {
    LOG_SYNCPAL_DEBUG(_logger, "Begin parsing of the CSV reply");
    const auto parseStart = std::chrono::steady_clock::now();
    sentry::pTraces::counterScoped::RFSOExploreItem exploreTrace(!init, syncDbId());

    SnapshotItem item;
    bool error = false;
    bool ignore = false;
    bool eof = false;
    int64_t itemCount = 0;
    while (job.getItem(item, error, ignore, eof)) {
        if (ignore) continue;
        if (eof) break;
        exploreTrace.start();
        ++itemCount;
        if (error) {
            LOG_SYNCPAL_WARN(_logger, "Logic error: failed to parse CSV reply.");
            return ExitInfo(ExitCode::LogicError, ExitCause::FullListParsingError);
        }
        if (stopAsked()) return ExitCode::Ok;
        if (const ExitInfo inserted = insertListedItem(item); !inserted) return inserted;
    }
    // A reply without its end marker is reported as a network error, so generateInitialSnapshot
    // records it like a broken transfer rather than a logic error.
    if (!eof) {
        const std::string message = "Failed to parse CSV reply: missing EOF delimiter";
        LOG_SYNCPAL_WARN(_logger, message);
        sentry::Handler::captureMessage(SentryLevel::Warning, "RemoteFileSystemObserverWorker::getItemsInDir", message);
        return ExitInfo(ExitCode::NetworkError, ExitCause::FullListParsingError);
    }

    // The sweep runs only after every item is in, so each item's parent has been inserted whatever
    // its place in the reply.
    removeOrphans();
    const double parseTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - parseStart).count();
    LOG_SYNCPAL_DEBUG(_logger, "End reply parsing in " << parseTime << "s for " << itemCount << " items");
    return ExitCode::Ok;
}

// Exclusion looks at the item's own name only. An item whose name check fails is dropped and the
// listing goes on with Ok, unless the failure's cause is TmpDirAccessError, which is returned.
ExitInfo RemoteFileSystemObserverWorker::insertListedItem(const SnapshotItem &item) {
    bool isWarning = false;
    // Items below an excluded folder become orphans and go in the sweep after the listing.
    if (isExcluded(item.name(), isWarning)) return ExitCode::Ok;
    if (const ExitInfo supported = checkForUnsupportedCharacters(item.name(), item.id(), item.type()); !supported) {
        return supported.cause() == ExitCause::TmpDirAccessError ? supported : ExitInfo(ExitCode::Ok);
    }
    // Two items of one name in a folder: the snapshot's name-clash rule keeps the one the sync
    // database knows (else the first) and has the other blacklisted and reported.
    if (_liveSnapshot.updateItem(item) && ParametersCache::isExtendedLogEnabled()) {
        LOG_SYNCPAL_DEBUG(_logger, "Item inserted in remote snapshot: name:'"
                                           << item.name() << "', inode:" << item.id() << ", parent inode:" << item.parentId()
                                           << ", createdAt:" << item.createdAt() << ", modtime:" << item.lastModified()
                                           << ", isDir:" << (item.type() == NodeType::Directory) << ", size:" << item.size()
                                           << ", isLink:" << item.isLink());
    }
    return ExitCode::Ok;
}

void RemoteFileSystemObserverWorker::removeOrphans() {
    for (const auto &id : _liveSnapshot.orphans()) {
        LOG_SYNCPAL_DEBUG(_logger, "Node '" << _liveSnapshot.name(id) << "' (" << id << ") is orphan. Removing it from "
                                            << toStringWithCode(side()) << " snapshot.");
        (void)_liveSnapshot.removeItem(id); // an id already gone with its orphan parent is fine
    }
}

// Runs the job synchronously on this thread. On success it copies dates, size and link flag into
// item; an item no longer shown gives Ok with hasRights false. Any other failure invalidates the
// snapshot and returns a back error, so the next round rebuilds it from a full listing. hasRights
// is not written on the error paths.
ExitInfo RemoteFileSystemObserverWorker::checkRightsAndUpdateItem(const NodeId &id, bool &hasRights, SnapshotItem &item) {
    std::unique_ptr<GetFileInfoJob> job;
    try {
        job = std::make_unique<GetFileInfoJob>(_driveDbId, id);
    } catch (const std::exception &e) {
        LOG_SYNCPAL_WARN(_logger, "Error in GetFileInfoJob::GetFileInfoJob for driveDbId=" << _driveDbId << " nodeId=" << id
                                                                                           << " error=" << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    const ExitInfo result = job->runSynchronously();
    if (result && !job->hasHttpError()) {
        item.setCreatedAt(job->creationTime());
        item.setLastModified(job->modificationTime());
        item.setSize(job->size());
        item.setIsLink(job->isLink());
        hasRights = true;
        return ExitCode::Ok;
    }
    if (job->itemNotVisible()) {
        hasRights = false;
        return ExitCode::Ok;
    }
    LOG_SYNCPAL_WARN(_logger, "Error while determining access rights on item: " << item.name() << " (" << id << ")");
    tryToInvalidateSnapshot();
    return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
}

// Trace: "a/b" and "." give DataError with InvalidName, while "..." passes, since only the exact
// names "." and ".." are refused.
ExitInfo RemoteFileSystemObserverWorker::checkForUnsupportedCharacters(const SyncName &name, const NodeId &id, NodeType type) {
    // Such a name would reach outside its folder, or cannot be created at all, on this platform.
    if (name.empty() || name == "." || name == ".." || name.find('/') != SyncName::npos || name.find('\0') != SyncName::npos) {
        LOG_SYNCPAL_WARN(_logger, "Item " << id << " of type " << toStringWithCode(type)
                                          << " has a name that cannot be used here: " << formatSyncName(name));
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidName);
    }
    return ExitCode::Ok;
}

// isWarning is cleared first, so a caller sees false both when nothing matches and when there is
// no template cache, in which case nothing is excluded. The name is checked as a one-part path.
bool RemoteFileSystemObserverWorker::isExcluded(const SyncName &name, bool &isWarning) const {
    isWarning = false;
    return _exclusionTemplates && _exclusionTemplates->isExcluded(SyncPath(name), isWarning);
}

} // namespace ZYN
