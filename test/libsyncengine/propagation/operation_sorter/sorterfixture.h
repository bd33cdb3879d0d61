#pragma once

#include "../../reconciliation/reconciliationfixture.h"

#include "libcommon/utility/commonutility.h"
#include "libsyncengine/propagation/operation_sorter/operationsorterworker.h"

#include <map>
#include <string>

namespace ZYN::test {

class SorterHost : public FakeReconciliationHost<OperationSorterHost> {
    public:
        using FakeReconciliationHost::FakeReconciliationHost;
        void setRestart(bool value) override { restart = value; }
        void setClearUpdateTrees() override { clearUpdateTrees = true; }
        bool restart = false;
        bool clearUpdateTrees = false;
};

// One replica as paths only: each path holds an item key. Operations are applied as the executor would carry them
// out, and refused where the real side would refuse them (a missing folder, an occupied name, a missing item).
class PathModel {
    public:
        void add(const SyncPath &path, const std::string &key) { _items[path] = key; }

        // Empty when the operation could be carried out, else why not.
        std::string apply(const SyncOperation &op) {
            const auto &node = op.affectedNode();
            const std::string key = keyOf(node);
            switch (op.type()) {
                case OperationType::Create:
                    return place(node->getPath(), key);
                case OperationType::Delete: {
                    const auto from = pathOf(key);
                    if (!from) return "delete of a missing item " + key;
                    std::erase_if(_items, [&](const auto &item) { return CommonUtility::isDescendantOrEqual(item.first, *from); });
                    return {};
                }
                case OperationType::Edit:
                    return pathOf(key) ? std::string() : "edit of a missing item " + key;
                case OperationType::Move: {
                    const auto from = pathOf(key);
                    if (!from) return "move of a missing item " + key;
                    const SyncPath to = op.isBreakingCycleOp() ? from->parent_path() / op.newName() : node->getPath();
                    if (CommonUtility::isDescendantOrEqual(to, *from)) return "move of " + key + " into itself";
                    std::map<SyncPath, std::string> moved;
                    std::erase_if(_items, [&](const auto &item) {
                        if (!CommonUtility::isDescendantOrEqual(item.first, *from)) return false;
                        moved[item.first == *from ? to : to / item.first.lexically_relative(*from)] = item.second;
                        return true;
                    });
                    if (const std::string refused = place(to, key); !refused.empty()) return refused;
                    _items.erase(to);
                    _items.insert(moved.begin(), moved.end());
                    return {};
                }
                case OperationType::None:
                case OperationType::MoveEdit:
                case OperationType::Rights:
                case OperationType::MoveOut:
                    return "unexpected operation";
            }
            return "unexpected operation";
        }

        // The first refusal while applying the list in order; empty when every operation went through.
        std::string applyAll(const SyncOperationList &list) {
            for (const UniqueId id : list.opSortedList()) {
                if (std::string refused = apply(*list.getOp(id)); !refused.empty()) return refused;
            }
            return {};
        }

        const std::map<SyncPath, std::string> &items() const { return _items; }

        // Known items share their database id on both sides; new ones are named by their own id.
        static std::string keyOf(const NodePtr &node) {
            return node->idb() ? "db" + std::to_string(*node->idb()) : node->id().value_or("?");
        }

    private:
        std::optional<SyncPath> pathOf(const std::string &key) const {
            for (const auto &[path, itemKey] : _items) {
                if (itemKey == key) return path;
            }
            return std::nullopt;
        }

        std::string place(const SyncPath &path, const std::string &key) {
            if (path.has_parent_path() && !_items.contains(path.parent_path())) return "no folder for " + path.string();
            if (_items.contains(path)) return "occupied: " + path.string();
            _items[path] = key;
            return {};
        }

        std::map<SyncPath, std::string> _items;
};

// Update trees over a real sync database, operations made by hand in a chosen order, the real sorter, and a path
// model of each side to apply the sorted list to.
class SorterFixture : public ReconciliationFixture {
    protected:
        // An operation for a change seen on the affected node's side, carried out on the other side.
        SyncOpPtr addOp(OperationType type, const NodePtr &affected) {
            auto op = std::make_shared<SyncOperation>();
            op->setType(type);
            op->setAffectedNode(affected);
            const ReplicaSide other = affected->side() == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
            op->setTargetSide(other);
            if (affected->idb()) op->setCorrespondingNode(findByIdb(tree(other)->rootNode(), *affected->idb()));
            EXPECT_TRUE(_ops->pushOp(op));
            return op;
        }

        void sort() {
            EXPECT_TRUE(_syncDb->cache().reloadIfNeeded());
            OperationSorterWorker worker(_host, "Operation Sorter", "OPSO", _localTree, _remoteTree, _syncDb, _ops);
            worker.start();
            worker.waitForExit();
            EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
        }

        // The model of `side` as the database records it: every known item at its place before the changes.
        PathModel modelOf(ReplicaSide side) {
            PathModel model;
            addItems(model, tree(side)->rootNode(), SyncPath(), true);
            return model;
        }

        // Paths of the tree of `side` after its changes: where the other side must end.
        static std::map<SyncPath, std::string> targetOf(const NodePtr &root) {
            PathModel model;
            addItems(model, root, SyncPath(), false);
            return model.items();
        }

        std::vector<UniqueId> order() const { return {_ops->opSortedList().begin(), _ops->opSortedList().end()}; }

        std::shared_ptr<SorterHost> _host = std::make_shared<SorterHost>(SyncPath("/nonexistent"));
        std::shared_ptr<SyncOperationList> _ops = std::make_shared<SyncOperationList>();

    private:
        static NodePtr findByIdb(const NodePtr &node, DbNodeId idb) {
            if (node->idb() == idb) return node;
            for (const auto &[id, child] : node->children()) {
                if (auto found = findByIdb(child, idb)) return found;
            }
            return nullptr;
        }

        // Before the changes: moved items at their origin, created ones left out. After: deleted ones left out.
        static void addItems(PathModel &model, const NodePtr &node, const SyncPath &path, bool before) {
            for (const auto &[id, child] : node->children()) {
                if (before && child->hasChangeEvent(OperationType::Create)) continue;
                if (!before && child->hasChangeEvent(OperationType::Delete)) continue;
                const bool moved = before && child->hasChangeEvent(OperationType::Move);
                const SyncPath childPath = moved ? child->moveOriginInfos().path() : path / child->name();
                model.add(childPath, PathModel::keyOf(child));
                addItems(model, child, childPath, before);
            }
        }
};

} // namespace ZYN::test
