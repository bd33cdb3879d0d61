/*
 * Keeps an in-memory copy of SyncDb's node table and answers SyncDb's look-ups from it: by
 * database id, by local or remote side id, by name under a parent, and paths up to the root.
 * reloadIfNeeded compares SyncDb's revision with the cached one. It then either applies the rows
 * changed since that revision in place, or reads every row again through visitNodes and builds the
 * indexes. Rows live in one vector and point to each other by index, and each row links its
 * children through firstChild and nextSibling. Their texts sit back to back in a block arena, and
 * open-addressing RowTables map hashes to row indexes. Most look-ups take _mutex and ask SyncDb
 * directly while no revision is loaded, and each in-place reload records the ids it touched so
 * that changesSince can report them.
 */
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/db/syncdbsides.h"

#include "libcommonserver/log/log.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <new>

namespace ZYN {

namespace {

// Texts go into blocks of one mebibyte; a row whose texts together exceed that gets a block of
// exactly its own size.
constexpr std::size_t arenaBlockSize = 1 << 20;

// Used on database ids alone and on child keys; the high 32 bits of the result become a slot's tag
// and the low bits pick the first slot probed.
uint64_t mix(uint64_t value) {
    // splitmix64 finaliser: spreads consecutive ids over the whole table.
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// Side ids are hashed with this alone, without mix.
uint64_t hashText(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// Key of the children tables: a row is found by its parent's database id together with its name on
// one side.
uint64_t hashChild(DbNodeId parentId, std::string_view name) {
    return mix(static_cast<uint64_t>(parentId) ^ hashText(name));
}

// Calls visit with each name of a relative path, top down, as CommonUtility::splitPath splits it (separators
// in a row count as one, a leading one is the root, a trailing one gives an empty last name), without
// building the list. Stops at the first visit that returns false.
template<class Visit>
void forEachName(std::string_view path, const Visit &visit) {
    // For "a//b/" the names are "a", "b" and then an empty one; "/a" visits only "a"; an empty
    // path or "/" visits nothing, so id() stays on the root.
    std::size_t pos = path.find_first_not_of('/');
    while (pos != std::string_view::npos) {
        const std::size_t end = path.find('/', pos);
        // When end is npos, the length npos takes the rest of the path.
        if (!visit(path.substr(pos, end == std::string_view::npos ? end : end - pos))) return;
        if (end == std::string_view::npos) return;
        pos = path.find_first_not_of('/', end);
        // Only separators follow the last name, so one empty name is visited and its result no
        // longer matters.
        if (pos == std::string_view::npos) {
            visit(std::string_view());
            return;
        }
    }
}

} // namespace

// --- RowTable ---

void SyncDbReadOnlyCache::RowTable::reset(std::size_t expected) {
    // At most 7/8 full: with 8-byte tagged slots a probe stays within a few cache lines, and the tables of a large
    // sync are often half the size they would be at 70 %. Room for an eighth more rows (at least 16) keeps the next
    // writes on the row-by-row path instead of sending a small table straight back to a full reload.
    const std::size_t room = expected + std::max<std::size_t>(expected / 8, 16);
    // Example: expected 1000 gives room 1125, and capacity doubles from 16 until capacity * 7
    // reaches 9000, which ends at 2048 slots. Capacity stays a power of two so that the mask below
    // can stand in for a modulo.
    std::size_t capacity = 16;
    while (capacity * 7 < room * 8) capacity *= 2;
    _slots.assign(capacity, Slot());
    _mask = capacity - 1;
    // _used counts every filled slot, removed ones included, so it only goes down here or in
    // release.
    _used = 0;
}

void SyncDbReadOnlyCache::RowTable::release() {
    // Swapping with an empty vector gives the memory back, which clearing alone would not.
    std::vector<Slot>().swap(_slots);
    _mask = 0;
    _used = 0;
}

template<class Equal>
SyncDbReadOnlyCache::RowIndex SyncDbReadOnlyCache::RowTable::find(uint64_t hash, const Equal &equal) const {
    // A released table has no slots and a mask of 0, so without this check the probe would index
    // an empty vector.
    if (_slots.empty()) return noRow;
    // The tag turns most mismatches away without calling equal, which reads the row's texts.
    const auto tag = static_cast<uint32_t>(hash >> 32);
    // Linear probing that wraps through the mask; the loop ends only on an empty slot, which the
    // 7/8 limit kept by reset and hasRoomFor leaves in the table.
    for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
        const Slot &slot = _slots[i];
        if (slot.row == noRow) return noRow;
        // Removed slots are stepped over but do not end the probe, because a row that was inserted
        // later may lie past them.
        if (slot.row != removedRow && slot.tag == tag && equal(slot.row)) return slot.row;
    }
}

// Returns null when the row took an empty slot. Otherwise it returns a pointer to the index
// already stored under an equal key, left unchanged: buildIndexes may overwrite it, while indexRow
// and applyChangedRows treat it as a conflict.
template<class Equal>
SyncDbReadOnlyCache::RowIndex *SyncDbReadOnlyCache::RowTable::insert(uint64_t hash, RowIndex row, const Equal &equal) {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
        Slot &slot = _slots[i];
        // Removed slots are never reused here: the new row goes to the first empty slot, and _used
        // grows.
        if (slot.row == noRow) {
            slot = Slot{tag, row};
            ++_used;
            return nullptr;
        }
        if (slot.row != removedRow && slot.tag == tag && equal(slot.row)) return &slot.row;
    }
}

// Finds the slot by the row index itself, not by the key, so the caller must pass the hash the row
// was inserted with; false means the row was not found there.
bool SyncDbReadOnlyCache::RowTable::erase(uint64_t hash, RowIndex row) {
    if (_slots.empty()) return false;
    for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
        Slot &slot = _slots[i];
        if (slot.row == noRow) return false;
        if (slot.row == row) {
            // Still counted in _used: a look-up goes on past it.
            slot.row = removedRow;
            return true;
        }
    }
}

