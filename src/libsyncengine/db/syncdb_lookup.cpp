// SyncDb: look-ups of one row by side id or database id, and single columns of it.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"
#include "libsyncengine/db/syncdbsides.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;
using syncdbsides::otherSide;

// The side is checked first, then the id; a blank side id needs no query, and only a non-empty one
// reaches the row read for this side.
bool SyncDb::node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found) {
    if (!isKnownSide(side, "node")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // The callback runs only when a row matches and decodes the whole row into dbNode; with no
    // match, dbNode is not written.
    return readSideIdRow(side, nodeId, found, [&](const char *id) { dbNode = readDbNode(*this, id); });
}

bool SyncDb::node(DbNodeId dbNodeId, DbNode &dbNode, bool &found) {
    // Keyed by the database id, so there is no side check and no empty-id shortcut.
    return readDbIdRow(SyncDbQuery::selectNodeByDbId, dbNodeId, "dbNodeId", found,
                       [&](const char *id) { dbNode = readDbNode(*this, id); });
}

bool SyncDb::dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    // Both outputs are reset before any check, so every early return leaves found false and
    // dbNodeId 0.
    found = false;
    dbNodeId = 0;
    if (!isKnownSide(side, "dbId")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // Only the database-id column of the matched row is read.
    return readSideIdRow(side, nodeId, found, [&](const char *id) { dbNodeId = int64At(*this, id, NodeColumns::nodeId); });
}

bool SyncDb::id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found) {
    if (!isKnownSide(side, "id")) return false;
    // The links row holds the ids of both sides; if the row has no id on the requested side,
    // nodeId becomes empty while found stays true.
    return readDbIdRow(SyncDbQuery::selectNodeLinksByDbId, dbNodeId, "nodeId", found,
                       [&](const char *id) { nodeId = readNodeLinks(*this, id).sideId(side).value_or(NodeId()); });
}

// Maps an id on one side to the id of the same row on the other side, through the shared database
// id. For example, local id L1 gives database id 42, and row 42's remote id is returned.
bool SyncDb::correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found) {
    if (!isKnownSide(side, "correspondingNodeId")) return false;
    if (isEmptySideId(nodeIdIn, found)) return true;
    DbNodeId dbNodeId = 0;
    // Not finding the input id is a success with found false, not an error.
    if (!dbId(side, nodeIdIn, dbNodeId, found)) return false;
    if (!found) return true;
    // The other side's id is read from the same row that dbId just matched.
    if (!id(otherSide(side), dbNodeId, nodeIdOut, found)) return false;
    if (found && nodeIdOut.empty()) {
        // The item is not (yet) on the other side: an empty id would name nothing there.
        LOG_WARN(_logger,
                 "SyncDb::correspondingNodeId: nodeIdIn " << nodeIdIn << " has a corresponding node with an empty nodeId");
        // found is cleared so callers treat a row missing on the other side as not found, instead
        // of getting an empty id.
        found = false;
    }
    return true;
}

// --- single columns ---

bool SyncDb::checksum(ReplicaSide side, const NodeId &nodeId, std::optional<std::string> &cs, bool &found) {
    if (!isKnownSide(side, "checksum")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // checksum, created and size each have one column shared by both sides; side only selects
    // which id column the row is matched on.
    return readSideIdRow(side, nodeId, found, [&](const char *id) { cs = optionalTextAt(*this, id, NodeColumns::checksum); });
}

bool SyncDb::created(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found) {
    if (!isKnownSide(side, "created")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { time = optionalInt64At(*this, id, NodeColumns::created); });
}

bool SyncDb::lastModified(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found) {
    if (!isKnownSide(side, "lastModified")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // Unlike created, the modification time has one column per side, chosen by the same side used
    // for the match.
    return readSideIdRow(side, nodeId, found,
                         [&](const char *id) { time = optionalInt64At(*this, id, NodeColumns::lastModified(side)); });
}

bool SyncDb::name(ReplicaSide side, const NodeId &nodeId, SyncName &name, bool &found) {
    if (!isKnownSide(side, "name")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // The name column is also picked per side, so a row can have different local and remote names.
    return readSideIdRow(side, nodeId, found, [&](const char *id) { name = nameAt(*this, id, NodeColumns::name(side)); });
}

bool SyncDb::size(ReplicaSide side, const NodeId &nodeId, int64_t &size, bool &found) {
    if (!isKnownSide(side, "size")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    return readSideIdRow(side, nodeId, found, [&](const char *id) { size = int64At(*this, id, NodeColumns::size); });
}

bool SyncDb::type(ReplicaSide side, const NodeId &nodeId, NodeType &type, bool &found) {
    if (!isKnownSide(side, "type")) return false;
    if (isEmptySideId(nodeId, found)) return true;
    // The stored integer is cast to NodeType as it is.
    return readSideIdRow(side, nodeId, found,
                         [&](const char *id) { type = static_cast<NodeType>(intAt(*this, id, NodeColumns::type)); });
}

} // namespace ZYN
