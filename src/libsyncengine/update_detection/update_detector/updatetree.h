#pragma once

#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/worker_base/sharedobject.h"
#include "node.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ZYN {

// The nodes of one side of a sync as the current cycle sees them: an index by id beside the links that the
// nodes keep, the root, and the ids of files that changed id during the cycle. Owned by the sync's
// orchestrator and kept from cycle to cycle.
//
// No lock: only the worker of the running sync step uses a tree. No walk here recurses, so a deep tree
// cannot exhaust the stack; deleteNode refuses subtrees deeper than maxDeleteDepth.
class UpdateTree : public SharedObject {
    public:
        using NodeMap = std::unordered_map<NodeId, NodePtr>;
        using PreviousIdMap = std::unordered_map<NodeId, NodeId>;

        static constexpr int maxDeleteDepth = 1000;

        // The root is built from the sync database's root row, with the side's name, id and time.
        UpdateTree(ReplicaSide side, const DbNode &rootRow);
        ~UpdateTree() override;
        UpdateTree(const UpdateTree &) = delete;
        UpdateTree &operator=(const UpdateTree &) = delete;

        // Puts the root into the node map.
        void init();
        // Sets the map's entry under the node's id; links are not touched.
        void insertNode(const NodePtr &node);
        NodePtr getNodeById(const NodeId &id) const;
        bool exists(const NodeId &id) const;
        // Whether `ancestorId` names a node on the parent chain of the node under `id`.
        bool isAncestor(const NodeId &id, const NodeId &ancestorId) const;
        // Raw names compared exactly; an empty path is the root.
        NodePtr getNodeByPath(const SyncPath &path) const;
        // NFC names compared.
        NodePtr getNodeByPathNormalized(const SyncPath &path) const;
        // Re-keys the node in its parent's children and in the map; false for a node without parent.
        [[nodiscard]] bool updateNodeId(const NodePtr &node, const NodeId &newId);
        // Unlinks (or only marks ToDelete) the node and its subtree; a subtree deeper than maxDeleteDepth
        // levels, the node included, is refused whole and nothing is changed.
        [[nodiscard]] bool deleteNode(const NodePtr &node, bool markOnly = false, int depth = 1);
        [[nodiscard]] bool deleteNode(const NodeId &id, bool markOnly = false);
        // Back to the root alone: every link broken so the nodes are released.
        void clear();
        void markAllNodesUnprocessed();
        // Writes the tree into the log when ZYNDRO_DEBUG_DRAW_UPDATETREE is set.
        void drawUpdateTree(unsigned short step) const;
        // The tree text that drawUpdateTree logs.
        std::string treeText() const;

        // What the update-tree worker's last complete run left, so that the next run looks only at the nodes
        // touched since instead of walking the whole tree. Emptied by clear().
        struct WorkerState {
                uint64_t completeForDbRevision = 0;        // 0: the next run walks everything
                uint64_t removalsAtCompletion = 0;         // removals() then
                bool hadPreviousIds = false;               // ids the database knows were then found through previousIds
                bool incremental = false;                  // the run began from the nodes touched before it
                std::vector<std::weak_ptr<Node>> unfilled; // nodes that the run's completion left lacking a value
                std::vector<std::weak_ptr<Node>> marked;   // nodes the run touched: their marks go at the next run
        };
        WorkerState &workerState() { return _workerState; }
        const WorkerState &workerState() const { return _workerState; }
        // The nodes that can carry change events, marks or a status other than Unprocessed: after a complete run of
        // the worker, those it touched and those touched since (every other node had its marks cleared and was not
        // changed since). False when the last run did not complete: then any node can.
        [[nodiscard]] bool markedNodes(std::vector<NodePtr> &nodes) const;
        // Map entries taken out so far, by this tree or through countRemoval.
        uint64_t removals() const { return _removals; }
        void countRemoval() { ++_removals; }
        // Runs of the update-tree worker begun so far, never reset: a later step that keeps state of its own from
        // the marked nodes can tell whether a run passed unseen.
        uint64_t workerRuns() const { return _workerRuns; }
        void countWorkerRun() { ++_workerRuns; }
        // The nodes touched since the last call (see TouchedNodes), each unlisted; the list starts again.
        std::vector<NodePtr> takeTouchedNodes();
        // The nodes touched since takeTouchedNodes; the list grows while nodes change.
        const std::vector<NodePtr> &touchedNodes() const { return _touchedNodes->nodes; }

        NodeMap &nodes() { return _nodes; }
        const NodeMap &nodes() const { return _nodes; }
        NodePtr rootNode() const { return _rootNode; }
        ReplicaSide side() const { return _side; }
        PreviousIdMap &previousIds() { return _previousIds; }

    private:
        NodeMap _nodes;
        const NodePtr _rootNode;
        const ReplicaSide _side;
        // Id the sync database knows -> id under which the node now stands.
        PreviousIdMap _previousIds;
        const std::shared_ptr<TouchedNodes> _touchedNodes = std::make_shared<TouchedNodes>();
        WorkerState _workerState;
        uint64_t _removals = 0;
        uint64_t _workerRuns = 0;
};

using UpdateTreePtr = std::shared_ptr<UpdateTree>;

} // namespace ZYN
