/*
 * Stores user-facing errors in the ParmsDb error table and mirrors every change to the client
 * through ClientChannel. addError, holding the mutex, gets the rows for the error's level and sync
 * (cached in _buckets after the first read). It then either refreshes the time of the oldest
 * similar row or inserts a new one. Next it notifies the client, and either removes moot
 * descendant errors or runs the reaction for the exit code. Finally it sends new errors that are
 * not auto-resolved to Sentry. clearErrors deletes rows and drops the affected buckets so they are
 * read again, while forgetSync only drops buckets. The static classifiers decide what the client
 * sees and what is reported.
 */
#include "errorrecorder.h"

#include "clientchannel.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/parameterscache.h"

#include <limits>

namespace ZYN {

ErrorRecorder::ErrorRecorder(std::shared_ptr<ParmsDb> db, ClientChannel &channel, log4cplus::Logger logger) :
    _db(std::move(db)), _channel(channel), _logger(std::move(logger)) {}

// Worked example: a BackError with Http5xx is shown, while a BackError with any unlisted cause is
// hidden. Exit codes not named in the switch are always shown.
bool ErrorRecorder::isDisplayable(const Error &error) {
    switch (error.exitCode()) {
        case ExitCode::Unknown:
            return error.inconsistencyType() != InconsistencyType::PathLength;
        case ExitCode::NetworkError:
            return error.exitCause() == ExitCause::SocketsDefuncted;
        case ExitCode::DataError:
            return error.exitCause() == ExitCause::SyncDirChanged || error.exitCause() == ExitCause::MigrationError ||
                   error.exitCause() == ExitCause::MigrationProxyNotImplemented;
        case ExitCode::BackError:
            switch (error.exitCause()) {
                case ExitCause::HttpErrForbidden:
                case ExitCause::ApiErr:
                case ExitCause::FileLocked:
                case ExitCause::DriveAccessError:
                case ExitCause::DriveMaintenance:
                case ExitCause::DriveNotRenew:
                case ExitCause::FileTooBig:
                case ExitCause::QuotaExceeded:
                case ExitCause::DriveAsleep:
                case ExitCause::DriveWakingUp:
                case ExitCause::Http5xx:
                    return true;
                default:
                    return false;
            }
        default:
            return true;
    }
}

// At sync level, network and data errors always resolve themselves, and so do back-end errors
// except DriveAccessError and DriveNotRenew. At node level, any conflict, inconsistency or cancel
// type counts.
bool ErrorRecorder::isAutoResolved(const Error &error) {
    switch (error.level()) {
        case ErrorLevel::SyncPal:
            if (error.exitCode() == ExitCode::NetworkError || error.exitCode() == ExitCode::DataError) return true;
            return error.exitCode() == ExitCode::BackError && error.exitCause() != ExitCause::DriveAccessError &&
                   error.exitCause() != ExitCause::DriveNotRenew;
        case ErrorLevel::Node:
            return error.conflictType() != ConflictType::None || error.inconsistencyType() != InconsistencyType::None ||
                   error.cancelType() != CancelType::None;
        case ErrorLevel::Unknown:
        case ErrorLevel::Server:
            return false;
    }
    // Reached only for a level value outside the listed enumerators.
    return false;
}

ErrorRecorder::Bucket *ErrorRecorder::bucketOf(const Error &error) {
    const BucketKey key{toInt(error.level()), error.syncDbId()};
    if (const auto it = _buckets.find(key); it != _buckets.end()) return &it->second;
    std::vector<Error> stored;
    // The largest int as the limit reads every row. A failed read caches nothing, so the next call
    // tries again.
    if (!_db->selectAllErrors(error.level(), error.syncDbId(), std::numeric_limits<int>::max(), stored)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllErrors");
        return nullptr;
    }
    // The bucket is created only after a successful read; operator[] inserts it empty.
    Bucket &bucket = _buckets[key];
    for (auto &row : stored) bucket.emplace(row.dbId(), std::move(row));
    return &bucket;
}

// Among rows similar to copy, the one with the smallest time wins. With equal times the lowest row
// id is kept, since the map iterates in ascending id order and the comparison is strict.
bool ErrorRecorder::refreshEqual(Bucket &bucket, Error &copy, bool &failed) {
    failed = false;
    const Error *oldest = nullptr;
    for (const auto &[dbId, stored] : bucket) {
        if (!stored.isSimilarTo(copy)) continue;
        if (!oldest || stored.time() < oldest->time()) oldest = &stored;
    }
    // No similar row: false with failed left false, so the caller inserts a new row.
    if (!oldest) return false;

    Error refreshed = *oldest;
    refreshed.setTime(copy.time());
    bool found = false;
    if (!_db->updateError(refreshed, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::updateError");
        failed = true;
        return false;
    }
    if (!found) {
        // Deleted with its sync, say: the error is new again.
        LOG_DEBUG(_logger, "Error not found in Error table for dbId=" << refreshed.dbId());
        bucket.erase(refreshed.dbId());
        // Retries with the next oldest similar row. Each round erases one entry, so the recursion
        // ends once no similar row is left.
        return refreshEqual(bucket, copy, failed);
    }
    // Copy takes the row id so that later client notifications name the stored row.
    copy.setDbId(refreshed.dbId());
    bucket[refreshed.dbId()] = refreshed;
    return true;
}

bool ErrorRecorder::removeDescendants(Bucket &bucket, const Error &copy) {
    // Only an item knows what lies below it; an empty path is no item.
    if (copy.level() != ErrorLevel::Node || copy.path().empty()) return true;
    // Ids are collected first because the loop below erases from the bucket it would otherwise be
    // iterating.
    std::vector<int64_t> moot;
    for (const auto &[dbId, stored] : bucket) {
        if (dbId != copy.dbId() && CommonUtility::isStrictDescendant(stored.path(), copy.path())) moot.push_back(dbId);
    }
    for (const int64_t dbId : moot) {
        bool found = false;
        if (!_db->deleteError(dbId, found)) {
            LOG_WARN(_logger, "Error in ParmsDb::deleteError");
            // Stops at the first failed deletion; rows already deleted stay out of the bucket, and
            // addError then skips the Sentry report.
            return false;
        }
        bucket.erase(dbId);
        if (!found) continue; // already gone: nothing to take back from the client
        _channel.errorRemoved(dbId);
    }
    // Sent once whenever any row was moot, even if none of them was still in the table.
    if (!moot.empty()) _channel.errorsCleared(copy.syncDbId());
    return true;
}

// Two lookups, sync then the user of its drive; either one missing fails.
bool ErrorRecorder::userOfSync(int syncDbId, User &user) {
    Sync sync;
    bool found = false;
    if (!_db->selectSync(syncDbId, sync, found) || !found) {
        LOG_WARN(_logger, "Error in ServerRequests::getUserFromSyncDbId: no sync with dbId=" << syncDbId);
        return false;
    }
    if (!_db->selectUserFromDriveDbId(sync.driveDbId(), user, found) || !found) {
        LOG_WARN(_logger, "Error in ServerRequests::getUserFromSyncDbId: no user for syncDbId=" << syncDbId);
        return false;
    }
    return true;
}

// Clears the user's keychain key, writes the user back and tells the client. A user with dbId 0 is
// refused before any write.
void ErrorRecorder::disconnectUser(User &user) {
    LOG_DEBUG(_logger, "Manage invalid token error");
    if (user.dbId() == 0) {
        LOG_WARN(_logger, "Invalid error");
        return;
    }
    user.setKeychainKey("");
    bool found = false;
    if (!_db->updateUser(user, found)) {
        LOG_WARN(_logger, "Error in ParmsDb::updateUser");
        return;
    }
    if (!found) {
        LOG_WARN(_logger, "User not found with dbId=" << user.dbId());
        return;
    }
    _channel.userUpdated(user);
}

void ErrorRecorder::react(const Error &copy, User &user) {
    switch (copy.exitCode()) {
        case ExitCode::InvalidToken:
            disconnectUser(user);
            return;
        case ExitCode::NetworkError:
            if (copy.exitCause() != ExitCause::SocketsDefuncted) return;
            LOG_WARN(_logger, "Manage sockets defuncted error");
            sentry::Handler::captureMessage(SentryLevel::Warning, "AppServer::addError", "Sockets defuncted error");
            // Either instance may be null, and that reduction is then skipped.
            if (const auto cache = ParametersCache::instance()) cache->decreaseUploadSessionParallelThreads();
            if (const auto manager = SyncJobManager::instance()) manager->decreasePoolCapacity();
            return;
        default:
            // A required update needs the updater, which this server does not run.
            return;
    }
}

void ErrorRecorder::addError(const Error &error) {
    const std::scoped_lock lock(_mutex);
    Error copy = error;
    Bucket *bucket = bucketOf(copy);
    // An unreadable bucket drops the error entirely: nothing is stored, sent or reported. A failed
    // refresh write below does the same.
    if (!bucket) return;

    bool failed = false;
    const bool alreadyStored = refreshEqual(*bucket, copy, failed);
    if (failed) return;
    if (!alreadyStored) {
        // The bucket is keyed by copy.dbId() as it stands after the insert.
        if (!_db->insertError(copy)) {
            LOG_WARN(_logger, "Error in ParmsDb::insertError");
            return;
        }
        (*bucket)[copy.dbId()] = copy;
    }

    User user;
    // A sync error whose sync or user cannot be found stays stored but is neither shown nor
    // reported. Errors with sync id 0 keep a default-constructed User.
    if (copy.syncDbId() != 0 && !userOfSync(copy.syncDbId(), user)) return;

    if (isDisplayable(copy)) {
        // A repeated error is first removed and then added, so the client replaces its entry with
        // the new time instead of showing it twice.
        if (alreadyStored) _channel.errorRemoved(copy.dbId());
        _channel.errorAdded(copy);
    }
    // An unreadable item clears the errors below it; it takes no other reaction.
    if (copy.exitCode() == ExitCode::SystemError && copy.exitCause() == ExitCause::FileAccessError) {
        if (!removeDescendants(*bucket, copy)) return;
    } else {
        react(copy, user);
    }

    // Only the first occurrence is reported; a repeat only refreshes the stored time.
    if (!isAutoResolved(copy) && !alreadyStored) {
        sentry::Handler::captureMessage(SentryLevel::Warning, "AppServer::addError", copy.errorString(),
                                        SentryUser(user.email(), user.name(), std::to_string(user.userId())));
    }
}

ExitCode ErrorRecorder::clearErrors(int syncDbId, bool autoResolved) {
    const std::scoped_lock lock(_mutex);
    if (syncDbId == 0) {
        std::vector<Error> stored;
        // Server rows are read before deletion, so their ids can be withdrawn from the client
        // afterwards.
        if (!_db->selectAllErrors(ErrorLevel::Server, 0, std::numeric_limits<int>::max(), stored)) {
            LOG_WARN(_logger, "Error in ServerRequests::deleteErrorsServer: code=" << ExitCode::DbError);
            return ExitCode::DbError;
        }
        if (!_db->deleteErrors(ErrorLevel::Server)) {
            LOG_WARN(_logger, "Error in ServerRequests::deleteErrorsServer: code=" << ExitCode::DbError);
            // After a failed deletion the cache is dropped, since some rows may already be gone.
            _buckets.erase({toInt(ErrorLevel::Server), 0});
            return ExitCode::DbError;
        }
        for (const auto &row : stored) _channel.errorRemoved(row.dbId());
        _buckets.erase({toInt(ErrorLevel::Server), 0});
        _channel.errorsCleared(0);
        return ExitCode::Ok;
    }

    for (const ErrorLevel level : {ErrorLevel::SyncPal, ErrorLevel::Node}) {
        std::vector<Error> stored;
        // Whatever happens below, the index of this level is read again at its next use.
        _buckets.erase({toInt(level), syncDbId});
        if (!_db->selectAllErrors(level, syncDbId, std::numeric_limits<int>::max(), stored)) {
            LOG_WARN(_logger, "Error in ServerRequests::deleteErrorsForSync: code=" << ExitCode::DbError);
            // A failure on the node level leaves the sync-level deletions done, and no
            // errorsCleared is sent.
            return ExitCode::DbError;
        }
        for (const auto &row : stored) {
            if (isAutoResolved(row) != autoResolved) continue;
            bool found = false;
            if (!_db->deleteError(row.dbId(), found)) {
                LOG_WARN(_logger, "Error in ServerRequests::deleteErrorsForSync: code=" << ExitCode::DbError);
                return ExitCode::DbError;
            }
            // A row already gone is deleted without notice to the client.
            if (found) _channel.errorRemoved(row.dbId());
        }
    }
    _channel.errorsCleared(syncDbId);
    return ExitCode::Ok;
}

// Drops only the cached indexes; the table itself is not touched.
void ErrorRecorder::forgetSync(int syncDbId) {
    const std::scoped_lock lock(_mutex);
    _buckets.erase({toInt(ErrorLevel::SyncPal), syncDbId});
    _buckets.erase({toInt(ErrorLevel::Node), syncDbId});
}

} // namespace ZYN
