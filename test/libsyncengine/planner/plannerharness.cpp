// The model of both replicas and the database that stands in for the executor, the random scenario and the rounds.
#include "plannerharness.h"

#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/propagation/operation_sorter/operationsorterworker.h"
#include "libsyncengine/reconciliation/conflict.h"
#include "libsyncengine/reconciliation/conflict_finder/conflictfinderworker.h"
#include "libsyncengine/reconciliation/conflict_resolver/conflictresolverworker.h"
#include "libsyncengine/reconciliation/operation_generator/operationgeneratorworker.h"
#include "libsyncengine/reconciliation/platform_inconsistency_checker/platforminconsistencycheckerworker.h"
#include "libsyncengine/reconciliation/syncoperation.h"
#include "libsyncengine/requests/syncnodecache.h"
#include "libsyncengine/update_detection/file_system_observer/fsoperationset.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/livesnapshot.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotnameclasharbiter.h"
#include "libsyncengine/update_detection/update_detector/computefsoperationworker.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "libsyncengine/update_detection/update_detector/updatetreeworker.h"

#include <log4cplus/configurator.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace ZYN::test {

namespace {

constexpr int maxRounds = 50;
constexpr char dbVersion[] = "3.8.5 (build 2)";

// A directory made for one run and removed with everything in it; in memory where the system offers it, as the
// database's syncs to disk would otherwise take most of a run's time.
class ScratchDir {
    public:
        ScratchDir() {
            std::error_code ignored;
            const SyncPath base = std::filesystem::is_directory("/dev/shm", ignored) ? SyncPath("/dev/shm")
                                                                                     : std::filesystem::temp_directory_path();
            std::string pattern = (base / "zyn-planner-XXXXXX").string();
            if (mkdtemp(pattern.data())) _path = pattern;
        }
        ~ScratchDir() {
            std::error_code ignored;
            if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
        }
        ScratchDir(const ScratchDir &) = delete;
        ScratchDir &operator=(const ScratchDir &) = delete;
        const SyncPath &path() const { return _path; }

    private:
        SyncPath _path;
};

SyncName comparedName(const SyncName &name) {
    SyncName normalized;
    return Utility::normalizedSyncName(name, normalized) ? normalized : name;
}

// Both sides name an item alike when the names are equal in NFC: a local name keeps the bytes it has on disk, the
// remote name its own form, and the database and every comparison of the engine take names in NFC.
SyncPath comparedPath(const SyncPath &path) {
    SyncPath normalized;
    return Utility::normalizedSyncPath(path, normalized) ? normalized : path;
}

// The path a row gives for an item at this path: the database keeps remote names in NFC, local names as they are.
SyncPath rowPathOf(ReplicaSide side, const SyncPath &path) {
    return side == ReplicaSide::Remote ? comparedPath(path) : path;
}

struct ModelItem {
        NodeId parent;
        SyncName name;
        NodeType type = NodeType::File;
        std::string content;
        SyncTime mtime = 1000;
};

// One replica as a map of items by id; names are unique per directory byte for byte, as on a Linux file system.
class Replica {
    public:
        explicit Replica(std::string prefix) : _prefix(std::move(prefix)) {}
        void setRoot(const NodeId &root) { _root = root; }

        const NodeId &root() const { return _root; }
        std::map<NodeId, ModelItem> &items() { return _items; }
        const std::map<NodeId, ModelItem> &items() const { return _items; }
        bool exists(const NodeId &id) const { return id == _root || _items.contains(id); }
        bool isDir(const NodeId &id) const {
            return id == _root || (_items.contains(id) && _items.at(id).type == NodeType::Directory);
        }
        NodeId newId() { return _prefix + std::to_string(++_lastId); }

        std::vector<NodeId> children(const NodeId &parent) const {
            std::vector<NodeId> result;
            for (const auto &[id, item] : _items) {
                if (item.parent == parent) result.push_back(id);
            }
            return result;
        }
        std::optional<NodeId> child(const NodeId &parent, const SyncName &name) const {
            for (const auto &[id, item] : _items) {
                if (item.parent == parent && item.name == name) return id;
            }
            return std::nullopt;
        }
        std::vector<NodeId> subtree(const NodeId &id) const {
            std::vector<NodeId> result{id};
            for (std::size_t i = 0; i < result.size(); ++i) {
                for (const auto &childId : children(result[i])) result.push_back(childId);
            }
            return result;
        }
        bool isUnder(const NodeId &id, const NodeId &ancestor) const {
            for (NodeId current = id; current != _root && _items.contains(current); current = _items.at(current).parent) {
                if (current == ancestor) return true;
            }
            return false;
        }
        // The item at a path relative to the root, names compared in NFC as the engine's path look-ups do.
        std::optional<NodeId> itemAt(const SyncPath &path) const {
            NodeId current = _root;
            for (const auto &element : path) {
                const auto found = std::find_if(_items.begin(), _items.end(), [&](const auto &entry) {
                    return entry.second.parent == current && comparedName(entry.second.name) == comparedName(element.native());
                });
                if (found == _items.end()) return std::nullopt;
                current = found->first;
            }
            return current;
        }
        SyncPath path(const NodeId &id) const {
            if (id == _root || !_items.contains(id)) return {};
            return path(_items.at(id).parent) / _items.at(id).name;
        }
        void remove(const NodeId &id) {
            for (const auto &gone : subtree(id)) _items.erase(gone);
        }

