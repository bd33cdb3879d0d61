/*
 * Creates a remote directory. setData posts its name and optional colour as JSON to the parent's
 * directory address, and handleResponse keeps the new id and modification date. When a local path
 * and a Vfs were given, the local directory's status is forced after the reply, and again in the
 * destructor, which also pins the directory.
 */
#include "createdirjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"

#include <Poco/JSON/Object.h>

#include <sstream>

namespace ZYN {

CreateDirJob::CreateDirJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const SyncPath &localPath, const NodeId &parentId,
                           const SyncName &name, const std::string &color) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0),
    _localPath(localPath),
    _parentId(parentId),
    _name(name),
    _color(color),
    _vfs(vfs) {
    _httpMethod = "POST";
}

// An empty local path turns off every Vfs step of this job.
CreateDirJob::CreateDirJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const NodeId &parentId, const SyncName &name) :
    CreateDirJob(vfs, driveDbId, SyncPath(), parentId, name) {}

CreateDirJob::CreateDirJob(const std::shared_ptr<Vfs> &vfs, int userDbId, int driveId, const NodeId &parentId,
                           const SyncName &name) :
    AbstractTokenNetworkJob(ApiType::Drive, userDbId, 0, 0, driveId), _parentId(parentId), _name(name), _vfs(vfs) {
    _httpMethod = "POST";
}

CreateDirJob::~CreateDirJob() {
    // Failures below are only logged, since a destructor cannot report them.
    if (_localPath.empty() || !_vfs) return;
    if (const ExitInfo result = _vfs->setPinState(_localPath, PinState::AlwaysLocal); !result) {
        LOG_WARN(_logger,
                 "Error in CreateDirJob::vfsSetPinState for " << formatSyncPath(_localPath) << " : " << toString(result));
    }
    forceLocalStatus("CreateDirJob::vfsForceStatus");
}

std::string CreateDirJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/" + _parentId + "/directory";
}

ExitInfo CreateDirJob::setData() {
    Poco::JSON::Object object;
    object.set("name", CommonUtility::ws2s(_name));
    // An empty colour leaves the key out of the body.
    if (!_color.empty()) object.set("color", _color);
    std::ostringstream out;
    object.stringify(out);
    _data = out.str();
    return ExitInfo(ExitCode::Ok);
}

ExitInfo CreateDirJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    // Without a parsed JSON reply there is nothing to read, and the run ends Ok with an empty id
    // and a modtime of zero.
    if (!_jsonRes) return ExitInfo(ExitCode::Ok);
    const Poco::JSON::Object::Ptr data = _jsonRes->getObject("data");
    if (!data) {
        // Without the new id the caller would record a directory it cannot name.
        LOG_WARN(_logger, "Reply " << jobId() << " holds no data");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    if (!JsonParserUtility::extractValue(data, "id", _nodeId) ||
        !JsonParserUtility::extractValue(data, "last_modified_at", _modtime)) {
        // A missing id or date ends the run with a default ExitInfo and leaves the local status
        // untouched.
        return ExitInfo();
    }
    if (!_localPath.empty() && _vfs) forceLocalStatus("CreateDirJob::_vfsForceStatus");
    return ExitInfo(ExitCode::Ok);
}

void CreateDirJob::forceLocalStatus(const char *context) {
    const VfsStatus hydrated{false, true, false, 0};
    // _vfs is not checked here, so each caller checks _localPath and _vfs first.
    if (const ExitInfo result = _vfs->forceStatus(_localPath, hydrated); !result) {
        LOG_WARN(_logger, "Error in " << context << " for " << formatSyncPath(_localPath) << " : " << toString(result));
    }
}

} // namespace ZYN
