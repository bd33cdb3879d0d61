#pragma once

#include "libsyncengine/reconciliation/operationprocessor.h"

#include <optional>
#include <vector>

namespace ZYN {

class SnapshotItem;

// What the platform inconsistency checker asks of its sync beyond the operation processor; SyncPal implements it.
class PlatformInconsistencyCheckerHost : public virtual OperationProcessorHost {
    public:
        // Puts the item into that side's temporary blacklist (path relative to the sync folder).
        virtual void blacklistTemporarily(const NodeId &nodeId, const SyncPath &relativePath, ReplicaSide side) = 0;
        // Makes the sync loop start another pass even when no new change arrives.
        virtual void setRestart(bool restart) = 0;
        // The item as the snapshot of that side frozen for the pass holds it; null when the snapshot lacks it.
        virtual std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const = 0;
};

// Step Reconciliation1: takes out of both update trees the items whose names this platform cannot hold, and one of
// two siblings whose names clash. Remote names must fit the local file system: NUL and '/' are forbidden, "." and ".."
// reserved, 255 bytes a name and 4096 a path; siblings clash when their names differ only by Unicode normalisation,
// or also by letter case where the sync folder's volume folds case; an item out of the sync, which the tree shows at
// its recorded place wherever it is now, clashes with nothing. Local names keep the checks for what the remote
// side cannot take (over-long names, names of only white space) and the normalisation clash.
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

        ExitCode checkTree(ReplicaSide side);
        ExitCode checkRemoteTree(const std::shared_ptr<Node> &node);
        ExitCode checkLocalTree(const std::shared_ptr<Node> &node);
        // False when the node was blacklisted.
        bool checkRemoteNodeName(const std::shared_ptr<Node> &node);
        // One of two children of `parent` whose names clash is blacklisted.
        void checkSiblingClash(const std::shared_ptr<Node> &parent, bool caseInsensitive);
        void blacklistNode(const std::shared_ptr<Node> &node, InconsistencyType type);
        // An unchanged node that the frozen snapshot does not hold at its place in the tree: its item is out of the
        // sync (kept out by the observer as a twin, or the other item of its row is), so no change of it was seen.
        bool standsElsewhere(const std::shared_ptr<Node> &node) const;
        bool pathIsTooLong(const std::shared_ptr<Node> &node) const;
        bool caseInsensitiveVolume();

        std::shared_ptr<PlatformInconsistencyCheckerHost> _checkerHost;
        std::optional<bool> _caseInsensitiveVolume;
        std::vector<RemovalEntry> _pendingRemovals;
};

} // namespace ZYN
