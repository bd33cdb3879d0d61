#pragma once

#include "libsyncengine/db/syncdb.h"
#include "support/rawdb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace ZYN::test {

inline constexpr char syncDbTestVersion[] = "3.8.5 (build 2)";

// A second connection to an existing sync database file, to look at it or damage it behind SyncDb's back.
class RawSyncDb : public RawDb {
    public:
        explicit RawSyncDb(const SyncPath &path) : RawDb(path, Open::ExistingOnly) {}

        // Rows of the node table that match `where`; hides the per-table count on purpose.
        int64_t count(const std::string &where = "1") {
            return std::stoll(text("SELECT COUNT(*) FROM node WHERE " + where + ";").value_or("-1"));
        }
};

// Ids of the small tree below; local ids start with "l", remote ids with "r".
//   root
//   |- A            (remote name "A")
//   |  |- B
//   |  |  '- c.txt
//   |  '- f.txt     (remote name "f-remote.txt")
//   '- D            (empty folder)
struct SmallTree {
        DbNodeId root = 0;
        DbNodeId a = 0;
        DbNodeId b = 0;
        DbNodeId c = 0;
        DbNodeId f = 0;
        DbNodeId d = 0;
};

inline DbNode makeDbNode(std::optional<DbNodeId> parent, const SyncName &nameLocal, const SyncName &nameRemote,
                         const std::optional<NodeId> &localId, const std::optional<NodeId> &remoteId,
                         NodeType type = NodeType::File, int64_t size = 0) {
    return DbNode(parent, nameLocal, nameRemote, localId, remoteId, std::nullopt, std::nullopt, std::nullopt, type, size,
                  std::nullopt, SyncFileStatus::Unknown, false);
}

// A fresh, initialised sync database in a temporary folder.
class SyncDbFixture : public ::testing::Test {
    protected:
        void SetUp() override { reopen(); }

        SyncPath dbPath() const { return _dir.path() / ".sync_test.db"; }

        // Closes the current object (if any) and opens the file again.
        void reopen(const std::string &targetNodeId = std::string()) {
            _syncDb.reset();
            _syncDb = std::make_shared<SyncDb>(dbPath().string(), syncDbTestVersion, targetNodeId);
            ASSERT_TRUE(_syncDb->init(syncDbTestVersion));
        }

        DbNodeId insert(const DbNode &node) {
            DbNodeId id = 0;
            bool constraintError = false;
            EXPECT_TRUE(_syncDb->insertNode(node, id, constraintError)) << node.nameLocal();
            return id;
        }

        DbNodeId insertDir(DbNodeId parent, const SyncName &name, const NodeId &localId, const NodeId &remoteId,
                           const SyncName &remoteName = SyncName()) {
            return insert(
                    makeDbNode(parent, name, remoteName.empty() ? name : remoteName, localId, remoteId, NodeType::Directory));
        }

        DbNodeId insertFile(DbNodeId parent, const SyncName &name, const NodeId &localId, const NodeId &remoteId,
                            const SyncName &remoteName = SyncName(), int64_t size = 0) {
            return insert(
                    makeDbNode(parent, name, remoteName.empty() ? name : remoteName, localId, remoteId, NodeType::File, size));
        }

        SmallTree insertSmallTree() {
            SmallTree tree;
            tree.root = _syncDb->rootNode().nodeId();
            tree.a = insertDir(tree.root, "A", "lA", "rA");
            tree.b = insertDir(tree.a, "B", "lB", "rB");
            tree.c = insertFile(tree.b, "c.txt", "lc", "rc", SyncName(), 3);
            tree.f = insertFile(tree.a, "f.txt", "lf", "rf", "f-remote.txt", 7);
            tree.d = insertDir(tree.root, "D", "lD", "rD");
            return tree;
        }

        TempDir _dir;
        std::shared_ptr<SyncDb> _syncDb;
};

} // namespace ZYN::test
