#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

#include <deque>
#include <string>
#include <unordered_set>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

const char *sideIdQuery(ReplicaSide side) {
    return side == ReplicaSide::Local ? SyncDbQuery::selectNode3 : SyncDbQuery::selectNode4;
}

const char *sideIdKey(ReplicaSide side) {
    return side == ReplicaSide::Local ? " - nodeIdLocal=" : " - nodeIdDrive=";
}

ReplicaSide otherSide(ReplicaSide side) {
    switch (side) {
        case ReplicaSide::Local:
            return ReplicaSide::Remote;
        case ReplicaSide::Remote:
            return ReplicaSide::Local;
        default:
            return ReplicaSide::Unknown;
    }
}

} // namespace

bool SyncDb::isKnownSide(ReplicaSide side, const char *operation) const {
    if (side == ReplicaSide::Local || side == ReplicaSide::Remote) return true;
    LOG_WARN(_logger, "Call to SyncDb::" << operation << " with side=='ReplicaSide::Unknown'");
    return false;
}

bool SyncDb::isEmptySideId(const NodeId &nodeId, bool &found) {
    if (!nodeId.empty()) return false;
    found = false;
    return true;
}

bool SyncDb::stepSideIdRow(ReplicaSide side, const NodeId &nodeId, const char *&queryId, bool &found) {
    queryId = sideIdQuery(side);
    if (!resetAndBind(*this, _logger, queryId, {nodeId})) return false;
    if (!queryNext(queryId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << queryId << sideIdKey(side) << nodeId);
        return false;
    }
    return true;
}

bool SyncDb::readSideIdRow(ReplicaSide side, const NodeId &nodeId, bool &found,
                           const std::function<void(const char *queryId)> &read) {
    const std::scoped_lock lock(_mutex);
    const char *id = nullptr;
    if (!stepSideIdRow(side, nodeId, id, found)) return false;
    if (!found) return true;
    read(id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool SyncDb::forEachRow(const char *queryId, const std::function<void()> &onRow, const std::string &context) {
    try {
        for (;;) {
            bool hasRow = false;
            if (!queryNext(queryId, hasRow)) {
                LOG_WARN(_logger, "Error getting query result: " << queryId << context);
                return false;
            }
            if (!hasRow) return true;
            onRow();
        }
    } catch (...) {
        LOG_IF_FAIL(queryResetAndClearBindings(queryId));
        throw;
    }
}

bool SyncDb::node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found) {
    if (!isKnownSide(side, "node")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) {
        // Column 7 is the looked-up side's modification time, column 13 the other side's.
        const bool local = side == ReplicaSide::Local;
        const auto sideTime = optionalInt64At(*this, id, 7);
        const auto otherTime = optionalInt64At(*this, id, 13);
        dbNode = DbNode(int64At(*this, id, 0), optionalInt64At(*this, id, 1), nameAt(*this, id, 2), nameAt(*this, id, 3),
                        optionalTextAt(*this, id, 4), optionalTextAt(*this, id, 5), optionalInt64At(*this, id, 6),
                        local ? sideTime : otherTime, local ? otherTime : sideTime,
                        static_cast<NodeType>(intAt(*this, id, 8)), int64At(*this, id, 9), optionalTextAt(*this, id, 10),
                        static_cast<SyncFileStatus>(intAt(*this, id, 11)), intAt(*this, id, 12) != 0);
    });
}

bool SyncDb::readDbIdRow(const char *queryId, DbNodeId dbNodeId, const char *keyName, bool &found,
                         const std::function<void(const char *queryId)> &read) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(*this, _logger, queryId, {dbNodeId})) return false;
    if (!queryNext(queryId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << queryId << " - " << keyName << "=" << dbNodeId);
        return false;
    }
    if (!found) return true;
    read(queryId);
    LOG_IF_FAIL(queryResetAndClearBindings(queryId));
    return true;
}

bool SyncDb::node(DbNodeId dbNodeId, DbNode &dbNode, bool &found) {
    return readDbIdRow(SyncDbQuery::selectNode2, dbNodeId, "dbNodeId", found, [&](const char *id) {
        dbNode = DbNode(dbNodeId, optionalInt64At(*this, id, 0), nameAt(*this, id, 1), nameAt(*this, id, 2),
                        optionalTextAt(*this, id, 3), optionalTextAt(*this, id, 4), optionalInt64At(*this, id, 5),
                        optionalInt64At(*this, id, 6), optionalInt64At(*this, id, 7),
                        static_cast<NodeType>(intAt(*this, id, 8)), int64At(*this, id, 9), optionalTextAt(*this, id, 10),
                        static_cast<SyncFileStatus>(intAt(*this, id, 11)), intAt(*this, id, 12) != 0);
    });
}

bool SyncDb::dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    found = false;
    dbNodeId = 0;
    if (!isKnownSide(side, "dbId")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { dbNodeId = int64At(*this, id, 0); });
}

bool SyncDb::id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found) {
    if (!isKnownSide(side, "id")) return false;
    return readDbIdRow(SyncDbQuery::selectNode, dbNodeId, "nodeId", found, [&](const char *id) {
        nodeId = textAt(*this, id, side == ReplicaSide::Local ? 3 : 4);
    });
}

