/*
 * Parses the service's reply to an accepted upload and brings the local item's dates in line with
 * it. extractData finds the file object, readValues fills the UploadedFile from it, and
 * applyReturnedTimes writes the returned times to the local item only when the creation or
 * modification time differs from the one sent. Every value must be read before any date is
 * touched.
 */
#include "uploadjobreplyhandler.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"

namespace ZYN {

UploadJobReplyHandler::UploadJobReplyHandler(const SyncPath &absoluteFilePath, bool isLink, int64_t creationTime,
                                             int64_t modtime) :
    _absoluteFilePath(absoluteFilePath),
    _isLink(isLink),
    _creationTime(creationTime),
    _modtime(modtime),
    _logger(Log::mainLogger()) {}

bool UploadJobReplyHandler::extractData(const Poco::JSON::Object::Ptr &jsonPtr) {
    if (!jsonPtr) return false;
    const Poco::JSON::Object::Ptr dataObj = jsonPtr->getObject("data");
    if (!dataObj) return false;
    // The values sit in "data.file" when the service wraps them, else in "data" itself.
    const Poco::JSON::Object::Ptr fileObj = dataObj->getObject("file");
    // A missing or unreadable key fails the whole reply and leaves the local dates untouched;
    // values read before it may already be in _out.
    if (!readValues(fileObj ? fileObj : dataObj)) return false;
    // E.g. sent 1700/1800 and returned 1700/1801: the modification time differs, so both returned
    // times are written.
    if (_out.creationTime != _creationTime || _out.modtime != _modtime) applyReturnedTimes();
    // A local file whose times could not be set is still uploaded.
    return true;
}

bool UploadJobReplyHandler::readValues(const Poco::JSON::Object::Ptr &fileObj) {
    if (!JsonParserUtility::extractValue(fileObj, "id", _out.nodeId)) return false;
    if (!JsonParserUtility::extractValue(fileObj, "created_at", _out.creationTime)) return false;
    // 0: the service kept no creation time, the one sent stands.
    if (_out.creationTime == 0) _out.creationTime = _creationTime;
    if (!JsonParserUtility::extractValue(fileObj, "last_modified_at", _out.modtime)) return false;
    return JsonParserUtility::extractValue(fileObj, "size", _out.size);
}

void UploadJobReplyHandler::applyReturnedTimes() const {
    LOG_INFO(_logger, "Applying backend creation/modification times."
                              << " Sent values: " << _creationTime << "/" << _modtime << " Returned values: " << _out.creationTime
                              << "/" << _out.modtime << " for " << formatSyncPath(_absoluteFilePath));
    // A failure is only logged; extractData still reports success.
    if (const IoError ioError = IoHelper::setFileDates(_absoluteFilePath, _out.creationTime, _out.modtime, _isLink);
        ioError != IoError::Success) {
        LOG_WARN(_logger, "Error in IoHelper::setFileDates: " << formatIoError(_absoluteFilePath, ioError));
    }
}

} // namespace ZYN
