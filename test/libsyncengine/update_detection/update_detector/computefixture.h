/*
 * Test support for the change computation: a real sync database with its sync-node cache, two live
 * snapshots rooted at the database's root node, and a fake host that records errors, blacklisting
 * and snapshot invalidations. Tests add rows with insertRow, snapshot items with putItem, or both
 * with addSynced. run then freezes the snapshots into ConstSnapshot copies, reloads the database
 * cache and runs the worker once on its thread, filling localOps and remoteOps. The worker is
 * built on the first run and reused after that, while opsOfNewWorker builds a fresh one for
 * comparison.
 */
#pragma once

#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ZYN::test {

// Version and sync id are shared by the database, the sync-node cache and the fake host, so all
// three agree on one sync.
inline constexpr char computeTestDbVersion[] = "3.8.5 (build 2)";
inline constexpr int computeTestSyncDbId = 1;

// The sync as the change computation sees it: records what it was asked. The temporary blacklisting
// writes the item's local id into the sync-node cache's list, as the sync does.
class FakeComputeHost : public ComputeFSOperationHost {
    public:
        // Takes the sync-node cache to write the blacklist into, and the database's read-only
        // cache to find local ids by path.
        FakeComputeHost(std::shared_ptr<SyncNodeCache> syncNodeCache, SyncDbReadOnlyCache &cache) :
            _syncNodeCache(std::move(syncNodeCache)), _cache(cache) {}

        int syncDbId() const override { return computeTestSyncDbId; }
        // Errors and blacklist requests are kept in call order for tests to inspect.
        void addError(const Error &error) override { errors.push_back(error); }
        // Records every request first, even one that then fails. The local id comes from the
        // database cache by relative path. A path with no row, or a row with no local id, returns
        // DataError with DbEntryNotFound and leaves the blacklist unchanged.
        ExitInfo handleAccessDeniedItem(const SyncPath &relativeLocalPath, ExitCause cause) override {
            blacklisted.emplace_back(relativeLocalPath, cause);
            std::optional<NodeId> localId;
            bool found = false;
            if (!_cache.id(ReplicaSide::Local, relativeLocalPath, localId, found) || !found || !localId) {
                return {ExitCode::DataError, ExitCause::DbEntryNotFound};
            }
            // Reads the current temporary local blacklist, adds this id and writes the whole set
            // back, so earlier entries are kept.
            NodeSet list;
            (void)_syncNodeCache->syncNodes(computeTestSyncDbId, SyncNodeType::TmpLocalBlacklist, list);
            list.insert(*localId);
            return _syncNodeCache->update(computeTestSyncDbId, SyncNodeType::TmpLocalBlacklist, list);
        }
        // Only counted, so tests can check how often the computation asked.
        void invalidateLocalSnapshot() override { ++invalidations; }

        std::vector<Error> errors;
        std::vector<std::pair<SyncPath, ExitCause>> blacklisted;
        int invalidations = 0;

    private:
        std::shared_ptr<SyncNodeCache> _syncNodeCache;
        SyncDbReadOnlyCache &_cache;
};

// A real sync database, two live snapshots that start from its root row, a sync folder on disk, and the
// worker over frozen copies of the snapshots.
class ComputeFixture {
    public:
        // The database and node cache come first, because the snapshots start from the database's
        // root node and the host needs both caches.
        ComputeFixture() {
            _syncDb = std::make_shared<SyncDb>((_dbDir.path() / ".sync_test.db").string(), computeTestDbVersion);
            EXPECT_TRUE(_syncDb->init(computeTestDbVersion));
            _syncNodeCache = std::make_shared<SyncNodeCache>();
            EXPECT_EQ(_syncNodeCache->initCache(computeTestSyncDbId, _syncDb), ExitCode::Ok);
            _local = std::make_unique<LiveSnapshot>(ReplicaSide::Local, _syncDb->rootNode());
            _remote = std::make_unique<LiveSnapshot>(ReplicaSide::Remote, _syncDb->rootNode());
            host = std::make_shared<FakeComputeHost>(_syncNodeCache, _syncDb->cache());
        }

        const SyncPath &localFolder() const { return _localDir.path(); }
        SyncDb &syncDb() { return *_syncDb; }
        LiveSnapshot &local() { return *_local; }
        LiveSnapshot &remote() { return *_remote; }
        // Picks one side's snapshot; rootId does the same for that side's root folder id.
        LiveSnapshot &live(ReplicaSide side) { return side == ReplicaSide::Local ? *_local : *_remote; }
        NodeId rootId(ReplicaSide side) const { return (side == ReplicaSide::Local ? _local : _remote)->rootFolderId(); }
        DbNodeId rootDbId() const { return _syncDb->rootNode().nodeId(); }
        std::shared_ptr<SyncNodeCache> syncNodeCache() const { return _syncNodeCache; }

        // Passes the name twice and lastModified twice to the DbNode. Returns the new row's id, or
        // fails an expectation that names the item.
        DbNodeId insertRow(DbNodeId parent, const SyncName &name, const NodeId &localId, const NodeId &remoteId, NodeType type,
                           int64_t size = 0, SyncTime lastModified = 1000, SyncTime created = 500) {
            const DbNode node(parent, name, name, localId, remoteId, created, lastModified, lastModified, type, size,
                              std::nullopt);
            DbNodeId dbId = 0;
            bool constraintError = false;
            EXPECT_TRUE(_syncDb->insertNode(node, dbId, constraintError)) << name;
            return dbId;
        }

