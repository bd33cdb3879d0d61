// Update-tree worker: the create steps (directories, then the file creates left by the delete step).
#include "updatetreeworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/log/sentry/ptraces.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/requests/parameterscache.h"

#include <unordered_map>
#include <vector>

namespace ZYN {

// Rebuilds _fileCreateOperationsByPath from every Create operation in the set and reports
// DataError when two creates share a path, but only after the whole scan, so each duplicate gets
// its own warning. A stop request returns Ok with the map only partly filled. step4DeleteFile
// calls this first and erases the entries it pairs with file deletes, and step6CreateFile consumes
// whatever is left.
ExitCode UpdateTreeWorker::handleCreateOperationsWithSamePath() {
    // The map is a member, so entries from an earlier run would otherwise be paired with this
    // run's deletes.
    _fileCreateOperationsByPath.clear();
    // Directory creates are only checked for duplicates, keyed by their raw path, and this map is
    // dropped on return.
    std::unordered_map<SyncPath, FSOpPtr, PathHash> directoryCreates;
    bool duplicate = false;
    for (const UniqueId opId : _operationSet->getOpsByType(OperationType::Create)) {
        if (stopAsked()) return ExitCode::Ok;
        FSOpPtr op;
        // An id the set can no longer resolve is skipped without counting as an error.
        if (!_operationSet->getOp(opId, op)) continue;
        bool inserted = true;
        switch (op->objectType()) {
            case NodeType::File: {
                SyncPath normalizedPath;
                // If normalization fails the raw path becomes the key, so two spellings that
                // normalization would have merged are then not caught as the same path.
                if (!Utility::normalizedSyncPath(op->path(), normalizedPath)) {
                    LOGW_SYNCPAL_WARN(_logger, "Failed to normalize: " << formatSyncPath(op->path()));
                    normalizedPath = op->path();
                }
                // try_emplace keeps the first op for a key. For two file creates at a/b.txt, the
                // first is stored, the second returns false and is logged, and duplicate becomes
                // true while the map still holds the first.
                inserted = _fileCreateOperationsByPath.try_emplace(normalizedPath, op).second;
                break;
            }
            case NodeType::Directory:
                inserted = directoryCreates.try_emplace(op->path(), op).second;
                break;
            // Unknown types leave inserted true, so they are neither stored nor counted as
            // duplicates.
            case NodeType::Unknown:
                break;
        }
        if (inserted) continue;
        LOGW_SYNCPAL_WARN(_logger, _side << " update tree: Operation Create already exists on item with "
                                         << formatSyncPath(op->path()) << ", ID: " << op->nodeId() << ", type "
                                         << op->objectType() << ", destination path: " << formatSyncPath(op->destinationPath()));
        sentry::Handler::captureMessage(SentryLevel::Warning, "UpdateTreeWorker::step4",
                                        "2 Create operations detected on the same item");
        duplicate = true;
    }
    return duplicate ? ExitCode::DataError : ExitCode::Ok;
}

// For each directory create, gets or builds the node at the op's path, places the op on it, then
// looks for a temporary node at that path in the tree as it stood before changes and merges it in.
// The first error aborts the step, and directories handled before it stay placed.
ExitCode UpdateTreeWorker::step5CreateDirectory() {
    const sentry::pTraces::scoped::Step5CreateDirectory trace(syncDbId());
    for (const FSOpPtr &op : operationsOf(OperationType::Create, NodeType::Directory)) {
        if (stopAsked()) return ExitCode::Ok;
        // An empty path is skipped with a warning rather than aborting, since it names no
        // directory to create.
        if (op->path().empty()) {
            LOG_SYNCPAL_WARN(_logger, "Invalid create operation on nodeId=" << op->nodeId());
            sentry::Handler::captureMessage(SentryLevel::Warning, "UpdateTreeWorker::step5CreateDirectory",
                                            "Invalid create operation");
            continue;
        }

        NodePtr node;
        if (const ExitCode code = getOrCreateNodeFromExistingPath(op->path(), node); code != ExitCode::Ok) {
            LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
            return code;
        }
        // The root may never carry an event, so a create that resolves to it aborts the whole
        // step.
        if (node == _updateTree->rootNode()) {
            LOG_SYNCPAL_WARN(_logger, "No operation allowed on the root node");
            return ExitCode::DataError;
        }
        if (const ExitCode code = placeOpOnNode(node, *op, op->operationType()); code != ExitCode::Ok) return code;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node) << "') inserted. Operation " << op->operationType()
                                                       << " inserted in change events.");
        }

        // A temporary node left under the deleted directory of the same path belongs to the new one.
        if (const NodePtr before = getNodeAtPathBeforeChanges(op->path()); before && before->isTmp()) {
            LOG_SYNCPAL_DEBUG(_logger,
                              "The branch has been deleted and re-created. Merging tmp node with the newly created one.");
            // The merge fails when either node still lacks an id, which is reported as DataError.
            if (!mergingTempNodeToRealNode(before, node)) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::mergingTempNodeToRealNode");
                return ExitCode::DataError;
            }
        }
    }
    return ExitCode::Ok;
}

