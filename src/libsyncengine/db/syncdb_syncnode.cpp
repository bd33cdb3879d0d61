/*
 * Keeps the sync_node lists in the database, each a set of node ids stored under one SyncNodeType:
 * reading one list, replacing one list as a whole, and deleting an id from every list.
 * readSyncNodes and replaceSyncNodes take their statement ids as parameters, so the public methods
 * here and the upgrade steps can run them on different prepared statements. replaceSyncNodes takes
 * no lock and opens no transaction. updateAllSyncNodes wraps it in both, so a failure rolls back
 * to the list as it was.
 */
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;

// Adds to nodeIdSet without clearing it first. Empty ids are skipped, and an id already in the set
// is kept once. On a failed step the ids read so far stay in the set.
bool SyncDb::readSyncNodes(const char *queryId, SyncNodeType type, NodeSet &nodeIdSet) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(*this, _logger, queryId, {toInt(type)})) return false;
    for (;;) {
        bool found = false;
        if (!queryNext(queryId, found)) {
            LOG_WARN(_logger, "Error getting query result: " << queryId);
            return false;
        }
        if (!found) break;
        NodeId nodeId = textAt(*this, queryId, 0);
        if (!nodeId.empty()) nodeIdSet.insert(std::move(nodeId));
    }
    // Resetting after the last row releases the statement for the next call. A failed reset is
    // only logged.
    LOG_IF_FAIL(queryResetAndClearBindings(queryId));
    return true;
}

// Deletes every row of the type, then inserts one row per non-empty id. The caller must hold the
// mutex and wrap the call in a transaction, because a failure midway leaves the list half written.
bool SyncDb::replaceSyncNodes(const char *deleteQueryId, const char *insertQueryId, SyncNodeType type,
                              const NodeSet &nodeIdSet) {
    int errId = 0;
    std::string error;
    if (!resetAndBind(*this, _logger, deleteQueryId, {toInt(type)})) return false;
    if (!queryExec(deleteQueryId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << deleteQueryId);
        return false;
    }
    for (const auto &nodeId : nodeIdSet) {
        if (nodeId.empty()) continue;
        if (!resetAndBind(*this, _logger, insertQueryId, {nodeId, toInt(type)})) return false;
        if (!queryExec(insertQueryId, errId, error)) {
            LOG_WARN(_logger, "Error running query: " << insertQueryId);
            return false;
        }
    }
    return true;
}

bool SyncDb::selectAllSyncNodes(SyncNodeType type, NodeSet &nodeIdSet) {
    return readSyncNodes(SyncDbQuery::selectSyncNode, type, nodeIdSet);
}

bool SyncDb::updateAllSyncNodes(SyncNodeType type, const NodeSet &nodeIdSet) {
    const std::scoped_lock lock(_mutex);
    if (!startTransaction()) return false;
    if (!replaceSyncNodes(SyncDbQuery::deleteAllSyncNodeByType, SyncDbQuery::insertSyncNode, type, nodeIdSet)) {
        rollbackTransaction();
        return false;
    }
    // A failed commit is rolled back too, so the transaction does not stay open.
    if (!commitTransaction()) {
        rollbackTransaction();
        return false;
    }
    return true;
}

bool SyncDb::deleteSyncNode(const NodeId &nodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::deleteSyncNode;
    if (!resetAndBind(*this, _logger, id, {nodeId})) return false;
    int errId = 0;
    std::string error;
    if (!queryExec(id, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << id);
        return false;
    }
    // An id kept in several lists leaves them all: it was found.
    found = numRowsAffected() >= 1;
    // Zero affected rows is reported through found and a warning, yet the call still returns true:
    // a missing id is not a failure.
    if (!found) LOG_WARN(_logger, "Error running query: " << id << " - num rows affected == 0");
    return true;
}

} // namespace ZYN
