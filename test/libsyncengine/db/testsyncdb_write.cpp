/*
 * Exercises SyncDb's node writes (insert, update, rename, delete and clear) on the small tree that
 * SyncDbFixture inserts. Each write is checked through SyncDb's own look-ups and through a second
 * raw connection on the same file. The revision counter works as a write counter: writes that
 * reach the node table raise it by one, and reads leave it alone. Two further tests cover writes
 * whose values fail to bind, using a length limit on every connection, and WriteBatch, which
 * groups writes into one transaction and makes other threads' writes wait until it ends.
 */
#include "support/unicode.h"
#include "syncdbfixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace ZYN::test {

namespace {

class SyncDbWriteTest : public SyncDbFixture {};

TEST_F(SyncDbWriteTest, InsertNodeCases) {
    const SmallTree tree = insertSmallTree();
    struct Case {
            const char *name;
            DbNode node;
            bool inserted;
            bool constraintError;
            bool revisionRaised;
    };
    // A row refused by a unique index or by the parent key still counts as a write and raises the
    // revision. A missing parent, an empty local id or an absent remote id is turned away before
    // any write.
    const Case cases[] = {
            {"new child", makeDbNode(tree.d, "n", "n", "lnew", "rnew"), true, false, true},
            {"duplicate local id", makeDbNode(tree.d, "x", "x", "lA", "rother"), false, true, true},
            {"duplicate remote id", makeDbNode(tree.d, "x", "x", "lother", "rA"), false, true, true},
            {"parent that names no row", makeDbNode(DbNodeId(9999), "x", "x", "l9", "r9"), false, true, true},
            {"no parent", makeDbNode(std::nullopt, "x", "x", "l8", "r8"), false, false, false},
            {"empty local id", makeDbNode(tree.d, "x", "x", NodeId(), "r7"), false, false, false},
            {"absent remote id", makeDbNode(tree.d, "x", "x", "l6", std::nullopt), false, false, false},
            {"same name as a sibling", makeDbNode(tree.a, "B", "B", "lB2", "rB2"), true, false, true},
    };
    for (const auto &c : cases) {
        // A new raw connection in each case counts the rows as stored, apart from SyncDb.
        RawSyncDb raw(dbPath());
        const int64_t rowsBefore = raw.count();
        const uint64_t revisionBefore = _syncDb->revision();
        // -5 is not a valid id, so a value that insertNode never set would show up in the
        // read-back below.
        DbNodeId id = -5;
        bool constraintError = false;
        EXPECT_EQ(_syncDb->insertNode(c.node, id, constraintError), c.inserted) << c.name;
        EXPECT_EQ(constraintError, c.constraintError) << c.name;
        EXPECT_EQ(_syncDb->revision(), revisionBefore + (c.revisionRaised ? 1 : 0)) << c.name;
        EXPECT_EQ(raw.count(), rowsBefore + (c.inserted ? 1 : 0)) << c.name;
        if (c.inserted) {
            DbNode stored;
            bool found = false;
            // Reading the new row back by the returned id proves that the id names it.
            ASSERT_TRUE(_syncDb->node(id, stored, found)) << c.name;
            EXPECT_TRUE(found) << c.name;
            EXPECT_EQ(stored.nodeIdLocal(), c.node.nodeIdLocal()) << c.name;
        }
    }
}

TEST_F(SyncDbWriteTest, RootRowIsNeverDeleted) {
    const SmallTree tree = insertSmallTree();
    bool found = true;
    // A direct delete of the root is refused, and the tree keeps all 6 rows.
    EXPECT_FALSE(_syncDb->deleteNode(tree.root, found));
    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count(), 6);

    // clearNodes empties the table except for the root, whose local id is "1".
    ASSERT_TRUE(_syncDb->clearNodes());
    EXPECT_EQ(raw.count(), 1);
    EXPECT_EQ(raw.text("SELECT nodeIdLocal FROM node;"), "1");

    // A second clear on a table holding only the root row keeps it.
    ASSERT_TRUE(_syncDb->clearNodes());
    EXPECT_EQ(raw.count(), 1);
}

