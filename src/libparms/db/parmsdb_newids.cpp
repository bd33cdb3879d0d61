// ParmsDb: the first free database id of users, accounts, drives and syncs.

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// The first id, counting from 1, that the list (in ascending dbId order) does not hold; false, with a warning
// naming the select, when the list could not be read.
template<class Record>
bool firstFreeDbId(const log4cplus::Logger &logger, bool selected, const char *selectName, const std::vector<Record> &records,
                   int &dbId) {
    if (!selected) {
        LOG_WARN(logger, "Error in " << selectName);
        return false;
    }
    int candidate = 1;
    for (const auto &record : records) {
        if (record.dbId() > candidate) break;
        ++candidate;
    }
    dbId = candidate;
    return true;
}

} // namespace

bool ParmsDb::getNewUserDbId(int &dbId) {
    std::vector<User> users;
    return firstFreeDbId(_logger, selectAllUsers(users), "selectAllUsers", users, dbId);
}

bool ParmsDb::getNewAccountDbId(int &dbId) {
    std::vector<Account> accounts;
    return firstFreeDbId(_logger, selectAllAccounts(accounts), "selectAllAccounts", accounts, dbId);
}

bool ParmsDb::getNewDriveDbId(int &dbId) {
    std::vector<Drive> drives;
    return firstFreeDbId(_logger, selectAllDrives(drives), "selectAllDrives", drives, dbId);
}

bool ParmsDb::getNewSyncDbId(int &dbId) {
    std::vector<Sync> syncs;
    return firstFreeDbId(_logger, selectAllSyncs(syncs), "selectAllSyncs", syncs, dbId);
}

} // namespace ZYN
