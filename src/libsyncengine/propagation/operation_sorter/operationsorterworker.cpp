/*
 * Drives the sorting step: execute resets the per-run state, lets the filter pick candidate pairs,
 * then sortOperations applies the rules pass after pass until the order holds still, a move cycle
 * is handled, or the pass cap forces one sort by dependencies. Each operation has an order label
 * in _labels and a list iterator in _positions, and moveFirstAfterSecond keeps both in step with
 * the list while it splices. Every rule request lands once in _dependencies, and every move it
 * causes lands once in _reorderings, which the cycle finder reads. The helpers at the end look up
 * recorded ids in the database cache and ancestors in the update trees.
 */
#include "operationsorterworker.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <chrono>
#include <climits>
#include <queue>

namespace ZYN {

namespace {
// Fresh labels stand this far apart so that moved operations can take midpoints between two
// neighbours about twenty times before the labels must be rebuilt.
constexpr int64_t labelGap = int64_t(1) << 20;
}

size_t OperationSorterWorker::PairHash::operator()(const std::pair<UniqueId, UniqueId> &pair) const noexcept {
    // Multiplying the second hash by an odd constant keeps (a, b) and (b, a) from hashing alike in
    // general, which matters because the pairs are ordered.
    return std::hash<UniqueId>()(pair.first) ^ (std::hash<UniqueId>()(pair.second) * 0x9e3779b97f4a7c15ULL);
}

// The filter keeps a reference to the map that allOps returns, so _syncOps must be set first,
// which its place before _filter in the class ensures.
OperationSorterWorker::OperationSorterWorker(std::shared_ptr<OperationSorterHost> host, const std::string &name,
                                             const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                             std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                             std::shared_ptr<SyncOperationList> syncOps) :
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), true),
    _sorterHost(std::move(host)),
    _syncOps(std::move(syncOps)),
    _filter(_syncOps->allOps()) {}

// The thread must end before the members go, since execute uses the list, the filter and the label
// maps.
OperationSorterWorker::~OperationSorterWorker() {
    stop();
    waitForExit();
}

void OperationSorterWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    const auto start = std::chrono::steady_clock::now();
    // A run starts with no recorded dependencies or moves, and every operation's wait-for set is
    // emptied because moveFirstAfterSecond adds them again.
    _reorderings.clear();
    _recordedReorderings.clear();
    _dependencies.clear();
    _recordedDependencies.clear();
    _syncOps->setUpdated(true);
    for (const auto &[id, op] : _syncOps->allOps()) {
        if (op) op->clearWaitsFor();
    }
    // The rules read the filter's candidate lists, so the filter must run before sorting.
    _filter.filterOperations();
    sortOperations();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LOG_SYNCPAL_INFO(_logger, "Operation sorting finished in: " << elapsed.count() << "s");
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(ExitCode::Ok);
}

void OperationSorterWorker::sortOperations() {
    _syncOps->setUpdated(true);
    _hasOrderChanged = true;
    indexPositions();
    for (int pass = 1;; ++pass) {
        if (stopAsked()) return; // the list keeps the order reached so far
        _hasOrderChanged = false;
        applyRules();
        // Cycles are only searched when there are moves; a true result means the list was replaced
        // by a rename and the host asked to restart, so sorting ends there.
        if (hasMoveOperations(_syncOps)) {
            bool cycleFound = false;
            if (searchAndBreakCycle(_reorderings, cycleFound)) return;
            if (cycleFound) break; // a cycle that cannot be broken: no further pass can help
        }
        if (!_hasOrderChanged) break;
        // With maxPasses at 16, the seventeenth pass never runs; if the dependencies themselves
        // form a cycle, that cycle is broken instead, and the loop ends either way.
        if (pass >= maxPasses) {
            // The rules still disagree with the order: one sort by everything they asked for ends the repetition.
            LOG_SYNCPAL_WARN(_logger, "Order still changing after " << pass << " passes, sorting by dependencies");
            if (!sortByDependencies()) {
                bool cycleFound = false;
                if (searchAndBreakCycle(_dependencies, cycleFound)) return;
            }
            break;
        }
    }

    // Only reached when no cycle break replaced the list; a non-empty reduced list replaces the
    // sorted one and the sync loop restarts, while no value or an empty list leaves the order as
    // sorted.
    std::optional<SyncOperationList> reduced = fixImpossibleFirstMoveOp();
    if (reduced && !reduced->isEmpty()) {
        *_syncOps = *reduced;
        _sorterHost->setRestart(true);
    }
}

