/*
 * Declares SyncFileItem as flat fields, each with a getter and a setter and nothing linking them:
 * no setter checks its value or changes another field, so callers keep type, path, ids and status
 * consistent. Getters of the path, new path, ids and error return references into the item, valid
 * while it lives; a later setter changes what they show.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ZYN {

// One file event of a sync as the client and the virtual-files back end see it. A plain value: every
// holder keeps its own copy, so it needs no lock.
class SyncFileItem {
    public:
        // Every field takes its in-class default: empty path and ids, Unknown type, direction and
        // status, None for instruction, conflict, inconsistency and cancel type, zeros and false.
        SyncFileItem() = default;
        // Sets the fields a plain event needs; newPath, status, inconsistency, cancel type and
        // dehydrated keep their defaults.
        SyncFileItem(NodeType type, const SyncPath &path, const std::optional<NodeId> &localNodeId,
                     const std::optional<NodeId> &remoteNodeId, SyncDirection direction, SyncFileInstruction instruction,
                     ConflictType conflict, int64_t size);
        SyncFileItem(NodeType type, const SyncPath &path, const std::optional<SyncPath> &newPath,
                     const std::optional<NodeId> &localNodeId, const std::optional<NodeId> &remoteNodeId, SyncDirection direction,
                     SyncFileInstruction instruction, SyncFileStatus status, ConflictType conflict,
                     InconsistencyType inconsistency, CancelType cancelType, int64_t size, bool dehydrated);

        NodeType type() const { return _type; }
        void setType(NodeType type) { _type = type; }
        const SyncPath &path() const { return _path; }
        void setPath(const SyncPath &path) { _path = path; }
        const std::optional<SyncPath> &newPath() const { return _newPath; }
        void setNewPath(const std::optional<SyncPath> &newPath) { _newPath = newPath; }
        const std::optional<NodeId> &localNodeId() const { return _localNodeId; }
        // Takes the id by value and moves it in, so passing a temporary or a moved id costs no
        // copy.
        void setLocalNodeId(std::optional<NodeId> localNodeId) { _localNodeId = std::move(localNodeId); }
        const std::optional<NodeId> &remoteNodeId() const { return _remoteNodeId; }
        void setRemoteNodeId(std::optional<NodeId> remoteNodeId) { _remoteNodeId = std::move(remoteNodeId); }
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
        // Neither constructor sets the error text; it stays empty until setError().
        const std::string &error() const { return _error; }
        void setError(const std::string &error) { _error = error; }
        int64_t size() const { return _size; }
        void setSize(int64_t size) { _size = size; }
        int progress() const { return _progress; }
        void setProgress(int progress) { _progress = progress; }
        int64_t operationId() const { return _operationId; }
        void setOperationId(int64_t operationId) { _operationId = operationId; }
        int64_t modTime() const { return _modTime; }
        void setModTime(int64_t modTime) { _modTime = modTime; }
        int64_t creationTime() const { return _creationTime; }
        void setCreationTime(int64_t creationTime) { _creationTime = creationTime; }
        bool dehydrated() const { return _dehydrated; }
        void setDehydrated(bool dehydrated) { _dehydrated = dehydrated; }

    private:
        NodeType _type = NodeType::Unknown;
        SyncPath _path;
        // Stays empty unless the full constructor or setNewPath() fills it.
        std::optional<SyncPath> _newPath;
        std::optional<NodeId> _localNodeId;
        std::optional<NodeId> _remoteNodeId;
        SyncDirection _direction = SyncDirection::Unknown;
        SyncFileInstruction _instruction = SyncFileInstruction::None;
        SyncFileStatus _status = SyncFileStatus::Unknown;
        ConflictType _conflict = ConflictType::None;
        InconsistencyType _inconsistency = InconsistencyType::None;
        CancelType _cancelType = CancelType::None;
        std::string _error;
        // Size is signed and unchecked, so a negative value is stored as given.
        int64_t _size = 0;
        // A plain int, set only through setProgress(); no range is enforced here.
        int _progress = 0;
        int64_t _operationId = 0;
        // modTime and creationTime are plain 64-bit integers with no unit fixed here; both start
        // at 0.
        int64_t _modTime = 0;
        int64_t _creationTime = 0;
        bool _dehydrated = false;
};

} // namespace ZYN
