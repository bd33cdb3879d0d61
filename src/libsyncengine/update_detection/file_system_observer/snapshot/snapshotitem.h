#pragma once

#include "libcommon/utility/types.h"
#include "snapshotrevisionhandler.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ZYN {

// One file or directory of one replica as an observer last saw it. A plain value: observers and the listing
// reader fill free-standing items and hand them to LiveSnapshot::updateItem. Inside a snapshot the children
// of an item are kept by the snapshot's index, not by the item, so that copies of a snapshot can share
// unchanged items. No lock: a snapshot's items are read and changed under the snapshot's mutex.
class SnapshotItem {
    public:
        SnapshotItem() = default;
        explicit SnapshotItem(const NodeId &id);
        SnapshotItem(const NodeId &id, const NodeId &parentId, const SyncName &name, SyncTime createdAt, SyncTime lastModified,
                     NodeType type, int64_t size, bool isLink, bool canWrite, bool canShare);
        // A copy keeps the source's stamp and never stamps through the source's counter.
        SnapshotItem(const SnapshotItem &other);
        SnapshotItem &operator=(const SnapshotItem &other);

        const NodeId &id() const { return _id; }
        const NodeId &parentId() const { return _parentId; }
        const SyncName &name() const { return _name; }
        const SyncName &normalizedName() const { return _rare && _rare->normalizedName ? *_rare->normalizedName : _name; }
        SyncTime createdAt() const { return _createdAt; }
        SyncTime lastModified() const { return _lastModified; }
        NodeType type() const { return _type; }
        // The stored size; a snapshot sums the sizes of a directory's children (Snapshot::size).
        int64_t size() const { return _size; }
        bool isLink() const { return _isLink; }
        const std::string &contentChecksum() const { return _contentChecksum; }
        bool canWrite() const { return _canWrite; }
        bool canShare() const { return _canShare; }
        uint64_t lastChangedSnapshotVersion() const { return _lastChangedSnapshotVersion; }
        const std::shared_ptr<SnapshotRevisionHandler> &revisionHandler() const;

        // Each setter stamps: the next revision of the handler, or 0 without one.
        void setId(const NodeId &id) { assignAndStamp(_id, id); }
        void setParentId(const NodeId &parentId) { assignAndStamp(_parentId, parentId); }
        // Also sets the NFC form; a name that cannot be normalised is its own normalised form.
        void setName(const SyncName &name);
        void setCreatedAt(SyncTime createdAt) { assignAndStamp(_createdAt, createdAt); }
        void setLastModified(SyncTime lastModified) { assignAndStamp(_lastModified, lastModified); }
        void setType(NodeType type) { assignAndStamp(_type, type); }
        void setSize(int64_t size) { assignAndStamp(_size, size); }
        void setIsLink(bool isLink) { assignAndStamp(_isLink, isLink); }
        void setContentChecksum(const std::string &checksum) { assignAndStamp(_contentChecksum, checksum); }
        void setCanWrite(bool canWrite) { assignAndStamp(_canWrite, canWrite); }
        void setCanShare(bool canShare) { assignAndStamp(_canShare, canShare); }

        // The NFC form of a name; a name that cannot be normalised is its own form.
        static SyncName normalize(const SyncName &name);

        void setRevisionHandler(const std::shared_ptr<SnapshotRevisionHandler> &handler);
        // Raises the stamp; a version not above the current one is refused with a warning.
        void setLastChangedSnapshotVersion(uint64_t version);
        // Every field but the revision handler; the stamp is the other's, or a fresh one when it has none.
        void copyExceptChildren(const SnapshotItem &other);

    private:
        // What most items lack, kept out of line: a snapshot holds one item per file.
        struct Rare {
                std::unique_ptr<SyncName> normalizedName; // null: the name is its own NFC form
                std::shared_ptr<SnapshotRevisionHandler> revisionHandler;
        };

        template<class Field>
        void assignAndStamp(Field &field, const Field &value) {
            field = value;
            stamp();
        }
        void stamp();
        // Every field but the stamp and the revision handler.
        void copyValues(const SnapshotItem &other);

        // Largest fields first, so that the item has no padding.
        NodeId _id;
        NodeId _parentId;
        SyncName _name;
        std::string _contentChecksum;
        SyncTime _createdAt = 0;
        SyncTime _lastModified = 0;
        int64_t _size = 0;
        uint64_t _lastChangedSnapshotVersion = 0;
        std::unique_ptr<Rare> _rare; // null when neither field of Rare is set
        NodeType _type = NodeType::Unknown;
        bool _isLink = false;
        bool _canWrite = true;
        bool _canShare = true;

        Rare &rare();
        // Drops the rare part once it holds nothing.
        void shrinkRare();
        void setNormalizedName(SyncName normalized);
};

} // namespace ZYN
