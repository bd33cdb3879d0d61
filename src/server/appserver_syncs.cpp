// AppServer: the users' refresh and the set-up of each sync (nesting check, back end, SyncPal).
#include "appserver.h"

#include "errorrecorder.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/theme/theme.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/syncfolderguard.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/vfs/plugin.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/jobs/network/zyndro_api/getdriveslistjob.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "libsyncengine/worker_base/syncfileitem.h"

#include <filesystem>

namespace ZYN {

namespace {

// A sync paused this long (by a network failure, say) is resumed.
constexpr auto pausedResumeDelay = std::chrono::seconds(60);

// Where a folder really is: links resolved, so that a link into another sync's folder is seen for what it is.
SyncPath resolvedPath(const SyncPath &path) {
    // Resolves links in the existing part of the path and keeps the rest as written. If that
    // fails, it falls back to a purely lexical cleanup, so "a/./b/../c" becomes "a/c" and links
    // stay unresolved.
    std::error_code ec;
    SyncPath resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

} // namespace

// Reached from the sync worker threads through the SyncPal callback. Before the recorder exists,
// the error is dropped without a trace.
void AppServer::addError(const Error &error) {
    if (_errorRecorder) _errorRecorder->addError(error);
}

// With no recorder yet, the call reports LogicError instead of pretending the errors were cleared.
ExitCode AppServer::clearErrors(int syncDbId, bool autoResolved) {
    return _errorRecorder ? _errorRecorder->clearErrors(syncDbId, autoResolved) : ExitCode::LogicError;
}

// The notify flag is accepted to match the SyncPal callback but is not passed on: the channel
// always gets the item.
void AppServer::addCompletedItem(int syncDbId, const SyncFileItem &item, bool) {
    _channel->syncCompletedItem(syncDbId, item);
}

// Asks the service for each signed-in user's drive list, one user at a time on the calling thread.
// A failing user does not stop the others, and the result is the first failure. For example, with
// users A ok, B DataError and C DbError, it returns B's DataError.
ExitInfo AppServer::updateAllUsersInfo() {
    std::vector<User> users;
    if (!_parmsDb->selectAllUsers(users)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllUsers");
        return {ExitCode::DbError, ExitCause::DbAccessError};
    }
    ExitInfo first = ExitCode::Ok;
    for (const auto &user : users) {
        if (user.keychainKey().empty()) continue; // signed out: nothing to ask the service
        ExitInfo result = ExitCode::Ok;
        // A thrown exception becomes DataError/Unknown, so it counts as one user's failure instead
        // of ending the loop.
        try {
            GetDrivesListJob job(user.dbId());
            result = job.runSynchronously();
        } catch (const std::exception &e) {
            LOG_WARN(_logger, "Error in GetDrivesListJob for userDbId=" << user.dbId() << " : " << e.what());
            result = {ExitCode::DataError, ExitCause::Unknown};
        }
        if (!result) LOG_WARN(_logger, "Error in updateUser for userDbId=" << user.dbId() << " : " << toStringWithCode(result));
        // first starts as Ok and becomes false once a failure is stored, so later failures never
        // replace it.
        if (!result && first) first = result;
    }
    return first;
}

// Refuses the folder first against the program's own folders and then against each other stored
// sync. Read failures come back as DbError.
ExitInfo AppServer::checkIfSyncIsValid(const Sync &sync) {
    std::vector<Sync> syncs;
    if (!_parmsDb->selectAllSyncs(syncs)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllSyncs");
        return {ExitCode::DbError, ExitCause::DbAccessError};
    }
    // The program's own folders (settings, keyring, cache, temporary files) are never synced, nor synced around.
    const SyncPath dataDir = SyncPath(_parmsDb->dbPath()).parent_path();
    if (const auto problem = SyncFolderGuard::nestingProblem(sync.localPath(), SyncFolderGuard::ownFolders(dataDir))) {
        LOG_WARN(_logger, "Sync folder refused for syncDbId=" << sync.dbId() << ": " << *problem);
        return {ExitCode::InvalidSync, ExitCause::SyncDirNestingError};
    }
    const SyncPath candidate = resolvedPath(sync.localPath());
    for (const auto &other : syncs) {
        // The sync's own stored row is skipped, so checking a sync that is already saved does not
        // compare it with itself.
        if (other.dbId() == sync.dbId()) continue;
        const SyncPath otherPath = resolvedPath(other.localPath());
        // Nesting is tested both ways. A new /home/u/Drive/Photos is refused next to a stored
        // /home/u/Drive, and the reverse is refused too.
        if (!CommonUtility::isSubDir(candidate, otherPath) && !CommonUtility::isSubDir(otherPath, candidate)) continue;
        LOG_WARN(_logger, "Nested syncs - (1) dbId=" << sync.dbId() << ", " << formatSyncPath(sync.localPath())
                                                      << "; (2) dbId=" << other.dbId() << ", "
                                                      << formatSyncPath(other.localPath()));
        return {ExitCode::InvalidSync, ExitCause::SyncDirNestingError};
    }
    return ExitCode::Ok;
}

// No lock is taken here, so the caller must hold _vfsMapMutex (initSyncPal does). A null entry
// counts as missing.
ExitInfo AppServer::getVfs(int syncDbId, std::shared_ptr<Vfs> &vfs) {
    const auto it = _vfsMap.find(syncDbId);
    if (it == _vfsMap.end() || !it->second) {
        LOG_WARN(_logger, "Vfs not found in vfsMap for syncDbId=" << syncDbId);
        return {ExitCode::LogicError, ExitCause::Unknown};
    }
    vfs = it->second;
    return ExitCode::Ok;
}

// The folder check runs before the lock, so a missing disk fails fast. An inaccessible folder's
// cause feeds the retry in startSyncsAndRetryOnError.
ExitInfo AppServer::createAndStartVfs(const Sync &sync) {
    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(sync.localPath(), exists, ioError) || ioError != IoError::Success) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists " << formatIoError(sync.localPath(), ioError));
        return {ExitCode::SystemError, ExitCause::Unknown};
    }
    if (!exists) {
        LOG_WARN(_logger, "Sync localpath " << formatSyncPath(sync.localPath()) << " doesn't exist.");
        return {ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(sync.localPath())};
    }

