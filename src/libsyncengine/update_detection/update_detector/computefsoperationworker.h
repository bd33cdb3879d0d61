#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/worker_base/isyncworker.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationhost.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ZYN {

class ConstSnapshot;
class ExclusionTemplateCache;
class FSOperation;
class FSOperationSet;
class Snapshot;
class SyncDbReadOnlyCache;
class SyncNodeCache;

// The change computation of one sync: compares the frozen snapshots of both sides with the sync database
// (through its read-only cache) and fills each side's operation set with the creates, moves, edits and
// deletes found since the last synchronisation. A run ends with both sets complete, or with both empty.
// While the database copy stays the same, or changed only by writes that named their rows, a run looks only at
// the items each snapshot changed since the side's last quiet run, at the ids of those rows and at what the
// previous run remembered (SideMemory); otherwise it walks every row and item.
//
// Ownership: the sync owns the worker for its whole life and hands it, through the constructor, the read-only
// cache (which must outlive the worker), both operation sets, the filters and the host; the frozen snapshots
// of a cycle are handed in before each start (setSnapshots).
// Threads: execute() runs on the worker's own thread; setSnapshots and fileSizeMismatchMap are called by the
// sync loop while the worker is not running. No lock of its own: the cache, the snapshots and the operation
// sets lock themselves per call.
class ComputeFSOperationWorker : public ISyncWorker {
    public:
        // host may be null: a standalone worker (no blacklisting, no error records, sync database id -1).
        // exclusionTemplateCache and syncNodeCache may be null: nothing is then excluded or unsynced.
        ComputeFSOperationWorker(std::shared_ptr<ComputeFSOperationHost> host, SyncDbReadOnlyCache &syncDbReadOnlyCache,
                                 const SyncPath &localPath, std::shared_ptr<ConstSnapshot> localSnapshot,
                                 std::shared_ptr<ConstSnapshot> remoteSnapshot, std::shared_ptr<FSOperationSet> localOperationSet,
                                 std::shared_ptr<FSOperationSet> remoteOperationSet,
                                 std::shared_ptr<ExclusionTemplateCache> exclusionTemplateCache,
                                 std::shared_ptr<SyncNodeCache> syncNodeCache, const std::string &name = "Compute FS Operations",
                                 const std::string &shortName = "COOP");
        // Stops and joins the run: it reads this object's members.
        ~ComputeFSOperationWorker() override;

        // The frozen copies of the next cycle; only while the worker is not running.
        void setSnapshots(std::shared_ptr<ConstSnapshot> localSnapshot, std::shared_ptr<ConstSnapshot> remoteSnapshot);

        // Local files whose size no longer matches their remote copy: local id -> absolute path.
        std::unordered_map<NodeId, SyncPath> fileSizeMismatchMap() const { return _fileSizeMismatchMap; }

    protected:
        void execute() override;

    private:
        // Bounds the walk up the database's parents, as deep as the database's own walks go.
        static constexpr std::size_t maxUnsyncedSearchDepth = 4096;
        using NodeIdsSet = std::unordered_set<NodeIds, NodeIds::HashFunction>;

        // A side as it stood at the end of the last run that found nothing on it. While its snapshot, the database
        // and the unsynced lists are all the same again, the side holds nothing new.
        struct QuietSide {
                uint64_t snapshotRevision = 0;
                uint64_t dbRevision = 0;
                NodeSet remoteUnsyncedList;
                NodeSet remoteTmpUnsyncedList;
                NodeSet localTmpUnsyncedList;
        };

        // What a complete run left of one side for the next one, which then looks only at the items changed
        // since its last quiet run (Snapshot::changedIdsSince) and at these, instead of every row and item. Valid
        // while the database copy is the one it was taken from, or the cache names the rows written since.
        struct SideMemory {
                bool valid = false;
                uint64_t dbRevision = 0;
                NodeSet absentIds;  // the side's ids of listed rows whose item the snapshot lacks
                NodeSet unknownIds; // the snapshot's items that no row names, the root left out
        };
        // The side's items changed since its last quiet run when the side can be worked on from its memory.
        struct SideChanges {
                bool incremental = false;
                NodeSet changedIds;
        };