TEST_F(SyncDbWriteTest, FolderDeleteTakesItsSubtree) {
    const SmallTree tree = insertSmallTree();
    bool found = false;
    // Deleting folder A removes its whole subtree, here b, c and f, while the root and D stay.
    ASSERT_TRUE(_syncDb->deleteNode(tree.a, found));
    EXPECT_TRUE(found);

    for (const DbNodeId gone : {tree.a, tree.b, tree.c, tree.f}) {
        DbNode node;
        ASSERT_TRUE(_syncDb->node(gone, node, found));
        EXPECT_FALSE(found) << gone;
    }
    for (const DbNodeId kept : {tree.root, tree.d}) {
        DbNode node;
        ASSERT_TRUE(_syncDb->node(kept, node, found));
        EXPECT_TRUE(found) << kept;
    }

    // A missing id is no failure.
    ASSERT_TRUE(_syncDb->deleteNode(tree.a, found));
    EXPECT_FALSE(found);
}

TEST_F(SyncDbWriteTest, RemoteNamesStoredComposedLocalNamesVerbatim) {
    const SmallTree tree = insertSmallTree();
    const SyncName nfdName = std::string("caf") + nfdE;
    const SyncName nfcName = std::string("caf") + nfcE;
    const DbNodeId id = insertFile(tree.d, nfdName, "lcafe", "rcafe", nfdName);

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.text("SELECT nameLocal FROM node WHERE nodeId=" + std::to_string(id) + ";"), nfdName);
    EXPECT_EQ(raw.text("SELECT nameDrive FROM node WHERE nodeId=" + std::to_string(id) + ";"), nfcName);

    DbNodeId found = 0;
    bool isFound = false;
    // Remote look-ups match only the composed form of the name, while local look-ups match the
    // name as stored.
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Remote, SyncPath("D") / nfcName, found, isFound));
    EXPECT_TRUE(isFound);
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Remote, SyncPath("D") / nfdName, found, isFound));
    EXPECT_FALSE(isFound);
    ASSERT_TRUE(_syncDb->dbId(ReplicaSide::Local, SyncPath("D") / nfdName, found, isFound));
    EXPECT_TRUE(isFound);

    // The same through both updates.
    DbNode node;
    ASSERT_TRUE(_syncDb->node(id, node, isFound));
    node.setNameRemote(std::string("x") + nfdE);
    node.setNameLocal(std::string("x") + nfdE);
    // updateNode composes the remote name again and keeps the local name as given, and
    // updateNodeLocalName does the same for the local name.
    ASSERT_TRUE(_syncDb->updateNode(node, isFound));
    EXPECT_TRUE(isFound);
    ASSERT_TRUE(_syncDb->node(id, node, isFound));
    EXPECT_EQ(node.nameRemote(), std::string("x") + nfcE);
    EXPECT_EQ(node.nameLocal(), std::string("x") + nfdE);

    ASSERT_TRUE(_syncDb->updateNodeLocalName(id, std::string("y") + nfdE, isFound));
    EXPECT_TRUE(isFound);
    ASSERT_TRUE(_syncDb->node(id, node, isFound));
    EXPECT_EQ(node.nameLocal(), std::string("y") + nfdE);
}

