// Remote observer: long poll, incremental listings and the actions they bring.
#include "remotefilesystemobserverworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/jobs/jobmanager.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/continuefilelistwithcursorjob.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/longpolljob.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace ZYN {

using namespace std::chrono_literals;

namespace {

// Upper bound for the wait after refused listings: reportForbiddenListing doubles the wait each
// time but never past ten minutes.
constexpr std::chrono::milliseconds maxForbiddenBackoff = std::chrono::minutes(10);

// Wall-clock seconds since the epoch, saved with each new listing cursor.
int64_t nowInSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the text after the last '/', or the whole path when it has none. For example, "a/b/c.txt"
// gives "c.txt" and "a/" gives an empty name.
SyncName lastPathElement(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Runs one observation round. It reloads the stored cursor, then waits on the long poll unless an
// update, the initial build or a catch-up is under way. It then reads cursor listing pages and
// applies each page's actions until the service says no more pages remain, an error occurs or a
// stop is asked. Every exit from the loop is a break, so the updating flag set below is always
// cleared again.
ExitInfo RemoteFileSystemObserverWorker::processEvents() {
    if (stopAsked()) return ExitCode::Ok;
    if (_remoteHost) {
        int64_t timestamp = 0;
        // The cursor stored by the host replaces _cursor before both the poll and the listings use
        // it. The timestamp read with it is not used here.
        if (const ExitInfo read = _remoteHost->listingCursor(_cursor, timestamp); !read) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncPal::listingCursor: " << toStringWithCode(read));
            return read;
        }
    }
    // A catch-up request skips the wait: the listing below begins after it.
    if (!isUpdating() && !initializing() && !_catchUp.pending()) {
        bool changes = false;
        if (const ExitInfo polled = sendLongPoll(changes); !polled) {
            LOG_SYNCPAL_WARN(_logger, "Error in RemoteFileSystemObserverWorker::sendLongPoll: " << toStringWithCode(polled));
            return polled;
        }
        // The poll found nothing new, so the round ends before the updating flag is set.
        if (!changes) return ExitCode::Ok;
    }

    setUpdating(true);
    // The catch-up count read before listing is what done() receives after a fully successful
    // round.
    const uint64_t covering = _catchUp.asked();
    ExitInfo result(ExitCode::Ok);
    bool forbidden = false;
    bool hasMore = true;
    while (hasMore) {
        // Cleared first, so any break or continue before the "has_more" read ends the loop. For
        // example, a page without "data" ends the round with Ok.
        hasMore = false;
        if (stopAsked()) break;
        // Without a cursor no page can be asked for, so the snapshot is invalidated and the round
        // fails with DataError.
        if (_cursor.empty()) {
            LOG_SYNCPAL_WARN(_logger, "Cursor is empty for driveDbId=" << _driveDbId << ", invalidating snapshot");
            tryToInvalidateSnapshot();
            result = ExitInfo(ExitCode::DataError, ExitCause::Unknown);
            break;
        }
        std::unique_ptr<ContinueFileListWithCursorJob> job;
        try {
            job = std::make_unique<ContinueFileListWithCursorJob>(_driveDbId, _cursor, _blackList);
        } catch (const std::exception &e) {
            LOG_SYNCPAL_WARN(_logger, "Error in ContinueFileListWithCursorJob::ContinueFileListWithCursorJob for driveDbId="
                                              << _driveDbId << " error=" << e.what());
            result = ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
            break;
        }
        const ExitInfo jobResult = job->runSynchronously();
        std::string errorCode;
        // A refused listing answers again at once: polling on would hammer the service, so wait instead.
        if (job->hasErrorApi(&errorCode) && getNetworkErrorCode(errorCode) == NetworkErrorCode::ForbiddenError) {
            LOG_SYNCPAL_WARN(_logger, "Access forbidden");
            // result stays Ok, so the round returns success. Catch-up is not marked done, and the
            // backoff wait runs only after the updating flag is cleared.
            forbidden = true;
            break;
        }
        if (jobResult.code() != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in ContinuousCursorListingJob: " << toStringWithCode(jobResult));
            result = jobResult;
            break;
        }
        const auto json = job->jsonRes();
        if (!json) {
            LOG_SYNCPAL_WARN(_logger,
                             "Continue cursor listing request failed for drive: " << _driveDbId << " and cursor: " << _cursor);
            result = ExitInfo(ExitCode::BackError, ExitCause::Unknown);
            break;
        }
        // The job ended Ok but the body holds an API error. The whole body is logged before the
        // round fails.
        if (job->hasErrorApi()) {
            std::ostringstream text;
            json->stringify(text);
            LOG_SYNCPAL_WARN(_logger, "Continue cursor listing request failed: " << text.str());
            result = ExitInfo(ExitCode::BackError, ExitCause::Unknown);
            break;
        }
        // An accepted page resets the backoff. The next refusal then starts again from the first
        // delay and reports a new error.
        _forbiddenBackoff = std::chrono::milliseconds(0);
        const auto data = json->getObject("data");
        if (!data) continue;
        std::string cursor;
        if (!JsonParserUtility::extractValue(data, "cursor", cursor)) {
            result = ExitInfo(ExitCode::BackError, ExitCause::Unknown);
            break;
        }
        // The new cursor is saved before the page's actions are applied. If applying them fails
        // later, the branch below invalidates the snapshot.
        if (cursor != _cursor) {
            _cursor = cursor;
            LOG_SYNCPAL_DEBUG(_logger, "Sync cursor updated: " << _cursor);
            if (_remoteHost) {
                if (const ExitInfo stored = _remoteHost->setListingCursor(_cursor, nowInSeconds()); !stored) {
                    LOG_SYNCPAL_WARN(_logger, "Error in SyncPal::setListingCursor: " << toStringWithCode(stored));
                    result = stored;
                    break;
                }
            }
        }
        (void)JsonParserUtility::extractValue(data, "has_more", hasMore, false); // absent: no more pages
        // A page without an "actions" array counts as applied, since processActions returns Ok on
        // null.
        if (const ExitInfo applied = processActions(data->getArray("actions")); !applied) {
            LOG_SYNCPAL_WARN(_logger, "Error in RemoteFileSystemObserverWorker::processActions: " << toStringWithCode(applied));
            tryToInvalidateSnapshot();
            result = applied;
            break;
        }
    }
    // Catch-up is marked done only when every page was applied, with no refusal and no stop.
    if (result && !forbidden && !stopAsked()) _catchUp.done(covering);
    setUpdating(false);
    if (forbidden) reportForbiddenListing();
    return result;
}

// Sets and waits out the delay after a refused listing. The first refusal uses
// _forbiddenBackoffFirst and adds one BackError for the sync. Each later one doubles the delay up
// to the cap. With a first delay of 30 s the waits are 30, 60, 120, 240, 480 and then 600 s from
// then on.
void RemoteFileSystemObserverWorker::reportForbiddenListing() {
    const bool first = _forbiddenBackoff.count() == 0;
    _forbiddenBackoff = first ? _forbiddenBackoffFirst : std::min(_forbiddenBackoff * 2, maxForbiddenBackoff);
    if (first && _syncPal) {
        _syncPal->addError(Error(syncDbId(), name(), ExitCode::BackError, ExitCause::HttpErrForbidden));
    }
    LOG_SYNCPAL_WARN(_logger, "Changes of drive " << _driveDbId << " refused: next try in "
                                                  << std::chrono::duration_cast<std::chrono::seconds>(_forbiddenBackoff).count()
                                                  << "s");
    (void)waitUnlessStopped(_forbiddenBackoff); // a stop ends the wait; the loop then sees it
}

// Sleeps in steps of at most 100 ms, so a stop is noticed within about one step. It returns false
// when stopped and true when the full time passed. A zero duration skips the loop and only checks
// for a stop.
bool RemoteFileSystemObserverWorker::waitUnlessStopped(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (stopAsked()) return false;
        // The last step is cut to the time left, so the wait does not overshoot the end.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, end - std::chrono::steady_clock::now()));
    }
    return !stopAsked();
}

