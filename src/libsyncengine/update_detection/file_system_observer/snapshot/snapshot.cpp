/*
 * Holds the read side of snapshots and the change history behind them. Each history call takes the
 * history's own mutex; each Snapshot call takes the recursive snapshot mutex for its whole
 * duration, so one query may call another (exists calls isOrphan), and a history call made under
 * it nests the history's lock inside. Copying shares the item map and the history with the source
 * and gives the source a fresh edit token, so that neither changes shared chunks in place;
 * findItem renews the token for the same reason. Walks up a parent chain stop after as many steps
 * as there are items, so a cycle ends instead of looping.
 */
#include "snapshot.h"

#include "libcommonserver/log/log.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace ZYN {

// ---- change history ----

void SnapshotChangeHistory::record(uint64_t revision, const NodeId &id) {
    const std::scoped_lock lock(_mutex);
    // Appended at the back without a check: idsSince binary-searches the entries, so the order of
    // revisions must hold for its answers to be complete.
    _entries.emplace_back(revision, id);
}

std::size_t SnapshotChangeHistory::size() const {
    const std::scoped_lock lock(_mutex);
    return _entries.size();
}

uint64_t SnapshotChangeHistory::lastRevision() const {
    const std::scoped_lock lock(_mutex);
    return _entries.empty() ? _startRevision : _entries.back().first;
}

std::size_t SnapshotChangeHistory::end() const {
    const std::scoped_lock lock(_mutex);
    // Example: 10 entries recorded and 4 forgotten leave 6 held, and end is 10; a copy made at
    // that point keeps length 10 and still means the same six entries.
    return _forgotten + _entries.size();
}

bool SnapshotChangeHistory::idsSince(uint64_t revision, std::size_t length, NodeSet &ids) const {
    const std::scoped_lock lock(_mutex);
    // A revision before the start asks about changes the history never held or has forgotten:
    // false tells the caller to look at every item.
    if (revision < _startRevision) return false;
    // Entries before the first one held are all at or below the start revision: none of them is asked for.
    const std::size_t held = length > _forgotten ? std::min(length - _forgotten, _entries.size()) : 0;
    const auto end = _entries.begin() + static_cast<std::ptrdiff_t>(held);
    // upper_bound finds the first held entry with a revision above the one asked: with revisions
    // 5, 7, 7, 9 and a question since 7, only the entry at 9 is added. Entries at or past `length`
    // were recorded after the asking copy was made and stay out.
    auto it = std::upper_bound(_entries.begin(), end, revision,
                               [](uint64_t value, const std::pair<uint64_t, NodeId> &entry) { return value < entry.first; });
    for (; it != end; ++it) ids.insert(it->second);
    return true;
}

void SnapshotChangeHistory::forgetUpTo(uint64_t revision) {
    const std::scoped_lock lock(_mutex);
    // Forgetting up to the start revision or an earlier one changes nothing, so the start never
    // moves back.
    if (revision <= _startRevision) return;
    while (!_entries.empty() && _entries.front().first <= revision) {
        _entries.pop_front();
        ++_forgotten;
    }
    // Raised even where no entry was dropped, so idsSince answers false for any revision below it
    // from now on.
    _startRevision = revision;
    // An emptied deque is asked to give back its memory, which keeps an idle history small.
    if (_entries.empty()) _entries.shrink_to_fit();
}

// ---- snapshot ----

Snapshot::Snapshot(ReplicaSide side, const NodeId &rootFolderId) :
    _editToken(newEditToken()), _side(side), _rootFolderId(rootFolderId) {}

Snapshot::Snapshot(const Snapshot &other) : _editToken(newEditToken()) {
    // scoped_lock takes both mutexes together with deadlock avoidance, so two threads copying in
    // opposite directions cannot block each other.
    const std::scoped_lock lock(_mutex, other._mutex);
    _side = other._side;
    _rootFolderId = other._rootFolderId;
    // Read through the virtual methods, so a live source gives its counter and its current history
    // position rather than the stored fields.
    _revision = other.revision();
    // The map is copied by sharing its chunks; the path cache is not copied and starts empty.
    _items = other._items;
    _changeHistory = other._changeHistory;
    _changeHistoryLength = other.changeHistoryLength();
    // From now on neither side may change the shared parts in place.
    other._editToken = newEditToken();
}

Snapshot::~Snapshot() = default;

const Snapshot::Node *Snapshot::node(const NodeId &id) const {
    // No lock here: callers hold _mutex, which every public query takes before calling it.
    return _items.find(id);
}

template<class Get, class Value>
Value Snapshot::readItem(const NodeId &id, Get get, Value absent) const {
    // One lock per query, so each value is read from one consistent item; an absent id returns the
    // caller's default.
    const std::scoped_lock lock(_mutex);
    const Node *found = node(id);
    return found ? get(found->item) : absent;
}

NodeId Snapshot::parentId(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.parentId(); }, NodeId());
}

SyncName Snapshot::name(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.name(); }, SyncName());
}

SyncTime Snapshot::createdAt(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.createdAt(); }, SyncTime(0));
}