    private:
        NodeId _root;
        std::string _prefix;
        std::map<NodeId, ModelItem> _items;
        int _lastId = 0;
};

// The observers' rule on a name clash: the item the database knows stays, else the first one seen. The snapshot is
// filled with the known items first, so the item already there always stays and the newcomer is refused.
class ClashRefusals : public SnapshotNameClashArbiter {
    public:
        bool keepExisting(const SnapshotItem &, const SnapshotItem &newcomer) override {
            refused.insert(newcomer.id());
            return true;
        }
        std::set<NodeId> refused;
};

// The sync as all the workers see it: answers from the model and records of what they asked.
class PlannerHost : public ComputeFSOperationHost,
                    public PlatformInconsistencyCheckerHost,
                    public ConflictFinderHost,
                    public ConflictResolverHost,
                    public OperationGeneratorHost,
                    public OperationSorterHost {
    public:
        PlannerHost(SyncPath localPath, const Replica &local, const Replica &remote, std::shared_ptr<SyncNodeCache> nodeCache) :
            _localPath(std::move(localPath)), _local(local), _remote(remote), _nodeCache(std::move(nodeCache)) {}

        int syncDbId() const override { return 1; }
        void addError(const Error &) override {}
        ExitInfo handleAccessDeniedItem(const SyncPath &, ExitCause) override { return ExitCode::Ok; }
        void invalidateLocalSnapshot() override {}
        SyncPath localPath() const override { return _localPath; }
        bool isLink(ReplicaSide, const NodeId &) const override { return false; }
        std::string contentChecksum(ReplicaSide side, const NodeId &id) const override {
            const auto &items = (side == ReplicaSide::Local ? _local : _remote).items();
            const auto found = items.find(id);
            return found == items.end() || found->second.type != NodeType::File ? std::string() : found->second.content;
        }
        std::shared_ptr<const SnapshotItem> frozenSnapshotItem(ReplicaSide side, const NodeId &id) const override {
            const auto &snapshot = side == ReplicaSide::Local ? localSnapshot : remoteSnapshot;
            return snapshot ? snapshot->findItem(id) : nullptr;
        }
        void blacklistTemporarily(const NodeId &nodeId, const SyncPath &, ReplicaSide side) override {
            blacklisted.insert({side, nodeId});
            const SyncNodeType type =
                    side == ReplicaSide::Local ? SyncNodeType::TmpLocalBlacklist : SyncNodeType::TmpRemoteBlacklist;
            NodeSet list;
            (void)_nodeCache->syncNodes(1, type, list);
            list.insert(nodeId);
            (void)_nodeCache->update(1, type, list);
        }
        bool syncHasFullyCompleted() const override { return true; }
        void setRestart(bool value) override { restart = value; }
        void setClearUpdateTrees() override {}

        std::set<std::pair<ReplicaSide, NodeId>> blacklisted;
        bool restart = false;
        // The snapshots of the current round.
        std::shared_ptr<ConstSnapshot> localSnapshot;
        std::shared_ptr<ConstSnapshot> remoteSnapshot;

    private:
        SyncPath _localPath;
        const Replica &_local;
        const Replica &_remote;
        std::shared_ptr<SyncNodeCache> _nodeCache;
};

ReplicaSide other(ReplicaSide side) {
    return side == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
}

template<class Worker>
ExitCode runWorker(Worker &worker) {
    worker.start();
    worker.waitForExit();
    return worker.exitCode();
}

class PlannerRun {
    public:
        explicit PlannerRun(uint64_t seed);
        PlannerOutcome run();

    private:
        // ---- the scenario ----
        void buildSyncedTree();
        std::string treeText(const Replica &model) const;
        void applyRandomChanges(Replica &replica);
        bool changeOnce(Replica &replica);
        std::vector<NodeId> dirs(const Replica &replica) const;
        NodeId pick(const std::vector<NodeId> &ids) { return ids[_rng() % ids.size()]; }
        SyncName randomName();
        std::string newContent() { return "content-" + std::to_string(++_lastContent); }

        // ---- one round ----
        bool round(bool &idle);
        std::shared_ptr<ConstSnapshot> snapshotOf(const Replica &replica, ReplicaSide side);
        bool apply(const SyncOpPtr &op);
        static bool recordsItsChange(ConflictType conflict, OperationType type);
        static bool undoesLocalMove(const SyncOpPtr &op);
        bool forgetLocalConflictItem(const SyncOpPtr &op);
        bool applyCreate(const SyncOpPtr &op, ReplicaSide target);
        bool applyEdit(const SyncOpPtr &op, ReplicaSide target);
        bool applyMove(const SyncOpPtr &op, ReplicaSide target);
        bool applyDelete(const SyncOpPtr &op, ReplicaSide target);
        bool refuseOntoHiddenItem(const SyncOpPtr &op);
        bool dependsOnRefused(const SyncOpPtr &op) const;
        bool outOfSync(ReplicaSide side, const NodeId &id);
        // Whether a folder the item's row lies in is out of the sync: change computation leaves that row alone.
        bool recordedBelowOutOfSync(ReplicaSide side, const NodeId &id);
        // Whether a folder above the local item was set aside by the observer: the local snapshot then holds the item as
        // an orphan.
        bool belowLocalFolderSetAside(const NodeId &id) const;
        // Out of the sync now or when the pass planned its operations.
        bool heldOutOfSync(ReplicaSide side, const NodeId &id) {
            return _outOfSyncAtPlanning.contains({side, id}) || outOfSync(side, id);
        }
        bool keptItsPlace(ReplicaSide side, const NodeId &id);
        // The executor's local delete of a folder first moves to the rescue folder the items no row names, and those
        // whose remote item is out of the sync.
        void rescueUnknownBelow(const NodeId &folder);
        // The executor deletes neither an item out of the sync on its side, nor one in it or holding it.
        bool touchesItemSetAside(ReplicaSide side, const NodeId &id);

        // ---- the model's database ----
        Replica &replica(ReplicaSide side) { return side == ReplicaSide::Local ? _local : _remote; }
        const Replica &replica(ReplicaSide side) const { return side == ReplicaSide::Local ? _local : _remote; }
        std::optional<NodeId> counterpartId(ReplicaSide from, const NodeId &id);
        std::optional<DbNodeId> rowOf(ReplicaSide side, const NodeId &id);
        std::optional<NodeId> targetItem(const SyncOpPtr &op, ReplicaSide target);
        std::optional<NodeId> targetParent(const SyncOpPtr &op, ReplicaSide target);
        bool insertRow(const NodeId &localId, const NodeId &remoteId);
        // bothNames: the row takes the item's name for both sides, as after a move carried out on that side;
        // withContent: only the item's size, checksum and that side's modification time, as after an edit: the executor
        // leaves the row's place alone then, so a move not carried over yet stays to do.
        bool updateRow(DbNodeId rowId, ReplicaSide side, const NodeId &itemId, bool bothNames, bool withContent);
        bool replaceRowId(DbNodeId rowId, ReplicaSide side, const NodeId &itemId);
        // A database-only rename that breaks a cycle: as the executor records it, the row stays in its folder and takes
        // the temporary name on both sides, so that the name the cycle needs is free on both.
        bool renameRowInPlace(DbNodeId rowId, const SyncOpPtr &op, const SyncName &name);
        // The sorter's order when the sorter exists; otherwise the generator's order stands.
        bool sortOperations(const std::shared_ptr<UpdateTree> &localTree, const std::shared_ptr<UpdateTree> &remoteTree,
                            const std::shared_ptr<SyncOperationList> &syncOps);

        // ---- invariants ----
        bool sidesAgree();
        bool contentsKept();
        bool fail(const std::string &text) {
            if (_failure.empty()) _failure = text;
            return false;
        }
        std::string describe(const SyncOpPtr &op) const;

