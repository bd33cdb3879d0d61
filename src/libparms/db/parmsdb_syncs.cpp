// ParmsDb: syncs, their flags and the selective-sync lists taken over from an older configuration.

#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"
#include "libparms/db/sync.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// Paths are stored as their native text, unchanged: local names stay as the file system gives them.

bool ParmsDb::insertSync(const Sync &sync) {
    // The values follow insert_sync's column order, with dbPath seventh before the flags. Bools
    // are stored as 0 or 1, and the caller's dbId is the key, since the table does not generate
    // one.
    return write(parmssql::insertSyncId,
                 {sync.dbId(), sync.driveDbId(), sync.localPath().native(), sync.localNodeId(), sync.targetPath().native(),
                  sync.targetNodeId(), sync.dbPath().native(), static_cast<int>(sync.paused()),
                  static_cast<int>(sync.supportVfs()), toInt(sync.virtualFileMode()),
                  static_cast<int>(sync.notificationsDisabled()), static_cast<int>(sync.hasFullyCompleted()),
                  sync.navigationPaneClsid(), sync.listingCursor(), sync.listingCursorTimestamp()});
}

// Binds the fourteen columns first and the key dbId last, matching ?15 in update_sync. found comes
// back from writeOneRow.
bool ParmsDb::updateSync(const Sync &sync, bool &found) {
    return writeOneRow(parmssql::updateSyncId,
                       {sync.driveDbId(), sync.localPath().native(), sync.localNodeId(), sync.targetPath().native(),
                        sync.targetNodeId(), sync.dbPath().native(), static_cast<int>(sync.paused()),
                        static_cast<int>(sync.supportVfs()), toInt(sync.virtualFileMode()),
                        static_cast<int>(sync.notificationsDisabled()), static_cast<int>(sync.hasFullyCompleted()),
                        sync.navigationPaneClsid(), sync.listingCursor(), sync.listingCursorTimestamp(), sync.dbId()},
                       found);
}

// The foreign key removes the sync's errors; its migrated selective-sync rows stay.
bool ParmsDb::deleteSync(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteSyncId, {dbId}, found);
}

// The node type is stored as its int value, and selectAllMigrationSelectiveSync casts it back.
bool ParmsDb::insertMigrationSelectiveSync(const MigrationSelectiveSync &migrationSelectiveSync) {
    return write(
            parmssql::insertMigrationSelectiveSyncId,
            {migrationSelectiveSync.syncDbId(), migrationSelectiveSync.path().native(), toInt(migrationSelectiveSync.type())});
}

namespace {

// Reads one row of "select_syncs" (driveDbId in column 1) or "select_syncs_by_drive" (no such column: the
// given drive id is used and every later column comes one index earlier).
Sync readSyncRow(ParmsDb &db, const char *id, bool hasDriveColumn, int driveDbId) {
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    if (hasDriveColumn) LOG_IF_FAIL(db.queryIntValue(id, 1, driveDbId));
    // With the drive column, as in select_syncs, localPath is read at 2 and listingCursorTimestamp
    // at 14. Without it, as in select_syncs_by_drive, these are 1 and 13. Each read then advances
    // column by one.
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
    // This is the last column, so column is not advanced.
    LOG_IF_FAIL(db.queryInt64Value(id, column, listingCursorTimestamp));
    // Integer flags become bools through != 0. Note that the constructor takes dbPath after
    // notificationsDisabled, which is not the column order.
    return Sync(dbId, driveDbId, SyncPath(localPath), localNodeId, SyncPath(targetPath), targetNodeId, paused != 0,
                supportVfs != 0, static_cast<VirtualFileMode>(virtualFileMode), notificationsDisabled != 0, SyncPath(dbPath),
                hasFullyCompleted != 0, navigationPaneClsid, listingCursor, listingCursorTimestamp);
}

} // namespace

bool ParmsDb::selectSync(int dbId, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncId;
    // The driveDbId argument 0 is unused here, because select_sync returns its own driveDbId
    // column. The lambda reads from the same statement id that selectOne ran.
    return selectOne(id, {dbId}, found, [&] { sync = readSyncRow(*this, id, true, 0); });
}

bool ParmsDb::selectSync(const SyncPath &syncDbPath, Sync &sync, bool &found) {
    const char *id = parmssql::selectSyncByPathId;
    // Binds the native text of the path, the same form insertSync stores, so the match is on exact
    // text.
    return selectOne(id, {syncDbPath.native()}, found, [&] { sync = readSyncRow(*this, id, true, 0); });
}

bool ParmsDb::selectAllSyncs(std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsId;
    // The output vector is emptied first, so repeated calls do not stack rows.
    syncs.clear();
    return forEachRow(id, {}, [&] { syncs.push_back(readSyncRow(*this, id, true, 0)); });
}

bool ParmsDb::selectAllSyncs(int driveDbId, std::vector<Sync> &syncs) {
    const char *id = parmssql::selectSyncsByDriveId;
    syncs.clear();
    // The statement omits driveDbId, so the filter value is handed to each Sync as its drive.
    return forEachRow(id, {driveDbId}, [&] { syncs.push_back(readSyncRow(*this, id, false, driveDbId)); });
}

bool ParmsDb::setSyncPaused(int dbId, bool value, bool &found) {
    // The flag is bound as 1 or 0 to ?1 and the key to ?2, as update_sync_paused expects.
    return writeOneRow(parmssql::updateSyncPausedId, {value ? 1 : 0, dbId}, found);
}

bool ParmsDb::setSyncHasFullyCompleted(int dbId, bool value, bool &found) {
    // The flag is bound as 1 or 0 to ?1 and the key to ?2, as update_sync_hasfullycompleted
    // expects.
    return writeOneRow(parmssql::updateSyncHasFullyCompletedId, {value ? 1 : 0, dbId}, found);
}

bool ParmsDb::replaceShortDbPathsWithLongPaths() {
    // Paths have no short (8.3) form on this platform: every stored path is already the long one.
    LOG_DEBUG(_logger, "No short DB path names to replace in sync table.");
    // Always reports success, so the caller's upgrade steps go on.
    return true;
}

// Reads syncDbId, path and type from columns 0, 1 and 2. With no ORDER BY, the list order is
// whatever SQLite returns.
bool ParmsDb::selectAllMigrationSelectiveSync(std::vector<MigrationSelectiveSync> &migrationSelectiveSyncList) {
    const char *id = parmssql::selectMigrationSelectiveSyncId;
    migrationSelectiveSyncList.clear();
    return forEachRow(id, {}, [&] {
        int syncDbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, syncDbId));
        SyncName path;
        LOG_IF_FAIL(querySyncNameValue(id, 1, path));
        int type = 0;
        LOG_IF_FAIL(queryIntValue(id, 2, type));
        migrationSelectiveSyncList.emplace_back(syncDbId, SyncPath(path), static_cast<SyncNodeType>(type));
    });
}

} // namespace ZYN