    // Held across lookup, creation and start, so two callers for one sync cannot each create a
    // Vfs. It also guards the three shared start flags passed to start.
    const std::scoped_lock lock(_vfsMapMutex);
    std::shared_ptr<Vfs> vfs;
    // A Vfs left by an earlier attempt is reused and only started again.
    if (const auto it = _vfsMap.find(sync.dbId()); it != _vfsMap.end()) {
        vfs = it->second;
    } else {
        Drive drive;
        Account account;
        User user;
        bool found = false;
        // Drive, then account, then user: each step needs the previous row's id. A failed query
        // gives DbError and a missing row gives DataError.
        if (!_parmsDb->selectDrive(sync.driveDbId(), drive, found)) return {ExitCode::DbError, ExitCause::DbAccessError};
        if (!found) return {ExitCode::DataError, ExitCause::DbEntryNotFound};
        if (!_parmsDb->selectAccount(drive.accountDbId(), account, found)) return {ExitCode::DbError, ExitCause::DbAccessError};
        if (!found) return {ExitCode::DataError, ExitCause::DbEntryNotFound};
        if (!_parmsDb->selectUser(account.userDbId(), user, found)) return {ExitCode::DbError, ExitCause::DbAccessError};
        if (!found) return {ExitCode::DataError, ExitCause::DbEntryNotFound};

        VfsSetupParams params;
        params.syncDbId = sync.dbId();
        params.driveId = drive.driveId();
        params.userId = user.userId();
        params.localPath = sync.localPath();
        params.targetPath = sync.targetPath();
        // The file-manager extensions' channel does not exist yet: their commands go nowhere.
        params.executeCommand = [](const SyncName &, bool) {};
        params.logger = _logger;
        params.sentryHandler = sentry::Handler::instance();
        QString error;
        vfs = createVfsFromPlugin(sync.virtualFileMode(), params, error);
        if (!vfs) {
            LOG_WARN(_logger, "Error in Vfs::createVfsFromPlugin for mode " << toStringWithCode(sync.virtualFileMode()) << " : "
                                                                             << error.toStdString());
            return {ExitCode::SystemError, ExitCause::UnableToStartVfs};
        }
        vfs->setExtendedLog(ParametersCache::isExtendedLogEnabled());
        // Stored before start, so a Vfs whose start fails stays in the map and the next attempt
        // reuses it.
        _vfsMap[sync.dbId()] = vfs;
    }

