// SyncDb: new local node ids for every row after the sync folder became another object.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"
#include "libsyncengine/db/syncdbreadonlycache.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/db/transaction.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <unordered_map>
#include <vector>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

constexpr char updateLocalNodeIdId[] = "repair_update_node_id_local";
constexpr char updateLocalNodeIdSql[] = "UPDATE node SET nodeIdLocal=?1 WHERE nodeId=?2;";

struct RowLink {
        std::optional<DbNodeId> parentNodeId;
        SyncName nameLocal;
};

// Local paths relative to the sync folder, each computed once from its parent's. False for a row whose
// chain of parents does not end at the root row (a missing parent, or a cycle in a damaged table).
class LocalPathResolver {
    public:
        LocalPathResolver(std::unordered_map<DbNodeId, RowLink> rows, DbNodeId rootId) : _rows(std::move(rows)) {
            _paths.emplace(rootId, SyncPath());
        }

        bool path(DbNodeId dbNodeId, SyncPath &relativePath) {
            std::vector<DbNodeId> chain;
            DbNodeId current = dbNodeId;
            while (!_paths.contains(current)) {
                const auto row = _rows.find(current);
                if (row == _rows.end() || !row->second.parentNodeId || chain.size() > _rows.size()) return false;
                chain.push_back(current);
                current = *row->second.parentNodeId;
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                _paths.emplace(*it, _paths.at(current) / _rows.at(*it).nameLocal);
                current = *it;
            }
            relativePath = _paths.at(dbNodeId);
            return true;
        }

    private:
        std::unordered_map<DbNodeId, RowLink> _rows;
        std::unordered_map<DbNodeId, SyncPath> _paths;
};

} // namespace

// The rows are read from the database, not from the read-only cache, so that the rows and their revision
// come from one read. The cache is left unloaded whatever the outcome: its workers then read the database.
bool SyncDb::tryToFixDbNodeIdsAfterSyncDirChange(const SyncPath &syncDirPath) {
    const bool fixed = fixDbNodeIds(syncDirPath);
    _cache->clear();
    return fixed;
}

bool SyncDb::fixDbNodeIds(const SyncPath &syncDirPath) {
    std::unordered_set<DbNode, DbNode::HashFunction> nodes;
    uint64_t revision = 0;
    bool found = false;
    if (!dbNodes(nodes, revision, found)) {
        LOG_WARN(_logger, "Unable to read the nodes of SyncDb.");
        return false;
    }
    if (!found) {
        LOG_WARN(_logger, "No node IDs found in SyncDb.");
        return false;
    }

    const DbNodeId rootId = rootNode().nodeId();
    std::unordered_map<DbNodeId, RowLink> rows;
    rows.reserve(nodes.size());
    for (const auto &node : nodes) rows.emplace(node.nodeId(), RowLink{node.parentNodeId(), node.nameLocal()});
    LocalPathResolver resolver(std::move(rows), rootId);

    // First pass: every new id is read from disk before anything is written.
    std::vector<std::pair<DbNodeId, NodeId>> newIds;
    newIds.reserve(nodes.size());
    for (const auto &node : nodes) {
        if (node.nodeId() == rootId) continue;
        SyncPath relativePath;
        if (!resolver.path(node.nodeId(), relativePath)) {
            LOG_WARN(_logger, "Unable to get paths for DbNode ID " << node.nodeId());
            return false;
        }
        const SyncPath absolutePath = syncDirPath / relativePath;
        NodeId newId;
        if (!IoHelper::getNodeId(absolutePath, newId)) {
            LOG_WARN(_logger, "Unable to get new local node ID for "
                                      << formatSyncPath(absolutePath)
                                      << ". It might have been deleted or moved, the syncDb cannot be fixed.");
            return false;
        }
        newIds.emplace_back(node.nodeId(), std::move(newId));
    }

    if (!writeLocalNodeIds(newIds, revision)) return false;
    for (const auto &[dbNodeId, newId] : newIds) {
        LOG_INFO(_logger, "Updated DbNode ID " << dbNodeId << " with new local node ID " << newId);
    }
    return true;
}

// One transaction. The ids are cleared first so that ids exchanged between two items never meet the
// unique index half-way; any failure rolls everything back.
bool SyncDb::writeLocalNodeIds(const std::vector<std::pair<DbNodeId, NodeId>> &newIds, uint64_t expectedRevision) {
    const std::scoped_lock lock(_mutex);
    if (_revision != expectedRevision) {
        LOG_WARN(_logger, "SyncDb changed while its node IDs were being read, nothing updated.");
        return false;
    }
    if (newIds.empty()) return true;
    incrementRevision();

    const char *id = updateLocalNodeIdId;
    if (!prepareTemporary(id, updateLocalNodeIdSql)) return false;
    Transaction transaction(*this);
    if (!transaction.begin()) {
        queryFree(id);
        return false;
    }

    const auto write = [this, id](DbNodeId dbNodeId, const dbtype &value) {
        int errId = 0;
        std::string error;
        if (!resetAndBind(id, {value, dbNodeId}) || !queryExec(id, errId, error)) {
            LOG_WARN(_logger, "Unable to update local node ID for DbNode ID " << dbNodeId);
            return false;
        }
        if (numRowsAffected() != 1) {
            LOG_WARN(_logger, "DbNode with ID " << dbNodeId << " not found in SyncDb.");
            return false;
        }
        return true;
    };

    bool ok = true;
    for (auto it = newIds.begin(); ok && it != newIds.end(); ++it) ok = write(it->first, std::monostate());
    for (auto it = newIds.begin(); ok && it != newIds.end(); ++it) ok = write(it->first, it->second);
    ok = ok && transaction.commit();
    queryFree(id);
    return ok;
}

} // namespace ZYN
