#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

#include <deque>
#include <unordered_set>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

// Column of the side id in select_node7 and select_node8: nodeIdLocal for Local, nodeIdDrive for Remote.
int sideIdColumn(ReplicaSide side) {
    return side == ReplicaSide::Local ? 3 : 4;
}

} // namespace

bool SyncDb::ids(ReplicaSide side, std::vector<NodeId> &ids, bool &found) {
    if (!isKnownSide(side, "ids")) return false;
    const std::scoped_lock lock(_mutex);
    const int column = sideIdColumn(side);
    DbNodeId rootId = 0;
    std::optional<NodeId> rootSideId;
    if (!rootRow(found, [&](const char *id) {
            rootId = int64At(*this, id, 0);
            rootSideId = optionalTextAt(*this, id, column);
        })) {
        return false;
    }
    if (!found) return true;
    // The root is the sync folder itself, on both sides: it is walked even without an id.
    if (rootSideId && !rootSideId->empty()) ids.push_back(std::move(*rootSideId));
    return pushChildIds(side, rootId, ids);
}

bool SyncDb::ids(ReplicaSide side, NodeSet &ids, bool &found) {
    std::vector<NodeId> list;
    const bool ok = this->ids(side, list, found);
    for (auto &nodeId : list) ids.insert(std::move(nodeId));
    return ok;
}

bool SyncDb::pushChildIds(ReplicaSide side, DbNodeId dbNodeId, std::vector<NodeId> &ids) {
    if (!isKnownSide(side, "pushChildIds")) return false;
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectNode7;
    const int column = sideIdColumn(side);
    // Breadth first with a queue on the heap: the depth of the tree costs no stack. Files are never queried.
    std::deque<DbNodeId> queue{dbNodeId};
    // A loop of parent links (possible only in a damaged table, away from the root) is walked once.
    std::unordered_set<DbNodeId> queued{dbNodeId};
    while (!queue.empty()) {
        const DbNodeId parentId = queue.front();
        queue.pop_front();
        if (!resetAndBind(*this, _logger, id, {parentId})) return false;
        for (;;) {
            bool hasRow = false;
            if (!queryNext(id, hasRow)) {
                LOG_WARN(_logger, "Error getting query result: " << id << " - parentNodeId=" << parentId);
                return false;
            }
            if (!hasRow) break;
            // An item without an id on this side is not on this side, and neither is anything below it.
            if (isNullAt(*this, id, column)) continue;
            NodeId childId = textAt(*this, id, column);
            if (childId.empty()) continue;
            ids.push_back(std::move(childId));
            if (static_cast<NodeType>(intAt(*this, id, 5)) != NodeType::Directory) continue;
            const DbNodeId childDbId = int64At(*this, id, 0);
            if (queued.insert(childDbId).second) queue.push_back(childDbId);
        }
    }
    return true;
}

bool SyncDb::pushChildIds(ReplicaSide side, DbNodeId dbNodeId, NodeSet &ids) {
    std::vector<NodeId> list;
    const bool ok = pushChildIds(side, dbNodeId, list);
    // Whatever was gathered before a failure is kept.
    for (auto &nodeId : list) ids.insert(std::move(nodeId));
    return ok;
}

} // namespace ZYN
