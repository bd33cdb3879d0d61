// SyncDb: reads of the whole node table and walks down the tree from a row.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

#include <deque>
#include <string>
#include <unordered_set>

namespace ZYN {

using namespace syncdbcolumns;

// --- whole table ---

bool SyncDb::dbNodes(std::unordered_set<DbNode, DbNode::HashFunction> &dbNodes, uint64_t &revision, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectAllNodes;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    const bool ok = forEachRow(id, [&] {
        found = true;
        dbNodes.insert(readDbNode(*this, id));
    });
    if (!ok) return false;
    // Rows and revision under one hold of the mutex: they describe one state of the table.
    revision = _revision;
    return true;
}

bool SyncDb::visitNodes(const std::function<void(const NodeRow &row)> &visit, uint64_t &revision, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectAllNodes;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    found = false;
    NodeRow row;
    const bool ok = forEachRow(id, [&] {
        found = true;
        readNodeRow(*this, id, row);
        visit(row);
    });
    if (!ok) return false;
    // Rows and revision under one hold of the mutex: they describe one state of the table.
    revision = _revision;
    return true;
}

bool SyncDb::visitChangedNodes(uint64_t since, const std::function<void(DbNodeId dbNodeId, const NodeRow *row)> &visit,
                               uint64_t &revision, bool &known) {
    const std::scoped_lock lock(_mutex);
    std::unordered_set<DbNodeId> rows;
    known = changedRowsSince(since, rows);
    if (!known) return true;
    const char *id = SyncDbQuery::selectNodeByDbId;
    NodeRow row;
    for (const DbNodeId dbNodeId : rows) {
        bool found = false;
        if (!readDbIdRow(id, dbNodeId, "dbNodeId", found, [&](const char *queryId) { readNodeRow(*this, queryId, row); })) {
            return false;
        }
        visit(dbNodeId, found ? &row : nullptr);
    }
    // Rows and revision under one hold of the mutex: they describe one state of the table.
    revision = _revision;
    return true;
}

bool SyncDb::selectAllRenamedNodes(std::vector<DbNode> &dbNodeList, bool onlyColon) {
    const std::scoped_lock lock(_mutex);
    dbNodeList.clear();
    const char *id = onlyColon ? SyncDbQuery::selectRenamedNodesWithColon : SyncDbQuery::selectRenamedNodes;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!forEachRow(id, [&] { dbNodeList.push_back(readDbNode(*this, id)); })) return false;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

// --- database ids of the tree ---

bool SyncDb::dbIds(std::unordered_set<DbNodeId> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    NodeLinks root;
    if (!rootRow(root, found)) return false;
    if (!found) return true;
    ids.insert(root.nodeId);
    try {
        return pushChildDbIds(root.nodeId, ids);
    } catch (...) {
        LOG_WARN(_logger, "Error in SyncDb::pushChildDbIds");
        return false;
    }
}

bool SyncDb::ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    NodeLinks root;
    if (!rootRow(root, found)) return false;
    if (!found) return true;
    ids.insert(NodeIds{root.nodeId, root.nodeIdLocal.value_or(NodeId()), root.nodeIdRemote.value_or(NodeId())});
    try {
        return pushChildDbIds(root.nodeId, ids);
    } catch (...) {
        LOG_WARN(_logger, "Error in SyncDb::pushChildDbIds");
        return false;
    }
}

bool SyncDb::walkChildren(DbNodeId dbNodeId, const std::function<bool(const NodeLinks &child)> &visit) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectChildLinks;
    // Breadth first with a queue on the heap: the depth of the tree costs no stack. Files are never queried.
    std::deque<DbNodeId> queue{dbNodeId};
    std::unordered_set<DbNodeId> queued{dbNodeId};
    while (!queue.empty()) {
        const DbNodeId parentId = queue.front();
        queue.pop_front();
        if (!resetAndBind(id, {parentId})) return false;
        const bool ok = forEachRow(
                id,
                [&] {
                    const NodeLinks child = readNodeLinks(*this, id);
                    if (!visit(child)) return;
                    if (child.type != NodeType::Directory) return;
                    if (queued.insert(child.nodeId).second) queue.push_back(child.nodeId);
                },
                " - parentNodeId=" + std::to_string(parentId));
        if (!ok) return false;
    }
    return true;
}

bool SyncDb::pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<DbNodeId> &ids) {
    return walkChildren(dbNodeId, [&ids](const NodeLinks &child) {
        ids.insert(child.nodeId);
        return true;
    });
}

bool SyncDb::pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<NodeIds, NodeIds::HashFunction> &ids) {
    return walkChildren(dbNodeId, [&ids](const NodeLinks &child) {
        ids.insert(NodeIds{child.nodeId, child.nodeIdLocal.value_or(NodeId()), child.nodeIdRemote.value_or(NodeId())});
        return true;
    });
}

// --- side ids of the tree ---

bool SyncDb::ids(ReplicaSide side, std::vector<NodeId> &ids, bool &found) {
    if (!isKnownSide(side, "ids")) return false;
    const std::scoped_lock lock(_mutex);
    NodeLinks root;
    if (!rootRow(root, found)) return false;
    if (!found) return true;
    // The root is the sync folder itself, on both sides: it is walked even without an id.
    const std::optional<NodeId> &rootSideId = root.sideId(side);
    if (rootSideId && !rootSideId->empty()) ids.push_back(*rootSideId);
    return pushChildIds(side, root.nodeId, ids);
}

bool SyncDb::ids(ReplicaSide side, NodeSet &ids, bool &found) {
    std::vector<NodeId> list;
    const bool ok = this->ids(side, list, found);
    for (auto &nodeId : list) ids.insert(std::move(nodeId));
    return ok;
}

bool SyncDb::pushChildIds(ReplicaSide side, DbNodeId dbNodeId, std::vector<NodeId> &ids) {
    if (!isKnownSide(side, "pushChildIds")) return false;
    return walkChildren(dbNodeId, [&](const NodeLinks &child) {
        // An item without an id on this side is not on this side, and neither is anything below it.
        const std::optional<NodeId> &childId = child.sideId(side);
        if (!childId || childId->empty()) return false;
        ids.push_back(*childId);
        return true;
    });
}

bool SyncDb::pushChildIds(ReplicaSide side, DbNodeId dbNodeId, NodeSet &ids) {
    std::vector<NodeId> list;
    const bool ok = pushChildIds(side, dbNodeId, list);
    // Whatever was gathered before a failure is kept.
    for (auto &nodeId : list) ids.insert(std::move(nodeId));
    return ok;
}

} // namespace ZYN
