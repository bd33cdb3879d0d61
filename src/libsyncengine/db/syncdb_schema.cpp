// SyncDb: the schema of a new file, the statements prepared at every opening and the root row.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZYN {

namespace {

using Statement = std::pair<const char *, const char *>;

// The root row is the one row without parent; a walk up the parents that goes deeper than this
// has met a cycle in a damaged table. 4096 bytes of path hold at most 2048 names.
#define ZYN_SYNCDB_MAX_DEPTH "4096"

// The CTE starts at the row matching startCondition, which must bind ?1, at depth 0. It then joins
// on parentNodeId upward, one row per ancestor, until pid is NULL or the depth limit is reached.
// For "a/b.txt" it yields depth 0 "b.txt" with pid = a's id, depth 1 "a" with pid = root id, and
// depth 2 the root's names with pid NULL.
#define ZYN_SYNCDB_CHAIN(startCondition)                                                                                         \
    "WITH RECURSIVE ancestor(pid, nl, nd, depth) AS (SELECT parentNodeId, nameLocal, nameDrive, 0 FROM node "                    \
    "WHERE " startCondition " UNION ALL SELECT node.parentNodeId, node.nameLocal, node.nameDrive, ancestor.depth + 1 "           \
    "FROM ancestor JOIN node ON ancestor.pid = node.nodeId WHERE ancestor.depth < " ZYN_SYNCDB_MAX_DEPTH ") "                    \
    "SELECT nl, nd, depth, pid FROM ancestor ORDER BY depth;"

// The statements run in this order in create(). The node table must stay at index 0 because the
// SHMMAP fallback checks i == 0. The unique indexes on nodeIdLocal and nodeIdDrive still allow
// many rows with NULL there, since SQLite treats NULLs in a unique index as distinct.
const std::array<Statement, 8> createStatements{{
        {"create_node",
         "CREATE TABLE IF NOT EXISTS node(nodeId INTEGER PRIMARY KEY,parentNodeId INTEGER,nameLocal TEXT,nameDrive TEXT,"
         "nodeIdLocal TEXT,nodeIdDrive TEXT,created INTEGER,lastModifiedLocal INTEGER,lastModifiedDrive INTEGER,"
         "type INTEGER,size INTEGER,checksum TEXT,status INTEGER,syncing INTEGER,FOREIGN KEY (parentNodeId) "
         "REFERENCES node(nodeId) ON DELETE CASCADE ON UPDATE NO ACTION);"},
        {"create_node_idx1", "CREATE INDEX IF NOT EXISTS node_idx1 ON node(parentNodeId);"},
        {"create_node_idx2", "CREATE UNIQUE INDEX IF NOT EXISTS node_idx2 ON node(nodeIdLocal);"},
        {"create_node_idx3", "CREATE UNIQUE INDEX IF NOT EXISTS node_idx3 ON node(nodeIdDrive);"},
        {"create_node_idx4", "CREATE INDEX IF NOT EXISTS node_idx4 ON node(parentNodeId, nameLocal);"},
        {"create_node_idx5", "CREATE INDEX IF NOT EXISTS node_idx5 ON node(parentNodeId, nameDrive);"},
        {"create_sync_node", "CREATE TABLE IF NOT EXISTS sync_node(nodeId TEXT,type INTEGER);"},
        {"create_upload_session_token", "CREATE TABLE IF NOT EXISTS upload_session_token(dbId INTEGER PRIMARY KEY,token TEXT);"},
}};

using syncdbcolumns::LinkColumns;
using syncdbcolumns::NodeColumns;

// Builds "SELECT <columns> FROM node[ WHERE <condition>];". For example, ("a, b", "nodeId=?1")
// gives "SELECT a, b FROM node WHERE nodeId=?1;", and an empty condition selects every row.
std::string selectNodes(std::string_view columns, std::string_view condition) {
    std::string sql = "SELECT ";
    sql.append(columns).append(" FROM node");
    if (!condition.empty()) sql.append(" WHERE ").append(condition);
    return sql + ";";
}

// The SQL is owned as a std::string because some texts are assembled at run time by selectNodes.
struct PreparedStatement {
        const char *id;
        std::string sql;
};

const std::vector<PreparedStatement> &preparedStatements() {
    // The function-local static is built once, on the first call, and is then reused at every
    // opening. In updateNodesSyncing, "IS NOT ?1" is a NULL-aware comparison, so rows whose
    // syncing is NULL are updated too. deleteOrphanNodes removes every parentless row except the
    // one bound as ?1.
    static const std::vector<PreparedStatement> statements{
            {SyncDbQuery::insertNode,
             "INSERT INTO node (parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, created, lastModifiedLocal, "
             "lastModifiedDrive, type, size, checksum, status, syncing) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
             "?11, ?12, ?13);"},
            {SyncDbQuery::updateNode,
             "UPDATE node SET parentNodeId=?1, nameLocal=?2, nameDrive=?3, nodeIdLocal=?4, nodeIdDrive=?5, created=?6, "
             "lastModifiedLocal=?7, lastModifiedDrive=?8, type=?9, size=?10, checksum=?11, status=?12, syncing=?13 WHERE "
             "nodeId=?14;"},
            {SyncDbQuery::updateNodeStatus, "UPDATE node SET status=?1 WHERE nodeId=?2;"},
            {SyncDbQuery::updateNodeNameLocal, "UPDATE node SET nameLocal=?1 WHERE nodeId=?2;"},
            {SyncDbQuery::updateNodesSyncing, "UPDATE node SET syncing=?1 WHERE syncing IS NOT ?1;"},
            {SyncDbQuery::updateNodeSyncing, "UPDATE node SET syncing=?1 WHERE nodeId=?2;"},
            {SyncDbQuery::deleteNode, "DELETE FROM node WHERE nodeId=?1;"},
            {SyncDbQuery::deleteAllNodesButRoot, "DELETE FROM node WHERE nodeId<>?1;"},
            {SyncDbQuery::deleteOrphanNodes, "DELETE FROM node WHERE nodeId<>?1 AND parentNodeId IS NULL;"},
            {SyncDbQuery::selectNodeLinksByDbId, selectNodes(LinkColumns::list, "nodeId=?1")},
            {SyncDbQuery::selectNodeByDbId, selectNodes(NodeColumns::list, "nodeId=?1")},
            {SyncDbQuery::selectNodeByLocalId, selectNodes(NodeColumns::list, "nodeIdLocal=?1")},
            {SyncDbQuery::selectNodeByRemoteId, selectNodes(NodeColumns::list, "nodeIdDrive=?1")},
            {SyncDbQuery::selectChildLinksByLocalName, selectNodes(LinkColumns::list, "parentNodeId=?1 AND nameLocal=?2")},
            {SyncDbQuery::selectChildLinksByRemoteName, selectNodes(LinkColumns::list, "parentNodeId=?1 AND nameDrive=?2")},
            {SyncDbQuery::selectChildLinks, selectNodes(LinkColumns::list, "parentNodeId=?1")},
            {SyncDbQuery::selectRootLinks, selectNodes(LinkColumns::list, "parentNodeId IS NULL")},
            {SyncDbQuery::selectStatusByDbId, "SELECT status FROM node WHERE nodeId=?1;"},
            {SyncDbQuery::selectSyncingByDbId, "SELECT syncing FROM node WHERE nodeId=?1;"},
            {SyncDbQuery::selectRenamedNodesWithColon,
             selectNodes(NodeColumns::list, "nameLocal != nameDrive AND instr(nameDrive, ':') > 0")},
            {SyncDbQuery::selectRenamedNodes, selectNodes(NodeColumns::list, "nameLocal != nameDrive")},
            {SyncDbQuery::selectNameChainByDbId, ZYN_SYNCDB_CHAIN("nodeId = ?1")},
            {SyncDbQuery::selectNameChainByLocalId, ZYN_SYNCDB_CHAIN("nodeIdLocal = ?1")},
            {SyncDbQuery::selectNameChainByRemoteId, ZYN_SYNCDB_CHAIN("nodeIdDrive = ?1")},
            {SyncDbQuery::selectAllNodes, selectNodes(NodeColumns::list, "")},
            {SyncDbQuery::insertSyncNode, "INSERT INTO sync_node (nodeId, type) VALUES (?1, ?2);"},
            {SyncDbQuery::deleteSyncNodesByType, "DELETE FROM sync_node WHERE type=?1;"},
            {SyncDbQuery::selectSyncNodesByType, "SELECT nodeId FROM sync_node WHERE type=?1;"},
            {SyncDbQuery::deleteSyncNode, "DELETE FROM sync_node WHERE nodeid=?1;"},
            {SyncDbQuery::insertUploadSessionToken, "INSERT INTO upload_session_token (token) VALUES (?1);"},
            {SyncDbQuery::deleteUploadSessionTokenByDbId, "DELETE FROM upload_session_token WHERE dbId=?1;"},
            {SyncDbQuery::deleteAllUploadSessionTokens, "DELETE FROM upload_session_token;"},
            {SyncDbQuery::selectAllUploadSessionTokens, "SELECT dbId, token FROM upload_session_token;"},
    };
    return statements;
}

#undef ZYN_SYNCDB_CHAIN
#undef ZYN_SYNCDB_MAX_DEPTH

} // namespace

