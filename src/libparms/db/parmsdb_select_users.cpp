// Preparation of the selects, and the user and account selects of the settings database.

#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_select_sql.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/user.h"

#include "libcommonserver/log/log.h"

#include <utility>

namespace ZYN {

// Prepares each select, plus the two sync flag updates, under the id that the query methods later
// pass when they run it, so it must succeed before any of them is called. The statements are
// prepared in array order, and the first failure returns false, leaving every later entry
// unprepared. The two error selects take their texts from parmsselectsql.
bool ParmsDb::prepareSelects() {
    const std::pair<const char *, const char *> statements[] = {
            {parmssql::selectParametersId, parmssql::selectParameters},
            {parmssql::selectUserId, parmssql::selectUser},
            {parmssql::selectUserByUserIdId, parmssql::selectUserByUserId},
            {parmssql::selectUsersId, parmssql::selectUsers},
            {parmssql::selectLastConnectedUserId, parmssql::selectLastConnectedUser},
            {parmssql::selectAccountId, parmssql::selectAccount},
            {parmssql::selectAccountsId, parmssql::selectAccounts},
            {parmssql::selectAccountsByUserId, parmssql::selectAccountsByUser},
            {parmssql::selectDriveId, parmssql::selectDrive},
            {parmssql::selectDriveByDriveIdId, parmssql::selectDriveByDriveId},
            {parmssql::selectDrivesId, parmssql::selectDrives},
            {parmssql::selectDrivesByAccountId, parmssql::selectDrivesByAccount},
            {parmssql::selectSyncId, parmssql::selectSync},
            {parmssql::selectSyncByPathId, parmssql::selectSyncByPath},
            {parmssql::selectSyncsId, parmssql::selectSyncs},
            {parmssql::selectSyncsByDriveId, parmssql::selectSyncsByDrive},
            {parmssql::updateSyncPausedId, parmssql::updateSyncPaused},
            {parmssql::updateSyncHasFullyCompletedId, parmssql::updateSyncHasFullyCompleted},
            {parmssql::selectExclusionTemplatesByDefId, parmssql::selectExclusionTemplatesByDef},
            {parmssql::selectExclusionTemplatesId, parmssql::selectExclusionTemplates},
            {parmssql::selectAllErrorsId, parmsselectsql::selectAllErrorsNewestFirst},
            {parmssql::selectErrorByLevelAndSyncDbIdId, parmsselectsql::selectErrorByLevelAndSyncDbIdNewestFirst},
            {parmssql::selectAllConflictsBySyncDbIdId, parmssql::selectAllConflictsBySyncDbId},
            {parmssql::selectFilteredConflictsBySyncDbIdId, parmssql::selectFilteredConflictsBySyncDbId},
            {parmssql::selectMigrationSelectiveSyncId, parmssql::selectMigrationSelectiveSync},
    };
    for (const auto &[id, sql]: statements) {
        if (!createAndPrepareRequest(id, sql)) return false;
    }
    return true;
}

// Users

namespace {

// Reads the columns that follow the key of "select_user" and "select_user_by_userid" (1 to 6) into the record.
void readUserColumns(ParmsDb &db, const char *id, User &user) {
    // Column 0 holds the key the caller does not already know: userId for select_user and dbId for
    // select_user_by_userid. This fills the remaining six columns, reusing strResult for the four
    // strings.
    std::string strResult;
    LOG_IF_FAIL(db.queryStringValue(id, 1, strResult));
    user.setKeychainKey(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 2, strResult));
    user.setName(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 3, strResult));
    user.setEmail(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 4, strResult));
    user.setAvatarUrl(strResult);
    // Column 5 is the avatar blob; the shared pointer is handed to setAvatar as read.
    std::shared_ptr<std::vector<char>> blobResult;
    LOG_IF_FAIL(db.queryBlobValue(id, 5, blobResult));
    user.setAvatar(blobResult);
    int intResult = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 6, intResult));
    user.setToMigrate(intResult != 0);
}

// Reads a full row of "select_users" or "select_last_connected_user".
User readFullUserRow(ParmsDb &db, const char *id) {
    // Both selects return the whole row, with dbId first and toMigrate last at column 7; any
    // nonzero toMigrate reads as true.
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    int userId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 1, userId));
    std::string keychainKey;
    LOG_IF_FAIL(db.queryStringValue(id, 2, keychainKey));
    std::string name;
    LOG_IF_FAIL(db.queryStringValue(id, 3, name));
    std::string email;
    LOG_IF_FAIL(db.queryStringValue(id, 4, email));
    std::string avatarUrl;
    LOG_IF_FAIL(db.queryStringValue(id, 5, avatarUrl));
    std::shared_ptr<std::vector<char>> avatar;
    LOG_IF_FAIL(db.queryBlobValue(id, 6, avatar));
    int toMigrate = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 7, toMigrate));
    return User(dbId, userId, keychainKey, name, email, avatarUrl, avatar, toMigrate != 0);
}