// Example: 2048 slots allow 1792 used, so with 1700 used there is room for 92 more.
bool SyncDbReadOnlyCache::RowTable::hasRoomFor(std::size_t more) const {
    return (_used + more) * 8 <= _slots.size() * 7;
}

// --- TextArena ---

char *SyncDbReadOnlyCache::TextArena::allocate(std::size_t size) {
    // When the request does not fit, the rest of the current block stays unused and a new block
    // starts. Blocks are only freed all together, so the texts of refilled rows remain until
    // release.
    if (size > _left) {
        const std::size_t blockSize = std::max(size, arenaBlockSize);
        _blocks.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
        _cursor = _blocks.back().get();
        _left = blockSize;
    }
    // A zero size with no block yet gives back a null cursor, which text() only reads with lengths
    // of zero.
    char *result = _cursor;
    _cursor += size;
    _left -= size;
    return result;
}

void SyncDbReadOnlyCache::TextArena::release() {
    // In this file only clear calls it, together with dropping _rows, since every row's texts
    // pointer points into these blocks.
    std::vector<std::unique_ptr<char[]>>().swap(_blocks);
    _cursor = nullptr;
    _left = 0;
}

// --- load ---

SyncDbReadOnlyCache::SyncDbReadOnlyCache(SyncDb &syncDb) : _syncDb(syncDb) {}

SyncDbReadOnlyCache::~SyncDbReadOnlyCache() = default;

// A cached revision of 0 means nothing is loaded; every mismatch is logged.
bool SyncDbReadOnlyCache::isCacheUpToDate() const {
    const std::scoped_lock lock(_mutex);
    const uint64_t revision = _syncDb.revision();
    if (revision == _cachedRevision) return true;
    LOG_INFO(Log::mainLogger(), "SyncDbReadOnlyCache: cache is not up to date, cached revision="
                                        << _cachedRevision << ", current syncDb revision=" << revision);
    return false;
}

bool SyncDbReadOnlyCache::reloadIfNeeded() {
    // Held for the whole reload: no look-up ever sees half-built tables.
    const std::scoped_lock lock(_mutex);
    // In order: nothing to do; apply the changes in place when something is loaded; else drop
    // everything and read all rows.
    if (isCacheUpToDate()) return true;
    // A failed in-place reload may leave rows half changed, so clear always follows it before the
    // full read.
    if (_cachedRevision != 0 && reloadChangedRows()) return true;
    clear();

    uint64_t revision = 0;
    bool found = false;
    bool ok = false;
    try {
        // Reserves the row count of the last full read.
        _rows.reserve(_rowCountHint);
        // visitNodes hands each row to appendRow; revision receives the revision it reports, and
        // found tells whether any row came.
        ok = _syncDb.visitNodes([this](const SyncDb::NodeRow &row) { appendRow(row); }, revision, found);
        // appendRow cannot stop the read; it only sets _tooManyRows, which is checked once the
        // visit is over.
        if (ok && _tooManyRows) {
            LOG_ERROR(Log::mainLogger(), "SyncDbReadOnlyCache::reloadIfNeeded: too many rows");
            ok = false;
        }
        // Indexes are built only when rows came; an empty table is handled below as a failure.
        if (ok && found) buildIndexes();
    } catch (const std::bad_alloc &) {
        LOG_ERROR(Log::mainLogger(), "SyncDbReadOnlyCache::reloadIfNeeded: out of memory");
        ok = false;
    }

    if (!ok) {
        LOG_ERROR(Log::mainLogger(), "SyncDbReadOnlyCache::reloadIfNeeded: Error getting dbNodes from SyncDb");
        clear();
        return false;
    }
    if (!found) {
        LOG_WARN(Log::mainLogger(), "SyncDbReadOnlyCache::reloadIfNeeded: SyncDb is empty.");
        clear();
        return false;
    }
    // The revision visitNodes reported is what the next isCacheUpToDate compares with.
    _cachedRevision = revision;
    // Kept for the reserve of the next full read.
    _rowCountHint = _rows.size();
    LOG_INFO(Log::mainLogger(), "SyncDbReadOnlyCache updated, cached revision=" << _syncDb.revision());
    return true;
}

// Afterwards _cachedRevision is 0, which turns the look-ups back to SyncDb and makes the next
// reloadIfNeeded do a full read.
void SyncDbReadOnlyCache::clear() {
    const std::scoped_lock lock(_mutex);
    std::vector<Row>().swap(_rows);
    _arena.release();
    _byDbId.release();
    _byLocalId.release();
    _byRemoteId.release();
    _localChildren.release();
    _remoteChildren.release();
    std::unordered_map<RowIndex, RowPaths>().swap(_cachedPaths);
    _rootRow = noRow;
    _tooManyRows = false;
    _staleRows = 0;
    // Without history, changesSince fails for every earlier revision, since a full read cannot say
    // which rows changed.
    _history.clear();
    _cachedRevision = 0;
}