void OperationSorterWorker::applyRules() {
    using Rule = void (OperationSorterWorker::*)();
    // Each pass applies the rules in this order; the table is built once and shared by every run.
    static const std::pair<Rule, const char *> rules[] = {
            {&OperationSorterWorker::fixDeleteBeforeMove, "fixDeleteBeforeMove"},
            {&OperationSorterWorker::fixMoveBeforeCreate, "fixMoveBeforeCreate"},
            {&OperationSorterWorker::fixMoveBeforeReadBelowIt, "fixMoveBeforeReadBelowIt"},
            {&OperationSorterWorker::fixMoveBeforeDelete, "fixMoveBeforeDelete"},
            {&OperationSorterWorker::fixCreateBeforeMove, "fixCreateBeforeMove"},
            {&OperationSorterWorker::fixDeleteBeforeCreate, "fixDeleteBeforeCreate"},
            {&OperationSorterWorker::fixMoveBeforeMoveOccupied, "fixMoveBeforeMoveOccupied"},
            {&OperationSorterWorker::fixCreateBeforeCreate, "fixCreateBeforeCreate"},
            {&OperationSorterWorker::fixEditBeforeMove, "fixEditBeforeMove"},
            {&OperationSorterWorker::fixMoveBeforeMoveHierarchyFlip, "fixMoveBeforeMoveHierarchyFlip"},
    };
    for (const auto &[rule, ruleName] : rules) {
        LOG_SYNCPAL_DEBUG(_logger, "Start " << ruleName);
        (this->*rule)();
        LOG_SYNCPAL_DEBUG(_logger, "End " << ruleName);
    }
}

// cycleFound tells the caller that a cycle exists even when it cannot be broken; true is returned
// only when breakCycle succeeded and the list holds the rename alone.
bool OperationSorterWorker::searchAndBreakCycle(const std::list<Reordering> &pairs, bool &cycleFound) {
    CycleFinder finder(pairs);
    finder.findCompleteCycle();
    cycleFound = finder.hasCompleteCycle();
    if (!cycleFound) return false;
    SyncOperationList completeCycle = finder.completeCycle();
    const auto renameOp = std::make_shared<SyncOperation>();
    if (!breakCycle(completeCycle, renameOp)) return false;
    _syncOps->setOpList({renameOp});
    _sorterHost->setRestart(true);
    return true;
}

bool OperationSorterWorker::hasMoveOperations(std::shared_ptr<SyncOperationList> list) {
    return !list->opsByType(OperationType::Move).empty() || !list->opsByType(OperationType::MoveEdit).empty() ||
           !list->opsByType(OperationType::MoveOut).empty();
}

// Operation k gets label k times labelGap, so the third gets 2 << 20; the stored iterators let a
// splice find an operation without a search.
void OperationSorterWorker::indexPositions() {
    _positions.clear();
    _labels.clear();
    auto &order = _syncOps->opSortedList();
    int64_t label = 0;
    for (auto it = order.begin(); it != order.end(); ++it, label += labelGap) {
        _positions[*it] = it;
        _labels[*it] = label;
    }
}

void OperationSorterWorker::moveFirstAfterSecond(const SyncOpPtr &opToMove, const SyncOpPtr &afterThisOp) {
    if (!opToMove || !afterThisOp || opToMove == afterThisOp) return;
    const auto toMove = _positions.find(opToMove->id());
    const auto after = _positions.find(afterThisOp->id());
    // Operations outside the list are neither recorded nor moved.
    if (toMove == _positions.end() || after == _positions.end()) return; // not in the list: nothing to order
    // The dependency is recorded even when the order already holds, so sortByDependencies sees
    // every request a rule made.
    if (_recordedDependencies.emplace(opToMove->id(), afterThisOp->id()).second) {
        _dependencies.emplace_back(opToMove, afterThisOp);
        opToMove->addWaitFor(afterThisOp->id());
    }
    const int64_t afterLabel = _labels[afterThisOp->id()];
    if (_labels[opToMove->id()] > afterLabel) return; // already behind

    if (ParametersCache::isExtendedLogEnabled()) {
        LOG_SYNCPAL_DEBUG(_logger, "Operation " << opToMove->id() << " (" << toString(opToMove->type()) << "("
                                                << toInt(opToMove->type()) << ")"
                                                << " " << formatSyncName(opToMove->affectedNode()->name())
                                                << ") moved after operation " << afterThisOp->id() << " ("
                                                << toString(afterThisOp->type()) << "(" << toInt(afterThisOp->type()) << ")"
                                                << " " << formatSyncName(afterThisOp->affectedNode()->name()) << ")");
    }
    auto &order = _syncOps->opSortedList();
    // Example: the target at label 0 and its next neighbour at 1 << 20 give the moved operation
    // label 1 << 19.
    const auto destination = std::next(after->second);
    order.splice(destination, order, toMove->second); // the iterator stays valid
    // At the end of the list the moved operation simply takes one gap past its target.
    if (destination == order.end()) {
        _labels[opToMove->id()] = afterLabel + labelGap;
    } else if (const int64_t nextLabel = _labels[*destination]; nextLabel - afterLabel >= 2) {
        _labels[opToMove->id()] = afterLabel + (nextLabel - afterLabel) / 2;
    } else {
        indexPositions(); // no free label left between the neighbours
    }
    _hasOrderChanged = true;
    // Only actual moves are kept here, once per (moved, target) pair, for the cycle finder.
    if (_recordedReorderings.emplace(opToMove->id(), afterThisOp->id()).second) {
        _reorderings.emplace_back(opToMove, afterThisOp);
    }
}

