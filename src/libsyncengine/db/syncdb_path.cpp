// SyncDb: path look-ups and ancestry.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"
#include "libsyncengine/db/syncdbsides.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;

using syncdbsides::sideIdKey;

// Walks down from the root row one name at a time, each step an index look-up by (parent, name).
bool SyncDb::walkPath(ReplicaSide side, const SyncPath &path, DbNodeId &dbNodeId, std::optional<NodeId> &sideId, bool &found) {
    // Needs the caller to hold _mutex, because both public callers lock before calling it; it does
    // not lock itself.
    NodeLinks current;
    if (!rootRow(current, found)) return false;
    // With no root row, nothing can be resolved, and found stays false.
    if (!found) return true;

    const char *id =
            side == ReplicaSide::Local ? SyncDbQuery::selectChildLinksByLocalName : SyncDbQuery::selectChildLinksByRemoteName;
    // Each component is looked up under the row found for the one before it. For a/b this means
    // (root, a), then (id of a, b). An empty path skips the loop and resolves to the root row.
    for (const auto &name : CommonUtility::splitPath(path)) {
        const DbNodeId currentId = current.nodeId;
        if (!resetAndBind(id, {currentId, name})) return false;
        if (!queryNext(id, found)) {
            LOG_WARN(_logger,
                     "Error getting query result: " << id << " - parentNodeId=" << currentId << " and " << formatSyncName(name));
            return false;
        }
        // A missing component is a success with found false; the outputs are left untouched.
        if (!found) return true;
        current = readNodeLinks(*this, id);
        // The statement is reset so that it can be bound again for the next component.
        LOG_IF_FAIL(queryResetAndClearBindings(id));
    }
    dbNodeId = current.nodeId;
    // Can be empty when the matched row has no id on this side, while found is still true.
    sideId = current.sideId(side);
    found = true;
    return true;
}

bool SyncDb::dbId(ReplicaSide side, const SyncPath &path, DbNodeId &dbNodeId, bool &found) {
    if (!isKnownSide(side, "dbId")) return false;
    const std::scoped_lock lock(_mutex);
    std::optional<NodeId> sideId;
    return walkPath(side, path, dbNodeId, sideId, found);
}

bool SyncDb::id(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &nodeId, bool &found) {
    if (!isKnownSide(side, "id")) return false;
    const std::scoped_lock lock(_mutex);
    DbNodeId dbNodeId = 0;
    return walkPath(side, path, dbNodeId, nodeId, found);
}

// The names of a row and of each ancestor, the row first and the root last. Left empty when the chain
// stops short of a row without parent: an ancestor is missing and the names would not make its path.
bool SyncDb::namesChain(const char *queryId, const dbtype &key, std::vector<std::pair<SyncName, SyncName>> &names) {
    using C = NameChainColumns;
    // Each result row is one level of the chain, starting with the row itself, and carries its
    // depth, both names and its parent link.
    if (!resetAndBind(queryId, {key})) return false;
    // Stays true for an empty result, which then yields no names and so not found.
    bool reachesTop = true;
    for (;;) {
        bool hasRow = false;
        if (!queryNext(queryId, hasRow)) {
            LOG_WARN(_logger, "Error getting query result: " << queryId);
            return false;
        }
        if (!hasRow) break;
        // The depth bound stops the query's output from growing without end on a looping table.
        if (int64At(*this, queryId, C::depth) >= maxTreeDepth) {
            // Deeper than any real tree: the parent links of the table loop.
            LOG_WARN(_logger, "Database inconsistency: chain of parents too long in " << queryId);
            LOG_IF_FAIL(queryResetAndClearBindings(queryId));
            return false;
        }
        names.emplace_back(nameAt(*this, queryId, C::nameLocal), nameAt(*this, queryId, C::nameRemote));
        // Only the last row decides: the chain is complete when that row has a NULL parent.
        reachesTop = isNullAt(*this, queryId, C::parentNodeId);
    }
    if (!reachesTop) {
        LOG_WARN(_logger, "Database inconsistency: an ancestor of the row is missing in " << queryId);
        // Cleared so callers report not found instead of a path missing its upper levels.
        names.clear();
    }
    return true;
}

bool SyncDb::path(ReplicaSide side, const NodeId &nodeId, SyncPath &path, bool &found) {
    if (!isKnownSide(side, "path")) return false;
    path.clear();
    if (isEmptySideId(nodeId, found)) return true;
    const std::scoped_lock lock(_mutex);
    found = false;
    std::vector<std::pair<SyncName, SyncName>> names;
    const char *id = side == ReplicaSide::Local ? SyncDbQuery::selectNameChainByLocalId : SyncDbQuery::selectNameChainByRemoteId;
    // Names come row-first and root-last; reversing them builds root-to-row. For c under b under
    // the root, the names [c, b, root] give root/b/c.
    if (!namesChain(id, nodeId, names)) return false;
    // An empty names list covers both an unknown id and an incomplete chain.
    found = !names.empty();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path /= side == ReplicaSide::Local ? it->first : it->second;
    }
    return true;
}