// Collects each row changed since _cachedRevision, as a copy of its contents or as nullopt when no
// row is given, then applies them in place. A false return sends the caller to a full read.
bool SyncDbReadOnlyCache::reloadChangedRows() {
    std::vector<std::pair<DbNodeId, std::optional<SyncDb::NodeRow>>> changed;
    uint64_t revision = 0;
    bool known = false;
    try {
        const bool ok = _syncDb.visitChangedNodes(
                _cachedRevision,
                [&changed](DbNodeId dbNodeId, const SyncDb::NodeRow *row) {
                    changed.emplace_back(dbNodeId, row ? std::optional<SyncDb::NodeRow>(*row) : std::nullopt);
                },
                revision, known);
        // A failed or unknown answer falls back to a full read.
        if (!ok || !known) return false;
        // Past a quarter of the rows a full read costs no more, and it gives the arena's stale texts back.
        if (changed.size() > _rows.size() / 4 + 16 || _staleRows + changed.size() > _rows.size() / 2 + 16) return false;
        RowChanges changes;
        // Rows may already be half applied here, which is why the caller clears before reading
        // everything.
        if (!applyChangedRows(changed, changes)) {
            LOG_INFO(Log::mainLogger(), "SyncDbReadOnlyCache: changed rows need a full read");
            return false;
        }
        // A moved or renamed folder changes the paths of everything below it.
        _cachedPaths.clear();
        // Keeps the changes of the last 64 in-place reloads; the oldest is dropped first.
        constexpr std::size_t maxHistory = 64;
        if (_history.size() >= maxHistory) _history.erase(_history.begin());
        // Keyed by the revision the changes started from, so that changesSince can begin at the
        // entry whose key equals its since.
        _history.emplace_back(_cachedRevision, std::move(changes));
    } catch (const std::bad_alloc &) {
        LOG_ERROR(Log::mainLogger(), "SyncDbReadOnlyCache::reloadChangedRows: out of memory");
        return false;
    }
    // Only reached when every step succeeded.
    _cachedRevision = revision;
    return true;
}

bool SyncDbReadOnlyCache::applyChangedRows(const std::vector<std::pair<DbNodeId, std::optional<SyncDb::NodeRow>>> &changed,
                                           RowChanges &changes) {
    // Each changed id may add one key to each table, so every table must already have room for all
    // of them; a table is never grown here, that is left to a full read.
    const std::size_t inserts = changed.size();
    for (const RowTable *table : {&_byDbId, &_byLocalId, &_byRemoteId, &_localChildren, &_remoteChildren}) {
        if (!table->hasRoomFor(inserts)) return false;
    }
    // The same bound as appendRow keeps every new index below noRow - 1.
    if (_rows.size() + inserts >= noRow - 1) return false;

    // First every old row out of the tables and lists, while all of them can still be found by id.
    std::vector<RowIndex> oldRows(changed.size(), noRow);
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // An id that is not cached yet has no old row; its entry stays noRow and the row is
        // appended below.
        const RowIndex row = rowByDbId(changed[i].first);
        if (row == noRow) continue;
        // The side ids a row had before the change are noted too, so a caller of changesSince also
        // learns of an id that a row has just lost.
        noteSideIds(_rows[row], changes);
        if (!unindexRow(row)) return false;
        oldRows[i] = row;
        // The row's old texts stay in the arena; _staleRows counts them against the limit in
        // reloadChangedRows.
        ++_staleRows;
    }
    // Then the rows as they are now: in their old place (their children stay linked) or appended.
    std::vector<RowIndex> placed;
    std::vector<RowIndex> removed;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const auto &[dbNodeId, source] = changed[i];
        RowIndex row = oldRows[i];
        // Every changed id is noted, deleted or not.
        changes.dbIds.insert(dbNodeId);
        // A deleted row keeps its place in _rows but leaves _byDbId, with presence and nodeId
        // zeroed; it is already out of the side tables and its parent's list.
        if (!source) {
            if (row == noRow) continue;
            if (!_byDbId.erase(mix(static_cast<uint64_t>(dbNodeId)), row)) return false;
            _rows[row].presence = 0;
            _rows[row].nodeId = 0;
            removed.push_back(row);
            continue;
        }
        // A row reported under an id other than its own would corrupt the id table, so it forces a
        // full read.
        if (source->nodeId != dbNodeId) return false;
        // A new id gets a fresh row at the end; finding the id already in _byDbId means the cache
        // and the database disagree.
        if (row == noRow) {
            _rows.emplace_back();
            row = static_cast<RowIndex>(_rows.size() - 1);
            if (_byDbId.insert(mix(static_cast<uint64_t>(dbNodeId)), row,
                               [&](RowIndex other) { return _rows[other].nodeId == dbNodeId; })) {
                return false;
            }
        }
        // fillRow writes the new texts into the arena and leaves firstChild and nextSibling as
        // they are.
        fillRow(_rows[row], *source);
        if (!indexRow(row)) return false;
        // Its side ids after the change are noted as well.
        noteSideIds(_rows[row], changes);
        placed.push_back(row);
    }
    // Linked under their parents once every row stands: a new folder and its new children come in any order. A
    // full read links children in the table's order, which is the order of their ids.
    for (const RowIndex row : placed) {
        // A row without a parent, or whose parent is not cached, stays unlinked, as in
        // buildIndexes.
        if (!(_rows[row].presence & HasParent)) continue;
        const RowIndex parent = rowByDbId(_rows[row].parentNodeId);
        if (parent == noRow) continue;
        // Example: with children of ids 3 and 9 and a new row of id 5, the walk stops before 9 and
        // the list becomes 3, 5, 9. Walking a pointer to the link means the head of the list needs
        // no special case.
        RowIndex *link = &_rows[parent].firstChild;
        while (*link != noRow && _rows[*link].nodeId < _rows[row].nodeId) link = &_rows[*link].nextSibling;
        _rows[row].nextSibling = *link;
        *link = row;
    }
    // A removed row keeps no child: the database removes the descendants with it.
    return std::all_of(removed.begin(), removed.end(), [this](RowIndex row) { return _rows[row].firstChild == noRow; });
}

