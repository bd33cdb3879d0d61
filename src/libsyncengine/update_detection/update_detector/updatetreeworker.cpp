// Update-tree worker: the run, the integrity checks and the operations that several steps share.
#include "updatetreeworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace ZYN {

// The database cache is held by reference, so it must outlive the worker.
UpdateTreeWorker::UpdateTreeWorker(std::shared_ptr<SyncWorkerHost> host, SyncDbReadOnlyCache &syncDbCache,
                                   FSOpSetPtr operationSet, UpdateTreePtr updateTree, const std::string &name,
                                   const std::string &shortName, ReplicaSide side) :
    ISyncWorker(std::move(host), name, shortName),
    _syncDbCache(syncDbCache),
    _operationSet(std::move(operationSet)),
    _updateTree(std::move(updateTree)),
    _side(side) {}

UpdateTreeWorker::~UpdateTreeWorker() {
    // The thread runs members of this class: it must end before they go.
    stop();
    waitForExit();
}

// A run is incremental only when a previous run completed and either the database revision is the
// same or changesSince can list the rows written since. Example: completed at revision 7; now 7,
// incremental with no query; now 9, incremental only if changesSince(7) succeeds and fills
// _writtenRows.
void UpdateTreeWorker::execute() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker started: name=" << name());
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    _updateTree->setUpdated(true);
    UpdateTree::WorkerState &state = _updateTree->workerState();
    const uint64_t dbRevision = _syncDbCache.cachedRevision();
    _writtenRows = SyncDbReadOnlyCache::RowChanges();
    _incremental = state.completeForDbRevision != 0 && (state.completeForDbRevision == dbRevision ||
                                                        _syncDbCache.changesSince(state.completeForDbRevision, _writtenRows));
    // Zero until the integrity check passes, so a stop or a failure makes the next run full and
    // markedNodes() return false.
    state.completeForDbRevision = 0; // until this run completes
    _updateTree->countWorkerRun();
    _unfilled.clear();
    // Taken before the resets: in the incremental case resetNodes puts changed nodes back on the
    // list, so this run's check covers them.
    const std::vector<NodePtr> touched = _updateTree->takeTouchedNodes();
    if (_incremental) {
        resetNodes(touched, state.marked);
    } else {
        resetTree();
    }
    // The previous ids are found again in each run, so the map starts empty.
    _updateTree->previousIds().clear();

    bool stopped = false;
    ExitCode code = runSteps(stopped);
    // A stop leaves completeForDbRevision at zero and keeps the operation set.
    if (stopped) {
        setDone(ExitCode::Ok); // the set keeps its operations for the next run
        return;
    }
    if (code == ExitCode::Ok) {
        bool intact = false;
        try {
            // Incremental runs check only touched nodes; a thrown IntegrityError is logged and
            // leaves intact false, which fails the run.
            intact = _incremental ? checkTouchedNodesIntegrity() : checkTreeIntegrity();
        } catch (const IntegrityError &error) {
            LOG_SYNCPAL_WARN(_logger, _side << " update tree integrity check failed: " << error.what());
        }
        if (intact) {
            state.completeForDbRevision = dbRevision;
            state.removalsAtCompletion = _updateTree->removals();
            state.hadPreviousIds = !_updateTree->previousIds().empty();
            state.incremental = _incremental;
            // _unfilled is moved out, so this run's list lives on only in the saved state.
            state.unfilled = std::move(_unfilled);
            // Touched by this run: their marks are cleared at the next one, which otherwise looks only at what
            // changes meanwhile.
            state.marked.clear();
            // takeTouchedNodes also empties the list, so the next run sees as touched only what
            // changes after this point.
            for (const NodePtr &node : _updateTree->takeTouchedNodes()) state.marked.push_back(node);
            LOG_SYNCPAL_DEBUG(_logger, "Update Tree " << _side << " updated in: " << elapsed() << "s");
        } else {
            setExitCause(ExitCause::UpdateTreeIntegrityCheckFailed);
            code = ExitCode::InvalidOperation;
        }
    }
    if (code != ExitCode::Ok)
        LOG_SYNCPAL_WARN(_logger, "Update Tree " << _side << " generation failed after: " << elapsed() << "s");

    // The operation set is emptied after every run that was not stopped, successful or not.
    _operationSet->clear();
    LOG_SYNCPAL_DEBUG(_logger, "Worker stopped: name=" << name());
    setDone(code);
}