        std::mt19937_64 _rng;
        ScratchDir _dir;
        SyncPath _localFolder;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<SyncNodeCache> _nodeCache;
        Replica _local;
        Replica _remote;
        std::shared_ptr<PlannerHost> _host;
        // Contents moved to the rescue folder, outside the synchronised tree.
        std::vector<std::string> _rescued;
        // Local items moved to the rescue folder with a folder the executor deleted.
        std::set<NodeId> _rescuedIds;
        // Items the snapshot refused in some round (a name clash among siblings), by side.
        std::set<std::pair<ReplicaSide, NodeId>> _setAside;
        // Operations of the current round refused by the target side, and those dropped with them as the executor
        // drops the dependents of a failed operation.
        std::vector<SyncOpPtr> _refused;
        std::set<std::pair<ReplicaSide, NodeId>> _outOfSyncAtPlanning;
        std::set<std::string> _changedContents;
        int _lastContent = 0;
        int _round = 0;
        // Whether the operation being applied records its change in the database.
        bool _record = true;
        // ZYN_PLANNER_TRACE set: each applied operation is printed, for replaying a failing seed.
        bool _trace = std::getenv("ZYN_PLANNER_TRACE") != nullptr;
        std::string _failure;
};

PlannerRun::PlannerRun(uint64_t seed) :
    _rng(seed),
    _localFolder(_dir.path() / "sync"),
    _syncDb(std::make_shared<SyncDb>((_dir.path() / ".sync_planner.db").string(), dbVersion)),
    _nodeCache(std::make_shared<SyncNodeCache>()),
    _local("L"),
    _remote("R") {
    std::filesystem::create_directories(_localFolder);
    _host = std::make_shared<PlannerHost>(_localFolder, _local, _remote, _nodeCache);
}

PlannerOutcome PlannerRun::run() {
    PlannerOutcome outcome;
    if (!_syncDb->init(dbVersion) || _nodeCache->initCache(1, _syncDb) != ExitCode::Ok) {
        outcome.failure = "cannot open the sync database";
        return outcome;
    }
    _local.setRoot(LiveSnapshot(ReplicaSide::Local, _syncDb->rootNode()).rootFolderId());
    _remote.setRoot(LiveSnapshot(ReplicaSide::Remote, _syncDb->rootNode()).rootFolderId());
    buildSyncedTree();
    if (_trace) std::cerr << "synced:\n" << treeText(_local);
    applyRandomChanges(_local);
    applyRandomChanges(_remote);
    for (const auto *side : {&_local, &_remote}) {
        for (const auto &[id, item] : side->items()) {
            if (item.type == NodeType::File && item.content.starts_with("content-")) _changedContents.insert(item.content);
        }
    }

    if (_trace) std::cerr << "local:\n" << treeText(_local) << "remote:\n" << treeText(_remote);
    bool idle = false;
    while (!idle && _failure.empty()) {
        if (_round == maxRounds) {
            fail("still planning operations after " + std::to_string(maxRounds) + " rounds");
            break;
        }
        ++_round;
        if (!round(idle)) break;
    }
    if (_failure.empty()) (void)(sidesAgree() && contentsKept());
    outcome.rounds = _round;
    outcome.clean = _failure.empty();
    outcome.failure = _failure.empty() ? std::string() : "round " + std::to_string(_round) + ": " + _failure;
    return outcome;
}

// ---- the scenario ----

std::string PlannerRun::treeText(const Replica &model) const {
    std::ostringstream text;
    for (const auto &[id, item] : model.items()) {
        text << "  " << id << " '" << model.path(id).string() << "' " << (item.type == NodeType::Directory ? "dir" : item.content)
             << "\n";
    }
    return text.str();
}

SyncName PlannerRun::randomName() {
    // A small pool, so that changes on both sides meet: case twins ("a"/"A") and normalisation twins (NFC/NFD "é").
    static const std::vector<SyncName> pool{"a", "b", "c", "d", "A", "e\xcc\x81", "\xc3\xa9", "f.txt"};
    return pool[_rng() % pool.size()];
}

void PlannerRun::buildSyncedTree() {
    const int count = 4 + static_cast<int>(_rng() % 10);
    for (int i = 0; i < count; ++i) {
        std::vector<NodeId> localDirs = dirs(_local);
        const NodeId localParent = pick(localDirs);
        SyncName name = randomName();
        if (name == "A" || name == "e\xcc\x81") name = "g" + std::to_string(i); // twins come as changes only
        if (_local.child(localParent, name)) continue;
        const NodeType type = _rng() % 3 == 0 ? NodeType::Directory : NodeType::File;
        const std::string content = type == NodeType::File ? "base-" + std::to_string(i) : std::string();
        const NodeId remoteParent =
                localParent == _local.root() ? _remote.root() : *counterpartId(ReplicaSide::Local, localParent);
        const NodeId localId = _local.newId();
        const NodeId remoteId = _remote.newId();
        _local.items()[localId] = {localParent, name, type, content, 1000};
        _remote.items()[remoteId] = {remoteParent, name, type, content, 1000};
        (void)insertRow(localId, remoteId);
    }
}

std::vector<NodeId> PlannerRun::dirs(const Replica &replica) const {
    std::vector<NodeId> result{replica.root()};
    for (const auto &[id, item] : replica.items()) {
        if (item.type == NodeType::Directory) result.push_back(id);
    }
    return result;
}

void PlannerRun::applyRandomChanges(Replica &replica) {
    const int count = static_cast<int>(_rng() % 5);
    for (int i = 0, tries = 0; i < count && tries < 50; ++tries) {
        if (changeOnce(replica)) ++i;
    }
}

// One user change; false when the drawn change does not fit the tree (the caller draws again).
bool PlannerRun::changeOnce(Replica &replica) {
    auto &items = replica.items();
    std::vector<NodeId> all;
    for (const auto &[id, item] : items) all.push_back(id);
    const std::vector<NodeId> folders = dirs(replica);
    const auto freeIn = [&](const NodeId &parent, const SyncName &name) { return !replica.child(parent, name); };

    switch (_rng() % 8) {
        case 0: { // create
            const NodeId parent = pick(folders);
            const SyncName name = randomName();
            if (!freeIn(parent, name)) return false;
            const bool dir = _rng() % 3 == 0;
            items[replica.newId()] = {parent, name, dir ? NodeType::Directory : NodeType::File, dir ? "" : newContent(),
                                      2000 + _lastContent};
            return true;
        }
        case 1: { // edit
            std::vector<NodeId> files;
            for (const auto &id : all) {
                if (items[id].type == NodeType::File) files.push_back(id);
            }
            if (files.empty()) return false;
            auto &item = items[pick(files)];
            item.content = newContent();
            item.mtime = 2000 + _lastContent;
            return true;
        }
        case 2:   // rename
        case 3: { // move (and rename)
            if (all.empty()) return false;
            const NodeId id = pick(all);
            const NodeId parent = _rng() % 4 == 2 ? items[id].parent : pick(folders);
            const SyncName name = _rng() % 2 ? randomName() : items[id].name;
            if (replica.isUnder(parent, id) || !freeIn(parent, name)) return false;
            items[id].parent = parent;
            items[id].name = name;
            return true;
        }
        case 4: { // delete
            if (all.empty()) return false;
            replica.remove(pick(all));
            return true;
        }
        case 5:   // swap of two siblings
        case 6: { // rotation of three siblings
            const std::size_t count = _rng() % 8 == 5 ? 2 : 3;
            const NodeId parent = pick(folders);
            std::vector<NodeId> siblings = replica.children(parent);
            if (siblings.size() < count) return false;
            std::shuffle(siblings.begin(), siblings.end(), _rng);
            const SyncName first = items[siblings[0]].name;
            for (std::size_t i = 0; i + 1 < count; ++i) items[siblings[i]].name = items[siblings[i + 1]].name;
            items[siblings[count - 1]].name = first;
            return true;
        }
        case 7: { // hierarchy flip: a directory and its sub-directory change places
            std::vector<std::pair<NodeId, NodeId>> pairs;
            for (const auto &id : all) {
                const auto &item = items[id];
                if (item.type == NodeType::Directory && item.parent != replica.root() && replica.isDir(item.parent)) {
                    pairs.emplace_back(item.parent, id);
                }
            }
            if (pairs.empty()) return false;
            const auto [upper, lower] = pairs[_rng() % pairs.size()];
            if (replica.child(lower, items[lower].name)) return false;
            const NodeId top = items[upper].parent;
            const SyncName upperName = items[upper].name;
            items[lower].parent = top;
            items[upper].parent = lower;
            items[upper].name = items[lower].name;
            items[lower].name = upperName;
            return true;
        }
    }
    return false;
}

// ---- one round ----

std::shared_ptr<ConstSnapshot> PlannerRun::snapshotOf(const Replica &model, ReplicaSide side) {
    ClashRefusals refusals;
    LiveSnapshot live(side, _syncDb->rootNode());
    live.setNameClashArbiter(&refusals);
    // Parents before children: insert by depth. Among siblings the items the database knows come first: on a name clash
    // the observer keeps the known item and sets the newcomer aside.
    std::vector<NodeId> order{model.root()};
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::vector<NodeId> children = model.children(order[i]);
        // Known items that kept their place come first of all: they held their names before any other item took one.
        const auto known = std::stable_partition(children.begin(), children.end(),
                                                 [&](const NodeId &id) { return rowOf(side, id).has_value(); });
        std::stable_partition(children.begin(), known, [&](const NodeId &id) { return keptItsPlace(side, id); });
        order.insert(order.end(), children.begin(), children.end());
    }
    // Below an item set aside, left out of this snapshot only: moved out to another place, an item is seen again. The
    // local observer walks into a folder it set aside and keeps what lies below as orphans, under a parent the snapshot
    // does not hold; the remote observer's sweep after its listing removes such orphans.
    std::set<NodeId> hidden;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const ModelItem &item = model.items().at(order[i]);
        const int64_t size = static_cast<int64_t>(item.content.size());
        if (_setAside.contains({side, order[i]})) continue;
        if (side == ReplicaSide::Remote && (_setAside.contains({side, item.parent}) || hidden.contains(item.parent))) {
            hidden.insert(order[i]);
            continue;
        }
        // The snapshot refuses a name that clashes with a sibling's: the item stays on its side only, like a
        // blacklisted one.
        if (!live.updateItem(
                    SnapshotItem(order[i], item.parent, item.name, 500, item.mtime, item.type, size, false, true, true)) ||
            refusals.refused.contains(order[i])) {
            if (_trace) std::cerr << "round " << _round << ": set aside " << order[i] << "\n";
            _setAside.insert({side, order[i]});
            // As the observer does: the refused item is blacklisted for a while, so that the pass takes no absence
            // of a known item for a delete.
            _host->blacklistTemporarily(order[i], model.path(order[i]), side);
            continue;
        }
        if (item.type == NodeType::File) (void)live.setContentChecksum(order[i], item.content);
    }
    live.setNameClashArbiter(nullptr);
    return std::make_shared<ConstSnapshot>(live);
}

