#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/db/dbnode.h"
#include "libsyncengine/db/syncdb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZYN {

// In-memory copy of one sync database's node table, taken in one read, with the indexes that a sync
// cycle's questions need. The look-ups have the names, arguments and answers of the SyncDb look-ups of
// the same name; while the copy is not loaded they ask SyncDb. A loaded copy answers as it was loaded,
// even after the database moved on: reloadIfNeeded() is the only way to refresh it. When every write since the
// copy named its rows (SyncDb::changedRowsSince), only those rows are read again, and changesSince() tells the
// workers which rows and ids those reloads touched, so that they too look at those only.
//
// Locks: every operation holds this cache's recursive mutex, and a fallback then takes the database's.
// Never call the cache while holding the database mutex.
class SyncDbReadOnlyCache {
    public:
        explicit SyncDbReadOnlyCache(SyncDb &syncDb);
        ~SyncDbReadOnlyCache();
        SyncDbReadOnlyCache(const SyncDbReadOnlyCache &) = delete;
        SyncDbReadOnlyCache &operator=(const SyncDbReadOnlyCache &) = delete;

        // The rows that reloads changed, with the side ids they held before or hold after.
        struct RowChanges {
                std::unordered_set<DbNodeId> dbIds;
                NodeSet localIds;
                NodeSet remoteIds;
                const NodeSet &ids(ReplicaSide side) const { return side == ReplicaSide::Local ? localIds : remoteIds; }
        };

        // Brings the copy to the database's revision: the written rows only when they are all known, else a full
        // read. False, and unloaded, when the read fails or the table is empty.
        [[nodiscard]] bool reloadIfNeeded();
        // The rows changed between the copy of revision `since` (a cachedRevision() of earlier) and this one, added
        // to `changes`; false when a full read came in between or the record does not reach back that far.
        [[nodiscard]] bool changesSince(uint64_t since, RowChanges &changes) const;
        bool isCacheUpToDate() const;
        // Unloaded, memory released.
        void clear();

