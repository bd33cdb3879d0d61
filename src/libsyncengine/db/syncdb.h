#pragma once

#include "libcommonserver/db/db.h"
#include "libsyncengine/db/dbnode.h"
#include "libcommon/utility/types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ZYN {

class SyncDbReadOnlyCache;

// Ids of the prepared statements of a sync database (prepared once per opening by SyncDb::prepare).
namespace SyncDbQuery {
inline constexpr char insertNode[] = "insert_node";
inline constexpr char updateNode[] = "update_node";
inline constexpr char updateNodeStatus[] = "update_node_status";
inline constexpr char updateNodeNameLocal[] = "update_node_name_local";
// Every row whose flag differs from ?1 (rows already right are not rewritten).
inline constexpr char updateNodesSyncing[] = "update_nodes_syncing";
inline constexpr char updateNodeSyncing[] = "update_node_syncing";
inline constexpr char deleteNode[] = "delete_node";
// Every row but the root row, whose id is bound as ?1.
inline constexpr char deleteNode2[] = "delete_node2";
// Rows without parent other than the root row, whose id is bound as ?1.
inline constexpr char deleteNode3[] = "delete_node3";
inline constexpr char selectNode[] = "select_node";
inline constexpr char selectNode2[] = "select_node2";
// By local id; column 7 is lastModifiedLocal, column 13 (extra) lastModifiedDrive.
inline constexpr char selectNode3[] = "select_node3";
// By remote id; column 7 is lastModifiedDrive, column 13 (extra) lastModifiedLocal.
inline constexpr char selectNode4[] = "select_node4";
inline constexpr char selectNode5[] = "select_node5";
inline constexpr char selectNode6[] = "select_node6";
inline constexpr char selectNode7[] = "select_node7";
inline constexpr char selectNode8[] = "select_node8";
inline constexpr char selectNode9[] = "select_node9";
inline constexpr char selectNode10[] = "select_node10";
inline constexpr char selectNode11[] = "select_node11";
inline constexpr char selectNode12[] = "select_node12";
// Chains of names from a row up to the root: the row first, the root last (by depth).
inline constexpr char selectNode13[] = "select_node13";
inline constexpr char selectNode14[] = "select_node14";
inline constexpr char selectNode15[] = "select_node15";
inline constexpr char selectNode16[] = "select_node16";
inline constexpr char insertSyncNode[] = "insert_sync_node";
inline constexpr char deleteAllSyncNodeByType[] = "delete_all_sync_node_by_type";
inline constexpr char selectSyncNode[] = "select_sync_node";
inline constexpr char deleteSyncNode[] = "delete_sync_node";
inline constexpr char insertUploadSessionToken[] = "insert_upload_session_token";
inline constexpr char deleteUploadSessionTokenByDbId[] = "delete_upload_session_token_by_dbid";
inline constexpr char deleteAllUploadSessionToken[] = "delete_all_upload_session_token";
inline constexpr char selectUploadSessionToken[] = "select_upload_session_token";
} // namespace SyncDbQuery

// The database of one sync: table node (every item known on both sides), sync_node (selective-sync
// lists) and upload_session_token. Every public operation holds the Db mutex for its whole run.
//
// Look-ups return false when the question could not be asked (a failed bind or step), true otherwise
// with `found` telling whether the item is there; outputs other than `found` are written only when it is.
// Writes happen in the database only; memory copies (the read-only cache) follow the revision counter.
class SyncDb : public Db {
    public:
        // Throws std::runtime_error("Cannot open DB!") when the file cannot be opened.
        SyncDb(const std::string &dbPath, const std::string &version, const std::string &targetNodeId = std::string());
        ~SyncDb() override;

        std::string dbType() const override { return "Sync"; }
        bool create(bool &retry) override;
        bool prepare() override;
        // Binds ?2 to the local name as given and ?3 to the remote name in NFC. Caller holds the mutex.
        virtual bool updateNames(const char *queryId, const SyncName &localName, const SyncName &remoteName);

        DbNode rootNode() const;
        SyncDbReadOnlyCache &cache();
        // Raised by one by every write of the node table, before its statement runs.
        uint64_t revision() const;

