/*
 * Copies one side of a conflict to and from a Poco dynamic structure under three fixed keys, the
 * same keys in both directions, so a written structure reads back into the same values.
 */
#include "nodeconflictinfo.h"

#include "libcommon/utility/commonutility.h"

namespace ZYN {

NodeConflictInfo::NodeConflictInfo(const std::string &authorName, int64_t fileSize, int64_t lastModificationDate) :
    _authorName(authorName), _fileSize(fileSize), _lastModificationDate(lastModificationDate) {}

void NodeConflictInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "authorName", _authorName);
    CommonUtility::writeValueToStruct(dstruct, "fileSize", _fileSize);
    CommonUtility::writeValueToStruct(dstruct, "lastModificationDate", _lastModificationDate);
}

void NodeConflictInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "authorName", _authorName);
    CommonUtility::readValueFromStruct(dstruct, "fileSize", _fileSize);
    CommonUtility::readValueFromStruct(dstruct, "lastModificationDate", _lastModificationDate);
}

} // namespace ZYN