bool PlannerRun::round(bool &idle) {
    if (!_syncDb->cache().reloadIfNeeded()) return fail("cannot reload the database cache");
    auto localOps = std::make_shared<FSOperationSet>(ReplicaSide::Local);
    auto remoteOps = std::make_shared<FSOperationSet>(ReplicaSide::Remote);
    _host->localSnapshot = snapshotOf(_local, ReplicaSide::Local);
    _host->remoteSnapshot = snapshotOf(_remote, ReplicaSide::Remote);
    ComputeFSOperationWorker compute(_host, _syncDb->cache(), _localFolder, _host->localSnapshot, _host->remoteSnapshot, localOps,
                                     remoteOps, nullptr, _nodeCache);
    if (runWorker(compute) != ExitCode::Ok) return fail("change computation failed");

    auto localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, _syncDb->rootNode());
    auto remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, _syncDb->rootNode());
    localTree->init();
    remoteTree->init();
    UpdateTreeWorker localTreeWorker(nullptr, _syncDb->cache(), localOps, localTree, "Local Tree", "LTRE", ReplicaSide::Local);
    UpdateTreeWorker remoteTreeWorker(nullptr, _syncDb->cache(), remoteOps, remoteTree, "Remote Tree", "RTRE",
                                      ReplicaSide::Remote);
    if (runWorker(localTreeWorker) != ExitCode::Ok) {
        return fail("local update tree failed: " + toString(localTreeWorker.exitCode()) + " " +
                    toString(localTreeWorker.exitCause()));
    }
    if (runWorker(remoteTreeWorker) != ExitCode::Ok) {
        return fail("remote update tree failed: " + toString(remoteTreeWorker.exitCode()) + " " +
                    toString(remoteTreeWorker.exitCause()));
    }

    PlatformInconsistencyCheckerWorker checker(_host, "Checker", "PICH", localTree, remoteTree, _syncDb, false);
    _host->restart = false;
    if (runWorker(checker) != ExitCode::Ok) return fail("platform inconsistency checker failed");
    // The checker asks for another pass when it took items out: the next change computation sees them so.
    const bool checkerAskedAgain = _host->restart;
    auto queue = std::make_shared<ConflictQueue>(localTree, remoteTree);
    ConflictFinderWorker finder(_host, "Conflict Finder", "COFD", localTree, remoteTree, _syncDb, queue);
    if (runWorker(finder) != ExitCode::Ok) return fail("conflict finder failed");

    auto syncOps = std::make_shared<SyncOperationList>();
    if (!queue->empty()) {
        ConflictResolverWorker resolver(_host, "Conflict Resolver", "CORE", localTree, remoteTree, _syncDb, queue, syncOps,
                                        nullptr);
        if (runWorker(resolver) != ExitCode::Ok) return fail("conflict resolver failed");
    } else {
        OperationGeneratorWorker generator(_host, "Operation Generator", "OPGE", localTree, remoteTree, _syncDb, syncOps,
                                           VirtualFileMode::Off, [](const SyncPath &) { return int64_t{-1}; });
        if (runWorker(generator) != ExitCode::Ok) return fail("operation generator failed");
        if (!sortOperations(localTree, remoteTree, syncOps)) return false;
    }

    idle = syncOps->isEmpty() && !checkerAskedAgain;
    _refused.clear();
    // Whether an item is out of the sync is known as the pass plans: the operations applied may take a row that said so.
    _outOfSyncAtPlanning.clear();
    for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        for (const auto &[id, item] : replica(side).items()) {
            if (outOfSync(side, id)) _outOfSyncAtPlanning.insert({side, id});
        }
    }
    for (const UniqueId id : syncOps->opSortedList()) {
        if (_trace) std::cerr << "round " << _round << ": " << describe(syncOps->getOp(id)) << "\n";
        if (!apply(syncOps->getOp(id))) return false;
    }
    localTree->clear();
    remoteTree->clear();
    return true;
}

