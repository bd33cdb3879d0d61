#pragma once

#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace ZYN::test {

// Both update trees over one database root, for fixtures that link nodes by hand. clearTrees() breaks the nodes'
// links, which hold each other by shared pointer.
class UpdateTreePair {
    protected:
        struct Pair {
                NodePtr local;
                NodePtr remote;
        };

        void initTrees(const DbNode &root) {
            _localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, root);
            _remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, root);
            _localTree->init();
            _remoteTree->init();
        }
        void clearTrees() {
            _localTree->clear();
            _remoteTree->clear();
        }

        std::shared_ptr<UpdateTree> tree(ReplicaSide side) const { return side == ReplicaSide::Local ? _localTree : _remoteTree; }

        // A node linked below `parent` in the side's tree, without change events.
        NodePtr attach(ReplicaSide side, std::optional<DbNodeId> dbId, const SyncName &name, NodeType type, const NodeId &id,
                       int64_t size, const NodePtr &parent) {
            auto node = std::make_shared<Node>(dbId, side, name, type, OperationType::None, id, 1000, 1000, size, parent);
            EXPECT_TRUE(parent->insertChildren(node));
            tree(side)->insertNode(node);
            return node;
        }

        std::shared_ptr<UpdateTree> _localTree;
        std::shared_ptr<UpdateTree> _remoteTree;
};

} // namespace ZYN::test
