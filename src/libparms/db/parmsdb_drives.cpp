// ParmsDb: drives.

#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

// Values are bound in the column order of "insert_drive". The two flags are stored as 0 or 1.
bool ParmsDb::insertDrive(const Drive &drive) {
    return write(parmssql::insertDriveId,
                 {drive.dbId(), drive.driveId(), drive.accountDbId(), drive.name(), drive.size(), drive.color(),
                  static_cast<int>(drive.notifications()), static_cast<int>(drive.admin())});
}

// dbId is bound last because it is the key of the update. found is false when no drive row has
// that dbId.
bool ParmsDb::updateDrive(const Drive &drive, bool &found) {
    return writeOneRow(parmssql::updateDriveId,
                       {drive.driveId(), drive.accountDbId(), drive.name(), drive.size(), drive.color(),
                        static_cast<int>(drive.notifications()), static_cast<int>(drive.admin()), drive.dbId()},
                       found);
}

bool ParmsDb::deleteDrive(int dbId, bool &found) {
    return writeOneRow(parmssql::deleteDriveId, {dbId}, found);
}

// Scans the account's drives in memory instead of running a query of its own. For example, with
// drives of service ids 10 and 12, asking for 12 gives the second row's dbId and asking for 11
// gives 0. If the select fails, dbId is left as it was.
bool ParmsDb::driveDbId(int accountDbId, int driveId, int &dbId) {
    std::vector<Drive> drives;
    if (!selectAllDrives(accountDbId, drives)) {
        LOG_WARN(_logger, "Error in selectAllDrives");
        return false;
    }
    dbId = 0;
    for (const auto &drive : drives) {
        if (drive.driveId() == driveId) {
            dbId = drive.dbId();
            break;
        }
    }
    return true;
}

namespace {

// Reads, from column `first` on, name, size, color, notifications and admin into the record.
void readDriveTail(ParmsDb &db, const char *id, int first, Drive &drive) {
    std::string strResult;
    // A column that cannot be read is only logged, and reading goes on with the next one.
    // strResult and intResult are reused from column to column.
    LOG_IF_FAIL(db.queryStringValue(id, first, strResult));
    drive.setName(strResult);
    int64_t size = 0;
    LOG_IF_FAIL(db.queryInt64Value(id, first + 1, size));
    drive.setSize(size);
    LOG_IF_FAIL(db.queryStringValue(id, first + 2, strResult));
    drive.setColor(strResult);
    int intResult = 0;
    LOG_IF_FAIL(db.queryIntValue(id, first + 3, intResult));
    // Any nonzero stored value counts as true.
    drive.setNotifications(intResult != 0);
    LOG_IF_FAIL(db.queryIntValue(id, first + 4, intResult));
    drive.setAdmin(intResult != 0);
}

// Reads a row of "select_drive" or "select_drive_by_driveid" into the record and returns column 0: the id that was
// not looked up.
int readDriveLookUpRow(ParmsDb &db, const char *id, Drive &drive) {
    int otherId = 0;
    // Column 0 is driveId for "select_drive" and dbId for "select_drive_by_driveid"; the caller
    // decides which setter gets it.
    LOG_IF_FAIL(db.queryIntValue(id, 0, otherId));
    int accountDbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 1, accountDbId));
    drive.setAccountDbId(accountDbId);
    readDriveTail(db, id, 2, drive);
    return otherId;
}

// Reads one row of "select_drives" (accountDbId in column 2) or "select_drives_by_account" (no such column: the
// given account id is used and every later column comes one index earlier).
Drive readDriveListRow(ParmsDb &db, const char *id, bool hasAccountColumn, int accountDbId) {
    int dbId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 0, dbId));
    int driveId = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 1, driveId));
    // With the account column, name through admin sit in columns 3 to 7; without it, they sit in 2
    // to 6.
    if (hasAccountColumn) LOG_IF_FAIL(db.queryIntValue(id, 2, accountDbId));
    // The name, size, color and flags given here are placeholders that readDriveTail overwrites.
    Drive drive(dbId, driveId, accountDbId, "", 0, "", true, false);
    readDriveTail(db, id, hasAccountColumn ? 3 : 2, drive);
    return drive;
}

} // namespace

bool ParmsDb::selectDrive(int dbId, Drive &drive, bool &found) {
    const char *id = parmssql::selectDriveId;
    return selectOne(id, {dbId}, found, [&] {
        // The id that was looked up comes from the argument, and the other id comes from column 0
        // of the row.
        drive.setDbId(dbId);
        drive.setDriveId(readDriveLookUpRow(*this, id, drive));
    });
}

bool ParmsDb::selectDriveByDriveId(int driveId, Drive &drive, bool &found) {
    const char *id = parmssql::selectDriveByDriveIdId;
    return selectOne(id, {driveId}, found, [&] {
        drive.setDriveId(driveId);
        drive.setDbId(readDriveLookUpRow(*this, id, drive));
    });
}

bool ParmsDb::selectAllDrives(std::vector<Drive> &drives) {
    const char *id = parmssql::selectDrivesId;
    drives.clear();
    // The 0 passed as account id is replaced by column 2 of each row.
    return forEachRow(id, {}, [&] { drives.push_back(readDriveListRow(*this, id, true, 0)); });
}

bool ParmsDb::selectAllDrives(int accountDbId, std::vector<Drive> &drives) {
    const char *id = parmssql::selectDrivesByAccountId;
    drives.clear();
    return forEachRow(id, {accountDbId}, [&] { drives.push_back(readDriveListRow(*this, id, false, accountDbId)); });
}

} // namespace ZYN