SyncTime Snapshot::lastModified(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.lastModified(); }, SyncTime(0));
}

NodeType Snapshot::type(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.type(); }, NodeType::Unknown);
}

int64_t Snapshot::size(const NodeId &id) const {
    const std::scoped_lock lock(_mutex);
    const Node *top = node(id);
    if (!top) return 0;
    // A leaf, or a directory without children, gives its own size; a directory with children gives
    // the sum of the leaves below it, its own size and those of inner folders left out. Example:
    // folder A holding file b of 3 and folder C holding file d of 4 gives 7.
    if (top->children.empty()) return top->item.size();
    int64_t total = 0;
    std::vector<const Node *> pending{top};
    while (!pending.empty()) {
        const Node *current = pending.back();
        pending.pop_back();
        current->children.forEach([&](const SyncName &, const NodeId &childId) {
            const Node *child = node(childId);
            // A child named in the index but missing from the map adds nothing.
            if (!child) return;
            if (child->children.empty()) {
                total += child->item.size();
            } else {
                pending.push_back(child);
            }
        });
    }
    return total;
}

bool Snapshot::isLink(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.isLink(); }, false);
}

std::string Snapshot::contentChecksum(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.contentChecksum(); }, std::string());
}

bool Snapshot::canWrite(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.canWrite(); }, true);
}

bool Snapshot::canShare(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.canShare(); }, true);
}

uint64_t Snapshot::lastChangedSnapshotVersion(const NodeId &id) const {
    return readItem(
            id, [](const SnapshotItem &item) { return item.lastChangedSnapshotVersion(); }, uint64_t(0));
}

std::shared_ptr<const SnapshotItem> Snapshot::findItem(const NodeId &id) const {
    const std::scoped_lock lock(_mutex);
    const auto found = _items.findShared(id);
    if (!found) return nullptr;
    // The caller's item must not change under it: this snapshot no longer writes the chunks it has in place.
    _editToken = newEditToken();
    // The aliasing constructor: the returned pointer shares ownership with what findShared
    // returned, so the item stays alive after this snapshot drops or clones it, but it points at
    // the item only.
    return std::shared_ptr<const SnapshotItem>(found, &found->item);
}

bool Snapshot::exists(const NodeId &id) const {
    const std::scoped_lock lock(_mutex);
    // The recursive mutex lets isOrphan take the lock again inside this one.
    return _items.find(id) && !isOrphan(id);
}

bool Snapshot::pathExists(const SyncPath &relativePath) const {
    // An empty id from itemId means no item at that path.
    return !itemId(relativePath).empty();
}

bool Snapshot::getChildrenIds(const NodeId &id, NodeSet &childrenIds) const {
    const std::scoped_lock lock(_mutex);
    const Node *found = node(id);
    if (!found) return false;
    childrenIds.clear();
    found->children.forEach([&childrenIds](const SyncName &, const NodeId &childId) { childrenIds.insert(childId); });
    return true;
}

NodeSet Snapshot::getDescendantIds(const NodeId &id) const {
    const std::scoped_lock lock(_mutex);
    NodeSet descendants;
    std::vector<NodeId> pending{id};
    while (!pending.empty()) {
        const Node *current = node(pending.back());
        pending.pop_back();
        if (!current) continue;
        current->children.forEach([&](const SyncName &, const NodeId &childId) {
            // A broken index must not make the walk loop.
            if (childId != id && descendants.insert(childId).second) pending.push_back(childId);
        });
    }
    return descendants;
}

void Snapshot::ids(NodeSet &ids) const {
    const std::scoped_lock lock(_mutex);
    ids.clear();
    ids.reserve(_items.size());
    _items.forEach([&ids](const NodeId &id, const Node &) { ids.insert(id); });
}

std::size_t Snapshot::nbItems() const {
    const std::scoped_lock lock(_mutex);
    return _items.size();
}

bool Snapshot::isEmpty() const {
    const std::scoped_lock lock(_mutex);
    return _items.empty();
}

bool Snapshot::isOrphan(const NodeId &id) const {
    const std::scoped_lock lock(_mutex);
    // The root is never an orphan, even when its own parent is absent.
    if (id == _rootFolderId) return false;
    const Node *found = node(id);
    if (!found) return true;
    const NodeId *current = &found->item.parentId();
    // A parent chain longer than the snapshot is a cycle: it does not reach the root.
    for (std::size_t steps = 0; steps <= _items.size(); ++steps) {
        if (*current == _rootFolderId) return false;
        const Node *parent = node(*current);
        // A missing link, or a parent with an empty parent id, breaks the chain short of the root.
        if (!parent || parent->item.parentId().empty()) return true;
        if (parent->item.parentId() == *current) {
            LOG_WARN(Log::mainLogger(), "Parent ID equals item ID " << *current);
            return false;
        }
        current = &parent->item.parentId();
    }
    return true;
}

