// SyncDb: status and syncing flags of rows.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;

namespace {

// A failed column read gives 0, the value of a NULL column.
bool selectIntColumn(SyncDb &db, const log4cplus::Logger &logger, const char *queryId, DbNodeId nodeId, int &value, bool &found) {
    // This takes no lock; the SyncDb callers hold _mutex. When no row is found, value is left as
    // it was.
    if (!db.resetAndBind(queryId, {nodeId})) return false;
    if (!db.queryNext(queryId, found)) {
        LOG_WARN(logger, "Error getting query result: " << queryId);
        return false;
    }
    if (!found) return true;
    value = intAt(db, queryId, 0);
    LOG_IF_FAIL(db.queryResetAndClearBindings(queryId));
    return true;
}

} // namespace

bool SyncDb::selectStatus(DbNodeId nodeId, SyncFileStatus &status, bool &found) {
    const std::scoped_lock lock(_mutex);
    int value = 0;
    if (!selectIntColumn(*this, _logger, SyncDbQuery::selectStatusByDbId, nodeId, value, found)) return false;
    // status is assigned only when the row exists; otherwise it keeps its prior value.
    if (found) status = static_cast<SyncFileStatus>(value);
    return true;
}

bool SyncDb::selectSyncing(DbNodeId nodeId, bool &syncing, bool &found) {
    const std::scoped_lock lock(_mutex);
    int value = 0;
    if (!selectIntColumn(*this, _logger, SyncDbQuery::selectSyncingByDbId, nodeId, value, found)) return false;
    // Any non-zero stored value, or a NULL read as 0, maps to true or false respectively.
    if (found) syncing = value != 0;
    return true;
}

bool SyncDb::updateNodeStatus(DbNodeId nodeId, SyncFileStatus status, bool &found) {
    const std::scoped_lock lock(_mutex);
    // The revision for nodeId is bumped before the write, even when the row turns out to be
    // missing.
    incrementRevision({nodeId});
    const char *id = SyncDbQuery::updateNodeStatus;
    if (!resetAndBind(id, {static_cast<int>(status), nodeId})) return false;
    return execSingleRowWrite(id, found);
}

bool SyncDb::updateNodeSyncing(DbNodeId nodeId, bool syncing, bool &found) {
    const std::scoped_lock lock(_mutex);
    incrementRevision({nodeId});
    const char *id = SyncDbQuery::updateNodeSyncing;
    if (!resetAndBind(id, {static_cast<int>(syncing), nodeId})) return false;
    return execSingleRowWrite(id, found);
}

bool SyncDb::updateNodesSyncing(bool syncing) {
    const std::scoped_lock lock(_mutex);
    // Only rows whose flag differs from the new value are written, NULL rows included.
    incrementRevision();
    const char *id = SyncDbQuery::updateNodesSyncing;
    if (!resetAndBind(id, {static_cast<int>(syncing)})) return false;
    return execWrite(id);
}

// The wrappers hold the mutex across the look-up and the flag operation, so that no write of another
// thread comes between them.

bool SyncDb::status(ReplicaSide side, const SyncPath &path, SyncFileStatus &status, bool &found) {
    // selectStatus locks _mutex again on this thread. This nesting relies on _mutex being
    // recursive.
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, path, dbNodeId, found)) return false;
    if (!found) return true;
    return selectStatus(dbNodeId, status, found);
}

bool SyncDb::status(ReplicaSide side, const NodeId &nodeId, SyncFileStatus &status, bool &found) {
    // An empty id returns true with found set to false before the lock is taken.
    if (isEmptySideId(nodeId, found)) return true;
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, nodeId, dbNodeId, found)) return false;
    if (!found) return true;
    return selectStatus(dbNodeId, status, found);
}

bool SyncDb::setStatus(ReplicaSide side, const SyncPath &path, SyncFileStatus status, bool &found) {
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, path, dbNodeId, found)) return false;
    if (!found) return true;
    return updateNodeStatus(dbNodeId, status, found);
}

bool SyncDb::setStatus(ReplicaSide side, const NodeId &nodeId, SyncFileStatus status, bool &found) {
    if (isEmptySideId(nodeId, found)) return true;
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, nodeId, dbNodeId, found)) return false;
    if (!found) return true;
    return updateNodeStatus(dbNodeId, status, found);
}

bool SyncDb::syncing(ReplicaSide side, const SyncPath &path, bool &syncing, bool &found) {
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, path, dbNodeId, found)) return false;
    if (!found) return true;
    return selectSyncing(dbNodeId, syncing, found);
}

bool SyncDb::setSyncing(ReplicaSide side, const SyncPath &path, bool syncing, bool &found) {
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    if (!dbId(side, path, dbNodeId, found)) return false;
    if (!found) return true;
    return updateNodeSyncing(dbNodeId, syncing, found);
}

bool SyncDb::setTargetNodeId(const NodeId &targetNodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    // The cached root gets the new remote id before the write. If updateNode fails, the cache
    // still holds the new id.
    _rootNode.setNodeIdRemote(targetNodeId);
    return updateNode(_rootNode, found);
}

} // namespace ZYN
