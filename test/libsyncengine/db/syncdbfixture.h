#pragma once

#include "libsyncengine/db/syncdb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace ZYN::test {

inline constexpr char syncDbTestVersion[] = "3.8.5 (build 2)";

// A second connection to a sync database file, to look at it or damage it behind SyncDb's back.
class RawSyncDb {
    public:
        explicit RawSyncDb(const SyncPath &path) { sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE, nullptr); }
        ~RawSyncDb() { sqlite3_close_v2(_db); }
        RawSyncDb(const RawSyncDb &) = delete;
        RawSyncDb &operator=(const RawSyncDb &) = delete;

        int exec(const std::string &sql) { return sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr); }

        // Column `column` of the first row, as text; absent when there is no row or the value is NULL.
        std::optional<std::string> text(const std::string &sql, int column = 0) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
            std::optional<std::string> result;
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, column) != SQLITE_NULL) {
                result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            }
            sqlite3_finalize(stmt);
            return result;
        }

        int64_t count(const std::string &where = "1") {
            return std::stoll(text("SELECT COUNT(*) FROM node WHERE " + where + ";").value_or("-1"));
        }

    private:
        sqlite3 *_db = nullptr;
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
            return insert(makeDbNode(parent, name, remoteName.empty() ? name : remoteName, localId, remoteId,
                                     NodeType::Directory));
        }

        DbNodeId insertFile(DbNodeId parent, const SyncName &name, const NodeId &localId, const NodeId &remoteId,
                            const SyncName &remoteName = SyncName(), int64_t size = 0) {
            return insert(makeDbNode(parent, name, remoteName.empty() ? name : remoteName, localId, remoteId, NodeType::File,
                                     size));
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
