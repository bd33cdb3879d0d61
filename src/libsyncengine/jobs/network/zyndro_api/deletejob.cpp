/*
 * Builds a DELETE request for one remote item of a drive and, before it is sent, checks the local
 * disk so the remote deletion goes ahead only when the local item is gone or its path now holds
 * something else. canRun looks up whether the path still carries the expected local ID, stats the
 * item if it does, and compares node types. Lookup failures become SystemError, and a
 * still-present item becomes DataError with FileExists. getSpecificUrl appends the remote ID to
 * the base drive URL.
 */
#include "deletejob.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

namespace ZYN {

// All four inputs are stored as given; canRun refuses the job when either ID or the path is empty,
// and a nodeType of Unknown matches any type found on disk.
DeleteJob::DeleteJob(int driveDbId, const NodeId &remoteItemId, const NodeId &localItemId, const SyncPath &absoluteLocalFilepath,
                     NodeType nodeType) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0),
    _remoteItemId(remoteItemId),
    _localItemId(localItemId),
    _absoluteLocalFilepath(absoluteLocalFilepath),
    _nodeType(nodeType) {
    _httpMethod = "DELETE";
}

std::string DeleteJob::getSpecificUrl() {
    // For remote ID "abc" the URL is the base's drive URL followed by "/files/abc".
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _remoteItemId;
}

ExitInfo DeleteJob::canRun() {
    // bypassCheck skips every local check, so the request is sent whatever the disk holds.
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    if (_remoteItemId.empty() || _localItemId.empty() || _absoluteLocalFilepath.empty()) {
        LOG_WARN(_logger, "Error in DeleteJob::canRun: missing required input, remote ID:"
                                  << _remoteItemId << ", local ID: " << _localItemId << ", "
                                  << formatSyncPath(_absoluteLocalFilepath));
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }

    bool existsWithSameId = false;
    NodeId otherNodeId;
    IoError ioError = IoError::Success;
    // Sets existsWithSameId when the path carries _localItemId, and otherNodeId to the ID found
    // there when it carries another one; a false return means the lookup itself failed.
    if (!IoHelper::checkIfPathExistsWithSameNodeId(_absoluteLocalFilepath, _localItemId, existsWithSameId, otherNodeId,
                                                   ioError)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists: " << formatIoError(_absoluteLocalFilepath, ioError));
        // Only a permission refusal gets its own cause; any other lookup failure is reported as
        // Unknown.
        if (ioError == IoError::AccessDenied) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }

    if (existsWithSameId) {
        FileStat fileStat;
        if (!IoHelper::getFileStat(_absoluteLocalFilepath, &fileStat, ioError)) {
            LOG_WARN(_logger, "Error in IoHelper::getFileStat: " << formatIoError(_absoluteLocalFilepath, ioError));
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        }
        // A successful stat still reports through ioError that the item vanished between the two
        // calls; the snapshot the job was planned on is then out of date.
        if (ioError == IoError::NoSuchFileOrDirectory) {
            LOG_WARN(_logger, "Item does not exist anymore: " << formatSyncPath(_absoluteLocalFilepath));
            return ExitInfo(ExitCode::DataError, ExitCause::InvalidSnapshot);
        }
        if (ioError == IoError::AccessDenied) {
            LOG_WARN(_logger, "Item misses search permission: " << formatSyncPath(_absoluteLocalFilepath));
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        // Unknown on either side counts as a match. A folder expected and a file found means the
        // ID was reused, while a file expected and Unknown found keeps the deletion blocked.
        if (_nodeType == fileStat.nodeType || _nodeType == NodeType::Unknown || fileStat.nodeType == NodeType::Unknown) {
            LOG_DEBUG(_logger, "Item: " << formatSyncPath(_absoluteLocalFilepath) << " still exists on local replica.");
            return ExitInfo(ExitCode::DataError, ExitCause::FileExists);
        }
        LOG_DEBUG(_logger, "Item: " << formatSyncPath(_absoluteLocalFilepath) << " has been reused by a new item.");
        // The ID now belongs to a new item of another type, so the old item is gone and the remote
        // delete may proceed.
        return ExitInfo(ExitCode::Ok);
    }

    // Here the path is either absent or holds another item. Only the second case is logged and
    // reported to Sentry, and the delete proceeds in both.
    if (!otherNodeId.empty() && otherNodeId != _localItemId) {
        LOG_DEBUG(_logger, "Item: " << formatSyncPath(_absoluteLocalFilepath) << " exists on local replica with another ID ("
                                    << _localItemId << "/" << otherNodeId << ")");
        sentry::Handler::captureMessage(SentryLevel::Warning, "IoHelper::checkIfPathExistsWithSameNodeId",
                                        "File exists with another ID (" + _localItemId + "/" + otherNodeId + ")");
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
