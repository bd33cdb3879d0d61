#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"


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
    const int column = sideIdColumn(side);
    return walkChildren(dbNodeId, [&](const char *id, DbNodeId) {
        // An item without an id on this side is not on this side, and neither is anything below it.
        if (isNullAt(*this, id, column)) return false;
        NodeId childId = textAt(*this, id, column);
        if (childId.empty()) return false;
        ids.push_back(std::move(childId));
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
