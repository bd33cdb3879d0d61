// The delete guard: whether a delete would take an item kept out of the sync, and the rows of rescued items.
#include "executorworker.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <unordered_set>

namespace ZYN {

// An item kept out of the sync (a name twin the observer set aside, with an edit maybe), and what lies in it, is not the
// other side's to delete: neither it nor a folder holding it goes while it is there. Judged by identity first: a folder
// renamed since it was set aside still holds what its row holds, and an item that moved away since is not held.
bool ExecutorWorker::touchesItemOutOfSync(const Node &node, const SyncPath &relativeLocalPath) const {
    const ReplicaSide side = node.side();
    NodeSet outOfSync = _executorHost->idsOutOfSync(side);
    if (side == ReplicaSide::Remote) {
        // The remote item of a local item kept out waits with it: its local changes were never looked at.
        for (const NodeId &localId : _executorHost->idsOutOfSync(ReplicaSide::Local)) {
            DbNode row;
            bool found = false;
            if (syncDb()->node(ReplicaSide::Local, localId, row, found) && found && row.nodeIdRemote())
                outOfSync.insert(*row.nodeIdRemote());
        }
    }
    if (!outOfSync.empty()) {
        if (isOrLiesInItemOutOfSync(node, outOfSync)) return true;
        if (side == ReplicaSide::Remote
                    ? holdsRemoteItemOutOfSync(node, outOfSync)
                    : node.type() == NodeType::Directory && holdsLocalItemOutOfSync(relativeLocalPath, outOfSync))
            return true;
    }
    return pathHoldsItemOutOfSync(node);
}

bool ExecutorWorker::isOrLiesInItemOutOfSync(const Node &node, const NodeSet &outOfSync) const {
    if (!node.id()) return false;
    if (outOfSync.contains(*node.id())) return true;
    const auto tree = updateTree(node.side());
    // Bounded by the tree's size: a parent chain cannot be longer.
    NodePtr parent = node.parentNode();
    for (size_t steps = 0; parent && steps <= tree->nodes().size(); ++steps, parent = parent->parentNode()) {
        if (parent->id() && outOfSync.contains(*parent->id())) return true;
    }
    // The rows above the item: where the database records it, whatever the tree now shows.
    std::unordered_set<NodeId> seen{*node.id()};
    NodeId current = *node.id();
    for (;;) {
        NodeId parentId;
        bool found = false;
        if (!syncDb()->parent(node.side(), current, parentId, found)) return true; // unreadable: keep the item
        if (!found || parentId.empty() || !seen.insert(parentId).second) return false;
        if (outOfSync.contains(parentId)) return true;
        current = parentId;
    }
}

bool ExecutorWorker::holdsRemoteItemOutOfSync(const Node &node, const NodeSet &outOfSync) const {
    std::vector<const Node *> pending{&node};
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        const Node *current = pending.back();
        pending.pop_back();
        if (!seen.insert(current).second) continue;
        if (current != &node && current->id() && outOfSync.contains(*current->id())) return true;
        for (const auto &[childId, child] : current->children()) pending.push_back(child.get());
    }
    if (!node.id()) return false;
    // The rows below the item: an item set aside is recorded where it was, and the tree may not show it there.
    for (const NodeId &id : outOfSync) {
        bool isAncestor = false;
        bool found = false;
        if (!syncDb()->ancestor(node.side(), *node.id(), id, isAncestor, found)) return true; // unreadable: keep it
        if (found && isAncestor) return true;
    }
    return false;
}

bool ExecutorWorker::holdsLocalItemOutOfSync(const SyncPath &relativeLocalPath, const NodeSet &outOfSync) const {
    // The disk tells what the delete would take: an item recorded below may have left, the rescue may have taken it.
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator walk(absoluteLocalPath(relativeLocalPath), true, ioError, false);
    if (ioError == IoError::NoSuchFileOrDirectory) return false;
    if (ioError != IoError::Success) return true; // unreadable: keep the folder
    DirectoryEntry entry;
    bool end = false;
    while (walk.next(entry, end, ioError) && !end) {
        NodeId id;
        if (!IoHelper::getNodeId(entry.path(), id)) return true;
        if (outOfSync.contains(id)) return true;
    }
    return ioError != IoError::Success;
}

