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

bool ParmsDb::insertMigrationSelectiveSync(const MigrationSelectiveSync &migrationSelectiveSync) {
    return write(parmssql::insertMigrationSelectiveSyncId, {migrationSelectiveSync.syncDbId(), migrationSelectiveSync.path().native(),
                                                  toInt(migrationSelectiveSync.type())});
}

} // namespace ZYN
