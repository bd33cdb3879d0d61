/*
 * Implements the move job and two helpers it shares with the rename job: nameBody serialises the
 * optional new name, and setFinalVfsStatus resets the item's Vfs state. The base job asks canRun
 * before sending, builds the URL from the file and destination ids, and takes setData's body. The
 * destructor sets progress to 100 whatever the outcome.
 */
#include "movejob.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/local/existencecheck.h"

#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace ZYN {

ExitInfo nameBody(const SyncName &name, std::string &body, log4cplus::Logger &logger) {
    Poco::JSON::Object object;
    object.set("name", name); // SyncName is UTF-8 here
    // Stringifying can throw, so the error is logged and returned as LogicError; body then keeps
    // its previous content.
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(object, out);
        body = out.str();
    } catch (const Poco::Exception &e) {
        LOG_ERROR(logger, "Failed to convert JSON object to string: " << e.message());
        return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

void setFinalVfsStatus(Vfs &vfs, const SyncPath &path, int16_t progress, log4cplus::Logger &logger) {
    VfsStatus vfsStatus;
    // A failed read is only logged: the forced status is then built from whatever vfsStatus holds
    // after the failed call.
    if (const ExitInfo result = vfs.status(path, vfsStatus); !result) {
        LOG_WARN(logger, "Error in vfsStatus for " << formatSyncPath(path) << ": " << std::string(result));
    }
    vfsStatus.isSyncing = false;
    vfsStatus.progress = progress;
    if (const ExitInfo result = vfs.forceStatus(path, vfsStatus); !result) {
        LOG_WARN(logger, "Error in vfsForceStatus for " << formatSyncPath(path) << ": " << std::string(result));
    }
}

MoveJob::MoveJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const SyncPath &destFilepath, const NodeId &fileId,
                 const NodeId &destDirId, const SyncName &name) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0),
    _destFilepath(destFilepath),
    _fileId(fileId),
    _destDirId(destDirId),
    _name(name),
    _vfs(vfs) {
    _httpMethod = "POST";
}

MoveJob::~MoveJob() {
    if (_vfs) setFinalVfsStatus(*_vfs, _destFilepath, 100, _logger);
}

ExitInfo MoveJob::canRun() {
    // When bypassCheck returns true, the local existence test is skipped entirely.
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    bool exists = false;
    if (const ExitInfo result = checkItemExists(_destFilepath, exists, _logger); !result) return result;
    // The local item must already be at its destination; otherwise the job refuses to run with
    // (DataError, InvalidDestination).
    if (!exists) {
        LOG_DEBUG(_logger,
                  "File " << _destFilepath.string() << " is not in its destination folder. Aborting current sync and restart.");
        return ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination);
    }
    return ExitInfo(ExitCode::Ok);
}

std::string MoveJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _fileId + "/move/" + _destDirId;
}

void MoveJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("conflict", "error");
}

ExitInfo MoveJob::setData() {
    // Without a new name, _data is left as it is and no name is sent.
    if (_name.empty()) return ExitInfo(ExitCode::Ok);
    return nameBody(_name, _data, _logger);
}

} // namespace ZYN