// Undoes indexRow and the sibling link of one row, using the texts it still holds. Each erase must
// find the row; otherwise the tables no longer match the rows and the caller falls back to a full
// read.
bool SyncDbReadOnlyCache::unindexRow(RowIndex index) {
    Row &row = _rows[index];
    for (const SideTables &side : sideTables()) {
        const std::string_view nodeId = text(row, side.idText);
        // Same condition as in indexRow: a present but empty side id was never inserted, so it is
        // not erased.
        if ((row.presence & side.idPresence) && !nodeId.empty() && !side.byId.erase(hashText(nodeId), index)) return false;
        if ((row.presence & HasParent) && !side.children.erase(hashChild(row.parentNodeId, text(row, side.nameText)), index)) {
            return false;
        }
    }
    if (!(row.presence & HasParent)) return true;
    const RowIndex parent = rowByDbId(row.parentNodeId);
    if (parent == noRow) return true; // never linked
    // The list is walked through a pointer to each link; a row missing from its parent's list
    // gives false.
    for (RowIndex *link = &_rows[parent].firstChild; *link != noRow; link = &_rows[*link].nextSibling) {
        if (*link != index) continue;
        *link = row.nextSibling;
        row.nextSibling = noRow;
        return true;
    }
    return false;
}

// Unlike buildIndexes, a taken key is not settled here: insert returns the holder, and the whole
// change gives up.
bool SyncDbReadOnlyCache::indexRow(RowIndex index) {
    const Row &row = _rows[index];
    const auto sameSideId = [this](Text which, std::string_view nodeId) {
        return [this, which, nodeId](RowIndex other) { return text(_rows[other], which) == nodeId; };
    };
    // The parent id is compared besides the name because the hash only mixes the two, and
    // different keys may share it.
    const auto sameChild = [this, &row](Text which, std::string_view name) {
        return [this, &row, which, name](RowIndex other) {
            return _rows[other].parentNodeId == row.parentNodeId && text(_rows[other], which) == name;
        };
    };
    // A key another row holds: only a full read settles which one wins.
    for (const SideTables &side : sideTables()) {
        const std::string_view nodeId = text(row, side.idText);
        if ((row.presence & side.idPresence) && !nodeId.empty() &&
            side.byId.insert(hashText(nodeId), index, sameSideId(side.idText, nodeId))) {
            return false;
        }
        // A row without a parent has side ids but no children key.
        if (!(row.presence & HasParent)) continue;
        const std::string_view name = text(row, side.nameText);
        if (side.children.insert(hashChild(row.parentNodeId, name), index, sameChild(side.nameText, name))) return false;
    }
    return true;
}

// Called on the old and on the new contents of each changed row; it goes by the presence bits, so
// a present but empty id is noted as an empty string.
void SyncDbReadOnlyCache::noteSideIds(const Row &row, RowChanges &changes) const {
    if (row.presence & HasIdLocal) changes.localIds.emplace(text(row, IdLocal));
    if (row.presence & HasIdRemote) changes.remoteIds.emplace(text(row, IdRemote));
}

// Unites the changes of every in-place reload from the one that started at since. Example: history
// keys 10, 12 and 15 with since 12 give the union of the entries 12 and 15. A since equal to the
// cached revision returns true and leaves changes untouched. A since older than the kept entries,
// or from before a full read, gives false.
bool SyncDbReadOnlyCache::changesSince(uint64_t since, RowChanges &changes) const {
    const std::scoped_lock lock(_mutex);
    if (since == 0 || _cachedRevision == 0) return false;
    if (since == _cachedRevision) return true;
    const auto first =
            std::find_if(_history.begin(), _history.end(), [since](const auto &entry) { return entry.first == since; });
    if (first == _history.end()) return false;
    for (auto it = first; it != _history.end(); ++it) {
        const RowChanges &step = it->second;
        changes.dbIds.insert(step.dbIds.begin(), step.dbIds.end());
        changes.localIds.insert(step.localIds.begin(), step.localIds.end());
        changes.remoteIds.insert(step.remoteIds.begin(), step.remoteIds.end());
    }
    return true;
}

// Called for each row of a full read; once the limit is reached rows are dropped, and _tooManyRows
// makes reloadIfNeeded fail after the read.
void SyncDbReadOnlyCache::appendRow(const SyncDb::NodeRow &source) {
    if (_rows.size() >= noRow - 1) {
        _tooManyRows = true;
        return;
    }
    Row row;
    fillRow(row, source);
    _rows.push_back(row);
}

