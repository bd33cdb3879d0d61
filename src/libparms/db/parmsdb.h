#pragma once

#include "libcommonserver/db/db.h"
#include "libparms/db/error.h"
#include "libcommon/utility/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZYN {

class Parameters;
class User;
class Account;
class Drive;
class Sync;
class ExclusionTemplate;
class MigrationSelectiveSync;

// Statement ids and texts of the settings database. The texts are part of the file format: keep them as they stand.
namespace parmssql {

// Tables
inline constexpr const char *createParametersId = "create_parameters";
inline constexpr const char *createParameters =
        "CREATE TABLE IF NOT EXISTS parameters(language INTEGER,monoIcons INTEGER,autoStart INTEGER,moveToTrash INTEGER,"
        "notifications INTEGER,uselog INTEGER,logLevel INTEGER,purgeOldLogs INTEGER,syncHiddenFiles INTEGER,proxyType "
        "INTEGER,proxyHostName TEXT,proxyPort INTEGER,proxyNeedsAuth INTEGER,proxyUser TEXT,proxyToken "
        "TEXT,useBigFolderSizeLimit INTEGER,bigFolderSizeLimit INTEGER,darkTheme INTEGER,showShortcuts "
        "INTEGER,updateFileAvailable TEXT,updateTargetVersion TEXT,updateTargetVersionString TEXT,autoUpdateAttempted "
        "INTEGER,seenVersion TEXT,dialogGeometry BLOB,extendedLog INTEGER,maxAllowedCpu INTEGER,uploadSessionParallelJobs "
        "INTEGER,jobPoolCapacityFactor INTEGER,distributionChannel INTEGER,sentryEnabled INTEGER,matomoEnabled INTEGER);";
inline constexpr const char *createUserId = "create_user";
inline constexpr const char *createUser =
        "CREATE TABLE IF NOT EXISTS user(dbId INTEGER PRIMARY KEY,userId INTEGER UNIQUE,keychainKey TEXT,name TEXT,email "
        "TEXT,avatarUrl TEXT,avatar BLOB, toMigrate INTEGER) WITHOUT ROWID;";
inline constexpr const char *createAccountId = "create_account";
inline constexpr const char *createAccount =
        "CREATE TABLE IF NOT EXISTS account(dbId INTEGER PRIMARY KEY,accountId INTEGER,userDbId INTEGER, name TEXT, FOREIGN "
        "KEY (userDbId) REFERENCES user(dbId) ON DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;";
inline constexpr const char *createDriveId = "create_drive";
inline constexpr const char *createDrive =
        "CREATE TABLE IF NOT EXISTS drive(dbId INTEGER PRIMARY KEY,driveId INTEGER,accountDbId INTEGER,driveName TEXT, size "
        "INTEGER, color TEXT, notifications INTEGER, admin INTEGER, FOREIGN KEY (accountDbId) REFERENCES account(dbId) ON "
        "DELETE CASCADE ON UPDATE NO ACTION) WITHOUT ROWID;";
inline constexpr const char *createSyncId = "create_sync";
inline constexpr const char *createSync =
        "CREATE TABLE IF NOT EXISTS sync(dbId INTEGER PRIMARY KEY,driveDbId INTEGER,localPath TEXT,localNodeId "
        "TEXT,targetPath TEXT,targetNodeId TEXT,paused INTEGER,supportVfs INTEGER,virtualFileMode INTEGER,dbPath "
        "TEXT,notificationsDisabled INTEGER,hasFullyCompleted INTEGER,navigationPaneClsid TEXT,listingCursor "
        "TEXT,listingCursorTimestamp INTEGER,FOREIGN KEY (driveDbId) REFERENCES drive(dbId) ON DELETE CASCADE ON UPDATE NO "
        "ACTION) WITHOUT ROWID;";
inline constexpr const char *createExclusionTemplateId = "create_exclusion_template";
inline constexpr const char *createExclusionTemplate =
        "CREATE TABLE IF NOT EXISTS exclusion_template(template TEXT PRIMARY KEY,warning INTEGER,def INTEGER);";
inline constexpr const char *createErrorId = "create_error";
inline constexpr const char *createError =
        "CREATE TABLE IF NOT EXISTS error(dbId INTEGER PRIMARY KEY,time INTEGER,level INTEGER,functionName TEXT,syncDbId "
        "INTEGER,workerName TEXT,exitCode INTEGER,exitCause INTEGER,localNodeId TEXT,remoteNodeId TEXT,nodeType "
        "INTEGER,path TEXT,status INTEGER,conflictType INTEGER,inconsistencyType INTEGER,cancelType INTEGER,destinationPath "
        "TEXT, FOREIGN KEY (syncDbId) REFERENCES sync(dbId) ON DELETE CASCADE ON UPDATE NO ACTION);";
inline constexpr const char *createAppStateId = "create_app_state";
inline constexpr const char *createAppState = "CREATE TABLE IF NOT EXISTS app_state(key INTEGER PRIMARY KEY, value TEXT);";
inline constexpr const char *createMigrationSelectiveSyncId = "create_migration_selectivesync";
inline constexpr const char *createMigrationSelectiveSync =
        "CREATE TABLE IF NOT EXISTS migration_selectivesync(syncDbId INTEGER,path TEXT,type INTEGER);";

// Parameters row
inline constexpr const char *insertParametersId = "insert_parameters";
inline constexpr const char *insertParameters =
        "INSERT INTO parameters (language, monoIcons, autoStart, moveToTrash, notifications, useLog, logLevel, "
        "purgeOldLogs, syncHiddenFiles, proxyType, proxyHostName, proxyPort, proxyNeedsAuth, proxyUser, proxyToken, "
        "useBigFolderSizeLimit, bigFolderSizeLimit, darkTheme, showShortcuts, updateFileAvailable, updateTargetVersion, "
        "updateTargetVersionString, autoUpdateAttempted, seenVersion, dialogGeometry, extendedLog, maxAllowedCpu, "
        "uploadSessionParallelJobs, jobPoolCapacityFactor, distributionChannel, sentryEnabled, matomoEnabled) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
        "?26, ?27, ?28, ?29, ?30, ?31, ?32);";
inline constexpr const char *updateParametersId = "update_parameters";
inline constexpr const char *updateParameters =
        "UPDATE parameters SET language=?1, monoIcons=?2, autoStart=?3, moveToTrash=?4, notifications=?5, useLog=?6, "
        "logLevel=?7, purgeOldLogs=?8, syncHiddenFiles=?9, proxyType=?10, proxyHostName=?11, proxyPort=?12, "
        "proxyNeedsAuth=?13, proxyUser=?14, proxyToken=?15, useBigFolderSizeLimit=?16, bigFolderSizeLimit=?17, "
        "darkTheme=?18, showShortcuts=?19, updateFileAvailable=?20, updateTargetVersion=?21, "
        "updateTargetVersionString=?22, autoUpdateAttempted=?23, seenVersion=?24, dialogGeometry=?25, extendedLog=?26, "
        "maxAllowedCpu=?27, uploadSessionParallelJobs=?28, jobPoolCapacityFactor=?29, distributionChannel=?30, "
        "sentryEnabled=?31, matomoEnabled=?32;";
inline constexpr const char *selectParametersId = "select_parameters";
inline constexpr const char *selectParameters =
        "SELECT language, monoIcons, autoStart, moveToTrash, notifications, useLog, logLevel, purgeOldLogs, "
        "syncHiddenFiles, proxyType, proxyHostName, proxyPort, proxyNeedsAuth, proxyUser, proxyToken, "
        "useBigFolderSizeLimit, bigFolderSizeLimit, darkTheme, showShortcuts, updateFileAvailable, updateTargetVersion, "
        "updateTargetVersionString, autoUpdateAttempted, seenVersion, dialogGeometry, extendedLog, maxAllowedCpu, "
        "uploadSessionParallelJobs, jobPoolCapacityFactor, distributionChannel, sentryEnabled, matomoEnabled FROM "
        "parameters;";
inline constexpr const char *updateParametersJobId = "update_parameters_job";
inline constexpr const char *updateParametersJob =
        "UPDATE parameters SET uploadSessionParallelJobs=?1, jobPoolCapacityFactor=?2;";

// Users
inline constexpr const char *insertUserId = "insert_user";
inline constexpr const char *insertUser =
        "INSERT INTO user (dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8);";
inline constexpr const char *updateUserId = "update_user";
inline constexpr const char *updateUser =
        "UPDATE user SET userId=?1, keychainKey=?2, name=?3, email=?4, avatarUrl=?5, avatar=?6, toMigrate=?7 WHERE "
        "dbId=?8;";
inline constexpr const char *deleteUserId = "delete_user";
inline constexpr const char *deleteUser = "DELETE FROM user WHERE dbId=?1;";
inline constexpr const char *selectUserId = "select_user";
inline constexpr const char *selectUser =
        "SELECT userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user WHERE dbId=?1;";
inline constexpr const char *selectUserByUserIdId = "select_user_by_userid";
inline constexpr const char *selectUserByUserId =
        "SELECT dbId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user WHERE userId=?1;";
inline constexpr const char *selectUsersId = "select_users";
inline constexpr const char *selectUsers =
        "SELECT dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId;";
inline constexpr const char *selectLastConnectedUserId = "select_last_connected_user";
inline constexpr const char *selectLastConnectedUser =
        "SELECT dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate FROM user ORDER BY dbId DESC LIMIT 1;";

// Accounts
inline constexpr const char *insertAccountId = "insert_account";
inline constexpr const char *insertAccount =
        "INSERT INTO account (dbId, accountId, userDbId, name) VALUES (?1, ?2, ?3, ?4);";
inline constexpr const char *updateAccountId = "update_account";
inline constexpr const char *updateAccount = "UPDATE account SET accountId=?1, userDbId=?2, name=?3 WHERE dbId=?4;";
inline constexpr const char *deleteAccountId = "delete_account";
inline constexpr const char *deleteAccount = "DELETE FROM account WHERE dbId=?1;";
inline constexpr const char *selectAccountId = "select_account";
inline constexpr const char *selectAccount = "SELECT accountId, userDbId, name FROM account WHERE dbId=?1;";
inline constexpr const char *selectAccountsId = "select_accounts";
inline constexpr const char *selectAccounts = "SELECT dbId, accountId, userDbId, name FROM account ORDER BY dbId;";
inline constexpr const char *selectAccountsByUserId = "select_accounts_by_user";
inline constexpr const char *selectAccountsByUser =
        "SELECT dbId, accountId, name FROM account WHERE userDbId=?1 ORDER BY dbId;";

// Drives
inline constexpr const char *insertDriveId = "insert_drive";
inline constexpr const char *insertDrive =
        "INSERT INTO drive (dbId, driveId, accountDbId, driveName, size, color, notifications, admin) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8);";
inline constexpr const char *updateDriveId = "update_drive";
inline constexpr const char *updateDrive =
        "UPDATE drive SET driveId=?1, accountDbId=?2, driveName=?3, size=?4, color=?5, notifications=?6, admin=?7 WHERE "
        "dbId=?8;";
inline constexpr const char *deleteDriveId = "delete_drive";
inline constexpr const char *deleteDrive = "DELETE FROM drive WHERE dbId=?1;";
inline constexpr const char *selectDriveId = "select_drive";
inline constexpr const char *selectDrive =
        "SELECT driveId, accountDbId, driveName, size, color, notifications, admin FROM drive WHERE dbId=?1;";
inline constexpr const char *selectDriveByDriveIdId = "select_drive_by_driveid";
inline constexpr const char *selectDriveByDriveId =
        "SELECT dbId, accountDbId, driveName, size, color, notifications, admin FROM drive WHERE driveId=?1;";
inline constexpr const char *selectDrivesId = "select_drives";
inline constexpr const char *selectDrives =
        "SELECT dbId, driveId, accountDbId, driveName, size, color, notifications, admin FROM drive ORDER BY dbId;";
inline constexpr const char *selectDrivesByAccountId = "select_drives_by_account";
inline constexpr const char *selectDrivesByAccount =
        "SELECT dbId, driveId, driveName, size, color, notifications, admin FROM drive WHERE accountDbId=?1 ORDER BY dbId;";

// Syncs
inline constexpr const char *insertSyncId = "insert_sync";
inline constexpr const char *insertSync =
        "INSERT INTO sync (dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";
inline constexpr const char *updateSyncId = "update_sync";
inline constexpr const char *updateSync =
        "UPDATE sync SET driveDbId=?1, localPath=?2, localNodeId = ?3, targetPath=?4, targetNodeId=?5, dbPath=?6, "
        "paused=?7, supportVfs=?8, virtualFileMode=?9, notificationsDisabled=?10, hasFullyCompleted=?11, "
        "navigationPaneClsid=?12, listingCursor=?13, listingCursorTimestamp=?14 WHERE dbId=?15;";
inline constexpr const char *updateSyncPausedId = "update_sync_paused";
inline constexpr const char *updateSyncPaused = "UPDATE sync SET paused=?1 WHERE dbId=?2;";
inline constexpr const char *updateSyncHasFullyCompletedId = "update_sync_hasfullycompleted";
inline constexpr const char *updateSyncHasFullyCompleted = "UPDATE sync SET hasFullyCompleted=?1 WHERE dbId=?2;";
inline constexpr const char *deleteSyncId = "delete_sync";
inline constexpr const char *deleteSync = "DELETE FROM sync WHERE dbId=?1;";
inline constexpr const char *selectSyncId = "select_sync";
inline constexpr const char *selectSync =
        "SELECT dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, "
        "virtualFileMode, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
        "listingCursorTimestamp FROM sync WHERE dbId=?1;";
inline constexpr const char *selectSyncByPathId = "select_sync_by_path";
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
inline constexpr const char *selectSyncsByDrive =
        "SELECT dbId, localPath, localNodeId, targetPath, targetNodeId, dbPath, paused, supportVfs, virtualFileMode, "
        "notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, listingCursorTimestamp FROM sync "
        "WHERE driveDbId=?1 ORDER BY dbId;";

// Exclusion templates
inline constexpr const char *insertExclusionTemplateId = "insert_exclusion_template";
inline constexpr const char *insertExclusionTemplate =
        "INSERT INTO exclusion_template (template, warning, def) VALUES (?1, ?2, ?3);";
inline constexpr const char *updateExclusionTemplateId = "update_exclusion_template";
inline constexpr const char *updateExclusionTemplate = "UPDATE exclusion_template SET warning=?1, def=?2 WHERE template=?3;";
inline constexpr const char *deleteExclusionTemplateId = "delete_exclusion_template";
inline constexpr const char *deleteExclusionTemplate = "DELETE FROM exclusion_template WHERE template=?1;";
inline constexpr const char *deleteExclusionTemplateByDefId = "delete_exclusion_template_by_def";
inline constexpr const char *deleteExclusionTemplateByDef = "DELETE FROM exclusion_template WHERE def=?1;";
inline constexpr const char *selectExclusionTemplatesId = "select_exclusion_templates";
inline constexpr const char *selectExclusionTemplates = "SELECT template, warning, def FROM exclusion_template;";
inline constexpr const char *selectExclusionTemplatesByDefId = "select_exclusion_templates_by_def";
inline constexpr const char *selectExclusionTemplatesByDef = "SELECT template, warning FROM exclusion_template WHERE def=?1;";

// Errors
inline constexpr const char *insertErrorId = "insert_error";
inline constexpr const char *insertError =
        "INSERT INTO error (time, level, functionName, syncDbId, workerName, exitCode, exitCause, localNodeId, "
        "remoteNodeId, nodeType, path, status, conflictType, inconsistencyType, cancelType, destinationPath) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16);";
inline constexpr const char *updateErrorId = "update_error";
inline constexpr const char *updateError = "UPDATE error SET time=?1, path=?2 WHERE dbId=?3;";
inline constexpr const char *deleteErrorByExitCodeId = "delete_error_by_exitcode";
inline constexpr const char *deleteErrorByExitCode = "DELETE FROM error WHERE exitCode=?1;";
inline constexpr const char *deleteErrorByExitCauseId = "delete_error_by_exitcause";
inline constexpr const char *deleteErrorByExitCause = "DELETE FROM error WHERE exitCause=?1;";
inline constexpr const char *deleteErrorByLevelId = "delete_error_by_level";
inline constexpr const char *deleteErrorByLevel = "DELETE FROM error WHERE level=?1;";
inline constexpr const char *deleteErrorByDbIdId = "delete_error_by_dbid";
inline constexpr const char *deleteErrorByDbId = "DELETE FROM error WHERE dbId=?1;";
inline constexpr const char *selectErrorByLevelAndSyncDbIdId = "select_error_by_level_and_syncdbid";
inline constexpr const char *selectErrorByLevelAndSyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE level=?1 AND ((?2=0 AND "
        "syncDbId IS NULL) OR syncDbId=?2) ORDER BY time LIMIT ?3;";
inline constexpr const char *selectAllErrorsId = "select_all_errors";
inline constexpr const char *selectAllErrors =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath, level, syncDbId FROM error ORDER BY time "
        "LIMIT ?1;";
inline constexpr const char *selectAllConflictsBySyncDbIdId = "select_all_conflicts_by_syncdbid";
inline constexpr const char *selectAllConflictsBySyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE syncDbId=?1 AND conflictType "
        "<> 0;";
inline constexpr const char *selectFilteredConflictsBySyncDbIdId = "select_filtered_conflicts_by_syncdbid";
inline constexpr const char *selectFilteredConflictsBySyncDbId =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE syncDbId=?1 AND "
        "conflictType=?2;";

// Selective-sync lists taken over from an older configuration
inline constexpr const char *insertMigrationSelectiveSyncId = "insert_migration_selectivesync";
inline constexpr const char *insertMigrationSelectiveSync =
        "INSERT INTO migration_selectivesync (syncDbId, path, type) VALUES (?1, ?2, ?3);";
inline constexpr const char *selectMigrationSelectiveSyncId = "select_migration_selectivesync";
inline constexpr const char *selectMigrationSelectiveSync = "SELECT syncDbId, path, type FROM migration_selectivesync;";

// Application state
inline constexpr const char *insertAppStateId = "insert_app_state";
inline constexpr const char *insertAppState = "INSERT INTO app_state (key, value) VALUES (?1, ?2);";
inline constexpr const char *selectValueFromKeyId = "select_value_from_key";
inline constexpr const char *selectValueFromKey = "SELECT value FROM app_state WHERE key=?1;";
inline constexpr const char *updateValueWithKeyId = "update_value_with_key";
inline constexpr const char *updateValueWithKey = "UPDATE app_state SET value=?2 WHERE key=?1;";

} // namespace parmssql

// The server's settings database: one process-wide instance.
class ParmsDb : public Db {
    public:
        // Name of the default exclusion list; in test mode it is looked up relative to the working directory.
        static constexpr const char *excludeListFileName = "sync-exclude.lst";
        // The list of the placeholder mode, shipped beside the first one.
        static constexpr const char *cumuloExcludeListFileName = "cumulo-exclude.lst";

        // The first call with a path opens (creating or upgrading) the file; later calls return that instance.
        // An empty pointer when there is no instance or the opening failed.
        static std::shared_ptr<ParmsDb> instance(const SyncPath &dbPath = SyncPath(), const std::string &version = std::string(),
                                                 bool autoDelete = false, bool test = false);
        // Drops the process-wide instance (tests open several files in one process).
        static void reset();
        // Why the last opening through instance() failed, for the user; empty after one that worked.
        static const std::string &lastOpenError() { return _lastOpenError; }

        // Throws std::runtime_error("Cannot open DB!") when the file cannot be opened.
        ParmsDb(const SyncPath &dbPath, const std::string &version, bool autoDelete, bool test);
        ~ParmsDb() override;

        std::string dbType() const override { return "Parms"; }
        bool create(bool &retry) override;
        bool prepare() override;
        bool upgrade(const std::string &fromVersion, const std::string &toVersion) override;

        bool isTest() const { return _test; }

        // --- parameters row ---
        bool insertDefaultParameters();
        bool updateParameters(const Parameters &parameters, bool &found);

        // --- users ---
        bool insertUser(const User &user);
        bool updateUser(const User &user, bool &found);
        bool deleteUser(int dbId, bool &found);
        bool getNewUserDbId(int &dbId);

        // --- accounts ---
        bool insertAccount(const Account &account);
        bool updateAccount(const Account &account, bool &found);
        bool deleteAccount(int dbId, bool &found);
        bool getNewAccountDbId(int &dbId);
        bool accountFromUserDbIdAndAccountId(int userDbId, int accountId, Account &account, bool &found);

        // --- drives ---
        bool insertDrive(const Drive &drive);
        bool updateDrive(const Drive &drive, bool &found);
        bool deleteDrive(int dbId, bool &found);
        bool getNewDriveDbId(int &dbId);
        // dbId is 0 when the account holds no drive with that service id.
        bool driveDbId(int accountDbId, int driveId, int &dbId);

        // --- syncs ---
        bool insertSync(const Sync &sync);
        bool updateSync(const Sync &sync, bool &found);
        bool deleteSync(int dbId, bool &found);
        bool getNewSyncDbId(int &dbId);

        // --- selective-sync lists of an older configuration ---
        bool insertMigrationSelectiveSync(const MigrationSelectiveSync &migrationSelectiveSync);

        // --- errors ---
        // On success the record's dbId is the new row's id.
        bool insertError(Error &err);
        bool updateError(const Error &err, bool &found);
        bool deleteError(int64_t dbId, bool &found);
        bool deleteErrors(ErrorLevel level);
        bool deleteAllErrorsByExitCode(ExitCode exitCode);
        bool deleteAllErrorsByExitCause(ExitCause exitCause);

        // --- exclusion templates ---
        // One template a line; a carriage return before the line feed is dropped, nothing else is trimmed.
        static bool getDefaultExclusionTemplatesFromFile(const SyncPath &filePath, std::vector<std::string> &fileTemplates);
        // The stored default templates are made equal to the list file, in one transaction.
        bool updateExclusionTemplates();
        // Replaces every template of one kind by the list, all or nothing.
        bool updateAllExclusionTemplates(bool defaultTemplates, const std::vector<ExclusionTemplate> &exclusionTemplateList);
        bool insertExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &constraintError);
        bool updateExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &found);
        bool deleteExclusionTemplate(const std::string &templ, bool &found);
        // Upgrade step of files older than 3.7.2: adds the NFC and NFD forms of the user templates.
        bool insertUserTemplateNormalizations(const std::string &fromVersion);
        // Where the default list is read from.
        SyncPath excludeListFilePath() const;

