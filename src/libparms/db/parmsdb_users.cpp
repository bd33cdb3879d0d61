#include "libparms/db/parmsdb.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// The first id, counting from 1, that the list (in ascending dbId order) does not hold.
template<class Record>
int firstFreeDbId(const std::vector<Record> &records) {
    int candidate = 1;
    for (const auto &record: records) {
        if (record.dbId() > candidate) break;
        ++candidate;
    }
    return candidate;
}

} // namespace

// --- users ---

bool ParmsDb::insertUser(const User &user) {
    return write(parmssql::insertUserId, {user.dbId(), user.userId(), user.keychainKey(), user.name(), user.email(), user.avatarUrl(),
                                user.avatar(), static_cast<int>(user.toMigrate())});
}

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

bool ParmsDb::getNewUserDbId(int &dbId) {
    std::vector<User> users;
    if (!selectAllUsers(users)) {
        LOG_WARN(_logger, "Error in selectAllUsers");
        return false;
    }
    dbId = firstFreeDbId(users);
    return true;
}

// --- accounts ---

bool ParmsDb::insertAccount(const Account &account) {
    return write(parmssql::insertAccountId, {account.dbId(), account.accountId(), account.userDbId(), account.name()});
}

bool ParmsDb::updateAccount(const Account &account, bool &found) {
    return writeOneRow(parmssql::updateAccountId, {account.accountId(), account.userDbId(), account.name(), account.dbId()}, found);
}

bool ParmsDb::deleteAccount(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteAccountId, {dbId}, found);
}

bool ParmsDb::getNewAccountDbId(int &dbId) {
    std::vector<Account> accounts;
    if (!selectAllAccounts(accounts)) {
        LOG_WARN(_logger, "Error in selectAllAccounts");
        return false;
    }
    dbId = firstFreeDbId(accounts);
    return true;
}

bool ParmsDb::accountFromUserDbIdAndAccountId(int userDbId, int accountId, Account &account, bool &found) {
    found = false;
    std::vector<Account> accounts;
    if (!selectAllAccounts(userDbId, accounts)) {
        LOG_WARN(_logger, "Error in selectAllAccounts");
        return false;
    }
    for (const auto &candidate: accounts) {
        if (candidate.accountId() == accountId) {
            account = candidate;
            found = true;
            break;
        }
    }
    return true;
}

// --- drives ---

bool ParmsDb::insertDrive(const Drive &drive) {
    return write(parmssql::insertDriveId, {drive.dbId(), drive.driveId(), drive.accountDbId(), drive.name(), drive.size(), drive.color(),
                                 static_cast<int>(drive.notifications()), static_cast<int>(drive.admin())});
}

bool ParmsDb::updateDrive(const Drive &drive, bool &found) {
    return writeOneRow(parmssql::updateDriveId,
                       {drive.driveId(), drive.accountDbId(), drive.name(), drive.size(), drive.color(),
                        static_cast<int>(drive.notifications()), static_cast<int>(drive.admin()), drive.dbId()},
                       found);
}

bool ParmsDb::deleteDrive(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteDriveId, {dbId}, found);
}

bool ParmsDb::getNewDriveDbId(int &dbId) {
    std::vector<Drive> drives;
    if (!selectAllDrives(drives)) {
        LOG_WARN(_logger, "Error in selectAllDrives");
        return false;
    }
    dbId = firstFreeDbId(drives);
    return true;
}

bool ParmsDb::driveDbId(int accountDbId, int driveId, int &dbId) {
    std::vector<Drive> drives;
    if (!selectAllDrives(accountDbId, drives)) {
        LOG_WARN(_logger, "Error in selectAllDrives");
        return false;
    }
    dbId = 0;
    for (const auto &drive: drives) {
        if (drive.driveId() == driveId) {
            dbId = drive.dbId();
            break;
        }
    }
    return true;
}

// --- syncs ---

bool ParmsDb::getNewSyncDbId(int &dbId) {
    std::vector<Sync> syncs;
    if (!selectAllSyncs(syncs)) {
        LOG_WARN(_logger, "Error in selectAllSyncs");
        return false;
    }
    dbId = firstFreeDbId(syncs);
    return true;
}

} // namespace ZYN