bool ExecutorWorker::pathHoldsItemOutOfSync(const Node &node) const {
    const ReplicaSide side = node.side();
    for (const auto &[id, path] : _executorHost->itemsOutOfSyncOnPath(node.getPath(), side)) {
        if (side == ReplicaSide::Remote) {
            // A known item is judged by identity above: its path then may name another item now.
            DbNodeId dbId = 0;
            bool known = false;
            if (!id.empty() && (updateTree(side)->exists(id) || (syncDb()->dbId(side, id, dbId, known) && known))) continue;
            return true;
        }
        // Locally the disk tells whether the item still stands there (any item, for an entry without an id).
        bool exists = true;
        NodeId occupant;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExistsWithSameNodeId(absoluteLocalPath(path), id, exists, occupant, ioError) ||
            (ioError != IoError::Success && ioError != IoError::NoSuchFileOrDirectory) || exists ||
            (id.empty() && !occupant.empty())) {
            return true;
        }
    }
    return false;
}

ExitInfo ExecutorWorker::listItemsWhoseRemoteIsOutOfSync(const SyncPath &relativeFolder,
                                                         std::vector<std::pair<SyncPath, DbNodeId>> &items) const {
    items.clear();
    const NodeSet remoteOutOfSync = _executorHost->idsOutOfSync(ReplicaSide::Remote);
    if (remoteOutOfSync.empty()) return ExitInfo(ExitCode::Ok);
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator walk(absoluteLocalPath(relativeFolder), true, ioError, false);
    if (ioError == IoError::NoSuchFileOrDirectory) return ExitInfo(ExitCode::Ok);
    if (ioError != IoError::Success) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    DirectoryEntry entry;
    bool end = false;
    while (walk.next(entry, end, ioError) && !end) {
        NodeId id;
        DbNode row;
        bool known = false;
        if (!IoHelper::getNodeId(entry.path(), id)) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        if (!syncDb()->node(ReplicaSide::Local, id, row, known)) return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
        if (!known || !row.nodeIdRemote() || !remoteOutOfSync.contains(*row.nodeIdRemote())) continue;
        items.emplace_back(entry.path(), row.nodeId());
        walk.disableRecursionPending(); // it goes whole
    }
    if (ioError != IoError::Success) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::forgetRowsOfRescuedItems(const std::vector<std::pair<SyncPath, DbNodeId>> &items) {
    for (const auto &[path, dbId] : items) {
        DbNode row;
        bool found = false;
        if (!syncDb()->node(dbId, row, found)) return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
        if (!found || !row.nodeIdLocal()) continue; // gone with a row above it
        bool exists = false;
        NodeId occupant;
        IoError ioError = IoError::Success;
        if (!IoHelper::checkIfPathExistsWithSameNodeId(path, *row.nodeIdLocal(), exists, occupant, ioError) ||
            (ioError != IoError::Success && ioError != IoError::NoSuchFileOrDirectory) || exists) {
            continue; // not rescued: it keeps its row
        }
        // The row may lie above the deleted folder's (a hierarchy flip), so the folder's delete would not take it.
        // Rows below go with it (the parent key cascades).
        LOGW_SYNCPAL_DEBUG(_logger, "Forgetting the row of rescued item " << formatSyncPath(path));
        if (!syncDb()->deleteNode(dbId, found)) return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ExecutorWorker::forgetRescuedItem(const SyncOpPtr &op) {
    const auto local = localNodeOf(op);
    if (!local) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    if (!local->idb()) return ExitInfo(ExitCode::Ok); // a new item: no row, and the next pass meets it where it went
    const auto remote = correspondingNodeDirect(local); // through the row: found before it goes
    bool found = false;
    if (!syncDb()->deleteNode(*local->idb(), found)) return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    LOGW_SYNCPAL_DEBUG(_logger, "Forgetting the row of rescued item " << formatSyncPath(op->originPath()));
    if (remote && remote->parentNode() && !updateTree(ReplicaSide::Remote)->deleteNode(remote)) {
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    if (local->parentNode() && !updateTree(ReplicaSide::Local)->deleteNode(local)) {
        return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
