#pragma once

#include "libsyncengine/reconciliation/syncoperation.h"

#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZYN {

// Picks, in one walk over a sync's operations, the pairs (and for edits the groups) whose relative order the
// sorter's rules must check, so that no rule compares every operation with every other on every pass. Path
// relations are found by walking each path's ancestors in hash maps, so the walk costs the number of operations
// times the path depth. Owned by the sorter; keeps a reference to the index of the sync's operation list, which
// outlives it. No lock: runs on the sorter's thread while no other step touches the list.
class OperationSorterFilter {
    public:
        using OpPair = std::pair<SyncOpPtr, SyncOpPtr>;
        using OpPairs = std::list<OpPair>;

        explicit OperationSorterFilter(const std::unordered_map<UniqueId, SyncOpPtr> &ops);

        void filterOperations();
        void clear();

        // Either order inside a pair; the rule takes it apart by type.
        const OpPairs &fixDeleteBeforeMoveCandidates() const { return _fixDeleteBeforeMoveCandidates; }
        const OpPairs &fixMoveBeforeCreateCandidates() const { return _fixMoveBeforeCreateCandidates; }
        const OpPairs &fixMoveBeforeDeleteCandidates() const { return _fixMoveBeforeDeleteCandidates; }
        const OpPairs &fixCreateBeforeMoveCandidates() const { return _fixCreateBeforeMoveCandidates; }
        const OpPairs &fixDeleteBeforeCreateCandidates() const { return _fixDeleteBeforeCreateCandidates; }
        // (move into a name, move that vacates that name).
        const OpPairs &fixMoveBeforeMoveOccupiedCandidates() const { return _fixMoveBeforeMoveOccupiedCandidates; }
        const std::unordered_map<DbNodeId, std::list<SyncOpPtr>> &fixEditBeforeMoveCandidates() const {
            return _fixEditBeforeMoveCandidates;
        }
        // (move of the directory that was outside and ends up inside, move of the other directory).
        const OpPairs &fixMoveBeforeMoveHierarchyFlipCandidates() const { return _fixMoveBeforeMoveHierarchyFlipCandidates; }

    private:
        // Working maps are keyed by target side and a name or path: operations of the two sides never pair, and one
        // side's operation must not hide the other side's under the same key.
        struct SideKey {
                ReplicaSide side;
                SyncName value;
                bool operator==(const SideKey &other) const = default;
        };
        struct SideKeyHash {
                size_t operator()(const SideKey &key) const noexcept;
        };
        using NameMap = std::unordered_map<SideKey, SyncOpPtr, SideKeyHash>;
        using KeyMultiMap = std::unordered_map<SideKey, std::vector<SyncOpPtr>, SideKeyHash>;
        struct WorkingMaps;

        // These three key each operation by the folder and name it frees or takes, so that an operation of the same
        // name in another folder does not hide the pair.
        void filterDeleteBeforeMoveCandidates(const SyncOpPtr &op, KeyMultiMap &deletedOrMovedNames);
        void filterMoveBeforeCreateCandidates(const SyncOpPtr &op, KeyMultiMap &createdOrVacatedNames);
        void filterDeleteBeforeCreateCandidates(const SyncOpPtr &op, KeyMultiMap &deletedOrCreatedNames);
        void filterMoveBeforeMoveOccupiedCandidates(const SyncOpPtr &op, NameMap &vacatedNames, NameMap &occupiedNames);
        void filterEditBeforeMoveCandidates(const SyncOpPtr &op);
        // The three path relations need every directory delete, directory create and directory move known before
        // the moves look up their ancestors, so they run as a second walk over the operations.
        void collectDirectories(const SyncOpPtr &op, WorkingMaps &maps);
        void filterPathCandidates(const SyncOpPtr &op, const WorkingMaps &maps);

        static SyncPath nodePath(const SyncOpPtr &op);
        static SyncPath originPath(const SyncOpPtr &op);
        // Where the database records the affected item (NFC): its path with the nearest moved ancestor put back.
        static SyncPath recordedPath(const SyncOpPtr &op);

        const std::unordered_map<UniqueId, SyncOpPtr> &_ops;
        OpPairs _fixDeleteBeforeMoveCandidates;
        OpPairs _fixMoveBeforeCreateCandidates;
        OpPairs _fixMoveBeforeDeleteCandidates;
        OpPairs _fixCreateBeforeMoveCandidates;
        OpPairs _fixDeleteBeforeCreateCandidates;
        OpPairs _fixMoveBeforeMoveOccupiedCandidates;
        std::unordered_map<DbNodeId, std::list<SyncOpPtr>> _fixEditBeforeMoveCandidates;
        OpPairs _fixMoveBeforeMoveHierarchyFlipCandidates;
};

} // namespace ZYN
