#include "platforminconsistencycheckerworker.h"

#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/error.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "platforminconsistencycheckerutility.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZYN {

namespace {

// The children as a list of their own: cheaper than a copy of the map, which the walk of a whole tree paid per node.
std::vector<std::shared_ptr<Node>> childrenOf(const Node &node) {
    std::vector<std::shared_ptr<Node>> children;
    children.reserve(node.children().size());
    for (const auto &[id, child] : node.children()) children.push_back(child);
    return children;
}

bool pichCreatedOrMoved(const std::shared_ptr<Node> &node) {
    return node->hasChangeEvent(OperationType::Create) || node->hasChangeEvent(OperationType::Move);
}

bool pichDeleted(const std::shared_ptr<Node> &node) {
    return node->hasChangeEvent(OperationType::Delete);
}

// The cause the user's record gives for an item kept out for its name: a clash with a sibling, a path too long, or a
// name this system does not take.
ExitCause inconsistencyCause(InconsistencyType type) {
    if (type == InconsistencyType::Case) return ExitCause::NameClash;
    if (type == InconsistencyType::PathLength) return ExitCause::PathTooLong;
    return ExitCause::InvalidName;
}

} // namespace

PlatformInconsistencyCheckerWorker::PlatformInconsistencyCheckerWorker(std::shared_ptr<PlatformInconsistencyCheckerHost> host,
                                                                       const std::string &name, const std::string &shortName,
                                                                       std::shared_ptr<UpdateTree> localTree,
                                                                       std::shared_ptr<UpdateTree> remoteTree,
                                                                       std::shared_ptr<SyncDb> syncDb,
                                                                       std::optional<bool> caseInsensitiveVolume) :
    OperationProcessor(host, name, shortName, std::move(localTree), std::move(remoteTree), std::move(syncDb), true),
    _checkerHost(std::move(host)),
    _caseInsensitiveVolume(caseInsensitiveVolume) {}

PlatformInconsistencyCheckerWorker::~PlatformInconsistencyCheckerWorker() {
    // execute() reads this object's members: stop and join before they go.
    stop();
    waitForExit();
}

// Whether the walk of a whole tree from its root reaches a node: through the children of its ancestors, none of them
// deleted or refused by its name. Answers are kept per node, so that the nodes of one folder climb its chain once.
class PlatformInconsistencyCheckerWorker::Reach {
    public:
        Reach(const PlatformInconsistencyCheckerWorker &checker, const UpdateTree &tree) :
            _checker(checker), _root(tree.rootNode().get()), _maxDepth(tree.nodes().size() + 1) {}

        bool reaches(const std::shared_ptr<Node> &node) {
            if (node.get() == _root) return true;
            const auto parent = node->parentNode();
            return isChildOf(node, parent) && goesBelow(parent);
        }

        // The walk reaches the node and goes on to its children.
        bool goesBelow(const std::shared_ptr<Node> &node) {
            // Up to the root or the first node answered, then down again.
            std::vector<std::shared_ptr<Node>> chain;
            std::shared_ptr<Node> current = node;
            bool reached = true;
            for (;;) {
                if (const auto known = _below.find(current.get()); known != _below.end()) {
                    reached = known->second;
                    break;
                }
                chain.push_back(current);
                if (current.get() == _root) break;
                auto parent = current->parentNode();
                // Out of the tree, or deeper than the tree holds nodes: no walk from the root meets it.
                if (!isChildOf(current, parent) || chain.size() > _maxDepth) {
                    reached = false;
                    break;
                }
                current = std::move(parent);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                reached = reached && !pichDeleted(*it) && _checker.nameInconsistency(*it) == InconsistencyType::None;
                _below.emplace(it->get(), reached);
            }
            return reached;
        }

        // Found among its parent's children, where the walk looks.
        static bool isChildOf(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &parent) {
            if (!parent || !node->id()) return false;
            const auto it = parent->children().find(*node->id());
            return it != parent->children().end() && it->second == node;
        }