bool Snapshot::isAncestor(const NodeId &itemId, const NodeId &ancestorId) const {
    const std::scoped_lock lock(_mutex);
    if (itemId == _rootFolderId) return false;
    const Node *current = node(itemId);
    for (std::size_t steps = 0; current && steps <= _items.size(); ++steps) {
        const NodeId &parent = current->item.parentId();
        // The parent test comes before the root test, so the root counts as an ancestor of every
        // item whose chain reaches it.
        if (parent == ancestorId) return true;
        if (parent.empty() || parent == _rootFolderId) return false;
        current = node(parent);
    }
    return false;
}

NodeSet Snapshot::orphans() const {
    const std::scoped_lock lock(_mutex);
    // Everything the root reaches through the children index; the rest has no way up to it.
    std::unordered_set<const Node *> reached;
    reached.reserve(_items.size());
    std::vector<const Node *> pending;
    if (const Node *root = node(_rootFolderId)) {
        // The root is marked reached first, so it is never listed; without a root item nothing is
        // reached and every item is listed.
        reached.insert(root);
        pending.push_back(root);
    }
    while (!pending.empty()) {
        const Node *current = pending.back();
        pending.pop_back();
        current->children.forEach([&](const SyncName &, const NodeId &childId) {
            const Node *child = node(childId);
            if (child && reached.insert(child).second) pending.push_back(child);
        });
    }
    NodeSet orphanIds;
    _items.forEach([&](const NodeId &id, const Node &item) {
        if (!reached.contains(&item)) orphanIds.insert(id);
    });
    return orphanIds;
}

NodeId Snapshot::itemId(const SyncPath &relativePath) const {
    const std::scoped_lock lock(_mutex);
    const Node *current = node(_rootFolderId);
    if (!current) {
        LOG_WARN(Log::mainLogger(), "Root folder id not found in snapshot");
        return {};
    }
    // An empty path leaves the loop at once and names the root itself.
    for (const auto &element : relativePath) {
        const SyncName &name = element.native();
        const auto *childId = current->children.find(SnapshotItem::normalize(name));
        if (!childId) return {};
        const Node *child = node(*childId);
        // The index is by normalised name; a path names an item only with its exact name.
        if (!child || child->item.name() != name) return {};
        current = child;
    }
    return current->item.id();
}

bool Snapshot::path(const NodeId &id, SyncPath &path, bool &ignore) const noexcept {
    // Uses and fills the path cache; LiveSnapshot overrides this to walk without it.
    return walkPath(id, path, ignore, true);
}

uint64_t Snapshot::revision() const {
    const std::scoped_lock lock(_mutex);
    return _revision;
}

bool Snapshot::changedIdsSince(uint64_t revision, NodeSet &ids) const {
    const std::scoped_lock lock(_mutex);
    // A snapshot made without a history answers false. The length limits a copy to the entries
    // that existed when it was copied.
    return _changeHistory && _changeHistory->idsSince(revision, changeHistoryLength(), ids);
}

void Snapshot::forgetChangesUpTo(uint64_t revision) const {
    const std::scoped_lock lock(_mutex);
    // The history is shared, so this drops the entries for the live snapshot and for every copy of
    // it.
    if (_changeHistory) _changeHistory->forgetUpTo(revision);
}

bool Snapshot::walkPath(const NodeId &id, SyncPath &path, bool &ignore, bool useCache) const noexcept {
    // The outputs are reset first, so every failure leaves an empty path and ignore false, except
    // the separator case below.
    path.clear();
    ignore = false;
    if (id.empty()) {
        LOG_WARN(Log::mainLogger(), "Error in Snapshot::path: empty item ID argument.");
        return false;
    }
    try {
        const std::scoped_lock lock(_mutex);
        // Names from the item up; only folders are kept in the cache: a file's path serves no other walk.
        struct Step {
                NodeId id;
                SyncName name;
                bool isFolder;
        };
        std::vector<Step> names;
        bool reached = false;
        NodeId current = id;
        // A parent chain longer than the snapshot is a cycle and never reaches the root.
        while (names.size() <= _items.size()) {
            const Node *found = node(current);
            if (!found) break;
            if (useCache) {
                // A cached ancestor folder gives its whole path at once; the names gathered so far
                // are then appended to it.
                if (const auto cached = _pathCache.find(current); cached != _pathCache.end()) {
                    path = cached->second;
                    reached = true;
                    break;
                }
            }
            // A node counts as a folder when it has children or its type says directory.
            names.push_back({current, found->item.name(), !found->children.empty() || found->item.type() == NodeType::Directory});
            current = found->item.parentId();
            // The root's own name is never added, so the path stays relative to it.
            if (current == _rootFolderId) {
                reached = true;
                break;
            }
        }
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            path /= it->name;
            // Only walks that reached the root or a cached folder fill the cache. Example: for
            // a/b/c.txt with a and b folders, a maps to a and b to a/b; c.txt is not kept.
            if (reached && useCache && it->isFolder) _pathCache.emplace(it->id, path);
        }
        // A name holding a separator could make the joined path absolute.
        if (path.has_root_path()) {
            ignore = true;
            return false;
        }
        // False here means the chain broke before the root: path then holds only the names
        // gathered up to the break, not a path from the root.
        return reached;
    } catch (const std::exception &) {
        // Out of memory while joining names.
        return false;
    }
}

} // namespace ZYN