// Runs inside the transaction of Db that also writes the version row.
bool SyncDb::create(bool &retry) {
    for (std::size_t i = 0; i < createStatements.size(); ++i) {
        const auto &[id, sql] = createStatements[i];
        // Each statement is prepared under its id and freed after it runs or fails, so none of
        // them stays open after creation.
        if (!createAndPrepareRequest(id, sql)) return false;
        int errId = -1;
        std::string error;
        if (!queryExec(id, errId, error)) {
            queryFree(id);
            // errId & 0xff takes the primary SQLite code out of an extended one. The fallback
            // applies only when the first CREATE fails with a SHMMAP I/O error while the journal
            // mode is not already DELETE.
            const bool shmMapFailure = i == 0 && _journalMode != "DELETE" && (errId & 0xff) == SQLITE_IOERR &&
                                       extendedErrorCode() == SQLITE_IOERR_SHMMAP;
            if (shmMapFailure) {
                LOG_WARN(_logger, "IO error SHMMAP on table creation, attempting with DELETE journal mode");
                _journalMode = "DELETE";
                // Returning false with retry set lets the caller reopen the file in DELETE journal
                // mode instead of treating this as a hard failure.
                retry = true;
                return false;
            }
            return sqlFail(id, error);
        }
        queryFree(id);
    }
    return true;
}