// After a move with renames and new ids, every way of asking gives the new state and none the old.
TEST_F(SyncDbWriteTest, UpdateIsVisibleThroughEveryLookUp) {
    const SmallTree tree = insertSmallTree();
    DbNode f;
    bool found = false;
    ASSERT_TRUE(_syncDb->node(tree.f, f, found));
    // f moves from A to D with new names and new ids on both sides, so old and new values can be
    // told apart in every look-up.
    f.setParentNodeId(tree.d);
    f.setNameLocal("g.txt");
    f.setNameRemote("g-remote.txt");
    f.setNodeIdLocal(NodeId("lg"));
    f.setNodeIdRemote(NodeId("rg"));
    f.setSize(42);
    f.setChecksum(std::string("sum"));
    f.setLastModifiedLocal(100);
    f.setLastModifiedRemote(200);
    f.setCreated(50);
    f.setStatus(SyncFileStatus::Success);
    const uint64_t revisionBefore = _syncDb->revision();
    ASSERT_TRUE(_syncDb->updateNode(f, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(_syncDb->revision(), revisionBefore + 1);

    // Each look-up for one side is asked with the new id or path and, where that applies, with the
    // old one, which must no longer match.
    for (const ReplicaSide side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        const NodeId newId = side == ReplicaSide::Local ? "lg" : "rg";
        const NodeId oldId = side == ReplicaSide::Local ? "lf" : "rf";
        const SyncPath newPath = side == ReplicaSide::Local ? "D/g.txt" : "D/g-remote.txt";
        const SyncPath oldPath = side == ReplicaSide::Local ? "A/f.txt" : "A/f-remote.txt";

        DbNode byId;
        ASSERT_TRUE(_syncDb->node(side, newId, byId, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(byId, f);
        ASSERT_TRUE(_syncDb->node(side, oldId, byId, found));
        EXPECT_FALSE(found);

        DbNodeId dbNodeId = 0;
        ASSERT_TRUE(_syncDb->dbId(side, newId, dbNodeId, found));
        EXPECT_EQ(dbNodeId, tree.f);
        ASSERT_TRUE(_syncDb->dbId(side, newPath, dbNodeId, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(dbNodeId, tree.f);
        ASSERT_TRUE(_syncDb->dbId(side, oldPath, dbNodeId, found));
        EXPECT_FALSE(found);

        std::optional<NodeId> idByPath;
        ASSERT_TRUE(_syncDb->id(side, newPath, idByPath, found));
        EXPECT_EQ(idByPath, newId);
        NodeId idByDbId;
        ASSERT_TRUE(_syncDb->id(side, tree.f, idByDbId, found));
        EXPECT_EQ(idByDbId, newId);

        SyncPath path;
        ASSERT_TRUE(_syncDb->path(side, newId, path, found));
        EXPECT_EQ(path, newPath);

        NodeId parentId;
        ASSERT_TRUE(_syncDb->parent(side, newId, parentId, found));
        // The parent is reported by its id on the side asked, lD or rD.
        EXPECT_EQ(parentId, side == ReplicaSide::Local ? "lD" : "rD");

        int64_t size = 0;
        ASSERT_TRUE(_syncDb->size(side, newId, size, found));
        EXPECT_EQ(size, 42);
        std::optional<std::string> checksum;
        ASSERT_TRUE(_syncDb->checksum(side, newId, checksum, found));
        EXPECT_EQ(checksum, "sum");
        std::optional<SyncTime> time;
        ASSERT_TRUE(_syncDb->lastModified(side, newId, time, found));
        EXPECT_EQ(time, side == ReplicaSide::Local ? 100 : 200);
        SyncName name;
        ASSERT_TRUE(_syncDb->name(side, newId, name, found));
        EXPECT_EQ(name, newPath.filename().string());
    }

    SyncPath localPath;
    SyncPath remotePath;
    // This overload returns the local and remote paths in one call.
    ASSERT_TRUE(_syncDb->path(tree.f, localPath, remotePath, found));
    EXPECT_EQ(localPath, SyncPath("D/g.txt"));
    EXPECT_EQ(remotePath, SyncPath("D/g-remote.txt"));

    NodeId corresponding;
    ASSERT_TRUE(_syncDb->correspondingNodeId(ReplicaSide::Local, "lg", corresponding, found));
    EXPECT_EQ(corresponding, "rg");

    std::unordered_set<DbNode, DbNode::HashFunction> all;
    uint64_t revision = 0;
    found = false;
    // The revision that dbNodes reports must equal the current one, since nothing was written in
    // between.
    ASSERT_TRUE(_syncDb->dbNodes(all, revision, found));
    EXPECT_EQ(revision, _syncDb->revision());
    EXPECT_EQ(all.count(f), 1u);

    std::unordered_set<NodeIds, NodeIds::HashFunction> ids;
    ASSERT_TRUE(_syncDb->ids(ids, found));
    // The id triple must appear only with the new ids.
    EXPECT_EQ(ids.count(NodeIds{tree.f, "lg", "rg"}), 1u);
    EXPECT_EQ(ids.count(NodeIds{tree.f, "lf", "rf"}), 0u);
}

TEST_F(SyncDbWriteTest, UpdatesRefusedOrMissingRows) {
    const SmallTree tree = insertSmallTree();
    bool found = true;

    DbNode missing = makeDbNode(tree.root, "m", "m", "lm", "rm");
    // 4242 names no row, so updateNode succeeds and reports found as false.
    missing.setNodeId(4242);
    ASSERT_TRUE(_syncDb->updateNode(missing, found));
    EXPECT_FALSE(found);

    // Taking another row's local id breaks the unique index: nothing changes.
    DbNode f;
    ASSERT_TRUE(_syncDb->node(tree.f, f, found));
    DbNode clash = f;
    clash.setNodeIdLocal(NodeId("lA"));
    found = true;
    EXPECT_FALSE(_syncDb->updateNode(clash, found));
    DbNode stored;
    ASSERT_TRUE(_syncDb->node(tree.f, stored, found));
    // Comparing with the copy read before shows that the refused update left every column as it
    // was.
    EXPECT_EQ(stored, f);

    // Unchanged values still count as the row changed.
    ASSERT_TRUE(_syncDb->updateNode(f, found));
    EXPECT_TRUE(found);

    ASSERT_TRUE(_syncDb->updateNodeLocalName(4242, "x", found));
    EXPECT_FALSE(found);
}

TEST_F(SyncDbWriteTest, EveryWriteRaisesTheRevisionAndLookUpsDoNot) {
    const SmallTree tree = insertSmallTree();
    uint64_t revision = _syncDb->revision();
    bool found = false;

    DbNode node;
    ASSERT_TRUE(_syncDb->node(tree.c, node, found));
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, "lc", node, found));
    SyncPath path;
    ASSERT_TRUE(_syncDb->path(ReplicaSide::Remote, "rc", path, found));
    // The reads by db id, by local id and by remote path leave the revision unchanged.
    EXPECT_EQ(_syncDb->revision(), revision);

    ASSERT_TRUE(_syncDb->updateNode(node, found));
    EXPECT_EQ(_syncDb->revision(), ++revision);
    ASSERT_TRUE(_syncDb->updateNodeLocalName(tree.c, "c2.txt", found));
    EXPECT_EQ(_syncDb->revision(), ++revision);
    ASSERT_TRUE(_syncDb->deleteNode(4242, found)); // missing row, still a write
    EXPECT_EQ(_syncDb->revision(), ++revision);
    ASSERT_TRUE(_syncDb->deleteNode(tree.c, found));
    EXPECT_EQ(_syncDb->revision(), ++revision);
    // Five writes make five steps, each raising the counter by one whatever it changed.
    ASSERT_TRUE(_syncDb->clearNodes());
    EXPECT_EQ(_syncDb->revision(), ++revision);
}

// Every connection opened while an object lives takes strings of at most `limit` bytes: a longer value
// then fails to bind (SQLITE_TOOBIG), the way a bind fails for real.
class ShortValueLimit {
    public:
        static constexpr int limit = 500;
        // sqlite3_auto_extension runs lowerLimit on each connection opened after this point, not
        // on ones already open. The cast matches sqlite's void(*)(void) parameter.
        ShortValueLimit() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&lowerLimit)); }
        // Cancelling in the destructor keeps the limit away from connections that later tests
        // open.
        ~ShortValueLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&lowerLimit)); }
        // Copying is deleted, so each registration has exactly one matching cancel.
        ShortValueLimit(const ShortValueLimit &) = delete;
        ShortValueLimit &operator=(const ShortValueLimit &) = delete;

    private:
        static int lowerLimit(sqlite3 *db, const char **, const void *) {
            // This caps the size of strings and blobs at 500 bytes on this connection.
            sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
            return SQLITE_OK;
        }
};