// Sets every presence bit from source. A missing optional leaves its old value in place, which the
// readers in this file skip by testing the bit first. firstChild and nextSibling are not touched,
// so a row refilled in place keeps its links.
void SyncDbReadOnlyCache::fillRow(Row &row, const SyncDb::NodeRow &source) {
    row.presence = 0;
    row.parentNodeId = 0;
    row.nodeId = source.nodeId;
    if (source.parentNodeId) {
        row.presence |= HasParent;
        row.parentNodeId = *source.parentNodeId;
    }
    if (source.created) {
        row.presence |= HasCreated;
        row.created = *source.created;
    }
    if (source.lastModifiedLocal) {
        row.presence |= HasModifiedLocal;
        row.lastModifiedLocal = *source.lastModifiedLocal;
    }
    if (source.lastModifiedRemote) {
        row.presence |= HasModifiedRemote;
        row.lastModifiedRemote = *source.lastModifiedRemote;
    }
    if (source.nodeIdLocal) row.presence |= HasIdLocal;
    if (source.nodeIdRemote) row.presence |= HasIdRemote;
    if (source.checksum) row.presence |= HasChecksum;
    row.type = static_cast<int32_t>(source.type);
    row.size = source.size;
    row.status = static_cast<int32_t>(source.status);
    row.syncing = source.syncing;

    // Stands for an absent id or checksum, so every text has a length; the presence bits tell
    // absent from empty.
    static const std::string none;
    // The position of each text here is its Text index, since text() finds a text by adding the
    // lengths of those before it.
    const std::string *texts[TextCount] = {
            &source.nameLocal, &source.nameRemote, source.nodeIdLocal ? &*source.nodeIdLocal : &none,
            source.nodeIdRemote ? &*source.nodeIdRemote : &none, source.checksum ? &*source.checksum : &none};
    // All texts of a row share one arena allocation. Example: names "a" and "b", local id "L1", no
    // remote id and no checksum give lengths 1, 1, 2, 0, 0 and 4 bytes.
    std::size_t total = 0;
    for (int i = 0; i < TextCount; ++i) {
        row.textLengths[i] = static_cast<uint32_t>(texts[i]->size());
        total += texts[i]->size();
    }
    char *cursor = _arena.allocate(total);
    row.texts = cursor;
    for (const std::string *text : texts) {
        // Empty texts copy nothing, which also keeps memcpy away from a null cursor when the total
        // is zero.
        if (text->empty()) continue;
        std::memcpy(cursor, text->data(), text->size());
        cursor += text->size();
    }
}

// Runs after a full read. The order matters: _byDbId comes first because linking, the side tables'
// ties and _rootRow all look rows up by database id.
void SyncDbReadOnlyCache::buildIndexes() {
    // Spare capacity is given back only past an eighth above the size, because shrink_to_fit may
    // reallocate and copy every row.
    if (_rows.capacity() > _rows.size() + _rows.size() / 8) _rows.shrink_to_fit();
    const auto count = static_cast<RowIndex>(_rows.size());

    _byDbId.reset(count);
    // The holder returned for a duplicate id is ignored, so the first row read keeps the id.
    for (RowIndex i = 0; i < count; ++i) {
        _byDbId.insert(mix(static_cast<uint64_t>(_rows[i].nodeId)), i,
                       [&](RowIndex other) { return _rows[other].nodeId == _rows[i].nodeId; });
    }

    // Linked from the last row to the first, so that each list keeps the order of the read.
    for (RowIndex i = count; i-- > 0;) {
        Row &row = _rows[i];
        if (!(row.presence & HasParent)) continue;
        // A child whose parent is not cached is left out of every list, so walkFromRoot never
        // reaches it.
        const RowIndex parent = rowByDbId(row.parentNodeId);
        if (parent == noRow) continue;
        row.nextSibling = _rows[parent].firstChild;
        _rows[parent].firstChild = i;
    }

    // Where two rows share a key, the one with the smaller id wins, as in the database's index order.
    const auto keepSmallerId = [this](RowIndex *existing, RowIndex candidate) {
        // existing is null when the candidate took a new slot; otherwise the slot keeps whichever
        // of the two rows has the smaller database id.
        if (existing && _rows[candidate].nodeId < _rows[*existing].nodeId) *existing = candidate;
    };
    for (const SideTables &side : sideTables()) {
        side.byId.reset(count);
        side.children.reset(count);
        for (RowIndex i = 0; i < count; ++i) {
            const Row &row = _rows[i];
            const std::string_view nodeId = text(row, side.idText);
            if ((row.presence & side.idPresence) && !nodeId.empty()) {
                keepSmallerId(side.byId.insert(hashText(nodeId), i,
                                               [&](RowIndex other) { return text(_rows[other], side.idText) == nodeId; }),
                              i);
            }
            if (row.presence & HasParent) {
                const std::string_view name = text(row, side.nameText);
                keepSmallerId(side.children.insert(hashChild(row.parentNodeId, name), i,
                                                   [&](RowIndex other) {
                                                       const Row &o = _rows[other];
                                                       return o.parentNodeId == row.parentNodeId &&
                                                              text(o, side.nameText) == name;
                                                   }),
                              i);
            }
        }
    }

    // Stays noRow when the root's id is not among the rows, in which case the ids look-ups report
    // nothing found.
    _rootRow = rowByDbId(_syncDb.rootNode().nodeId());
}

// --- row access ---