// The eight steps run in this fixed order; the tree is drawn after each, numbered 1 to 8, failing
// ones included. A stop is looked at only after a step returned Ok.
ExitCode UpdateTreeWorker::runSteps(bool &stopped) {
    using Step = ExitCode (UpdateTreeWorker::*)();
    static constexpr Step steps[] = {&UpdateTreeWorker::step1MoveDirectory,   &UpdateTreeWorker::step2MoveFile,
                                     &UpdateTreeWorker::step3DeleteDirectory, &UpdateTreeWorker::step4DeleteFile,
                                     &UpdateTreeWorker::step5CreateDirectory, &UpdateTreeWorker::step6CreateFile,
                                     &UpdateTreeWorker::step7EditFile,        &UpdateTreeWorker::step8CompleteUpdateTree};
    stopped = false;
    unsigned short number = 0;
    for (const Step step : steps) {
        const ExitCode code = (this->*step)();
        _updateTree->drawUpdateTree(++number);
        if (code != ExitCode::Ok) return code;
        if (stopAsked()) {
            stopped = true;
            return ExitCode::Ok;
        }
    }
    return ExitCode::Ok;
}

void UpdateTreeWorker::resetTree() {
    auto &nodes = _updateTree->nodes();
    for (auto it = nodes.begin(); it != nodes.end();) {
        const NodePtr &node = it->second;
        // Marked by the later steps of the previous cycle; its links stay for whoever still holds it.
        if (node->status() == NodeStatus::ToDelete) {
            // erase hands back the next iterator, so the loop goes on while removing.
            it = nodes.erase(it);
            _updateTree->countRemoval();
            continue;
        }
        node->clearCycleMarks();
        ++it;
    }
}

// Marked nodes are reset first, then touched ones; a touched node that was not removed is touched
// again, so it is listed for this run's integrity check.
void UpdateTreeWorker::resetNodes(const std::vector<NodePtr> &touched, const std::vector<std::weak_ptr<Node>> &marked) {
    // Only a touched node can carry marks: every change of a node lists it.
    for (const std::weak_ptr<Node> &weak : marked) {
        // The result is not needed here: marked nodes are not listed again.
        if (const NodePtr node = weak.lock()) (void)resetNode(node);
    }
    for (const NodePtr &node : touched) {
        // Changed since the last run by someone else: completed and checked again in this one.
        if (!resetNode(node)) node->touch();
    }
}

// True when the node was ToDelete. The map entry is erased only when it holds this very node, so
// another node that took over the id stays indexed. Other nodes only lose their cycle marks.
bool UpdateTreeWorker::resetNode(const NodePtr &node) {
    if (node->status() != NodeStatus::ToDelete) {
        node->clearCycleMarks();
        return false;
    }
    auto &nodes = _updateTree->nodes();
    if (const auto id = node->id()) {
        if (const auto it = nodes.find(*id); it != nodes.end() && it->second == node) {
            nodes.erase(it);
            _updateTree->countRemoval();
        }
    }
    return true;
}

bool UpdateTreeWorker::checkTreeIntegrity() {
    LOG_SYNCPAL_INFO(_logger, _side << " update tree integrity check started");
    // The full check walks every mapped node.
    return checkMappedNodes();
}

bool UpdateTreeWorker::checkMappedNodes() {
    for (const auto &[id, node] : _updateTree->nodes()) {
        if (!checkMappedNode(node)) return false;
    }
    return true;
}

bool UpdateTreeWorker::checkTouchedNodesIntegrity() {
    LOG_SYNCPAL_INFO(_logger, _side << " update tree integrity check started");
    const auto &nodes = _updateTree->nodes();
    for (const NodePtr &node : _updateTree->touchedNodes()) {
        // A node without id may sit in the map under any key: only the whole check finds it.
        if (!node->id()) return checkMappedNodes();
        // A touched node still indexed under its own id is checked like any mapped node.
        if (const auto it = nodes.find(*node->id()); it != nodes.end() && it->second == node) {
            if (!checkMappedNode(node)) return false;
            continue;
        }
        // Out of the map (merged, deleted): its children still in the map are checked with it as parent.
        for (const auto &[childId, child] : node->children()) {
            if (const auto it = nodes.find(childId); it != nodes.end() && it->second == child && !checkMappedNode(child)) {
                return false;
            }
        }
    }
    return true;
}

