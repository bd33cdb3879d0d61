// Wall time of dropping what depends on a failed folder creation: 100 folders of 1 000 new files each below the
// folder, 100 100 pending operations besides the failed one, all dropped; then what remains of the pending list.
// Goal: at most 50 ms. The anchor is the scan the executor did before the index (each dropped operation looks at
// every pending one), run on 1/10 and 1/20 of the tree because it grows with the square of the size.
#include "libsyncengine/propagation/executor/dependentops.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace ZYN {
namespace {

constexpr int folders = 100;

struct FailedFolder {
        std::shared_ptr<SyncOperationList> ops = std::make_shared<SyncOperationList>();
        NodePtr root;
        SyncOpPtr failed;
        std::list<UniqueId> pending;
        std::vector<NodePtr> nodes;

        explicit FailedFolder(int filesPerFolder) {
            root = std::make_shared<Node>(std::nullopt, ReplicaSide::Local, "", NodeType::Directory, OperationType::None, "root",
                                          0, 0, 0, nullptr);
            const NodePtr top = add("top", NodeType::Directory, root);
            failed = ops->getOp(pending.front());
            pending.clear();
            for (int folder = 0; folder < folders; ++folder) {
                const NodePtr dir = add("d" + std::to_string(folder), NodeType::Directory, top);
                for (int file = 0; file < filesPerFolder; ++file)
                    (void)add("f" + std::to_string(file), NodeType::File, dir);
            }
            // A file beside the folder, which stays.
            (void)add("beside", NodeType::File, root);
        }

        // Ids are numbers, as inode numbers and drive ids are.
        NodePtr add(const std::string &name, NodeType type, const NodePtr &parent) {
            const std::string id = std::to_string(1000000 + nodes.size());
            auto node = std::make_shared<Node>(std::nullopt, ReplicaSide::Local, name, type, OperationType::Create, id, 0, 0, 0,
                                               parent);
            (void)parent->insertChildren(node);
            auto op = std::make_shared<SyncOperation>();
            op->setType(OperationType::Create);
            op->setAffectedNode(node);
            op->setTargetSide(ReplicaSide::Remote);
            (void)ops->pushOp(op);
            pending.push_back(op->id());
            nodes.push_back(node);
            return node;
        }
};

void BM_DropBelowAFailedFolder(benchmark::State &state) {
    const FailedFolder scenario(1000);
    std::size_t dropped = 0;
    std::size_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::list<UniqueId> pending = scenario.pending;
        state.ResumeTiming();
        DependentOps dependents(pending, *scenario.ops);
        const auto gone = dependents.dropWith(scenario.failed);
        dependents.removeDropped(pending);
        dropped = gone.size();
        left = pending.size();
    }
    state.counters["pending"] = static_cast<double>(scenario.pending.size());
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["left"] = static_cast<double>(left);
}
BENCHMARK(BM_DropBelowAFailedFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former way, as the anchor.
void BM_ScanAsBefore(benchmark::State &state) {
    const FailedFolder scenario(static_cast<int>(state.range(0)));
    std::size_t dropped = 0;
    for (auto _ : state) {
        std::vector<SyncOpPtr> queue{scenario.failed};
        std::unordered_set<UniqueId> droppedIds{scenario.failed->id()};
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const NodePtr node = queue[next]->affectedNode();
            for (const UniqueId id : scenario.pending) {
                if (droppedIds.contains(id)) continue;
                const SyncOpPtr pending = scenario.ops->getOp(id);
                const bool waits = std::find(pending->waitsFor().begin(), pending->waitsFor().end(), queue[next]->id()) !=
                                   pending->waitsFor().end();
                if (!waits && !node->isParentOf(pending->affectedNode())) continue;
                queue.push_back(pending);
                droppedIds.insert(id);
            }
        }
        dropped = droppedIds.size() - 1;
    }
    state.counters["pending"] = static_cast<double>(scenario.pending.size());
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ScanAsBefore)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
} // namespace ZYN

BENCHMARK_MAIN();
