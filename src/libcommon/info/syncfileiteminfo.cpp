/*
 * Serialises one sync file event. The structure writer converts each enumeration with toInt before
 * storing it, and it also includes the error text, size, progress and operation id. The stream
 * pair carries only the type, the four strings and the six enumerations, in one fixed order. There
 * is no structure reader, so an object rebuilt from a stream keeps the default error, size,
 * progress and operation id.
 */
#include "syncfileiteminfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

SyncFileItemInfo::SyncFileItemInfo(NodeType type, const QString &path, const QString &newPath, const QString &localNodeId,
                                   const QString &remoteNodeId, SyncDirection direction, SyncFileInstruction instruction,
                                   SyncFileStatus status, ConflictType conflict, InconsistencyType inconsistency,
                                   CancelType cancelType) :
    _type(type),
    _path(path),
    _newPath(newPath),
    _localNodeId(localNodeId),
    _remoteNodeId(remoteNodeId),
    _direction(direction),
    _instruction(instruction),
    _status(status),
    _conflict(conflict),
    _inconsistency(inconsistency),
    _cancelType(cancelType) {}

void SyncFileItemInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    // toInt stores the enumeration as its integer value, so a consumer of the structure gets
    // integers, not enumeration values.
    CommonUtility::writeValueToStruct(dstruct, "type", toInt(_type));
    CommonUtility::writeValueToStruct(dstruct, "path", _path);
    CommonUtility::writeValueToStruct(dstruct, "newPath", _newPath);
    CommonUtility::writeValueToStruct(dstruct, "localNodeId", _localNodeId);
    CommonUtility::writeValueToStruct(dstruct, "remoteNodeId", _remoteNodeId);
    CommonUtility::writeValueToStruct(dstruct, "direction", toInt(_direction));
    CommonUtility::writeValueToStruct(dstruct, "instruction", toInt(_instruction));
    CommonUtility::writeValueToStruct(dstruct, "status", toInt(_status));
    CommonUtility::writeValueToStruct(dstruct, "conflict", toInt(_conflict));
    CommonUtility::writeValueToStruct(dstruct, "inconsistency", toInt(_inconsistency));
    CommonUtility::writeValueToStruct(dstruct, "cancelType", toInt(_cancelType));
    CommonUtility::writeValueToStruct(dstruct, "error", _error);
    CommonUtility::writeValueToStruct(dstruct, "size", static_cast<int64_t>(_size));
    CommonUtility::writeValueToStruct(dstruct, "progress", _progress);
    // Size and operationId are stored as int64_t and progress as int, so a consumer must read them
    // back with those types.
    CommonUtility::writeValueToStruct(dstruct, "operationId", static_cast<int64_t>(_operationId));
}

QDataStream &operator<<(QDataStream &out, const SyncFileItemInfo &info) {
    InfoStream::writeEnum(out, info._type);
    // The strings go through QString's own stream operator rather than InfoStream's UTF-8 helpers,
    // so the reader must use plain >> as well.
    out << info._path << info._newPath << info._localNodeId << info._remoteNodeId;
    InfoStream::writeEnum(out, info._direction);
    InfoStream::writeEnum(out, info._instruction);
    InfoStream::writeEnum(out, info._status);
    InfoStream::writeEnum(out, info._conflict);
    InfoStream::writeEnum(out, info._inconsistency);
    InfoStream::writeEnum(out, info._cancelType);
    return out;
}

QDataStream &operator>>(QDataStream &in, SyncFileItemInfo &info) {
    // Reads in the exact order operator<< writes: type, the four strings, then direction,
    // instruction, status, conflict, inconsistency and cancel type.
    InfoStream::readEnum(in, info._type);
    in >> info._path >> info._newPath >> info._localNodeId >> info._remoteNodeId;
    InfoStream::readEnum(in, info._direction);
    InfoStream::readEnum(in, info._instruction);
    InfoStream::readEnum(in, info._status);
    InfoStream::readEnum(in, info._conflict);
    InfoStream::readEnum(in, info._inconsistency);
    InfoStream::readEnum(in, info._cancelType);
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<SyncFileItemInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<SyncFileItemInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
