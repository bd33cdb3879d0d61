// SyncDb: upgrade of files written by older versions, step by step.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/db/transaction.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"

#include <array>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

// Statements of the upgrade steps. Their ids differ from those prepared at opening, so a step never
// frees a statement that the running object relies on.
constexpr char createUploadSessionTokenId[] = "upgrade_create_upload_session_token";
// dbId is an INTEGER PRIMARY KEY, so in SQLite it is the row id, and an insert that gives only the
// token gets the next row id as its key.
constexpr char createUploadSessionTokenSql[] =
        "CREATE TABLE IF NOT EXISTS upload_session_token(dbId INTEGER PRIMARY KEY,token TEXT);";

// Counts the foreign keys of node that go from parentNodeId to node itself. Zero means the file
// lacks the cascade key, and ensureNodeParentForeignKey then rebuilds the table.
constexpr char nodeForeignKeyCountId[] = "upgrade_node_fk_count";
constexpr char nodeForeignKeyCountSql[] =
        "SELECT COUNT(*) FROM pragma_foreign_key_list('node') WHERE \"from\"='parentNodeId' AND \"table\"='node';";
constexpr char foreignKeysOffId[] = "upgrade_foreign_keys_off";
constexpr char foreignKeysOnId[] = "upgrade_foreign_keys_on";
constexpr char foreignKeyCheckId[] = "upgrade_foreign_key_check";

using Statement = std::pair<const char *, const char *>;

// The node table again, with the parent key, its rows copied as they are. Foreign keys are off while it
// runs: dropping the old table would otherwise cascade into the new one.
const std::array<Statement, 9> nodeRebuildStatements{{
        {"upgrade_node_rebuild_create",
         "CREATE TABLE node_fk_rebuild(nodeId INTEGER PRIMARY KEY,parentNodeId INTEGER,nameLocal TEXT,nameDrive TEXT,"
         "nodeIdLocal TEXT,nodeIdDrive TEXT,created INTEGER,lastModifiedLocal INTEGER,lastModifiedDrive INTEGER,"
         "type INTEGER,size INTEGER,checksum TEXT,status INTEGER,syncing INTEGER,FOREIGN KEY (parentNodeId) "
         "REFERENCES node(nodeId) ON DELETE CASCADE ON UPDATE NO ACTION);"},
        {"upgrade_node_rebuild_copy",
         "INSERT INTO node_fk_rebuild (nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, created, "
         "lastModifiedLocal, lastModifiedDrive, type, size, checksum, status, syncing) SELECT nodeId, parentNodeId, "
         "nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, created, lastModifiedLocal, lastModifiedDrive, type, size, "
         "checksum, status, syncing FROM node;"},
        {"upgrade_node_rebuild_drop", "DROP TABLE node;"},
        {"upgrade_node_rebuild_rename", "ALTER TABLE node_fk_rebuild RENAME TO node;"},
        {"upgrade_node_idx1", "CREATE INDEX IF NOT EXISTS node_idx1 ON node(parentNodeId);"},
        {"upgrade_node_idx2", "CREATE UNIQUE INDEX IF NOT EXISTS node_idx2 ON node(nodeIdLocal);"},
        {"upgrade_node_idx3", "CREATE UNIQUE INDEX IF NOT EXISTS node_idx3 ON node(nodeIdDrive);"},
        {"upgrade_node_idx4", "CREATE INDEX IF NOT EXISTS node_idx4 ON node(parentNodeId, nameLocal);"},
        {"upgrade_node_idx5", "CREATE INDEX IF NOT EXISTS node_idx5 ON node(parentNodeId, nameDrive);"},
}};

// These are copies of the sync_node statements that mergeUndecidedIntoBlacklist prepares and frees
// itself. Their parameter order matches replaceSyncNodes: the insert takes nodeId at ?1 and type
// at ?2, and the select and delete take the type at ?1.
constexpr char selectSyncNodeId[] = "upgrade_select_sync_node";
constexpr char selectSyncNodeSql[] = "SELECT nodeId FROM sync_node WHERE type=?1;";
constexpr char insertSyncNodeId[] = "upgrade_insert_sync_node";
constexpr char insertSyncNodeSql[] = "INSERT INTO sync_node (nodeId, type) VALUES (?1, ?2);";
constexpr char deleteSyncNodesId[] = "upgrade_delete_all_sync_node_by_type";
constexpr char deleteSyncNodesSql[] = "DELETE FROM sync_node WHERE type=?1;";

