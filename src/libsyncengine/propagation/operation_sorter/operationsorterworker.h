#pragma once

#include "cyclefinder.h"
#include "libsyncengine/reconciliation/operationprocessor.h"
#include "libsyncengine/reconciliation/syncoperation.h"
#include "operationsorterfilter.h"

#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ZYN {

// What the sorter asks of its sync beyond the operation processor; SyncPal implements it.
class OperationSorterHost : public OperationProcessorHost {
    public:
        // Makes the sync loop start another pass even when no new change arrives.
        virtual void setRestart(bool restart) = 0;
        // Makes the sync loop clear both update trees when the pass reaches Done.
        virtual void setClearUpdateTrees() = 0;
};

// Step Propagation1: puts the sync's operations in an order the executor can carry out from the front. Nine rules
// move an operation behind the one it depends on, pass after pass, over candidate pairs picked once per run by the
// filter; a cycle among the moves is broken by a temporary rename that becomes the pass's only operation; a first
// move of a folder below its own former place cuts the list down to what can go first.
// Every pass costs the number of candidates plus n log n: an operation's place is an order label, so "is a before
// b" is one comparison and a move is a splice. The passes are capped; when the cap is reached, the list is sorted
// once by every dependency the rules named. Runs on its own thread; no lock: while this step runs no other worker of
// the sync touches the list, the trees or the database cache.
class OperationSorterWorker : public OperationProcessor {
    public:
        using Reordering = std::pair<SyncOpPtr, SyncOpPtr>;

        OperationSorterWorker(std::shared_ptr<OperationSorterHost> host, const std::string &name, const std::string &shortName,
                              std::shared_ptr<UpdateTree> localTree, std::shared_ptr<UpdateTree> remoteTree,
                              std::shared_ptr<SyncDb> syncDb, std::shared_ptr<SyncOperationList> syncOps);
        ~OperationSorterWorker() override;

        static bool hasMoveOperations(std::shared_ptr<SyncOperationList> list);
        // Passes after which the list is sorted once by the dependencies the rules named.
        static constexpr int maxPasses = 16;

    protected:
        void execute() override;

        // Public to the tests through a subclass: the parts of the step.
        void sortOperations();
        void moveFirstAfterSecond(const SyncOpPtr &opToMove, const SyncOpPtr &afterThisOp);
        std::pair<SyncOpPtr, SyncOpPtr> extractOpsByType(OperationType type1, OperationType type2, SyncOpPtr op1,
                                                         SyncOpPtr op2) const;
        [[nodiscard]] bool getIdFromDb(ReplicaSide side, const SyncPath &path, NodeId &id) const;
        SyncOpPtr findAncestorCreateOp(const SyncOpPtr &createOp, const std::unordered_map<UniqueId, int> &positions,
                                       int &depth) const;
        [[nodiscard]] bool breakCycle(SyncOperationList &cycle, const SyncOpPtr &renameOp);
        // The operation of the cycle whose item is renamed to break it; null when none can be.
        SyncOpPtr chooseCycleBreak(SyncOperationList &cycle);
        // Whether `item` stands where the move `op` puts its item, in the tree the move changes.
        bool holdsDestinationOf(const std::shared_ptr<Node> &item, const SyncOpPtr &op);
        std::optional<SyncOperationList> fixImpossibleFirstMoveOp();

        void fixDeleteBeforeMove();
        void fixMoveBeforeCreate();
        void fixMoveBeforeReadBelowIt();
        void fixMoveBeforeDelete();
        void fixCreateBeforeMove();
        void fixDeleteBeforeCreate();
        void fixMoveBeforeMoveOccupied();
        void fixCreateBeforeCreate();
        void fixEditBeforeMove();
        void fixMoveBeforeMoveHierarchyFlip();

        const std::list<Reordering> &reorderings() const { return _reorderings; }
        const OperationSorterFilter &filter() const { return _filter; }

    private:
        struct PairHash {
                size_t operator()(const std::pair<UniqueId, UniqueId> &pair) const noexcept;
        };

        // Order labels of the current list; rebuilt when a move finds no free label between two neighbours.
        void indexPositions();
        // Applies the nine rules once; true when the order changed.
        void applyRules();
        // Stable sort of the list by every dependency named so far; false when they form a cycle.
        [[nodiscard]] bool sortByDependencies();
        // Breaks a cycle of `pairs` when there is one; true when the list was replaced by the rename.
        [[nodiscard]] bool searchAndBreakCycle(const std::list<Reordering> &pairs, bool &cycleFound);
        // The pre-move path of a folder: its move origin when it moved, else its path.
        static SyncPath preMovePath(const std::shared_ptr<Node> &folder);
        // The recorded id of a deleted item's folder, by the folder's pre-move path; false when there is none.
        [[nodiscard]] bool recordedParentIdOf(const std::shared_ptr<Node> &deletedNode, NodeId &recordedId) const;

        std::shared_ptr<OperationSorterHost> _sorterHost;
        std::shared_ptr<SyncOperationList> _syncOps;
        std::list<Reordering> _reorderings;
        bool _hasOrderChanged = false;
        OperationSorterFilter _filter;

        // Per run: place of each id in the list and its order label (smaller stands earlier).
        std::unordered_map<UniqueId, std::list<UniqueId>::iterator> _positions;
        std::unordered_map<UniqueId, int64_t> _labels;
        std::unordered_set<std::pair<UniqueId, UniqueId>, PairHash> _recordedReorderings;
        // Every (later, earlier) pair a rule asked for, whether or not it had to move anything.
        std::list<Reordering> _dependencies;
        std::unordered_set<std::pair<UniqueId, UniqueId>, PairHash> _recordedDependencies;
};

} // namespace ZYN