        // --- node writes ---
        // constraintError: written only when the statement ran and failed (duplicate id, unknown parent).
        bool insertNode(const DbNode &node, DbNodeId &dbNodeId, bool &constraintError);
        bool insertNode(const DbNode &node);
        bool updateNode(const DbNode &node, bool &found);
        bool updateNodeLocalName(DbNodeId nodeId, const SyncName &nameLocal, bool &found);
        // The root row is never deleted: false for its id.
        bool deleteNode(DbNodeId nodeId, bool &found);
        // Every row but the root row.
        bool clearNodes();

        // --- look-ups by identifier (side Local takes local columns, any other side remote ones) ---
        bool node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found);
        bool node(DbNodeId dbNodeId, DbNode &dbNode, bool &found);
        // Refuses ReplicaSide::Unknown. dbNodeId is 0 whenever no row was found.
        bool dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found);
        bool id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found);
        bool correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found);

        // --- single columns of the row holding a side id ---
        bool checksum(ReplicaSide side, const NodeId &nodeId, std::optional<std::string> &cs, bool &found);
        bool created(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found);
        bool lastModified(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found);
        bool name(ReplicaSide side, const NodeId &nodeId, SyncName &name, bool &found);
        bool size(ReplicaSide side, const NodeId &nodeId, int64_t &size, bool &found);
        bool type(ReplicaSide side, const NodeId &nodeId, NodeType &type, bool &found);

        // --- paths (relative to the sync folder) and ancestry ---
        // Resolved one name at a time through the (parent, name) index. Outputs written only when found.
        bool dbId(ReplicaSide side, const SyncPath &path, DbNodeId &dbNodeId, bool &found);
        bool id(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &nodeId, bool &found);
        // The path outputs are cleared on entry.
        bool path(ReplicaSide side, const NodeId &nodeId, SyncPath &path, bool &found);
        bool path(DbNodeId dbNodeId, SyncPath &localPath, SyncPath &remotePath, bool &found);
        bool parent(ReplicaSide side, const NodeId &nodeId, NodeId &parentNodeId, bool &found);
        // isAncestor: nodeId1 equals nodeId2 or is the id of one of its ancestors.
        bool ancestor(ReplicaSide side, const NodeId &nodeId1, const NodeId &nodeId2, bool &isAncestor, bool &found);

        // --- whole table ---
        // Every row, and the revision that goes with them (read under one hold of the mutex).
        bool dbNodes(std::unordered_set<DbNode, DbNode::HashFunction> &dbNodes, uint64_t &revision, bool &found);
        // Rows reachable from the root row (found false when there is no root row).
        bool dbIds(std::unordered_set<DbNodeId> &ids, bool &found);
        bool ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found);
        // Descendants of dbNodeId (not itself), breadth first.
        bool pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<DbNodeId> &ids);
        bool pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<NodeIds, NodeIds::HashFunction> &ids);

        // --- read-only cache, side-id enumerations, status flags ---
        // --- end cache ---

        // --- upgrades, repairs, upload-session tokens, orphans ---
        // upgrade() is defined in syncdb_upgrade.cpp.
        bool upgrade(const std::string &fromVersion, const std::string &toVersion) override;
        // --- end repairs ---

    protected:
        // Finds the root row, or inserts it, and gives _rootNode its id.
        bool initData();
        // Caller holds the mutex.
        void incrementRevision() { ++_revision; }

        DbNode _rootNode;
        uint64_t _revision = 1;
        std::unique_ptr<SyncDbReadOnlyCache> _cache;

    private:
        // dbId by side id without refusing ReplicaSide::Unknown.
        bool dbIdBySideId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found);
        bool checkNodeIds(const DbNode &node);
        bool bindNode(const char *queryId, const DbNode &node, const SyncName &remoteName);
        bool readFullRow(const char *queryId, int firstColumn, DbNode &dbNode);
        bool namesChain(const char *queryId, const dbtype &key, std::vector<std::pair<SyncName, SyncName>> &names);
        bool selectOneColumnRow(ReplicaSide side, const NodeId &nodeId, bool &found, const char *&queryId);
};

} // namespace ZYN
