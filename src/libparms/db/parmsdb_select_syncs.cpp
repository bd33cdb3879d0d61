// Sync selects, the two single-flag updates of a sync and the long-path upgrade step.

#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Reads one row of "select_syncs" (driveDbId in column 1) or "select_syncs_by_drive" (no such column: the
// given drive id is used and every later column comes one index earlier).
Sync readSyncRow(ParmsDb &db, const char *id, bool hasDriveColumn, int driveDbId) {
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    if (hasDriveColumn) LOG_IF_FAIL(db.queryIntValue(id, 1, driveDbId));
    int column = hasDriveColumn ? 2 : 1;
    SyncName localPath;
    LOG_IF_FAIL(db.querySyncNameValue(id, column++, localPath));
    std::string localNodeId;
    LOG_IF_FAIL(db.queryStringValue(id, column++, localNodeId));
    SyncName targetPath;
    LOG_IF_FAIL(db.querySyncNameValue(id, column++, targetPath));
    std::string targetNodeId;
    LOG_IF_FAIL(db.queryStringValue(id, column++, targetNodeId));
    SyncName dbPath;
    LOG_IF_FAIL(db.querySyncNameValue(id, column++, dbPath));
    int paused = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column++, paused));
    int supportVfs = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column++, supportVfs));
    int virtualFileMode = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column++, virtualFileMode));
    int notificationsDisabled = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column++, notificationsDisabled));
    int hasFullyCompleted = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column++, hasFullyCompleted));
    std::string navigationPaneClsid;
    LOG_IF_FAIL(db.queryStringValue(id, column++, navigationPaneClsid));
    std::string listingCursor;
    LOG_IF_FAIL(db.queryStringValue(id, column++, listingCursor));
    int64_t listingCursorTimestamp = 0;
    LOG_IF_FAIL(db.queryInt64Value(id, column, listingCursorTimestamp));
    return Sync(dbId, driveDbId, SyncPath(localPath), localNodeId, SyncPath(targetPath), targetNodeId, paused != 0,
                supportVfs != 0, static_cast<VirtualFileMode>(virtualFileMode), notificationsDisabled != 0,
                SyncPath(dbPath), hasFullyCompleted != 0, navigationPaneClsid, listingCursor, listingCursorTimestamp);
}

} // namespace

bool ParmsDb::selectSync(int dbId, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncId;
    const std::scoped_lock lock(_mutex);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, dbId));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;

    fillSyncWithQueryResult(sync, id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool ParmsDb::selectSync(const SyncPath &syncDbPath, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncByPathId;
    const std::scoped_lock lock(_mutex);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, syncDbPath.native()));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;

    fillSyncWithQueryResult(sync, id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool ParmsDb::selectAllSyncs(std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsId;
    const std::scoped_lock lock(_mutex);
    syncs.clear();
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    bool found = false;
    for (;;) {
        if (!queryNext(id, found)) {
            LOG_WARN(_logger, "Error getting query result: " << id);
            return false;
        }
        if (!found) break;
        syncs.push_back(readSyncRow(*this, id, true, 0));
    }
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool ParmsDb::selectAllSyncs(int driveDbId, std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsByDriveId;
    const std::scoped_lock lock(_mutex);
    syncs.clear();
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, driveDbId));
    bool found = false;
    for (;;) {
        if (!queryNext(id, found)) {
            LOG_WARN(_logger, "Error getting query result: " << id);
            return false;
        }
        if (!found) break;
        syncs.push_back(readSyncRow(*this, id, false, driveDbId));
    }
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

namespace {

bool setSyncFlag(ParmsDb &db, const log4cplus::Logger &logger, const char *id, int dbId, bool value, bool &found) {
    LOG_IF_FAIL(db.queryResetAndClearBindings(id));
    LOG_IF_FAIL(db.queryBindValue(id, 1, value ? 1 : 0));
    LOG_IF_FAIL(db.queryBindValue(id, 2, dbId));
    int errId = 0;
    std::string error;
    if (!db.queryExec(id, errId, error)) {
        LOG_WARN(logger, "Error running query: " << id);
        return false;
    }
    found = db.numRowsAffected() == 1;
    if (!found) LOG_WARN(logger, "Error running query: " << id << " - num rows affected != 1");
    return true;
}

} // namespace

bool ParmsDb::setSyncPaused(int dbId, bool value, bool &found) {
    const std::scoped_lock lock(_mutex);
    return setSyncFlag(*this, _logger, parmssql::updateSyncPausedId, dbId, value, found);
}

bool ParmsDb::setSyncHasFullyCompleted(int dbId, bool value, bool &found) {
    const std::scoped_lock lock(_mutex);
    return setSyncFlag(*this, _logger, parmssql::updateSyncHasFullyCompletedId, dbId, value, found);
}

bool ParmsDb::replaceShortDbPathsWithLongPaths() {
    // Paths have no short (8.3) form on this platform: every stored path is already the long one.
    LOG_DEBUG(_logger, "No short DB path names to replace in sync table.");
    return true;
}

} // namespace ZYN