    private:
        const PlatformInconsistencyCheckerWorker &_checker;
        const Node *const _root;
        const std::size_t _maxDepth;
        // Whether the walk goes below the node.
        std::unordered_map<const Node *, bool> _below;
};

void PlatformInconsistencyCheckerWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    const auto start = std::chrono::steady_clock::now();
    _pendingRemovals.clear();

    if (!checkChangedNodes()) {
        (void)checkTree(ReplicaSide::Remote); // the walks report through the blacklist and the error list only
        (void)checkTree(ReplicaSide::Local);
        findOnlySpacesNodes();
    }

    // Removed only now, so that both walks saw every node.
    for (const auto &entry : _pendingRemovals) {
        if (!entry.remoteNodeId.empty() && !updateTree(ReplicaSide::Remote)->deleteNode(entry.remoteNodeId)) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node id=" << entry.remoteNodeId);
        }
        if (!entry.localNodeId.empty() && !updateTree(ReplicaSide::Local)->deleteNode(entry.localNodeId)) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTree::deleteNode: node id=" << entry.localNodeId);
        }
    }

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LOG_SYNCPAL_DEBUG(_logger, "Platform Inconsistency checked tree in: " << elapsed.count() << "s");
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(ExitCode::Ok);
}

ExitCode PlatformInconsistencyCheckerWorker::checkTree(ReplicaSide side) {
    const auto root = updateTree(side)->rootNode();
    ExitCode exitCode = ExitCode::Ok;
    if (side == ReplicaSide::Remote) {
        sentry::pTraces::scoped::CheckRemoteTree trace(syncDbId());
        exitCode = checkSubtree(side, root);
        if (exitCode == ExitCode::Ok) trace.stop();
    } else {
        sentry::pTraces::scoped::CheckLocalTree trace(syncDbId());
        exitCode = checkSubtree(side, root);
        if (exitCode == ExitCode::Ok) trace.stop();
    }
    if (exitCode != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "PlatformInconsistencyCheckerWorker::check"
                                          << toStringWithCode(side)
                                          << "Tree partially failed: code=" << toStringWithCode(exitCode));
    }
    return exitCode;
}

ExitCode PlatformInconsistencyCheckerWorker::checkSubtree(ReplicaSide side, const std::shared_ptr<Node> &node) {
    if (pichDeleted(node)) return ExitCode::Ok;
    if (const InconsistencyType type = nameInconsistency(node); type != InconsistencyType::None) {
        blacklistNode(node, type);
        return ExitCode::Ok;
    }

    bool someChildChanged = false;
    // The children held apart from the map: nothing is removed before both walks end, but stay safe.
    for (const auto &child : childrenOf(*node)) {
        if (stopAsked()) return ExitCode::Ok;
        someChildChanged |= pichCreatedOrMoved(child);
        if (const ExitCode exitCode = checkSubtree(side, child); exitCode != ExitCode::Ok) return exitCode;
    }
    // Local siblings can differ by case on this volume; only a normalisation twin cannot reach the other side.
    if (someChildChanged) checkSiblingClash(node, side == ReplicaSide::Remote && caseInsensitiveVolume());
    return ExitCode::Ok;
}

bool PlatformInconsistencyCheckerWorker::checkChangedNodes() {
    const auto remoteTree = updateTree(ReplicaSide::Remote);
    const auto localTree = updateTree(ReplicaSide::Local);
    const std::pair<uint64_t, uint64_t> runs{remoteTree->workerRuns(), localTree->workerRuns()};
    const auto seenBefore = std::exchange(_seenWorkerRuns, runs);
    // Each tree must list every node changed since the last look: at most one run since, complete and begun from
    // the nodes touched before it.
    const auto listsChanges = [](const UpdateTree &tree, uint64_t seen, std::vector<std::shared_ptr<Node>> &marked) {
        return tree.workerRuns() - seen <= 1 && tree.workerState().incremental && tree.markedNodes(marked);
    };
    std::vector<std::shared_ptr<Node>> remoteMarked;
    std::vector<std::shared_ptr<Node>> localMarked;
    if (!seenBefore || !listsChanges(*remoteTree, seenBefore->first, remoteMarked) ||
        !listsChanges(*localTree, seenBefore->second, localMarked)) {
        return false;
    }

    // The rule on names of white space only applies to every node: those already known are looked at again.
    std::vector<std::weak_ptr<Node>> onlySpaces;
    onlySpaces.swap(_onlySpacesNodes);
    for (const auto &weak : onlySpaces) {
        if (auto node = weak.lock()) localMarked.push_back(std::move(node));
    }
    checkChangedNodes(ReplicaSide::Remote, remoteMarked);
    checkChangedNodes(ReplicaSide::Local, localMarked);
    return true;
}

