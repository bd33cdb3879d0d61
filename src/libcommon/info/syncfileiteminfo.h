/*
 * Describes one file event of a sync for display. It holds the node kind, old and new paths, both
 * node ids, and the direction and instruction of the operation. Its outcome is recorded as status,
 * conflict, inconsistency and cancel kinds, plus error text, size, progress and operation id.
 * Every field has a plain getter and setter, and the friend and list stream operators provide the
 * stream half of the serialisation.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>
#include <QString>

#include <cstdint>

namespace ZYN {

// One propagated file event of a sync, as the client's activity list shows it.
// The stream form carries the first eleven fields only; the structure form is only written.
class SyncFileItemInfo {
    public:
        SyncFileItemInfo() = default;
        // Covers the eleven fields that the stream form carries. Error, size, progress and
        // operation id start at their defaults and can only be set through setters.
        SyncFileItemInfo(NodeType type, const QString &path, const QString &newPath, const QString &localNodeId,
                         const QString &remoteNodeId, SyncDirection direction, SyncFileInstruction instruction,
                         SyncFileStatus status, ConflictType conflict, InconsistencyType inconsistency, CancelType cancelType);

        NodeType type() const { return _type; }
        void setType(NodeType type) { _type = type; }
        const QString &path() const { return _path; }
        void setPath(const QString &path) { _path = path; }
        const QString &newPath() const { return _newPath; }
        void setNewPath(const QString &newPath) { _newPath = newPath; }
        const QString &localNodeId() const { return _localNodeId; }
        void setLocalNodeId(const QString &localNodeId) { _localNodeId = localNodeId; }
        const QString &remoteNodeId() const { return _remoteNodeId; }
        void setRemoteNodeId(const QString &remoteNodeId) { _remoteNodeId = remoteNodeId; }
        SyncDirection direction() const { return _direction; }
        void setDirection(SyncDirection direction) { _direction = direction; }
        SyncFileInstruction instruction() const { return _instruction; }
        void setInstruction(SyncFileInstruction instruction) { _instruction = instruction; }
        SyncFileStatus status() const { return _status; }
        void setStatus(SyncFileStatus status) { _status = status; }
        ConflictType conflict() const { return _conflict; }
        void setConflict(ConflictType conflict) { _conflict = conflict; }
        InconsistencyType inconsistency() const { return _inconsistency; }
        void setInconsistency(InconsistencyType inconsistency) { _inconsistency = inconsistency; }
        CancelType cancelType() const { return _cancelType; }
        void setCancelType(CancelType cancelType) { _cancelType = cancelType; }
        // Empty unless set. It is absent from the stream form, so a streamed copy always arrives
        // with an empty error.
        const QString &error() const { return _error; }
        void setError(const QString &error) { _error = error; }
        int64_t size() const { return _size; }
        void setSize(int64_t size) { _size = size; }
        // Kept as an int, with no range check in this class.
        int progress() const { return _progress; }
        void setProgress(int progress) { _progress = progress; }
        // Zero unless set. Like error, size and progress, it is carried only by toDynamicStruct.
        int64_t operationId() const { return _operationId; }
        void setOperationId(int64_t operationId) { _operationId = operationId; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;

    private:
        // Each enumeration defaults to its unset value, Unknown or None, which a default-built
        // object keeps.
        NodeType _type = NodeType::Unknown;
        QString _path;
        QString _newPath;
        QString _localNodeId;
        QString _remoteNodeId;
        SyncDirection _direction = SyncDirection::Unknown;
        SyncFileInstruction _instruction = SyncFileInstruction::None;
        SyncFileStatus _status = SyncFileStatus::Unknown;
        ConflictType _conflict = ConflictType::None;
        InconsistencyType _inconsistency = InconsistencyType::None;
        CancelType _cancelType = CancelType::None;
        QString _error;
        // Zero unless set; the structure writer stores it at the same 64-bit width.
        int64_t _size = 0;
        int _progress = 0;
        int64_t _operationId = 0;

        friend QDataStream &operator<<(QDataStream &out, const SyncFileItemInfo &info);
        friend QDataStream &operator>>(QDataStream &in, SyncFileItemInfo &info);
};

QDataStream &operator<<(QDataStream &out, const SyncFileItemInfo &info);
QDataStream &operator>>(QDataStream &in, SyncFileItemInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<SyncFileItemInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<SyncFileItemInfo> &list);

} // namespace ZYN
