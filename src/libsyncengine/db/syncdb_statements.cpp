// SyncDb: statement helpers shared by the operations (stepping, row reads, temporary statements).

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"
#include "libsyncengine/db/syncdbsides.h"

#include "libcommonserver/log/log.h"

#include <string>
#include <string_view>

namespace ZYN {

using namespace syncdbcolumns;
using syncdbsides::sideIdKey;

// Only Local and Remote are accepted. Any other side logs the operation name and returns false.
bool SyncDb::isKnownSide(ReplicaSide side, const char *operation) const {
    if (side == ReplicaSide::Local || side == ReplicaSide::Remote) return true;
    LOG_WARN(_logger, "Call to SyncDb::" << operation << " with side=='ReplicaSide::Unknown'");
    return false;
}

// Returns true, with found set to false, only for an empty id, telling the caller to stop with
// nothing found. A non-empty id returns false and leaves found untouched.
bool SyncDb::isEmptySideId(const NodeId &nodeId, bool &found) {
    if (!nodeId.empty()) return false;
    found = false;
    return true;
}

// --- reads ---

bool SyncDb::stepSideIdRow(ReplicaSide side, const NodeId &nodeId, const char *&queryId, bool &found) {
    // The lookup statement is chosen by side. On success queryId names the statement, which stays
    // positioned on the row when found is true.
    queryId = side == ReplicaSide::Local ? SyncDbQuery::selectNodeByLocalId : SyncDbQuery::selectNodeByRemoteId;
    if (!resetAndBind(queryId, {nodeId})) return false;
    if (!queryNext(queryId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << queryId << sideIdKey(side) << nodeId);
        return false;
    }
    return true;
}

bool SyncDb::readSideIdRow(ReplicaSide side, const NodeId &nodeId, bool &found,
                           const std::function<void(const char *queryId)> &read) {
    const std::scoped_lock lock(_mutex);
    const char *id = nullptr;
    if (!stepSideIdRow(side, nodeId, id, found)) return false;
    if (!found) return true;
    // read runs while the statement is still on the row and the mutex is held. The bindings are
    // cleared only after it returns.
    read(id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

bool SyncDb::readDbIdRow(const char *queryId, DbNodeId dbNodeId, const char *keyName, bool &found,
                         const std::function<void(const char *queryId)> &read) {
    const std::scoped_lock lock(_mutex);
    if (!resetAndBind(queryId, {dbNodeId})) return false;
    if (!queryNext(queryId, found)) {
        LOG_WARN(_logger, "Error getting query result: " << queryId << " - " << keyName << "=" << dbNodeId);
        return false;
    }
    if (!found) return true;
    read(queryId);
    LOG_IF_FAIL(queryResetAndClearBindings(queryId));
    return true;
}

// This takes no lock, so the caller holds _mutex. The statement is reset first because an earlier
// use may have left it mid-result.
bool SyncDb::rootRow(NodeLinks &root, bool &found) {
    const char *id = SyncDbQuery::selectRootLinks;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!queryNext(id, found)) {
        LOG_WARN(_logger, "Error getting query result: " << id);
        return false;
    }
    if (!found) return true;
    // Only the first row without parent is the root; a sound table has no other.
    root = readNodeLinks(*this, id);
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

// onRow runs once per row until the result is exhausted. On an exception the statement is reset
// before rethrowing; on a normal end the caller resets it.
bool SyncDb::forEachRow(const char *queryId, const std::function<void()> &onRow, const std::string &context) {
    try {
        for (;;) {
            bool hasRow = false;
            if (!queryNext(queryId, hasRow)) {
                LOG_WARN(_logger, "Error getting query result: " << queryId << context);
                return false;
            }
            if (!hasRow) return true;
            onRow();
        }
    } catch (...) {
        LOG_IF_FAIL(queryResetAndClearBindings(queryId));
        throw;
    }
}

// --- statements outside the set prepared at opening ---

bool SyncDb::prepareTemporary(const char *queryId, const char *sql) {
    // Freeing any statement left under the same id lets repeated calls reuse the id without
    // clashing.
    queryFree(queryId);
    if (!queryCreate(queryId)) {
        LOG_WARN(_logger, "Unable to create query " << queryId);
        return false;
    }
    int errId = 0;
    std::string error;
    if (!queryPrepare(queryId, sql, false, errId, error)) {
        queryFree(queryId);
        LOG_WARN(_logger, "SQL Error - " << queryId << " - " << error);
        return false;
    }
    return true;
}

bool SyncDb::execTemporary(const char *queryId, const char *sql) {
    const std::scoped_lock lock(_mutex);
    if (!prepareTemporary(queryId, sql)) return false;
    int errId = 0;
    std::string error;
    bool ok = false;
    if (std::string_view(sql).starts_with("PRAGMA")) {
        // The layer runs pragmas as reads: stepped, not executed.
        bool found = false;
        ok = queryNext(queryId, found);
    } else {
        ok = queryExec(queryId, errId, error);
    }
    queryFree(queryId);
    if (!ok) LOG_WARN(_logger, "SQL Error - " << queryId << " - " << error);
    return ok;
}

} // namespace ZYN