class SyncDbFailedBindTest : public SyncDbFixture {};

// A value that does not bind must never be written as NULL in its place: the write fails and the rows stay.
TEST_F(SyncDbFailedBindTest, AWriteWhoseValueDoesNotBindChangesNothing) {
    const SmallTree tree = insertSmallTree();
    ASSERT_TRUE(_syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"kept1", "kept2"}));
    const ShortValueLimit shortValues;
    // The fixture's connection was opened before the limit, so it is reopened to take it up. The
    // tree and the list were written before the limit.
    reopen();
    // 501 bytes, one over the limit.
    const std::string tooLong(ShortValueLimit::limit + 1, 'x');

    struct Case {
            const char *name;
            std::function<bool()> write;
    };
    // There is one write for each kind of bound value: a node insert, a node update that also
    // changes the size, and a list replacement whose first id binds without trouble.
    const Case cases[] = {
            {"insert with an unbindable checksum",
             [&] {
                 DbNode node = makeDbNode(tree.d, "new.txt", "new.txt", "lnew", "rnew");
                 node.setChecksum(tooLong);
                 DbNodeId id = 0;
                 bool constraintError = false;
                 return _syncDb->insertNode(node, id, constraintError);
             }},
            {"update with an unbindable checksum",
             [&] {
                 DbNode node;
                 bool found = false;
                 EXPECT_TRUE(_syncDb->node(tree.f, node, found));
                 node.setSize(12345);
                 node.setChecksum(tooLong);
                 return _syncDb->updateNode(node, found);
             }},
            {"sync-node list with an unbindable id",
             [&] {
                 return _syncDb->updateAllSyncNodes(SyncNodeType::BlackList, {"new1", tooLong});
             }},
    };
    for (const auto &c : cases) {
        // The raw connection is also opened under the limit, so its reads are held to 500 bytes
        // too.
        RawSyncDb raw(dbPath());
        const auto dump = [&raw] {
            // IFNULL spells out NULLs, so a value replaced by NULL would change the dump. The size
            // column shows whether the update's other change was kept.
            return raw.text("SELECT group_concat(nodeId || ':' || IFNULL(checksum, '-') || ':' || size, ',') FROM "
                            "(SELECT * FROM node ORDER BY nodeId);")
                           .value_or("") +
                   "|" +
                   raw.text("SELECT group_concat(IFNULL(nodeId, 'NULL'), ',') FROM (SELECT * FROM sync_node ORDER BY nodeId);")
                           .value_or("");
        };
        const std::string before = dump();
        // If the node dump were over the limit, its read would give no value, the dump would start
        // with "|", and the comparison would check nothing.
        ASSERT_FALSE(before.starts_with("|")) << "the dump itself must stay under the limit";
        EXPECT_FALSE(c.write()) << c.name;
        EXPECT_EQ(dump(), before) << c.name;
    }
    NodeSet blackList;
    // The list from the third case also reads back unchanged through SyncDb.
    ASSERT_TRUE(_syncDb->selectAllSyncNodes(SyncNodeType::BlackList, blackList));
    EXPECT_EQ(blackList, (NodeSet{"kept1", "kept2"}));
}

