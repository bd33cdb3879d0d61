/*
 * Shared base of the reconciliation workers. It holds both update trees and the sync database,
 * finds a node's counterpart in the other tree, and decides whether two changed nodes already
 * agree. Every database read goes through the lookUp methods, which use either the database's
 * cache or the database itself, as chosen at construction. correspondingNodeInOtherTree uses the
 * node's database id when it is known, and otherwise the path below its nearest recorded ancestor.
 * The pseudo-conflict checks compare names, parents and content checksums. changedNodesInWalkOrder
 * lists the changed nodes in breadth-first depth order, so a worker can skip the full walk.
 */
#include "operationprocessor.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/db/syncdbsides.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"

#include <algorithm>
#include <vector>

namespace ZYN {

namespace {

// Checksums may come with the service's "xxh3:" prefix or as bare hex.
std::string bareChecksum(const std::string &checksum) {
    static const std::string prefix = "xxh3:";
    // For example, "xxh3:ab12" gives "ab12", and "ab12" is returned unchanged.
    return checksum.starts_with(prefix) ? checksum.substr(prefix.size()) : checksum;
}

} // namespace

OperationProcessor::OperationProcessor(std::shared_ptr<OperationProcessorHost> host, const std::string &name,
                                       const std::string &shortName, std::shared_ptr<UpdateTree> localTree,
                                       std::shared_ptr<UpdateTree> remoteTree, std::shared_ptr<SyncDb> syncDb,
                                       bool useSyncDbCache) :
    ISyncWorker(host, name, shortName, std::chrono::seconds(0), false),
    _host(std::move(host)),
    _localTree(std::move(localTree)),
    _remoteTree(std::move(remoteTree)),
    _syncDb(std::move(syncDb)),
    _useSyncDbCache(useSyncDbCache) {}

// The Unknown side gives null, which callers must check.
std::shared_ptr<UpdateTree> OperationProcessor::updateTree(ReplicaSide side) const {
    switch (side) {
        case ReplicaSide::Local:
            return _localTree;
        case ReplicaSide::Remote:
            return _remoteTree;
        case ReplicaSide::Unknown:
            break;
    }
    return nullptr;
}

bool OperationProcessor::lookUpDbId(ReplicaSide side, const NodeId &id, DbNodeId &dbId, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().dbId(side, id, dbId, found) : _syncDb->dbId(side, id, dbId, found);
}

bool OperationProcessor::lookUpId(ReplicaSide side, DbNodeId dbId, NodeId &id, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().id(side, dbId, id, found) : _syncDb->id(side, dbId, id, found);
}

bool OperationProcessor::lookUpNode(DbNodeId dbId, DbNode &dbNode, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().node(dbId, dbNode, found) : _syncDb->node(dbId, dbNode, found);
}

bool OperationProcessor::lookUpNode(ReplicaSide side, const NodeId &id, DbNode &dbNode, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().node(side, id, dbNode, found) : _syncDb->node(side, id, dbNode, found);
}

bool OperationProcessor::lookUpPath(ReplicaSide side, const NodeId &id, SyncPath &path, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().path(side, id, path, found) : _syncDb->path(side, id, path, found);
}

bool OperationProcessor::lookUpId(ReplicaSide side, const SyncPath &path, std::optional<NodeId> &id, bool &found) {
    return _useSyncDbCache ? _syncDb->cache().id(side, path, id, found) : _syncDb->id(side, path, id, found);
}

// Maps the node's database id to the other side's id. If the other tree records that id under
// previousIds, for example an old id A that now has id B, it looks up B. Null on a missing
// database id, a read error or an unknown item.
std::shared_ptr<Node> OperationProcessor::correspondingNodeDirect(std::shared_ptr<Node> node) {
    if (!node || !node->idb()) return nullptr;

    const ReplicaSide otherSide = syncdbsides::otherSide(node->side());
    NodeId otherId;
    bool found = false;
    if (!lookUpId(otherSide, *node->idb(), otherId, found)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id");
        return nullptr;
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "nodeId not found");
        return nullptr;
    }

    const auto otherTree = updateTree(otherSide);
    if (!otherTree) return nullptr;
    if (const auto renamed = otherTree->previousIds().find(otherId); renamed != otherTree->previousIds().end()) {
        otherId = renamed->second;
    }
    return otherTree->getNodeById(otherId);
}

