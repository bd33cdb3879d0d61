// SyncPal: construction from the settings rows and the sync database.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/db/db.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/syncnodecache.h"

#include <exception>

namespace ZYN {

namespace {
// Names tried after the first when database files of those names already exist.
constexpr int maxDbNameAttempts = 100;
} // namespace

SyncPal::SyncPal(std::shared_ptr<ParmsDb> parmsDb, std::shared_ptr<Vfs> vfs) :
    _parmsDb(std::move(parmsDb)), _vfs(std::move(vfs)) {}

// The private constructor rules out make_shared, hence new. On any failure of init the caller gets
// null with the reason in result, and the half-built object is released with the pointer.
std::shared_ptr<SyncPal> SyncPal::create(std::shared_ptr<ParmsDb> parmsDb, std::shared_ptr<Vfs> vfs, int syncDbId,
                                         const std::string &version, ExitInfo &result) {
    std::shared_ptr<SyncPal> syncPal(new SyncPal(std::move(parmsDb), std::move(vfs)));
    LOG_DEBUG(Log::mainLogger(), "*" << syncDbId << "* SyncPal init");
    result = syncPal->init(syncDbId, version);
    if (result.code() != ExitCode::Ok) return nullptr;
    return syncPal;
}

std::shared_ptr<SyncPal> SyncPal::createFromDbPath(std::shared_ptr<Vfs> vfs, const SyncPath &dbPath, const std::string &version,
                                                   bool hasFullyCompleted) {
    // No settings database is given, so init is skipped: the identity keeps its defaults (syncDbId
    // 0) and the target node id is empty.
    std::shared_ptr<SyncPal> syncPal(new SyncPal(nullptr, std::move(vfs)));
    syncPal->_syncHasFullyCompleted = hasFullyCompleted;
    LOG_DEBUG(Log::mainLogger(), "SyncPal init: " << formatSyncPath(dbPath));
    if (!syncPal->createOrOpenDb(dbPath, version, NodeId())) return nullptr;
    return syncPal;
}

SyncPal::~SyncPal() {
    // Only a sync whose database opened has registered a node cache, so the cache is cleared only
    // then; the result is ignored.
    if (_syncDb) (void)SyncNodeCache::instance()->clearCache(_syncIdentity.syncDbId); // nothing to undo on failure
    LOG_DEBUG(Log::mainLogger(), "*" << _syncIdentity.syncDbId << "* ~SyncPal");
}

ExitInfo SyncPal::init(int syncDbId, const std::string &version) {
    // Logs the message with the sync id and returns the exit info, so each failing step below fits
    // on one line.
    const auto fail = [syncDbId](const std::string &message, ExitCode code) {
        LOG_WARN(Log::mainLogger(), "*" << syncDbId << "* " << message);
        return ExitInfo(code);
    };
    if (!_parmsDb) return fail("No settings database", ExitCode::DbError);

    Sync sync;
    bool found = false;
    // Each of the four look-ups tells a failed query (DbError) from a missing row (DataError). The
    // chain sync, drive, account, user stops at the first problem and leaves the identity partly
    // filled.
    if (!_parmsDb->selectSync(syncDbId, sync, found)) return fail("Error in ParmsDb::selectSync", ExitCode::DbError);
    if (!found) return fail("Sync not found", ExitCode::DataError);
    _syncIdentity.syncDbId = syncDbId;
    _syncIdentity.driveDbId = sync.driveDbId();
    _syncIdentity.localPath = sync.localPath();
    _syncIdentity.localNodeId = sync.localNodeId();
    _syncIdentity.targetPath = sync.targetPath();
    _virtualFileMode = sync.virtualFileMode();

    Drive drive;
    if (!_parmsDb->selectDrive(sync.driveDbId(), drive, found)) return fail("Error in ParmsDb::selectDrive", ExitCode::DbError);
    if (!found) return fail("Drive not found for driveDbId=" + std::to_string(sync.driveDbId()), ExitCode::DataError);
    _syncIdentity.driveId = drive.driveId();
    _syncIdentity.accountDbId = drive.accountDbId();
    _syncIdentity.driveName = drive.name();

    Account account;
    if (!_parmsDb->selectAccount(drive.accountDbId(), account, found))
        return fail("Error in ParmsDb::selectAccount", ExitCode::DbError);
    if (!found) return fail("Account not found for accountDbId=" + std::to_string(drive.accountDbId()), ExitCode::DataError);
    _syncIdentity.userDbId = account.userDbId();

    User user;
    if (!_parmsDb->selectUser(account.userDbId(), user, found)) return fail("Error in ParmsDb::selectUser", ExitCode::DbError);
    if (!found) return fail("User not found for userDbId=" + std::to_string(account.userDbId()), ExitCode::DataError);
    _syncIdentity.userId = user.userId();

    // A sync with no database path yet gets one chosen and written back to its settings row before
    // the database is opened.
    if (sync.dbPath().empty()) {
        if (const ExitInfo named = assignDbPath(account.accountId(), sync); named.code() != ExitCode::Ok) return named;
    }
    if (!createOrOpenDb(sync.dbPath(), version, sync.targetNodeId())) return ExitInfo(ExitCode::DbError);
    return ExitInfo(ExitCode::Ok);
}

// An existing file of the chosen name may be another sync's database (the name holds only a short hash): it is
// never deleted; a suffixed name is taken instead.
ExitInfo SyncPal::assignDbPath(int accountId, Sync &sync) {
    SyncPath dbPath;
    // Up to maxDbNameAttempts names are tried: attempt 0 takes the default name, later attempts
    // add _1, _2 and so on. For example, when the default name and the _1 name both exist, the
    // third attempt takes the _2 name.
    for (int attempt = 0; attempt < maxDbNameAttempts && dbPath.empty(); ++attempt) {
        const auto builder = [attempt](int userId, int accId, int driveId, int syncDbId) {
            const std::string name = Db::defaultDbFileName(userId, accId, driveId, syncDbId);
            return attempt == 0 ? name : name + "_" + std::to_string(attempt);
        };
        bool alreadyExists = false;
        const SyncPath candidate = Db::makeDbName(_syncIdentity.userId, accountId, _syncIdentity.driveId, _syncIdentity.syncDbId,
                                                  alreadyExists, builder);
        // An empty candidate is a failure of makeDbName itself and ends the search at once, unlike
        // a name already taken.
        if (candidate.empty()) {
            LOG_WARN(Log::mainLogger(), "*" << _syncIdentity.syncDbId << "* Error in Db::makeDbName");
            return ExitInfo(ExitCode::SystemError);
        }
        if (alreadyExists) {
            LOG_INFO(Log::mainLogger(), "Database file already exists, left alone: " << formatSyncPath(candidate));
            continue;
        }
        dbPath = candidate;
    }
    if (dbPath.empty()) {
        LOG_WARN(Log::mainLogger(), "*" << _syncIdentity.syncDbId << "* No free sync database name");
        return ExitInfo(ExitCode::SystemError);
    }

    // The chosen path is stored in the settings row, so later starts find it there and skip the
    // naming.
    sync.setDbPath(dbPath);
    bool found = false;
    if (!_parmsDb->updateSync(sync, found)) {
        LOG_WARN(Log::mainLogger(), "*" << _syncIdentity.syncDbId << "* Error in ParmsDb::updateSync");
        return ExitInfo(ExitCode::DbError);
    }
    if (!found) {
        LOG_WARN(Log::mainLogger(), "*" << _syncIdentity.syncDbId << "* Sync not found");
        return ExitInfo(ExitCode::DataError);
    }
    return ExitInfo(ExitCode::Ok);
}

bool SyncPal::createOrOpenDb(const SyncPath &dbPath, const std::string &version, const NodeId &targetNodeId) {
    try {
        // The SyncDb constructor may throw; the exception is caught here and reported as false,
        // like a failed init.
        _syncDb = std::make_shared<SyncDb>(dbPath.string(), version, targetNodeId);
    } catch (const std::exception &exception) {
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::SyncDb: " << formatSyncPath(dbPath) << ", Exception: " << exception.what());
        return false;
    }
    if (!_syncDb->init(version)) {
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::init: " << formatSyncPath(dbPath));
        // A database that failed init is dropped, so syncDb() stays null and the destructor skips
        // the cache that was never set up.
        _syncDb.reset();
        return false;
    }
    // The repairs run only after init succeeded; their failures are logged only, so they never
    // make the open fail.
    fixInconsistentFileNames();
    fixNodeTableDeleteItemsWithNullParentNodeId();
    (void)SyncNodeCache::instance()->initCache(_syncIdentity.syncDbId, _syncDb); // the lists load again at start
    return true;
}

ExitCode SyncPal::clearNodes() {
    // Gives DbError when no database is open, as well as when the clear fails.
    return _syncDb && _syncDb->clearNodes() ? ExitCode::Ok : ExitCode::DbError;
}

NodeId SyncPal::localNodeId() const {
    // localNodeId can change after construction, so it is read under _identityMutex, unlike the
    // other identity fields.
    const std::scoped_lock lock(_identityMutex);
    return _syncIdentity.localNodeId;
}

void SyncPal::addError(const Error &error) {
    // With no sink assigned, the error is dropped.
    if (_addErrorCallback) _addErrorCallback(error);
}

} // namespace ZYN
