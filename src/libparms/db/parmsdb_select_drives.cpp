// Drive selects of the settings database.

#include "libparms/db/parmsdb.h"
#include "libparms/db/drive.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Reads, from column `first` on, name, size, color, notifications and admin into the record.
void readDriveTail(ParmsDb &db, const char *id, int first, Drive &drive) {
    // Only the starting offset differs between callers. selectDrive, selectDriveByDriveId and the
    // by-account list start at 2, while selectAllDrives starts at 3 because its row also carries
    // accountDbId.
    std::string strResult;
    LOG_IF_FAIL(db.queryStringValue(id, first, strResult));
    drive.setName(strResult);
    // Size is the only 64-bit column of the tail.
    int64_t size = 0;
    LOG_IF_FAIL(db.queryInt64Value(id, first + 1, size));
    drive.setSize(size);
    LOG_IF_FAIL(db.queryStringValue(id, first + 2, strResult));
    drive.setColor(strResult);
    int intResult = 0;
    LOG_IF_FAIL(db.queryIntValue(id, first + 3, intResult));
    drive.setNotifications(intResult != 0);
    LOG_IF_FAIL(db.queryIntValue(id, first + 4, intResult));
    drive.setAdmin(intResult != 0);
}

} // namespace

// Returns false only when stepping the query fails; a missing row gives true with found false and
// leaves drive untouched. The statement is reset and its bindings cleared before ?1 is bound, so
// nothing from an earlier use of the same prepared statement carries over.
bool ParmsDb::selectDrive(int dbId, Drive &drive, bool &found) {
    const char *id = parmssql::selectDriveId;
    const std::scoped_lock lock(_mutex);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, dbId));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;

    // The key is not among the selected columns, so it comes from the argument. Column 0 holds
    // driveId and column 1 accountDbId.
    drive.setDbId(dbId);
    int intResult = 0;
    LOG_IF_FAIL(queryIntValue(id, 0, intResult));
    drive.setDriveId(intResult);
    LOG_IF_FAIL(queryIntValue(id, 1, intResult));
    drive.setAccountDbId(intResult);
    readDriveTail(*this, id, 2, drive);
    // Reset after the read so the next call finds the statement at its start.
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

// Mirror of selectDrive keyed by the drive id; here column 0 holds dbId instead of driveId.
bool ParmsDb::selectDriveByDriveId(int driveId, Drive &drive, bool &found) {
    const char *id = parmssql::selectDriveByDriveIdId;
    const std::scoped_lock lock(_mutex);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, driveId));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;

    drive.setDriveId(driveId);
    int intResult = 0;
    LOG_IF_FAIL(queryIntValue(id, 0, intResult));
    drive.setDbId(intResult);
    LOG_IF_FAIL(queryIntValue(id, 1, intResult));
    drive.setAccountDbId(intResult);
    readDriveTail(*this, id, 2, drive);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool ParmsDb::selectAllDrives(std::vector<Drive> &drives) {
    const char *id = parmssql::selectDrivesId;
    const std::scoped_lock lock(_mutex);
    // Cleared first, so the vector holds only this call's rows. If a step fails midway, the rows
    // read before it stay in the vector and false is returned.
    drives.clear();
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    bool found = false;
    for (;;) {
        if (!queryNext(id, found)) {
            LOG_WARN(_logger, "Error getting query result: " << id);
            return false;
        }
        if (!found) break;
        int dbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, dbId));
        int driveId = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, driveId));
        int accountDbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 2, accountDbId));
        // The placeholder name, size, color and flags are all overwritten by readDriveTail from
        // column 3.
        Drive drive(dbId, driveId, accountDbId, "", 0, "", true, false);
        readDriveTail(*this, id, 3, drive);
        drives.push_back(std::move(drive));
    }
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

// accountDbId is not selected, so every drive gets the argument and the tail starts at column 2.
bool ParmsDb::selectAllDrives(int accountDbId, std::vector<Drive> &drives) {
    const char *id = parmssql::selectDrivesByAccountId;
    const std::scoped_lock lock(_mutex);
    drives.clear();
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    LOG_IF_FAIL(queryBindValue(id, 1, accountDbId));
    bool found = false;
    for (;;) {
        if (!queryNext(id, found)) {
            LOG_WARN(_logger, "Error getting query result: " << id);
            return false;
        }
        if (!found) break;
        int dbId = 0;
        LOG_IF_FAIL(queryIntValue(id, 0, dbId));
        int driveId = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, driveId));
        Drive drive(dbId, driveId, accountDbId, "", 0, "", true, false);
        readDriveTail(*this, id, 2, drive);
        drives.push_back(std::move(drive));
    }
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

} // namespace ZYN
