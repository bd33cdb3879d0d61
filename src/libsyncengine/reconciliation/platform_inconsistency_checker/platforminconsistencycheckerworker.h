#pragma once

#include "libsyncengine/reconciliation/operationprocessor.h"

#include <optional>
#include <vector>

namespace ZYN {

// What the platform inconsistency checker asks of its sync beyond the operation processor; SyncPal implements it.
class PlatformInconsistencyCheckerHost : public virtual OperationProcessorHost {
    public:
        // Puts the item into that side's temporary blacklist (path relative to the sync folder).
        virtual void blacklistTemporarily(const NodeId &nodeId, const SyncPath &relativePath, ReplicaSide side) = 0;
};

// Step Reconciliation1: takes out of both update trees the items whose names this platform cannot hold, and one of
// two siblings whose names clash. Remote names must fit the local file system: NUL and '/' are forbidden, "." and ".."
// reserved, 255 bytes a name and 4096 a path; siblings clash when their names differ only by Unicode normalisation,
// or also by letter case where the sync folder's volume folds case. Local names keep the checks for what the remote
// side cannot take (over-long names, names of only white space) and the normalisation clash.
//
// The rules are those of a walk of both whole trees from their roots, which stops below a deleted or refused item.
// When both trees can tell which nodes changed since this worker last looked, only those are checked, with their
// parents for clashes and the local nodes named with white space only (that rule applies to unchanged items too);
// the answers are the walk's. Otherwise both trees are walked whole.
// Runs on its own thread; no lock: the trees are touched by the running step only.
class PlatformInconsistencyCheckerWorker : public OperationProcessor {
    public:
        // caseInsensitiveVolume: the answer of the volume probe; when absent the sync folder is probed at the first run.
        PlatformInconsistencyCheckerWorker(std::shared_ptr<PlatformInconsistencyCheckerHost> host, const std::string &name,
                                           const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                           std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                           std::optional<bool> caseInsensitiveVolume = std::nullopt);

        ~PlatformInconsistencyCheckerWorker() override;

    protected:
        void execute() override;

    private:
        struct RemovalEntry {
                NodeId remoteNodeId;
                NodeId localNodeId;
        };
        class Reach;

        ExitCode checkTree(ReplicaSide side);
        ExitCode checkSubtree(ReplicaSide side, const std::shared_ptr<Node> &node);
        // Checks the nodes that can have changed; false, with nothing done, when a tree cannot tell which.
        bool checkChangedNodes();
        void checkChangedNodes(ReplicaSide side, const std::vector<std::shared_ptr<Node>> &marked);
        // Why the walk refuses the node by its own name; None when it does not. Deleted nodes are not asked.
        InconsistencyType nameInconsistency(const std::shared_ptr<Node> &node) const;
        // One of two children of `parent` whose names clash is blacklisted.
        void checkSiblingClash(const std::shared_ptr<Node> &parent, bool caseInsensitive);
        void blacklistNode(const std::shared_ptr<Node> &node, InconsistencyType type);
        bool pathIsTooLong(const std::shared_ptr<Node> &node) const;
        bool caseInsensitiveVolume();
        // Lists the local nodes named with white space only, below every node of the tree.
        void findOnlySpacesNodes();

        std::shared_ptr<PlatformInconsistencyCheckerHost> _checkerHost;
        std::optional<bool> _caseInsensitiveVolume;
        std::vector<RemovalEntry> _pendingRemovals;
        // Every local node named with white space only when this worker last looked, if that was after a complete
        // run of each tree's worker (their counts then); else the next run walks the trees.
        std::vector<std::weak_ptr<Node>> _onlySpacesNodes;
        std::optional<std::pair<uint64_t, uint64_t>> _seenWorkerRuns;
};

} // namespace ZYN