std::array<SyncDbReadOnlyCache::SideTables, 2> SyncDbReadOnlyCache::sideTables() {
    // Bundles each side's tables with its Text and Presence values so that indexRow, unindexRow
    // and buildIndexes handle both sides in one loop.
    return {SideTables{_byLocalId, _localChildren, IdLocal, NameLocal, HasIdLocal},
            SideTables{_byRemoteId, _remoteChildren, IdRemote, NameRemote, HasIdRemote}};
}

// Example: lengths 1, 1, 2 put the local id at offset 2 from row.texts, two bytes long.
std::string_view SyncDbReadOnlyCache::text(const Row &row, Text which) const {
    const char *start = row.texts;
    for (int i = 0; i < which; ++i) start += row.textLengths[i];
    return {start, row.textLengths[which]};
}

// Any side other than Local reads the remote id, which is why callers reject Unknown first. A
// present but empty id comes back as an empty NodeId.
std::optional<NodeId> SyncDbReadOnlyCache::sideId(const Row &row, ReplicaSide side) const {
    const bool local = side == ReplicaSide::Local;
    if (!(row.presence & (local ? HasIdLocal : HasIdRemote))) return std::nullopt;
    return NodeId(text(row, local ? IdLocal : IdRemote));
}

// Each presence bit becomes an optional again; texts are copied into strings, so the result does
// not point into the arena.
DbNode SyncDbReadOnlyCache::toDbNode(const Row &row) const {
    const auto optionalValue = [&row](Presence flag, int64_t value) {
        return (row.presence & flag) ? std::optional<int64_t>(value) : std::nullopt;
    };
    const auto optionalText = [&](Presence flag, Text which) {
        return (row.presence & flag) ? std::optional<std::string>(text(row, which)) : std::nullopt;
    };
    return DbNode(row.nodeId, optionalValue(HasParent, row.parentNodeId), SyncName(text(row, NameLocal)),
                  SyncName(text(row, NameRemote)), optionalText(HasIdLocal, IdLocal), optionalText(HasIdRemote, IdRemote),
                  optionalValue(HasCreated, row.created), optionalValue(HasModifiedLocal, row.lastModifiedLocal),
                  optionalValue(HasModifiedRemote, row.lastModifiedRemote), static_cast<NodeType>(row.type), row.size,
                  optionalText(HasChecksum, Checksum), static_cast<SyncFileStatus>(row.status), row.syncing);
}

// Uses the same mix hash as every insert and erase of _byDbId; noRow when the id is not cached.
SyncDbReadOnlyCache::RowIndex SyncDbReadOnlyCache::rowByDbId(DbNodeId dbNodeId) const {
    return _byDbId.find(mix(static_cast<uint64_t>(dbNodeId)), [&](RowIndex row) { return _rows[row].nodeId == dbNodeId; });
}

// An empty nodeId never matches, since empty side ids are never inserted.
SyncDbReadOnlyCache::RowIndex SyncDbReadOnlyCache::rowBySideId(ReplicaSide side, std::string_view nodeId) const {
    const bool local = side == ReplicaSide::Local;
    const Text which = local ? IdLocal : IdRemote;
    return (local ? _byLocalId : _byRemoteId).find(hashText(nodeId), [&](RowIndex row) {
        return text(_rows[row], which) == nodeId;
    });
}

// The parent id is compared besides the name because the key only mixes the two.
SyncDbReadOnlyCache::RowIndex SyncDbReadOnlyCache::childByName(ReplicaSide side, DbNodeId parentId, std::string_view name) const {
    const bool local = side == ReplicaSide::Local;
    const Text which = local ? NameLocal : NameRemote;
    return (local ? _localChildren : _remoteChildren).find(hashChild(parentId, name), [&](RowIndex row) {
        const Row &candidate = _rows[row];
        return candidate.parentNodeId == parentId && text(candidate, which) == name;
    });
}

// Breadth first from _rootRow through the child lists; a child is queued only when visit accepts
// it and it is a directory, while the root is queued whatever its type. The callers here run it
// only when _rootRow exists.
template<class Visit>
void SyncDbReadOnlyCache::walkFromRoot(const Visit &visit) const {
    // visit(row) tells whether to walk below the row; only directories are walked below.
    std::deque<RowIndex> queue;
    if (visit(_rootRow)) queue.push_back(_rootRow);
    while (!queue.empty()) {
        const RowIndex parent = queue.front();
        queue.pop_front();
        for (RowIndex child = _rows[parent].firstChild; child != noRow; child = _rows[child].nextSibling) {
            if (visit(child) && static_cast<NodeType>(_rows[child].type) == NodeType::Directory) queue.push_back(child);
        }
    }
}

// LOG_IF_FAIL logs each time a look-up finds nothing loaded, just before it asks SyncDb instead.
bool SyncDbReadOnlyCache::isLoaded() const {
    LOG_IF_FAIL(_cachedRevision != 0);
    return _cachedRevision != 0;
}

// --- look-ups ---

bool SyncDbReadOnlyCache::node(ReplicaSide side, const NodeId &nodeId, DbNode &dbNode, bool &found) {
    // False only for the Unknown side; an unknown id gives true with found false.
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.node(side, nodeId, dbNode, found);
    if (side == ReplicaSide::Unknown) return false;
    found = false;
    const RowIndex row = rowBySideId(side, nodeId);
    if (row == noRow) return true;
    dbNode = toDbNode(_rows[row]);
    found = true;
    return true;
}