void PlatformInconsistencyCheckerWorker::checkChangedNodes(ReplicaSide side, const std::vector<std::shared_ptr<Node>> &marked) {
    const auto tree = updateTree(side);
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    Reach reach(*this, *tree);
    std::unordered_set<const Node *> seen;
    std::vector<std::shared_ptr<Node>> clashParents;
    std::unordered_set<const Node *> clashParentSet;
    for (const auto &node : marked) {
        if (stopAsked()) {
            _seenWorkerRuns.reset(); // the list of white-space names is cut short: the next run walks the trees
            return;
        }
        if (!seen.insert(node.get()).second) continue;
        if (side == ReplicaSide::Local && !node->isRoot() && rules->nameHasOnlySpaces(node->name())) {
            _onlySpacesNodes.push_back(node);
        }
        if (!reach.reaches(node)) continue;
        if (!pichDeleted(node)) {
            if (const InconsistencyType type = nameInconsistency(node); type != InconsistencyType::None)
                blacklistNode(node, type);
        }
        // The walk checks for clashes below every folder it goes into that holds a new or moved child.
        if (!pichCreatedOrMoved(node) || node->isRoot()) continue;
        const auto parent = node->parentNode();
        if (reach.goesBelow(parent) && clashParentSet.insert(parent.get()).second) clashParents.push_back(parent);
    }
    for (const auto &parent : clashParents) {
        if (stopAsked()) return;
        checkSiblingClash(parent, side == ReplicaSide::Remote && caseInsensitiveVolume());
    }
}

InconsistencyType PlatformInconsistencyCheckerWorker::nameInconsistency(const std::shared_ptr<Node> &node) const {
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    if (node->side() == ReplicaSide::Remote) {
        if (!pichCreatedOrMoved(node)) return InconsistencyType::None;
        if (rules->nameHasForbiddenChars(node->name())) return InconsistencyType::ForbiddenChar;
        if (rules->checkReservedNames(node->name())) return InconsistencyType::ReservedName;
        if (rules->nameIsTooLong(node->name())) return InconsistencyType::NameLength;
        if (pathIsTooLong(node)) return InconsistencyType::PathLength;
        return InconsistencyType::None;
    }
    if (pichCreatedOrMoved(node) && rules->nameIsTooLong(node->name())) return InconsistencyType::NameLength;
    if (!node->isRoot() && rules->nameHasOnlySpaces(node->name())) return InconsistencyType::ForbiddenCharOnlySpaces;
    return InconsistencyType::None;
}

bool PlatformInconsistencyCheckerWorker::pathIsTooLong(const std::shared_ptr<Node> &node) const {
    const SyncPath absolutePath = host()->localPath() / node->getPath();
    return PlatformInconsistencyCheckerUtility::instance()->pathIsTooLong(absolutePath.native().size());
}

void PlatformInconsistencyCheckerWorker::findOnlySpacesNodes() {
    _onlySpacesNodes.clear();
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    const auto root = updateTree(ReplicaSide::Local)->rootNode();
    std::vector<std::shared_ptr<Node>> pending{root};
    std::unordered_set<const Node *> seen;
    while (!pending.empty()) {
        const auto node = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(node.get()).second) continue;
        if (node != root && rules->nameHasOnlySpaces(node->name())) _onlySpacesNodes.push_back(node);
        for (const auto &[id, child] : node->children()) pending.push_back(child);
    }
}