bool SyncDb::prepare() {
    // Every statement must prepare; the first failure stops the opening. The root row is looked up
    // or inserted only after all of them are ready.
    for (const auto &[id, sql] : preparedStatements()) {
        if (!createAndPrepareRequest(id, sql.c_str())) return false;
    }
    if (!initData()) {
        LOG_WARN(_logger, "Error in initParameters");
        return false;
    }
    return true;
}

bool SyncDb::initData() {
    const std::scoped_lock lock(_mutex);
    DbNodeId rootId = 0;
    bool found = false;
    // The root is looked up by its local node id. An unset id is searched as an empty NodeId.
    if (!dbId(ReplicaSide::Local, _rootNode.nodeIdLocal().value_or(NodeId()), rootId, found)) {
        LOG_WARN(_logger, "Error in dbId");
        return false;
    }
    if (found) {
        // The stored row wins over the target id given to the constructor.
        _rootNode.setNodeId(rootId);
        return true;
    }

    bool constraintError = false;
    // With no row for that local id, the root is inserted and the new row id is stored back into
    // _rootNode.
    if (!insertNode(_rootNode, rootId, constraintError)) {
        LOG_WARN(_logger, "Error in insertNode");
        return false;
    }
    _rootNode.setNodeId(rootId);
    return true;
}

} // namespace ZYN