bool SyncDbReadOnlyCache::node(DbNodeId dbNodeId, DbNode &dbNode, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.node(dbNodeId, dbNode, found);
    found = false;
    const RowIndex row = rowByDbId(dbNodeId);
    if (row == noRow) return true;
    dbNode = toDbNode(_rows[row]);
    found = true;
    return true;
}

bool SyncDbReadOnlyCache::parent(ReplicaSide side, const NodeId &nodeId, NodeId &parentNodeId, bool &found) {
    // Answers with the parent's id on the same side; a parent with no id on that side gives found
    // false and a warning.
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.parent(side, nodeId, parentNodeId, found);
    if (side == ReplicaSide::Unknown) return false;
    found = false;
    const RowIndex row = rowBySideId(side, nodeId);
    // A row without a parent, or whose parent is not cached, gives true with found false.
    if (row == noRow || !(_rows[row].presence & HasParent)) return true;
    const RowIndex parentRow = rowByDbId(_rows[row].parentNodeId);
    if (parentRow == noRow) return true;
    parentNodeId = sideId(_rows[parentRow], side).value_or(NodeId());
    found = !parentNodeId.empty();
    if (!found) {
        LOG_WARN(Log::mainLogger(), "SyncDbReadOnlyCache::parent: nodeId " << nodeId << " has a parent with an empty nodeId");
    }
    return true;
}

bool SyncDbReadOnlyCache::path(ReplicaSide side, const NodeId &nodeId, SyncPath &path, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.path(side, nodeId, path, found);
    if (side == ReplicaSide::Unknown) return false;
    path.clear();
    found = false;
    const RowIndex row = rowBySideId(side, nodeId);
    if (row == noRow) return true;
    // One climb builds both paths; only the one of the asked side is kept.
    SyncPath localPath;
    SyncPath remotePath;
    // rowPaths fails only on a chain of parents longer than maxTreeDepth; a missing ancestor gives
    // found false instead.
    if (!rowPaths(row, localPath, remotePath, found)) {
        LOG_WARN(Log::mainLogger(), "SyncDbReadOnlyCache::path: dbNodeId " << _rows[row].nodeId << " failed");
        return false;
    }
    if (found) path = side == ReplicaSide::Local ? std::move(localPath) : std::move(remotePath);
    return true;
}

bool SyncDbReadOnlyCache::path(DbNodeId dbNodeId, SyncPath &localPath, SyncPath &remotePath, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.path(dbNodeId, localPath, remotePath, found);
    // Both paths are cleared first, so a not-found answer leaves them empty.
    localPath.clear();
    remotePath.clear();
    found = false;
    const RowIndex row = rowByDbId(dbNodeId);
    if (row == noRow) return true;
    return rowPaths(row, localPath, remotePath, found);
}

// Example: with row c under b under a, and a's paths cached as A, the chain is c, b and the result
// is A/b/c. b's paths are cached on the way, c's are not.
bool SyncDbReadOnlyCache::rowPaths(RowIndex row, SyncPath &localPath, SyncPath &remotePath, bool &found) {
    // Up from the row to the first ancestor whose paths are known, or to the row without parent.
    std::vector<RowIndex> chain;
    const RowPaths *known = nullptr;
    for (RowIndex current = row;;) {
        if (const auto it = _cachedPaths.find(current); it != _cachedPaths.end()) {
            known = &it->second;
            break;
        }
        chain.push_back(current);
        // maxTreeDepth bounds the climb, which also ends a loop of parents.
        if (chain.size() > maxTreeDepth) {
            LOG_WARN(Log::mainLogger(), "Database inconsistency: chain of parents too long from dbId=" << _rows[row].nodeId);
            return false;
        }
        const Row &currentRow = _rows[current];
        if (!(currentRow.presence & HasParent)) break;
        current = rowByDbId(currentRow.parentNodeId);
        if (current == noRow) return true; // an ancestor is missing
    }

    // Copies, so that extending them leaves the cached entry unchanged.
    SyncPath local = known ? known->local : SyncPath();
    SyncPath remote = known ? known->remote : SyncPath();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Row &current = _rows[*it];
        local /= SyncPath(text(current, NameLocal));
        remote /= SyncPath(text(current, NameRemote));
        // Ancestors only: their paths serve every item below them.
        if (*it != row) _cachedPaths.try_emplace(*it, RowPaths{local, remote});
    }
    localPath = std::move(local);
    remotePath = std::move(remote);
    found = true;
    return true;
}

// Walks down from the root one name at a time, stopping at the first name with no child; an empty
// path ends on the root. A row found with no id on the side gives nodeId nullopt with found true.
bool SyncDbReadOnlyCache::id(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &nodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.id(side, path, nodeId, found);
    if (side == ReplicaSide::Unknown) return false;
    found = false;
    RowIndex current = _rootRow;
    forEachName(path.native(), [&](std::string_view name) {
        if (current != noRow) current = childByName(side, _rows[current].nodeId, name);
        return current != noRow;
    });
    if (current == noRow) return true;
    nodeId = sideId(_rows[current], side);
    found = true;
    return true;
}

