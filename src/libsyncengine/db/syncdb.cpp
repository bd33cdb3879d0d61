// SyncDb: construction, the root node kept in memory, the cache and the revision counter.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"

#include "libcommonserver/log/log.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace ZYN {

namespace {

// The row of the sync folder itself, before the database gives it an id.
const DbNode &rootNodeTemplate() {
    static const DbNode rootNode(0, std::nullopt, SyncName(), SyncName(), NodeId("1"), NodeId("1"), std::nullopt, std::nullopt,
                                 std::nullopt, NodeType::Directory, 0, std::nullopt, SyncFileStatus::Unknown, false);
    return rootNode;
}

} // namespace

SyncDb::SyncDb(const std::string &dbPath, const std::string &version, const std::string &targetNodeId) :
    Db(SyncPath(dbPath)), _rootNode(rootNodeTemplate()), _revision(1), _cache(std::make_unique<SyncDbReadOnlyCache>(*this)) {
    if (!targetNodeId.empty()) _rootNode.setNodeIdRemote(targetNodeId);

    if (!checkConnect(version)) {
        throw std::runtime_error("Cannot open DB!");
    }
    LOG_INFO(_logger, "SyncDb initialization done: dbPath=" << dbPath << " targetNodeId=" << targetNodeId);
}

SyncDb::~SyncDb() {
    _cache.reset();
}

DbNode SyncDb::rootNode() const {
    const std::scoped_lock lock(_mutex);
    return _rootNode;
}

SyncDbReadOnlyCache &SyncDb::cache() {
    return *_cache;
}

uint64_t SyncDb::revision() const {
    const std::scoped_lock lock(_mutex);
    return _revision;
}

SyncDb::WriteBatch::WriteBatch(SyncDb &db) : _lock(db._mutex, std::defer_lock), _transaction(db) {}

bool SyncDb::WriteBatch::begin() {
    _lock.lock();
    if (_transaction.begin()) return true;
    _lock.unlock();
    return false;
}

bool SyncDb::WriteBatch::commit() {
    if (!_transaction.commit()) return false; // still held: the rollback at the end of the scope needs the mutex
    _lock.unlock();
    return true;
}

namespace {

// Rows recorded at most; older ones are forgotten, and a reader from before them reads everything.
constexpr std::size_t maxChangedRows = 1 << 16;

} // namespace

void SyncDb::incrementRevision() {
    ++_revision;
    _changedRows.clear();
    _changesRecordedAfter = _revision;
}

void SyncDb::incrementRevision(std::initializer_list<DbNodeId> rows) {
    ++_revision;
    for (const DbNodeId row : rows) recordChangedRow(row);
}

void SyncDb::incrementRevision(const std::unordered_set<DbNodeId> &rows) {
    ++_revision;
    for (const DbNodeId row : rows) recordChangedRow(row);
}

void SyncDb::recordChangedRow(DbNodeId row) {
    if (_changedRows.size() >= maxChangedRows) {
        // The older half goes: the record then starts after the last revision it dropped.
        const auto half = _changedRows.begin() + static_cast<std::ptrdiff_t>(maxChangedRows / 2);
        _changesRecordedAfter = std::prev(half)->first;
        _changedRows.erase(_changedRows.begin(), half);
    }
    _changedRows.emplace_back(_revision, row);
}

bool SyncDb::changedRowsSince(uint64_t since, std::unordered_set<DbNodeId> &rows) const {
    const std::scoped_lock lock(_mutex);
    if (since < _changesRecordedAfter || since > _revision) return false;
    // Revisions only grow along the record: the rows after `since` are its tail.
    auto it = std::upper_bound(_changedRows.begin(), _changedRows.end(), since,
                               [](uint64_t revision, const auto &entry) { return revision < entry.first; });
    for (; it != _changedRows.end(); ++it) rows.insert(it->second);
    return true;
}

} // namespace ZYN
