#pragma once

#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/worker_base/isyncworker.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "updatetree.h"

#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN {

// Turns one side's file-system operations into change events on that side's update tree, in eight steps:
// directory moves, file moves, directory deletes, file deletes, directory creates, file creates, file edits,
// then the completion of the tree from the sync database. Then it checks the tree and empties the set.
// When the previous run left the tree complete for the same database copy (UpdateTree::WorkerState), or for
// one the cache can tell the written rows since, the clearing of marks, the completion and the check cover only
// the nodes touched since (TouchedNodes), those left lacking a value and those of the written rows; otherwise
// they walk the whole tree.
//
// Runs on its own thread (ISyncWorker) during the sync loop's second update-detection step, beside the other
// side's worker. It takes no lock of its own: the sync loop lets no one else use this side's tree and set
// during the step; the set and the read-only cache lock themselves per call. The objects are the
// orchestrator's; the worker keeps references to them.
class UpdateTreeWorker : public ISyncWorker {
    public:
        // Thrown by checkNodeIntegrity only; the run catches it and ends as a failed integrity check.
        class IntegrityError : public std::exception {
            public:
                explicit IntegrityError(std::string message) : _message(std::move(message)) {}
                const char *what() const noexcept override { return _message.c_str(); }

            private:
                std::string _message;
        };

        // `host` may be null (a worker without sync: log prefix -1).
        UpdateTreeWorker(std::shared_ptr<SyncWorkerHost> host, SyncDbReadOnlyCache &syncDbCache, FSOpSetPtr operationSet,
                         UpdateTreePtr updateTree, const std::string &name, const std::string &shortName, ReplicaSide side);
        ~UpdateTreeWorker() override;

        // The path at which the sync database last saw the node: its nearest moved ancestor put back.
        [[nodiscard]] ExitCode getOriginPath(NodePtr node, SyncPath &path);
        // Where the item that the database knows at `path` stands after this run's moves.
        [[nodiscard]] ExitCode getNewPathAfterMove(const SyncPath &path, SyncPath &newPath);
        // The same for the item with that id, recorded at `path`: the folders above it are found by their rows.
        [[nodiscard]] ExitCode getNewPathAfterMove(const NodeId &nodeId, const SyncPath &path, SyncPath &newPath);
        // The directory node at `path`, with temporary nodes built for the names that have none.
        [[nodiscard]] ExitCode getOrCreateNodeFromExistingPath(const SyncPath &path, NodePtr &node);
        [[nodiscard]] ExitCode getOrCreateNodeFromDeletedPath(const SyncPath &path, NodePtr &node) {
            return getOrCreateNodeFromExistingPath(path, node);
        }

    protected:
        void execute() override;

    private:
        friend class UpdateTreeWorkerTestAccess;

        // --- frame and checks (updatetreeworker.cpp) ---
        void resetTree();
        // The same for the nodes touched since the last run only: those touched by others are listed again for
        // this run's completion and check; those this worker touched (`marked`) are only cleared.
        void resetNodes(const std::vector<NodePtr> &touched, const std::vector<std::weak_ptr<Node>> &marked);
        // A node marked ToDelete leaves the map (true); any other is cleared of its marks (false).
        bool resetNode(const NodePtr &node);
        // Runs the eight steps; `stopped` tells that a stop request ended them early.
        [[nodiscard]] ExitCode runSteps(bool &stopped);
        // Builds a node, or null when memory runs out.
        template<class... Args>
        static NodePtr makeNode(Args &&...args) noexcept;
        bool checkTreeIntegrity();
        // The same check for the nodes touched in this run (and since the last one) only.
        bool checkTouchedNodesIntegrity();
        bool checkMappedNodes();
        bool checkMappedNode(const NodePtr &node);
        bool checkNodeIntegrity(NodePtr node);
        bool checkOperationTypes(NodePtr node);
        SyncName nodeDescription(const NodePtr &node) const;
        void logUpdate(const NodePtr &node, OperationType operationType, const NodePtr &parentNode = nullptr);
        // Node line shared by the steps' extended logs: "<side> update tree: Node '<name>' (node ID: '<id>', DB ID: '<idb>".
        SyncName nodeLine(const NodePtr &node) const;
        [[nodiscard]] ExitCode allocationFailure();
        [[nodiscard]] ExitCode insertChild(const NodePtr &parent, const NodePtr &child);
        // The side's operations of `type` on items of `objectType`, in the set's order.
        std::vector<FSOpPtr> operationsOf(OperationType type, NodeType objectType) const;
        // A node just built (null: out of memory) goes under its parent and into the map under its id.
        [[nodiscard]] ExitCode attachNode(const NodePtr &parent, const NodePtr &node);
        static void copyOpValues(Node &node, const FSOperation &op);
        // Gives the node the operation's id (re-keyed) and values, adds `event`, clears its temporary flag and
        // sets the map's entry.
        [[nodiscard]] ExitCode placeOpOnNode(const NodePtr &node, const FSOperation &op, OperationType event);
        // The path after this run's moves of the items `ids` (root first) named `names` in the database.
        void newPathAfterMoves(const std::vector<SyncName> &names, const std::vector<NodeId> &ids, SyncPath &newPath) const;