// The node, then its parent, then the node's operation types; the first failure decides.
bool UpdateTreeWorker::checkMappedNode(const NodePtr &node) {
    if (!checkNodeIntegrity(node)) return false;
    if (const NodePtr parent = node->parentNode(); parent && !checkNodeIntegrity(parent)) return false;
    return checkOperationTypes(node);
}

// Throws when the id is missing or the isTmp flag disagrees with a "tmp_" prefix; returns false
// when the id is empty or the node is temporary. Examples: "abc", not temporary, passes; "tmp_x",
// temporary, does not throw but returns false; an empty id on a non-temporary node returns false.
bool UpdateTreeWorker::checkNodeIntegrity(NodePtr node) {
    const std::optional<NodeId> id = node->id();
    const bool tmpId = id && CommonUtility::startsWith(*id, "tmp_");
    if (!id || node->isTmp() != tmpId) throw IntegrityError("checkNodeIntegrity failed");
    if (!id->empty() && !node->isTmp()) return true;

    LOGW_SYNCPAL_WARN(_logger, _side << " update tree integrity check failed."
                                     << (node->isTmp() || tmpId ? " A temporary node remains in the update tree: "
                                                                : " Found a non-temporary node without ID: ")
                                     << nodeDescription(node));
    sentry::Handler::captureMessage(SentryLevel::Warning, "UpdateTreeWorker::integrityCheck",
                                    "A node without a valid ID remains in the update tree");
    return false;
}

bool UpdateTreeWorker::checkOperationTypes(NodePtr node) {
    for (const OperationType event : {OperationType::Create, OperationType::Delete}) {
        // Create and Delete must each stand alone: Create with Edit fails, Create by itself
        // passes.
        if (!node->hasChangeEvent(event) || node->changeEvents() == event) continue;
        const std::string word = event == OperationType::Create ? "Create" : "Delete";
        LOGW_SYNCPAL_WARN(_logger, _side << " update tree integrity check failed."
                                         << " " << word << "d node has associated operations other than " << word << " : "
                                         << nodeDescription(node));
        sentry::Handler::captureMessage(SentryLevel::Warning, "UpdateTreeWorker::integrityCheck", "Bad operations types!");
        return false;
    }
    return true;
}

SyncName UpdateTreeWorker::nodeDescription(const NodePtr &node) const {
    const NodePtr parent = node->parentNode();
    // Missing ids show as "-1".
    const std::string parentId = parent && parent->id() ? *parent->id() : std::string("-1");
    // The quotes are unbalanced on purpose: the line keeps the form that log readers know.
    return " (node ID: '" + node->id().value_or("-1") + ", node parent ID: " + parentId + "', DB ID: '" +
           std::to_string(node->idb().value_or(-1)) + "', " + formatSyncName(node->name()) + ")";
}

SyncName UpdateTreeWorker::nodeLine(const NodePtr &node) const {
    // Starts with the side's code, then name, node id and database id.
    return toStringWithCode(_side) + " update tree: Node '" + node->name() + "' (node ID: '" + node->id().value_or(NodeId()) +
           "', DB ID: '" + std::to_string(node->idb().value_or(-1));
}

// Logs only with the extended log on; a given parent makes the line say "inserted", none says
// "updated".
void UpdateTreeWorker::logUpdate(const NodePtr &node, OperationType operationType, const NodePtr &parentNode) {
    if (!ParametersCache::isExtendedLogEnabled()) return;
    const std::string parentPart = parentNode ? "parent ID: '" + parentNode->id().value_or(NodeId()) + "'" : std::string();
    LOGW_SYNCPAL_DEBUG(_logger, toString(_side) << " update tree: Node '" << node->name() << "' (node ID: '"
                                                << node->id().value_or(NodeId()) << "', DB ID: '" << node->idb().value_or(-1)
                                                << "', " << parentPart << ") " << (parentNode ? "inserted" : "updated")
                                                << ". Operation " << toString(operationType) << " inserted in change events.");
}

