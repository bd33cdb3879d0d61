// SyncDb: selective-sync lists (table sync_node).

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/db/transaction.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;

// The caller must name a prepared statement with type as ?1. Ids are added to nodeIdSet without
// clearing it, and empty ids are skipped.
bool SyncDb::readSyncNodes(const char *queryId, SyncNodeType type, NodeSet &nodeIdSet) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(queryId, {toInt(type)})) return false;
    const bool ok = forEachRow(queryId, [&] {
        NodeId nodeId = textAt(*this, queryId, 0);
        if (!nodeId.empty()) nodeIdSet.insert(std::move(nodeId));
    });
    if (!ok) return false;
    LOG_IF_FAIL(queryResetAndClearBindings(queryId));
    return true;
}

// This takes no lock and no transaction of its own, so callers hold both. All ids of the type are
// deleted, then each non-empty id is inserted. The first failure returns false, and
// updateAllSyncNodes then returns before commit.
bool SyncDb::replaceSyncNodes(const char *deleteQueryId, const char *insertQueryId, SyncNodeType type, const NodeSet &nodeIdSet) {
    if (!resetAndBind(deleteQueryId, {toInt(type)})) return false;
    if (!execWrite(deleteQueryId)) return false;
    for (const auto &nodeId : nodeIdSet) {
        if (nodeId.empty()) continue;
        if (!resetAndBind(insertQueryId, {nodeId, toInt(type)})) return false;
        if (!execWrite(insertQueryId)) return false;
    }
    return true;
}

bool SyncDb::selectAllSyncNodes(SyncNodeType type, NodeSet &nodeIdSet) {
    return readSyncNodes(SyncDbQuery::selectSyncNodesByType, type, nodeIdSet);
}

// The delete and the inserts share one transaction, so a failed insert does not leave the list
// emptied.
bool SyncDb::updateAllSyncNodes(SyncNodeType type, const NodeSet &nodeIdSet) {
    const std::scoped_lock lock(_mutex);
    Transaction transaction(*this);
    if (!transaction.begin()) return false;
    if (!replaceSyncNodes(SyncDbQuery::deleteSyncNodesByType, SyncDbQuery::insertSyncNode, type, nodeIdSet)) return false;
    return transaction.commit();
}

bool SyncDb::deleteSyncNode(const NodeId &nodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::deleteSyncNode;
    if (!resetAndBind(id, {nodeId})) return false;
    // An id kept in several lists leaves them all: it was found.
    return execWriteOnRows(id, found);
}

} // namespace ZYN
