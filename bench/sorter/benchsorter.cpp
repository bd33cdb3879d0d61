// Wall time of the operation sorter's step on 10 000 operations of local changes, listed in an order that breaks
// 1 000 dependencies: 500 files created before their new folder, 250 moves into a folder created after them and
// 250 creates in the place of an item deleted after them; the other 8 000 are independent creates.
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/propagation/operation_sorter/operationsorterworker.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "support/tempdir.h"

#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <string>

namespace ZYN {

namespace {

// This version string is passed both when the database is built and when it is initialised.
constexpr char benchDbVersion[] = "3.8.5 (build 2)";
// The four counts give 500×2 + 250×2 + 250×2 + 8 000 = 10 000 operations. Of these, 1 000 pairs
// are listed in the wrong order.
constexpr int nestedCreates = 500;
constexpr int movesIntoNewFolders = 250;
constexpr int createsOverDeletes = 250;
constexpr int independentCreates = 8000;

// The host gives fixed answers: sync id 1, a path that does not exist, no links and empty
// checksums. It drops errors and ignores restart and clear requests.
class BenchHost : public OperationSorterHost {
    public:
        int syncDbId() const override { return 1; }
        void addError(const Error &) override {}
        SyncPath localPath() const override { return "/nonexistent"; }
        bool isLink(ReplicaSide, const NodeId &) const override { return false; }
        std::string contentChecksum(ReplicaSide, const NodeId &) const override { return {}; }
        void setRestart(bool) override {}
        void setClearUpdateTrees() override {}
};

struct Scenario {
        // This member is declared first, so it is destroyed last, after the database stored in it.
        test::TempDir dir;
        std::shared_ptr<SyncDb> db;
        std::shared_ptr<UpdateTree> localTree;
        std::shared_ptr<UpdateTree> remoteTree;
        std::list<SyncOpPtr> unsorted;
        // This list is shared with the worker, which sorts it.
        std::shared_ptr<SyncOperationList> ops = std::make_shared<SyncOperationList>();

        // Each node is created on the local side with the given change events and version fields
        // of 1. It is linked under its parent and indexed in the local tree.
        NodePtr attach(const NodePtr &parent, std::optional<DbNodeId> idb, const SyncName &name, NodeType type,
                       const NodeId &id, OperationType events) {
            auto node = std::make_shared<Node>(idb, ReplicaSide::Local, name, type, events, id, 1, 1, 1, parent);
            (void) parent->insertChildren(node);
            localTree->insertNode(node);
            return node;
        }

        // Operations target the remote side and are kept in call order, which is the unsorted
        // order the sorter receives.
        void add(OperationType type, const NodePtr &node) {
            auto op = std::make_shared<SyncOperation>();
            op->setType(type);
            op->setAffectedNode(node);
            op->setTargetSide(ReplicaSide::Remote);
            unsorted.push_back(op);
        }

        // A synced file at the root, in the database and the local tree.
        NodePtr knownFile(const std::string &name) {
            // The row uses "l"+name as its local id and "r"+name as its remote id. The new row's
            // id comes back in dbId, and the insert result is not checked.
            DbNodeId dbId = 0;
            bool constraintError = false;
            (void) db->insertNode(DbNode(db->rootNode().nodeId(), name, name, "l" + name, "r" + name, 1, 1, 1, NodeType::File,
                                         1, std::nullopt),
                                  dbId, constraintError);
            return attach(localTree->rootNode(), dbId, name, NodeType::File, "l" + name, OperationType::None);
        }
};

// All database rows are written in one transaction. The function returns nullptr if the database
// cannot be opened, committed or its cache reloaded.
std::unique_ptr<Scenario> buildScenario() {
    auto s = std::make_unique<Scenario>();
    s->db = std::make_shared<SyncDb>((s->dir.path() / "bench.db").string(), benchDbVersion);
    if (!s->db->init(benchDbVersion) || !s->db->startTransaction()) return nullptr;
    s->localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, s->db->rootNode());
    s->remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, s->db->rootNode());
    s->localTree->init();
    s->remoteTree->init();
    const NodePtr root = s->localTree->rootNode();

    // Each file's create is listed before the create of its new folder.
    for (int i = 0; i < nestedCreates; ++i) {
        const std::string n = std::to_string(i);
        const auto dir = s->attach(root, std::nullopt, "dir" + n, NodeType::Directory, "nd" + n, OperationType::Create);
        s->add(OperationType::Create, s->attach(dir, std::nullopt, "f", NodeType::File, "nf" + n, OperationType::Create));
        s->add(OperationType::Create, dir);
    }
    for (int i = 0; i < movesIntoNewFolders; ++i) {
        const std::string n = std::to_string(i);
        const auto moved = s->knownFile("x" + n);
        const auto dir = s->attach(root, std::nullopt, "m" + n, NodeType::Directory, "nm" + n, OperationType::Create);
        // The move origin keeps the file's root path and the root as its former parent. It is
        // recorded before the node is moved under the new folder.
        moved->setMoveOriginInfos(Node::MoveOriginInfos(moved->getPath(), *root->id()));
        (void) root->deleteChildren(moved);
        (void) dir->insertChildren(moved);
        (void) moved->setParentNode(dir);
        moved->insertChangeEvent(OperationType::Move);
        s->add(OperationType::Move, moved);
        s->add(OperationType::Create, dir);
    }
    // A new file takes the name of a synced file that is being deleted, and its create is listed
    // before that delete.
    for (int i = 0; i < createsOverDeletes; ++i) {
        const std::string n = std::to_string(i);
        const auto deleted = s->knownFile("y" + n);
        deleted->insertChangeEvent(OperationType::Delete);
        s->add(OperationType::Create, s->attach(root, std::nullopt, "y" + n, NodeType::File, "ny" + n, OperationType::Create));
        s->add(OperationType::Delete, deleted);
    }
    for (int i = 0; i < independentCreates; ++i) {
        const std::string n = std::to_string(i);
        s->add(OperationType::Create, s->attach(root, std::nullopt, "z" + n, NodeType::File, "nz" + n, OperationType::Create));
    }
    // The cache is reloaded after the commit, once all inserted rows are in the database.
    if (!s->db->commitTransaction() || !s->db->cache().reloadIfNeeded()) return nullptr;
    return s;
}

void BM_Sort10000OperationsWith1000Dependencies(benchmark::State &state) {
    const auto scenario = buildScenario();
    if (!scenario) {
        state.SkipWithError("scenario set-up failed");
        return;
    }
    const auto host = std::make_shared<BenchHost>();
    OperationSorterWorker worker(host, "Operation Sorter", "OPSO", scenario->localTree, scenario->remoteTree, scenario->db,
                                 scenario->ops);
    for (auto _: state) {
        state.PauseTiming();
        // The unsorted list is put back before each pass, so every pass sorts the same input; this
        // step is left untimed.
        scenario->ops->setOpList(scenario->unsorted);
        state.ResumeTiming();
        // The timed span covers starting the worker's thread, the sort itself, and waiting for the
        // thread to end.
        worker.start();
        worker.waitForExit();
    }
    state.counters["operations"] = static_cast<double>(scenario->unsorted.size());
}
BENCHMARK(BM_Sort10000OperationsWith1000Dependencies)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace ZYN
BENCHMARK_MAIN();
