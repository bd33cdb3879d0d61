/*
 * Turns a sync's progress counters into a Poco dynamic struct, one entry per counter under its own
 * name, with the remaining time left in milliseconds as stored.
 */
#include "syncprogress.h"

#include "libcommon/utility/commonutility.h"

namespace ZYN {

void SyncProgress::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "currentFile", currentFile);
    CommonUtility::writeValueToStruct(dstruct, "totalFiles", totalFiles);
    CommonUtility::writeValueToStruct(dstruct, "completedSize", completedSize);
    CommonUtility::writeValueToStruct(dstruct, "totalSize", totalSize);
    CommonUtility::writeValueToStruct(dstruct, "estimatedRemainingTime", estimatedRemainingTime);
}

} // namespace ZYN
