// SyncDb: repairs of files written by older versions (local-name encoding, local deletes of 3.8.2 builds).

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/db/transaction.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/sync.h"

#include <sqlite3.h>

#include <charconv>
#include <exception>
#include <string>
#include <vector>

namespace ZYN {

using namespace syncdbcolumns;

namespace {

constexpr char normalizeRemoteNamesId[] = "normalize_remote_names";
constexpr char normalizeRemoteNamesSql[] = "UPDATE node SET nameDrive = normalizeSyncName(nameDrive);";
constexpr char selectNamesAndIdsId[] = "select_node_with_names_and_ids";
constexpr char selectNamesAndIdsSql[] = "SELECT nodeId, nameLocal, nameDrive, nodeIdLocal FROM node;";
constexpr char updateLocalNameId[] = "repair_update_node_name_local";
constexpr char updateLocalNameSql[] = "UPDATE node SET nameLocal=?1 WHERE nodeId=?2;";

constexpr char selectFileRowsId[] = "revert_select_file_nodes";
constexpr char selectFileRowsSql[] = "SELECT nodeId, nodeIdLocal FROM node WHERE type=?1;";
// Never a row without parent: the root row is not a file, and this keeps it so.
constexpr char deleteFileRowId[] = "revert_delete_file_node";
constexpr char deleteFileRowSql[] = "DELETE FROM node WHERE nodeId=?1 AND parentNodeId IS NOT NULL;";

constexpr char revertTitle[] = "SyncDb::revertAllLocalDeletes";
constexpr char dbIdsTitle[] = "SyncDb::dbFileLocalNodeIds";
constexpr char fsIdsTitle[] = "SyncDb::fsFileLocalNodeIds";

// Local node ids are the decimal text of an inode number; anything else matches no item.
bool parseLocalNodeId(const std::string &text, uint64_t &value) {
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

} // namespace

// --- local-name encoding repair ---

bool SyncDb::reinstateEncodingOfLocalNames(const std::string &fromVersion) {
    // Only files written by versions below 3.6.7 are repaired. A file from "3.6.7" or "3.7.0", for
    // example, returns true at once and nothing is touched.
    if (!CommonUtility::isVersionLower(fromVersion, "3.6.7")) return true;
    LOG_DEBUG(_logger, "Upgrade < 3.6.7 Sync DB");

    Sync sync;
    // The sync's local folder path, used for the existence check and for the directory walk, comes
    // from the sync settings read here.
    if (!selectOwnSync(sync)) return false;

    bool exists = false;
    IoError ioError = IoError::Success;
    if (!IoHelper::checkIfPathExists(sync.localPath(), exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(_logger, "Error in IoHelper::checkIfPathExists" << formatIoError(sync.localPath(), ioError));
        return false;
    }
    // A sync folder that is gone is not an error. No name on disk can be read, so the upgrade ends
    // as a success.
    if (!exists) {
        LOG_INFO(_logger, "The synchronisation folder " << formatSyncPath(sync.localPath())
                                                        << " does not exist anymore. No Sync DB upgrade to do.");
        return true;
    }

    // Every nameDrive is rewritten in a single UPDATE before any local name is examined. A failure
    // here stops the whole upgrade.
    if (!normalizeRemoteNames()) return false;
    LOG_INFO(_logger, "Remote names in SyncDb normalized successfully.");

    // The key is the inode parsed from nodeIdLocal. The value is the row id and the stored local
    // name, kept only for rows whose local name has distinct NFC and NFD forms.
    std::unordered_map<uint64_t, NamedNode> candidates;
    if (!selectNamesWithDistinctEncodings(candidates)) return false;
    // If no stored local name has two distinct encodings, nothing on disk can differ from the DB
    // by encoding, so the directory walk is skipped.
    if (candidates.empty()) return true;

    IoHelper::DirectoryIterator dirIt;
    if (!IoHelper::getDirectoryIterator(sync.localPath(), true, ioError, dirIt, true) || ioError != IoError::Success) {
        LOG_WARN(_logger, "Error in DirectoryIterator: " << formatIoError(sync.localPath(), ioError));
        // A folder that vanished or cannot be opened ends the upgrade as a success with nothing
        // written. Any other iterator error fails it.
        return ioError == IoError::NoSuchFileOrDirectory || ioError == IoError::AccessDenied;
    }

    std::unordered_map<DbNodeId, SyncName> names;
    DirectoryEntry entry;
    bool endOfDirectory = false;
    // The loop stops quietly at the end, on a false return or on any I/O error. Names gathered up
    // to that point are still written at 106.
    while (dirIt.next(entry, endOfDirectory, ioError) && !endOfDirectory && ioError == IoError::Success) {
        NodeId nodeId;
        if (!IoHelper::getNodeId(entry.path(), nodeId)) {
            LOG_WARN(_logger, "Could not retrieve the node id of item with " << formatSyncPath(entry.path()));
            continue;
        }
        uint64_t inode = 0;
        // An id that is not decimal text cannot match any candidate key, so the item is skipped.
        if (!parseLocalNodeId(nodeId, inode)) continue;
        const auto candidate = candidates.find(inode);
        if (candidate == candidates.end()) continue;
        SyncName nameOnDisk = entry.path().filename().native();
        // The on-disk name is kept only when it differs byte-wise from nameLocal. For example, a
        // stored one-code-point "é" against an on-disk "e" plus combining accent is recorded under
        // that row's DbNodeId.
        if (nameOnDisk != candidate->second.nameLocal) names.emplace(candidate->second.dbNodeId, std::move(nameOnDisk));
    }
    LOG_INFO(_logger, "Node ids retrieved successfully from disk.");
    // An empty map returns true without preparing any statement.
    return updateNamesWithDistinctEncodings(names);
}

bool SyncDb::normalizeRemoteNames() {
    const std::scoped_lock lock(_mutex);
    // The revision is bumped before the bulk UPDATE, under the same lock.
    incrementRevision();
    // The SQL function used by normalizeRemoteNamesSql must be registered on this connection
    // before the statement can run.
    if (_sqliteDb->createNormalizeSyncNameFunction() != SQLITE_OK) return false;
    return execTemporary(normalizeRemoteNamesId, normalizeRemoteNamesSql);
}

bool SyncDb::selectNamesWithDistinctEncodings(std::unordered_map<uint64_t, NamedNode> &namedNodeMap) {
    const std::scoped_lock lock(_mutex);
    const char *id = selectNamesAndIdsId;
    // The statement is temporary. After this point it is freed at 146 on every path.
    if (!prepareTemporary(id, selectNamesAndIdsSql)) return false;

    bool ok = true;
    for (;;) {
        bool found = false;
        if (!queryNext(id, found)) {
            LOG_WARN(_logger, "Error getting query result: " << id);
            ok = false;
            break;
        }
        if (!found) break;

        const SyncName nameLocal = nameAt(*this, id, 1);
        SyncName nfc;
        SyncName nfd;
        if (!Utility::normalizedSyncName(nameLocal, nfc, UnicodeNormalization::NFC) ||
            !Utility::normalizedSyncName(nameLocal, nfd, UnicodeNormalization::NFD)) {
            LOG_DEBUG(_logger, "Error in Utility::normalizedSyncName: " << formatSyncName(nameLocal));
            ok = false;
            break;
        }
        // A name whose two forms are equal, such as plain ASCII, cannot be stored in another
        // encoding, so the row is not a candidate.
        if (nfc == nfd) continue;

        uint64_t inode = 0;
        // A row whose nodeIdLocal is NULL-like or not a decimal inode could never match the walk,
        // so it is dropped without failing.
        if (!parseLocalNodeId(textAt(*this, id, 3), inode)) continue;
        // emplace keeps the first row for an inode. Different texts can parse to the same value:
        // "007" and "7" both give 7, and only the first row read is kept.
        namedNodeMap.emplace(inode, NamedNode{int64At(*this, id, 0), nameLocal});
    }
    queryFree(id);
    return ok;
}

bool SyncDb::updateNamesWithDistinctEncodings(const std::unordered_map<DbNodeId, SyncName> &localNames) {
    const std::scoped_lock lock(_mutex);
    if (localNames.empty()) return true;
    const char *id = updateLocalNameId;
    if (!prepareTemporary(id, updateLocalNameSql)) return false;
    // All renames are written in one transaction. If begin fails, ok is false, the loop breaks on
    // its first pass and commit is skipped.
    Transaction transaction(*this);
    bool ok = transaction.begin();
    for (const auto &[dbNodeId, name] : localNames) {
        if (!ok) break;
        incrementRevision();
        int errId = 0;
        std::string error;
        if (!resetAndBind(id, {name, dbNodeId}) || !queryExec(id, errId, error)) {
            LOG_WARN(_logger, "Error running query: " << id);
            ok = false;
            break;
        }
        // The lock was released between the select and this update. A row deleted meanwhile
        // affects 0 rows, and that aborts the whole batch before commit.
        if (numRowsAffected() != 1) {
            LOG_WARN(_logger, "Node with DB id='" << dbNodeId << "' and " << formatSyncName(name) << " not found.");
            ok = false;
            break;
        }
    }
    ok = ok && transaction.commit();
    queryFree(id);
    return ok;
}

// --- revert of local deletes ---

bool SyncDb::revertAllLocalDeletes() {
    Sync sync;
    if (!selectOwnSync(sync)) return false;
    // Only syncs in VirtualFileMode::Win are reverted. Any other mode returns true with the DB
    // untouched.
    if (sync.virtualFileMode() != VirtualFileMode::Win) {
        LOG_INFO(_logger, "Sync is not in Win virtual file mode, skipping local delete revert");
        return true;
    }

    // The lambda logs the message, reports it to Sentry at Error level under revertTitle and
    // returns false, so callers can write return fail(...).
    const auto fail = [this](const std::string &message) {
        LOG_WARN(_logger, message);
        sentry::Handler::captureMessage(SentryLevel::Error, revertTitle, message);
        return false;
    };

    std::unordered_map<NodeId, DbNodeId> dbIds;
    if (!dbFileLocalNodeIds(dbIds)) return fail("Error getting local node ids from the DB, aborting local delete revert");
    // With no File rows carrying a local id, nothing can be missing from disk.
    if (dbIds.empty()) return true;

    NodeSet fsIds;
    // The walk fails on any unreadable item. Because of that, an incomplete set never reaches the
    // comparison below.
    if (!fsFileLocalNodeIds(sync.localPath(), fsIds)) {
        return fail("Error getting local node ids from the file system, aborting local delete revert");
    }

    std::vector<DbNodeId> removals;
    for (const auto &[localNodeId, dbNodeId] : dbIds) {
        // Matching is by exact text. A row with nodeIdLocal "42" matches a file with inode 42,
        // while "042" would never match the "42" built by std::to_string.
        if (fsIds.contains(localNodeId)) continue;
        LOG_INFO(_logger, "Node with local node id "
                                  << localNodeId
                                  << " is not present on the local file system anymore, it will be removed from the DB");
        removals.push_back(dbNodeId);
    }
    if (removals.empty()) return true;

    // All rows or none: a half-done revert would leave some local deletes to be propagated.
    const std::scoped_lock lock(_mutex);
    if (!prepareTemporary(deleteFileRowId, deleteFileRowSql)) return fail("Error preparing delete node request");
    Transaction transaction(*this);
    bool ok = transaction.begin();
    for (const DbNodeId dbNodeId : removals) {
        // After the first failed delete no further row is tried. ok stays false, so commit is
        // skipped.
        if (!ok) break;
        incrementRevision();
        int errId = 0;
        std::string error;
        // A row whose parentNodeId is NULL matches no row here. The delete still succeeds and the
        // row remains.
        if (!resetAndBind(deleteFileRowId, {dbNodeId}) || !queryExec(deleteFileRowId, errId, error)) {
            fail("Error deleting node by dbId: " + std::to_string(dbNodeId));
            ok = false;
        }
    }
    ok = ok && transaction.commit();
    queryFree(deleteFileRowId);
    // A failed batch returns before the Info summary, so Sentry sees only the Error events.
    if (!ok) return false;

    // The summary compares rows removed with File rows that have a local id. For example,
    // "removing 3 nodes overall 120 nodes".
    sentry::Handler::captureMessage(SentryLevel::Info, revertTitle,
                                    "Reverted local deletes by removing " + std::to_string(removals.size()) + " nodes  overall " +
                                            std::to_string(dbIds.size()) + " nodes with local node id in the DB");
    return true;
}

bool SyncDb::dbFileLocalNodeIds(std::unordered_map<NodeId, DbNodeId> &dbIds) {
    const std::scoped_lock lock(_mutex);
    // The map is cleared first so that it holds only the rows read by this call.
    dbIds.clear();
    const char *id = selectFileRowsId;
    if (!prepareTemporary(id, selectFileRowsSql)) {
        LOG_ERROR(_logger, "Error selecting all nodes");
        sentry::Handler::captureMessage(SentryLevel::Error, dbIdsTitle, "Error selecting all nodes");
        return false;
    }
    // Only File rows: a row of unknown type may be a folder, whose absence from the walk proves nothing.
    if (!resetAndBind(id, {toInt(NodeType::File)})) {
        queryFree(id);
        return false;
    }

    bool ok = true;
    for (;;) {
        bool found = false;
        if (!queryNext(id, found)) {
            LOG_ERROR(_logger, "Error selecting all nodes");
            sentry::Handler::captureMessage(SentryLevel::Error, dbIdsTitle, "Error selecting all nodes");
            ok = false;
            break;
        }
        if (!found) break;

        const DbNodeId dbNodeId = int64At(*this, id, 0);
        const auto localNodeId = optionalTextAt(*this, id, 1);
        // Rows with a NULL or empty nodeIdLocal never enter the map, so they can never be
        // scheduled for removal.
        if (!localNodeId || localNodeId->empty()) {
            const std::string message =
                    "Node with dbId " + std::to_string(dbNodeId) + " has no local node id, skipping it for local delete revert";
            LOG_WARN(_logger, message);
            sentry::Handler::captureMessage(SentryLevel::Warning, dbIdsTitle, message);
            continue;
        }
        // On a duplicate local id the first row read stays in the map. The later row is only
        // reported and is never removed.
        if (!dbIds.emplace(*localNodeId, dbNodeId).second) {
            const std::string message = "Duplicate local node id " + *localNodeId + " found for dbId " +
                                        std::to_string(dbNodeId) + ", skipping it for local delete revert";
            LOG_WARN(_logger, message);
            sentry::Handler::captureMessage(SentryLevel::Warning, dbIdsTitle, message);
        }
    }
    queryFree(id);
    return ok;
}

bool SyncDb::fsFileLocalNodeIds(const SyncPath &syncDirPath, NodeSet &fsIds) {
    fsIds.clear();
    // The log line carries the path, while the Sentry event carries only the fixed eventMessage
    // text.
    const auto fail = [this](const std::string &logMessage, const std::string &eventMessage) {
        LOG_WARN(_logger, logMessage);
        sentry::Handler::captureMessage(SentryLevel::Error, fsIdsTitle, eventMessage);
        return false;
    };

    try {
        IoError ioError = IoError::Success;
        IoHelper::DirectoryIterator dirIt;
        // Nothing may be passed over: an item left out of the walk would count as deleted.
        if (!IoHelper::getRecursiveDirectoryIterator(syncDirPath, ioError, dirIt, false) || ioError != IoError::Success) {
            return fail("Error in IoHelper::getDirectoryIterator: Local " + formatIoError(syncDirPath, ioError),
                        "Error in IoHelper::getRecursiveDirectoryIterator, aborting safely");
        }

        DirectoryEntry entry;
        for (;;) {
            bool endOfDirectory = false;
            // Any iteration error aborts the walk with false. The caller then abandons the revert
            // even though fsIds holds partial contents.
            if (!dirIt.next(entry, endOfDirectory, ioError) || ioError != IoError::Success) {
                return fail("Error in DirectoryIterator::next: " + formatIoError(syncDirPath, ioError),
                            "Error in DirectoryIterator::next, aborting safely");
            }
            // The normal end of the walk is the only path that returns true.
            if (endOfDirectory) return true;
            // An item there but unread (a link loop, a target behind a closed folder) proves nothing either way.
            if (entry.statusError() != IoError::Success) {
                return fail("Item that cannot be read: " + formatIoError(entry.path(), entry.statusError()),
                            "Item that cannot be read, aborting safely");
            }

            FileStat fileStat;
            // Each entry is stat'ed to get its type and inode. A failed stat aborts the walk, so
            // that file cannot be mistaken for a deleted one.
            if (!IoHelper::getFileStat(entry.path(), &fileStat, ioError) || ioError != IoError::Success) {
                return fail("Error in IoHelper::getFileStat: " + formatIoError(entry.path(), ioError),
                            "Error in IoHelper::getFileStat, aborting safely");
            }
            // Directories are left out because only File rows are compared.
            if (fileStat.nodeType == NodeType::Directory) continue;
            // The inode is stored as decimal text, matching the form of nodeIdLocal. For example,
            // inode 42 becomes "42".
            fsIds.insert(std::to_string(fileStat.inode));
        }
    } catch (const std::exception &e) {
        return fail(std::string("Exception caught in SyncDb::fsFileLocalNodeIds: ") + e.what(),
                    std::string("Exception caught in SyncDb::fsFileLocalNodeIds: ") + e.what());
    } catch (...) {
        return fail("Exception caught in SyncDb::fsFileLocalNodeIds", "Unknown exception caught in SyncDb::fsFileLocalNodeIds");
    }
}

} // namespace ZYN