std::string PlannerRun::describe(const SyncOpPtr &op) const {
    std::ostringstream text;
    text << toString(op->type()) << (op->omit() ? " (database only)" : "") << (op->isRescueOperation() ? " (rescue)" : "")
         << " on " << toString(op->targetSide()) << " of '" << op->affectedNode()->getPath().string() << "'";
    if (!op->newName().empty()) text << " as '" << SyncPath(op->newName()).string() << "'";
    if (_trace) {
        text << " [" << std::hex;
        for (const unsigned char c : op->affectedNode()->name()) text << int(c) << ' ';
        text << std::dec << "] " << toString(op->conflict().type()) << " affected " << toString(op->affectedNode()->side()) << " "
             << *op->affectedNode()->id();
        if (op->correspondingNode()) text << ", corresponding " << op->correspondingNode()->id().value_or("?");
    }
    return text.str();
}

bool PlannerRun::apply(const SyncOpPtr &op) {
    if (!op || !op->affectedNode() || !op->affectedNode()->id()) return fail("an operation without an affected item");
    if (dependsOnRefused(op)) {
        if (_trace) std::cerr << "round " << _round << ": dropped, it depends on a refused operation\n";
        _refused.push_back(op);
        return true;
    }
    const ReplicaSide target = op->targetSide();
    _record = undoesLocalMove(op) || recordsItsChange(op->conflict().type(), op->type());
    bool done = false;
    switch (op->type()) {
        case OperationType::Create:
            done = applyCreate(op, target);
            break;
        case OperationType::Edit:
            done = applyEdit(op, target);
            break;
        case OperationType::Move:
            done = applyMove(op, target);
            break;
        case OperationType::Delete:
            done = applyDelete(op, target);
            break;
        case OperationType::None:
        case OperationType::MoveEdit:
        case OperationType::Rights:
        case OperationType::MoveOut:
            return fail("unexpected operation type: " + describe(op));
    }
    if (!done && _failure.empty()) fail("cannot apply " + describe(op));
    if (!done) {
        _failure += " [" + describe(op) + "]";
        return false;
    }
    if (!_refused.empty() && _refused.back() == op) return true;
    return forgetLocalConflictItem(op);
}

// The executor's answer to a name the target side already holds: no tree shows the holder (a twin the observer set
// aside, a blacklisted item), so only the job fails. Both items are blacklisted for a while and the operations below them dropped.
// The same answer to the delete of a folder that holds such an item.
bool PlannerRun::refuseOntoHiddenItem(const SyncOpPtr &op) {
    if (_trace) std::cerr << "round " << _round << ": refused, the name is held by an item set aside\n";
    for (const auto &node : {op->affectedNode(), op->correspondingNode()}) {
        if (node && node->id()) _host->blacklistTemporarily(*node->id(), node->getPath(), node->side());
    }
    _refused.push_back(op);
    return true;
}

// Whether the item, or a folder above it, is out of the sync: set aside by the observer or blacklisted, on its side or,
// through its row, on the other (change computation leaves both items of the row alone).
bool PlannerRun::outOfSync(ReplicaSide side, const NodeId &id) {
    const auto setAside = [&](ReplicaSide itemSide, const NodeId &itemId) {
        return _host->blacklisted.contains({itemSide, itemId}) || _setAside.contains({itemSide, itemId});
    };
    const Replica &model = replica(side);
    for (NodeId current = id; current != model.root() && model.items().contains(current);
         current = model.items().at(current).parent) {
        const auto counterpart = counterpartId(side, current);
        if (setAside(side, current) || (counterpart && setAside(other(side), *counterpart))) return true;
        // A local item below a folder set aside is an orphan of the local snapshot, held back with that folder: so are
        // the remote item of its row and what lies in it.
        if (side == ReplicaSide::Remote && counterpart && belowLocalFolderSetAside(*counterpart)) return true;
    }
    if (side == ReplicaSide::Local) return false;
    // Change computation does not see a remote item at its new place while a folder its row lies in is out of the sync:
    // the item loses its row first and is met afresh in the next pass. A local item moved out of such a folder is synced.
    return recordedBelowOutOfSync(side, id);
}

bool PlannerRun::belowLocalFolderSetAside(const NodeId &id) const {
    if (!_local.items().contains(id)) return false;
    for (NodeId current = _local.items().at(id).parent; current != _local.root() && _local.items().contains(current);
         current = _local.items().at(current).parent) {
        if (_setAside.contains({ReplicaSide::Local, current})) return true;
    }
    return false;
}

bool PlannerRun::recordedBelowOutOfSync(ReplicaSide side, const NodeId &id) {
    const auto setAside = [&](ReplicaSide itemSide, const NodeId &itemId) {
        return _host->blacklisted.contains({itemSide, itemId}) || _setAside.contains({itemSide, itemId});
    };
    NodeId current = id;
    for (std::size_t depth = 0; depth < _local.items().size() + _remote.items().size(); ++depth) {
        NodeId parent;
        bool found = false;
        if (!_syncDb->parent(side, current, parent, found) || !found || parent == replica(side).root()) return false;
        const auto counterpart = counterpartId(side, parent);
        if (setAside(side, parent) || (counterpart && setAside(other(side), *counterpart))) return true;
        // A local folder below a folder set aside is held back with it.
        const auto localParent = side == ReplicaSide::Local ? std::optional<NodeId>(parent) : counterpart;
        if (localParent && belowLocalFolderSetAside(*localParent)) return true;
        current = parent;
    }
    return false;
}

