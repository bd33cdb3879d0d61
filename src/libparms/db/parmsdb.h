#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/db/db.h"
#include "libparms/db/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// The server's settings database: one process-wide instance. Every operation holds the Db mutex for its whole
// run; a transaction is held by the thread that runs it, under that mutex.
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
        static std::string lastOpenError();

        // Throws std::runtime_error("Cannot open DB!") when the file cannot be opened.
        ParmsDb(const SyncPath &dbPath, const std::string &version, bool autoDelete, bool test);
        ~ParmsDb() override;

        std::string dbType() const override { return "Parms"; }
        [[nodiscard]] bool create(bool &retry) override;
        [[nodiscard]] bool prepare() override;
        [[nodiscard]] bool upgrade(const std::string &fromVersion, const std::string &toVersion) override;

        bool isTest() const { return _test; }

        // --- parameters row ---
        [[nodiscard]] bool insertDefaultParameters();
        [[nodiscard]] bool updateParameters(const Parameters &parameters, bool &found);

        // --- users ---
        [[nodiscard]] bool insertUser(const User &user);
        [[nodiscard]] bool updateUser(const User &user, bool &found);
        [[nodiscard]] bool deleteUser(int dbId, bool &found);
        [[nodiscard]] bool getNewUserDbId(int &dbId);

        // --- accounts ---
        [[nodiscard]] bool insertAccount(const Account &account);
        [[nodiscard]] bool updateAccount(const Account &account, bool &found);
        [[nodiscard]] bool deleteAccount(int dbId, bool &found);
        [[nodiscard]] bool getNewAccountDbId(int &dbId);
        [[nodiscard]] bool accountFromUserDbIdAndAccountId(int userDbId, int accountId, Account &account, bool &found);

        // --- drives ---
        [[nodiscard]] bool insertDrive(const Drive &drive);
        [[nodiscard]] bool updateDrive(const Drive &drive, bool &found);
        [[nodiscard]] bool deleteDrive(int dbId, bool &found);
        [[nodiscard]] bool getNewDriveDbId(int &dbId);
        // dbId is 0 when the account holds no drive with that service id.
        [[nodiscard]] bool driveDbId(int accountDbId, int driveId, int &dbId);

        // --- syncs ---
        [[nodiscard]] bool insertSync(const Sync &sync);
        [[nodiscard]] bool updateSync(const Sync &sync, bool &found);
        [[nodiscard]] bool deleteSync(int dbId, bool &found);
        [[nodiscard]] bool getNewSyncDbId(int &dbId);

        // --- selective-sync lists of an older configuration ---
        [[nodiscard]] bool insertMigrationSelectiveSync(const MigrationSelectiveSync &migrationSelectiveSync);

        // --- errors ---
        // On success the record's dbId is the new row's id.
        [[nodiscard]] bool insertError(Error &err);
        [[nodiscard]] bool updateError(const Error &err, bool &found);
        [[nodiscard]] bool deleteError(int64_t dbId, bool &found);
        [[nodiscard]] bool deleteErrors(ErrorLevel level);
        [[nodiscard]] bool deleteAllErrorsByExitCode(ExitCode exitCode);
        [[nodiscard]] bool deleteAllErrorsByExitCause(ExitCause exitCause);

        // --- exclusion templates ---
        // One template a line; a carriage return before the line feed is dropped, nothing else is trimmed.
        [[nodiscard]] static bool getDefaultExclusionTemplatesFromFile(const SyncPath &filePath,
                                                                       std::vector<std::string> &fileTemplates);
        // The stored default templates are made equal to the list file, in one transaction.
        [[nodiscard]] bool updateExclusionTemplates();
        // Replaces every template of one kind by the list, all or nothing.
        [[nodiscard]] bool updateAllExclusionTemplates(bool defaultTemplates,
                                                       const std::vector<ExclusionTemplate> &exclusionTemplateList);
        [[nodiscard]] bool insertExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &constraintError);
        [[nodiscard]] bool updateExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &found);
        [[nodiscard]] bool deleteExclusionTemplate(const std::string &templ, bool &found);
        // Upgrade step of files older than 3.7.2: adds the NFC and NFD forms of the user templates.
        [[nodiscard]] bool insertUserTemplateNormalizations(const std::string &fromVersion);
        // Where the default list is read from.
        SyncPath excludeListFilePath() const;

        // --- selects, sync flags and application state ---
        // Look-ups return false only when the question could not be asked; `found` tells whether the row is there,
        // and the record is written only then. List selects of users, accounts, drives, syncs, templates and
        // migrated entries empty the vector first; error and conflict selects append to it.
        [[nodiscard]] bool selectUser(int dbId, User &user, bool &found);
        [[nodiscard]] bool selectUserByUserId(int userId, User &user, bool &found);
        [[nodiscard]] bool selectLastConnectedUser(User &user, bool &found);
        [[nodiscard]] bool selectAllUsers(std::vector<User> &users);

        [[nodiscard]] bool selectAccount(int dbId, Account &account, bool &found);
        [[nodiscard]] bool selectAllAccounts(std::vector<Account> &accounts);
        [[nodiscard]] bool selectAllAccounts(int userDbId, std::vector<Account> &accounts);

        [[nodiscard]] bool selectDrive(int dbId, Drive &drive, bool &found);
        [[nodiscard]] bool selectDriveByDriveId(int driveId, Drive &drive, bool &found);
        [[nodiscard]] bool selectAllDrives(std::vector<Drive> &drives);
        [[nodiscard]] bool selectAllDrives(int accountDbId, std::vector<Drive> &drives);

        [[nodiscard]] bool selectSync(int dbId, Sync &sync, bool &found);
        [[nodiscard]] bool selectSync(const SyncPath &syncDbPath, Sync &sync, bool &found);
        [[nodiscard]] bool selectAllSyncs(std::vector<Sync> &syncs);
        [[nodiscard]] bool selectAllSyncs(int driveDbId, std::vector<Sync> &syncs);
        [[nodiscard]] bool setSyncPaused(int dbId, bool value, bool &found);
        [[nodiscard]] bool setSyncHasFullyCompleted(int dbId, bool value, bool &found);
        // Upgrade step; paths have no short form here, so there is nothing to rewrite.
        [[nodiscard]] bool replaceShortDbPathsWithLongPaths();

        // Newest first; a negative limit means no limit.
        [[nodiscard]] bool selectAllErrors(int limit, std::vector<Error> &errs);
        // syncDbId 0 selects the errors tied to no sync.
        [[nodiscard]] bool selectAllErrors(ErrorLevel level, int syncDbId, int limit, std::vector<Error> &errs);
        // ConflictType::None selects every conflict of the sync.
        [[nodiscard]] bool selectConflicts(int syncDbId, ConflictType filter, std::vector<Error> &errs);

        [[nodiscard]] bool selectParameters(Parameters &parameters, bool &found);

        [[nodiscard]] bool selectAllExclusionTemplates(bool defaultTemplates, std::vector<ExclusionTemplate> &exclusionTemplates);
        [[nodiscard]] bool selectAllExclusionTemplates(std::vector<ExclusionTemplate> &exclusionTemplates);
        [[nodiscard]] bool selectAllMigrationSelectiveSync(std::vector<MigrationSelectiveSync> &migrationSelectiveSyncList);

        // False, with found false, when the account (or drive) is missing.
        [[nodiscard]] bool selectUserFromAccountDbId(int accountDbId, User &user, bool &found);
        [[nodiscard]] bool selectUserFromDriveDbId(int driveDbId, User &user, bool &found);

        // Application state: one text row per key of table app_state.
        [[nodiscard]] bool createAppState();
        [[nodiscard]] bool prepareAppState();
        // Gives every key its row with its default; a stored value is kept (an empty app id is replaced).
        [[nodiscard]] bool insertDefaultAppState();
        // Inserts the key when it has no row; overwrites only an empty stored value, and only with updateIfEmpty.
        // An empty value is refused; appStateEmptyValueMarker stores the empty string.
        [[nodiscard]] bool insertAppState(AppStateKey key, const std::string &value, bool updateIfEmpty = false);
        // Reads the stored text into the alternative that value already holds.
        [[nodiscard]] bool selectAppState(AppStateKey key, AppStateValue &value, bool &found);
        // Never creates a row.
        [[nodiscard]] bool updateAppState(AppStateKey key, const AppStateValue &value, bool &found);
        static constexpr const char *appStateEmptyValueMarker = "__DEFAULT_IS_EMPTY__";
        // --- end selects ---

    private:
        [[nodiscard]] bool createTable(const char *requestId, const char *query, bool isFirstTable, bool &retry);
        [[nodiscard]] bool prepareStatements();
        [[nodiscard]] bool initData();
        [[nodiscard]] bool upgradeTables();
        [[nodiscard]] bool fillNewParametersColumns();
        // The 32 values of "insert_parameters" and "update_parameters".
        static std::vector<dbtype> parametersValues(const Parameters &parameters, bool extendedLog);
        // Reads the current row of "select_parameters" into the record.
        void readParametersRow(const char *requestId, Parameters &parameters);
        // Under the lock: bind and run (Db::resetAndBind: a statement whose values did not all bind is not run).
        [[nodiscard]] bool write(const char *requestId, const std::vector<dbtype> &values, int *errId = nullptr);
        [[nodiscard]] bool writeOneRow(const char *requestId, const std::vector<dbtype> &values, bool &found);

        // Reads, under the lock. The statement is reset and bound first: a failed reset or bind is reported and the
        // select does not run. Afterwards the statement is reset, so that it keeps no read open.
        // False when a value did not bind or a row could not be fetched.
        // readRow is called on each row, in order.
        [[nodiscard]] bool forEachRow(const char *requestId, const std::vector<dbtype> &values,
                                      const std::function<void()> &readRow);
        // readRow is called on the first row only, when there is one; found tells whether there is.
        [[nodiscard]] bool selectOne(const char *requestId, const std::vector<dbtype> &values, bool &found,
                                     const std::function<void()> &readRow);
        // Steps the statement; false, with a warning, when the row could not be fetched.
        [[nodiscard]] bool fetchRow(const char *requestId, bool &found);

        bool _test = false;
        // Why the initial data could not be written, when a step knows more than "it failed".
        std::string _failureReason;

        // Guards _instance and _lastOpenError; any thread may ask for the instance (jobs read settings on pool
        // threads). Held while the instance is opened; recursive because the opening may ask for it again.
        static std::recursive_mutex _instanceMutex;
        static std::shared_ptr<ParmsDb> _instance;
        static std::string _lastOpenError;
};

} // namespace ZYN
