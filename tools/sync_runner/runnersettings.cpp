/*
 * Reads and writes the settings database of a runner data folder through the process-wide ParmsDb.
 * prepareDataDir creates the folder, and open makes its settings file the process-wide database.
 * Every other method reaches it through db(), so open must have succeeded first. ensureUser,
 * findSync and addSync then find or create the single user, account, drive and sync rows, each
 * looking up before inserting so that a rerun reuses rows. Each method reports failure as false,
 * with a sentence in error.
 */
#include "runnersettings.h"

#include "libcommonserver/db/db.h"
#include "libcommonserver/io/syncfolderguard.h"
#include "libcommonserver/network/proxy.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/exclusiontemplate.h"
#include "libparms/db/parameters.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "version.h"

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

namespace ZYN {

// Each call asks ParmsDb::instance() again; this class holds no pointer of its own.
std::shared_ptr<ParmsDb> RunnerSettings::db() {
    return ParmsDb::instance();
}

bool RunnerSettings::prepareDataDir(const SyncPath &dataDir, std::string &error) {
    std::error_code ec;
    // Succeeds when the folder already exists, so every run may call it.
    std::filesystem::create_directories(dataDir, ec);
    if (ec) {
        error = "cannot create the data folder " + dataDir.string() + ": " + ec.message();
        return false;
    }
    // It holds the settings and the sync's state; nobody else has to read them.
    (void)::chmod(dataDir.c_str(), 0700); // a folder we cannot make private still works
    return true;
}

bool RunnerSettings::open(const SyncPath &dataDir, std::string &error) {
    // The settings file sits directly in the data folder. addSync relies on this to put the sync
    // database beside it. On failure the reason comes from lastOpenError.
    if (!ParmsDb::instance(dataDir / settingsFileName, ZYNDRO_VERSION_STR, false, false)) {
        error = ParmsDb::lastOpenError();
        return false;
    }
    return true;
}

bool RunnerSettings::excludeLockFile(std::string &error) {
    bool constraintError = false;
    // A constraint error on insert means an earlier run already wrote the template, so it counts
    // as success. Only a failure without one is reported.
    if (db()->insertExclusionTemplate(ExclusionTemplate(SyncFolderGuard::syncLockName, false, false), constraintError) ||
        constraintError) // already there
        return true;
    error = "cannot write the exclusion of the sync folder's lock file in the settings database";
    return false;
}

bool RunnerSettings::applyProxy(std::string &error) {
    Parameters parameters;
    bool found = false;
    // A missing parameters row is reported as a read failure, not replaced with defaults.
    if (!db()->selectParameters(parameters, found) || !found) {
        error = "cannot read the proxy settings from the settings database";
        return false;
    }
    ProxyConfig config = parameters.proxyConfig();
    // A row never set is read as no proxy, as the server reads it.
    if (config.type() == ProxyType::Undefined) config.setType(ProxyType::None);
    const auto proxy = Proxy::instance(config);
    if (!proxy) {
        error = "cannot set the proxy up";
        return false;
    }
    // The process-wide proxy may exist already (made by an earlier request): it takes the settings' one.
    proxy->setProxyConfig(config);
    return true;
}

bool RunnerSettings::ensureUser(int userId, int &userDbId, std::string &keychainKey, std::string &error) {
    User user;
    bool found = false;
    if (!db()->selectUserByUserId(userId, user, found)) {
        error = "cannot read the user from the settings database";
        return false;
    }
    // A row with a key is reused as it is. A row with an empty key gets a new key, and a missing
    // user gets a new row.
    if (found && !user.keychainKey().empty()) {
        userDbId = user.dbId();
        keychainKey = user.keychainKey();
        return true;
    }
    // The key names the token in the credential store; as the server does, it comes from the time of sign-in.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The key is the MD5 hash of the current time since the epoch in nanoseconds, written as
    // decimal text.
    keychainKey = Utility::computeMd5Hash(std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    if (found) {
        user.setKeychainKey(keychainKey);
        // found is reused as the update's out-parameter; false there means no row changed, which
        // is reported as a failure.
        if (!db()->updateUser(user, found) || !found) {
            error = "cannot write the user's credential key to the settings database";
            return false;
        }
        userDbId = user.dbId();
        return true;
    }
    // New row: first a fresh db id, then the service's user id and the key, with fixed literal
    // values for the other fields.
    if (!db()->getNewUserDbId(userDbId) || !db()->insertUser(User(userDbId, userId, keychainKey, "", "", "", nullptr, false))) {
        error = "cannot write the user to the settings database";
        return false;
    }
    return true;
}

bool RunnerSettings::findSync(const RunnerOptions &options, int &syncDbId, std::string &error) {
    syncDbId = 0;
    std::vector<Sync> syncs;
    if (!db()->selectAllSyncs(syncs)) {
        error = "cannot read the syncs from the settings database";
        return false;
    }
    // No sync yet, the first-run case: true, with syncDbId left at 0.
    if (syncs.empty()) return true;
    if (syncs.size() > 1) {
        error = "the data folder holds several syncs; the runner runs a data folder of its own";
        return false;
    }
    const Sync &sync = syncs.front();
    Drive drive;
    User user;
    bool driveFound = false;
    bool userFound = false;
    // The drive and user are reached through the sync's drive row, so their service ids can be
    // compared with the options.
    if (!db()->selectDrive(sync.driveDbId(), drive, driveFound) ||
        !db()->selectUserFromDriveDbId(sync.driveDbId(), user, userFound) || !driveFound || !userFound) {
        error = "the settings database holds a sync without its drive or user";
        return false;
    }
    const std::string stored = "the data folder holds the sync of " + sync.localPath().string() + " with drive " +
                               std::to_string(drive.driveId()) + " of user " + std::to_string(user.userId()) +
                               (sync.targetNodeId().empty() ? std::string() : ", remote folder " + sync.targetNodeId());
    // All four must match: rerunning with --drive-id 8 on a folder stored with drive 7 fails and
    // names the stored sync.
    if (sync.localPath() != options.localPath || drive.driveId() != options.driveId || user.userId() != options.userId ||
        sync.targetNodeId() != options.remoteFolderId) {
        error = stored + "; give the same arguments, or another --data for another sync";
        return false;
    }
    syncDbId = sync.dbId();
    return true;
}

bool RunnerSettings::ensureAccount(int userDbId, int accountId, int &accountDbId, std::string &error) {
    Account account;
    bool found = false;
    if (!db()->accountFromUserDbIdAndAccountId(userDbId, accountId, account, found)) {
        error = "cannot read the account from the settings database";
        return false;
    }
    if (found) {
        accountDbId = account.dbId();
        return true;
    }
    // Looked up by the user's db id and the service's account id; a new row gets an empty name.
    if (!db()->getNewAccountDbId(accountDbId) || !db()->insertAccount(Account(accountDbId, accountId, userDbId, ""))) {
        error = "cannot write the account to the settings database";
        return false;
    }
    return true;
}

bool RunnerSettings::ensureDrive(int accountDbId, int driveId, const std::string &name, int &driveDbId, std::string &error) {
    if (!db()->driveDbId(accountDbId, driveId, driveDbId)) {
        error = "cannot read the drive from the settings database";
        return false;
    }
    // A db id of 0 means no row. The name is written only for a new row, so an existing drive row
    // keeps its first name.
    if (driveDbId != 0) return true;
    if (!db()->getNewDriveDbId(driveDbId) ||
        !db()->insertDrive(Drive(driveDbId, driveId, accountDbId, name, 0, "", false, false))) {
        error = "cannot write the drive to the settings database";
        return false;
    }
    return true;
}

bool RunnerSettings::addSync(const RunnerOptions &options, int userDbId, const DriveFacts &facts, int &syncDbId,
                             std::string &error) {
    std::error_code ec;
    // The folder is created before any row is written, so a folder that cannot be made leaves the
    // database untouched. An existing path that is not a folder is refused, with the system's
    // message or "not a folder".
    std::filesystem::create_directories(options.localPath, ec);
    if (ec || !std::filesystem::is_directory(options.localPath, ec)) {
        error = "cannot use " + options.localPath.string() +
                " as the local folder: " + (ec ? ec.message() : std::string("not a folder"));
        return false;
    }

    int accountDbId = 0;
    int driveDbId = 0;
    // Both helpers look up before inserting, so a first run cut short after the account or drive
    // row resumes here without duplicates.
    if (!ensureAccount(userDbId, facts.accountId, accountDbId, error) ||
        !ensureDrive(accountDbId, options.driveId, facts.name, driveDbId, error))
        return false;

    // Taken before the file name is built, because the name includes it.
    if (!db()->getNewSyncDbId(syncDbId)) {
        error = "cannot read the syncs from the settings database";
        return false;
    }
    // Named as the server names it, but beside the settings: a data folder is self-contained.
    const SyncPath syncDbPath = SyncPath(db()->dbPath()).parent_path() /
                                (Db::defaultDbFileName(options.userId, facts.accountId, options.driveId, syncDbId) + ".db");
    // Besides the ids, the local path, the remote folder and the database path, the row gets
    // virtual files off and literal values for its other fields.
    const Sync sync(syncDbId, driveDbId, options.localPath, NodeId(), SyncPath(), options.remoteFolderId, false, false,
                    VirtualFileMode::Off, true, syncDbPath, false, "", "", 0);
    if (!db()->insertSync(sync)) {
        error = "cannot write the sync to the settings database";
        return false;
    }
    return true;
}

} // namespace ZYN
