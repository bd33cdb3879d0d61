/*
 * Walks the local sync folder and drops the sync-database row of each entry that the exclusion
 * templates now exclude; an entry matched by a warning template is also reported through the
 * SyncPal's error sink. runJob checks that a sync database exists before any walk. checkItems
 * drives walkFolder and, for each entry, stops on abort, skips a too-long path or hands the entry
 * to checkItem. The first entry that fails ends the walk with its result.
 */
#include "libsyncengine/syncpal/excludelistpropagator.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/syncpal/folderwalk.h"
#include "libsyncengine/syncpal/syncpal.h"

namespace ZYN {

// Prefixes each log line with the sync's database id between stars; it reads _syncPal, so it works
// only inside members.
#define PROPAGATOR_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << _syncPal->syncDbId() << "* " << message)

ExcludeListPropagator::ExcludeListPropagator(std::shared_ptr<SyncPal> syncPal) : _syncPal(std::move(syncPal)) {
    LOG_DEBUG(Log::mainLogger(), "ExcludeListPropagator created " << jobId());
}

ExcludeListPropagator::~ExcludeListPropagator() {
    LOG_DEBUG(Log::mainLogger(), "ExcludeListPropagator destroyed " << jobId());
}

ExitInfo ExcludeListPropagator::runJob() {
    PROPAGATOR_LOG(LOG_DEBUG, "ExcludeListPropagator started " << jobId());
    // Without a sync database checkItem could neither look up nor delete rows, so the job fails
    // before walking.
    if (!_syncPal->syncDb()) {
        PROPAGATOR_LOG(LOG_WARN, "No sync database");
        return ExitInfo(ExitCode::DataError);
    }
    if (const ExitInfo checked = checkItems(); !checked) {
        PROPAGATOR_LOG(LOG_WARN, "Error in ExcludeListPropagator::checkItems");
        return checked;
    }
    PROPAGATOR_LOG(LOG_DEBUG, "ExcludeListPropagator ended");
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExcludeListPropagator::checkItems() {
    return walkFolder(_syncPal->localPath(), [this](const DirectoryEntry &entry, WalkStep &step) {
        // Checked before each entry, so an abort takes effect at the next entry, and the walk then
        // ends with Ok rather than an error.
        if (isAborted()) {
            PROPAGATOR_LOG(LOG_INFO, "ExcludeListPropagator aborted " << jobId());
            step = WalkStep::Stop;
            return ExitInfo(ExitCode::Ok);
        }
        // A path over the platform limit is logged and never matched against the templates; if it
        // is a folder, its content is not entered.
        if (entry.path().native().length() > CommonUtility::maxPathLength()) {
            PROPAGATOR_LOG(LOG_WARN,
                           "Ignore " << formatSyncPath(entry.path()) << " because size > " << CommonUtility::maxPathLength());
            step = WalkStep::SkipContent;
            return ExitInfo(ExitCode::Ok);
        }
        return checkItem(entry);
    });
}

ExitInfo ExcludeListPropagator::checkItem(const DirectoryEntry &entry) {
    // Templates are matched on the path relative to the sync folder, the same form the database
    // look-up below takes.
    const SyncPath relativePath = CommonUtility::relativePath(_syncPal->localPath(), entry.path());
    bool isWarning = false;
    const auto templates = ExclusionTemplateCache::instance();
    // With no template cache, or no match, the entry is left alone; isWarning is read only after a
    // match.
    if (!templates || !templates->isExcluded(relativePath, isWarning)) return ExitInfo(ExitCode::Ok);

    if (isWarning) {
        // The type comes from the item itself (a link is a link), never from its name.
        NodeId localNodeId;
        ItemType itemType;
        // The error is reported only when both the node id and the type could be read; otherwise a
        // warning is logged, and the row is still removed below.
        if (IoHelper::getNodeId(entry.path(), localNodeId) && IoHelper::getItemType(entry.path(), itemType) &&
            itemType.ioError == IoError::Success) {
            // The record carries only the local node id, with the cancel type and the exit cause
            // both marking exclusion by template.
            _syncPal->addError(Error(_syncPal->syncDbId(), localNodeId, NodeId(), itemType.nodeType, relativePath,
                                     ConflictType::None, InconsistencyType::None, CancelType::ExcludedByTemplate, SyncPath(),
                                     ExitCode::DataError, ExitCause::ExcludedByTemplate));
        } else {
            PROPAGATOR_LOG(LOG_WARN,
                           "Error in SyncDb::getNodeId or SyncDb::getItemType for path=" << formatSyncPath(relativePath));
        }
    }

    const auto syncDb = _syncPal->syncDb();
    DbNodeId dbNodeId = -1;
    bool found = false;
    // A failed look-up ends the walk with DbError; found being false is not an error.
    if (!syncDb->dbId(ReplicaSide::Local, relativePath, dbNodeId, found)) {
        PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::dbId for path=" << formatSyncPath(relativePath));
        return ExitInfo(ExitCode::DbError);
    }
    if (!found) return ExitInfo(ExitCode::Ok); // never synced, or gone with an excluded ancestor

    if (ParametersCache::isExtendedLogEnabled()) {
        PROPAGATOR_LOG(LOG_DEBUG,
                       "Removing node " << formatSyncPath(relativePath) << " from DB because it is excluded from sync");
    }
    // The rows below go with this one, so entries later visited under an excluded folder find no
    // row and stop at the check above.
    if (!syncDb->deleteNode(dbNodeId, found)) {
        PROPAGATOR_LOG(LOG_WARN, "Error in SyncDb::deleteNode for " << formatSyncPath(relativePath));
        return ExitInfo(ExitCode::DbError);
    }
    // Found being false here means the row seen a moment earlier was not there to delete; it is
    // reported as DataError, which ends the walk.
    if (!found) {
        PROPAGATOR_LOG(LOG_WARN, "Failed to delete node ID for dbNodeId=" << dbNodeId);
        return ExitInfo(ExitCode::DataError);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