    private:
        bool createTable(const char *requestId, const char *query, bool isFirstTable, bool &retry);
        bool prepareWriteStatements();
        bool initData();
        bool upgradeTables();
        bool fillNewParametersColumns();
        // The 32 values of "insert_parameters" and "update_parameters".
        static std::vector<dbtype> parametersValues(const Parameters &parameters, bool extendedLog);
        // Reads the current row of "select_parameters" into the record.
        void readParametersRow(const char *requestId, Parameters &parameters);
        // Resets the statement and binds the values to ?1, ?2...; false when any of it failed.
        bool resetAndBind(const char *requestId, const std::vector<dbtype> &values);
        // errId, when given, receives the SQLite code of a failed run.
        bool execWrite(const char *requestId, int *errId = nullptr);
        // found tells whether exactly one row changed.
        bool execAndCheckOneRow(const char *requestId, bool &found);
        // Under the lock: bind and run; a statement whose values did not all bind is not run.
        bool write(const char *requestId, const std::vector<dbtype> &values, int *errId = nullptr);
        bool writeOneRow(const char *requestId, const std::vector<dbtype> &values, bool &found);

        // Reads, under the lock. The statement is reset and bound first: a failed reset or bind is reported and the
        // select still runs. Afterwards the statement is reset, so that it keeps no read open.
        // False only when a row could not be fetched.
        // readRow is called on each row, in order.
        bool forEachRow(const char *requestId, const std::vector<dbtype> &values, const std::function<void()> &readRow);
        // readRow is called on the first row only, when there is one; found tells whether there is.
        bool selectOne(const char *requestId, const std::vector<dbtype> &values, bool &found,
                       const std::function<void()> &readRow);
        // Steps the statement; false, with a warning, when the row could not be fetched.
        bool fetchRow(const char *requestId, bool &found);

