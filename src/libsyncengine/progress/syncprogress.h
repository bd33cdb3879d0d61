#pragma once

#include <Poco/Dynamic/Struct.h>

#include <cstdint>

namespace ZYN {

// The progress of one sync as the client shows it; totals are never below what was completed.
struct SyncProgress {
        int64_t currentFile = 0;
        int64_t totalFiles = 0;
        int64_t completedSize = 0;
        int64_t totalSize = 0;
        int64_t estimatedRemainingTime = 0; // milliseconds

        // The payload form of the client channel: one 64-bit integer per field, under the field's name.
        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
};

} // namespace ZYN