// The writes of a batch are committed together, or not at all when the batch ends without a commit. Another thread's
// write waits for the end of the batch: it must neither join the batch nor be rolled back with it.
TEST_F(SyncDbWriteTest, AWriteBatchCommitsAllOrNothingAndKeepsOtherThreadsOut) {
    using namespace std::chrono_literals;
    const DbNodeId root = _syncDb->rootNode().nodeId();
    {
        // The inserts between begin and commit belong to one transaction.
        SyncDb::WriteBatch batch(*_syncDb);
        ASSERT_TRUE(batch.begin());
        insertFile(root, "a.txt", "la", "ra");
        insertFile(root, "b.txt", "lb", "rb");
        ASSERT_TRUE(batch.commit());
    }
    RawSyncDb raw(dbPath());
    // The second connection sees both committed rows.
    EXPECT_EQ(raw.count("nameLocal IN ('a.txt', 'b.txt')"), 2);

    std::future<bool> other;
    {
        SyncDb::WriteBatch batch(*_syncDb);
        ASSERT_TRUE(batch.begin());
        insertFile(root, "c.txt", "lc", "rc");
        // The other thread's insert must wait until the batch ends. Running inside the batch would
        // roll it back along with c.txt.
        other = std::async(std::launch::async,
                           [this, root] { return _syncDb->insertNode(makeDbNode(root, "d.txt", "d.txt", "ld", "rd")); });
        // No result within 300 ms is taken to mean blocked; a write that did not wait would finish
        // well within that time.
        EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout) << "the other write waits for the batch";
    } // not committed: rolled back here
    // get waits for the other insert, which goes ahead once the batch has rolled back.
    EXPECT_TRUE(other.get());
    EXPECT_EQ(raw.count("nameLocal = 'c.txt'"), 0) << "an uncommitted batch leaves nothing";
    EXPECT_EQ(raw.count("nameLocal = 'd.txt'"), 1) << "the other thread's write is not rolled back with the batch";
}

} // namespace

} // namespace ZYN::test
