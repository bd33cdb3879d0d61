/*
 * Declares the in-memory form of a node row: a value type whose nullable columns are optionals,
 * with a getter and a setter for each field. Side-keyed readers fold an absent value or an unknown
 * side into an empty one, and a hash functor lets rows go into unordered sets. NodeIds carries
 * only the three identifiers of a row and is hashed the same way, by database id. Copies and moves
 * are defaulted, so every field, optionals included, travels with the object.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace ZYN {

// One row of a sync database's node table. An absent optional is stored as NULL.
class DbNode {
    public:
        // Every optional present with a zero or empty value (stored as 0 or '' rather than NULL).
        DbNode();
        // Status and syncing may be left out; they then take Unknown and false, the same as the
        // in-class defaults.
        DbNode(DbNodeId nodeId, std::optional<DbNodeId> parentNodeId, const SyncName &nameLocal, const SyncName &nameRemote,
               const std::optional<NodeId> &nodeIdLocal, const std::optional<NodeId> &nodeIdRemote,
               std::optional<SyncTime> created, std::optional<SyncTime> lastModifiedLocal,
               std::optional<SyncTime> lastModifiedRemote, NodeType type, int64_t size,
               const std::optional<std::string> &checksum, SyncFileStatus status = SyncFileStatus::Unknown, bool syncing = false);
        // A node not stored yet (nodeId 0).
        DbNode(std::optional<DbNodeId> parentNodeId, const SyncName &nameLocal, const SyncName &nameRemote,
               const std::optional<NodeId> &nodeIdLocal, const std::optional<NodeId> &nodeIdRemote,
               std::optional<SyncTime> created, std::optional<SyncTime> lastModifiedLocal,
               std::optional<SyncTime> lastModifiedRemote, NodeType type, int64_t size,
               const std::optional<std::string> &checksum, SyncFileStatus status = SyncFileStatus::Unknown, bool syncing = false);
        DbNode(const DbNode &) = default;
        DbNode(DbNode &&) = default;
        DbNode &operator=(const DbNode &) = default;
        DbNode &operator=(DbNode &&) = default;
        // The virtual destructor lets a derived row be destroyed through a DbNode pointer.
        // Declaring it would suppress the implicit moves, hence the four defaulted members above.
        virtual ~DbNode() = default;

        // 0 for a node not stored yet, as the short constructor builds it.
        DbNodeId nodeId() const { return _nodeId; }
        const std::optional<DbNodeId> &parentNodeId() const { return _parentNodeId; }
        const SyncName &nameLocal() const { return _nameLocal; }
        const SyncName &nameRemote() const { return _nameRemote; }
        const std::optional<NodeId> &nodeIdLocal() const { return _nodeIdLocal; }
        const std::optional<NodeId> &nodeIdRemote() const { return _nodeIdRemote; }
        const std::optional<SyncTime> &created() const { return _created; }
        const std::optional<SyncTime> &lastModifiedLocal() const { return _lastModifiedLocal; }
        const std::optional<SyncTime> &lastModifiedRemote() const { return _lastModifiedRemote; }
        NodeType type() const { return _type; }
        int64_t size() const { return _size; }
        const std::optional<std::string> &checksum() const { return _checksum; }
        SyncFileStatus status() const { return _status; }
        bool syncing() const { return _syncing; }

        // By side: Local gives the local value, Remote the remote one, anything else an empty value.
        NodeId nodeId(ReplicaSide side) const;
        // Returns a copy, unlike nameLocal and nameRemote, which hand out references to the stored
        // names.
        SyncName name(ReplicaSide side) const;
        SyncTime lastModified(ReplicaSide side) const;

        void setNodeId(DbNodeId nodeId) { _nodeId = nodeId; }
        void setParentNodeId(std::optional<DbNodeId> parentNodeId) { _parentNodeId = parentNodeId; }
        // Virtual, unlike the other setters: a derived class can override the two name setters,
        // and calls through a DbNode reference reach the override.
        virtual void setNameLocal(const SyncName &name) { _nameLocal = name; }
        virtual void setNameRemote(const SyncName &name) { _nameRemote = name; }
        void setNodeIdLocal(const std::optional<NodeId> &nodeId) { _nodeIdLocal = nodeId; }
        void setNodeIdRemote(const std::optional<NodeId> &nodeId) { _nodeIdRemote = nodeId; }
        void setCreated(std::optional<SyncTime> created) { _created = created; }
        void setLastModifiedLocal(std::optional<SyncTime> time) { _lastModifiedLocal = time; }
        void setLastModifiedRemote(std::optional<SyncTime> time) { _lastModifiedRemote = time; }
        void setType(NodeType type) { _type = type; }
        void setSize(int64_t size) { _size = size; }
        void setChecksum(const std::optional<std::string> &checksum) { _checksum = checksum; }
        void setStatus(SyncFileStatus status) { _status = status; }
        void setSyncing(bool syncing) { _syncing = syncing; }

        // All fourteen fields; names compare byte by byte (no normalisation, no case folding).
        bool operator==(const DbNode &other) const;

        struct HashFunction {
                // Hashes the database id only, which is consistent with operator== because equal
                // rows share it. Every unsaved node (id 0) falls in one bucket, and two of them
                // stay distinct members whenever any other field differs.
                std::size_t operator()(const DbNode &node) const { return std::hash<DbNodeId>{}(node.nodeId()); }
        };

    private:
        DbNodeId _nodeId = 0;
        // Absent means no parent row and is stored as NULL; a present 0 is a different value.
        std::optional<DbNodeId> _parentNodeId;
        SyncName _nameLocal;
        SyncName _nameRemote;
        std::optional<NodeId> _nodeIdLocal;
        std::optional<NodeId> _nodeIdRemote;
        std::optional<SyncTime> _created;
        std::optional<SyncTime> _lastModifiedLocal;
        std::optional<SyncTime> _lastModifiedRemote;
        NodeType _type = NodeType::Unknown;
        int64_t _size = 0;
        std::optional<std::string> _checksum;
        SyncFileStatus _status = SyncFileStatus::Unknown;
        bool _syncing = false;
};

// The three ids of one node row; empty texts where the row has none.
struct NodeIds {
        DbNodeId dbNodeId = 0;
        NodeId localNodeId;
        NodeId remoteNodeId;

        // Compares all three ids. The hash below uses dbNodeId alone, so entries that differ only
        // in their side ids collide but are kept apart.
        bool operator==(const NodeIds &other) const = default;

        struct HashFunction {
                std::size_t operator()(const NodeIds &ids) const { return std::hash<DbNodeId>{}(ids.dbNodeId); }
        };
};

} // namespace ZYN
