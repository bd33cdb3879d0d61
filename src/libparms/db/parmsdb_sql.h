/*
 * Holds a text id and its SQL for each statement that ParmsDb uses: create statements for nine
 * tables, then the insert, update, delete and select texts for each table. ParmsDb prepares a text
 * under its id and later runs it by that id. It binds values to ?1, ?2 and so on in the order its
 * code lists them, and it reads result columns by index. Every column list here must therefore
 * match the value lists and column indexes in the ParmsDb sources. The user, account, drive, sync
 * and error tables are chained by foreign keys declared ON DELETE CASCADE.
 */
#pragma once

// Statement ids and texts of the settings database, private to ParmsDb. The table texts are part of the file
// format: keep them as they stand.
namespace ZYN::parmssql {

// Tables
inline constexpr const char *createParametersId = "create_parameters";
// The table has no key column. Its values are read back by position in select_parameters, whose
// column order matches this table's.
inline constexpr const char *createParameters =
        "CREATE TABLE IF NOT EXISTS parameters(language INTEGER,monoIcons INTEGER,autoStart INTEGER,moveToTrash INTEGER,"
        "notifications INTEGER,uselog INTEGER,logLevel INTEGER,purgeOldLogs INTEGER,syncHiddenFiles INTEGER,proxyType "
        "INTEGER,proxyHostName TEXT,proxyPort INTEGER,proxyNeedsAuth INTEGER,proxyUser TEXT,proxyToken "
        "TEXT,useBigFolderSizeLimit INTEGER,bigFolderSizeLimit INTEGER,darkTheme INTEGER,showShortcuts "
        "INTEGER,updateFileAvailable TEXT,updateTargetVersion TEXT,updateTargetVersionString TEXT,autoUpdateAttempted "
        "INTEGER,seenVersion TEXT,dialogGeometry BLOB,extendedLog INTEGER,maxAllowedCpu INTEGER,uploadSessionParallelJobs "
        "INTEGER,jobPoolCapacityFactor INTEGER,distributionChannel INTEGER,sentryEnabled INTEGER,matomoEnabled INTEGER);";
inline constexpr const char *createUserId = "create_user";
// In a WITHOUT ROWID table, dbId is not an alias for the rowid, so SQLite never assigns it. Each
// insert into user, account, drive and sync therefore passes dbId itself as ?1. userId is UNIQUE,
// so inserting a second row with the same userId fails.
inline constexpr const char *createUser =
        "CREATE TABLE IF NOT EXISTS user(dbId INTEGER PRIMARY KEY,userId INTEGER UNIQUE,keychainKey TEXT,name TEXT,email "
        "TEXT,avatarUrl TEXT,avatar BLOB, toMigrate INTEGER) WITHOUT ROWID;";
inline constexpr const char *createAccountId = "create_account";
// When SQLite enforces foreign keys, deleting a user removes its accounts. The cascade then
// continues through their drives and syncs down to the syncs' error rows.
inline constexpr const char *createAccount =
        "CREATE TABLE IF NOT EXISTS account(dbId INTEGER PRIMARY KEY,accountId INTEGER,userDbId INTEGER, name TEXT, FOREIGN "
        "KEY (userDbId) REFERENCES user(dbId) ON DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;";
inline constexpr const char *createDriveId = "create_drive";
// Each drive belongs to one account row through accountDbId, and it is removed with that account
// by the cascade.
inline constexpr const char *createDrive =
        "CREATE TABLE IF NOT EXISTS drive(dbId INTEGER PRIMARY KEY,driveId INTEGER,accountDbId INTEGER,driveName TEXT, size "
        "INTEGER, color TEXT, notifications INTEGER, admin INTEGER, FOREIGN KEY (accountDbId) REFERENCES account(dbId) ON "
        "DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;";
inline constexpr const char *createSyncId = "create_sync";
// Flags such as paused, supportVfs and hasFullyCompleted are stored as INTEGER 0 or 1. The path
// columns hold the native text of the paths.
inline constexpr const char *createSync =
        "CREATE TABLE IF NOT EXISTS sync(dbId INTEGER PRIMARY KEY,driveDbId INTEGER,localPath TEXT,localNodeId "
        "TEXT,targetPath TEXT,targetNodeId TEXT,paused INTEGER,supportVfs INTEGER,virtualFileMode INTEGER,dbPath "
        "TEXT,notificationsDisabled INTEGER,hasFullyCompleted INTEGER,navigationPaneClsid TEXT,listingCursor "
        "TEXT,listingCursorTimestamp INTEGER,FOREIGN KEY (driveDbId) REFERENCES drive(dbId) ON DELETE CASCADE ON UPDATE NO "
        "ACTION) WITHOUT ROWID;";
inline constexpr const char *createExclusionTemplateId = "create_exclusion_template";
// The pattern text is the key, so each pattern appears once across default templates and user
// templates, and def tells which list holds it. Inserting a pattern that is already stored fails
// with a constraint error, which insertExclusionTemplate reports back to its caller.
inline constexpr const char *createExclusionTemplate =
        "CREATE TABLE IF NOT EXISTS exclusion_template(template TEXT PRIMARY KEY,warning INTEGER,def INTEGER);";
inline constexpr const char *createErrorId = "create_error";
// This table keeps its rowid, so dbId INTEGER PRIMARY KEY aliases it. insert_error leaves dbId out
// and SQLite assigns one. syncDbId may be NULL for an error that belongs to no sync.
inline constexpr const char *createError =
        "CREATE TABLE IF NOT EXISTS error(dbId INTEGER PRIMARY KEY,time INTEGER,level INTEGER,functionName TEXT,syncDbId "
        "INTEGER,workerName TEXT,exitCode INTEGER,exitCause INTEGER,localNodeId TEXT,remoteNodeId TEXT,nodeType "
        "INTEGER,path TEXT,status INTEGER,conflictType INTEGER,inconsistencyType INTEGER,cancelType INTEGER,destinationPath "
        "TEXT, FOREIGN KEY (syncDbId) REFERENCES sync(dbId) ON DELETE CASCADE ON UPDATE NO ACTION);";
inline constexpr const char *createAppStateId = "create_app_state";
// The key is an integer primary key, so each key has at most one value row. insert_app_state fails
// on a key that already exists, and update_value_with_key changes nothing for a key that is
// missing.
inline constexpr const char *createAppState = "CREATE TABLE IF NOT EXISTS app_state(key INTEGER PRIMARY KEY, value TEXT);";
inline constexpr const char *createMigrationSelectiveSyncId = "create_migration_selectivesync";
// The table has neither a key nor a foreign key. The same row may be stored twice, and rows stay
// after their sync is deleted.
inline constexpr const char *createMigrationSelectiveSync =
        "CREATE TABLE IF NOT EXISTS migration_selectivesync(syncDbId INTEGER,path TEXT,type INTEGER);";

// Parameters row
inline constexpr const char *insertParametersId = "insert_parameters";
// SQLite matches column names without regard to case, so useLog here names the uselog column of
// the table. The same holds in the update and select texts.
inline constexpr const char *insertParameters =
        "INSERT INTO parameters (language, monoIcons, autoStart, moveToTrash, notifications, useLog, logLevel, "
        "purgeOldLogs, syncHiddenFiles, proxyType, proxyHostName, proxyPort, proxyNeedsAuth, proxyUser, proxyToken, "
        "useBigFolderSizeLimit, bigFolderSizeLimit, darkTheme, showShortcuts, updateFileAvailable, updateTargetVersion, "
        "updateTargetVersionString, autoUpdateAttempted, seenVersion, dialogGeometry, extendedLog, maxAllowedCpu, "
        "uploadSessionParallelJobs, jobPoolCapacityFactor, distributionChannel, sentryEnabled, matomoEnabled) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
        "?26, ?27, ?28, ?29, ?30, ?31, ?32);";
inline constexpr const char *updateParametersId = "update_parameters";
// With no WHERE clause, this statement sets the given values on every row of parameters.
inline constexpr const char *updateParameters =
        "UPDATE parameters SET language=?1, monoIcons=?2, autoStart=?3, moveToTrash=?4, notifications=?5, useLog=?6, "
        "logLevel=?7, purgeOldLogs=?8, syncHiddenFiles=?9, proxyType=?10, proxyHostName=?11, proxyPort=?12, "
        "proxyNeedsAuth=?13, proxyUser=?14, proxyToken=?15, useBigFolderSizeLimit=?16, bigFolderSizeLimit=?17, "
        "darkTheme=?18, showShortcuts=?19, updateFileAvailable=?20, updateTargetVersion=?21, "
        "updateTargetVersionString=?22, autoUpdateAttempted=?23, seenVersion=?24, dialogGeometry=?25, extendedLog=?26, "
        "maxAllowedCpu=?27, uploadSessionParallelJobs=?28, jobPoolCapacityFactor=?29, distributionChannel=?30, "
        "sentryEnabled=?31, matomoEnabled=?32;";
inline constexpr const char *selectParametersId = "select_parameters";
// Columns come back with language at index 0 through matomoEnabled at index 31. This is the same
// order as the insert's ?1 to ?32, and every row of the table is returned.
inline constexpr const char *selectParameters =
        "SELECT language, monoIcons, autoStart, moveToTrash, notifications, useLog, logLevel, purgeOldLogs, "
        "syncHiddenFiles, proxyType, proxyHostName, proxyPort, proxyNeedsAuth, proxyUser, proxyToken, "
        "useBigFolderSizeLimit, bigFolderSizeLimit, darkTheme, showShortcuts, updateFileAvailable, updateTargetVersion, "
        "updateTargetVersionString, autoUpdateAttempted, seenVersion, dialogGeometry, extendedLog, maxAllowedCpu, "
        "uploadSessionParallelJobs, jobPoolCapacityFactor, distributionChannel, sentryEnabled, matomoEnabled FROM "
        "parameters;";
inline constexpr const char *updateParametersJobId = "update_parameters_job";
// Only the two job settings change, and with no WHERE clause they change on every row.
inline constexpr const char *updateParametersJob =
        "UPDATE parameters SET uploadSessionParallelJobs=?1, jobPoolCapacityFactor=?2;";

// Users
inline constexpr const char *insertUserId = "insert_user";
// The caller chooses dbId (?1), since the table cannot generate it.
inline constexpr const char *insertUser =
        "INSERT INTO user (dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8);";
inline constexpr const char *updateUserId = "update_user";
// The key is bound last, as ?8, after the seven new values.
inline constexpr const char *updateUser =
        "UPDATE user SET userId=?1, keychainKey=?2, name=?3, email=?4, avatarUrl=?5, avatar=?6, toMigrate=?7 WHERE "
        "dbId=?8;";
inline constexpr const char *deleteUserId = "delete_user";
inline constexpr const char *deleteUser = "DELETE FROM user WHERE dbId=?1;";
inline constexpr const char *selectUserId = "select_user";
// dbId is the filter, so it is not returned: userId is column 0 and toMigrate is column 6.
inline constexpr const char *selectUser =
        "SELECT userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user WHERE dbId=?1;";
inline constexpr const char *selectUserByUserIdId = "select_user_by_userid";
// userId is UNIQUE, so this lookup yields at most one row. Its column 0 is dbId.
inline constexpr const char *selectUserByUserId =
        "SELECT dbId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user WHERE userId=?1;";
inline constexpr const char *selectUsersId = "select_users";
inline constexpr const char *selectUsers =
        "SELECT dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId;";
inline constexpr const char *selectLastConnectedUserId = "select_last_connected_user";
// Takes the user row with the greatest dbId. If the table is empty, no row is returned.
inline constexpr const char *selectLastConnectedUser =
        "SELECT dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId DESC LIMIT 1;";

// Accounts
inline constexpr const char *insertAccountId = "insert_account";
// dbId (?1) comes from the caller, and userDbId (?3) must name an existing user when foreign keys
// are enforced.
inline constexpr const char *insertAccount = "INSERT INTO account (dbId, accountId, userDbId, name) VALUES (?1, ?2, ?3, ?4);";
inline constexpr const char *updateAccountId = "update_account";
// The key is bound last, as ?4, after the three new values.
inline constexpr const char *updateAccount = "UPDATE account SET accountId=?1, userDbId=?2, name=?3 WHERE dbId=?4;";
inline constexpr const char *deleteAccountId = "delete_account";
inline constexpr const char *deleteAccount = "DELETE FROM account WHERE dbId=?1;";
inline constexpr const char *selectAccountId = "select_account";
// Column 0 is accountId, since dbId is the filter.
inline constexpr const char *selectAccount = "SELECT accountId, userDbId, name FROM account WHERE dbId=?1;";
inline constexpr const char *selectAccountsId = "select_accounts";
inline constexpr const char *selectAccounts = "SELECT dbId, accountId, userDbId, name FROM account ORDER BY dbId;";
inline constexpr const char *selectAccountsByUserId = "select_accounts_by_user";
// userDbId is the filter and is not returned, so name is column 2.
inline constexpr const char *selectAccountsByUser = "SELECT dbId, accountId, name FROM account WHERE userDbId=?1 ORDER BY dbId;";

// Drives
inline constexpr const char *insertDriveId = "insert_drive";
// dbId (?1) comes from the caller, and accountDbId (?3) links the drive to its account.
inline constexpr const char *insertDrive =
        "INSERT INTO drive (dbId, driveId, accountDbId, driveName, size, color, notifications, admin) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8);";
inline constexpr const char *updateDriveId = "update_drive";
// The key is bound last, as ?8.
inline constexpr const char *updateDrive =
        "UPDATE drive SET driveId=?1, accountDbId=?2, driveName=?3, size=?4, color=?5, notifications=?6, admin=?7 WHERE "
        "dbId=?8;";
inline constexpr const char *deleteDriveId = "delete_drive";
inline constexpr const char *deleteDrive = "DELETE FROM drive WHERE dbId=?1;";
inline constexpr const char *selectDriveId = "select_drive";
// Column 0 is driveId, since dbId is the filter.
inline constexpr const char *selectDrive =
        "SELECT driveId, accountDbId, driveName, size, color, notifications, admin FROM drive WHERE dbId=?1;";
inline constexpr const char *selectDriveByDriveIdId = "select_drive_by_driveid";
// Filters on driveId, so column 0 is the row's dbId.
inline constexpr const char *selectDriveByDriveId =
        "SELECT dbId, accountDbId, driveName, size, color, notifications, admin FROM drive WHERE driveId=?1;";
inline constexpr const char *selectDrivesId = "select_drives";
inline constexpr const char *selectDrives =
        "SELECT dbId, driveId, accountDbId, driveName, size, color, notifications, admin FROM drive ORDER BY dbId;";
inline constexpr const char *selectDrivesByAccountId = "select_drives_by_account";
// accountDbId is the filter and is not returned: dbId is 0, driveId is 1 and driveName is 2.
inline constexpr const char *selectDrivesByAccount =
        "SELECT dbId, driveId, driveName, size, color, notifications, admin FROM drive WHERE accountDbId=?1 ORDER BY dbId;";

// Syncs
inline constexpr const char *insertSyncId = "insert_sync";
// The column list does not follow the table's order: dbPath is ?7, ahead of paused, and values
// must be bound in this list's order.
inline constexpr const char *insertSync =
        "INSERT INTO sync (dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";
inline constexpr const char *updateSyncId = "update_sync";
// The key is bound last, as ?15, after the fourteen new values.
inline constexpr const char *updateSync =
        "UPDATE sync SET driveDbId=?1, localPath=?2, localNodeId = ?3, targetPath=?4, targetNodeId=?5, dbPath=?6, "
        "paused=?7, supportVfs=?8, virtualFileMode=?9, notificationsDisabled=?10, hasFullyCompleted=?11, "
        "navigationPaneClsid=?12, listingCursor=?13, listingCursorTimestamp=?14 WHERE dbId=?15;";
inline constexpr const char *updateSyncPausedId = "update_sync_paused";
// Changes one flag without rewriting the other columns; the flag is ?1 and the key is ?2.
inline constexpr const char *updateSyncPaused = "UPDATE sync SET paused=?1 WHERE dbId=?2;";
inline constexpr const char *updateSyncHasFullyCompletedId = "update_sync_hasfullycompleted";
inline constexpr const char *updateSyncHasFullyCompleted = "UPDATE sync SET hasFullyCompleted=?1 WHERE dbId=?2;";
inline constexpr const char *deleteSyncId = "delete_sync";
inline constexpr const char *deleteSync = "DELETE FROM sync WHERE dbId=?1;";
inline constexpr const char *selectSyncId = "select_sync";
// The column order matches select_syncs: dbId is at 0, driveDbId at 1 and listingCursorTimestamp
// at 14.
inline constexpr const char *selectSync =
        "SELECT dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp FROM sync WHERE dbId=?1;";
inline constexpr const char *selectSyncByPathId = "select_sync_by_path";
// Matches dbPath by its exact stored text. A path written in another form finds no row.
inline constexpr const char *selectSyncByPath =
        "SELECT dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp FROM sync WHERE dbPath=?1;";
inline constexpr const char *selectSyncsId = "select_syncs";
inline constexpr const char *selectSyncs =
        "SELECT dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp FROM sync ORDER BY dbId;";
inline constexpr const char *selectSyncsByDriveId = "select_syncs_by_drive";
// driveDbId is the filter and is not returned, so every later column sits one index lower than in
// select_syncs. For example, localPath is 1 rather than 2, and listingCursorTimestamp is 13.
inline constexpr const char *selectSyncsByDrive =
        "SELECT dbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, virtualFileMode, "
        "notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, listingCursorTimestamp FROM sync "
        "WHERE driveDbId=?1 ORDER BY dbId;";

// Exclusion templates
inline constexpr const char *insertExclusionTemplateId = "insert_exclusion_template";
inline constexpr const char *insertExclusionTemplate =
        "INSERT INTO exclusion_template (template, warning, def) VALUES (?1, ?2, ?3);";
inline constexpr const char *updateExclusionTemplateId = "update_exclusion_template";
// The pattern is bound last, as ?3, and cannot change here. Changing a pattern's text takes a
// delete and an insert.
inline constexpr const char *updateExclusionTemplate = "UPDATE exclusion_template SET warning=?1, def=?2 WHERE template=?3;";
inline constexpr const char *deleteExclusionTemplateId = "delete_exclusion_template";
inline constexpr const char *deleteExclusionTemplate = "DELETE FROM exclusion_template WHERE template=?1;";
inline constexpr const char *deleteExclusionTemplateByDefId = "delete_exclusion_template_by_def";
// Binding 1 clears the whole default list, and binding 0 clears the whole user list.
inline constexpr const char *deleteExclusionTemplateByDef = "DELETE FROM exclusion_template WHERE def=?1;";
inline constexpr const char *selectExclusionTemplatesId = "select_exclusion_templates";
// With no ORDER BY clause, rows come back in whatever order SQLite returns them.
inline constexpr const char *selectExclusionTemplates = "SELECT template, warning, def FROM exclusion_template;";
inline constexpr const char *selectExclusionTemplatesByDefId = "select_exclusion_templates_by_def";
inline constexpr const char *selectExclusionTemplatesByDef = "SELECT template, warning FROM exclusion_template WHERE def=?1;";

// Errors
inline constexpr const char *insertErrorId = "insert_error";
// Sixteen values are bound, and dbId is left for SQLite to assign.
inline constexpr const char *insertError =
        "INSERT INTO error (time, level, functionName, syncDbId, workerName, exitCode, exitCause, localNodeId, "
        "remoteNodeId, nodeType, path, status, conflictType, inconsistencyType, cancelType, destinationPath) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16);";
inline constexpr const char *updateErrorId = "update_error";
// Only time (?1) and path (?2) change on the row keyed by dbId (?3).
inline constexpr const char *updateError = "UPDATE error SET time=?1, path=?2 WHERE dbId=?3;";
inline constexpr const char *deleteErrorByExitCodeId = "delete_error_by_exitcode";
// Removes matching rows across all syncs and errors with no sync.
inline constexpr const char *deleteErrorByExitCode = "DELETE FROM error WHERE exitCode=?1;";
inline constexpr const char *deleteErrorByExitCauseId = "delete_error_by_exitcause";
inline constexpr const char *deleteErrorByExitCause = "DELETE FROM error WHERE exitCause=?1;";
inline constexpr const char *deleteErrorByLevelId = "delete_error_by_level";
inline constexpr const char *deleteErrorByLevel = "DELETE FROM error WHERE level=?1;";
inline constexpr const char *deleteErrorByDbIdId = "delete_error_by_dbid";
inline constexpr const char *deleteErrorByDbId = "DELETE FROM error WHERE dbId=?1;";
// When ?2 is 0, this picks errors with a NULL syncDbId; any other ?2 picks that sync's rows. For
// example, binding level, 0 and 50 gives at most 50 errors that belong to no sync. SQLite treats a
// negative LIMIT as no limit.
inline constexpr const char *selectErrorByLevelAndSyncDbIdId = "select_error_by_level_and_syncdbid";
// Errors come newest first, so that a limit keeps the latest ones. The row id breaks ties of time.
inline constexpr const char *selectErrorByLevelAndSyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE level=?1 AND ((?2=0 AND "
        "syncDbId IS NULL) OR syncDbId=?2) ORDER BY time DESC, dbId DESC LIMIT ?3;";
inline constexpr const char *selectAllErrorsId = "select_all_errors";
// This is the same row layout with level at 15 and syncDbId at 16 added, over all syncs, newest
// first, and capped by ?1.
inline constexpr const char *selectAllErrors =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath, level, syncDbId FROM error ORDER BY time "
        "DESC, dbId DESC LIMIT ?1;";
inline constexpr const char *selectAllConflictsBySyncDbIdId = "select_all_conflicts_by_syncdbid";
// Returns every row of the sync whose conflictType is not 0. It has no ORDER BY clause and no
// limit.
inline constexpr const char *selectAllConflictsBySyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE syncDbId=?1 AND conflictType "
        "<> 0;";
inline constexpr const char *selectFilteredConflictsBySyncDbIdId = "select_filtered_conflicts_by_syncdbid";
// Keeps only the rows whose conflictType equals ?2.
inline constexpr const char *selectFilteredConflictsBySyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE syncDbId=?1 AND "
        "conflictType=?2;";

// Selective-sync lists taken over from an older configuration
inline constexpr const char *insertMigrationSelectiveSyncId = "insert_migration_selectivesync";
// type holds the int form of the node type, which the reader casts back.
inline constexpr const char *insertMigrationSelectiveSync =
        "INSERT INTO migration_selectivesync (syncDbId, path, type) VALUES (?1, ?2, ?3);";
inline constexpr const char *selectMigrationSelectiveSyncId = "select_migration_selectivesync";
// Returns every stored row in no set order: syncDbId at 0, path at 1 and type at 2.
inline constexpr const char *selectMigrationSelectiveSync = "SELECT syncDbId, path, type FROM migration_selectivesync;";

// Application state
inline constexpr const char *insertAppStateId = "insert_app_state";
inline constexpr const char *insertAppState = "INSERT INTO app_state (key, value) VALUES (?1, ?2);";
inline constexpr const char *selectValueFromKeyId = "select_value_from_key";
inline constexpr const char *selectValueFromKey = "SELECT value FROM app_state WHERE key=?1;";
inline constexpr const char *updateValueWithKeyId = "update_value_with_key";
// ?2 appears before ?1 in the text, but binding follows the numbers: key is bound as ?1 and value
// as ?2.
inline constexpr const char *updateValueWithKey = "UPDATE app_state SET value=?2 WHERE key=?1;";

} // namespace ZYN::parmssql