// Follows the path's components from the root, keeping at each level only children with no event
// or with a Delete event. Because several children can share a name, the search is depth first and
// backtracks when a branch runs out. An empty path gives the root, and no matching chain gives
// nullptr. Example: for path a/b, where the root holds an unchanged file named a and then a
// deleted directory named a, the file is never descended into, so b is looked for under the
// directory.
NodePtr UpdateTreeWorker::getNodeAtPathBeforeChanges(const SyncPath &path) const {
    const std::vector<SyncName> names = CommonUtility::splitPath(path);
    if (names.empty()) return _updateTree->rootNode();
    const auto unchangedOrDeleted = [](const NodePtr &node) {
        return node->changeEvents() == OperationType::None || node->hasChangeEvent(OperationType::Delete);
    };
    // Depth first with backtracking, on an explicit stack: first matching child first.
    std::vector<std::pair<NodePtr, size_t>> pending{{_updateTree->rootNode(), 0}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        std::vector<NodePtr> matches = node->childrenNamed(names[level]);
        std::erase_if(matches, [&](const NodePtr &child) { return !unchangedOrDeleted(child); });
        // At the last component the first surviving match is returned, whatever its type.
        if (level + 1 == names.size()) {
            if (!matches.empty()) return matches.front();
            continue;
        }
        // Pushing the matches in reverse makes the first match pop first, which keeps the
        // first-matching-child-first order.
        for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
            if ((*it)->type() == NodeType::Directory) pending.emplace_back(*it, level + 1);
        }
    }
    return nullptr;
}

// Handles the file creates that step 4 did not pair with a delete. It finds the parent folder once
// per parent path, then either places the op on an existing child that has the op's id and name,
// or makes a new node and attaches it.
ExitCode UpdateTreeWorker::step6CreateFile() {
    const sentry::pTraces::scoped::Step6CreateFile trace(syncDbId());
    // The folder node of a path stays the same for the whole step: the step adds files (which never stand for
    // a folder on the way) and temporary folders (found again the same way).
    std::unordered_map<SyncPath, NodePtr, PathHash> parents;
    for (const auto &[path, op] : _fileCreateOperationsByPath) {
        if (stopAsked()) return ExitCode::Ok;
        const SyncPath parentPath = op->path().parent_path();
        // operator[] inserts a null entry for a new parent path, and the lookup below fills it
        // through the reference. On failure the step returns, so the null entry is never read.
        NodePtr &parent = parents[parentPath];
        if (!parent) {
            if (const ExitCode code = getOrCreateNodeFromExistingPath(parentPath, parent); code != ExitCode::Ok) {
                LOG_SYNCPAL_WARN(_logger, "Error in UpdateTreeWorker::getOrCreateNodeFromExistingPath");
                return code;
            }
        }
        // The name comes from the op's own path, not from the normalized map key.
        const SyncName name = op->path().filename().native();
        // A child with the op's id but a different name is not reused, and a fresh node is made
        // instead.
        if (const NodePtr child = parent->getChild(op->nodeId()); child && child->name() == name) {
            if (const ExitCode code = placeOpOnNode(child, *op, op->operationType()); code != ExitCode::Ok) return code;
            if (ParametersCache::isExtendedLogEnabled()) {
                LOGW_SYNCPAL_DEBUG(_logger, nodeLine(child) << "', parent ID: '" << parent->id().value_or("-1")
                                                            << "') updated. Operation " << op->operationType()
                                                            << " inserted in change events.");
            }
            continue;
        }
        // No database id is passed here, unlike the delete steps, which pass the one from dbIdOf.
        const NodePtr node = makeNode(std::nullopt, _side, name, op->objectType(), op->operationType(), op->nodeId(),
                                      op->createdAt(), op->lastModified(), op->size(), parent);
        if (const ExitCode code = attachNode(parent, node); code != ExitCode::Ok) return code;
        if (ParametersCache::isExtendedLogEnabled()) {
            LOGW_SYNCPAL_DEBUG(_logger, nodeLine(node)
                                                << "', parent ID: '" << parent->id().value_or("-1") << "') inserted. Operation "
                                                << op->operationType() << " inserted in change events.");
        }
    }
    return ExitCode::Ok;
}

} // namespace ZYN
