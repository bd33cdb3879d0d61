#include "libparms/db/parmsdb.h"
#include "libparms/db/migrationselectivesync.h"
#include "libparms/db/sync.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// Paths are stored as their native text, unchanged: local names stay as the file system gives them.

bool ParmsDb::insertSync(const Sync &sync) {
    return write(parmssql::insertSyncId,
                 {sync.dbId(), sync.driveDbId(), sync.localPath().native(), sync.localNodeId(), sync.targetPath().native(),
                  sync.targetNodeId(), sync.dbPath().native(), static_cast<int>(sync.paused()),
                  static_cast<int>(sync.supportVfs()), toInt(sync.virtualFileMode()),
                  static_cast<int>(sync.notificationsDisabled()), static_cast<int>(sync.hasFullyCompleted()),
                  sync.navigationPaneClsid(), sync.listingCursor(), sync.listingCursorTimestamp()});
}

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

bool ParmsDb::getNewSyncDbId(int &dbId) {
    std::vector<Sync> syncs;
    if (!selectAllSyncs(syncs)) {
        LOG_WARN(_logger, "Error in selectAllSyncs");
        return false;
    }
    int candidate = 1;
    for (const auto &sync: syncs) {
        if (candidate < sync.dbId()) break;
        ++candidate;
    }
    dbId = candidate;
    return true;
}

namespace {

bool reportRead(bool ok, const char *expression, int line) {
    if (!ok) {
        LOG_FATAL(Log::mainLogger(), "Condition failure: \"" << expression << "\" in file " << Log::baseFileName(__FILE__)
                                                             << ", line " << line);
    }
    return ok;
}

} // namespace

#define CHECKED_READ(expression) reportRead((expression), #expression, __LINE__)

// A column that cannot be read leaves its field as it was.
void ParmsDb::fillSyncWithQueryResult(Sync &sync, const char *requestId) {
    int intValue = 0;
    SyncName name;
    std::string text;

    if (CHECKED_READ(queryIntValue(requestId, 0, intValue))) sync.setDbId(intValue);
    if (CHECKED_READ(queryIntValue(requestId, 1, intValue))) sync.setDriveDbId(intValue);
    if (CHECKED_READ(querySyncNameValue(requestId, 2, name))) sync.setLocalPath(SyncPath(name));
    if (CHECKED_READ(queryStringValue(requestId, 3, text))) sync.setLocalNodeId(text);
    if (CHECKED_READ(querySyncNameValue(requestId, 4, name))) sync.setTargetPath(SyncPath(name));
    if (CHECKED_READ(queryStringValue(requestId, 5, text))) sync.setTargetNodeId(text);
    if (CHECKED_READ(querySyncNameValue(requestId, 6, name))) sync.setDbPath(SyncPath(name));
    if (CHECKED_READ(queryIntValue(requestId, 7, intValue))) sync.setPaused(intValue != 0);
    if (CHECKED_READ(queryIntValue(requestId, 8, intValue))) sync.setSupportVfs(intValue != 0);
    if (CHECKED_READ(queryIntValue(requestId, 9, intValue))) sync.setVirtualFileMode(fromInt<VirtualFileMode>(intValue));
    if (CHECKED_READ(queryIntValue(requestId, 10, intValue))) sync.setNotificationsDisabled(intValue != 0);
    if (CHECKED_READ(queryIntValue(requestId, 11, intValue))) sync.setHasFullyCompleted(intValue != 0);
    if (CHECKED_READ(queryStringValue(requestId, 12, text))) sync.setNavigationPaneClsid(text);

    std::string cursor;
    int64_t timestamp = 0;
    sync.listingCursor(cursor, timestamp);
    CHECKED_READ(queryStringValue(requestId, 13, cursor));
    CHECKED_READ(queryInt64Value(requestId, 14, timestamp));
    sync.setListingCursor(cursor, timestamp);
}

#undef CHECKED_READ

bool ParmsDb::insertMigrationSelectiveSync(const MigrationSelectiveSync &migrationSelectiveSync) {
    return write(parmssql::insertMigrationSelectiveSyncId, {migrationSelectiveSync.syncDbId(), migrationSelectiveSync.path().native(),
                                                  toInt(migrationSelectiveSync.type())});
}

} // namespace ZYN
