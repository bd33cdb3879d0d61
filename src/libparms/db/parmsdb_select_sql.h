#pragma once

// Select texts that differ from the ones listed with the schema.
namespace ZYN::parmsselectsql {

// Errors come newest first, so that a limit keeps the latest ones. The row id breaks ties of time.
inline constexpr const char *selectAllErrorsNewestFirst =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath, level, syncDbId FROM error ORDER BY time "
        "DESC, dbId DESC LIMIT ?1;";
inline constexpr const char *selectErrorByLevelAndSyncDbIdNewestFirst =
        "SELECT dbId, time, functionName, workerName, exitCode, exitCause, localNodeId, remoteNodeId, nodeType, path, "
        "status, conflictType, inconsistencyType, cancelType, destinationPath FROM error WHERE level=?1 AND ((?2=0 AND "
        "syncDbId IS NULL) OR syncDbId=?2) ORDER BY time DESC, dbId DESC LIMIT ?3;";

} // namespace ZYN::parmsselectsql
