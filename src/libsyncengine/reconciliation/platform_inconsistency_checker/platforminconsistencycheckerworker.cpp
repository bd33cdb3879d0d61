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

void PlatformInconsistencyCheckerWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    const auto start = std::chrono::steady_clock::now();
    _pendingRemovals.clear();

    (void)checkTree(ReplicaSide::Remote); // the walks report through the blacklist and the error list only
    (void)checkTree(ReplicaSide::Local);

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
        exitCode = checkRemoteTree(root);
        if (exitCode == ExitCode::Ok) trace.stop();
    } else {
        sentry::pTraces::scoped::CheckLocalTree trace(syncDbId());
        exitCode = checkLocalTree(root);
        if (exitCode == ExitCode::Ok) trace.stop();
    }
    if (exitCode != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, "PlatformInconsistencyCheckerWorker::check"
                                          << toStringWithCode(side)
                                          << "Tree partially failed: code=" << toStringWithCode(exitCode));
    }
    return exitCode;
}

ExitCode PlatformInconsistencyCheckerWorker::checkRemoteTree(const std::shared_ptr<Node> &node) {
    if (pichDeleted(node)) return ExitCode::Ok;
    if (pichCreatedOrMoved(node) && !checkRemoteNodeName(node)) return ExitCode::Ok;

    bool someChildChanged = false;
    // The children held apart from the map: nothing is removed before both walks end, but stay safe.
    for (const auto &child : childrenOf(*node)) {
        if (stopAsked()) return ExitCode::Ok;
        someChildChanged |= pichCreatedOrMoved(child);
        if (const ExitCode exitCode = checkRemoteTree(child); exitCode != ExitCode::Ok) return exitCode;
    }
    if (someChildChanged) checkSiblingClash(node, caseInsensitiveVolume());
    return ExitCode::Ok;
}

bool PlatformInconsistencyCheckerWorker::checkRemoteNodeName(const std::shared_ptr<Node> &node) {
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    InconsistencyType type = InconsistencyType::None;
    if (rules->nameHasForbiddenChars(node->name())) {
        type = InconsistencyType::ForbiddenChar;
    } else if (rules->checkReservedNames(node->name())) {
        type = InconsistencyType::ReservedName;
    } else if (rules->nameIsTooLong(node->name())) {
        type = InconsistencyType::NameLength;
    } else if (pathIsTooLong(node)) {
        type = InconsistencyType::PathLength;
    }
    if (type == InconsistencyType::None) return true;
    blacklistNode(node, type);
    return false;
}

bool PlatformInconsistencyCheckerWorker::pathIsTooLong(const std::shared_ptr<Node> &node) const {
    const SyncPath absolutePath = host()->localPath() / node->getPath();
    return PlatformInconsistencyCheckerUtility::instance()->pathIsTooLong(absolutePath.native().size());
}

ExitCode PlatformInconsistencyCheckerWorker::checkLocalTree(const std::shared_ptr<Node> &node) {
    if (pichDeleted(node)) return ExitCode::Ok;
    const auto rules = PlatformInconsistencyCheckerUtility::instance();
    if (pichCreatedOrMoved(node) && rules->nameIsTooLong(node->name())) {
        blacklistNode(node, InconsistencyType::NameLength);
        return ExitCode::Ok;
    }
    if (!node->isRoot() && rules->nameHasOnlySpaces(node->name())) {
        blacklistNode(node, InconsistencyType::ForbiddenCharOnlySpaces);
        return ExitCode::Ok;
    }

    bool someChildChanged = false;
    for (const auto &child : childrenOf(*node)) {
        if (stopAsked()) return ExitCode::Ok;
        someChildChanged |= pichCreatedOrMoved(child);
        if (const ExitCode exitCode = checkLocalTree(child); exitCode != ExitCode::Ok) return exitCode;
    }
    // Local siblings can differ by case on this volume; only a normalisation twin cannot reach the other side.
    if (someChildChanged) checkSiblingClash(node, false);
    return ExitCode::Ok;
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
    const auto parent = node->parentNode();
    if (node->changeEvents() != OperationType::None || !node->id() || !parent || !parent->id()) return false;
    const auto item = _checkerHost->frozenSnapshotItem(node->side(), *node->id());
    if (!item) return true;
    if (item->parentId() != *parent->id()) return true;
    // The database keeps remote names in NFC; the snapshot has them as listed.
    bool sameName = true;
    return Utility::checkIfSameNormalization(item->name(), node->name(), sameName) && !sameName;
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
                      type, CancelType::None, SyncPath(), ExitCode::Unknown, ExitCause::Unknown);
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