        // ---- inference from the database rows ----
        // Rows whose items changed on a side that is not unchanged; with exactly one such side, only its ids are
        // looked at.
        ExitCode inferChangesFromDb(bool localUnchanged, bool remoteUnchanged);
        // The same rows found from the sides' changes and memories, without a walk of the database.
        ExitCode collectChangedRows(bool localUnchanged, bool remoteUnchanged, NodeIdsSet &changedDbIds);
        SideChanges sideChanges(ReplicaSide side) const;
        // The absent rows of the side after this run; every listed row is looked at unless the side is incremental.
        ExitCode rememberAbsentRows(ReplicaSide side);
        ExitCode inferChangesFromDb(NodeType nodeType, NodeIdsSet &remainingDbIds);
        // The rows whose item on the side changed since the side's last quiet run (or left the snapshot).
        ExitCode collectRowsChangedOn(ReplicaSide side, NodeIdsSet &changedDbIds, bool &found);
        ExitCode inferChangeFromDbNode(ReplicaSide side, const DbNode &dbNode, const SyncPath &localDbPath,
                                       const SyncPath &remoteDbPath);
        // The item is gone from the side (or, when idReused, its id now names another item).
        ExitCode applyDeleteRule(ReplicaSide side, const DbNode &dbNode, const SyncPath &dbPath, bool idReused);
        // The item is in the side's snapshot: edits and moves.
        ExitCode applyPresenceRules(ReplicaSide side, const DbNode &dbNode, const SyncPath &dbPath, const NodeId &dbParentId);
        // The item's path in the snapshot. `ignored`: the path cannot be represented, the item was reported and
        // is left out; DataError (cause InvalidSnapshot): the snapshot cannot place the item.
        ExitCode itemPath(const ConstSnapshot &snapshot, const NodeId &nodeId, NodeType type, const SyncName &name,
                          SyncPath &path, bool &ignored);
        bool hasChangedSinceLastSync(const NodeIds &nodeIds) const;
        bool isSideUnchanged(ReplicaSide side) const;
        void recordQuietSide(ReplicaSide side);
        // Whether the local item now holding the row's id is another item that took over a freed inode number.
        bool isReusedLocalId(const DbNode &dbNode) const;
        void postponeOperationsOnReusedIds();

        // ---- exploration and sync filters ----
        // Items of the side that no database row names become creates.
        ExitCode exploreSnapshotTree(ReplicaSide side);
        // The snapshot's items that no row names: every item, or the side's changes and last unknown items.
        ExitCode collectUnknownItems(ReplicaSide side, NodeSet &unknownIds);
        void updateUnsyncedList();
        bool isExcludedFromSync(const std::shared_ptr<ConstSnapshot> &snapshot, ReplicaSide side, const NodeId &nodeId,
                                const SyncPath &path, NodeType type);
        bool isInUnsyncedList(const std::shared_ptr<ConstSnapshot> &snapshot, const NodeId &nodeId, ReplicaSide side) const;
        bool isInUnsyncedListParentSearchInDb(const NodeId &nodeId, ReplicaSide side) const;
        // Whether the nearest folder above the remote item that a row names has that row in an unsynced part. Such a
        // folder is left alone in this pass, or leaves its row when it moved out, so the tree, which places items by
        // their recorded folders, cannot put what lies in it at its listed path.
        bool isBelowRowInUnsyncedPart(const ConstSnapshot &snapshot, const NodeId &nodeId) const;
        // Whether the local item, or a folder above it in the database, is held back on the local side.
        bool isBelowLocallyHeldBackItem(const NodeId &localId) const;
        // Whether the item, or a folder above it in the database on its side, is in one of the lists.
        bool isRecordedBelowOneOf(std::initializer_list<const NodeSet *> lists, const NodeId &nodeId, ReplicaSide side) const;
        // Whether a remote row below an unsynced folder lost its remote item while its local item moved out to a synced
        // place: the remote snapshot has no trace of it, and no selective-sync choice left it out of the listing.
        bool remoteGoneWhileLocalMovedOut(const DbNode &dbNode) const;
        // The item and every folder above it have the parent and name their rows record.
        bool isWhereItsRowsSay(const ConstSnapshot &snapshot, ReplicaSide side, const NodeId &nodeId) const;
        // Whether the node of this id, by its id on either side, is unsynced.
        bool isUnsyncedId(const NodeId &nodeId, ReplicaSide side) const;
        static bool exceedsPathLength(const SyncPath &absolutePath);
        bool isPathTooLong(const SyncPath &path, const NodeId &nodeId, NodeType type) const;
        void notifyIgnoredItem(const NodeId &nodeId, const SyncPath &path, NodeType type);
        ExitInfo blacklistItem(const SyncPath &relativeLocalPath);
        void insertOperation(ReplicaSide side, const std::shared_ptr<FSOperation> &operation);
        void logOperationGeneration(ReplicaSide side, const std::shared_ptr<FSOperation> &operation) const;

