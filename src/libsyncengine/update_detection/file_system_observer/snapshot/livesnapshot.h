#pragma once

#include "libsyncengine/worker_base/sharedobject.h"
#include "snapshot.h"
#include "snapshotnameclasharbiter.h"

#include <memory>

namespace ZYN {

class DbNode;

// The snapshot an observer keeps current. Every change stamps the item with the next revision of the
// snapshot's counter and sets the shared `updated` flag when it reaches an item below the root.
// Written by the owning observer's thread only; read and copied (ConstSnapshot) from any thread, under the
// snapshot's mutex (see Snapshot). The revision handler's mutex is taken inside the snapshot's.
class LiveSnapshot : public Snapshot, public SharedObject {
    public:
        // The root id is the root row's node id of this side; throws std::bad_optional_access without one.
        LiveSnapshot(ReplicaSide side, const DbNode &rootNode);
        ~LiveSnapshot() override;

        // Empties the snapshot down to a new root item and marks it not valid; revisions keep growing. Until it
        // is valid again it keeps no change history (changedIdsSince answers "unknown" for every revision): the
        // walk that fills it inserts in bulk.
        void init();
        bool isValid() const;
        void setValid(bool valid);

        // The arbiter of name clashes, or null to let a newcomer replace a clashing item. Not owned; it
        // must outlive the snapshot or be reset first.
        void setNameClashArbiter(SnapshotNameClashArbiter *arbiter);

        // Inserts or updates the item and attaches it to its parent (created empty when missing).
        // False: empty parent id, an item that would become its own ancestor, or a failed removal. A
        // newcomer refused for a name clash (see SnapshotNameClashArbiter) gives true: the snapshot is
        // consistent and the arbiter has dealt with the item.
        [[nodiscard]] bool updateItem(const SnapshotItem &newItem);
        // Removes the item and everything below it; an absent id gives true.
        bool removeItem(const NodeId &id);
        // The same for an item in hand; the caller's pointer is reset. False for a null pointer.
        bool removeItem(std::shared_ptr<const SnapshotItem> &item);

        // False for an absent id.
        [[nodiscard]] bool setCreatedAt(const NodeId &id, SyncTime createdAt);
        [[nodiscard]] bool setLastModified(const NodeId &id, SyncTime lastModified);
        // Also false when another item of the same folder holds the name.
        [[nodiscard]] bool setName(const NodeId &id, const SyncName &name);
        [[nodiscard]] bool setContentChecksum(const NodeId &id, const std::string &checksum);
        [[nodiscard]] bool clearContentChecksum(const NodeId &id);

        // Without the path cache of frozen copies: the live tree changes.
        bool path(const NodeId &id, SyncPath &path, bool &ignore) const noexcept override;
        // The counter's current value.
        uint64_t revision() const override;

    protected:
        std::size_t changeHistoryLength() const override;

    private:
        // Above this many entries (or four per item, whichever is more) the history starts again.
        static constexpr std::size_t minChangeHistoryCap = 1 << 16;

        // The node of that id, cloned first when a copy still shares it; null for an absent id.
        Node *writableNode(const NodeId &id);
        Node *insertNode(const NodeId &id);
        void stamp(Node &node);
        void recordChange(uint64_t revision, const NodeId &id);
        // A new history that covers the changes after the current revision only.
        void restartChangeHistory();
        void markUpdated(const NodeId &id);
        void detachFromParent(const Node &node);
        // An empty item for a parent not listed yet; its children are orphans until it is.
        Node *insertMissingParent(const NodeId &parentId);
        // False, with a warning, for an item without parent, its own parent or below its own descendant.
        bool keepsTreeSound(const SnapshotItem &newItem, bool known) const;
        // A name clash in the new item's folder; false when it could not be solved, refused set when the
        // newcomer stays out, removed when items were taken out to make room.
        [[nodiscard]] bool solveNameClash(const Node &parent, const SnapshotItem &newItem, bool &refused, bool &removed);
        template<class Change>
        bool changeItem(const NodeId &id, Change &&change);

        std::shared_ptr<SnapshotRevisionHandler> _revisionHandler; // shared with nothing but this snapshot
        bool _isValid = false;                                     // guarded by _mutex
        // Between init() and setValid(true): changes leave no history. Guarded by _mutex.
        bool _building = false;
        SnapshotNameClashArbiter *_nameClashArbiter = nullptr;     // guarded by _mutex
};

} // namespace ZYN
