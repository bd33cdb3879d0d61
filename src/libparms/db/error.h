#pragma once

#include "libcommon/utility/types.h"

#include <cstdint>
#include <string>

namespace ZYN {

// An error the user sees: one row of table error. Server level: where it arose; SyncPal level: which worker of which
// sync; Node level: one item of a sync.
class Error {
    public:
        Error() = default;
        // Server level
        Error(const std::string &functionName, const ExitInfo &exitInfo);
        Error(const std::string &functionName, ExitCode exitCode, ExitCause exitCause);
        // SyncPal level
        Error(int syncDbId, const std::string &workerName, const ExitInfo &exitInfo);
        Error(int syncDbId, const std::string &workerName, ExitCode exitCode, ExitCause exitCause);
        // Node level
        Error(int syncDbId, const NodeId &localNodeId, const NodeId &remoteNodeId, NodeType nodeType, const SyncPath &path,
              ConflictType conflictType, InconsistencyType inconsistencyType, CancelType cancelType,
              const SyncPath &destinationPath, ExitCode exitCode, ExitCause exitCause);
        // A stored row, time included.
        Error(int64_t dbId, int64_t time, ErrorLevel level, const std::string &functionName, int syncDbId,
              const std::string &workerName, ExitCode exitCode, ExitCause exitCause, const NodeId &localNodeId,
              const NodeId &remoteNodeId, NodeType nodeType, const SyncPath &path, ConflictType conflictType,
              InconsistencyType inconsistencyType, CancelType cancelType, const SyncPath &destinationPath);

        int64_t dbId() const { return _dbId; }
        void setDbId(int64_t dbId) { _dbId = dbId; }
        int64_t time() const { return _time; }
        void setTime(int64_t time) { _time = time; }
        ErrorLevel level() const { return _level; }
        const std::string &functionName() const { return _functionName; }
        int syncDbId() const { return _syncDbId; }
        const std::string &workerName() const { return _workerName; }
        ExitCode exitCode() const { return _exitCode; }
        ExitCause exitCause() const { return _exitCause; }
        const NodeId &localNodeId() const { return _localNodeId; }
        const NodeId &remoteNodeId() const { return _remoteNodeId; }
        NodeType nodeType() const { return _nodeType; }
        const SyncPath &path() const { return _path; }
        ConflictType conflictType() const { return _conflictType; }
        InconsistencyType inconsistencyType() const { return _inconsistencyType; }
        CancelType cancelType() const { return _cancelType; }
        const SyncPath &destinationPath() const { return _destinationPath; }

        // One line for logs and crash reports; no ids, paths or time.
        std::string errorString() const;
        // The same error in the sense of this record's level; a record of unknown level is similar to none.
        bool isSimilarTo(const Error &other) const;

    private:
        static int64_t now();

        int64_t _dbId = 0;
        ErrorLevel _level = ErrorLevel::Unknown;
        std::string _functionName;
        int _syncDbId = 0;
        std::string _workerName;
        ExitCode _exitCode = ExitCode::Unknown;
        ExitCause _exitCause = ExitCause::Unknown;
        NodeId _localNodeId;
        NodeId _remoteNodeId;
        NodeType _nodeType = NodeType::Unknown;
        SyncPath _path;
        ConflictType _conflictType = ConflictType::None;
        InconsistencyType _inconsistencyType = InconsistencyType::None;
        CancelType _cancelType = CancelType::None;
        SyncPath _destinationPath;
        int64_t _time = 0;
};

} // namespace ZYN
