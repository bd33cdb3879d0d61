// SyncDb: writes of node rows.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <sqlite3.h>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

bool isConstraintViolation(int errId) {
    // SQLite keeps the primary result code in the low 8 bits of an extended code. For example,
    // SQLITE_CONSTRAINT_UNIQUE, 2067, masks to SQLITE_CONSTRAINT, 19.
    return (errId & 0xff) == SQLITE_CONSTRAINT;
}

} // namespace

// Only the remote name is NFC-normalized. The local name is bound as given, at index 2, and the
// remote name at index 3. A normalization failure returns false with nothing bound.
bool SyncDb::updateNames(const char *queryId, const SyncName &localName, const SyncName &remoteName) {
    SyncName remoteNormalizedName;
    if (!Utility::normalizedSyncName(remoteName, remoteNormalizedName, UnicodeNormalization::NFC)) {
        LOG_DEBUG(_logger, "Error in Utility::normalizedSyncName: " << formatSyncName(remoteName));
        return false;
    }
    return bindValues(queryId, {localName, remoteNormalizedName}, 2);
}

// Both side ids must be set and non-empty. Every row except the root row also needs a parent, so a
// node whose nodeId equals the root's passes without one.
bool SyncDb::checkNodeIds(const DbNode &node) {
    if (!node.nodeIdLocal() || node.nodeIdLocal()->empty() || !node.nodeIdRemote() || node.nodeIdRemote()->empty()) {
        LOG_WARN(_logger, "nodeIdLocal and nodeIdRemote cannot be empty");
        return false;
    }
    if (node.nodeId() == _rootNode.nodeId() || node.parentNodeId()) return true;
    LOG_WARN(_logger, "parentNodeId cannot be empty");
    return false;
}

// Binds index 1 and indexes 4 to 13; the names (2, 3) are bound by the caller.
bool SyncDb::bindNodeValues(const char *queryId, const DbNode &node) {
    if (!bindValues(queryId, {optionalValue(node.parentNodeId())}, 1)) return false;
    // These ten values land at indexes 4 to 13 in this order, which must match the column order of
    // the insert and update statements. type, status and syncing are bound as ints.
    return bindValues(queryId,
                      {optionalValue(node.nodeIdLocal()), optionalValue(node.nodeIdRemote()), optionalValue(node.created()),
                       optionalValue(node.lastModifiedLocal()), optionalValue(node.lastModifiedRemote()),
                       static_cast<int>(node.type()), node.size(), optionalValue(node.checksum()),
                       static_cast<int>(node.status()), static_cast<int>(node.syncing())},
                      4);
}

// constraintError is set only when the execution fails, so callers must initialize it, as the
// overload below does. The revision is raised before the write, and the new row is recorded once
// its id is known.
bool SyncDb::insertNode(const DbNode &node, DbNodeId &dbNodeId, bool &constraintError) {
    const std::scoped_lock lock(_mutex);
    if (!checkNodeIds(node)) return false;
    incrementRevision({});

    const char *id = SyncDbQuery::insertNode;
    // Clearing the bindings first means no value from a previous insert stays behind.
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!bindNodeValues(id, node)) return false;
    if (!updateNames(id, node.nameLocal(), node.nameRemote())) {
        // The reset drops the bindings already made for parent, ids and values.
        LOG_IF_FAIL(queryResetAndClearBindings(id));
        return false;
    }

    int errId = 0;
    std::string error;
    DbNodeId newId = 0;
    if (!queryExecAndGetRowId(id, newId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << id);
        constraintError = isConstraintViolation(errId);
        return false;
    }
    recordChangedRow(newId);
    dbNodeId = newId;
    return true;
}

bool SyncDb::insertNode(const DbNode &node) {
    DbNodeId dbNodeId = 0;
    bool constraintError = false;
    return insertNode(node, dbNodeId, constraintError);
}

bool SyncDb::updateNode(const DbNode &node, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!checkNodeIds(node)) return false;
    // The row is recorded as changed before the write runs.
    incrementRevision({node.nodeId()});

    const char *id = SyncDbQuery::updateNode;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!bindNodeValues(id, node)) return false;
    if (!updateNames(id, node.nameLocal(), node.nameRemote())) return false;
    // The row's own id is bound last, at index 14, as the key of the update.
    if (!bindValues(id, {node.nodeId()}, 14)) return false;
    return execSingleRowWrite(id, found);
}

bool SyncDb::updateNodeLocalName(DbNodeId nodeId, const SyncName &nameLocal, bool &found) {
    const std::scoped_lock lock(_mutex);
    incrementRevision({nodeId});
    const char *id = SyncDbQuery::updateNodeNameLocal;
    if (!resetAndBind(id, {nameLocal, nodeId})) return false;
    return execSingleRowWrite(id, found);
}

bool SyncDb::deleteNode(DbNodeId nodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (nodeId == _rootNode.nodeId()) {
        // Deleting the root row would empty the whole table through the cascade.
        LOG_WARN(_logger, "The root node cannot be deleted");
        return false;
    }
    // The rows that the cascade takes along are written too.
    std::unordered_set<DbNodeId> rows{nodeId};
    // The descendants' ids are collected while they still exist, before the delete removes them.
    // If that walk fails, incrementRevision is called without any rows.
    if (!pushChildDbIds(nodeId, rows)) {
        incrementRevision();
    } else {
        incrementRevision(rows);
    }
    const char *id = SyncDbQuery::deleteNode;
    if (!resetAndBind(id, {nodeId})) return false;
    // The descendants go with the row through ON DELETE CASCADE.
    return execSingleRowWrite(id, found);
}

bool SyncDb::clearNodes() {
    const std::scoped_lock lock(_mutex);
    // A root id of 0 means the root row is not known yet.
    if (_rootNode.nodeId() == 0) {
        LOG_WARN(_logger, "Root node not initialized, nodes not cleared");
        return false;
    }
    incrementRevision();
    const char *id = SyncDbQuery::deleteAllNodesButRoot;
    // The root id is bound so the delete keeps the root row.
    if (!resetAndBind(id, {_rootNode.nodeId()})) return false;
    return execWrite(id);
}

bool SyncDb::deleteNodesWithNullParentNodeId() {
    const std::scoped_lock lock(_mutex);
    incrementRevision();
    if (_rootNode.nodeId() == 0) {
        // Without a known root row every row without parent could be the root.
        LOG_WARN(_logger, "Root node not initialized, orphan nodes not deleted");
        return false;
    }
    const char *id = SyncDbQuery::deleteOrphanNodes;
    // Binding the root id keeps the root, which has no parent, out of the delete.
    if (!resetAndBind(id, {_rootNode.nodeId()})) return false;
    return execWrite(id);
}

} // namespace ZYN