        bool _test = false;
        // Why the initial data could not be written, when a step knows more than "it failed".
        std::string _failureReason;

        static std::shared_ptr<ParmsDb> _instance;
        static std::string _lastOpenError;

    public:
        // Defined with the selects: prepares every select statement of the file (called by prepare).
        bool prepareSelects();

        // --- selects, sync flags and application state ---
        // Look-ups return false only when the question could not be asked; `found` tells whether the row is there,
        // and the record is written only then. List selects of users, accounts, drives, syncs, templates and
        // migrated entries empty the vector first; error and conflict selects append to it.
        bool selectUser(int dbId, User &user, bool &found);
        bool selectUserByUserId(int userId, User &user, bool &found);
        bool selectLastConnectedUser(User &user, bool &found);
        bool selectAllUsers(std::vector<User> &users);

        bool selectAccount(int dbId, Account &account, bool &found);
        bool selectAllAccounts(std::vector<Account> &accounts);
        bool selectAllAccounts(int userDbId, std::vector<Account> &accounts);

        bool selectDrive(int dbId, Drive &drive, bool &found);
        bool selectDriveByDriveId(int driveId, Drive &drive, bool &found);
        bool selectAllDrives(std::vector<Drive> &drives);
        bool selectAllDrives(int accountDbId, std::vector<Drive> &drives);

