// Sync selects, the two single-flag updates of a sync and the long-path upgrade step.

#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Reads one row of "select_syncs" (driveDbId in column 1) or "select_syncs_by_drive" (no such column: the
// given drive id is used and every later column comes one index earlier).
Sync readSyncRow(ParmsDb &db, const char *id, bool hasDriveColumn, int driveDbId) {
    // Columns after the optional drive column are read with a running index, so the same code
    // serves both layouts. The last read does not advance the index.
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    // Overwrites the argument, which every caller passing true sets to 0.
    if (hasDriveColumn) LOG_IF_FAIL(db.queryIntValue(id, 1, driveDbId));
    // Example: with the drive column, localPath is at 2 and listingCursorTimestamp at 14; without
    // it, they sit at 1 and 13.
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
    // The constructor takes dbPath after notificationsDisabled, not in column order. Integers
    // become flags through != 0, and virtualFileMode is cast without a range check.
    return Sync(dbId, driveDbId, SyncPath(localPath), localNodeId, SyncPath(targetPath), targetNodeId, paused != 0,
                supportVfs != 0, static_cast<VirtualFileMode>(virtualFileMode), notificationsDisabled != 0,
                SyncPath(dbPath), hasFullyCompleted != 0, navigationPaneClsid, listingCursor, listingCursorTimestamp);
}

} // namespace

bool ParmsDb::selectSync(int dbId, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncId;
    // Read with the drive column, so driveDbId comes from column 1 of the row.
    return selectOne(id, {dbId}, found, [&] { sync = readSyncRow(*this, id, true, 0); });
}

bool ParmsDb::selectSync(const SyncPath &syncDbPath, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncByPathId;
    // The path is bound in its native string form.
    return selectOne(id, {syncDbPath.native()}, found, [&] { sync = readSyncRow(*this, id, true, 0); });
}

bool ParmsDb::selectAllSyncs(std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsId;
    // Cleared first, so the vector holds only the rows of this call.
    syncs.clear();
    return forEachRow(id, {}, [&] { syncs.push_back(readSyncRow(*this, id, true, 0)); });
}

bool ParmsDb::selectAllSyncs(int driveDbId, std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsByDriveId;
    syncs.clear();
    // Rows of this select lack the drive column, so every sync gets the driveDbId argument.
    return forEachRow(id, {driveDbId}, [&] { syncs.push_back(readSyncRow(*this, id, false, driveDbId)); });
}

bool ParmsDb::setSyncPaused(int dbId, bool value, bool &found) {
    // Binds the flag as 1 or 0 first and dbId second; found comes from writeOneRow.
    return writeOneRow(parmssql::updateSyncPausedId, {value ? 1 : 0, dbId}, found);
}

bool ParmsDb::setSyncHasFullyCompleted(int dbId, bool value, bool &found) {
    return writeOneRow(parmssql::updateSyncHasFullyCompletedId, {value ? 1 : 0, dbId}, found);
}

// Does nothing but log and report success.
bool ParmsDb::replaceShortDbPathsWithLongPaths() {
    // Paths have no short (8.3) form on this platform: every stored path is already the long one.
    LOG_DEBUG(_logger, "No short DB path names to replace in sync table.");
    return true;
}

} // namespace ZYN
