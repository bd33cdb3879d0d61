/*
 * Keeps, for each sync id, the sync's SyncDb and its five selective-sync lists read from it.
 * initCache drops any earlier entry and registers both maps only when every list was read. Each
 * public method holds _mutex for its whole run, database writes included, and checks registration
 * with checkIfSyncExists or checkIfSyncNodeListExists before calling at(), so at() does not throw.
 * update and deleteSyncNode write to the sync's database first and change memory only when the
 * write succeeded.
 */
#include "libsyncengine/requests/syncnodecache.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// initCache loads exactly these types; any other type gets DataError from syncNodes and update,
// and false from the typed contains.
constexpr SyncNodeType listTypes[] = {SyncNodeType::BlackList, SyncNodeType::WhiteList, SyncNodeType::UndecidedList,
                                      SyncNodeType::TmpRemoteBlacklist, SyncNodeType::TmpLocalBlacklist};

} // namespace

std::mutex SyncNodeCache::_instanceMutex;
std::shared_ptr<SyncNodeCache> SyncNodeCache::_instance;

std::shared_ptr<SyncNodeCache> SyncNodeCache::instance() {
    // The empty cache is built with the lock held; a failure is not stored, so the next call tries
    // again.
    const std::scoped_lock lock(_instanceMutex);
    if (!_instance) {
        try {
            _instance = std::make_shared<SyncNodeCache>();
        } catch (const std::exception &) {
            return nullptr;
        }
    }
    return _instance;
}

ExitCode SyncNodeCache::initCache(int syncDbId, std::shared_ptr<SyncDb> syncDb) {
    const std::scoped_lock lock(_mutex);
    // A half-loaded sync would answer with lists of another database, or none: it is registered whole or not at all.
    _syncDbMap.erase(syncDbId);
    // Erased before any check, so every failure path below leaves the sync unknown.
    _syncNodesMap.erase(syncDbId);
    if (!syncDb) {
        LOG_WARN(Log::mainLogger(), "No sync database for syncDbId=" << syncDbId);
        return ExitCode::DataError;
    }

    // The lists are gathered locally and moved into the maps only after the loop, so a failed read
    // leaves neither map holding this id.
    Lists lists;
    for (const auto type : listTypes) {
        NodeSet nodeIds;
        if (!syncDb->selectAllSyncNodes(type, nodeIds)) {
            LOG_WARN(Log::mainLogger(), "Error in SyncDb::selectAllSyncNodes");
            return ExitCode::DbError;
        }
        lists.emplace(type, std::move(nodeIds));
    }
    // emplace cannot find an existing key, since both entries were erased above.
    _syncDbMap.emplace(syncDbId, std::move(syncDb));
    _syncNodesMap.emplace(syncDbId, std::move(lists));
    return ExitCode::Ok;
}

ExitCode SyncNodeCache::clearCache(int syncDbId) {
    const std::scoped_lock lock(_mutex);
    // An unknown id gives DataError and erases nothing.
    if (const ExitCode code = checkIfSyncExists(syncDbId); code != ExitCode::Ok) return code;
    _syncDbMap.erase(syncDbId);
    _syncNodesMap.erase(syncDbId);
    return ExitCode::Ok;
}

ExitCode SyncNodeCache::syncNodes(int syncDbId, SyncNodeType type, NodeSet &syncNodes) {
    const std::scoped_lock lock(_mutex);
    if (const ExitCode code = checkIfSyncNodeListExists(syncDbId, type); code != ExitCode::Ok) return code;
    syncNodes = _syncNodesMap.at(syncDbId).at(type);
    return ExitCode::Ok;
}

ExitCode SyncNodeCache::update(int syncDbId, SyncNodeType type, const NodeSet &syncNodes) {
    const std::scoped_lock lock(_mutex);
    if (const ExitCode code = checkIfSyncNodeListExists(syncDbId, type); code != ExitCode::Ok) return code;

    // A failed write leaves the list in memory unchanged.
    if (!_syncDbMap.at(syncDbId)->updateAllSyncNodes(type, syncNodes)) {
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::updateAllSyncNodes");
        return ExitCode::DbError;
    }
    NodeSet stored = syncNodes;
    // Example: {"", "x"} is stored in memory as {"x"}.
    stored.erase(NodeId()); // the table keeps no empty id
    _syncNodesMap.at(syncDbId).at(type) = std::move(stored);
    return ExitCode::Ok;
}

ExitInfo SyncNodeCache::deleteSyncNode(int syncDbId, const NodeId &nodeId) {
    const std::scoped_lock lock(_mutex);
    if (const ExitCode code = checkIfSyncExists(syncDbId); code != ExitCode::Ok) return ExitInfo(code, ExitCause::Unknown);

    bool found = false;
    if (!_syncDbMap.at(syncDbId)->deleteSyncNode(nodeId, found)) {
        LOG_WARN(Log::mainLogger(), "Error in SyncDb::deleteSyncNode");
        return ExitInfo(ExitCode::DbError, ExitCause::Unknown);
    }
    // The table lost every row of the id, whatever its list.
    for (auto &[type, nodeIds] : _syncNodesMap.at(syncDbId)) nodeIds.erase(nodeId);
    // The database call succeeded either way; NotFound only reports that no row held the id.
    return ExitInfo(ExitCode::Ok, found ? ExitCause::Unknown : ExitCause::NotFound);
}

bool SyncNodeCache::contains(int syncDbId, const NodeId &nodeId) {
    const std::scoped_lock lock(_mutex);
    // An unknown sync gives false, and checkIfSyncExists also logs a warning.
    if (checkIfSyncExists(syncDbId) != ExitCode::Ok) return false;
    for (const auto &[type, nodeIds] : _syncNodesMap.at(syncDbId)) {
        if (nodeIds.contains(nodeId)) return true;
    }
    return false;
}

bool SyncNodeCache::contains(int syncDbId, SyncNodeType type, const NodeId &nodeId) {
    const std::scoped_lock lock(_mutex);
    if (checkIfSyncNodeListExists(syncDbId, type) != ExitCode::Ok) return false;
    return _syncNodesMap.at(syncDbId).at(type).contains(nodeId);
}

ExitCode SyncNodeCache::checkIfSyncExists(int syncDbId) const {
    if (!_syncDbMap.contains(syncDbId)) {
        LOG_WARN(Log::mainLogger(), "Sync not found in syncDb map for syncDbId=" << syncDbId);
        return ExitCode::DataError;
    }
    if (!_syncNodesMap.contains(syncDbId)) {
        LOG_WARN(Log::mainLogger(), "Sync not found in syncNodes map for syncDbId=" << syncDbId);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

ExitCode SyncNodeCache::checkIfSyncNodeListExists(int syncDbId, SyncNodeType type) const {
    if (const ExitCode code = checkIfSyncExists(syncDbId); code != ExitCode::Ok) return code;
    if (!_syncNodesMap.at(syncDbId).contains(type)) {
        LOG_WARN(Log::mainLogger(), "Type not found in syncNodes map for syncDbId=" << syncDbId << " and type= " << type);
        return ExitCode::DataError;
    }
    return ExitCode::Ok;
}

} // namespace ZYN