    const ExitInfo started = vfs->start(_vfsInstallationDone, _vfsActivationDone, _vfsConnectionDone);
    if (!started) {
        LOG_WARN(_logger, "Error in Vfs::start: " << toStringWithCode(started));
        return started;
    }
    bool found = false;
    // The sync row is written back only after a successful start. A row that has disappeared
    // meanwhile gives DataError.
    if (!_parmsDb->updateSync(sync, found)) return {ExitCode::DbError, ExitCause::DbAccessError};
    if (!found) return {ExitCode::DataError, ExitCause::DbEntryNotFound};
    return ExitCode::Ok;
}

// Needs the sync's Vfs already in _vfsMap, so createAndStartVfs must succeed first. It locks
// _syncPalMapMutex before _vfsMapMutex, the order that keeps it from deadlocking with other
// holders of both.
ExitInfo AppServer::initSyncPal(const Sync &sync, bool start, std::chrono::seconds startDelay, bool resumedByUser,
                                bool firstInit) {
    const std::scoped_lock lock(_syncPalMapMutex);
    std::shared_ptr<SyncPal> syncPal;
    if (const auto it = _syncPalMap.find(sync.dbId()); it != _syncPalMap.end()) {
        syncPal = it->second;
    } else {
        const std::scoped_lock vfsLock(_vfsMapMutex);
        std::shared_ptr<Vfs> vfs;
        if (const ExitInfo found = getVfs(sync.dbId(), vfs); !found) {
            LOG_WARN(_logger, "Error in getVfs for syncDbId=" << sync.dbId() << " : " << toStringWithCode(found));
            return found;
        }
        ExitInfo created = ExitCode::Ok;
        syncPal = SyncPal::create(_parmsDb, vfs, sync.dbId(), Theme::instance()->version(), created);
        if (!syncPal) {
            LOG_WARN(_logger, "Error in SyncPal::SyncPal for syncDbId=" << sync.dbId() << " : " << toStringWithCode(created));
            return {ExitCode::DbError, ExitCause::Unknown};
        }
        _syncPalMap[sync.dbId()] = syncPal;
        // The SyncPals are stopped and dropped by cleanup, before this object goes.
        syncPal->_addErrorCallback = [this](const Error &error) { addError(error); };
        syncPal->_addCompletedItemCallback = [this](int syncDbId, const SyncFileItem &item, bool notify) {
            addCompletedItem(syncDbId, item, notify);
        };
        syncPal->_fixConflictingFilesCompletedCallback = [this](int syncDbId, uint64_t count) {
            _channel->conflictsFixed(syncDbId, count);
        };
    }

    // Placeholder wiping runs only on a first set-up. A failure is logged and set-up goes on.
    if (firstInit && !syncPal->wipeOldPlaceholders()) LOG_WARN(_logger, "Error in SyncPal::wipeOldPlaceholders");
    // A sync stored as paused stays paused unless the user resumed it. Otherwise a paused SyncPal
    // is unpaused, a stopped one starts after startDelay, and a running one is left alone.
    if (start && (resumedByUser || !sync.paused())) {
        if (syncPal->isPaused())
            syncPal->unpause();
        else if (!syncPal->isRunning())
            syncPal->start(startDelay);
    }
    return ExitCode::Ok;
}

