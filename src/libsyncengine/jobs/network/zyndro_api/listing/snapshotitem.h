#pragma once

#include "libcommon/utility/types.h"

#include <cstdint>

namespace ZYN {

// One remote item as the full listing describes it. The snapshot will hold these; until it exists this
// plain record is what the listing reader fills. Setters assign in place, so a record reused from item to
// item keeps its buffers. Not shared between threads.
class SnapshotItem {
    public:
        void setId(const NodeId &id) { _id = id; }
        void setParentId(const NodeId &parentId) { _parentId = parentId; }
        void setName(const SyncName &name) { _name = name; }
        void setType(NodeType type) { _type = type; }
        void setSize(int64_t size) { _size = size; }
        void setCreatedAt(int64_t createdAt) { _createdAt = createdAt; }
        void setLastModified(int64_t lastModified) { _lastModified = lastModified; }
        void setCanWrite(bool canWrite) { _canWrite = canWrite; }
        void setIsLink(bool isLink) { _isLink = isLink; }

        const NodeId &id() const { return _id; }
        const NodeId &parentId() const { return _parentId; }
        const SyncName &name() const { return _name; }
        NodeType type() const { return _type; }
        int64_t size() const { return _size; }
        int64_t createdAt() const { return _createdAt; }
        int64_t lastModified() const { return _lastModified; }
        bool canWrite() const { return _canWrite; }
        bool isLink() const { return _isLink; }

    private:
        NodeId _id;
        NodeId _parentId;
        SyncName _name;
        NodeType _type = NodeType::Unknown;
        int64_t _size = 0;
        int64_t _createdAt = 0;
        int64_t _lastModified = 0;
        bool _canWrite = false;
        bool _isLink = false;
};

} // namespace ZYN