bool PlannerRun::keptItsPlace(ReplicaSide side, const NodeId &id) {
    const auto rowId = rowOf(side, id);
    SyncPath localPath;
    SyncPath remotePath;
    bool found = false;
    if (!rowId || !_syncDb->path(*rowId, localPath, remotePath, found) || !found) return false;
    return (side == ReplicaSide::Local ? localPath : remotePath) == rowPathOf(side, replica(side).path(id));
}

bool PlannerRun::dependsOnRefused(const SyncOpPtr &op) const {
    const auto below = [](const NodePtr &node, const NodePtr &ancestor) {
        if (!node || !ancestor) return false;
        for (NodePtr current = node->parentNode(); current; current = current->parentNode()) {
            if (current == ancestor) return true;
        }
        return false;
    };
    for (const auto &refused : _refused) {
        if (std::find(op->waitsFor().begin(), op->waitsFor().end(), refused->id()) != op->waitsFor().end()) return true;
        for (const auto &node : {op->affectedNode(), op->correspondingNode()}) {
            if (below(node, refused->affectedNode()) || below(node, refused->correspondingNode())) return true;
        }
    }
    return false;
}

// The executor's clean-up after an operation that resolves a conflict: whether the operation's own change is
// recorded in the database.
bool PlannerRun::recordsItsChange(ConflictType conflict, OperationType type) {
    switch (conflict) {
        case ConflictType::None:
        case ConflictType::MoveDelete:
        case ConflictType::MoveParentDelete:
        case ConflictType::CreateParentDelete:
        case ConflictType::MoveMoveCycle:
        // The undo of a local move is carried out like any move, and recorded: back at its origin the row stands as
        // it was, anywhere else the next pass starts from where the item is.
        case ConflictType::MoveMoveSource:
            return true;
        case ConflictType::EditDelete:
            return type == OperationType::Delete;
        case ConflictType::MoveMoveDest:
        case ConflictType::MoveCreate:
        case ConflictType::CreateCreate:
        case ConflictType::EditEdit:
            return false;
    }
    return true;
}

// The resolver's undo of a local move (back to its origin, or where the other side put the item): carried out and
// recorded like any move, the item keeps its row.
bool PlannerRun::undoesLocalMove(const SyncOpPtr &op) {
    if (op->type() != OperationType::Move || op->targetSide() != ReplicaSide::Local) return false;
    const auto undone = ConflictResolverWorker::undoneNode(op->conflict());
    return undone && op->correspondingNode() == undone;
}

// After a conflict name, the local item's row goes, so that the next pass meets the item afresh.
bool PlannerRun::forgetLocalConflictItem(const SyncOpPtr &op) {
    if (undoesLocalMove(op)) return true;
    const ConflictType type = op->conflict().type();
    if (type != ConflictType::MoveMoveDest && type != ConflictType::MoveCreate && type != ConflictType::EditEdit) return true;
    const auto localNode = op->conflict().localNode();
    if (!localNode || !localNode->id()) return true;
    const auto rowId = rowOf(ReplicaSide::Local, *localNode->id());
    bool found = false;
    return !rowId || _syncDb->deleteNode(*rowId, found) || fail("cannot delete the row of a conflict item");
}

bool PlannerRun::sortOperations(const std::shared_ptr<UpdateTree> &localTree, const std::shared_ptr<UpdateTree> &remoteTree,
                                const std::shared_ptr<SyncOperationList> &syncOps) {
    OperationSorterWorker sorter(_host, "Operation Sorter", "OPSO", localTree, remoteTree, _syncDb, syncOps);
    return runWorker(sorter) == ExitCode::Ok || fail("operation sorter failed");
}

// ---- the model's database ----

std::optional<DbNodeId> PlannerRun::rowOf(ReplicaSide side, const NodeId &id) {
    if (id == replica(side).root()) return _syncDb->rootNode().nodeId();
    DbNodeId rowId = 0;
    bool found = false;
    if (!_syncDb->dbId(side, id, rowId, found) || !found) return std::nullopt;
    return rowId;
}

std::optional<NodeId> PlannerRun::counterpartId(ReplicaSide from, const NodeId &id) {
    if (id == replica(from).root()) return replica(other(from)).root();
    DbNode row;
    bool found = false;
    if (!_syncDb->node(from, id, row, found) || !found) return std::nullopt;
    return from == ReplicaSide::Local ? row.nodeIdRemote() : row.nodeIdLocal();
}

// The item on the target side that the operation changes.
std::optional<NodeId> PlannerRun::targetItem(const SyncOpPtr &op, ReplicaSide target) {
    const auto &corresponding = op->correspondingNode();
    if (corresponding && corresponding->side() == target && corresponding->id()) return corresponding->id();
    const auto &affected = op->affectedNode();
    if (affected->side() == target) return affected->id();
    return counterpartId(affected->side(), *affected->id());
}

// The directory on the target side that receives a created or moved item.
std::optional<NodeId> PlannerRun::targetParent(const SyncOpPtr &op, ReplicaSide target) {
    NodePtr parent = op->newParentNode();
    if (!parent) {
        const auto &affected = op->affectedNode();
        parent = affected->side() == target && op->correspondingNode() ? op->correspondingNode()->parentNode()
                                                                       : affected->parentNode();
    }
    if (!parent || !parent->id()) return std::nullopt;
    if (parent->side() == target) return parent->id();
    if (auto counterpart = counterpartId(parent->side(), *parent->id())) return counterpart;
    // A folder without a row yet (made on both sides at once): the executor finds its counterpart by path.
    return replica(target).itemAt(parent->getPath());
}

bool PlannerRun::insertRow(const NodeId &localId, const NodeId &remoteId) {
    const ModelItem &item = _local.items().at(localId);
    const auto parentRow = rowOf(ReplicaSide::Local, item.parent);
    if (!parentRow) return fail("no database row for the parent of '" + _local.path(localId).string() + "'");
    const DbNode row(*parentRow, item.name, _remote.items().at(remoteId).name, localId, remoteId, 500, item.mtime,
                     _remote.items().at(remoteId).mtime, item.type, static_cast<int64_t>(item.content.size()),
                     item.type == NodeType::File ? std::optional<std::string>(item.content) : std::nullopt);
    DbNodeId rowId = 0;
    bool constraintError = false;
    if (!_syncDb->insertNode(row, rowId, constraintError)) {
        return fail("cannot insert the row of '" + _local.path(localId).string() + "'");
    }
    return true;
}

bool PlannerRun::replaceRowId(DbNodeId rowId, ReplicaSide side, const NodeId &itemId) {
    DbNode row;
    bool found = false;
    if (!_syncDb->node(rowId, row, found) || !found) return fail("no row " + std::to_string(rowId));
    (side == ReplicaSide::Local ? row.setNodeIdLocal(itemId) : row.setNodeIdRemote(itemId));
    if (!_syncDb->updateNode(row, found) || !found) return fail("cannot update row " + std::to_string(rowId));
    return true;
}