// Kahn's sort with a min-heap by label. Example: labels A 0, B 1, C 2 and a dependency of A on C
// give B, C, A, since B and C start ready and A waits for C.
bool OperationSorterWorker::sortByDependencies() {
    std::unordered_map<UniqueId, std::vector<UniqueId>> followers;
    std::unordered_map<UniqueId, int> waitingFor;
    for (const auto &[later, earlier] : _dependencies) {
        // Dependencies that name an operation without a label are ignored.
        if (!_labels.contains(later->id()) || !_labels.contains(earlier->id())) continue;
        followers[earlier->id()].push_back(later->id());
        ++waitingFor[later->id()];
    }
    // Among the operations free to go, the one that stands earliest goes first: the order changes only where needed.
    using Entry = std::pair<int64_t, UniqueId>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
    for (const auto &[id, label] : _labels) {
        if (!waitingFor.contains(id)) ready.emplace(label, id);
    }
    std::vector<UniqueId> sorted;
    sorted.reserve(_labels.size());
    while (!ready.empty()) {
        const UniqueId id = ready.top().second;
        ready.pop();
        sorted.push_back(id);
        for (const UniqueId follower : followers[id]) {
            if (--waitingFor[follower] == 0) ready.emplace(_labels[follower], follower);
        }
    }
    // An operation that never became ready sits on a cycle; the list is then left unchanged.
    if (sorted.size() != _labels.size()) return false; // the dependencies form a cycle; the order stays
    auto &order = _syncOps->opSortedList();
    // Moving each id to the end in sorted order rebuilds the list in place, after which the labels
    // are rebuilt.
    for (const UniqueId id : sorted) order.splice(order.end(), order, _positions[id]);
    indexPositions();
    _hasOrderChanged = true;
    return true;
}

// Both operations must be non-null; the check logs when the pair does not hold one operation of
// each type, but the pair is returned anyway.
std::pair<SyncOpPtr, SyncOpPtr> OperationSorterWorker::extractOpsByType(OperationType type1, OperationType type2, SyncOpPtr op1,
                                                                        SyncOpPtr op2) const {
    SyncOpPtr first = op1->type() == type1 ? op1 : op2;
    SyncOpPtr second = op2->type() == type2 ? op2 : op1;
    LOG_IF_FAIL(first->type() == type1 && second->type() == type2);
    return {first, second};
}

// False both on a cache error and when the path has no recorded id, each with a log line; id is
// written only on success.
bool OperationSorterWorker::getIdFromDb(ReplicaSide side, const SyncPath &path, NodeId &id) const {
    std::optional<NodeId> found;
    bool isFound = false;
    if (!syncDb()->cache().id(side, path, found, isFound)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id");
        return false;
    }
    if (!isFound || !found) {
        LOG_SYNCPAL_WARN(_logger, "Node not found for " << formatSyncPath(path));
        return false;
    }
    id = *found;
    return true;
}

// Walks from the create's parent up to, but not including, the tree root and keeps the Create of
// an ancestor that stands latest, and later than createOp itself when that has a position; null
// when none qualifies. depth ends as the number of steps up to the root, e.g. 2 when the parent
// sits directly under the root.
SyncOpPtr OperationSorterWorker::findAncestorCreateOp(const SyncOpPtr &createOp,
                                                      const std::unordered_map<UniqueId, int> &positions, int &depth) const {
    const auto own = positions.find(createOp->id());
    int best = own == positions.end() ? -1 : own->second;
    const auto &node = createOp->affectedNode();
    const NodePtr root = updateTree(node->side())->rootNode();
    SyncOpPtr result;
    depth = node->parentNode() ? 1 : 0;
    for (NodePtr ancestor = node->parentNode(); ancestor && ancestor != root; ancestor = ancestor->parentNode(), ++depth) {
        for (const UniqueId id : _syncOps->opsOfNode(ancestor->id().value_or(NodeId()), node->side())) {
            const SyncOpPtr op = _syncOps->getOp(id);
            if (!op || op->type() != OperationType::Create) continue;
            const auto position = positions.find(id);
            if (position == positions.end() || position->second <= best) continue;
            best = position->second;
            result = op;
        }
    }
    return result;
}

SyncPath OperationSorterWorker::preMovePath(const std::shared_ptr<Node> &folder) {
    // The origin is used only when the folder has a Move event and its origin info is valid.
    if (folder->hasChangeEvent(OperationType::Move) && folder->moveOriginInfos().isValid()) {
        return folder->moveOriginInfos().path();
    }
    return folder->getPath();
}

} // namespace ZYN