ExitCode UpdateTreeWorker::allocationFailure() {
    // Also written to standard output; the run ends with SystemError.
    std::cout << "Failed to allocate memory" << std::endl;
    LOG_SYNCPAL_ERROR(_logger, "Failed to allocate memory");
    return ExitCode::SystemError;
}

ExitCode UpdateTreeWorker::insertChild(const NodePtr &parent, const NodePtr &child) {
    // A refused insert becomes a DataError.
    if (parent->insertChildren(child)) return ExitCode::Ok;
    LOGW_SYNCPAL_WARN(_logger, "Error in Node::insertChildren: node " << formatSyncName(child->name()) << " parent node "
                                                                      << formatSyncName(parent->name()));
    return ExitCode::DataError;
}

// Keeps only operations of the given object type; an id that getOp cannot resolve is skipped.
std::vector<FSOpPtr> UpdateTreeWorker::operationsOf(OperationType type, NodeType objectType) const {
    std::vector<FSOpPtr> result;
    for (const UniqueId opId : _operationSet->getOpsByType(type)) {
        FSOpPtr op;
        if (_operationSet->getOp(opId, op) && op->objectType() == objectType) result.push_back(std::move(op));
    }
    return result;
}

// A null node is taken as a failed allocation. The node is linked under its parent before it is
// indexed, and its id must be set, since it is dereferenced.
ExitCode UpdateTreeWorker::attachNode(const NodePtr &parent, const NodePtr &node) {
    if (!node) return allocationFailure();
    if (const ExitCode code = insertChild(parent, node); code != ExitCode::Ok) return code;
    _updateTree->nodes()[*node->id()] = node;
    return ExitCode::Ok;
}

void UpdateTreeWorker::copyOpValues(Node &node, const FSOperation &op) {
    node.setCreatedAt(op.createdAt());
    node.setLastmodified(op.lastModified());
    node.setSize(op.size());
}

// Order: re-key (fails for a node without parent), copy times and size, drop the row id for a
// Create, add the event, clear the temporary flag, then index under the operation's id, replacing
// any entry there.
ExitCode UpdateTreeWorker::placeOpOnNode(const NodePtr &node, const FSOperation &op, OperationType event) {
    if (!_updateTree->updateNodeId(node, op.nodeId())) {
        LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::updateNodeId");
        return ExitCode::DataError;
    }
    copyOpValues(*node, op);
    // A created item has no row: a node it takes over may still name one that went.
    if (event == OperationType::Create) node->setIdb(std::nullopt);
    node->insertChangeEvent(event);
    node->setIsTmp(false);
    _updateTree->nodes()[op.nodeId()] = node;
    return ExitCode::Ok;
}