// For each stored sync, in turn: nesting check, signed-in user, Vfs, SyncPal. Each failure is
// recorded through addError and the loop moves on, so one bad sync does not block the rest.
ExitInfo AppServer::startSyncs() {
    std::vector<Sync> syncs;
    if (!_parmsDb->selectAllSyncs(syncs)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllSyncs");
        return {ExitCode::DbError, ExitCause::DbAccessError};
    }
    ExitInfo first = ExitCode::Ok;
    const auto keep = [&first](const ExitInfo &result) {
        if (!result && first) first = result;
    };
    for (const auto &sync : syncs) {
        if (const ExitInfo valid = checkIfSyncIsValid(sync); !valid) {
            addError(Error(sync.dbId(), Utility::errId(__FILE__, __LINE__), valid));
            keep(valid);
            continue;
        }
        User user;
        bool found = false;
        // A failed query, a missing user and an empty key all skip the sync quietly: no error is
        // recorded and the result is unchanged.
        if (!_parmsDb->selectUserFromDriveDbId(sync.driveDbId(), user, found) || !found || user.keychainKey().empty()) {
            LOG_INFO(_logger, "Sync not started, its user is signed out: syncDbId=" << sync.dbId());
            continue;
        }
        bool keepPaused = false;
        LOG_INFO(_logger, "Cumulo is " << (sync.virtualFileMode() != VirtualFileMode::Off ? "enabled" : "disabled")
                                       << " for syncDbId=" << sync.dbId());
        if (const ExitInfo vfs = createAndStartVfs(sync); !vfs) {
            LOG_WARN(_logger, "Error in createAndStartVfs for syncDbId=" << sync.dbId() << " : " << toStringWithCode(vfs)
                                                                         << ", pausing.");
            addError(Error(sync.dbId(), Utility::errId(__FILE__, __LINE__), vfs));
            keep(vfs);
            keepPaused = true;
            // Without its back end the SyncPal cannot be made; the next attempt comes with the retry.
            continue;
        }
        // Delay 0, not user-resumed, not a first set-up, so placeholders are kept.
        if (const ExitInfo init = initSyncPal(sync, !keepPaused, std::chrono::seconds(0), false, false); !init) {
            LOG_WARN(_logger, "Error in initSyncPal for syncDbId=" << sync.dbId() << " : " << toStringWithCode(init));
            addError(Error(sync.dbId(), Utility::errId(__FILE__, __LINE__), init));
            keep(init);
        }
    }
    return first;
}

// Only the first failure's kind decides the retry. Only SystemError with SyncDirAccessError or
// SyncDirDiskMissing (a disk not yet mounted, say) is retried, every 60 s, as long as it keeps
// failing. Any other failure is final.
void AppServer::startSyncsAndRetryOnError() {
    LOG_DEBUG(_logger, "Start syncs");
    const ExitInfo result = startSyncs();
    if (result) return;
    LOG_WARN(_logger, "Error in startSyncsAndRetryOnError: " << toStringWithCode(result));
    if (result.code() != ExitCode::SystemError ||
        (result.cause() != ExitCause::SyncDirAccessError && result.cause() != ExitCause::SyncDirDiskMissing))
        return;
    constexpr int retryMs = 60000;
    LOG_DEBUG(_logger, "Retry to start syncs in " << retryMs << " ms");
    // With this as the context object, Qt drops the pending call if the server is destroyed first.
    QTimer::singleShot(retryMs, this, [this] { startSyncsAndRetryOnError(); });
}

// Covers pauses in effect and pauses still being asked for. A sync paused at t is resumed by a
// check at t+61 s but not by one at t+30 s.
void AppServer::restartLongPausedSyncs() {
    const std::scoped_lock lock(_syncPalMapMutex);
    for (const auto &[syncDbId, syncPal] : _syncPalMap) {
        if ((syncPal->isPaused() || syncPal->pauseAsked()) &&
            std::chrono::steady_clock::now() - syncPal->pauseTime() > pausedResumeDelay) {
            LOG_INFO(_logger, "Resuming syncDbId=" << syncDbId << " after a long pause");
            syncPal->unpause();
        }
    }
}

void AppServer::stopAllSyncPals() {
    const std::scoped_lock lock(_syncPalMapMutex);
    // KeepDb keeps each sync's database, so the next start picks up where it stopped. The map lock
    // is held through all the stops.
    for (const auto &[syncDbId, syncPal] : _syncPalMap) syncPal->stop(SyncPal::PauseCaller::Internal, SyncPal::DbBehaviorAfterStop::KeepDb);
    LOG_DEBUG(_logger, "Syncpal(s) stopped");
}

void AppServer::stopAllVfs() {
    const std::scoped_lock lock(_vfsMapMutex);
    // Stops each Vfs in the map under its lock, including any whose start failed.
    for (const auto &[syncDbId, vfs] : _vfsMap) vfs->stop(false);
    LOG_DEBUG(_logger, "Vfs(s) stopped");
}

} // namespace ZYN
