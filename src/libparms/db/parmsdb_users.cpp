// ParmsDb: users and accounts.

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"
#include "libparms/db/user.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// --- users ---

bool ParmsDb::insertUser(const User &user) {
    // The record's own dbId is bound first and toMigrate is bound as an integer, 1 for true and 0
    // for false. The other fields follow in the order listed.
    return write(parmssql::insertUserId, {user.dbId(), user.userId(), user.keychainKey(), user.name(), user.email(),
                                          user.avatarUrl(), user.avatar(), static_cast<int>(user.toMigrate())});
}

// Unlike the insert, the key dbId is bound last, after the seven updated values. writeOneRow fills
// found for the caller.
bool ParmsDb::updateUser(const User &user, bool &found) {
    return writeOneRow(parmssql::updateUserId,
                       {user.userId(), user.keychainKey(), user.name(), user.email(), user.avatarUrl(), user.avatar(),
                        static_cast<int>(user.toMigrate()), user.dbId()},
                       found);
}

// The foreign keys remove the user's accounts, their drives, syncs and the errors of those syncs.
bool ParmsDb::deleteUser(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteUserId, {dbId}, found);
}

// --- accounts ---

bool ParmsDb::insertAccount(const Account &account) {
    // Binds dbId, accountId, the owning user's dbId and the name, in that order.
    return write(parmssql::insertAccountId, {account.dbId(), account.accountId(), account.userDbId(), account.name()});
}

bool ParmsDb::updateAccount(const Account &account, bool &found) {
    // As with users, the key dbId is bound last, after the values it updates.
    return writeOneRow(parmssql::updateAccountId, {account.accountId(), account.userDbId(), account.name(), account.dbId()},
                       found);
}

bool ParmsDb::deleteAccount(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteAccountId, {dbId}, found);
}

bool ParmsDb::accountFromUserDbIdAndAccountId(int userDbId, int accountId, Account &account, bool &found) {
    // found is reset first, so it stays false when the user has no account with that accountId,
    // and the method still returns true.
    found = false;
    std::vector<Account> accounts;
    // Filters in memory: every account of the user is read, then the first one with a matching
    // accountId is kept.
    if (!selectAllAccounts(userDbId, accounts)) {
        LOG_WARN(_logger, "Error in selectAllAccounts");
        return false;
    }
    for (const auto &candidate : accounts) {
        if (candidate.accountId() == accountId) {
            account = candidate;
            found = true;
            break;
        }
    }
    return true;
}

namespace {

// Reads the columns that follow the key of "select_user" and "select_user_by_userid" (1 to 6) into the record.
void readUserColumns(ParmsDb &db, const char *id, User &user) {
    // One string buffer is reused for the four text columns. Each value goes to its setter before
    // the next read overwrites it.
    std::string strResult;
    LOG_IF_FAIL(db.queryStringValue(id, 1, strResult));
    user.setKeychainKey(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 2, strResult));
    user.setName(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 3, strResult));
    user.setEmail(strResult);
    LOG_IF_FAIL(db.queryStringValue(id, 4, strResult));
    user.setAvatarUrl(strResult);
    std::shared_ptr<std::vector<char>> blobResult;
    LOG_IF_FAIL(db.queryBlobValue(id, 5, blobResult));
    user.setAvatar(blobResult);
    int intResult = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 6, intResult));
    // Any non-zero integer means the user is to be migrated.
    user.setToMigrate(intResult != 0);
}

// Reads a full row of "select_users" or "select_last_connected_user".
User readFullUserRow(ParmsDb &db, const char *id) {
    // Unlike readUserColumns, column 0 holds the dbId and column 1 the userId, so each later field
    // sits one index further on.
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
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    int accountId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 1, accountId));
    // userDbId is a by-value parameter, so overwriting it here changes only the copy used to build
    // the Account.
    if (hasUserColumn) LOG_IF_FAIL(db.queryIntValue(id, 2, userDbId));
    std::string name;
    LOG_IF_FAIL(db.queryStringValue(id, hasUserColumn ? 3 : 2, name));
    return Account(dbId, accountId, userDbId, name);
}

} // namespace

bool ParmsDb::selectUser(int dbId, User &user, bool &found) {
    const char *id = parmssql::selectUserId;
    // The key is not read back: dbId is set from the argument, and column 0 of this query holds
    // the userId.
    return selectOne(id, {dbId}, found, [&] {
        user.setDbId(dbId);
        int userId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, userId));
        user.setUserId(userId);
        readUserColumns(*this, id, user);
    });
}

bool ParmsDb::selectUserByUserId(int userId, User &user, bool &found) {
    const char *id = parmssql::selectUserByUserIdId;
    // Mirror of selectUser: the userId argument is stored and column 0 holds the dbId. Columns 1
    // to 6 are shared through readUserColumns.
    return selectOne(id, {userId}, found, [&] {
        user.setUserId(userId);
        int dbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, dbId));
        user.setDbId(dbId);
        readUserColumns(*this, id, user);
    });
}

bool ParmsDb::selectLastConnectedUser(User &user, bool &found) {
    const char *id = parmssql::selectLastConnectedUserId;
    // No value is bound: the query itself picks the row.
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

bool ParmsDb::selectAllUsers(std::vector<User> &users) {
    const char *id = parmssql::selectUsersId;
    // Cleared first, so earlier contents of the vector never mix with the rows read here.
    users.clear();
    return forEachRow(id, {}, [&] { users.push_back(readFullUserRow(*this, id)); });
}

// Accounts

bool ParmsDb::selectAccount(int dbId, Account &account, bool &found) {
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
    // userDbId comes from column 2 here, so the 0 passed in is overwritten for every row.
    return forEachRow(id, {}, [&] { accounts.push_back(readAccountListRow(*this, id, true, 0)); });
}

bool ParmsDb::selectAllAccounts(int userDbId, std::vector<Account> &accounts) {
    const char *id = parmssql::selectAccountsByUserId;
    accounts.clear();
    // This query has no user column, so each Account gets the userDbId the query was bound with.
    return forEachRow(id, {userDbId}, [&] { accounts.push_back(readAccountListRow(*this, id, false, userDbId)); });
}

// The user behind an account or a drive

bool ParmsDb::selectUserFromAccountDbId(int accountDbId, User &user, bool &found) {
    Account account;
    // Unlike the plain selects, a missing account makes this method return false, with found left
    // false.
    if (!selectAccount(accountDbId, account, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAccount");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "Account not found for accountDbId=" << accountDbId);
        return false;
    }
    // From here on, found reflects the user lookup.
    return selectUser(account.userDbId(), user, found);
}

bool ParmsDb::selectUserFromDriveDbId(int driveDbId, User &user, bool &found) {
    Drive drive;
    // A missing drive also ends with false, like a missing account one level down.
    if (!selectDrive(driveDbId, drive, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectDrive");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "Drive not found for driveDbId=" << driveDbId);
        return false;
    }
    // Goes through selectUserFromAccountDbId, so a drive whose account is missing also returns
    // false.
    return selectUserFromAccountDbId(drive.accountDbId(), user, found);
}

} // namespace ZYN