// Fails when a tree or its marked nodes are unavailable, when a parent does not list its child
// under the child's id, or when a climb exceeds the bound. Nodes without a path to the root are
// left out. The rest are sorted by depth, then local before remote, then id. For example, a remote
// folder at depth 1 comes before a local file at depth 2.
bool OperationProcessor::changedNodesInWalkOrder(std::vector<std::shared_ptr<Node>> &nodes) const {
    struct Placed {
            std::size_t depth;
            int side;
            std::shared_ptr<Node> node;
    };
    std::vector<Placed> placed;
    for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        const auto tree = updateTree(side);
        std::vector<std::shared_ptr<Node>> marked;
        if (!tree || !tree->markedNodes(marked)) return false;
        const Node *const root = tree->rootNode().get();
        // A climb longer than every node in the tree plus every marked node can only mean a cycle
        // in the parent links.
        const std::size_t bound = tree->nodes().size() + marked.size() + 1;
        for (auto &node : marked) {
            if (node->changeEvents() == OperationType::None) continue;
            // Found by the walk only through its parents' children up to the root.
            std::size_t depth = 0;
            const Node *current = node.get();
            bool attached = true;
            while (current != root) {
                const auto parent = current->parentNode();
                if (!parent || !current->id()) {
                    attached = false; // out of the tree: no walk meets it
                    break;
                }
                const auto it = parent->children().find(*current->id());
                // A child its parent does not list is never reached through children. The whole
                // list is refused, so the caller falls back to the walk.
                if (it == parent->children().end() || it->second.get() != current) return false;
                current = parent.get();
                if (++depth > bound) return false;
            }
            if (attached) placed.push_back({depth, side == ReplicaSide::Local ? 0 : 1, std::move(node)});
        }
    }
    std::sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) {
        if (a.depth != b.depth) return a.depth < b.depth;
        if (a.side != b.side) return a.side < b.side;
        return a.node->id() < b.node->id();
    });
    for (auto &entry : placed) nodes.push_back(std::move(entry.node));
    return true;
}

// Without a stored database id, it looks one up by the node's id. If one is found it takes the
// direct look-up, otherwise it matches by path.
std::shared_ptr<Node> OperationProcessor::correspondingNodeInOtherTree(std::shared_ptr<Node> node) {
    LOG_IF_FAIL(node);
    if (!node) return nullptr;

    bool dbIdKnown = node->idb().has_value();
    if (!dbIdKnown && node->id()) {
        DbNodeId dbId = -1;
        if (!lookUpDbId(node->side(), *node->id(), dbId, dbIdKnown)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId for nodeId=" << *node->id());
            return nullptr;
        }
    }
    // The direct look-up reads the node's own database id: a node without one gives null here.
    if (dbIdKnown) return correspondingNodeDirect(node);
    return findCorrespondingNodeFromPath(node);
}

