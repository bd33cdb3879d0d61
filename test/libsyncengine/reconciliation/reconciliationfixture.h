#pragma once

#include "../db/syncdbfixture.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/conflict_finder/conflictfinderworker.h"
#include "libsyncengine/reconciliation/operationprocessorhost.h"
#include "libsyncengine/reconciliation/syncoperation.h"
#include "libsyncengine/support/updatetreepair.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace ZYN::test {

// The sync as the reconciliation workers see it: a sync folder, frozen snapshot answers set by the test, and the
// errors and requests the workers hand back. Used from the worker's thread while the test waits for it.
template<class HostInterface>
class FakeReconciliationHost : public HostInterface {
    public:
        explicit FakeReconciliationHost(SyncPath localPath) : _localPath(std::move(localPath)) {}

        int syncDbId() const override { return 1; }
        void addError(const Error &error) override { errors.push_back(error); }
        SyncPath localPath() const override { return _localPath; }
        bool isLink(ReplicaSide side, const NodeId &id) const override { return links.contains({side, id}); }
        std::string contentChecksum(ReplicaSide side, const NodeId &id) const override {
            const auto found = checksums.find({side, id});
            return found == checksums.end() ? std::string() : found->second;
        }

        std::vector<Error> errors;
        std::map<std::pair<ReplicaSide, NodeId>, std::string> checksums;
        std::set<std::pair<ReplicaSide, NodeId>> links;

    private:
        SyncPath _localPath;
};

// A host whose restart requests are recorded.
template<class HostInterface>
class RestartRecordingHost : public FakeReconciliationHost<HostInterface> {
    public:
        using FakeReconciliationHost<HostInterface>::FakeReconciliationHost;
        void setRestart(bool value) override { restart = value; }
        bool restart = false;
};

class FinderHost : public FakeReconciliationHost<ConflictFinderHost> {
    public:
        using FakeReconciliationHost::FakeReconciliationHost;
        bool syncHasFullyCompleted() const override { return true; }
};

// Two update trees over a real sync database. Items known to the database are built on both sides at once (local id
// "l<name>", remote id "r<name>"); new items on one side only. Events are set after the nodes are linked.
class ReconciliationFixture : public SyncDbFixture, public UpdateTreePair {
    protected:
        void SetUp() override {
            SyncDbFixture::SetUp();
            initTrees(_syncDb->rootNode());
        }

        void TearDown() override { clearTrees(); }

        // An item that the database knows, under `parent` (empty: the root), unchanged on both sides.
        Pair known(const SyncName &name, NodeType type = NodeType::File, const Pair &parent = {}, int64_t size = 10) {
            const NodePtr localParent = parent.local ? parent.local : _localTree->rootNode();
            const NodePtr remoteParent = parent.remote ? parent.remote : _remoteTree->rootNode();
            const DbNodeId dbId = insert(makeDbNode(*localParent->idb(), name, name, "l" + name, "r" + name, type, size));
            return {attach(ReplicaSide::Local, dbId, name, type, "l" + name, size, localParent),
                    attach(ReplicaSide::Remote, dbId, name, type, "r" + name, size, remoteParent)};
        }

        // A new item on one side only, with its Create event.
        NodePtr created(ReplicaSide side, const SyncName &name, NodeType type = NodeType::File, NodePtr parent = nullptr,
                        int64_t size = 10, const NodeId &id = NodeId()) {
            if (!parent) parent = tree(side)->rootNode();
            const NodeId nodeId = id.empty() ? (side == ReplicaSide::Local ? "new-l" : "new-r") + name : id;
            auto node = attach(side, std::nullopt, name, type, nodeId, size, parent);
            node->setChangeEvents(OperationType::Create);
            return node;
        }

        // Moves a node to `newParent` under `newName`, with the Move event and its origin.
        static void move(const NodePtr &node, const NodePtr &newParent, const SyncName &newName) {
            const auto oldParent = node->parentNode();
            node->setMoveOriginInfos(Node::MoveOriginInfos(node->getPath(), oldParent->id().value_or("")));
            (void)oldParent->deleteChildren(node);
            node->setName(newName);
            EXPECT_TRUE(newParent->insertChildren(node));
            node->insertChangeEvent(OperationType::Move);
        }

        // f.txt -> dir/g.txt on both sides: the same move made twice.
        Pair movedAlikeOnBothSides() {
            const Pair dir = known("dir", NodeType::Directory);
            const Pair file = known("f.txt");
            move(file.local, dir.local, "g.txt");
            move(file.remote, dir.remote, "g.txt");
            return file;
        }

        // a -> b/a locally, b -> a/b remotely: each directory moved into the other.
        std::pair<Pair, Pair> moveMoveCycle() {
            const Pair a = known("a", NodeType::Directory);
            const Pair b = known("b", NodeType::Directory);
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            move(a.local, b.local, "a");
            move(b.remote, a.remote, "b");
            return {a, b};
        }

        static void edit(const NodePtr &node, int64_t newSize) {
            node->setSize(newSize);
            node->setLastmodified(node->lastmodified().value_or(0) + 100);
            node->insertChangeEvent(OperationType::Edit);
        }

        static void remove(const NodePtr &node) { node->insertChangeEvent(OperationType::Delete); }

        // Writes a file into the sync folder at the node's path.
        void writeLocal(const NodePtr &node, const std::string &content) {
            const SyncPath path = _syncFolder.path() / node->getPath();
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << content;
        }

        // Runs the conflict finder over the two trees; answers its queue.
        std::shared_ptr<ConflictQueue> findConflicts() {
            auto queue = std::make_shared<ConflictQueue>(_localTree, _remoteTree);
            ConflictFinderWorker finder(std::make_shared<FinderHost>(_syncFolder.path()), "Conflict Finder", "COFD", _localTree,
                                        _remoteTree, _syncDb, queue);
            finder.start();
            finder.waitForExit();
            EXPECT_EQ(finder.exitCode(), ExitCode::Ok);
            EXPECT_TRUE(queue->updated());
            return queue;
        }

        static std::vector<SyncOpPtr> operationsOf(const SyncOperationList &list) {
            std::vector<SyncOpPtr> ops;
            for (const UniqueId id : list.opSortedList()) ops.push_back(list.getOp(id));
            return ops;
        }

        static std::string xxh3(const std::string &content) { return Utility::computeXxHash(content); }

        TempDir _syncFolder;
};

} // namespace ZYN::test
