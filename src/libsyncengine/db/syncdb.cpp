// SyncDb: construction, the root node kept in memory, the cache and the revision counter.

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"

#include "libcommonserver/log/log.h"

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

} // namespace ZYN
