/*
 * Moves a search hit between the Poco::DynamicStruct form and a QDataStream, with list helpers
 * that delegate to InfoStream. In the stream form, the id, name and path go through InfoStream's
 * UTF-8 helpers. The path travels as its native string and is rebuilt into a SyncPath on reading.
 * Both readers check the node type against NodeType::Directory as the upper bound.
 */
#include "searchinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

SearchInfo::SearchInfo(const NodeId &id, const SyncName &name, NodeType type, const SyncPath &path, int64_t modifiedTime,
                       int64_t size, bool isAvailableLocally) :
    _id(id),
    _name(name),
    _path(path),
    _modifiedTime(modifiedTime),
    _size(size),
    _isAvailableLocally(isAvailableLocally),
    _type(type) {}

void SearchInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "id", _id);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
    CommonUtility::writeValueToStruct(dstruct, "type", _type);
    CommonUtility::writeValueToStruct(dstruct, "path", _path.native());
    CommonUtility::writeValueToStruct(dstruct, "modifiedTime", _modifiedTime);
    CommonUtility::writeValueToStruct(dstruct, "size", _size);
    CommonUtility::writeValueToStruct(dstruct, "isAvailableLocally", _isAvailableLocally);
}

void SearchInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "id", _id);
    CommonUtility::readValueFromStruct(dstruct, "name", _name);
    CommonUtility::readValueFromStruct(dstruct, "type", _type, NodeType::Directory);
    // Read into a SyncName first, because the structure holds the path's native string rather than
    // a SyncPath.
    SyncName path;
    CommonUtility::readValueFromStruct(dstruct, "path", path);
    _path = SyncPath(path);
    CommonUtility::readValueFromStruct(dstruct, "modifiedTime", _modifiedTime);
    CommonUtility::readValueFromStruct(dstruct, "size", _size);
    CommonUtility::readValueFromStruct(dstruct, "isAvailableLocally", _isAvailableLocally);
}

QDataStream &operator<<(QDataStream &out, const SearchInfo &info) {
    InfoStream::writeUtf8(out, info._id);
    InfoStream::writeUtf8(out, info._name);
    InfoStream::writeEnum(out, info._type);
    InfoStream::writeUtf8(out, info._path.native());
    // Both 64-bit fields are cast to qint64 so writer and reader agree on the width. The reader
    // below uses qint64 locals for the same reason.
    out << static_cast<qint64>(info._modifiedTime) << static_cast<qint64>(info._size) << info._isAvailableLocally;
    return out;
}

// Must mirror operator<< exactly: id, name, type, path, modification time, size, then the local
// flag. A mismatch shifts every later field.
QDataStream &operator>>(QDataStream &in, SearchInfo &info) {
    InfoStream::readUtf8(in, info._id);
    InfoStream::readUtf8(in, info._name);
    InfoStream::readCheckedEnum(in, info._type, NodeType::Directory);
    SyncName path;
    InfoStream::readUtf8(in, path);
    info._path = SyncPath(path);
    qint64 modifiedTime = 0;
    qint64 size = 0;
    in >> modifiedTime >> size >> info._isAvailableLocally;
    info._modifiedTime = modifiedTime;
    info._size = size;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<SearchInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<SearchInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