        // ---- delete guard, deleted folders, file integrity ----
        ExitInfo checkIfOkToDelete(ReplicaSide side, const SyncPath &relativePath, const NodeId &nodeId, bool &isExcluded);
        // Refuses a local delete of an item still there; the local snapshot is rebuilt.
        ExitInfo localItemStillPresent(const SyncPath &absolutePath);
        [[nodiscard]] bool addFolderToDelete(const SyncPath &path);
        [[nodiscard]] bool checkIfPathIsInDeletedFolder(const SyncPath &path, bool &isInDeletedFolder) const;
        // The normalised text under which a path is kept among the deleted folders.
        [[nodiscard]] bool deletedFolderKey(const SyncPath &path, SyncName &key) const;
        bool isBelowDeletedFolder(const SyncName &key) const;
        ExitCode checkFileIntegrity(const DbNode &dbNode);
        bool isExcludedByTemplate(const SyncPath &relativePath) const;

        std::shared_ptr<ConstSnapshot> snapshot(ReplicaSide side) const;
        std::shared_ptr<FSOperationSet> operationSet(ReplicaSide side) const;
        QuietSide &quietSide(ReplicaSide side) { return side == ReplicaSide::Local ? _lastLocalQuiet : _lastRemoteQuiet; }
        const QuietSide &quietSide(ReplicaSide side) const {
            return side == ReplicaSide::Local ? _lastLocalQuiet : _lastRemoteQuiet;
        }
        SideMemory &sideMemory(ReplicaSide side) { return side == ReplicaSide::Local ? _localMemory : _remoteMemory; }
        SideChanges &changesOf(ReplicaSide side) { return side == ReplicaSide::Local ? _localChanges : _remoteChanges; }
        void addError(const Error &error) const;
        // Logs "Error in " and the call, sets the cause DbAccessError: DbError.
        ExitCode dbAccessError(const char *call);

        std::shared_ptr<ComputeFSOperationHost> _host;
        SyncPath _localPath;
        std::shared_ptr<ConstSnapshot> _localSnapshot;
        std::shared_ptr<ConstSnapshot> _remoteSnapshot;
        std::shared_ptr<FSOperationSet> _localOperationSet;
        std::shared_ptr<FSOperationSet> _remoteOperationSet;
        std::shared_ptr<ExclusionTemplateCache> _exclusionTemplateCache;
        std::shared_ptr<SyncNodeCache> _syncNodeCache;

        QuietSide _lastLocalQuiet;
        QuietSide _lastRemoteQuiet;
        SideMemory _localMemory;
        SideMemory _remoteMemory;
        // Of the current run only.
        SideChanges _localChanges;
        SideChanges _remoteChanges;
        SyncDbReadOnlyCache &_syncDbReadOnlyCache;
        NodeSet _remoteUnsyncedList;
        // The selective-sync list alone: the remote listing leaves these folders out.
        NodeSet _remoteBlacklist;
        NodeSet _remoteTmpUnsyncedList;
        NodeSet _localTmpUnsyncedList;
        // The local snapshot's orphans below a folder of _localTmpUnsyncedList that the snapshot does not hold (a name
        // twin the observer set aside): held back as that folder is.
        NodeSet _localOrphansHeldBack;
        NodeSet _reusedIds;
        // Normalised relative paths of the directories found deleted in this row walk, top-most only.
        std::unordered_set<SyncName> _dirPathToDeleteSet;
        std::unordered_map<NodeId, SyncPath> _fileSizeMismatchMap;
        std::unordered_set<SyncName> _ignoredItemRootNames;
        uint16_t _modificationTimeTolerance = 0;
        // Whether the sync folder's file system keeps birth times: only then does a new one tell a reused id.
        bool _localBirthTimeKept = false;
};

} // namespace ZYN
