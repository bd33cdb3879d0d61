/*
 * Builds the JSON body that opens an upload session. The three constructors fill the fields,
 * getSpecificUrl appends the session start path to the base job's URL, and setData turns the
 * fields into the body that the base job sends with POST. The upload type chooses the body's
 * shape: a drive overwrite names the remote file id, a new drive file names the file and its
 * parent directory with "conflict" set to "error", and a log archive names the file and the
 * current time.
 */
#include "uploadsessionstartjob.h"

#include "libcommonserver/log/log.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <sstream>

namespace ZYN {

UploadSessionStartJob::UploadSessionStartJob(UploadSessionType uploadType, int driveDbId, const SyncName &filename,
                                             uint64_t totalSize, const NodeId &remoteParentDirId, uint64_t totalChunks) :
    AbstractUploadSessionJob(uploadType, driveDbId),
    _filename(filename),
    _totalSize(totalSize),
    _remoteParentDirId(remoteParentDirId),
    _totalChunks(totalChunks),
    _uploadType(uploadType) {
    _httpMethod = "POST";
}

// Delegates with an empty name and parent, so a non-empty _fileId alone marks the overwrite in
// setData.
UploadSessionStartJob::UploadSessionStartJob(UploadSessionType uploadType, int driveDbId, const NodeId &fileId,
                                             uint64_t totalSize, uint64_t totalChunks) :
    UploadSessionStartJob(uploadType, driveDbId, SyncName(), totalSize, NodeId(), totalChunks) {
    _fileId = fileId;
}

// Drive database id 0 and no parent: a log session targets no drive.
UploadSessionStartJob::UploadSessionStartJob(UploadSessionType uploadType, const SyncName &filename, uint64_t totalSize,
                                             uint64_t totalChunks) :
    UploadSessionStartJob(uploadType, 0, filename, totalSize, NodeId(), totalChunks) {}

std::string UploadSessionStartJob::getSpecificUrl() {
    return AbstractUploadSessionJob::getSpecificUrl() + "/upload/session/start";
}

ExitInfo UploadSessionStartJob::setData() {
    Poco::JSON::Object json;
    switch (_uploadType) {
        case UploadSessionType::Drive:
            // A non-empty file id takes precedence, and name, parent and conflict are then left
            // out of the body.
            if (!_fileId.empty()) {
                json.set("file_id", _fileId);
            } else {
                json.set("file_name", _filename);
                json.set("directory_id", _remoteParentDirId);
                json.set("conflict", "error");
            }
            break;
        case UploadSessionType::Log:
            // The log's modification time is the moment the body is built, in whole seconds since
            // the epoch, not a time read from the file.
            json.set("last_modified_at",
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                             .count());
            json.set("file_name", _filename);
            break;
        case UploadSessionType::Unknown:
            LOG_FATAL(_logger, "Unknown upload type");
            break;
    }
    // The service takes both counts as decimal strings here, unlike the finish request.
    json.set("total_size", std::to_string(_totalSize));
    json.set("total_chunks", std::to_string(_totalChunks));
    std::ostringstream out;
    json.stringify(out);
    // The body is kept in _data for the base job to send.
    _data = out.str();
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
