#pragma once

#include "libsyncengine/worker_base/isyncworker.h"
#include "operationprocessorhost.h"

#include <memory>
#include <optional>
#include <string>

namespace ZYN {

class DbNode;
class Node;
class SnapshotItem;
class SyncDb;
class UpdateTree;

// Base of the step workers that work on the two update trees of a sync after update detection. Adds what they share:
// the node of the other tree that stands for the same item, the pseudo-conflict test (both sides already equal), the
// test whether a local edit must be propagated, and ancestry. Runs on the worker's own thread; takes no lock of its
// own: the trees and nodes are touched by the running step only, and the sync database and its cache lock themselves.
class OperationProcessor : public ISyncWorker {
    public:
        // With useSyncDbCache, look-ups read the sync database's read-only cache, else the database itself.
        OperationProcessor(std::shared_ptr<OperationProcessorHost> host, const std::string &name, const std::string &shortName,
                           std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                           std::shared_ptr<SyncDb> syncDb, bool useSyncDbCache);

        // The node of the other tree for the same item: through the database, or, for an item the database does not
        // know, through its nearest known ancestor and the path below it. Null when there is none.
        virtual std::shared_ptr<Node> correspondingNodeInOtherTree(std::shared_ptr<Node> node);
        // The same through the node's own database id only.
        std::shared_ptr<Node> correspondingNodeDirect(std::shared_ptr<Node> node);
        std::shared_ptr<Node> findCorrespondingNodeFromPath(std::shared_ptr<Node> node);
        // propagate is false only for a local edit whose only change is the creation time.
        ExitInfo editChangeShouldBePropagated(std::shared_ptr<Node> node, bool &propagate);
        // True when both changes end in the same state, so that only the database needs updating. Two files count as
        // equal only when their contents are known to be equal: equal metadata alone never makes a pseudo-conflict.
        bool isPseudoConflict(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode);
        // True when both files were created or edited to the same content. Unlike isPseudoConflict, a move both sides
        // made alike does not count: it says nothing of the contents.
        bool isPseudoEdit(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &correspondingNode);
        // `other` is the node itself or one of its ancestors; the root never counts.
        static bool isUnder(std::shared_ptr<const Node> node, std::shared_ptr<const Node> other);
        // Whether an unchanged node is not where the frozen snapshot holds its item (`item`, null when the snapshot
        // lacks it): the item is out of the sync (kept out by the observer, or the other item of its row is), so the
        // tree shows it at its recorded place wherever it is now.
        static bool standsElsewhere(const std::shared_ptr<Node> &node, const std::shared_ptr<const SnapshotItem> &item);

    protected:
        std::shared_ptr<UpdateTree> updateTree(ReplicaSide side) const;
        // The nodes of both trees that carry a change event, in the order of a breadth-first walk of both trees from
        // their roots (by depth, the local tree first at each depth). False when a tree cannot tell which nodes can
        // carry one, or the links of such a node up to its root disagree: the caller then walks the trees.
        [[nodiscard]] bool changedNodesInWalkOrder(std::vector<std::shared_ptr<Node>> &nodes) const;
        const std::shared_ptr<OperationProcessorHost> &host() const { return _host; }
        const std::shared_ptr<SyncDb> &syncDb() const { return _syncDb; }

        // The database look-ups, through the cache or the database as the switch says.
        [[nodiscard]] bool lookUpDbId(ReplicaSide side, const NodeId &id, DbNodeId &dbId, bool &found);
        [[nodiscard]] bool lookUpId(ReplicaSide side, DbNodeId dbId, NodeId &id, bool &found);
        [[nodiscard]] bool lookUpNode(DbNodeId dbId, DbNode &dbNode, bool &found);
        [[nodiscard]] bool lookUpNode(ReplicaSide side, const NodeId &id, DbNode &dbNode, bool &found);
        [[nodiscard]] bool lookUpPath(ReplicaSide side, const NodeId &id, SyncPath &path, bool &found);
        [[nodiscard]] bool lookUpId(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &id, bool &found);

    private:
        // The content checksum of a node's item: the snapshot's, else, for a local file, the hash of its bytes.
        std::string contentChecksumOf(const std::shared_ptr<Node> &node) const;
        bool sameContent(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &correspondingNode) const;

        std::shared_ptr<OperationProcessorHost> _host;
        std::shared_ptr<UpdateTree> _localTree;
        std::shared_ptr<UpdateTree> _remoteTree;
        std::shared_ptr<SyncDb> _syncDb;
        bool _useSyncDbCache;
};

} // namespace ZYN