        void putItem(ReplicaSide side, const NodeId &id, const NodeId &parentId, const SyncName &name, NodeType type,
                     int64_t size = 0, SyncTime lastModified = 1000, SyncTime created = 500, bool isLink = false) {
            EXPECT_TRUE(live(side).updateItem(
                    SnapshotItem(id, parentId, name, created, lastModified, type, size, isLink, true, true)))
                    << id;
        }

        // A row known on both sides and the same item in both snapshots.
        DbNodeId addSynced(DbNodeId parentDbId, const NodeId &localParent, const NodeId &remoteParent, const SyncName &name,
                           const NodeId &localId, const NodeId &remoteId, NodeType type, int64_t size = 0) {
            // Both snapshot items carry the same name, type and size as the row, so nothing
            // differs between the database and either side.
            putItem(ReplicaSide::Local, localId, localParent, name, type, size);
            putItem(ReplicaSide::Remote, remoteId, remoteParent, name, type, size);
            return insertRow(parentDbId, name, localId, remoteId, type, size);
        }

        DbNodeId addSyncedAtRoot(const SyncName &name, const NodeId &localId, const NodeId &remoteId, NodeType type,
                                 int64_t size = 0) {
            // Uses the root in all three places: the root row and each snapshot's root folder.
            return addSynced(rootDbId(), rootId(ReplicaSide::Local), rootId(ReplicaSide::Remote), name, localId, remoteId, type,
                             size);
        }

        // Replaces this type's whole list for the sync with ids.
        void setUnsynced(SyncNodeType type, const NodeSet &ids) {
            EXPECT_EQ(_syncNodeCache->update(computeTestSyncDbId, type, ids), ExitCode::Ok);
        }

        using Frozen = std::pair<std::shared_ptr<ConstSnapshot>, std::shared_ptr<ConstSnapshot>>;

        // Frozen copies of both snapshots as they stand now.
        Frozen freeze() const { return {std::make_shared<ConstSnapshot>(*_local), std::make_shared<ConstSnapshot>(*_remote)}; }

        // Freezes both snapshots, brings the cache up to date and runs the worker once.
        ExitCode run() { return runOn(freeze()); }

        ExitCode runOn(const Frozen &frozen) {
            // Reloads the database cache so that rows inserted since the last run are seen.
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            // The first run builds the worker; later runs only swap in the new copies, so the
            // worker keeps what it learned from earlier runs. opsOfNewWorker lets a test compare
            // against a worker without that memory.
            if (!worker) {
                worker = std::make_unique<ComputeFSOperationWorker>(host, _syncDb->cache(), localFolder(), frozen.first,
                                                                    frozen.second, localOps, remoteOps, nullptr, _syncNodeCache);
            } else {
                worker->setSnapshots(frozen.first, frozen.second);
            }
            // start followed by waitForExit runs the computation on the worker's thread and blocks
            // until it ends.
            worker->start();
            worker->waitForExit();
            return worker->exitCode();
        }

        // The operations of both sides that a new worker, which remembers no earlier run, finds on the same copies.
        std::pair<std::set<std::string>, std::set<std::string>> opsOfNewWorker(const Frozen &frozen) {
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            auto newLocalOps = std::make_shared<FSOperationSet>(ReplicaSide::Local);
            auto newRemoteOps = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
            // A fresh host and fresh operation sets, so this run adds nothing to the fixture's
            // host or to localOps and remoteOps; the database and node cache are shared.
            auto newHost = std::make_shared<FakeComputeHost>(_syncNodeCache, _syncDb->cache());
            ComputeFSOperationWorker newWorker(newHost, _syncDb->cache(), localFolder(), frozen.first, frozen.second, newLocalOps,
                                               newRemoteOps, nullptr, _syncNodeCache);
            newWorker.start();
            newWorker.waitForExit();
            EXPECT_EQ(newWorker.exitCode(), ExitCode::Ok);
            return {opsOf(*newLocalOps), opsOf(*newRemoteOps)};
        }

        // "Create:id" texts of one side's operations, sorted.
        std::set<std::string> ops(ReplicaSide side) const { return opsOf(side == ReplicaSide::Local ? *localOps : *remoteOps); }
        static std::set<std::string> opsOf(const FSOperationSet &set) {
            std::set<std::string> result;
            // Each operation becomes its type name, a colon and its node id; the set sorts these
            // texts and merges equal ones.
            for (const auto &[id, op] : set.ops()) result.insert(toString(op->operationType()) + ":" + op->nodeId());
            return result;
        }
        FSOpPtr op(ReplicaSide side, const NodeId &nodeId, OperationType type) const {
            FSOpPtr found;
            (void)(side == ReplicaSide::Local ? localOps : remoteOps)->findOp(nodeId, type, found);
            return found;
        }

        std::shared_ptr<FakeComputeHost> host;
        std::shared_ptr<FSOperationSet> localOps = std::make_shared<FSOperationSet>(ReplicaSide::Local);
        std::shared_ptr<FSOperationSet> remoteOps = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
        std::unique_ptr<ComputeFSOperationWorker> worker;

    private:
        TempDir _localDir;
        TempDir _dbDir;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<SyncNodeCache> _syncNodeCache;
        std::unique_ptr<LiveSnapshot> _local;
        std::unique_ptr<LiveSnapshot> _remote;
};

} // namespace ZYN::test