bool isBuild382(const std::string &versionNumber) {
    return versionNumber == "3.8.2" || versionNumber.starts_with("3.8.2.");
}

} // namespace

// The steps run in this order. The token table and the name encoding are handled for every older
// file, and the other steps only below their version. Any failed step stops the upgrade with
// false, except the 3.8.2 revert.
bool SyncDb::upgrade(const std::string &fromVersion, const std::string &toVersion) {
    // An equal or newer fromVersion needs no upgrade and counts as success.
    if (!CommonUtility::isVersionLower(fromVersion, toVersion)) return true;

    LOG_INFO(_logger, "Upgrade " << dbType() << " DB from " << fromVersion << " to " << toVersion);
    // The version checks use the form that dbVersionNumber derives. The raw fromVersion only
    // appears in the log.
    const std::string version = CommonUtility::dbVersionNumber(fromVersion);

    if (!ensureUploadSessionTokenTable()) return false;
    if (CommonUtility::isVersionLower(version, "3.4.4.0") && !ensureNodeParentForeignKey()) return false;
    if (!reinstateEncodingOfLocalNames(version)) return false;
    if (CommonUtility::isVersionLower(version, "3.8.2.0") && !mergeUndecidedIntoBlacklist()) return false;
    // Because of the short-circuit, the revert is tried only for 3.8.2 builds.
    if (isBuild382(version) && !revertLocalDeletesOf382()) {
        // Left as it was: the revert is all-or-nothing, and the upgrade itself stands.
        LOG_WARN(_logger, "Local deletes of build 3.8.2 could not be reverted");
    }

    LOG_DEBUG(_logger, "Upgrade of Sync DB successfully completed.");
    return true;
}

bool SyncDb::selectOwnSync(Sync &sync) {
    bool found = false;
    const std::shared_ptr<ParmsDb> parmsDb = ParmsDb::instance();
    // A missing ParmsDb instance, a failed query and an unknown path all give the same warning and
    // false.
    if (!parmsDb || !parmsDb->selectSync(_dbPath, sync, found) || !found) {
        LOG_WARN(_logger, "Sync DB with " << formatSyncPath(_dbPath) << " not found.");
        return false;
    }
    return true;
}

// Files of 3.4.0.0 lack the table; creating it where it exists changes nothing.
bool SyncDb::ensureUploadSessionTokenTable() {
    return execTemporary(createUploadSessionTokenId, createUploadSessionTokenSql);
}

bool SyncDb::ensureNodeParentForeignKey() {
    const std::scoped_lock lock(_mutex);
    // The count statement is freed before its result is judged, so it never outlives this call. A
    // missing result row counts as a failure, not as a count of zero.
    if (!prepareTemporary(nodeForeignKeyCountId, nodeForeignKeyCountSql)) return false;
    bool found = false;
    int count = 0;
    const bool ok = queryNext(nodeForeignKeyCountId, found);
    if (ok && found) count = intAt(*this, nodeForeignKeyCountId, 0);
    queryFree(nodeForeignKeyCountId);
    if (!ok || !found) {
        LOG_WARN(_logger, "Error getting query result: " << nodeForeignKeyCountId);
        return false;
    }
    // A count above zero means the key is already there, so running the upgrade again changes
    // nothing.
    if (count > 0) return true;

    LOG_DEBUG(_logger, "Upgrade < 3.4.4.0 Sync DB");
    return rebuildNodeTableWithForeignKey();
}

bool SyncDb::rebuildNodeTableWithForeignKey() {
    const std::scoped_lock lock(_mutex);
    // Not in effect inside a transaction: switched before it starts and back after it ends.
    if (!execTemporary(foreignKeysOffId, "PRAGMA foreign_keys=OFF;")) return false;

    bool ok = false;
    {
        // The block ends the Transaction object's life before foreign keys are switched back on.
        Transaction transaction(*this);
        ok = transaction.begin();
        // The nine statements run in order and stop at the first failure. The indexes are created
        // again after the rename because dropping the old table removed its indexes.
        for (std::size_t i = 0; ok && i < nodeRebuildStatements.size(); ++i) {
            ok = execTemporary(nodeRebuildStatements[i].first, nodeRebuildStatements[i].second);
        }
        // foreign_key_check returns one row per violating row, so finding even a first row means a
        // violation. No row leaves ok true. A failed prepare sets ok to false.
        if (ok && prepareTemporary(foreignKeyCheckId, "PRAGMA foreign_key_check(node);")) {
            bool violation = true;
            ok = queryNext(foreignKeyCheckId, violation) && !violation;
            queryFree(foreignKeyCheckId);
            if (!ok) LOG_WARN(_logger, "Rows of the node table refer to missing parents, table left as it was");
        } else {
            ok = false;
        }
        // The commit runs only after every statement and the check have passed.
        ok = ok && transaction.commit();
    }

    // Foreign keys are switched back on whatever the rebuild's result. The method returns true
    // only if both the rebuild and the switch succeed.
    const bool foreignKeysOn = execTemporary(foreignKeysOnId, "PRAGMA foreign_keys=ON;");
    return ok && foreignKeysOn;
}

