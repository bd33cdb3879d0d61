#pragma once

#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/operationprocessor.h"

#include <list>
#include <optional>
#include <vector>

namespace ZYN {

// What the conflict finder asks of its sync beyond the operation processor; SyncPal implements it.
class ConflictFinderHost : public virtual OperationProcessorHost {
    public:
        // True once the sync has completed a full pass.
        virtual bool syncHasFullyCompleted() const = 0;
};

// Step Reconciliation2: compares the two update trees and queues every pair of changes that cannot both be propagated
// as they stand, move-move cycles included. Writes only the queue and the nodes' considered-conflict marks. Runs on
// its own thread; no lock: the trees and the queue are touched by the running step only.
class ConflictFinderWorker : public OperationProcessor {
    public:
        ConflictFinderWorker(std::shared_ptr<ConflictFinderHost> host, const std::string &name, const std::string &shortName,
                             std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                             std::shared_ptr<SyncDb> syncDb, std::shared_ptr<ConflictQueue> conflictQueue);

        ~ConflictFinderWorker() override;

    protected:
        void execute() override;

    private:
        using NodeList = std::vector<std::shared_ptr<Node>>;

        void findConflicts();
        void findConflictsInTree(NodeList &localMovedDirs, NodeList &remoteMovedDirs);
        void examineNode(const std::shared_ptr<Node> &node);
        void pushConflict(const Conflict &conflict);
        void pushConflicts(const std::optional<std::list<Conflict>> &conflicts);

        // A conflict of a symmetric kind, marked on `other` so that the pair yields it once.
        static Conflict markedConflict(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &other, ConflictType type);
        std::optional<Conflict> checkCreateCreateConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkEditEditConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkMoveDeleteConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkEditDeleteConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkMoveCreateConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkMoveMoveDestConflict(const std::shared_ptr<Node> &node);
        std::optional<Conflict> checkMoveMoveSourceConflict(const std::shared_ptr<Node> &node);
        std::optional<std::list<Conflict>> checkParentDeleteConflicts(const std::shared_ptr<Node> &node, OperationType event,
                                                                      ConflictType type);
        std::optional<NodeList> collectChangedDescendants(OperationType event, const std::shared_ptr<Node> &node) const;
        enum class PathLookUp { Found, NotFound, Failed };
        // Whether the database holds the directory's path before this pass's changes.
        PathLookUp lookUpPreviousPath(const std::shared_ptr<Node> &dir);
        std::optional<std::list<Conflict>> determineMoveMoveCycleConflicts(const NodeList &localMovedDirs,
                                                                           const NodeList &remoteMovedDirs);
        // The same-name child of the moved or created node's parent's counterpart, passing over deleted children.
        std::shared_ptr<Node> sameNameChildInOtherTree(const std::shared_ptr<Node> &node, bool parentMayBeNew);

        std::shared_ptr<ConflictFinderHost> _finderHost;
        std::shared_ptr<ConflictQueue> _conflictQueue;
};

} // namespace ZYN
