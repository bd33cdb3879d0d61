/*
 * Posts the new file name to the item's rename path. It reuses the move job's body builder and its
 * final Vfs reset.
 */
#include "renamejob.h"

#include "movejob.h"

namespace ZYN {

RenameJob::RenameJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const NodeId &remoteFileId,
                     const SyncPath &absoluteFinalPath) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0),
    _remoteFileId(remoteFileId),
    _absoluteFinalPath(absoluteFinalPath),
    _vfs(vfs) {
    _httpMethod = "POST";
}

RenameJob::~RenameJob() {
    // Unlike a move, progress is reset to 0 here, and an empty final path skips the Vfs update.
    if (_vfs && !_absoluteFinalPath.empty()) setFinalVfsStatus(*_vfs, _absoluteFinalPath, 0, _logger);
}

std::string RenameJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _remoteFileId + "/rename";
}

ExitInfo RenameJob::setData() {
    return nameBody(_absoluteFinalPath.filename().native(), _data, _logger);
}

} // namespace ZYN