// One chain query yields both the local and the remote path, so the two describe the same rows.
bool SyncDb::path(DbNodeId dbNodeId, SyncPath &localPath, SyncPath &remotePath, bool &found) {
    const std::scoped_lock lock(_mutex);
    localPath.clear();
    remotePath.clear();
    found = false;
    std::vector<std::pair<SyncName, SyncName>> names;
    if (!namesChain(SyncDbQuery::selectNameChainByDbId, dbNodeId, names)) return false;
    found = !names.empty();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        localPath /= it->first;
        remotePath /= it->second;
    }
    return true;
}

bool SyncDb::parent(ReplicaSide side, const NodeId &nodeId, NodeId &parentNodeId, bool &found) {
    if (!isKnownSide(side, "parent")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    const std::scoped_lock lock(_mutex);
    const char *id = nullptr;
    // On success with found true, the query is positioned on the matched row, so its parent column
    // can be read before the reset.
    if (!stepSideIdRow(side, nodeId, id, found)) return false;
    if (!found) return true;
    const std::optional<DbNodeId> parentDbId = optionalInt64At(*this, id, NodeColumns::parentNodeId);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    // A NULL parent marks the root row, so it is reported as having no parent.
    if (!parentDbId) {
        // The root row has no parent.
        found = false;
        return true;
    }

    const char *parentQuery = SyncDbQuery::selectNodeLinksByDbId;
    if (!resetAndBind(parentQuery, {*parentDbId})) return false;
    // A dangling parent link ends here with found false and parentNodeId unchanged.
    if (!queryNext(parentQuery, found)) {
        LOG_WARN(_logger, "Error getting query result: " << parentQuery << sideIdKey(side) << nodeId);
        return false;
    }
    if (!found) return true;
    parentNodeId = readNodeLinks(*this, parentQuery).sideId(side).value_or(NodeId());
    LOG_IF_FAIL(queryResetAndClearBindings(parentQuery));
    // A parent without an id on this side is not there: an empty id would name nothing.
    found = !parentNodeId.empty();
    if (!found) LOG_WARN(_logger, "SyncDb::parent: nodeId " << nodeId << " has a parent with an empty nodeId");
    return true;
}

// Tells whether nodeId1 lies on the chain of parents above nodeId2, using ids on the given side.
// isAncestor is written only on paths that end with found true.
bool SyncDb::ancestor(ReplicaSide side, const NodeId &nodeId1, const NodeId &nodeId2, bool &isAncestor, bool &found) {
    if (!isKnownSide(side, "ancestor")) return false;
    // If either id is empty, the call returns before any query.
    if (isEmptySideId(nodeId1, found) || isEmptySideId(nodeId2, found)) return true;
    const std::scoped_lock lock(_mutex);
    const char *id = nullptr;
    if (!stepSideIdRow(side, nodeId2, id, found)) return false;
    if (!found) return true;
    std::optional<DbNodeId> ancestorId = optionalInt64At(*this, id, NodeColumns::parentNodeId);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    // Only once the row is known: an unknown id is nobody's ancestor, not even its own.
    if (nodeId1 == nodeId2) {
        isAncestor = true;
        return true;
    }

    const char *rowQuery = SyncDbQuery::selectNodeLinksByDbId;
    // Walks up one row per step and stops at the root, whose parent is NULL. For root R above A
    // above B, asking whether R is an ancestor of B reads A, then R, and matches R.
    for (int64_t depth = 0; ancestorId; ++depth) {
        // The step count is capped at maxTreeDepth so that a cycle in the parent links cannot loop
        // forever.
        if (depth >= maxTreeDepth) {
            LOG_WARN(_logger, "Database inconsistency: chain of parents too long from dbId=" << *ancestorId);
            return false;
        }
        if (!resetAndBind(rowQuery, {*ancestorId})) return false;
        if (!queryNext(rowQuery, found)) {
            LOG_WARN(_logger, "Error getting query result: " << rowQuery);
            return false;
        }
        // A parent link to a missing row gives found false, and isAncestor stays unset.
        if (!found) return true;
        NodeLinks links = readNodeLinks(*this, rowQuery);
        LOG_IF_FAIL(queryResetAndClearBindings(rowQuery));
        const std::optional<NodeId> &ancestorSideId = links.sideId(side);
        const std::optional<DbNodeId> nextId = links.parentNodeId;
        // An ancestor absent from this side breaks the chain: the result is not found rather than
        // false.
        if (!ancestorSideId) {
            LOG_WARN(_logger, "Database inconsistency: node with dbId=" << *ancestorId << " is not in snapshot="
                                                                        << (side == ReplicaSide::Local ? "Local" : "Drive")
                                                                        << " while child is");
            found = false;
            return true;
        }
        if (*ancestorSideId == nodeId1) {
            isAncestor = true;
            return true;
        }
        ancestorId = nextId;
    }
    // The root was passed without a match.
    isAncestor = false;
    return true;
}

} // namespace ZYN