bool SyncDbReadOnlyCache::id(ReplicaSide side, DbNodeId dbNodeId, NodeId &nodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.id(side, dbNodeId, nodeId, found);
    if (side == ReplicaSide::Unknown) return false;
    found = false;
    const RowIndex row = rowByDbId(dbNodeId);
    if (row == noRow) return true;
    // Here a missing side id comes back as an empty NodeId with found true.
    nodeId = sideId(_rows[row], side).value_or(NodeId());
    found = true;
    return true;
}

bool SyncDbReadOnlyCache::ids(std::unordered_set<NodeIds, NodeIds::HashFunction> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.ids(ids, found);
    // Every row reachable from the root through the child lists is listed, whatever its side ids;
    // a missing side id becomes an empty NodeId.
    found = _rootRow != noRow;
    if (!found) return true;
    walkFromRoot([&](RowIndex row) {
        const Row &current = _rows[row];
        ids.insert(NodeIds{current.nodeId, sideId(current, ReplicaSide::Local).value_or(NodeId()),
                           sideId(current, ReplicaSide::Remote).value_or(NodeId())});
        return true;
    });
    return true;
}

bool SyncDbReadOnlyCache::ids(ReplicaSide side, std::vector<NodeId> &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.ids(side, ids, found);
    if (side == ReplicaSide::Unknown) return false;
    found = _rootRow != noRow;
    if (!found) return true;
    // A row without an id on the side is left out, and so is everything below it.
    walkFromRoot([&](RowIndex row) {
        std::optional<NodeId> nodeId = sideId(_rows[row], side);
        const bool onSide = nodeId && !nodeId->empty();
        if (onSide) ids.push_back(std::move(*nodeId));
        // The root is the sync folder itself, on both sides.
        return onSide || row == _rootRow;
    });
    return true;
}

bool SyncDbReadOnlyCache::ids(ReplicaSide side, NodeSet &ids, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.ids(side, ids, found);
    // Built through the vector form and moved into the set, so duplicates collapse.
    std::vector<NodeId> list;
    if (!this->ids(side, list, found)) return false;
    for (auto &nodeId : list) ids.insert(std::move(nodeId));
    return true;
}

bool SyncDbReadOnlyCache::isListed(ReplicaSide side, DbNodeId dbNodeId, bool &listed) {
    const std::scoped_lock lock(_mutex);
    // Returns false only when nothing is loaded, with no fallback to SyncDb. For the Unknown side
    // it follows ids() over all rows.
    listed = false;
    if (_cachedRevision == 0) return false;
    // The walk of ids() upwards: every row on the way holds an id of the side, every ancestor is a directory.
    RowIndex row = rowByDbId(dbNodeId);
    // A climb longer than maxTreeDepth ends with listed false.
    for (std::size_t depth = 0; row != noRow && depth <= maxTreeDepth; ++depth) {
        if (row == _rootRow) {
            listed = true;
            return true;
        }
        const Row &current = _rows[row];
        if (side != ReplicaSide::Unknown) {
            const std::optional<NodeId> nodeId = sideId(current, side);
            if (!nodeId || nodeId->empty()) return true;
        }
        if (!(current.presence & HasParent)) return true;
        row = rowByDbId(current.parentNodeId);
        // The parent must be a directory unless it is the root, as walkFromRoot only goes below
        // directories and the root.
        if (row != noRow && row != _rootRow && static_cast<NodeType>(_rows[row].type) != NodeType::Directory) return true;
    }
    return true;
}

bool SyncDbReadOnlyCache::dbId(ReplicaSide side, const NodeId &nodeId, DbNodeId &dbNodeId, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.dbId(side, nodeId, dbNodeId, found);
    // Both outputs are reset before the Unknown check, so even a rejected call leaves them at 0
    // and false.
    found = false;
    dbNodeId = 0;
    if (side == ReplicaSide::Unknown) return false;
    const RowIndex row = rowBySideId(side, nodeId);
    if (row == noRow) return true;
    dbNodeId = _rows[row].nodeId;
    found = true;
    return true;
}

bool SyncDbReadOnlyCache::correspondingNodeId(ReplicaSide side, const NodeId &nodeIdIn, NodeId &nodeIdOut, bool &found) {
    const std::scoped_lock lock(_mutex);
    if (!isLoaded()) return _syncDb.correspondingNodeId(side, nodeIdIn, nodeIdOut, found);
    if (side == ReplicaSide::Unknown) return false;
    found = false;
    const RowIndex row = rowBySideId(side, nodeIdIn);
    if (row == noRow) return true;
    // Found by the id on side, answered with the id on the other side; an absent or empty one
    // gives found false and a warning.
    nodeIdOut = sideId(_rows[row], syncdbsides::otherSide(side)).value_or(NodeId());
    found = !nodeIdOut.empty();
    if (!found) {
        LOG_WARN(Log::mainLogger(), "SyncDbReadOnlyCache::correspondingNodeId: nodeIdIn "
                                            << nodeIdIn << " has a corresponding node with an empty nodeId");
    }
    return true;
}

DbNode SyncDbReadOnlyCache::rootNode() const {
    // Always asks SyncDb, loaded or not, without taking the lock.
    return _syncDb.rootNode();
}

uint64_t SyncDbReadOnlyCache::cachedRevision() const {
    const std::scoped_lock lock(_mutex);
    return _cachedRevision;
}

std::size_t SyncDbReadOnlyCache::rowCount() const {
    const std::scoped_lock lock(_mutex);
    // Deleted rows count too, since they keep their place in _rows until the next full read.
    return _rows.size();
}

} // namespace ZYN
