#pragma once

#include "libcommon/utility/types.h"

#include <Poco/JSON/Object.h>

#include <log4cplus/logger.h>

#include <cstdint>

namespace ZYN {

// Reads the reply of an accepted upload (the single request, or the finish of a drive upload session): the
// remote file's id, times and size. When the service kept other times than those sent, it applies them to
// the local item. Built for one reply on the uploading job's thread and discarded; no lock.
class UploadJobReplyHandler {
    public:
        UploadJobReplyHandler(const SyncPath &absoluteFilePath, bool isLink, int64_t creationTime, int64_t modtime);

        // True when the four values were read; only then are they meaningful and the local times touched.
        [[nodiscard]] bool extractData(const Poco::JSON::Object::Ptr &jsonPtr);

        const NodeId &nodeId() const { return _nodeIdOut; }
        int64_t creationTime() const { return _creationTimeOut; }
        int64_t modtime() const { return _modtimeOut; }
        int64_t size() const { return _sizeOut; }

    private:
        [[nodiscard]] bool readValues(const Poco::JSON::Object::Ptr &fileObj);
        void applyReturnedTimes() const;

        SyncPath _absoluteFilePath;
        bool _isLink = false;
        int64_t _creationTime = 0;
        int64_t _modtime = 0;
        NodeId _nodeIdOut;
        int64_t _creationTimeOut = 0;
        int64_t _modtimeOut = 0;
        int64_t _sizeOut = 0;
        log4cplus::Logger _logger;
};

} // namespace ZYN
