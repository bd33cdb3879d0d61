#pragma once

#include "libcommon/utility/types.h"

#include <Poco/JSON/Object.h>

#include <log4cplus/logger.h>

#include <cstdint>

namespace ZYN {

// What the service kept of an uploaded file, as its reply said. Times in seconds since 1970-01-01 UTC.
struct UploadedFile {
        NodeId nodeId;
        int64_t creationTime = 0;
        int64_t modtime = 0;
        int64_t size = 0;
};

// Reads the reply of an accepted upload (the single request, or the finish of a drive upload session): the
// remote file's id, times and size. When the service kept other times than those sent, it applies them to
// the local item. Built for one reply on the uploading job's thread and discarded; no lock.
class UploadJobReplyHandler {
    public:
        UploadJobReplyHandler(const SyncPath &absoluteFilePath, bool isLink, int64_t creationTime, int64_t modtime);

        // True when the four values were read; only then are they meaningful and the local times touched.
        [[nodiscard]] bool extractData(const Poco::JSON::Object::Ptr &jsonPtr);

        const NodeId &nodeId() const { return _out.nodeId; }
        int64_t creationTime() const { return _out.creationTime; }
        int64_t modtime() const { return _out.modtime; }
        int64_t size() const { return _out.size; }
        const UploadedFile &uploadedFile() const { return _out; }

    private:
        [[nodiscard]] bool readValues(const Poco::JSON::Object::Ptr &fileObj);
        void applyReturnedTimes() const;

        SyncPath _absoluteFilePath;
        bool _isLink = false;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        UploadedFile _out;
        log4cplus::Logger _logger;
};

} // namespace ZYN
