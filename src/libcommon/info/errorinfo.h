/*
 * Declares the error record handed to the client, with one getter and setter per field, a
 * structure writer, and friend stream operators that read and write the private fields directly.
 * Both constructors take the same fields except dbId, and neither sets autoResolved. A
 * default-built record has level, exit code, exit cause and node type Unknown, the conflict,
 * inconsistency and cancel types None, zero ids and time, and empty strings.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>
#include <QString>

#include <cstdint>

namespace ZYN {

// The client-facing copy of one stored error. The structure form is only written.
class ErrorInfo {
    public:
        // All fields keep their in-class defaults; readList builds each list record with this
        // constructor before streaming into it.
        ErrorInfo() = default;
        // `destinationPath` comes last here although it follows `path` in both forms.
        ErrorInfo(int64_t dbId, int64_t time, ErrorLevel level, const QString &functionName, int syncDbId,
                  const QString &workerName, ExitCode exitCode, ExitCause exitCause, const QString &localNodeId,
                  const QString &remoteNodeId, NodeType nodeType, const QString &path, ConflictType conflictType,
                  InconsistencyType inconsistencyType, CancelType cancelType = CancelType::None,
                  const QString &destinationPath = QString());
        // Leaves dbId at 0 by delegating to the other constructor.
        ErrorInfo(int64_t time, ErrorLevel level, const QString &functionName, int syncDbId, const QString &workerName,
                  ExitCode exitCode, ExitCause exitCause, const QString &localNodeId, const QString &remoteNodeId,
                  NodeType nodeType, const QString &path, ConflictType conflictType, InconsistencyType inconsistencyType,
                  CancelType cancelType = CancelType::None, const QString &destinationPath = QString());

        int64_t dbId() const { return _dbId; }
        void setDbId(int64_t dbId) { _dbId = dbId; }
        int64_t time() const { return _time; }
        void setTime(int64_t time) { _time = time; }
        ErrorLevel level() const { return _level; }
        void setLevel(ErrorLevel level) { _level = level; }
        const QString &functionName() const { return _functionName; }
        void setFunctionName(const QString &functionName) { _functionName = functionName; }
        int syncDbId() const { return _syncDbId; }
        void setSyncDbId(int syncDbId) { _syncDbId = syncDbId; }
        const QString &workerName() const { return _workerName; }
        void setWorkerName(const QString &workerName) { _workerName = workerName; }
        ExitCode exitCode() const { return _exitCode; }
        void setExitCode(ExitCode exitCode) { _exitCode = exitCode; }
        ExitCause exitCause() const { return _exitCause; }
        void setExitCause(ExitCause exitCause) { _exitCause = exitCause; }
        const QString &localNodeId() const { return _localNodeId; }
        void setLocalNodeId(const QString &localNodeId) { _localNodeId = localNodeId; }
        const QString &remoteNodeId() const { return _remoteNodeId; }
        void setRemoteNodeId(const QString &remoteNodeId) { _remoteNodeId = remoteNodeId; }
        NodeType nodeType() const { return _nodeType; }
        void setNodeType(NodeType nodeType) { _nodeType = nodeType; }
        const QString &path() const { return _path; }
        void setPath(const QString &path) { _path = path; }
        const QString &destinationPath() const { return _destinationPath; }
        void setDestinationPath(const QString &destinationPath) { _destinationPath = destinationPath; }
        ConflictType conflictType() const { return _conflictType; }
        void setConflictType(ConflictType conflictType) { _conflictType = conflictType; }
        InconsistencyType inconsistencyType() const { return _inconsistencyType; }
        void setInconsistencyType(InconsistencyType inconsistencyType) { _inconsistencyType = inconsistencyType; }
        CancelType cancelType() const { return _cancelType; }
        void setCancelType(CancelType cancelType) { _cancelType = cancelType; }
        // autoResolved is changed only here or by the stream reader; no constructor takes it, so a
        // freshly built record has it false.
        bool autoResolved() const { return _autoResolved; }
        void setAutoResolved(bool autoResolved) { _autoResolved = autoResolved; }

        // Writes every field, autoResolved included; there is no matching reader, so a structure
        // cannot be turned back into an ErrorInfo.
        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;

    private:
        int64_t _dbId = 0;
        int64_t _time = 0;
        ErrorLevel _level = ErrorLevel::Unknown;
        QString _functionName;
        // Held as int but streamed as qint32, so only values that fit 32 bits cross the stream
        // unchanged.
        int _syncDbId = 0;
        QString _workerName;
        ExitCode _exitCode = ExitCode::Unknown;
        ExitCause _exitCause = ExitCause::Unknown;
        QString _localNodeId;
        QString _remoteNodeId;
        NodeType _nodeType = NodeType::Unknown;
        QString _path;
        QString _destinationPath;
        ConflictType _conflictType = ConflictType::None;
        InconsistencyType _inconsistencyType = InconsistencyType::None;
        CancelType _cancelType = CancelType::None;
        bool _autoResolved = false;

        // Friends so the stream operators reach the private fields without going through the
        // setters.
        friend QDataStream &operator<<(QDataStream &out, const ErrorInfo &info);
        friend QDataStream &operator>>(QDataStream &in, ErrorInfo &info);
};

QDataStream &operator<<(QDataStream &out, const ErrorInfo &info);
QDataStream &operator>>(QDataStream &in, ErrorInfo &info);
// The list forms write a qint32 count and then each record, and read back through
// InfoStream::readList.
QDataStream &operator<<(QDataStream &out, const QList<ErrorInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<ErrorInfo> &list);

} // namespace ZYN
