/*
 * Holds two node-table maintenance operations under the database mutex. One deletes rows through
 * deleteNode3, bound to the root row's id. The other collects the rows from one of two
 * renamed-node queries into DbNode objects.
 */
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

using namespace syncdbcolumns;

bool SyncDb::deleteNodesWithNullParentNodeId() {
    const std::scoped_lock lock(_mutex);
    // The revision is bumped before the root check, so a refused call also counts as a change.
    incrementRevision();
    if (_rootNode.nodeId() == 0) {
        // Without a known root row every row without parent could be the root.
        LOG_WARN(_logger, "Root node not initialized, orphan nodes not deleted");
        return false;
    }
    const char *id = SyncDbQuery::deleteNode3;
    // The known root's database id is the only parameter bound to the delete query.
    if (!resetAndBind(*this, _logger, id, {_rootNode.nodeId()})) return false;
    return execWrite(id);
}

bool SyncDb::selectAllRenamedNodes(std::vector<DbNode> &dbNodeList, bool onlyColon) {
    const std::scoped_lock lock(_mutex);
    // The list holds only this call's rows; if iteration fails partway, the rows already added
    // remain.
    dbNodeList.clear();
    // onlyColon selects between the two renamed-node queries.
    const char *id = onlyColon ? SyncDbQuery::selectNode11 : SyncDbQuery::selectNode12;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    const bool ok = forEachRow(id, [&] {
        // The arguments follow result positions 0 to 13 in the order of DbNode's constructor;
        // position 13 is true for any non-zero value.
        dbNodeList.emplace_back(int64At(*this, id, 0), optionalInt64At(*this, id, 1), nameAt(*this, id, 2),
                                nameAt(*this, id, 3), optionalTextAt(*this, id, 4), optionalTextAt(*this, id, 5),
                                optionalInt64At(*this, id, 6), optionalInt64At(*this, id, 7), optionalInt64At(*this, id, 8),
                                static_cast<NodeType>(intAt(*this, id, 9)), int64At(*this, id, 10),
                                optionalTextAt(*this, id, 11), static_cast<SyncFileStatus>(intAt(*this, id, 12)),
                                intAt(*this, id, 13) != 0);
    });
    if (!ok) return false;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

} // namespace ZYN