bool PlannerRun::renameRowInPlace(DbNodeId rowId, const SyncOpPtr &op, const SyncName &name) {
    DbNode row;
    bool found = false;
    if (!_syncDb->node(rowId, row, found) || !found) return fail("no row " + std::to_string(rowId));
    row.setNameLocal(name);
    row.setNameRemote(comparedName(name));
    if (!_syncDb->updateNode(row, found) || !found) return fail("cannot update row " + std::to_string(rowId));
    return true;
}

// The row takes the item's place and name on that side, or its content.
bool PlannerRun::updateRow(DbNodeId rowId, ReplicaSide side, const NodeId &itemId, bool bothNames, bool withContent) {
    DbNode row;
    bool found = false;
    if (!_syncDb->node(rowId, row, found) || !found) return fail("no row " + std::to_string(rowId));
    const ModelItem &item = replica(side).items().at(itemId);
    if (!withContent) {
        const auto parentRow = rowOf(side, item.parent);
        if (!parentRow) return fail("no database row for the parent of '" + replica(side).path(itemId).string() + "'");
        row.setParentNodeId(*parentRow);
        if (side == ReplicaSide::Local || bothNames) row.setNameLocal(item.name);
        if (side == ReplicaSide::Remote || bothNames) row.setNameRemote(item.name);
    } else {
        if (side == ReplicaSide::Local) {
            row.setLastModifiedLocal(item.mtime);
        } else {
            row.setLastModifiedRemote(item.mtime);
        }
        row.setSize(static_cast<int64_t>(item.content.size()));
        row.setChecksum(item.type == NodeType::File ? std::optional<std::string>(item.content) : std::nullopt);
    }
    if (!_syncDb->updateNode(row, found) || !found) return fail("cannot update row " + std::to_string(rowId));
    return true;
}

bool PlannerRun::applyCreate(const SyncOpPtr &op, ReplicaSide target) {
    const ReplicaSide source = other(target);
    const NodeId sourceId = *op->affectedNode()->id();
    if (!replica(source).items().contains(sourceId)) return fail("create of a missing item: " + describe(op));
    if (op->omit()) {
        const auto targetId = targetItem(op, target);
        if (!targetId || !replica(target).items().contains(*targetId))
            return fail("create names a missing item: " + describe(op));
        if (!_record) return true;
        return source == ReplicaSide::Local ? insertRow(sourceId, *targetId) : insertRow(*targetId, sourceId);
    }
    const auto parent = targetParent(op, target);
    if (!parent || !replica(target).isDir(*parent)) return fail("create into a missing folder: " + describe(op));
    ModelItem item = replica(source).items().at(sourceId);
    item.parent = *parent;
    if (!op->newName().empty()) item.name = op->newName();
    if (const auto occupant = replica(target).child(*parent, item.name)) {
        if (heldOutOfSync(target, *occupant)) return refuseOntoHiddenItem(op);
        return fail("create onto a taken name: " + describe(op));
    }
    const NodeId newId = replica(target).newId();
    replica(target).items()[newId] = item;
    if (!_record) return true;
    return source == ReplicaSide::Local ? insertRow(sourceId, newId) : insertRow(newId, sourceId);
}

bool PlannerRun::applyEdit(const SyncOpPtr &op, ReplicaSide target) {
    const ReplicaSide source = op->affectedNode()->side();
    const NodeId sourceId = *op->affectedNode()->id();
    const auto targetId = targetItem(op, target);
    if (!replica(source).items().contains(sourceId) || !targetId || !replica(target).items().contains(*targetId)) {
        return fail("edit names a missing item: " + describe(op));
    }
    auto rowId = rowOf(source, sourceId);
    const auto &affected = op->affectedNode();
    if (!rowId && affected->isEditWithPreviousId()) {
        // A file replaced under a new id (written to a temporary, renamed over): its row, known by the old id, takes
        // the new one.
        rowId = rowOf(source, *affected->previousId());
        if (rowId && !replaceRowId(*rowId, source, sourceId)) return false;
    }
    if (!rowId) return fail("edit of an item without a row: " + describe(op));
    if (!op->omit()) {
        ModelItem &item = replica(target).items()[*targetId];
        item.content = replica(source).items().at(sourceId).content;
        item.mtime = replica(source).items().at(sourceId).mtime;
    }
    if (!_record) return true;
    return updateRow(*rowId, source, sourceId, false, true) && updateRow(*rowId, target, *targetId, false, true);
}

bool PlannerRun::applyMove(const SyncOpPtr &op, ReplicaSide target) {
    const auto targetId = targetItem(op, target);
    if (!targetId || !replica(target).items().contains(*targetId)) return fail("move names a missing item: " + describe(op));
    const auto rowId = rowOf(target, *targetId);
    if (op->isRescueOperation()) {
        // The local item leaves the sync folder for the rescue folder, and with it its record.
        for (const auto &id : replica(target).subtree(*targetId)) _rescued.push_back(replica(target).items().at(id).content);
        replica(target).remove(*targetId);
        bool found = false;
        return !rowId || (_syncDb->deleteNode(*rowId, found) || fail("cannot delete a rescued row"));
    }
    const auto parent = targetParent(op, target);
    if (!parent || !replica(target).isDir(*parent)) return fail("move into a missing folder: " + describe(op));
    if (replica(target).isUnder(*parent, *targetId)) return fail("move into its own subtree: " + describe(op));
    const SyncName name = op->newName().empty() ? op->affectedNode()->name() : op->newName();
    ModelItem &item = replica(target).items()[*targetId];
    if (!op->omit()) {
        const auto occupant = replica(target).child(*parent, name);
        if (occupant && *occupant != *targetId) {
            if (heldOutOfSync(target, *occupant)) return refuseOntoHiddenItem(op);
            return fail("move onto a taken name: " + describe(op));
        }
        item.parent = *parent;
        item.name = name;
    }
    if (!rowId || !_record) return true; // an item the database does not know yet, or a conflict name
    // A move carried out records the item's new place and name for both sides; a rename that breaks a cycle thus
    // leaves the next pass a plain move from the temporary name.
    if (!op->omit()) return updateRow(*rowId, target, *targetId, true, false);
    if (op->isBreakingCycleOp()) return renameRowInPlace(*rowId, op, name);
    const ReplicaSide source = other(target);
    const auto sourceId = counterpartId(target, *targetId);
    return updateRow(*rowId, target, *targetId, false, false) &&
           (!sourceId || !replica(source).items().contains(*sourceId) || updateRow(*rowId, source, *sourceId, false, false));
}