void PlatformInconsistencyCheckerWorker::checkSiblingClash(const std::shared_ptr<Node> &parent, bool caseInsensitive) {
    const auto children = parent->children();
    std::unordered_map<SyncName, std::shared_ptr<Node>> byKey;
    for (const auto &[id, child] : children) {
        if (stopAsked()) return;
        const auto [stored, inserted] =
                byKey.emplace(PlatformInconsistencyCheckerUtility::clashKey(child->name(), caseInsensitive), child);
        if (inserted) continue;

        // A node out of the sync holds no name here: the observer settled a twin's clash already.
        if (standsElsewhere(child)) continue;
        if (standsElsewhere(stored->second)) {
            stored->second = child;
            continue;
        }
        const auto &earlier = stored->second;
        const auto &later = child;
        // A new or moved item that takes the place of a deleted one is no clash.
        if ((pichCreatedOrMoved(later) && pichDeleted(earlier)) || (pichCreatedOrMoved(earlier) && pichDeleted(later))) {
            continue;
        }
        const bool laterIsSpecial = later->isCommonDocumentsFolder() || later->isSharedFolder();
        if (later->changeEvents() != OperationType::None && !laterIsSpecial) {
            blacklistNode(later, InconsistencyType::Case);
        } else {
            blacklistNode(earlier, InconsistencyType::Case);
        }
    }
}

bool PlatformInconsistencyCheckerWorker::standsElsewhere(const std::shared_ptr<Node> &node) const {
    if (node->changeEvents() != OperationType::None || !node->id()) return false;
    return OperationProcessor::standsElsewhere(node, _checkerHost->frozenSnapshotItem(node->side(), *node->id()));
}

void PlatformInconsistencyCheckerWorker::blacklistNode(const std::shared_ptr<Node> &node, InconsistencyType type) {
    const auto other = correspondingNodeDirect(node);
    const auto localNode = node->side() == ReplicaSide::Local ? node : other;
    const auto remoteNode = node->side() == ReplicaSide::Remote ? node : other;

    if (localNode && localNode->id()) {
        _checkerHost->blacklistTemporarily(*localNode->id(), localNode->getPath(), ReplicaSide::Local);
    }
    if (remoteNode && remoteNode->id()) {
        _checkerHost->blacklistTemporarily(*remoteNode->id(), remoteNode->getPath(), ReplicaSide::Remote);
    }
    // Change computation has not seen the item out of the sync yet: what moved into it, or lay below it, counts only from
    // the next pass on, which must come even when nothing else changes.
    _checkerHost->setRestart(true);

    const Error error(syncDbId(), NodeId(), node->id().value_or(NodeId()), node->type(), node->getPath(), ConflictType::None,
                      type, CancelType::None, SyncPath(), ExitCode::DataError, inconsistencyCause(type));
    _checkerHost->addError(error);

    LOGW_SYNCPAL_INFO(_logger, "Blacklisting " << toStringWithCode(node->side()) << " item with "
                                               << formatSyncPath(node->getPath()) << " because " << toStringWithCode(type)
                                               << ".");

    _pendingRemovals.push_back({remoteNode && remoteNode->id() ? *remoteNode->id() : NodeId(),
                                localNode && localNode->id() ? *localNode->id() : NodeId()});
}

bool PlatformInconsistencyCheckerWorker::caseInsensitiveVolume() {
    if (!_caseInsensitiveVolume) {
        bool insensitive = false;
        if (!PlatformInconsistencyCheckerUtility::probeCaseInsensitiveVolume(host()->localPath(), insensitive)) {
            // Two remote names that this volume may fold into one would overwrite each other: assume it folds.
            LOGW_SYNCPAL_WARN(_logger, "Cannot probe the letter case of " << formatSyncPath(host()->localPath())
                                                                          << ": case clashes are checked");
            insensitive = true;
        }
        _caseInsensitiveVolume = insensitive;
    }
    return *_caseInsensitiveVolume;
}

} // namespace ZYN
