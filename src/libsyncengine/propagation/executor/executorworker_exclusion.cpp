// Taking an item out of the sync, and removing an operation's traces from the trees and the database.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getfilelistjob.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerutility.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <exception>

namespace ZYN {

namespace {
// Takes an item out of the sync and clears what an operation left behind. checkAlreadyExcluded
// asks the drive for the children of a remote folder and reports FileExists when one carries
// exactly the local item's file name. excludeFileFromSync renames the local file with a
// blacklisted suffix, or blacklists it for a while when the rename fails. In both cases
// deleteOpNodes removes the operation's nodes from their update trees. deleteFromDb removes one
// node's database row and tells a missing row apart from a database failure.
constexpr uint64_t listingPageSize = 1000;
} // namespace

ExitInfo ExecutorWorker::checkAlreadyExcluded(const SyncPath &absolutePath, const NodeId &parentId) {
    const int driveDbId = _syncPalView->driveDbId();
    std::shared_ptr<GetFileListJob> job;
    try {
        // The job's constructor may throw: the exception's kind picks the exit code through
        // exception2ExitCode, with cause Unknown.
        job = std::make_shared<GetFileListJob>(driveDbId, parentId, 1, false, listingPageSize);
    } catch (const std::exception &e) {
        LOG_SYNCPAL_WARN(_logger, "Error in GetFileListJob::GetFileListJob for driveDbId=" << driveDbId << " nodeId=" << parentId
                                                                                           << " error=" << e.what());
        return ExitInfo(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCause::Unknown);
    }
    if (const ExitInfo run = job->runSynchronously(); !run) {
        LOG_SYNCPAL_WARN(_logger, "Error in GetFileListJob::runSynchronously for driveDbId=" << driveDbId << " nodeId="
                                                                                             << parentId << " : " << run);
        return run;
    }
    // No reply, no data array or an entry without a readable name all end the same way, as
    // BackError with ApiErr, so the caller cannot tell them apart.
    const auto unreadable = [&] {
        LOG_SYNCPAL_WARN(_logger, "GetFileListJob failed for driveDbId=" << driveDbId << " nodeId=" << parentId);
        return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    };
    const Poco::JSON::Object::Ptr reply = job->jsonRes();
    if (!reply) return unreadable();
    const Poco::JSON::Array::Ptr items = reply->getArray("data");
    if (!items) return unreadable();
    const SyncName wanted = absolutePath.filename().native();
    // The first matching name ends the scan; an empty data array falls through to Ok, meaning no
    // such item on the drive.
    for (size_t index = 0; index < items->size(); ++index) {
        const Poco::JSON::Object::Ptr item = items->getObject(static_cast<unsigned int>(index));
        SyncName name;
        if (!item || !JsonParserUtility::extractValue(item, "name", name)) return unreadable();
        // Exact comparison: a name that differs in case or normalisation is another item on the drive.
        if (name == wanted) return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::excludeFileFromSync(const SyncOpPtr &op, const SyncPath &absolutePath) {
    SyncPath newPath;
    if (const ExitInfo renamed =
                PlatformInconsistencyCheckerUtility::renameLocalFile(absolutePath, RenameSuffix::Blacklisted, &newPath);
        !renamed) {
        // The item keeps its name and its row: only taken out of the sync for a while.
        LOGW_SYNCPAL_WARN(_logger, "PlatformInconsistencyCheckerUtility::renameLocalFile failed for "
                                           << formatSyncPath(absolutePath) << " " << renamed);
        // The rename failed, so the file keeps its name, the operation's nodes still leave the
        // trees and its database row is kept.
        const auto &affected = op->affectedNode();
        _executorHost->blacklistTemporarily(affected->id().value_or(NodeId()), affected->getPath(), affected->side());
        if (!deleteOpNodes(op)) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
        return ExitInfo(ExitCode::Ok);
    }
    if (!deleteOpNodes(op)) {
        LOG_SYNCPAL_WARN(_logger, "Error in ExecutorWorker::deleteOpNodes");
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    // A renamed item whose edit was excluded also loses its row. Here found is ignored, so an
    // already missing row is no error, unlike in deleteFromDb.
    if (op->type() == OperationType::Edit && op->affectedNode()->idb()) {
        bool found = false;
        if (!syncDb()->deleteNode(*op->affectedNode()->idb(), found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::deleteNode");
            return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
        }
    }
    return ExitInfo(ExitCode::Ok);
}

// Stops at the first tree that refuses: the affected node goes first, so if it fails the
// corresponding node stays in its tree. A null node or one without a parent is skipped and counts
// as done.
bool ExecutorWorker::deleteOpNodes(const SyncOpPtr &op) {
    const auto &affected = op->affectedNode();
    if (affected && affected->parentNode() && !updateTree(affected->side())->deleteNode(affected)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node " << formatSyncName(affected->name()));
        return false;
    }
    const auto &corresponding = op->correspondingNode();
    // A node already out of its tree (no parent) has nothing left to forget.
    if (corresponding && corresponding->parentNode() && !updateTree(corresponding->side())->deleteNode(corresponding)) {
        LOGW_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node " << formatSyncName(corresponding->name()));
        return false;
    }
    return true;
}

// The node must not be null. A node without a database id gives DataError with DbEntryNotFound
// before the database is touched.
ExitInfo ExecutorWorker::deleteFromDb(const std::shared_ptr<Node> &node) {
    if (!node->idb()) {
        LOGW_SYNCPAL_WARN(_logger, "Node " << formatSyncName(node->name()) << " does not have a DB ID");
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    bool found = false;
    if (!syncDb()->deleteNode(*node->idb(), found)) {
        LOG_SYNCPAL_WARN(_logger, "Failed to remove node " << *node->idb() << " from DB");
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    // The call worked but deleted nothing: reported as DataError with DbEntryNotFound, kept apart
    // from the DbError with DbAccessError above.
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "Node DB ID " << *node->idb() << " not found");
        return ExitInfo(ExitCode::DataError, ExitCause::DbEntryNotFound);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