bool SyncDb::correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found) {
    if (!isKnownSide(side, "correspondingNodeId")) return false;
    if (isEmptySideId(nodeIdIn, found)) return true;
    DbNodeId dbNodeId = 0;
    if (!dbId(side, nodeIdIn, dbNodeId, found)) return false;
    if (!found) return true;
    if (!id(otherSide(side), dbNodeId, nodeIdOut, found)) return false;
    if (found && nodeIdOut.empty()) {
        // The item is not (yet) on the other side: an empty id would name nothing there.
        LOG_WARN(_logger, "SyncDb::correspondingNodeId: nodeIdIn " << nodeIdIn << " has a corresponding node with an empty nodeId");
        found = false;
    }
    return true;
}

// --- single columns ---

bool SyncDb::checksum(ReplicaSide side, const NodeId &nodeId, std::optional<std::string> &cs, bool &found) {
    if (!isKnownSide(side, "checksum")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { cs = optionalTextAt(*this, id, 10); });
}

bool SyncDb::created(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found) {
    if (!isKnownSide(side, "created")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { time = optionalInt64At(*this, id, 6); });
}

bool SyncDb::lastModified(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found) {
    if (!isKnownSide(side, "lastModified")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { time = optionalInt64At(*this, id, 7); });
}

bool SyncDb::name(ReplicaSide side, const NodeId &nodeId, SyncName &name, bool &found) {
    if (!isKnownSide(side, "name")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { name = nameAt(*this, id, side == ReplicaSide::Local ? 2 : 3); });
}

bool SyncDb::size(ReplicaSide side, const NodeId &nodeId, int64_t &size, bool &found) {
    if (!isKnownSide(side, "size")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { size = int64At(*this, id, 9); });
}

bool SyncDb::type(ReplicaSide side, const NodeId &nodeId, NodeType &type, bool &found) {
    if (!isKnownSide(side, "type")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { type = static_cast<NodeType>(intAt(*this, id, 8)); });
}

// --- whole table ---

bool SyncDb::dbNodes(std::unordered_set<DbNode, DbNode::HashFunction> &dbNodes, uint64_t &revision, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectNode16;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    const bool ok = forEachRow(id, [&] {
        found = true;
        dbNodes.emplace(int64At(*this, id, 0), optionalInt64At(*this, id, 1), nameAt(*this, id, 2), nameAt(*this, id, 3),
                        optionalTextAt(*this, id, 4), optionalTextAt(*this, id, 5), optionalInt64At(*this, id, 6),
                        optionalInt64At(*this, id, 7), optionalInt64At(*this, id, 8),
                        static_cast<NodeType>(intAt(*this, id, 9)), int64At(*this, id, 10), optionalTextAt(*this, id, 11),
                        static_cast<SyncFileStatus>(intAt(*this, id, 12)), intAt(*this, id, 13) != 0);
    });
    if (!ok) return false;
    // Rows and revision under one hold of the mutex: they describe one state of the table.
    revision = _revision;
    return true;
}

bool SyncDb::rootRow(bool &found, const std::function<void(const char *queryId)> &read) {
    const char *id = SyncDbQuery::selectNode8;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;
    // Only the first row without parent is the root; a sound table has no other.
    read(id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool SyncDb::dbIds(std::unordered_set<DbNodeId> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    DbNodeId rootId = 0;
    if (!rootRow(found, [&](const char *id) { rootId = int64At(*this, id, 0); })) return false;
    if (!found) return true;
    ids.insert(rootId);
    try {
        return pushChildDbIds(rootId, ids);
    } catch (...) {
        LOG_WARN(_logger, "Error in SyncDb::pushChildDbIds");
        return false;
    }
}

bool SyncDb::ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    NodeIds root;
    if (!rootRow(found, [&](const char *id) {
            root.dbNodeId = int64At(*this, id, 0);
            root.localNodeId = textAt(*this, id, 3);
            root.remoteNodeId = textAt(*this, id, 4);
        })) {
        return false;
    }
    if (!found) return true;
    ids.insert(root);
    try {
        return pushChildDbIds(root.dbNodeId, ids);
    } catch (...) {
        LOG_WARN(_logger, "Error in SyncDb::pushChildDbIds");
        return false;
    }
}

bool SyncDb::walkChildren(DbNodeId dbNodeId, const std::function<bool(const char *queryId, DbNodeId childId)> &visit) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectNode7;
    // Breadth first with a queue on the heap: the depth of the tree costs no stack. Files are never queried.
    std::deque<DbNodeId> queue{dbNodeId};
    std::unordered_set<DbNodeId> queued{dbNodeId};
    while (!queue.empty()) {
        const DbNodeId parentId = queue.front();
        queue.pop_front();
        if (!resetAndBind(*this, _logger, id, {parentId})) return false;
        const bool ok = forEachRow(
                id,
                [&] {
                    const DbNodeId childId = int64At(*this, id, 0);
                    if (!visit(id, childId)) return;
                    if (static_cast<NodeType>(intAt(*this, id, 5)) != NodeType::Directory) return;
                    if (queued.insert(childId).second) queue.push_back(childId);
                },
                " - parentNodeId=" + std::to_string(parentId));
        if (!ok) return false;
    }
    return true;
}

bool SyncDb::pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<DbNodeId> &ids) {
    return walkChildren(dbNodeId, [&ids](const char *, DbNodeId childId) {
        ids.insert(childId);
        return true;
    });
}

bool SyncDb::pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<NodeIds, NodeIds::HashFunction> &ids) {
    return walkChildren(dbNodeId, [&](const char *id, DbNodeId childId) {
        ids.insert(NodeIds{childId, textAt(*this, id, 3), textAt(*this, id, 4)});
        return true;
    });
}

} // namespace ZYN
