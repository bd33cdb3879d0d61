/*
 * Keeps the editable tree of items for one replica side, stored as Nodes in a CowMap keyed by id,
 * with each node's children keyed by normalized name. Writes go through writableNode and
 * insertNode with _editToken, so chunks shared with copies are cloned before they change. Each
 * change takes a revision from the shared revision handler and goes into a change history. That
 * history is dropped during a rebuild and replaced when it grows too long. updateItem calls
 * removeItem while already holding _mutex, so that mutex must allow re-entry.
 */
#include "livesnapshot.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/requests/parameterscache.h"

#include <algorithm>
#include <vector>

namespace ZYN {

namespace {
const NodeId &rootIdOfSide(ReplicaSide side, const DbNode &rootNode) {
    return side == ReplicaSide::Local ? rootNode.nodeIdLocal().value() : rootNode.nodeIdRemote().value();
}
} // namespace

// The history starts at the current revision, so the root's stamp is its first entry.
LiveSnapshot::LiveSnapshot(ReplicaSide side, const DbNode &rootNode) :
    Snapshot(side, rootIdOfSide(side, rootNode)), _revisionHandler(std::make_shared<SnapshotRevisionHandler>()) {
    const std::scoped_lock lock(_mutex);
    restartChangeHistory();
    stamp(*insertNode(rootFolderId()));
}

LiveSnapshot::~LiveSnapshot() = default;

// Starts a rebuild. While building, recordChange records nothing, and the snapshot stays invalid
// until setValid(true). The root is inserted again with a fresh stamp.
void LiveSnapshot::init() {
    const std::scoped_lock lock(_mutex);
    setUpdated(true);
    _items.clear();
    // What changed before the rebuild can no longer be told item by item, and while it is rebuilt every item is
    // new: no history until the snapshot is valid again, and copies taken meanwhile answer "unknown".
    _changeHistory.reset();
    _building = true;
    stamp(*insertNode(rootFolderId()));
    _isValid = false;
}

bool LiveSnapshot::isValid() const {
    const std::scoped_lock lock(_mutex);
    return _isValid;
}

// Only a true value ends the build. The next change then starts a new history.
void LiveSnapshot::setValid(bool valid) {
    const std::scoped_lock lock(_mutex);
    _isValid = valid;
    if (valid) _building = false;
}

void LiveSnapshot::setNameClashArbiter(SnapshotNameClashArbiter *arbiter) {
    const std::scoped_lock lock(_mutex);
    _nameClashArbiter = arbiter;
}

// Inserts, moves or renames an item. It returns false when the tree rules fail or a clashing item
// cannot be removed. It returns true without change when the arbiter keeps the existing item. For
// example, moving X from P1 to P2 detaches X's name from P1, copies the new fields and adds the
// name under P2.
bool LiveSnapshot::updateItem(const SnapshotItem &newItem) {
    const std::scoped_lock lock(_mutex);
    const NodeId &id = newItem.id();
    const bool isRoot = id == rootFolderId();
    bool known = node(id) != nullptr;
    if (!keepsTreeSound(newItem, known)) return false;
    // The root never changes place. For another item, one look-up of its parent serves the name clash test
    // and the index update.
    Node *parent = isRoot ? nullptr : writableNode(newItem.parentId());
    if (parent) {
        bool refused = false;
        bool removed = false;
        if (!solveNameClash(*parent, newItem, refused, removed)) return false;
        if (refused) return true;
        if (removed) known = node(id) != nullptr;
    }

    Node *target = known ? writableNode(id) : insertNode(id);
    // A rename within the same parent does not attach, so only its name entry is replaced, and
    // only a non-orphan marks the snapshot updated.
    const bool attach = !known || (!isRoot && target->item.parentId() != newItem.parentId());
    if (known && !isRoot) detachFromParent(*target);
    target->item.copyExceptChildren(newItem);
    // Version 0 means the item carries no stamp yet, so it gets a new revision. Otherwise its
    // version is kept and the change is recorded under the current revision.
    if (newItem.lastChangedSnapshotVersion() == 0) {
        stamp(*target);
    } else {
        recordChange(_revisionHandler->revision(), id);
    }
    if (!isRoot) {
        // An unknown parent is created as a node holding only its id, so the child is not left
        // without a parent entry.
        if (!parent && attach) parent = insertMissingParent(newItem.parentId());
        if (parent) parent->children.insertOrAssign(newItem.normalizedName(), id, _editToken);
    }
    if (attach) {
        setUpdated(true);
    } else {
        markUpdated(id);
    }
    if (ParametersCache::isExtendedLogEnabled()) {
        LOG_DEBUG(Log::mainLogger(),
                  "Item: " << formatSyncName(newItem.name()) << " (" << id << ") updated at:" << newItem.lastModified());
    }
    return true;
}

// Refuses an empty parent id, an item that is its own parent, and a move of a known item below its
// own descendant. For example, moving A under A/B/C would create a cycle.
bool LiveSnapshot::keepsTreeSound(const SnapshotItem &newItem, bool known) const {
    const NodeId &id = newItem.id();
    const NodeId &newParentId = newItem.parentId();
    if (newParentId.empty()) {
        LOG_WARN(Log::mainLogger(), "Parent ID is empty for item " << id);
        return false;
    }
    if (newParentId == id) {
        LOG_WARN(Log::mainLogger(), "Parent ID equals item ID " << id);
        return false;
    }
    // The parent chains must stay free of cycles: every upward walk relies on it.
    if (known && id != rootFolderId() && isAncestor(newParentId, id)) {
        LOG_WARN(Log::mainLogger(), "Item " << id << " cannot move below its own descendant " << newParentId);
        return false;
    }
    return true;
}

Snapshot::Node *LiveSnapshot::insertMissingParent(const NodeId &parentId) {
    LOG_DEBUG(Log::mainLogger(), "Parent " << parentId << " does not exist yet, creating it");
    Node *parent = insertNode(parentId);
    stamp(*parent);
    return parent;
}

// Handles another item already holding the new item's normalized name under the same parent. If
// the arbiter keeps the existing item, it sets refused. Otherwise it removes the existing item and
// its subtree and sets removed. A name entry whose node is gone is ignored.
bool LiveSnapshot::solveNameClash(const Node &parent, const SnapshotItem &newItem, bool &refused, bool &removed) {
    refused = false;
    removed = false;
    const NodeId *clashing = parent.children.find(newItem.normalizedName());
    if (!clashing || *clashing == newItem.id()) return true;
    const NodeId existingId = *clashing;
    const Node *existing = node(existingId);
    if (!existing) return true;
    if (_nameClashArbiter && _nameClashArbiter->keepExisting(existing->item, newItem)) {
        LOG_WARN(Log::mainLogger(), "Item: " << formatSyncName(newItem.name()) << " (" << newItem.id() << ") clashes with item "
                                             << existingId << " in parent: " << newItem.parentId()
                                             << ". Keeping the existing one.");
        refused = true;
        return true;
    }
    LOG_DEBUG(Log::mainLogger(), "Item: " << formatSyncName(newItem.name()) << " (" << newItem.id()
                                          << ") already exists in parent: " << newItem.parentId()
                                          << " with a different id. Removing it and adding the new one.");
    removed = true;
    return removeItem(existingId);
}

// An unknown id counts as removed. The item and every descendant share one new revision, each
// recorded under it. Descendants are walked with a stack, erased as they are reached, and the
// item's own name entry is then taken from its parent.
bool LiveSnapshot::removeItem(const NodeId &id) {
    const std::scoped_lock lock(_mutex);
    // Writable: its chunk is then this snapshot's and keeps the node in place while other items are erased.
    Node *found = writableNode(id);
    if (!found) return true;
    markUpdated(id);
    // No item is left to carry a stamp: the revision and the change record tell the change computation that this side moved.
    const uint64_t revision = _revisionHandler->nextRevision();
    recordChange(revision, id);
    std::vector<NodeId> pending;
    found->children.forEach([&pending](const SyncName &, const NodeId &childId) { pending.push_back(childId); });
    while (!pending.empty()) {
        const NodeId current = std::move(pending.back());
        pending.pop_back();
        const auto descendant = node(current);
        // Skips children already erased, and the item itself if it turns up again below.
        if (!descendant || current == id) continue;
        descendant->children.forEach([&pending](const SyncName &, const NodeId &childId) { pending.push_back(childId); });
        recordChange(revision, current);
        (void)_items.erase(current, _editToken); // present: just found
    }
    detachFromParent(*found);
    (void)_items.erase(id, _editToken); // present: just found
    if (ParametersCache::isExtendedLogEnabled()) {
        LOG_DEBUG(Log::mainLogger(), "Item " << id << " removed from " << toStringWithCode(side()) << " snapshot.");
    }
    return true;
}

// The caller's pointer is released before removal. It is null afterwards, and false is returned
// only when it was null on entry.
bool LiveSnapshot::removeItem(std::shared_ptr<const SnapshotItem> &item) {
    if (!item) return false;
    const NodeId id = item->id();
    item.reset();
    return removeItem(id);
}

bool LiveSnapshot::setCreatedAt(const NodeId &id, SyncTime createdAt) {
    return changeItem(id, [createdAt](SnapshotItem &item) {
        item.setCreatedAt(createdAt);
        return true;
    });
}

bool LiveSnapshot::setLastModified(const NodeId &id, SyncTime lastModified) {
    return changeItem(id, [lastModified](SnapshotItem &item) {
        item.setLastModified(lastModified);
        return true;
    });
}

// Fails when another item under the same parent already holds the new normalized name. Otherwise
// the old name entry is dropped and the item is registered again under the new one. The root has
// no parent entry to update.
bool LiveSnapshot::setName(const NodeId &id, const SyncName &name) {
    const std::scoped_lock lock(_mutex);
    const auto found = node(id);
    if (!found) return false;
    SnapshotItem renamed(found->item);
    renamed.setName(name);
    if (id != rootFolderId()) {
        const auto parent = node(renamed.parentId());
        const NodeId *holder = parent ? parent->children.find(renamed.normalizedName()) : nullptr;
        if (holder && *holder != id) {
            LOG_WARN(Log::mainLogger(), "Item " << id << " cannot take the name " << formatSyncName(name) << " held by item "
                                                << *holder << " in parent: " << renamed.parentId());
            return false;
        }
    }
    return changeItem(id, [this, &name, &renamed](SnapshotItem &item) {
        if (item.id() != rootFolderId()) detachFromParent(*node(item.id()));
        item.setName(name);
        if (item.id() == rootFolderId()) return true;
        if (Node *parent = writableNode(renamed.parentId())) {
            parent->children.insertOrAssign(renamed.normalizedName(), item.id(), _editToken);
        }
        return true;
    });
}

bool LiveSnapshot::setContentChecksum(const NodeId &id, const std::string &checksum) {
    return changeItem(id, [&checksum](SnapshotItem &item) {
        item.setContentChecksum(checksum);
        return true;
    });
}

bool LiveSnapshot::clearContentChecksum(const NodeId &id) {
    return setContentChecksum(id, std::string());
}

bool LiveSnapshot::path(const NodeId &id, SyncPath &path, bool &ignore) const noexcept {
    return walkPath(id, path, ignore, false);
}

uint64_t LiveSnapshot::revision() const {
    return _revisionHandler->revision();
}

// Applies change to the stored item. It returns false when the id is unknown or change declines. A
// successful change gets a new stamp and marks the snapshot updated.
template<class Change>
bool LiveSnapshot::changeItem(const NodeId &id, Change &&change) {
    const std::scoped_lock lock(_mutex);
    Node *found = writableNode(id);
    if (!found) return false;
    if (!change(found->item)) return false;
    // The change may have cloned nodes: look the item up again.
    stamp(*writableNode(id));
    markUpdated(id);
    return true;
}

Snapshot::Node *LiveSnapshot::writableNode(const NodeId &id) {
    return _items.findForWrite(id, _editToken);
}

Snapshot::Node *LiveSnapshot::insertNode(const NodeId &id) {
    Node created;
    created.item.setId(id);
    return &_items.insertOrAssign(id, std::move(created), _editToken);
}

void LiveSnapshot::stamp(Node &node) {
    const uint64_t revision = _revisionHandler->nextRevision();
    node.item.setLastChangedSnapshotVersion(revision);
    recordChange(revision, node.item.id());
}

// Records the id under the revision. Nothing is recorded while building. The first change after a
// rebuild starts a history at revision - 1. Once the history holds max(minChangeHistoryCap, 4 ×
// item count) entries, a new one replaces it. For example, with 100 items and a smaller cap, that
// happens at 400 entries.
void LiveSnapshot::recordChange(uint64_t revision, const NodeId &id) {
    if (_building) return;
    // The first change after a rebuild: what changed after the revision before it is told from here on.
    if (!_changeHistory) _changeHistory = std::make_shared<SnapshotChangeHistory>(revision - 1);
    if (_changeHistory->size() >= std::max(minChangeHistoryCap, 4 * _items.size())) {
        // Entries of this very revision may stay behind in the old history: the new one cannot answer for
        // the revision before it then.
        const uint64_t start = _changeHistory->lastRevision() == revision ? revision : revision - 1;
        _changeHistory = std::make_shared<SnapshotChangeHistory>(start);
    }
    _changeHistory->record(revision, id);
}

void LiveSnapshot::restartChangeHistory() {
    _changeHistory = std::make_shared<SnapshotChangeHistory>(_revisionHandler->revision());
}

// Zero while no history exists, as during a rebuild.
std::size_t LiveSnapshot::changeHistoryLength() const {
    const std::scoped_lock lock(_mutex);
    return _changeHistory ? _changeHistory->end() : 0;
}

// Changes to orphan items do not mark the snapshot updated.
void LiveSnapshot::markUpdated(const NodeId &id) {
    if (!isOrphan(id)) setUpdated(true);
}

// Drops the parent's entry only when it still names this child, so a name since taken by another
// item stays.
void LiveSnapshot::detachFromParent(const Node &child) {
    const auto parent = node(child.item.parentId());
    if (!parent) return;
    const NodeId *held = parent->children.find(child.item.normalizedName());
    if (!held || *held != child.item.id()) return;
    (void)writableNode(child.item.parentId())->children.erase(child.item.normalizedName(), _editToken);
}

} // namespace ZYN
