/*
 * Builds user-visible error records at three levels and renders or compares them. The level
 * constructors fill only the fields of their level, leave the rest at their defaults and stamp the
 * current time, while the full constructor restores a stored row with its own time. The ExitInfo
 * constructors split the info into code and cause and delegate. errorString and isSimilarTo both
 * branch on the level, so which fields matter depends on it.
 */
#include "libparms/db/error.h"

#include <chrono>
#include <sstream>

namespace ZYN {

Error::Error(const std::string &functionName, const ExitInfo &exitInfo) :
    Error(functionName, exitInfo.code(), exitInfo.cause()) {}

Error::Error(const std::string &functionName, ExitCode exitCode, ExitCause exitCause) :
    _level(ErrorLevel::Server), _functionName(functionName), _exitCode(exitCode), _exitCause(exitCause), _time(now()) {}

Error::Error(int syncDbId, const std::string &workerName, const ExitInfo &exitInfo) :
    Error(syncDbId, workerName, exitInfo.code(), exitInfo.cause()) {}

Error::Error(int syncDbId, const std::string &workerName, ExitCode exitCode, ExitCause exitCause) :
    _level(ErrorLevel::SyncPal),
    _syncDbId(syncDbId),
    _workerName(workerName),
    _exitCode(exitCode),
    _exitCause(exitCause),
    _time(now()) {}

// Sets no function or worker name; the exit code and cause are kept even though isSimilarTo
// ignores them at this level.
Error::Error(int syncDbId, const NodeId &localNodeId, const NodeId &remoteNodeId, NodeType nodeType, const SyncPath &path,
             ConflictType conflictType, InconsistencyType inconsistencyType, CancelType cancelType,
             const SyncPath &destinationPath, ExitCode exitCode, ExitCause exitCause) :
    _level(ErrorLevel::Node),
    _syncDbId(syncDbId),
    _exitCode(exitCode),
    _exitCause(exitCause),
    _localNodeId(localNodeId),
    _remoteNodeId(remoteNodeId),
    _nodeType(nodeType),
    _path(path),
    _conflictType(conflictType),
    _inconsistencyType(inconsistencyType),
    _cancelType(cancelType),
    _destinationPath(destinationPath),
    _time(now()) {}

// Takes the level as given instead of deducing it, so a row whose level is none of the three falls
// to the default branches below.
Error::Error(int64_t dbId, int64_t time, ErrorLevel level, const std::string &functionName, int syncDbId,
             const std::string &workerName, ExitCode exitCode, ExitCause exitCause, const NodeId &localNodeId,
             const NodeId &remoteNodeId, NodeType nodeType, const SyncPath &path, ConflictType conflictType,
             InconsistencyType inconsistencyType, CancelType cancelType, const SyncPath &destinationPath) :
    _dbId(dbId),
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
    _conflictType(conflictType),
    _inconsistencyType(inconsistencyType),
    _cancelType(cancelType),
    _destinationPath(destinationPath),
    _time(time) {}

int64_t Error::now() {
    // Whole seconds since the system clock's epoch, truncated: 12.9 s gives 12.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Error::errorString() const {
    std::ostringstream text;
    switch (_level) {
        case ErrorLevel::Server:
            text << "Level: Server - function: " << _functionName << " - exitCode: " << toStringWithCode(_exitCode)
                 << " - exitCause: " << toStringWithCode(_exitCause);
            break;
        case ErrorLevel::SyncPal:
            text << "Level: SyncPal - worker: " << _workerName << " - exitCode: " << toStringWithCode(_exitCode)
                 << " - exitCause: " << toStringWithCode(_exitCause);
            break;
        case ErrorLevel::Node:
            // Node records show their conflict, inconsistency and cancel types before the exit
            // code and cause, without paths or node ids.
            text << "Level: SyncPal - conflictType: " << toStringWithCode(_conflictType)
                 << " - inconsistencyType: " << toStringWithCode(_inconsistencyType)
                 << " - cancelType: " << toStringWithCode(_cancelType) << " - ExitCode: " << toStringWithCode(_exitCode)
                 << " - ExitCause: " << toStringWithCode(_exitCause);
            break;
        default:
            text << "Level: Unknown";
            break;
    }
    return text.str();
}

// Only this record's level picks the fields; the other record's level is not compared, so
// a.isSimilarTo(b) and b.isSimilarTo(a) can differ.
bool Error::isSimilarTo(const Error &other) const {
    switch (_level) {
        case ErrorLevel::Server:
            // Server records match on code, cause and function name; time and database id never
            // count at any level.
            return _exitCode == other._exitCode && _exitCause == other._exitCause && _functionName == other._functionName;
        case ErrorLevel::SyncPal:
            return _exitCode == other._exitCode && _exitCause == other._exitCause && _workerName == other._workerName;
        case ErrorLevel::Node:
            // Node records match on the three types and both paths; exit code, cause, sync id and
            // node ids are ignored.
            return _conflictType == other._conflictType && _inconsistencyType == other._inconsistencyType &&
                   _cancelType == other._cancelType && _path == other._path && _destinationPath == other._destinationPath;
        default:
            return false;
    }
}

} // namespace ZYN