// Climbs from the node until an ancestor is recorded in the database, collecting the names of the
// unrecorded ones. It then looks for that relative path under the ancestor's counterpart. For
// example, with f in new2 in new1 in a recorded folder a, it looks for new1/new2/f under a's
// counterpart.
std::shared_ptr<Node> OperationProcessor::findCorrespondingNodeFromPath(std::shared_ptr<Node> node) {
    std::vector<SyncName> names;
    std::shared_ptr<Node> current = node;
    DbNodeId knownDbId = -1;
    bool found = false;
    while (current && !found) {
        if (!current->id()) {
            LOG_SYNCPAL_WARN(_logger, "Parent node has an empty nodeId");
            return nullptr;
        }
        // Every ancestor is looked up on the node's own side.
        if (!lookUpDbId(node->side(), *current->id(), knownDbId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::dbId for nodeId=" << *current->id());
            return nullptr;
        }
        if (!found) {
            names.push_back(current->name());
            current = current->parentNode();
        }
    }

    SyncPath relativePath;
    for (auto name = names.rbegin(); name != names.rend(); ++name) relativePath /= *name;

    const ReplicaSide otherSide = syncdbsides::otherSide(node->side());
    NodeId otherId;
    bool otherFound = false;
    if (!lookUpId(otherSide, knownDbId, otherId, otherFound)) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id for dbNodeId=" << knownDbId);
        return nullptr;
    }
    if (!otherFound) {
        LOG_SYNCPAL_WARN(_logger, "Node not found in SyncDb for dbNodeId=" << knownDbId);
        return nullptr;
    }

    const auto otherTree = updateTree(otherSide);
    const auto otherParent = otherTree ? otherTree->getNodeById(otherId) : nullptr;
    if (!otherParent) {
        LOG_SYNCPAL_WARN(_logger, "No corresponding node in the other tree for nodeId = " << otherId);
        return nullptr;
    }
    const auto candidate = otherTree->getNodeByPathNormalized(otherParent->getPath() / relativePath);
    // The path must lead through new folders only, as it does on the node's side: a folder there that the database
    // knows is another item, whose counterpart stands elsewhere, and what lies in it is no counterpart of the node.
    for (auto folder = candidate ? candidate->parentNode() : nullptr; folder && folder != otherParent;
         folder = folder->parentNode()) {
        bool folderKnown = folder->idb().has_value();
        if (!folderKnown && folder->id() && !lookUpDbId(otherSide, *folder->id(), knownDbId, folderKnown)) return nullptr;
        if (folderKnown) return nullptr;
    }
    return candidate;
}

// Only local nodes are checked, and remote ones always propagate. An item missing from the
// database propagates, while a read error gives DbError with propagate still true. propagate
// becomes false only when size and modification time match the database but the creation date
// differs.
ExitInfo OperationProcessor::editChangeShouldBePropagated(std::shared_ptr<Node> node, bool &propagate) {
    propagate = true;
    if (!node) {
        LOG_SYNCPAL_WARN(_logger, "Invalid parameters");
        return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
    }
    if (node->side() != ReplicaSide::Local) return ExitInfo(ExitCode::Ok);

    DbNode dbNode;
    bool found = false;
    const bool read = node->idb() ? lookUpNode(*node->idb(), dbNode, found)
                                  : lookUpNode(ReplicaSide::Local, node->id().value_or(NodeId()), dbNode, found);
    const std::string usedId = node->idb() ? std::to_string(*node->idb()) : node->id().value_or(NodeId());
    if (!read) {
        LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node for id=" << usedId);
        return ExitInfo(ExitCode::DbError, ExitCause::DbAccessError);
    }
    if (!found) {
        LOG_SYNCPAL_WARN(_logger, "Node not found in DB: id=" << usedId);
        return ExitInfo(ExitCode::Ok);
    }

    const bool sameSize = node->size() == dbNode.size();
    const bool sameModified = node->lastmodified() == dbNode.lastModifiedLocal();
    const bool otherCreated = node->createdAt() != dbNode.created();
    propagate = !(sameSize && sameModified && otherCreated);
    return ExitInfo(ExitCode::Ok);
}

std::string OperationProcessor::contentChecksumOf(const std::shared_ptr<Node> &node) const {
    // The host's checksum is used first, with any prefix removed. A remote item without one gives
    // an empty string.
    const std::string known = bareChecksum(_host->contentChecksum(node->side(), *node->id()));
    if (!known.empty() || node->side() != ReplicaSide::Local) return known;
    if (_host->isLink(ReplicaSide::Local, *node->id())) return {}; // the bytes of a link are its target's

    std::string hash;
    const SyncPath absolutePath = _host->localPath() / node->getPath();
    // A local file with no known checksum is hashed from disk. A read failure gives an empty
    // string.
    if (const IoError ioError = Utility::computeFileXxHash(absolutePath, hash); ioError != IoError::Success) {
        LOGW_SYNCPAL_WARN(_logger, "Cannot hash " << formatIoError(absolutePath, ioError));
        return {};
    }
    return hash;
}