        [[nodiscard]] bool node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found);
        [[nodiscard]] bool node(DbNodeId dbNodeId, DbNode &dbNode, bool &found);
        // found is false when the parent has no id on that side (parentNodeId is then empty).
        [[nodiscard]] bool parent(ReplicaSide side, const NodeId &nodeId, NodeId &parentNodeId, bool &found);
        // Path outputs are cleared on entry.
        [[nodiscard]] bool path(ReplicaSide side, const NodeId &nodeId, SyncPath &path, bool &found);
        [[nodiscard]] bool path(DbNodeId dbNodeId, SyncPath &localPath, SyncPath &remotePath, bool &found);
        // One hash probe per name, from the root row down; names compare exactly.
        [[nodiscard]] bool id(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &nodeId, bool &found);
        [[nodiscard]] bool id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found);
        // The rows reachable from the root row through directories; found: there is a root row.
        [[nodiscard]] bool ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found);
        // As SyncDb::ids by side: no empty id, nothing below an item that is not on that side.
        [[nodiscard]] bool ids(ReplicaSide side, NodeSet &ids, bool &found);
        [[nodiscard]] bool ids(ReplicaSide side, std::vector<NodeId> &ids, bool &found);
        // Whether ids(side), or for ReplicaSide::Unknown ids() of both sides, holds the row: false when the
        // copy is not loaded.
        [[nodiscard]] bool isListed(ReplicaSide side, DbNodeId dbNodeId, bool &listed);
        // dbNodeId is 0 whenever no row was found.
        [[nodiscard]] bool dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found);
        // The id of the same row on the other side; found is false when it has none.
        [[nodiscard]] bool correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found);
        // The root node kept by SyncDb, loaded or not.
        DbNode rootNode() const;

        // 0 while not loaded.
        uint64_t cachedRevision() const;
        std::size_t rowCount() const;

    private:
        using RowIndex = uint32_t;
        static constexpr RowIndex noRow = UINT32_MAX;
        // As deep as the database's own walks go: deeper means a loop of parent links.
        static constexpr std::size_t maxTreeDepth = 4096;

        enum Text { NameLocal, NameRemote, IdLocal, IdRemote, Checksum, TextCount };
        enum Presence : uint8_t {
            HasParent = 1,
            HasIdLocal = 2,
            HasIdRemote = 4,
            HasCreated = 8,
            HasModifiedLocal = 16,
            HasModifiedRemote = 32,
            HasChecksum = 64
        };

        // One row, its texts stored one after the other in the arena.
        struct Row {
                DbNodeId nodeId = 0;
                DbNodeId parentNodeId = 0;
                SyncTime created = 0;
                SyncTime lastModifiedLocal = 0;
                SyncTime lastModifiedRemote = 0;
                int64_t size = 0;
                const char *texts = nullptr;
                uint32_t textLengths[TextCount] = {};
                int32_t type = 0;
                int32_t status = 0;
                // Children of a row, linked in the order of the read.
                RowIndex firstChild = noRow;
                RowIndex nextSibling = noRow;
                uint8_t presence = 0;
                bool syncing = false;
        };

        // Open-addressing hash index of rows: a slot holds a row and a tag of its key's hash; the key itself
        // is read from the row, so an index costs a few bytes per row.
        // A removed row leaves a marker slot that look-ups step over, until the next full read.
        class RowTable {
            public:
                void reset(std::size_t expected);
                void release();
                template<class Equal>
                RowIndex find(uint64_t hash, const Equal &equal) const;
                // Stores row, or returns the slot of the row that already holds the key.
                template<class Equal>
                RowIndex *insert(uint64_t hash, RowIndex row, const Equal &equal);
                // Takes the row out from under the key's hash; false when it was not there.
                bool erase(uint64_t hash, RowIndex row);
                // Whether `more` inserts keep the table at most 7/8 full, removed slots counted.
                bool hasRoomFor(std::size_t more) const;

            private:
                static constexpr RowIndex removedRow = noRow - 1;
                struct Slot {
                        uint32_t tag = 0;
                        RowIndex row = noRow;
                };
                std::vector<Slot> _slots;
                std::size_t _mask = 0;
                std::size_t _used = 0;
        };

        // Texts of every row, in blocks that never move.
        class TextArena {
            public:
                char *allocate(std::size_t size);
                void release();

            private:
                std::vector<std::unique_ptr<char[]>> _blocks;
                char *_cursor = nullptr;
                std::size_t _left = 0;
        };

        struct RowPaths {
                SyncPath local;
                SyncPath remote;
        };

        // The tables and columns of one side.
        struct SideTables {
                RowTable &byId;
                RowTable &children;
                Text idText;
                Text nameText;
                Presence idPresence;
        };
        std::array<SideTables, 2> sideTables();

        bool isLoaded() const;
        void appendRow(const SyncDb::NodeRow &row);
        // The row's fields and texts from the database's row; its children stay.
        void fillRow(Row &row, const SyncDb::NodeRow &source);
        void buildIndexes();
        // Reads again the rows written since the copy; false when it cannot, the copy then needing a full read.
        bool reloadChangedRows();
        // The changed rows applied to the tables; false on anything a full read would settle otherwise (a key held
        // by two rows, a row left with children, a table too full).
        bool applyChangedRows(const std::vector<std::pair<DbNodeId, std::optional<SyncDb::NodeRow>>> &changed,
                              RowChanges &changes);
        // The row out of the side-id and child-name tables and out of its parent's list of children.
        bool unindexRow(RowIndex row);
        bool indexRow(RowIndex row);
        void noteSideIds(const Row &row, RowChanges &changes) const;

        std::string_view text(const Row &row, Text which) const;
        std::optional<NodeId> sideId(const Row &row, ReplicaSide side) const;
        DbNode toDbNode(const Row &row) const;
        RowIndex rowByDbId(DbNodeId dbNodeId) const;
        RowIndex rowBySideId(ReplicaSide side, std::string_view nodeId) const;
        RowIndex childByName(ReplicaSide side, DbNodeId parentId, std::string_view name) const;
        [[nodiscard]] bool rowPaths(RowIndex row, SyncPath &localPath, SyncPath &remotePath, bool &found);
        // Breadth first from the root row through directories.
        template<class Visit>
        void walkFromRoot(const Visit &visit) const;

        uint64_t _cachedRevision = 0;
        SyncDb &_syncDb;
        mutable std::recursive_mutex _mutex;

        std::vector<Row> _rows;
        TextArena _arena;
        RowTable _byDbId;
        RowTable _byLocalId;
        RowTable _byRemoteId;
        RowTable _localChildren;
        RowTable _remoteChildren;
        RowIndex _rootRow = noRow;
        // Paths of the ancestors met by path look-ups, kept until the next clear.
        std::unordered_map<RowIndex, RowPaths> _cachedPaths;
        // Rows of the last load: the next load reserves as many.
        std::size_t _rowCountHint = 0;
        bool _tooManyRows = false;
        // Rows removed or rewritten since the last full read: their texts stay in the arena until the next one.
        std::size_t _staleRows = 0;
        // What each reload of changed rows changed, from the revision of the copy it started from; the last one
        // ends at _cachedRevision. Emptied by a full read.
        std::vector<std::pair<uint64_t, RowChanges>> _history;
};

} // namespace ZYN
