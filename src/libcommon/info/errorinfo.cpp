/*
 * Turns one error record into the two forms that leave this process: a Poco dynamic structure
 * keyed by field name, and a Qt binary stream whose writer and reader walk the fields in one fixed
 * order. Enum fields travel as 32-bit integers through InfoStream, the two 64-bit numbers as
 * qint64, and the list operators hand off to InfoStream's counted list helpers. No structure
 * reader exists, so the stream is the only way back into an ErrorInfo.
 */
#include "errorinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

// Fills every field from its argument except autoResolved, which keeps its false default and
// changes only through its setter or the stream reader.
ErrorInfo::ErrorInfo(int64_t dbId, int64_t time, ErrorLevel level, const QString &functionName, int syncDbId,
                     const QString &workerName, ExitCode exitCode, ExitCause exitCause, const QString &localNodeId,
                     const QString &remoteNodeId, NodeType nodeType, const QString &path, ConflictType conflictType,
                     InconsistencyType inconsistencyType, CancelType cancelType, const QString &destinationPath) :
    _dbId(dbId),
    _time(time),
    _level(level),
    _functionName(functionName),
    _syncDbId(syncDbId),
    _workerName(workerName),
    _exitCode(exitCode),
    _exitCause(exitCause),
    _localNodeId(localNodeId),
    _remoteNodeId(remoteNodeId),
    _nodeType(nodeType),
    _path(path),
    _destinationPath(destinationPath),
    _conflictType(conflictType),
    _inconsistencyType(inconsistencyType),
    _cancelType(cancelType) {}

// Delegates with dbId 0, so a record built here carries 0 until setDbId or the stream reader gives
// it another id.
ErrorInfo::ErrorInfo(int64_t time, ErrorLevel level, const QString &functionName, int syncDbId, const QString &workerName,
                     ExitCode exitCode, ExitCause exitCause, const QString &localNodeId, const QString &remoteNodeId,
                     NodeType nodeType, const QString &path, ConflictType conflictType, InconsistencyType inconsistencyType,
                     CancelType cancelType, const QString &destinationPath) :
    ErrorInfo(0, time, level, functionName, syncDbId, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path,
              conflictType, inconsistencyType, cancelType, destinationPath) {}

// Writes one key per field, seventeen in all, so autoResolved reaches the structure even though no
// constructor takes it.
void ErrorInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "dbId", _dbId);
    CommonUtility::writeValueToStruct(dstruct, "time", _time);
    CommonUtility::writeValueToStruct(dstruct, "level", _level);
    CommonUtility::writeValueToStruct(dstruct, "functionName", _functionName);
    CommonUtility::writeValueToStruct(dstruct, "syncDbId", _syncDbId);
    CommonUtility::writeValueToStruct(dstruct, "workerName", _workerName);
    CommonUtility::writeValueToStruct(dstruct, "exitCode", _exitCode);
    CommonUtility::writeValueToStruct(dstruct, "exitCause", _exitCause);
    CommonUtility::writeValueToStruct(dstruct, "localNodeId", _localNodeId);
    CommonUtility::writeValueToStruct(dstruct, "remoteNodeId", _remoteNodeId);
    CommonUtility::writeValueToStruct(dstruct, "nodeType", _nodeType);
    CommonUtility::writeValueToStruct(dstruct, "path", _path);
    CommonUtility::writeValueToStruct(dstruct, "destinationPath", _destinationPath);
    CommonUtility::writeValueToStruct(dstruct, "conflictType", _conflictType);
    CommonUtility::writeValueToStruct(dstruct, "inconsistencyType", _inconsistencyType);
    CommonUtility::writeValueToStruct(dstruct, "cancelType", _cancelType);
    CommonUtility::writeValueToStruct(dstruct, "autoResolved", _autoResolved);
}

// This order is the wire format: operator>> reads the same fields in the same order, so adding,
// removing or moving a field means changing both sides together. syncDbId is narrowed to qint32
// and each enum goes out as a qint32.
QDataStream &operator<<(QDataStream &out, const ErrorInfo &info) {
    out << static_cast<qint64>(info._dbId) << static_cast<qint64>(info._time);
    InfoStream::writeEnum(out, info._level);
    out << info._functionName << static_cast<qint32>(info._syncDbId) << info._workerName;
    InfoStream::writeEnum(out, info._exitCode);
    InfoStream::writeEnum(out, info._exitCause);
    out << info._localNodeId << info._remoteNodeId;
    InfoStream::writeEnum(out, info._nodeType);
    out << info._path << info._destinationPath;
    InfoStream::writeEnum(out, info._conflictType);
    InfoStream::writeEnum(out, info._inconsistencyType);
    InfoStream::writeEnum(out, info._cancelType);
    out << info._autoResolved;
    return out;
}

QDataStream &operator>>(QDataStream &in, ErrorInfo &info) {
    // dbId and time pass through qint64 locals because QDataStream reads qint64, which need not be
    // the same type as int64_t; as the locals start at 0, a stream that ends early leaves both
    // fields 0.
    qint64 dbId = 0;
    qint64 time = 0;
    in >> dbId >> time;
    info._dbId = dbId;
    info._time = time;
    // readEnum takes the qint32 as it arrives and converts it with fromInt; no range is checked
    // for these fields.
    InfoStream::readEnum(in, info._level);
    in >> info._functionName >> info._syncDbId >> info._workerName;
    InfoStream::readEnum(in, info._exitCode);
    InfoStream::readEnum(in, info._exitCause);
    in >> info._localNodeId >> info._remoteNodeId;
    InfoStream::readEnum(in, info._nodeType);
    in >> info._path >> info._destinationPath;
    InfoStream::readEnum(in, info._conflictType);
    InfoStream::readEnum(in, info._inconsistencyType);
    InfoStream::readEnum(in, info._cancelType);
    in >> info._autoResolved;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<ErrorInfo> &list) {
    return InfoStream::writeList(out, list);
}

// Appends to list rather than replacing it and stops at the first record that fails; a stream
// holding fewer records than its count ends with ReadPastEnd.
QDataStream &operator>>(QDataStream &in, QList<ErrorInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