bool PlannerRun::applyDelete(const SyncOpPtr &op, ReplicaSide target) {
    const auto targetId = targetItem(op, target);
    const auto &affected = op->affectedNode();
    std::optional<DbNodeId> rowId = affected->idb();
    if (!rowId && targetId) rowId = rowOf(target, *targetId);
    if (!op->omit()) {
        if (!targetId || !replica(target).items().contains(*targetId))
            return fail("delete names a missing item: " + describe(op));
        if (target == ReplicaSide::Local) rescueUnknownBelow(*targetId);
        if (touchesItemSetAside(target, *targetId)) return refuseOntoHiddenItem(op);
        replica(target).remove(*targetId);
    }
    bool found = false;
    if (_record && rowId && !_syncDb->deleteNode(*rowId, found)) return fail("cannot delete a row: " + describe(op));
    return true;
}

bool PlannerRun::touchesItemSetAside(ReplicaSide side, const NodeId &id) {
    const Replica &model = replica(side);
    const auto aside = [&](const NodeId &item) {
        if (_setAside.contains({side, item}) || _host->blacklisted.contains({side, item})) return true;
        // As the executor's guard: on the drive, the remote item of a local item kept out waits with it.
        if (side != ReplicaSide::Remote) return false;
        const auto localId = counterpartId(ReplicaSide::Remote, item);
        return localId && (_setAside.contains({ReplicaSide::Local, *localId}) ||
                           _host->blacklisted.contains({ReplicaSide::Local, *localId}));
    };
    for (const auto &below : model.subtree(id)) {
        if (aside(below)) return true;
    }
    for (NodeId current = id; current != model.root() && model.items().contains(current);
         current = model.items().at(current).parent) {
        if (aside(current)) return true;
    }
    return false;
}

void PlannerRun::rescueUnknownBelow(const NodeId &folder) {
    for (const auto &id : _local.children(folder)) {
        // An item whose remote item is out of the sync had no local change looked at: it is rescued as an unknown one.
        const auto remoteId = counterpartId(ReplicaSide::Local, id);
        if (remoteId && !_host->blacklisted.contains({ReplicaSide::Remote, *remoteId})) {
            rescueUnknownBelow(id);
            continue;
        }
        for (const auto &gone : _local.subtree(id)) {
            _rescued.push_back(_local.items().at(gone).content);
            _rescuedIds.insert(gone);
        }
        _local.remove(id);
        // Its row goes with it, wherever the row lies (above the deleted folder's after a hierarchy flip): the remote
        // item, out of the sync, comes back as a new one.
        bool found = false;
        if (const auto rowId = rowOf(ReplicaSide::Local, id); rowId && !_syncDb->deleteNode(*rowId, found)) {
            (void)fail("cannot delete the row of a rescued item");
        }
    }
}

// ---- invariants ----

bool PlannerRun::sidesAgree() {
    // Items that the observer or the checker set aside stay on their side only.
    const auto shown = [&](ReplicaSide side) {
        std::map<std::string, std::string> view;
        const Replica &model = replica(side);
        for (const auto &[id, item] : model.items()) {
            if (outOfSync(side, id)) continue;
            const std::string kind = item.type == NodeType::Directory ? "dir" : "file:" + item.content;
            const std::string key = comparedPath(model.path(id)).string();
            // The observer refuses a second sibling of the same name in NFC: two of them shown can never agree.
            view[key] = view.contains(key) ? view[key] + " and a twin " + kind : kind;
            const auto rowId = rowOf(side, id);
            SyncPath localPath;
            SyncPath remotePath;
            bool found = false;
            if (!rowId || !_syncDb->path(*rowId, localPath, remotePath, found) || !found) {
                view[key] += " (no row)";
            } else if ((side == ReplicaSide::Local ? localPath : remotePath) != rowPathOf(side, model.path(id))) {
                view[key] += " (row at " + (side == ReplicaSide::Local ? localPath : remotePath).string() + ")";
            }
        }
        return view;
    };
    // Every row names an item on both sides (rows of items set aside included: their items stay).
    std::unordered_set<NodeIds, NodeIds::HashFunction> rows;
    bool found = false;
    if (!_syncDb->ids(rows, found)) return fail("cannot read the database rows");
    for (const NodeIds &row : rows) {
        if (row.dbNodeId == _syncDb->rootNode().nodeId()) continue;
        // Such a row would later send the delete of its remote item to the drive.
        if (_rescuedIds.contains(row.localNodeId)) {
            return fail("row " + std::to_string(row.dbNodeId) + " names a local item moved to the rescue folder (" +
                        row.localNodeId + ")");
        }
        // Unless the other item is out of the sync: the change of a missing item then waits with its row.
        const bool localGone = !_local.exists(row.localNodeId);
        const bool remoteGone = !_remote.exists(row.remoteNodeId);
        const bool localChangeWaits = !remoteGone && outOfSync(ReplicaSide::Remote, row.remoteNodeId);
        const bool remoteChangeWaits = !localGone && outOfSync(ReplicaSide::Local, row.localNodeId);
        // A row recorded below a folder out of the sync waits with that folder, even with both its items gone (the
        // other side's delete of the folder is kept back while it holds an item out of the sync).
        if (recordedBelowOutOfSync(ReplicaSide::Local, row.localNodeId)) continue;
        if ((localGone && !localChangeWaits) || (remoteGone && !remoteChangeWaits)) {
            return fail("row " + std::to_string(row.dbNodeId) + " names a missing item (" + row.localNodeId + ", " +
                        row.remoteNodeId + ")");
        }
    }
    const auto local = shown(ReplicaSide::Local);
    const auto remote = shown(ReplicaSide::Remote);
    if (local == remote) return true;
    std::ostringstream text;
    text << "the sides differ at the end:";
    for (const auto &[path, kind] : local) {
        if (!remote.contains(path) || remote.at(path) != kind) text << " local '" << path << "' " << kind << ";";
    }
    for (const auto &[path, kind] : remote) {
        if (!local.contains(path) || local.at(path) != kind) text << " remote '" << path << "' " << kind << ";";
    }
    return fail(text.str());
}

bool PlannerRun::contentsKept() {
    std::set<std::string> present(_rescued.begin(), _rescued.end());
    for (const auto *model : {&_local, &_remote}) {
        for (const auto &[id, item] : model->items()) present.insert(item.content);
    }
    for (const auto &content : _changedContents) {
        if (!present.contains(content)) return fail("an edited content was lost: " + content);
    }
    return true;
}

} // namespace

PlannerOutcome runPlannerSeed(uint64_t seed) {
    // ZYN_PLANNER_TRACE=log: the workers' own logs go to the console too.
    static const bool logged = [] {
        const char *trace = std::getenv("ZYN_PLANNER_TRACE");
        if (trace && std::string(trace) == "log") log4cplus::BasicConfigurator().configure();
        return true;
    }();
    (void)logged;
    return PlannerRun(seed).run();
}

} // namespace ZYN::test