// Undecided items are excluded from the sync; the white and undecided lists are emptied. One
// transaction, so a failure leaves the three lists as they were.
bool SyncDb::mergeUndecidedIntoBlacklist() {
    const std::scoped_lock lock(_mutex);
    LOG_DEBUG(_logger, "Upgrade < 3.8.2.0 Sync DB - Removing Undecided list");

    const std::array<Statement, 3> statements{{{selectSyncNodeId, selectSyncNodeSql},
                                               {insertSyncNodeId, insertSyncNodeSql},
                                               {deleteSyncNodesId, deleteSyncNodesSql}}};
    const std::array<const char *, 3> prepareErrors{"Error preparing select all sync node request",
                                                    "Error preparing insert sync node request",
                                                    "Error preparing delete all sync node by type request"};
    // freeAll releases the three statements on every exit after preparing starts.
    const auto freeAll = [this, &statements] {
        for (const auto &statement : statements) queryFree(statement.first);
    };
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (!prepareTemporary(statements[i].first, statements[i].second)) {
            LOG_ERROR(_logger, prepareErrors[i]);
            freeAll();
            return false;
        }
    }

    bool ok = true;
    NodeSet blacklist;
    NodeSet undecided;
    // Both lists are read before the transaction begins. The undecided list is read only if
    // reading the blacklist succeeded.
    if (!readSyncNodes(selectSyncNodeId, SyncNodeType::BlackList, blacklist)) {
        LOG_ERROR(_logger, "Error selecting blacklisted sync nodes");
        ok = false;
    } else if (!readSyncNodes(selectSyncNodeId, SyncNodeType::UndecidedList, undecided)) {
        LOG_ERROR(_logger, "Error selecting undecided sync nodes");
        ok = false;
    }
    Transaction transaction(*this);
    if (ok) {
        // The result is the union: blacklist {a,b} and undecided {b,c} give {a,b,c}, with b kept
        // once.
        blacklist.insert(undecided.begin(), undecided.end());
        ok = transaction.begin();
    }
    if (ok && !replaceSyncNodes(deleteSyncNodesId, insertSyncNodeId, SyncNodeType::BlackList, blacklist)) {
        LOG_ERROR(_logger, "Error updating blacklisted sync nodes");
        ok = false;
    }
    // An empty set makes replaceSyncNodes delete the type's rows and insert none.
    if (ok && !replaceSyncNodes(deleteSyncNodesId, insertSyncNodeId, SyncNodeType::UndecidedList, NodeSet())) {
        LOG_ERROR(_logger, "Error clearing undecided sync nodes");
        ok = false;
    }
    if (ok && !replaceSyncNodes(deleteSyncNodesId, insertSyncNodeId, SyncNodeType::WhiteList, NodeSet())) {
        LOG_ERROR(_logger, "Error clearing whitelisted sync nodes");
        ok = false;
    }
    // The commit runs only if both reads and all three replacements succeeded.
    ok = ok && transaction.commit();
    freeAll();
    return ok;
}

// Tried once: a failure is reported and the upgrade goes on.
bool SyncDb::revertLocalDeletesOf382() {
    LOG_DEBUG(_logger, "Upgrade from a 3.8.2 (build x) Sync DB - Reverting local deletes");
    // The revert is tried once, with no retry. A failure is logged and sent to sentry as an error,
    // and upgrade only logs the false result.
    if (revertAllLocalDeletes()) return true;
    const std::string message = "Error reverting all local deletes";
    LOG_ERROR(_logger, message);
    sentry::Handler::captureMessage(SentryLevel::Error, "SyncDb::upgrade::revertAllLocalDeletes", message);
    return false;
}

} // namespace ZYN
