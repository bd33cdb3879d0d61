#pragma once

#include "libsyncengine/reconciliation/operationprocessor.h"
#include "libsyncengine/reconciliation/syncoperation.h"

#include <deque>
#include <functional>
#include <unordered_set>

namespace ZYN {

// What the operation generator asks of its sync beyond the operation processor; SyncPal implements it.
class OperationGeneratorHost : public virtual OperationProcessorHost {
    public:
        // Makes the sync loop start another pass even when no new change arrives.
        virtual void setRestart(bool restart) = 0;
};

// Step Reconciliation4: turns the change events of both update trees into operations, one per event, breadth-first
// over both trees (local nodes of a depth before remote ones); an event that the other side already matches gives a
// database-only operation (omit flag). Refuses the pass when the sync folder's volume cannot hold the bytes to
// download plus a fixed reserve. Runs on its own thread; no lock: the trees and the list are touched by this step only.
class OperationGeneratorWorker : public OperationProcessor {
    public:
        // Free bytes on the volume of a path, -1 when unknown.
        using FreeDiskSpace = std::function<int64_t(const SyncPath &)>;

        OperationGeneratorWorker(std::shared_ptr<OperationGeneratorHost> host, const std::string &name,
                                 const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                 std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                 std::shared_ptr<SyncOperationList> syncOps, VirtualFileMode vfsMode,
                                 FreeDiskSpace freeDiskSpace = FreeDiskSpace());

        int64_t bytesToDownload() const { return _bytesToDownload; }

        ~OperationGeneratorWorker() override;

    protected:
        void execute() override;

    private:
        void generateCreateOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode);
        void generateDeleteOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode);
        void generateEditOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode);
        void generateMoveOperation(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode);
        void markDescendantsProcessed(const std::shared_ptr<Node> &node);
        // Queues the node's children, repairing a child whose parent link points elsewhere.
        void queueChildren(const std::shared_ptr<Node> &node);
        // Sets the exit code and cause when the volume cannot take the bytes to download and the reserve.
        void checkFreeSpace(ExitCode &exitCode);

        std::shared_ptr<OperationGeneratorHost> _generatorHost;
        std::shared_ptr<SyncOperationList> _syncOps;
        VirtualFileMode _vfsMode;
        FreeDiskSpace _freeDiskSpace;

        std::deque<std::shared_ptr<Node>> _nodeQueue;
        std::unordered_set<NodeId> _deletedNodeIds;
        int64_t _bytesToDownload = 0;
};

} // namespace ZYN
