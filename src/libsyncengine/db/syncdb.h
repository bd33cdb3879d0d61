#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/db/db.h"
#include "libcommonserver/db/transaction.h"
#include "libsyncengine/db/dbnode.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZYN {

class SyncDbReadOnlyCache;
namespace syncdbcolumns {
struct NodeLinks;
}

// Ids of the prepared statements of a sync database (prepared once per opening by SyncDb::prepare). The
// column lists they select are in syncdbcolumns.h.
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
inline constexpr char deleteAllNodesButRoot[] = "delete_node2";
// Rows without parent other than the root row, whose id is bound as ?1.
inline constexpr char deleteOrphanNodes[] = "delete_node3";
// Links of the row with database id ?1.
inline constexpr char selectNodeLinksByDbId[] = "select_node";
inline constexpr char selectNodeByDbId[] = "select_node2";
inline constexpr char selectNodeByLocalId[] = "select_node3";
inline constexpr char selectNodeByRemoteId[] = "select_node4";
// Links of the child of ?1 named ?2 on that side.
inline constexpr char selectChildLinksByLocalName[] = "select_node5";
inline constexpr char selectChildLinksByRemoteName[] = "select_node6";
inline constexpr char selectChildLinks[] = "select_node7";
// Links of the rows without parent: the root row, and in a damaged table orphans.
inline constexpr char selectRootLinks[] = "select_node8";
inline constexpr char selectStatusByDbId[] = "select_node9";
inline constexpr char selectSyncingByDbId[] = "select_node10";
// Rows whose local and remote names differ, and of those the ones whose remote name holds ':'.
inline constexpr char selectRenamedNodesWithColon[] = "select_node11";
inline constexpr char selectRenamedNodes[] = "select_node12";
// Chains of names from a row up to the root: the row first, the root last (by depth), each with its parent id.
inline constexpr char selectNameChainByDbId[] = "select_node13";
inline constexpr char selectNameChainByLocalId[] = "select_node14";
inline constexpr char selectNameChainByRemoteId[] = "select_node15";
inline constexpr char selectAllNodes[] = "select_node16";
inline constexpr char insertSyncNode[] = "insert_sync_node";
inline constexpr char deleteSyncNodesByType[] = "delete_all_sync_node_by_type";
inline constexpr char selectSyncNodesByType[] = "select_sync_node";
inline constexpr char deleteSyncNode[] = "delete_sync_node";
inline constexpr char insertUploadSessionToken[] = "insert_upload_session_token";
inline constexpr char deleteUploadSessionTokenByDbId[] = "delete_upload_session_token_by_dbid";
inline constexpr char deleteAllUploadSessionTokens[] = "delete_all_upload_session_token";
inline constexpr char selectAllUploadSessionTokens[] = "select_upload_session_token";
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
        [[nodiscard]] bool create(bool &retry) override;
        [[nodiscard]] bool prepare() override;
        // Binds ?2 to the local name as given and ?3 to the remote name in NFC. Caller holds the mutex.
        [[nodiscard]] virtual bool updateNames(const char *queryId, const SyncName &localName, const SyncName &remoteName);

        DbNode rootNode() const;
        SyncDbReadOnlyCache &cache();
        // Raised by one by every write of the node table, before its statement runs.
        uint64_t revision() const;
        // The rows written since `since` (inserted, changed or deleted, descendants gone with a row included),
        // when every write since then named its rows; false when one did not (a repair, a bulk write) or the
        // record no longer reaches back that far: the caller then reads everything.
        [[nodiscard]] bool changedRowsSince(uint64_t since, std::unordered_set<DbNodeId> &rows) const;

        // Several writes of one thread in one transaction, so that they cost one commit. Holds the database's mutex
        // from begin() until commit() succeeded or the scope ends: other threads wait for the whole batch and none
        // of their writes slips into it. Rolled back at the end of the scope unless committed. Nothing inside may
        // open a transaction of its own (transactions do not nest).
        class WriteBatch {
            public:
                explicit WriteBatch(SyncDb &db);
                // False when no transaction could be opened: the mutex is then not held.
                [[nodiscard]] bool begin();
                // False when nothing was committed: the batch is rolled back at the end of the scope.
                [[nodiscard]] bool commit();

            private:
                std::unique_lock<std::recursive_mutex> _lock; // released after the transaction has ended
                Transaction _transaction;
        };

        // --- node writes ---
        // constraintError: written only when the statement ran and failed (duplicate id, unknown parent).
        [[nodiscard]] bool insertNode(const DbNode &node, DbNodeId &dbNodeId, bool &constraintError);
        [[nodiscard]] bool insertNode(const DbNode &node);
        [[nodiscard]] bool updateNode(const DbNode &node, bool &found);
        [[nodiscard]] bool updateNodeLocalName(DbNodeId nodeId, const SyncName &nameLocal, bool &found);
        // The root row is never deleted: false for its id.
        [[nodiscard]] bool deleteNode(DbNodeId nodeId, bool &found);
        // Every row but the root row.
        [[nodiscard]] bool clearNodes();

        // --- look-ups by identifier (side Local takes local columns, Remote remote ones; Unknown is refused) ---
        // An empty side id finds no row, here and in every look-up, status and ancestry by side id below.
        [[nodiscard]] bool node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found);
        [[nodiscard]] bool node(DbNodeId dbNodeId, DbNode &dbNode, bool &found);
        // Refuses ReplicaSide::Unknown. dbNodeId is 0 whenever no row was found.
        [[nodiscard]] bool dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found);
        // A bare text is a side id, not a path.
        [[nodiscard]] bool dbId(ReplicaSide side, const char *nodeId, DbNodeId &dbNodeId, bool &found) {
            return dbId(side, NodeId(nodeId), dbNodeId, found);
        }
        [[nodiscard]] bool id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found);
        // Not found when the row has no id on the other side (nodeIdOut is then emptied).
        [[nodiscard]] bool correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found);

        // --- single columns of the row holding a side id ---
        [[nodiscard]] bool checksum(ReplicaSide side, const NodeId &nodeId, std::optional<std::string> &cs, bool &found);
        [[nodiscard]] bool created(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found);
        [[nodiscard]] bool lastModified(ReplicaSide side, const NodeId &nodeId, std::optional<SyncTime> &time, bool &found);
        [[nodiscard]] bool name(ReplicaSide side, const NodeId &nodeId, SyncName &name, bool &found);
        [[nodiscard]] bool size(ReplicaSide side, const NodeId &nodeId, int64_t &size, bool &found);
        [[nodiscard]] bool type(ReplicaSide side, const NodeId &nodeId, NodeType &type, bool &found);

        // --- paths (relative to the sync folder) and ancestry ---
        // Resolved one name at a time through the (parent, name) index. Outputs written only when found.
        [[nodiscard]] bool dbId(ReplicaSide side, const SyncPath &path, DbNodeId &dbNodeId, bool &found);
        [[nodiscard]] bool id(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &nodeId, bool &found);
        // The path outputs are cleared on entry.
        [[nodiscard]] bool path(ReplicaSide side, const NodeId &nodeId, SyncPath &path, bool &found);
        // Not found when a row of the chain up to the root is missing: a truncated path would name another item.
        [[nodiscard]] bool path(DbNodeId dbNodeId, SyncPath &localPath, SyncPath &remotePath, bool &found);
        // Not found for the root row, and when the parent has no id on that side (parentNodeId is then emptied).
        [[nodiscard]] bool parent(ReplicaSide side, const NodeId &nodeId, NodeId &parentNodeId, bool &found);
        // isAncestor: nodeId1 equals nodeId2 or is the id of one of its ancestors.
        [[nodiscard]] bool ancestor(ReplicaSide side, const NodeId &nodeId1, const NodeId &nodeId2, bool &isAncestor,
                                    bool &found);

        // --- whole table ---
        // Every row, and the revision that goes with them (read under one hold of the mutex).
        [[nodiscard]] bool dbNodes(std::unordered_set<DbNode, DbNode::HashFunction> &dbNodes, uint64_t &revision, bool &found);
        // Rows reachable from the root row (found false when there is no root row).
        [[nodiscard]] bool dbIds(std::unordered_set<DbNodeId> &ids, bool &found);
        [[nodiscard]] bool ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found);
        // Descendants of dbNodeId (not itself), breadth first.
        [[nodiscard]] bool pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<DbNodeId> &ids);
        [[nodiscard]] bool pushChildDbIds(DbNodeId dbNodeId, std::unordered_set<NodeIds, NodeIds::HashFunction> &ids);

        // --- read-only cache, side-id enumerations, status flags ---
        // One row of the node table as visitNodes hands it out; the same object is reused for every row.
        struct NodeRow {
                DbNodeId nodeId = 0;
                std::optional<DbNodeId> parentNodeId;
                SyncName nameLocal;
                SyncName nameRemote;
                std::optional<NodeId> nodeIdLocal;
                std::optional<NodeId> nodeIdRemote;
                std::optional<SyncTime> created;
                std::optional<SyncTime> lastModifiedLocal;
                std::optional<SyncTime> lastModifiedRemote;
                NodeType type = NodeType::Unknown;
                int64_t size = 0;
                std::optional<std::string> checksum;
                SyncFileStatus status = SyncFileStatus::Unknown;
                bool syncing = false;
        };
        // Every row, streamed to visit without building a collection, and the revision that goes with them
        // (read under one hold of the mutex). found: at least one row came. The visitor must not call back
        // into this database.
        [[nodiscard]] bool visitNodes(const std::function<void(const NodeRow &row)> &visit, uint64_t &revision, bool &found);
        // The rows written since `since` as they are now, under one hold of the mutex with the revision that goes
        // with them: visit gets each row's id and its row, or null when it is gone. known is false, and nothing
        // visited, when the writes since then are not all recorded (see changedRowsSince).
        [[nodiscard]] bool visitChangedNodes(uint64_t since,
                                             const std::function<void(DbNodeId dbNodeId, const NodeRow *row)> &visit,
                                             uint64_t &revision, bool &known);

        // Side ids of the tree, walked down from the root row through directories. An empty or absent side
        // id is never collected, and below a non-root row that has none nothing is walked: the item is not
        // on that side. found: a root row exists. The collection is not emptied first.
        [[nodiscard]] bool ids(ReplicaSide side, NodeSet &ids, bool &found);
        [[nodiscard]] bool ids(ReplicaSide side, std::vector<NodeId> &ids, bool &found);
        // The same walk below dbNodeId (its own id is not collected), breadth first.
        [[nodiscard]] bool pushChildIds(ReplicaSide side, DbNodeId dbNodeId, NodeSet &ids);
        [[nodiscard]] bool pushChildIds(ReplicaSide side, DbNodeId dbNodeId, std::vector<NodeId> &ids);

        // Status and syncing flag of one row by database id. Outputs written only when found.
        [[nodiscard]] bool selectStatus(DbNodeId nodeId, SyncFileStatus &status, bool &found);
        [[nodiscard]] bool selectSyncing(DbNodeId nodeId, bool &syncing, bool &found);
        // found: exactly one row changed.
        [[nodiscard]] bool updateNodeStatus(DbNodeId nodeId, SyncFileStatus status, bool &found);
        [[nodiscard]] bool updateNodeSyncing(DbNodeId nodeId, bool syncing, bool &found);
        [[nodiscard]] bool updateNodesSyncing(bool syncing);
        // The same, the row found first by relative path or side id (see dbId).
        [[nodiscard]] bool status(ReplicaSide side, const SyncPath &path, SyncFileStatus &status, bool &found);
        [[nodiscard]] bool status(ReplicaSide side, const NodeId &nodeId, SyncFileStatus &status, bool &found);
        [[nodiscard]] bool setStatus(ReplicaSide side, const SyncPath &path, SyncFileStatus status, bool &found);
        [[nodiscard]] bool setStatus(ReplicaSide side, const NodeId &nodeId, SyncFileStatus status, bool &found);
        [[nodiscard]] bool syncing(ReplicaSide side, const SyncPath &path, bool &syncing, bool &found);
        [[nodiscard]] bool setSyncing(ReplicaSide side, const SyncPath &path, bool syncing, bool &found);
        // Gives the root row a new remote id; the root node kept in memory takes it whatever the write does.
        [[nodiscard]] bool setTargetNodeId(const NodeId &targetNodeId, bool &found);
        // --- end cache ---

        // --- upgrades, repairs, upload-session tokens, orphans ---
        // Brings a file written by an older version up to date, step by step. Every step can run again on
        // its own output: a failed upgrade keeps the old version text and is tried again at the next opening.
        [[nodiscard]] bool upgrade(const std::string &fromVersion, const std::string &toVersion) override;

        // Selective-sync lists (table sync_node); a list holds each non-empty id once.
        [[nodiscard]] bool selectAllSyncNodes(SyncNodeType type, NodeSet &nodeIdSet);
        // Replaces the whole list in one transaction; unchanged when false.
        [[nodiscard]] bool updateAllSyncNodes(SyncNodeType type, const NodeSet &nodeIdSet);
        // Removes the id from every list; found when at least one row went.
        [[nodiscard]] bool deleteSyncNode(const NodeId &nodeId, bool &found);

        // Local-name encoding repair of files older than 3.6.7: remote names to NFC, local names of rows
        // whose NFC and NFD forms differ re-read from disk. Items are matched by local node id, never by path.
        struct NamedNode {
                DbNodeId dbNodeId = 0;
                SyncName nameLocal;
        };
        [[nodiscard]] bool reinstateEncodingOfLocalNames(const std::string &fromVersion);
        [[nodiscard]] bool normalizeRemoteNames();
        [[nodiscard]] bool selectNamesWithDistinctEncodings(std::unordered_map<uint64_t, NamedNode> &namedNodeMap);
        // All names or none.
        [[nodiscard]] bool updateNamesWithDistinctEncodings(const std::unordered_map<DbNodeId, SyncName> &localNames);

        // Revert of local deletes of placeholder syncs written by 3.8.2 builds: file rows whose local node
        // id is found nowhere below the sync folder are removed, all in one transaction.
        [[nodiscard]] bool revertAllLocalDeletes();
        // Local node id -> row id of every File row.
        [[nodiscard]] bool dbFileLocalNodeIds(std::unordered_map<NodeId, DbNodeId> &dbIds);
        // Local node ids of every item but directories below the folder; false when any item was skipped.
        [[nodiscard]] bool fsFileLocalNodeIds(const SyncPath &syncDirPath, NodeSet &fsIds);

        // Rows whose local and remote names differ (onlyColon: and the remote name holds ':').
        [[nodiscard]] bool selectAllRenamedNodes(std::vector<DbNode> &dbNodeList, bool onlyColon);

        // After the sync folder became another object: every row but the root gets the local id of the item
        // now at its recorded path. All rows or none (one transaction); false when an item is missing.
        [[nodiscard]] bool tryToFixDbNodeIdsAfterSyncDirChange(const SyncPath &syncDirPath);

        // Upload sessions still open on the service (table upload_session_token). UploadSessionToken
        // (libparms/db/uploadsessiontoken.h) is named by an elaborated type: this header does not include it.
        [[nodiscard]] bool insertUploadSessionToken(const class UploadSessionToken &uploadSessionToken, int64_t &dbId);
        [[nodiscard]] bool deleteUploadSessionTokenByDbId(int64_t dbId, bool &found);
        // Row ids start again at 1 once the table was emptied: a session deletes its row by its token.
        [[nodiscard]] bool deleteUploadSessionTokenByToken(const std::string &token, bool &found);
        [[nodiscard]] bool deleteAllUploadSessionToken();
        [[nodiscard]] bool selectAllUploadSessionTokens(std::vector<class UploadSessionToken> &list);

        // Rows without parent other than the root row, with everything below them.
        [[nodiscard]] bool deleteNodesWithNullParentNodeId();

    protected:
        // Deeper chains of parents than this mean a loop in a damaged table (4096 path bytes hold
        // at most 2048 names). The chain statements use the same bound.
        static constexpr int64_t maxTreeDepth = 4096;

        // Finds the root row, or inserts it, and gives _rootNode its id.
        [[nodiscard]] bool initData();
        // Caller holds the mutex. A write whose rows are not named: readers of changedRowsSince read everything.
        void incrementRevision();
        // Caller holds the mutex. A write of these rows only (none yet: see recordChangedRow).
        void incrementRevision(std::initializer_list<DbNodeId> rows);
        void incrementRevision(const std::unordered_set<DbNodeId> &rows);
        // Caller holds the mutex. One more row written at the current revision (an insert knows its id afterwards).
        void recordChangedRow(DbNodeId row);

        // The helpers below expect the caller to hold the mutex.
        // Resets the select by local or by remote id, binds the id and steps once. On a found row the statement
        // stays on it: the caller reads (the columns of syncdbcolumns::NodeColumns) and resets.
        [[nodiscard]] bool stepSideIdRow(ReplicaSide side, const NodeId &nodeId, const char *&queryId, bool &found);
        // The links of the first row without parent.
        [[nodiscard]] bool rootRow(syncdbcolumns::NodeLinks &root, bool &found);
        // Visits every descendant of dbNodeId breadth first. visit tells whether to walk below the child
        // (directories only). Each row is walked below once, so a loop of parent links in a damaged table ends.
        [[nodiscard]] bool walkChildren(DbNodeId dbNodeId,
                                        const std::function<bool(const syncdbcolumns::NodeLinks &child)> &visit);

        DbNode _rootNode;
        uint64_t _revision = 1;
        // Rows written at each revision after _changesRecordedAfter, oldest first; guarded by the Db mutex.
        std::vector<std::pair<uint64_t, DbNodeId>> _changedRows;
        uint64_t _changesRecordedAfter = 1;
        std::unique_ptr<SyncDbReadOnlyCache> _cache;

    private:
        // ReplicaSide::Unknown names no column: every side-taking look-up refuses it (warning logged, no
        // statement run, outputs untouched), as the read-only cache does.
        bool isKnownSide(ReplicaSide side, const char *operation) const;
        // An empty side id names no item (inserts refuse it; only a damaged row can hold one): true, found
        // set false and no statement run, outputs untouched, as the read-only cache (which never indexes
        // empty ids) answers.
        static bool isEmptySideId(const NodeId &nodeId, bool &found);
        [[nodiscard]] bool walkPath(ReplicaSide side, const SyncPath &path, DbNodeId &dbNodeId, std::optional<NodeId> &sideId,
                                    bool &found);
        [[nodiscard]] bool namesChain(const char *queryId, const dbtype &key, std::vector<std::pair<SyncName, SyncName>> &names);
        [[nodiscard]] bool checkNodeIds(const DbNode &node);
        [[nodiscard]] bool bindNodeValues(const char *queryId, const DbNode &node);

        // --- statement helpers shared by the operations (the row readers take the mutex, the others expect it held;
        // the writes are those of Db) ---
        // Steps a statement, reset and bound by the caller, through all its rows, handing each to onRow. A failed
        // step is logged ("Error getting query result: ", the id and context) and gives false. When onRow throws,
        // the statement is reset first: one left on a row would keep a read transaction open.
        [[nodiscard]] bool forEachRow(const char *queryId, const std::function<void()> &onRow,
                                      const std::string &context = std::string());
        // The row holding a side id: read takes its columns, then the statement is reset.
        [[nodiscard]] bool readSideIdRow(ReplicaSide side, const NodeId &nodeId, bool &found,
                                         const std::function<void(const char *queryId)> &read);
        // The row of a database id (keyName names the id in the log): read takes its columns, then the statement
        // is reset.
        [[nodiscard]] bool readDbIdRow(const char *queryId, DbNodeId dbNodeId, const char *keyName, bool &found,
                                       const std::function<void(const char *queryId)> &read);
        // A statement outside the set prepared at opening; the caller frees it. A failure is logged and
        // leaves the connection open.
        [[nodiscard]] bool prepareTemporary(const char *queryId, const char *sql);
        // One statement created, run and freed. Logs and returns false when it fails.
        [[nodiscard]] bool execTemporary(const char *queryId, const char *sql);

        // --- upgrades and repairs ---
        // The settings row of this sync, found in the settings database by the path of this file. Sync
        // (libparms/db/sync.h) is named by an elaborated type, like UploadSessionToken above.
        [[nodiscard]] bool selectOwnSync(class Sync &sync);
        // Upgrade steps; each checks on the file whether it has anything left to do.
        [[nodiscard]] bool ensureUploadSessionTokenTable();
        [[nodiscard]] bool ensureNodeParentForeignKey();
        [[nodiscard]] bool rebuildNodeTableWithForeignKey();
        [[nodiscard]] bool mergeUndecidedIntoBlacklist();
        [[nodiscard]] bool revertLocalDeletesOf382();
        [[nodiscard]] bool readSyncNodes(const char *queryId, SyncNodeType type, NodeSet &nodeIdSet);
        // Caller holds a transaction.
        [[nodiscard]] bool replaceSyncNodes(const char *deleteQueryId, const char *insertQueryId, SyncNodeType type,
                                            const NodeSet &nodeIdSet);
        [[nodiscard]] bool fixDbNodeIds(const SyncPath &syncDirPath);
        [[nodiscard]] bool writeLocalNodeIds(const std::vector<std::pair<DbNodeId, NodeId>> &newIds, uint64_t expectedRevision);
};

} // namespace ZYN
