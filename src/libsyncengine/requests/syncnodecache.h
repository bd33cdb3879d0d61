#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/db/syncdb.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ZYN {

// The selective-sync lists (table sync_node) of every open sync, held in memory for the whole server.
// A change is written to the sync's database first and reaches memory only once it is stored, so the
// lists in memory are always those of the table.
class SyncNodeCache {
    public:
        static std::shared_ptr<SyncNodeCache> instance();

        // Registers the sync's database and loads its lists. On failure the sync is not known at all.
        ExitCode initCache(int syncDbId, std::shared_ptr<SyncDb> syncDb);
        ExitCode clearCache(int syncDbId);

        // syncNodes is written only on success.
        ExitCode syncNodes(int syncDbId, SyncNodeType type, NodeSet &syncNodes);
        // Replaces the list (empty ids are not kept).
        ExitCode update(int syncDbId, SyncNodeType type, const NodeSet &syncNodes);
        // Removes the id from every list. Cause NotFound when the table held no row of it.
        ExitInfo deleteSyncNode(int syncDbId, const NodeId &nodeId);

        bool contains(int syncDbId, const NodeId &nodeId);
        bool contains(int syncDbId, SyncNodeType type, const NodeId &nodeId);

    private:
        using Lists = std::map<SyncNodeType, NodeSet>;

        // Both run with _mutex held.
        ExitCode checkIfSyncExists(int syncDbId) const;
        ExitCode checkIfSyncNodeListExists(int syncDbId, SyncNodeType type) const;

        // Guards _syncDbMap and _syncNodesMap; held across the database write, so it comes before
        // each SyncDb's own mutex.
        std::mutex _mutex;
        std::unordered_map<int, std::shared_ptr<SyncDb>> _syncDbMap;
        std::unordered_map<int, Lists> _syncNodesMap;

        static std::mutex _instanceMutex; // guards the creation of the process-wide instance only
        static std::shared_ptr<SyncNodeCache> _instance;
};

} // namespace ZYN