        // --- moves (updatetreeworker_moves.cpp) ---
        [[nodiscard]] ExitCode step1MoveDirectory();
        [[nodiscard]] ExitCode step2MoveFile();
        [[nodiscard]] ExitCode createMoveNodes(const NodeType &type);

        // --- deletes (updatetreeworker_deletes.cpp) ---
        [[nodiscard]] ExitCode step3DeleteDirectory();
        [[nodiscard]] ExitCode step4DeleteFile();
        // The node of the deleted item's folder, found by the item's row.
        [[nodiscard]] ExitCode findParentOfDeleted(const FSOperation &deleteOp, NodePtr &parentNode);
        // The same when the rows above do not lead to a node of the tree: by the path after this cycle's moves.
        [[nodiscard]] ExitCode findParentOfDeletedByPath(const FSOperation &deleteOp, NodePtr &parentNode);
        [[nodiscard]] ExitCode dbIdOf(const NodeId &nodeId, DbNodeId &dbNodeId);
        // No node of the subtree carries an event other than a delete.
        static bool holdsDeletesOnly(const NodePtr &node);

        // --- creates (updatetreeworker_creates.cpp) ---
        [[nodiscard]] ExitCode handleCreateOperationsWithSamePath();
        [[nodiscard]] ExitCode step5CreateDirectory();
        [[nodiscard]] ExitCode step6CreateFile();
        NodePtr getNodeAtPathBeforeChanges(const SyncPath &path) const;

        // --- edits and completion (updatetreeworker_complete.cpp) ---
        [[nodiscard]] ExitCode step7EditFile();
        [[nodiscard]] ExitCode step8CompleteUpdateTree();
        [[nodiscard]] ExitCode updateNodeWithDb(NodePtr node);
        // The same for the touched nodes and those the last run left lacking a value, parents first; what they
        // still lack is noted for the next run.
        [[nodiscard]] ExitCode updateTouchedNodesWithDb();
        // The ids of the written rows on this side that ids(side) lists.
        [[nodiscard]] ExitCode listedWrittenIds(std::vector<NodeId> &ids);
        // Reached from the root through links that agree both ways (as updateNodeWithDb walks); depth from the root.
        bool isReachable(const Node &node, size_t &depth) const;
        static bool lacksDbValues(const Node &node);
        // Fills what the node lacks from its row; resolves a temporary node first.
        [[nodiscard]] ExitCode fillFromDb(Node &node);
        // The side's row of `id`; a missing row is logged with `notFoundText` and the id.
        [[nodiscard]] ExitCode readRow(const NodeId &id, DbNode &row, const char *notFoundText);
        [[nodiscard]] ExitCode addMissingDbNodes(NodeSet &dbNodeIds);
        // Takes the nodes that fillFromDb found without a row, and what lies below them, out of the tree.
        [[nodiscard]] ExitCode removeRowlessNodes();

        // --- temporary nodes (updatetreeworker_tmpnodes.cpp) ---
        [[nodiscard]] ExitCode createTmpNode(NodePtr &tmpNode, const SyncName &name, NodePtr parentNode);
        [[nodiscard]] ExitCode updateTmpNode(NodePtr tmpNode);
        [[nodiscard]] bool updateTmpFileNode(NodePtr node, FSOpPtr dataOp, FSOpPtr deleteOp, OperationType event);
        [[nodiscard]] bool mergingTempNodeToRealNode(NodePtr tmpNode, NodePtr realNode);
        [[nodiscard]] ExitCode mergeNodeToParentChildren(NodePtr parentNode, NodePtr node);

        SyncDbReadOnlyCache &_syncDbCache;
        const FSOpSetPtr _operationSet;
        const UpdateTreePtr _updateTree;
        // File creates of the run by NFC path: filled at step 4, shrunk by its pairing, read by step 6.
        struct PathHash {
                size_t operator()(const SyncPath &path) const { return std::hash<SyncName>{}(path.native()); }
        };
        std::unordered_map<SyncPath, FSOpPtr, PathHash> _fileCreateOperationsByPath;
        const ReplicaSide _side;
        // Whether this run looks at the touched nodes only (the last run left the tree complete).
        bool _incremental = false;
        // Whether ids the database knows may be missing from the tree: entries were removed or found through
        // previous ids since the last complete run, or the run walks everything.
        bool _checkAllDbIds = true;
        // Rows the database wrote since the tree was last complete (an incremental run only): their ids are looked
        // for in the tree and their nodes completed again.
        SyncDbReadOnlyCache::RowChanges _writtenRows;
        std::vector<std::weak_ptr<Node>> _unfilled; // filled during the completion for the next run
        std::vector<NodePtr> _rowless;              // nodes without a row or an event, found during the completion
};

template<class... Args>
NodePtr UpdateTreeWorker::makeNode(Args &&...args) noexcept {
    try {
        return std::make_shared<Node>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace ZYN
