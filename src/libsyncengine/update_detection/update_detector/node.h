#pragma once

#include "libcommon/utility/types.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ZYN {

class Node;

// The nodes of one update tree whose state, values or links changed since the tree last handed them out
// (UpdateTree::takeTouchedNodes), each listed once. Shared by the tree and its nodes; no lock: the tree's rule
// applies. A listed node is kept alive until it is handed out or the tree is cleared.
struct TouchedNodes {
        std::vector<std::shared_ptr<Node>> nodes;
        // Set when the tree goes: nodes that outlive it list themselves no more.
        bool closed = false;
};

// One file or directory of an update tree. Children are kept by id, with a second index by NFC name so that
// name look-ups cost one hash probe instead of a scan that normalises every sibling. A link that would make a
// cycle (a node under itself or under one of its descendants) is refused.
//
// No lock: the nodes of a sync are used by the worker of the running sync step only. Always owned by a
// shared pointer (insertChildren needs one to itself). Parent and child point at each other; the tree breaks
// these links with clearLinks before it drops its nodes.
class Node : public std::enable_shared_from_this<Node> {
    public:
        // Where the item was before a move; the accessors of an invalid record fail the logged check.
        class MoveOriginInfos {
            public:
                MoveOriginInfos() = default;
                MoveOriginInfos(const SyncPath &path, const NodeId &parentNodeId);
                MoveOriginInfos(const MoveOriginInfos &other) = default;
                // Copying from an invalid record fails the logged check (the values are copied anyway).
                MoveOriginInfos &operator=(const MoveOriginInfos &other);

                bool isValid() const { return _isValid; }
                const SyncPath &path() const;
                const SyncPath &normalizedPath() const;
                const NodeId &parentNodeId() const;
                void clear();

            private:
                bool _isValid = false;
                SyncPath _path;
                SyncPath _normalizedPath;
                NodeId _parentNodeId;
        };

        using NodePtr = std::shared_ptr<Node>;
        using Children = std::unordered_map<NodeId, NodePtr>;

        Node(const std::optional<DbNodeId> &idb, ReplicaSide side, const SyncName &name, NodeType type,
             OperationType changeEvents, const std::optional<NodeId> &id, std::optional<SyncTime> createdAt,
             std::optional<SyncTime> lastmodified, int64_t size, const NodePtr &parentNode);
        // The move origin is set before the events, so a node built with a Move passes the move check.
        Node(const std::optional<DbNodeId> &idb, ReplicaSide side, const SyncName &name, NodeType type,
             OperationType changeEvents, const std::optional<NodeId> &id, std::optional<SyncTime> createdAt,
             std::optional<SyncTime> lastmodified, int64_t size, const NodePtr &parentNode,
             const MoveOriginInfos &moveOriginInfos);
        Node(ReplicaSide side, const SyncName &name, NodeType type, OperationType changeEvents, const std::optional<NodeId> &id,
             std::optional<SyncTime> createdAt, std::optional<SyncTime> lastmodified, int64_t size, const NodePtr &parentNode);
        // A temporary directory stand-in: id "tmp_" and 10 random letters and digits.
        Node(ReplicaSide side, const SyncName &name, NodeType type, const NodePtr &parentNode);
        // Releases long child and parent chains one node at a time, not by nested destructors.
        ~Node();
        Node(const Node &) = delete;
        Node &operator=(const Node &) = delete;

        const std::optional<DbNodeId> &idb() const { return _idb; }
        ReplicaSide side() const { return _side; }
        const SyncName &name() const { return _name; }
        InconsistencyType inconsistencyType() const { return _inconsistencyType; }
        NodeType type() const { return _type; }
        OperationType changeEvents() const { return _changeEvents; }
        std::optional<NodeId> id() const { return _id; }
        const std::optional<NodeId> &previousId() const { return _previousId; }
        const std::optional<SyncTime> &createdAt() const { return _createdAt; }
        const std::optional<SyncTime> &lastmodified() const { return _lastmodified; }
        int64_t size() const { return _size; }
        NodeStatus status() const { return _status; }
        const Children &children() const { return _children; }
        NodePtr parentNode() const { return _parentNode; }
        // Whether `node` is this node's parent, without copying the pointer.
        bool isChildOf(const Node *node) const { return node && _parentNode.get() == node; }
        const MoveOriginInfos &moveOriginInfos() const { return _moveOriginInfos; }
        const std::vector<ConflictType> &consideredConflictTypes() const { return _consideredConflictTypes; }
        bool isTmp() const { return _isTmp; }

        void setIdb(const std::optional<DbNodeId> &idb) { write(_idb, idb); }
        // Keeps the parent's name index in step when the node is among its parent's children.
        void setName(const SyncName &name);
        void setInconsistencyType(InconsistencyType type) { write(_inconsistencyType, type); }
        // Does not re-key the parent's children: UpdateTree::updateNodeId does.
        void setId(const std::optional<NodeId> &id) { write(_id, id); }
        void setPreviousId(const std::optional<NodeId> &previousId) { write(_previousId, previousId); }
        void setCreatedAt(const std::optional<SyncTime> &createdAt) { write(_createdAt, createdAt); }
        void setLastmodified(const std::optional<SyncTime> &lastmodified) { write(_lastmodified, lastmodified); }
        void setSize(int64_t size) { write(_size, size); }
        void setStatus(NodeStatus status) { write(_status, status); }
        void setMoveOriginInfos(const MoveOriginInfos &moveOriginInfos) { write(_moveOriginInfos, moveOriginInfos); }
        void clearMoveOriginInfos() {
            if (!_moveOriginInfos.isValid()) return; // an invalid record is empty
            _moveOriginInfos.clear();
            touch();
        }
        void setIsTmp(bool isTmp) { write(_isTmp, isTmp); }
        void clearConsideredConflictTypes() {
            _consideredConflictTypes.clear();
            touch();
        }