// Climbs from the node collecting names until the first moved node, the node itself included; the
// root stops the climb. Example: a/b/c with b moved from x/old gives names [c, old], then the
// database path of x, so x/old/c. With no move, the collected names alone make the path.
ExitCode UpdateTreeWorker::getOriginPath(NodePtr node, SyncPath &path) {
    path.clear();
    if (!node) return ExitCode::DataError;

    std::vector<SyncName> names;
    NodePtr moved;
    for (NodePtr current = node; current && current->parentNode(); current = current->parentNode()) {
        if (current->hasChangeEvent(OperationType::Move)) {
            moved = current;
            break;
        }
        names.push_back(current->name());
    }
    if (moved) {
        const Node::MoveOriginInfos &origin = moved->moveOriginInfos();
        names.push_back(origin.path().filename().native());
        DbNode parentRow;
        bool found = false;
        // A failed query gives DbError; a missing row gives DataError.
        if (!_syncDbCache.node(moved->side(), origin.parentNodeId(), parentRow, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::node");
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node for id=" << node->id().value_or(NodeId()));
            return ExitCode::DataError;
        }
        SyncPath localPath;
        SyncPath remotePath;
        if (!_syncDbCache.path(parentRow.nodeId(), localPath, remotePath, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::path");
            return ExitCode::DbError;
        }
        if (!found) {
            LOG_SYNCPAL_WARN(_logger, "Failed to retrieve node path for nodeId=" << parentRow.nodeId());
            return ExitCode::DataError;
        }
        path = _side == ReplicaSide::Local ? localPath : remotePath;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
    return ExitCode::Ok;
}

// Each prefix of the path must resolve to a non-empty id in the database, else DataError.
ExitCode UpdateTreeWorker::getNewPathAfterMove(const SyncPath &path, SyncPath &newPath) {
    const std::vector<SyncName> names = CommonUtility::splitPath(path);
    std::vector<NodeId> ids;
    SyncPath prefix;
    for (const SyncName &name : names) {
        prefix /= name;
        std::optional<NodeId> id;
        bool found = false;
        if (!_syncDbCache.id(_side, prefix, id, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::id");
            return ExitCode::DbError;
        }
        if (!found || !id || id->empty()) {
            LOGW_SYNCPAL_WARN(_logger, "Node not found for " << formatSyncPath(prefix));
            return ExitCode::DataError;
        }
        ids.push_back(*id);
    }
    newPathAfterMoves(names, ids, newPath);
    return ExitCode::Ok;
}

// Climbs database parents from nodeId until the side's root; the ids found must match the path's
// length. Example: a/b/c with c's id gives [c, b, a], a's parent is the root, 3 matches 3,
// reversed to [a, b, c].
ExitCode UpdateTreeWorker::getNewPathAfterMove(const NodeId &nodeId, const SyncPath &path, SyncPath &newPath) {
    const std::vector<SyncName> names = CommonUtility::splitPath(path);
    // The folders above the item by their rows, not by their names: while an item out of the sync still holds its
    // recorded place, another row can stand at the same path.
    std::vector<NodeId> ids{nodeId};
    const NodeId rootId = _syncDbCache.rootNode().nodeId(_side);
    bool atRoot = false;
    // The size bound stops the climb once it is longer than the path.
    while (!atRoot && ids.size() <= names.size()) {
        NodeId parentId;
        bool found = false;
        if (!_syncDbCache.parent(_side, ids.back(), parentId, found)) {
            LOG_SYNCPAL_WARN(_logger, "Error in SyncDb::parent");
            return ExitCode::DbError;
        }
        if (!found || parentId.empty()) break;
        atRoot = parentId == rootId;
        if (!atRoot) ids.push_back(parentId);
    }
    if (!atRoot || ids.size() != names.size()) {
        LOGW_SYNCPAL_WARN(_logger, "The rows above " << nodeId << " do not match " << formatSyncPath(path));
        return ExitCode::DataError;
    }
    std::reverse(ids.begin(), ids.end());
    newPathAfterMoves(names, ids, newPath);
    return ExitCode::Ok;
}

// Appends to newPath as passed. A level with a Move operation replaces all built so far with the
// move's destination. Example: a/b/c with b moved to x/y gives a, then x/y, then x/y/c.
void UpdateTreeWorker::newPathAfterMoves(const std::vector<SyncName> &names, const std::vector<NodeId> &ids,
                                         SyncPath &newPath) const {
    for (size_t level = 0; level < names.size(); ++level) {
        FSOpPtr move;
        if (_operationSet->findOp(ids[level], OperationType::Move, move)) {
            newPath = move->destinationPath();
        } else {
            newPath /= names[level];
        }
    }
}

// For each name, the first child that is a directory without a Delete event is followed; otherwise
// a temporary node is created under the current one. An empty path returns the root.
ExitCode UpdateTreeWorker::getOrCreateNodeFromExistingPath(const SyncPath &path, NodePtr &node) {
    node = nullptr;
    NodePtr current = _updateTree->rootNode();
    for (const SyncName &name : CommonUtility::splitPath(path)) {
        NodePtr next;
        for (const NodePtr &child : current->childrenNamed(name)) {
            // A file or a deleted directory never stands for a directory on the way.
            if (child->type() == NodeType::Directory && !child->hasChangeEvent(OperationType::Delete)) {
                next = child;
                break;
            }
        }
        if (!next) {
            if (const ExitCode code = createTmpNode(next, name, current); code != ExitCode::Ok) return code;
        }
        current = next;
    }
    node = current;
    return ExitCode::Ok;
}

} // namespace ZYN