// Waits for the service to say whether changes follow the cursor. While the live snapshot is
// invalid it returns Ok and leaves changes untouched. The poll runs as a low-priority async job,
// checked every 100 ms. A stop aborts it and leaves changes untouched; the updating flag aborts it
// and reports changes. A network timeout is also added as an error for the sync.
ExitInfo RemoteFileSystemObserverWorker::sendLongPoll(bool &changes) {
    if (!_liveSnapshot.isValid()) return ExitCode::Ok;
    std::shared_ptr<LongPollJob> job;
    try {
        job = std::make_shared<LongPollJob>(_driveDbId, _cursor);
    } catch (const std::exception &e) {
        LOG_SYNCPAL_WARN(_logger, "Error in LongPollJob::LongPollJob for driveDbId=" << _driveDbId << " error=" << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    _jobManager->queueAsyncJob(job, Poco::Thread::PRIO_LOW);
    while (!_jobManager->isJobFinished(job->jobId())) {
        if (stopAsked()) {
            LOG_SYNCPAL_DEBUG(_logger, "Request " << job->jobId() << ": aborting LongPoll job");
            job->abort();
            return ExitCode::Ok;
        }
        {
            const std::scoped_lock lock(_mutex);
            // The updating flag, read under _mutex, ends the wait at once and reports changes. The
            // caller then lists without waiting for the poll's answer.
            if (isUpdating()) {
                job->abort();
                changes = true;
                return ExitCode::Ok;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    if (const ExitInfo result = job->exitInfo(); !result) {
        LOG_SYNCPAL_WARN(_logger, "Error in LongPollJob: " << toStringWithCode(result) << " for drive: " << _driveDbId
                                                           << " and cursor: " << _cursor);
        if (_syncPal && result.code() == ExitCode::NetworkError && result.cause() == ExitCause::NetworkTimeout) {
            _syncPal->addError(Error(Utility::errId(__FILE__, __LINE__), result));
        }
        return result;
    }
    const auto json = job->jsonRes();
    if (!json) {
        LOG_SYNCPAL_DEBUG(_logger, "Notify changes request failed for drive: " << _driveDbId << " and cursor: " << _cursor);
        return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    }
    // A body without a "changes" boolean counts as an API error.
    if (!JsonParserUtility::extractValue(json, "changes", changes)) return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    return ExitCode::Ok;
}

// Applies one page of actions in order. Each action is parsed, then skipped if its name has
// unsupported characters. Items the exclusion templates match are removed from the live snapshot.
// The rest go to processAction. Moves are collected in postponed and resolved only after the whole
// page. A stop mid-page returns Ok without resolving them, and any parse or apply error aborts the
// page.
ExitInfo RemoteFileSystemObserverWorker::processActions(const Poco::JSON::Array::Ptr &actions) {
    if (!actions) return ExitCode::Ok;
    PostponedActions postponed;
    for (unsigned int index = 0; index < actions->size(); ++index) {
        sentry::pTraces::scoped::RFSOChangeDetected trace(syncDbId());
        if (stopAsked()) {
            trace.stop(sentry::PTraceStatus::Ok);
            return ExitCode::Ok;
        }
        const auto action = actions->getObject(index);
        if (!action) {
            LOG_SYNCPAL_WARN(_logger, "Action " << index << " of the page is not an object");
            return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
        }
        ActionInfo info;
        if (const ExitInfo read = extractActionInfo(action, info); !read) return read;
        SnapshotItem &item = info.snapshotItem;
        if (const ExitInfo supported = checkForUnsupportedCharacters(item.name(), item.id(), item.type()); !supported) {
            // Only a temporary-directory access error aborts the page; any other
            // unsupported-character result skips just this action.
            if (supported.cause() == ExitCause::TmpDirAccessError) return supported;
            continue;
        }
        if (bool isWarning = false; isExcluded(item.name(), isWarning)) {
            if (isWarning && _syncPal) {
                _syncPal->addError(Error(syncDbId(), NodeId(), item.id(), item.type(), info.path, ConflictType::None,
                                         InconsistencyType::None, CancelType::ExcludedByTemplate, SyncPath(), ExitCode::DataError,
                                         ExitCause::ExcludedByTemplate));
            }
            (void)_liveSnapshot.removeItem(item.id()); // an item never listed is fine
            continue;
        }
        if (const ExitInfo applied = processAction(info, postponed, index); !applied) {
            LOG_SYNCPAL_WARN(_logger, "Error in RemoteFileSystemObserverWorker::processAction: " << toStringWithCode(applied));
            return applied;
        }
        trace.stop(sentry::PTraceStatus::Ok);
    }
    return processPostponedActions(postponed);
}

// Resolves the page's moves once all its actions are in the snapshot. A move out removes the item
// and its subtree. A move in of a folder lists the folder's content, and a moved-in file needs
// nothing more.
ExitInfo RemoteFileSystemObserverWorker::processPostponedActions(const PostponedActions &postponed) {
    // In page order of each id's last move, so that a page gives the same result on every run.
    std::vector<std::pair<int64_t, NodeId>> order;
    order.reserve(postponed.size());
    // Pairs are (position, id), so sorting orders them by page position. For example, B moved out
    // at 1 and A moved in at 3 means B is removed before A is explored.
    for (const auto &[id, action] : postponed) order.emplace_back(action.second, id);
    std::sort(order.begin(), order.end());
    for (const auto &[position, id] : order) {
        (void)position;
        // Only moves are postponed.
        if (postponed.at(id).first == ActionCode::FileMoveOut) {
            if (const ExitInfo removed = removeItemFromSnapshot(id); !removed) return removed;
        } else if (_liveSnapshot.type(id) == NodeType::Directory) {
            // A folder that entered the synced area brings its content: list it.
            sentry::pTraces::scoped::RFSOChangeDetected trace(syncDbId());
            if (const ExitInfo explored = exploreDirectory(id); !explored) return explored;
            trace.stop(sentry::PTraceStatus::Ok);
        }
    }
    return ExitCode::Ok;
}

// Builds an ActionInfo from one action object. "action", "file_id", "parent_id" and "file_type"
// must be present. Either a non-empty "destination" or a "path" must give the path. Any field that
// is present but unreadable fails the action with BackError.
ExitInfo RemoteFileSystemObserverWorker::extractActionInfo(const Poco::JSON::Object::Ptr &action, ActionInfo &info) {
    const ExitInfo unreadable(ExitCode::BackError, ExitCause::Unknown);
    std::string text;
    if (!JsonParserUtility::extractValue(action, "action", text)) return unreadable;
    info.actionCode = getActionCode(text);
    int64_t number = 0;
    if (!JsonParserUtility::extractValue(action, "file_id", number)) return unreadable;
    // Numeric ids become strings: 1234 becomes "1234".
    info.snapshotItem.setId(std::to_string(number));
    if (!JsonParserUtility::extractValue(action, "parent_id", number)) return unreadable;
    info.snapshotItem.setParentId(std::to_string(number));
    std::string path;
    if (!JsonParserUtility::extractValue(action, "destination", path, false)) return unreadable;
    // The destination wins over the path. For a move with destination "a/b", the name is "b".
    if (path.empty() && !JsonParserUtility::extractValue(action, "path", path)) return unreadable;
    info.path = path;
    info.snapshotItem.setName(lastPathElement(path));
    if (!JsonParserUtility::extractValue(action, "created_at", number, false)) return unreadable;
    info.snapshotItem.setCreatedAt(number);
    if (!JsonParserUtility::extractValue(action, "last_modified_at", number, false)) return unreadable;
    info.snapshotItem.setLastModified(number);
    if (!JsonParserUtility::extractValue(action, "file_type", text)) return unreadable;
    // Any file type other than "file" is taken as a directory.
    info.snapshotItem.setType(text == "file" ? NodeType::File : NodeType::Directory);
    if (info.snapshotItem.type() == NodeType::File) {
        if (!JsonParserUtility::extractValue(action, "size", number, false)) return unreadable;
        info.snapshotItem.setSize(number);
    }
    if (!JsonParserUtility::extractValue(action, "symbolic_link", text, false)) return unreadable;
    // Any non-empty "symbolic_link" value marks the item as a link.
    info.snapshotItem.setIsLink(!text.empty());
    // Capabilities are optional, but when present they must be an object holding "can_write".
    if (action->has("capabilities")) {
        const auto capabilities = action->getObject("capabilities");
        bool canWrite = false;
        if (!capabilities || !JsonParserUtility::extractValue(capabilities, "can_write", canWrite)) return unreadable;
        info.snapshotItem.setCanWrite(canWrite);
    }
    return ExitCode::Ok;
}

// Applies one action to the live snapshot. Some actions return early: unknown, update, trash, move
// out, the ignored share and access codes, and rights changes that leave no rights. The others
// insert or update the item and list a folder that has just become visible. A FileMove is then
// postponed. The item is first removed from the host's temporary remote blacklist.
ExitInfo RemoteFileSystemObserverWorker::processAction(ActionInfo &info, PostponedActions &postponed, int64_t position) {
    SnapshotItem &item = info.snapshotItem;
    const NodeId id = item.id();
    if (_remoteHost) _remoteHost->removeItemFromTmpBlacklist(id, ReplicaSide::Remote);
    // The last move of an id in the page decides: a move then a move out removes the item, a move out
    // then a move keeps it (and lists it when it is a folder).
    const auto postpone = [&postponed, &id, &info, position] { postponed[id] = {info.actionCode, position}; };

    switch (info.actionCode) {
        case ActionCode::Unknown:
            LOG_SYNCPAL_DEBUG(_logger, "Unknown operation received on item: " << item.name() << " (" << id << ")");
            return ExitCode::Ok;
        // An update only rewrites the item, with no listing. A failed update is logged and does
        // not fail the page.
        case ActionCode::FileUpdate:
            if (!_liveSnapshot.updateItem(item)) LOG_SYNCPAL_WARN(_logger, "Failed to update item " << id);
            return ExitCode::Ok;
        case ActionCode::FileTrash:
            // Trash removes the item and its whole subtree at once, not at the end of the page.
            return removeItemFromSnapshot(id);
        case ActionCode::FileMoveOut:
            postpone();
            return ExitCode::Ok;
        case ActionCode::FileAccess:
        case ActionCode::FileDelete:
        case ActionCode::FileShareCreate:
        case ActionCode::FileShareDelete:
        case ActionCode::ShareLinkCreate:
        case ActionCode::ShareLinkDelete:
            return ExitCode::Ok;
        // A removed right drops the item and its subtree only when the rights check says access is
        // gone.
        case ActionCode::AclRemove:
        case ActionCode::AclUserRemove:
        case ActionCode::AclTeamRemove:
        case ActionCode::AclMainUsersRemove: {
            bool hasRights = false;
            if (const ExitInfo checked = checkRightsAndUpdateItem(id, hasRights, item); !checked) return checked;
            return hasRights ? ExitInfo(ExitCode::Ok) : removeItemFromSnapshot(id);
        }
        case ActionCode::AclInsert:
        case ActionCode::AclUpdate:
        case ActionCode::AclUserInsert:
        case ActionCode::AclUserUpdate:
        case ActionCode::AclTeamInsert:
        case ActionCode::AclTeamUpdate:
        case ActionCode::AclMainUsersInsert:
        // A granted or changed right with access falls through to the insert below. That insert
        // may list a folder that was not visible before.
        case ActionCode::AclMainUsersUpdate: {
            bool hasRights = false;
            if (const ExitInfo checked = checkRightsAndUpdateItem(id, hasRights, item); !checked) return checked;
            if (!hasRights) return ExitCode::Ok;
            break;
        }
        case ActionCode::FileCreate:
        case ActionCode::FileRename:
        case ActionCode::FileMove:
        case ActionCode::FileRestore:
            break;
    }

    // Decided before updateItem, because once inserted the item exists and the test would fail.
    const bool explore = isNewDirectoryToExplore(info, postponed);
    if (!_liveSnapshot.updateItem(item)) LOG_SYNCPAL_WARN(_logger, "Failed to insert item " << id);
    if (explore) {
        if (const ExitInfo explored = exploreDirectory(id); !explored) {
            // Only a network timeout and a full-list parsing error are also reported to the sync
            // as errors.
            if (_syncPal && explored.code() == ExitCode::NetworkError && explored.cause() == ExitCause::NetworkTimeout) {
                _syncPal->addError(Error(Utility::errId(__FILE__, __LINE__), explored));
            } else if (_syncPal && explored.code() == ExitCode::LogicError &&
                       explored.cause() == ExitCause::FullListParsingError) {
                _syncPal->addError(Error(syncDbId(), name(), explored));
            }
            return explored;
        }
    }
    // Postponed after the insert, so the item is in the snapshot when the page's moves are
    // resolved.
    if (info.actionCode == ActionCode::FileMove) postpone();
    return ExitCode::Ok;
}

// True only for a directory that is neither in the snapshot nor among the page's postponed moves,
// and whose action is not a create or a move. For example, a FileRestore of an unknown folder is
// listed here, while a moved-in folder is listed later among the postponed moves.
bool RemoteFileSystemObserverWorker::isNewDirectoryToExplore(const ActionInfo &info, const PostponedActions &postponed) const {
    const SnapshotItem &item = info.snapshotItem;
    return item.type() == NodeType::Directory && !_liveSnapshot.exists(item.id()) && !postponed.contains(item.id()) &&
           info.actionCode != ActionCode::FileCreate && info.actionCode != ActionCode::FileMove;
}

// Removes an item and its subtree. If removal fails, the snapshot is invalidated and BackError is
// returned.
ExitInfo RemoteFileSystemObserverWorker::removeItemFromSnapshot(const NodeId &id) {
    if (_liveSnapshot.removeItem(id)) return ExitCode::Ok;
    LOG_SYNCPAL_WARN(_logger, "Fail to remove item for ID: " << id);
    tryToInvalidateSnapshot();
    return ExitInfo(ExitCode::BackError, ExitCause::Unknown);
}

} // namespace ZYN