// Sizes are compared only when neither item is a link. Content counts as the same only when both
// checksums are known and equal. A missing checksum on either side means not the same.
bool OperationProcessor::sameContent(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &correspondingNode) const {
    const bool eitherIsLink =
            _host->isLink(node->side(), *node->id()) || _host->isLink(correspondingNode->side(), *correspondingNode->id());
    if (!eitherIsLink && node->size() != correspondingNode->size()) return false;

    // Equal sizes and times say nothing of the bytes: only checksums of both contents decide.
    const std::string checksum = contentChecksumOf(node);
    if (checksum.empty()) return false;
    const std::string otherChecksum = contentChecksumOf(correspondingNode);
    if (otherChecksum.empty()) {
        LOGW_SYNCPAL_DEBUG(_logger,
                           "Content of " << formatSyncPath(correspondingNode->getPath()) << " unknown: not treated as equal");
        return false;
    }
    return checksum == otherChecksum;
}

// Both nodes must have events. Folders created on both sides match regardless of name. Two moves
// with the same normalized name match when the parents share a database id, or when both parents
// have none and the same path. Anything else falls through to the content check.
bool OperationProcessor::isPseudoConflict(std::shared_ptr<Node> node, std::shared_ptr<Node> correspondingNode) {
    if (!node || !correspondingNode) return false;
    if (node->changeEvents() == OperationType::None || correspondingNode->changeEvents() == OperationType::None) return false;

    if (node->hasChangeEvent(OperationType::Create) && correspondingNode->hasChangeEvent(OperationType::Create) &&
        node->type() == NodeType::Directory && correspondingNode->type() == NodeType::Directory) {
        return true;
    }

    bool sameName = false;
    // If normalization cannot be compared, the nodes are treated as different.
    if (!Utility::checkIfSameNormalization(node->name(), correspondingNode->name(), sameName)) {
        LOGW_WARN(Log::mainLogger(), "Error in Utility::checkIfSameNormalization: " << formatSyncName(node->name()) << " / "
                                                                                    << formatSyncName(correspondingNode->name()));
        return false;
    }

    if (node->hasChangeEvent(OperationType::Move) && correspondingNode->hasChangeEvent(OperationType::Move) && sameName) {
        const auto parent = node->parentNode();
        const auto otherParent = correspondingNode->parentNode();
        const auto parentDbId = parent ? parent->idb() : std::nullopt;
        const auto otherParentDbId = otherParent ? otherParent->idb() : std::nullopt;
        if (parentDbId == otherParentDbId) {
            if (parentDbId) return true;
            return parent && otherParent && parent->getPath() == otherParent->getPath();
        }
    }

    return isPseudoEdit(node, correspondingNode);
}

// Both nodes must be files with a Create or Edit event, and both must have ids, before content is
// compared.
bool OperationProcessor::isPseudoEdit(const std::shared_ptr<Node> &node, const std::shared_ptr<Node> &correspondingNode) {
    if (!node || !correspondingNode) return false;
    if (!node->id() || !correspondingNode->id()) {
        LOG_SYNCPAL_WARN(_logger, "Error in OperationProcessor::isPseudoEdit, node ID not found");
        return false;
    }
    const auto isFileCreateOrEdit = [](const std::shared_ptr<Node> &n) {
        return n->type() == NodeType::File &&
               (n->hasChangeEvent(OperationType::Create) || n->hasChangeEvent(OperationType::Edit));
    };
    if (!isFileCreateOrEdit(node) || !isFileCreateOrEdit(correspondingNode)) return false;
    return sameContent(node, correspondingNode);
}

// True when other is node itself or one of its ancestors. The climb stops below the root, so the
// root never matches.
bool OperationProcessor::isUnder(std::shared_ptr<const Node> node, std::shared_ptr<const Node> other) {
    for (auto current = node; current && current->parentNode(); current = current->parentNode()) {
        if (current == other) return true;
    }
    return false;
}

// Flags an unchanged node whose frozen snapshot item is missing, has another parent, or has a name
// that differs by more than normalization. Changed nodes, nodes without an id or parent, and
// failed normalization checks all give false.
bool OperationProcessor::standsElsewhere(const std::shared_ptr<Node> &node, const std::shared_ptr<const SnapshotItem> &item) {
    const auto parent = node->parentNode();
    if (node->changeEvents() != OperationType::None || !node->id() || !parent || !parent->id()) return false;
    if (!item) return true;
    if (item->parentId() != *parent->id()) return true;
    // The database keeps remote names in NFC; the snapshot has them as listed.
    bool sameName = true;
    return Utility::checkIfSameNormalization(item->name(), node->name(), sameName) && !sameName;
}

} // namespace ZYN
