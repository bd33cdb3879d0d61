#pragma once

#include "cowmap.h"
#include "libcommon/utility/types.h"
#include "snapshotchangehistory.h"
#include "snapshotitem.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ZYN {

// The items of one replica as a tree indexed by id, with, per directory, an index of its children by
// normalised name (a look-up by path or a name-clash test never scans siblings).
// Copying is cheap: a copy shares the unchanged parts with its source (see CowMap), and the source clones
// a part only when it next changes it, so freezing a large live snapshot costs about one pointer per 32
// items. Thread-safe: one recursive mutex guards everything, every operation takes it for its duration.
// A copy locks both snapshots.
class Snapshot {
    public:
        Snapshot(ReplicaSide side, const NodeId &rootFolderId);
        // The copy records the source's revision at copy time and starts with an empty path cache.
        Snapshot(const Snapshot &other);
        Snapshot &operator=(const Snapshot &) = delete;
        virtual ~Snapshot();

        ReplicaSide side() const { return _side; }
        const NodeId &rootFolderId() const { return _rootFolderId; }

        // Per-id queries; an absent id gives the default value.
        NodeId parentId(const NodeId &id) const;
        SyncName name(const NodeId &id) const;
        SyncTime createdAt(const NodeId &id) const;
        SyncTime lastModified(const NodeId &id) const;
        NodeType type(const NodeId &id) const;
        // For a directory with children, the sum of their sizes, recursively.
        int64_t size(const NodeId &id) const;
        bool isLink(const NodeId &id) const;
        std::string contentChecksum(const NodeId &id) const;
        bool canWrite(const NodeId &id) const;
        bool canShare(const NodeId &id) const;
        uint64_t lastChangedSnapshotVersion(const NodeId &id) const;

        // Null for an absent id. The item is shared with copies: read it, never change it.
        std::shared_ptr<const SnapshotItem> findItem(const NodeId &id) const;
        // In the snapshot and not an orphan.
        bool exists(const NodeId &id) const;
        bool pathExists(const SyncPath &relativePath) const;
        // False for an absent id (the set is left alone).
        [[nodiscard]] bool getChildrenIds(const NodeId &id, NodeSet &childrenIds) const;
        NodeSet getDescendantIds(const NodeId &id) const;
        void ids(NodeSet &ids) const;
        std::size_t nbItems() const;
        bool isEmpty() const;
        // The parent chain does not reach the root (an absent id is an orphan).
        bool isOrphan(const NodeId &id) const;
        bool isAncestor(const NodeId &itemId, const NodeId &ancestorId) const;
        // The ids of every item that isOrphan would name, found in one pass.
        NodeSet orphans() const;
        // The item at a path relative to the sync root (exact names); empty when there is none.
        NodeId itemId(const SyncPath &relativePath) const;

        // The path relative to the sync root. False for the root, an absent item or a broken parent chain;
        // `ignore` is set when the joined names do not form a relative path.
        virtual bool path(const NodeId &id, SyncPath &path, bool &ignore) const noexcept;
        virtual uint64_t revision() const;
        // Adds the ids of the items changed, created or removed after `revision` (and up to this snapshot's own
        // revision). False when the history does not reach back that far (the snapshot was rebuilt or its history
        // capped since): the caller must then look at every item.
        [[nodiscard]] bool changedIdsSince(uint64_t revision, NodeSet &ids) const;
        // The caller, the reader of changedIdsSince, will not ask about changes up to `revision` again: the history
        // that this snapshot shares with its live source and other copies drops them. A later question reaching
        // back to them is answered "unknown". Changes no item of this snapshot.
        void forgetChangesUpTo(uint64_t revision) const;

    protected:
        // Children of a directory: normalised name -> id. Names are unique per directory (LiveSnapshot
        // refuses or resolves a clash before it inserts).
        using ChildIndex = CowMap<SyncName, NodeId>;
        // Held in the id map's chunks themselves: a chunk that belongs to this snapshot's token is changed in
        // place, a shared one is cloned with its nodes first.
        struct Node {
                SnapshotItem item;
                ChildIndex children;
        };

        // The node of that id, null when absent. The caller holds _mutex; the pointer is valid until the next
        // change of the snapshot.
        const Node *node(const NodeId &id) const;
        // The walk behind path(); the cache is used and filled only when asked.
        bool walkPath(const NodeId &id, SyncPath &path, bool &ignore, bool useCache) const noexcept;

        CowMap<NodeId, Node> _items;         // guarded by _mutex
        mutable std::recursive_mutex _mutex; // guards every member and every item of this snapshot
        // Chunks carrying this token belong to this snapshot alone. It changes when a copy is taken or an item
        // handed out (findItem), so that shared parts are cloned before they are changed.
        mutable uint64_t _editToken;
        // Shared with the live snapshot that writes it; null when there is none. Guarded by _mutex.
        std::shared_ptr<SnapshotChangeHistory> _changeHistory;

        // The position in the history after the last entry this snapshot sees.
        virtual std::size_t changeHistoryLength() const { return _changeHistoryLength; }

    private:
        template<class Get, class Value>
        Value readItem(const NodeId &id, Get get, Value absent) const;

        uint64_t _revision = 0;
        std::size_t _changeHistoryLength = 0; // guarded by _mutex
        ReplicaSide _side = ReplicaSide::Unknown;
        NodeId _rootFolderId;
        mutable std::unordered_map<NodeId, SyncPath> _pathCache; // guarded by _mutex; filled by walkPath
};

} // namespace ZYN