// Reads one row of "select_accounts" (userDbId in column 2) or "select_accounts_by_user" (no such column: the given
// user id is used and the name comes one index earlier).
Account readAccountListRow(ParmsDb &db, const char *id, bool hasUserColumn, int userDbId) {
    // With the user column, the 0 passed in is overwritten from column 2 before the Account is
    // built.
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    int accountId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 1, accountId));
    if (hasUserColumn) LOG_IF_FAIL(db.queryIntValue(id, 2, userDbId));
    std::string name;
    LOG_IF_FAIL(db.queryStringValue(id, hasUserColumn ? 3 : 2, name));
    return Account(dbId, accountId, userDbId, name);
}

} // namespace

// found and the return value come from selectOne. dbId is taken from the argument, since the
// select does not return it, and userId comes from column 0.
bool ParmsDb::selectUser(int dbId, User &user, bool &found) {
    const char *id = parmssql::selectUserId;
    return selectOne(id, {dbId}, found, [&] {
        user.setDbId(dbId);
        int userId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, userId));
        user.setUserId(userId);
        readUserColumns(*this, id, user);
    });
}

// Mirror of selectUser keyed by userId; column 0 here holds dbId.
bool ParmsDb::selectUserByUserId(int userId, User &user, bool &found) {
    const char *id = parmssql::selectUserByUserIdId;
    return selectOne(id, {userId}, found, [&] {
        user.setUserId(userId);
        int dbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, dbId));
        user.setDbId(dbId);
        readUserColumns(*this, id, user);
    });
}

// No value is bound; which user the select returns is decided by its SQL text alone.
bool ParmsDb::selectLastConnectedUser(User &user, bool &found) {
    const char *id = parmssql::selectLastConnectedUserId;
    return selectOne(id, {}, found, [&] {
        const User row = readFullUserRow(*this, id);
        // Copy the stored fields only: what the table does not hold stays as the caller had it.
        user.setDbId(row.dbId());
        user.setUserId(row.userId());
        user.setKeychainKey(row.keychainKey());
        user.setName(row.name());
        user.setEmail(row.email());
        user.setAvatarUrl(row.avatarUrl());
        user.setAvatar(row.avatar());
        user.setToMigrate(row.toMigrate());
    });
}

// Cleared first. getNewUserDbId reads this list and relies on ascending dbId order: for dbIds 1, 2
// and 4 its candidate goes 1, 2, 3, then 4 > 3 stops the scan and 3 is returned.
bool ParmsDb::selectAllUsers(std::vector<User> &users) {
    const char *id = parmssql::selectUsersId;
    users.clear();
    return forEachRow(id, {}, [&] { users.push_back(readFullUserRow(*this, id)); });
}

// Accounts

bool ParmsDb::selectAccount(int dbId, Account &account, bool &found) {
    // Columns 0 to 2 are accountId, userDbId and name. dbId comes from the argument, and intResult
    // is reused for both integers.
    const char *id = parmssql::selectAccountId;
    return selectOne(id, {dbId}, found, [&] {
        account.setDbId(dbId);
        int intResult = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, intResult));
        account.setAccountId(intResult);
        LOG_IF_FAIL(queryIntValue(id, 1, intResult));
        account.setUserDbId(intResult);
        std::string name;
        LOG_IF_FAIL(queryStringValue(id, 2, name));
        account.setName(name);
    });
}

bool ParmsDb::selectAllAccounts(std::vector<Account> &accounts) {
    const char *id = parmssql::selectAccountsId;
    accounts.clear();
    // Every account takes its userDbId from column 2 of the row.
    return forEachRow(id, {}, [&] { accounts.push_back(readAccountListRow(*this, id, true, 0)); });
}

bool ParmsDb::selectAllAccounts(int userDbId, std::vector<Account> &accounts) {
    const char *id = parmssql::selectAccountsByUserId;
    accounts.clear();
    // Only this user's accounts are listed, each built with the argument as its userDbId.
    return forEachRow(id, {userDbId}, [&] { accounts.push_back(readAccountListRow(*this, id, false, userDbId)); });
}

// The user behind an account or a drive

bool ParmsDb::selectUserFromAccountDbId(int accountDbId, User &user, bool &found) {
    // Unlike the plain selects, a missing account returns false with found false, after a warning.
    // Only when the account exists do found and the result come from selectUser on its userDbId.
    Account account;
    if (!selectAccount(accountDbId, account, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAccount");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "Account not found for accountDbId=" << accountDbId);
        return false;
    }
    return selectUser(account.userDbId(), user, found);
}

bool ParmsDb::selectUserFromDriveDbId(int driveDbId, User &user, bool &found) {
    // Walks from drive to account to user through separate selects; a missing drive returns false
    // with found false. selectDrive releases _mutex before returning, so a change between the
    // steps is not excluded.
    Drive drive;
    if (!selectDrive(driveDbId, drive, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectDrive");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "Drive not found for driveDbId=" << driveDbId);
        return false;
    }
    return selectUserFromAccountDbId(drive.accountDbId(), user, found);
}

} // namespace ZYN