        bool selectSync(int dbId, Sync &sync, bool &found);
        bool selectSync(const SyncPath &syncDbPath, Sync &sync, bool &found);
        bool selectAllSyncs(std::vector<Sync> &syncs);
        bool selectAllSyncs(int driveDbId, std::vector<Sync> &syncs);
        bool setSyncPaused(int dbId, bool value, bool &found);
        bool setSyncHasFullyCompleted(int dbId, bool value, bool &found);
        // Upgrade step; paths have no short form here, so there is nothing to rewrite.
        bool replaceShortDbPathsWithLongPaths();

        // Newest first; a negative limit means no limit.
        bool selectAllErrors(int limit, std::vector<Error> &errs);
        // syncDbId 0 selects the errors tied to no sync.
        bool selectAllErrors(ErrorLevel level, int syncDbId, int limit, std::vector<Error> &errs);
        // ConflictType::None selects every conflict of the sync.
        bool selectConflicts(int syncDbId, ConflictType filter, std::vector<Error> &errs);

        bool selectParameters(Parameters &parameters, bool &found);

        bool selectAllExclusionTemplates(bool defaultTemplates, std::vector<ExclusionTemplate> &exclusionTemplates);
        bool selectAllExclusionTemplates(std::vector<ExclusionTemplate> &exclusionTemplates);
        bool selectAllMigrationSelectiveSync(std::vector<MigrationSelectiveSync> &migrationSelectiveSyncList);

        // False, with found false, when the account (or drive) is missing.
        bool selectUserFromAccountDbId(int accountDbId, User &user, bool &found);
        bool selectUserFromDriveDbId(int driveDbId, User &user, bool &found);

        // Application state: one text row per key of table app_state.
        bool createAppState();
        bool prepareAppState();
        // Gives every key its row with its default; a stored value is kept (an empty app id is replaced).
        bool insertDefaultAppState();
        // Inserts the key when it has no row; overwrites only an empty stored value, and only with updateIfEmpty.
        // An empty value is refused; appStateEmptyValueMarker stores the empty string.
        bool insertAppState(AppStateKey key, const std::string &value, bool updateIfEmpty = false);
        // Reads the stored text into the alternative that value already holds.
        bool selectAppState(AppStateKey key, AppStateValue &value, bool &found);
        // Never creates a row.
        bool updateAppState(AppStateKey key, const AppStateValue &value, bool &found);
        static constexpr const char *appStateEmptyValueMarker = "__DEFAULT_IS_EMPTY__";
        // --- end selects ---
};

} // namespace ZYN