        // NFC form of the name, computed once; the raw name when it cannot be normalised.
        SyncName normalizedName();

        void setChangeEvents(OperationType events);
        void insertChangeEvent(OperationType event);
        // True when every bit of `event` is set; None is carried by every node.
        bool hasChangeEvent(OperationType event) const { return (_changeEvents & event) == event; }
        bool isEditWithPreviousId() const;

        // False, parent unchanged, when the new parent is this node or one of its descendants.
        [[nodiscard]] bool setParentNode(const NodePtr &parentNode);
        // False for a child without id, for this node itself and for any of its ancestors.
        [[nodiscard]] bool insertChildren(const NodePtr &child);
        // Removes the entry under the child's id; the child's parent link stays.
        bool deleteChildren(const NodePtr &child);
        NodePtr getChildById(const NodeId &id) const;
        NodePtr getChild(const NodeId &id) const { return getChildById(id); }
        // The child under `id` when there is one, else a child whose raw name equals `name`.
        NodePtr findChild(const SyncName &name, const NodeId &id = NodeId()) const;
        NodePtr getChildByIdOrName(const SyncName &name, const NodeId &id) const { return findChild(name, id); }
        // A child whose NFC name is `normalizedName` (already normalised by the caller).
        NodePtr getChildByNormalizedName(const SyncName &normalizedName) const;
        // The same, skipping children that carry `type`; None skips every child.
        NodePtr getChildExcept(const SyncName &normalizedName, OperationType type) const;
        // Children whose raw name equals `name`.
        std::vector<NodePtr> childrenNamed(const SyncName &name) const;

        // Path below the sync root, rebuilt from the parent chain; the root gives its own name.
        SyncPath getPath() const;
        // Whether this node is an ancestor of `other`, judged by ids.
        bool isParentOf(const std::shared_ptr<const Node> &other) const;
        bool isRoot() const { return !_parentNode; }
        bool isSharedFolder() const;
        bool isCommonDocumentsFolder() const;
        bool hasValidId() const { return _id.has_value() && !_id->empty() && !_isTmp; }

        bool isConflictTypeConsidered(ConflictType type) const;
        void addConsideredConflictType(ConflictType type) {
            _consideredConflictTypes.push_back(type);
            touch();
        }

        void clearLinks();
        void dropLinks() { clearLinks(); }

        // Lists the node among its tree's touched nodes, once; nothing for a node of no tree.
        void touch();
        // Makes the node and everything below it report to `touchedNodes`, each listed as touched.
        void joinTouchedNodes(const std::shared_ptr<TouchedNodes> &touchedNodes);
        // Unlisted: handed out by the tree.
        void untouch() { _touched = false; }
        // Back to no events, no conflict types considered, no inconsistency, no previous id, Unprocessed and no
        // move origin, without listing the node as touched.
        void clearCycleMarks();

    private:
        // Sets a field and lists the node as touched.
        template<class Field, class Value>
        void write(Field &field, const Value &value) {
            field = value;
            touch();
        }
        // Whether `node` (this node included) is on this node's parent chain, by object.
        bool hasOnParentChain(const Node *node) const;
        // The children filed under `normalizedName` whose name still has that form.
        std::vector<Node *> filedUnder(const SyncName &normalizedName) const;
        void indexChild(Node *child);
        // `key` is where the child was filed; when it is not there (renamed while filed elsewhere), every entry is
        // searched, so no pointer outlives its child.
        void unindexChild(Node *child, const SyncName &key);
        // The NFC form of `name`, or `name` itself when it cannot be normalised.
        static SyncName nameKey(const SyncName &name);

        // Fields that every pass over the tree reads come first, to share the node's first cache lines.
        std::optional<NodeId> _id;
        NodePtr _parentNode;
        OperationType _changeEvents = OperationType::None;
        NodeStatus _status = NodeStatus::Unprocessed;
        NodeType _type = NodeType::Unknown;
        InconsistencyType _inconsistencyType = InconsistencyType::None;
        bool _isTmp = false;
        ReplicaSide _side = ReplicaSide::Unknown;
        std::optional<DbNodeId> _idb;
        std::optional<SyncTime> _createdAt;
        std::optional<SyncTime> _lastmodified;
        int64_t _size = 0;
        std::optional<NodeId> _previousId;
        MoveOriginInfos _moveOriginInfos;
        std::vector<ConflictType> _consideredConflictTypes;
        SyncName _name;
        SyncName _normalizedName;
        Children _children;
        // Children by NFC name (raw name when it cannot be normalised); several siblings may share one.
        // Entries exist only for nodes held in _children, which keeps them alive.
        std::unordered_map<SyncName, std::vector<Node *>> _childrenByName;
        // The tree's list of touched nodes, taken from the parent; null outside a tree.
        std::shared_ptr<TouchedNodes> _touchedNodes;
        bool _touched = false;
};

using NodePtr = Node::NodePtr;

} // namespace ZYN
