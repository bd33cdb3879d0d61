// SyncPal: questions about one item of the sync, answered from the sync database or the remote live snapshot.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/update_detection/file_system_observer/filesystemobserverworker.h"

namespace ZYN {

// Same prefix macro as the life-cycle methods: every message starts with the sync's database id.
#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

// A temporarily blacklisted path is answered without the database. The path equal to the shared
// folder name reports Success, and any other blacklisted path reports Ignored. A path with no
// database row is reported as Unknown with Ok, not as an error.
ExitCode SyncPal::fileStatus(ReplicaSide side, const SyncPath &path, SyncFileStatus &status) const {
    if (const auto manager = tmpBlacklistManager(); manager && manager->isTmpBlacklisted(path, side)) {
        status = path == SyncPath(Utility::sharedFolderName()) ? SyncFileStatus::Success : SyncFileStatus::Ignored;
        return ExitCode::Ok;
    }
    bool found = false;
    if (!_syncDb->status(side, path, status, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::status");
        return ExitCode::DbError;
    }
    if (!found) status = SyncFileStatus::Unknown;
    return ExitCode::Ok;
}

// Unlike fileStatus, a path with no row is a DataError here, and syncing keeps whatever
// SyncDb::syncing left in it.
ExitCode SyncPal::fileSyncing(ReplicaSide side, const SyncPath &path, bool &syncing) const {
    bool found = false;
    if (!_syncDb->syncing(side, path, syncing, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::syncing");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOGW_WARN, "Node not found in node table: " << formatSyncPath(path));
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

ExitCode SyncPal::setFileSyncing(ReplicaSide side, const SyncPath &path, bool syncing) {
    bool found = false;
    if (!_syncDb->setSyncing(side, path, syncing, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::setSyncing");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOGW_WARN, "Node not found in node table: " << formatSyncPath(path));
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

// The path is resolved in two steps: local path to database row id, then row id to remote node id.
// A miss at either step gives DataError.
ExitCode SyncPal::fileRemoteIdFromLocalPath(const SyncPath &path, NodeId &nodeId) const {
    DbNodeId dbId = 0;
    bool found = false;
    if (!_syncDb->dbId(ReplicaSide::Local, path, dbId, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::dbId");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOGW_WARN, "Node not found in node table: " << formatSyncPath(path));
        return ExitCode::DataError;
    }
    if (!_syncDb->id(ReplicaSide::Remote, dbId, nodeId, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::id");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Node not found in node table for ID=" << dbId);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

// Maps a node id on the given side back to its path. A node with no row gives DataError.
ExitCode SyncPal::path(ReplicaSide side, const NodeId &nodeId, SyncPath &path) {
    bool found = false;
    if (!_syncDb->path(side, nodeId, path, found)) {
        SYNCPAL_LOG(LOG_WARN, "Error in SyncDb::path");
        return ExitCode::DbError;
    }
    if (!found) {
        SYNCPAL_LOG(LOG_WARN, "Node not found in node table: " << nodeId);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

// itemId is cleared first, so every failure leaves it empty. False means the remote observer does
// not exist or the path could not be normalized. True with an empty id means the live snapshot has
// no item at the normalized path.
bool SyncPal::remoteLiveItemId(const SyncPath &path, NodeId &itemId) const {
    itemId.clear();
    const auto observer = observerWorker(ReplicaSide::Remote);
    if (!observer) return false; // not started
    SyncPath normalized;
    if (!Utility::normalizedSyncPath(path, normalized)) {
        SYNCPAL_LOG(LOGW_WARN, "Error in Utility::normalizedSyncPath: " << formatSyncPath(path));
        return false;
    }
    itemId = observer->liveSnapshot().itemId(normalized);
    return true;
}

// exists is false both on failure and when the item is absent; only the return value tells the two
// cases apart.
bool SyncPal::checkIfExistsOnServer(const SyncPath &path, bool &exists) const {
    exists = false;
    NodeId itemId;
    if (!remoteLiveItemId(path, itemId)) return false;
    exists = !itemId.empty();
    return true;
}

// For an absent item the call still returns true, with canShare false. The observer is fetched a
// second time, and if it is gone by then, canShare also stays false with true.
bool SyncPal::checkIfCanShareItem(const SyncPath &path, bool &canShare) const {
    canShare = false;
    NodeId itemId;
    if (!remoteLiveItemId(path, itemId)) return false;
    if (itemId.empty()) return true;
    if (const auto observer = observerWorker(ReplicaSide::Remote)) canShare = observer->liveSnapshot().canShare(itemId);
    return true;
}

} // namespace ZYN
