/*
 * Tests the SyncDb repairs that compare rows with the sync folder on disk, and the clean-ups that
 * drop or select rows. The repairs rewrite local ids after the sync folder moved, drop rows of
 * local files gone from disk, delete subtrees hanging from a null parent, and list rows whose
 * local and remote names differ. The fixtures create real files under the fixture's temporary
 * folder and take each item's id from IoHelper::getNodeId. RawSyncDb writes the damaged states and
 * reads the rows without going through SyncDb. The failing id repair and the failing local-delete
 * repair are each checked to leave every row as it was.
 */
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"
#include "syncdbfixture.h"
#include "syncsettingsdb.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "support/unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace ZYN::test {

namespace {

// Returns the file-system id of an item. A failed read fails the current test through EXPECT_TRUE
// but still returns the default NodeId.
NodeId nodeIdOf(const SyncPath &path) {
    NodeId nodeId;
    EXPECT_TRUE(IoHelper::getNodeId(path, nodeId)) << path;
    return nodeId;
}

// The small tree of the fixture, on disk below a sync folder, while the database still holds the
// local ids of another folder.
class SyncDbNodeIdRepairTest : public SyncDbFixture {
    protected:
        // The disk tree copies the small tree's local names (A, A/B, A/B/c.txt, A/f.txt, D), so
        // that every row except the root matches one item at the same path.
        void SetUp() override {
            SyncDbFixture::SetUp();
            _tree = insertSmallTree();
            std::filesystem::create_directories(syncDir() / "A/B");
            std::filesystem::create_directories(syncDir() / "D");
            std::ofstream(syncDir() / "A/B/c.txt") << "c";
            std::ofstream(syncDir() / "A/f.txt") << "f";
        }

        // The moved sync folder lives under _dir, which AnyFailureLeavesEveryRowAsItWas deletes
        // and recreates between its cases.
        SyncPath syncDir() const { return _dir.path() / "moved-sync"; }

        // Every row's local id, in row order.
        std::string localIds() {
            RawSyncDb raw(dbPath());
            return raw.text("SELECT group_concat(nodeIdLocal, ',') FROM (SELECT nodeIdLocal FROM node ORDER BY nodeId);")
                    .value_or("");
        }

        // Writes straight to the file through a raw connection, so SyncDb takes no part in the
        // change. The ASSERT_EQ inside this void helper ends only the helper on failure.
        void setLocalId(DbNodeId row, const NodeId &localId) {
            RawSyncDb raw(dbPath());
            ASSERT_EQ(raw.exec("UPDATE node SET nodeIdLocal='" + localId + "' WHERE nodeId=" + std::to_string(row) + ";"),
                      SQLITE_OK);
        }

        SmallTree _tree;
};

TEST_F(SyncDbNodeIdRepairTest, EveryRowButTheRootTakesTheIdOfItsItemOnDisk) {
    const uint64_t revisionBefore = _syncDb->revision();
    // The cache is loaded first, so the check below can see that the repair unloads it.
    ASSERT_TRUE(_syncDb->cache().reloadIfNeeded());
    ASSERT_TRUE(_syncDb->tryToFixDbNodeIdsAfterSyncDirChange(syncDir()));
    EXPECT_EQ(_syncDb->cache().cachedRevision(), 0u); // unloaded: its readers go to the database

    const std::pair<DbNodeId, SyncPath> expected[] = {
            {_tree.a, syncDir() / "A"},       {_tree.b, syncDir() / "A/B"}, {_tree.c, syncDir() / "A/B/c.txt"},
            {_tree.f, syncDir() / "A/f.txt"}, {_tree.d, syncDir() / "D"},
    };
    // Each row is reached by its database id, and its local id must now equal the id of its item
    // on disk.
    for (const auto &[row, path] : expected) {
        NodeId localId;
        bool found = false;
        ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, row, localId, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(localId, nodeIdOf(path)) << path;
    }
    NodeId rootLocalId;
    bool found = false;
    // The root row keeps local id "1" and is not matched to the sync folder itself.
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, _tree.root, rootLocalId, found));
    EXPECT_EQ(rootLocalId, "1");
    // A successful repair raises the revision.
    EXPECT_GT(_syncDb->revision(), revisionBefore);
}

TEST_F(SyncDbNodeIdRepairTest, IdsExchangedBetweenTwoItemsAreRepairedInOneGo) {
    // Each file row holds the id that the other file has now: written one row at a time, the first write
    // would meet the unique index.
    setLocalId(_tree.c, nodeIdOf(syncDir() / "A/f.txt"));
    setLocalId(_tree.f, nodeIdOf(syncDir() / "A/B/c.txt"));

    // The repair succeeds even though each file row starts with the id the other row needs, so the
    // writes never meet the unique index halfway through.
    ASSERT_TRUE(_syncDb->tryToFixDbNodeIdsAfterSyncDirChange(syncDir()));
    NodeId localId;
    bool found = false;
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, _tree.c, localId, found));
    EXPECT_EQ(localId, nodeIdOf(syncDir() / "A/B/c.txt"));
    ASSERT_TRUE(_syncDb->id(ReplicaSide::Local, _tree.f, localId, found));
    EXPECT_EQ(localId, nodeIdOf(syncDir() / "A/f.txt"));
}

TEST_F(SyncDbNodeIdRepairTest, AnyFailureLeavesEveryRowAsItWas) {
    struct Case {
            const char *name;
            std::function<void()> damage;
    };
    // In each case one or more rows no longer match an item, or two rows would share an id, so the
    // repair must fail as a whole.
    const Case cases[] = {
            {"item deleted", [this] { std::filesystem::remove(syncDir() / "A/f.txt"); }},
            {"folder renamed", [this] { std::filesystem::rename(syncDir() / "A/B", syncDir() / "A/B2"); }},
            // Both rows would get one id: the unique index refuses the second write after the first was made.
            {"two rows on one inode",
             [this] {
                 std::filesystem::remove(syncDir() / "A/f.txt");
                 std::filesystem::create_hard_link(syncDir() / "A/B/c.txt", syncDir() / "A/f.txt");
             }},
            {"ids exchanged and an item deleted",
             [this] {
                 setLocalId(_tree.c, nodeIdOf(syncDir() / "A/f.txt"));
                 setLocalId(_tree.f, nodeIdOf(syncDir() / "A/B/c.txt"));
                 std::filesystem::remove_all(syncDir() / "D");
             }},
    };
    for (const auto &c : cases) {
        // The first case uses the SetUp that gtest already ran; every later case rebuilds the
        // database and disk tree, because the end of each iteration destroys both.
        if (&c != &cases[0]) SetUp();
        c.damage();
        // Taken after the damage, because two of the cases rewrite local ids themselves.
        const std::string before = localIds();
        ASSERT_TRUE(_syncDb->cache().reloadIfNeeded());
        EXPECT_FALSE(_syncDb->tryToFixDbNodeIdsAfterSyncDirChange(syncDir())) << c.name;
        // Even a failed repair leaves the cache unloaded.
        EXPECT_EQ(_syncDb->cache().cachedRevision(), 0u) << c.name;
        EXPECT_EQ(localIds(), before) << c.name;
        // Closing SyncDb before deleting the folder lets the next SetUp create a new database file
        // in an empty folder.
        _syncDb.reset();
        std::filesystem::remove_all(_dir.path());
        std::filesystem::create_directories(_dir.path());
    }
}

TEST_F(SyncDbNodeIdRepairTest, OnlyTheRootRowIsNothingToDo) {
    // clearNodes keeps the root row alone; with nothing to match, the repair succeeds and the root
    // keeps "1".
    ASSERT_TRUE(_syncDb->clearNodes());
    EXPECT_TRUE(_syncDb->tryToFixDbNodeIdsAfterSyncDirChange(syncDir()));
    EXPECT_EQ(localIds(), "1");
}

// --- revert of local deletes ---

class SyncDbRevertTest : public SyncDbFixture {
    protected:
        // sub and kept.txt exist on disk and their rows carry their real ids. gone.txt and GoneDir
        // get rows whose items are never created. The settings row ties this database file to the
        // sync folder, and the test below shows that the repairs refuse to run without it.
        void SetUp() override {
            SyncDbFixture::SetUp();
            std::filesystem::create_directories(syncDir() / "sub");
            std::ofstream(syncDir() / "sub/kept.txt") << "k";
            const DbNodeId root = _syncDb->rootNode().nodeId();
            _sub = insertDir(root, "sub", nodeIdOf(syncDir() / "sub"), "rsub");
            _kept = insertFile(_sub, "kept.txt", nodeIdOf(syncDir() / "sub/kept.txt"), "rkept");
            _gone = insertFile(_sub, "gone.txt", "999999999991", "rgone");
            _goneDir = insertDir(root, "GoneDir", "999999999992", "rgonedir");
            _settings.setSync(dbPath(), syncDir(), VirtualFileMode::Win);
        }

        SyncPath syncDir() const { return _dir.path() / "sync"; }

        // Settings database holding the row for this sync; cases below remove the row, point it at
        // another database, or reset the settings database.
        SyncSettingsDb _settings;
        DbNodeId _sub = 0;
        DbNodeId _kept = 0;
        DbNodeId _gone = 0;
        DbNodeId _goneDir = 0;
};

TEST_F(SyncDbRevertTest, RepairsWithoutTheSettingsRowOfThisSyncChangeNothing) {
    struct Case {
            const char *name;
            std::function<void()> damage;
    };
    // Each case keeps the damage of the ones before it.
    const Case cases[] = {
            {"no row", [this] { _settings.removeSync(dbPath()); }},
            {"row of another sync database",
             [this] { _settings.setSync(_dir.path() / ".sync_other.db", syncDir(), VirtualFileMode::Win); }},
            {"no settings database", [] { ParmsDb::reset(); }},
    };
    for (const auto &c : cases) {
        c.damage();
        const int64_t rowsBefore = RawSyncDb(dbPath()).count();
        // Both repairs return false, and neither may touch a row: the total count and the row of
        // gone.txt are unchanged.
        EXPECT_FALSE(_syncDb->revertAllLocalDeletes()) << c.name;
        EXPECT_FALSE(_syncDb->reinstateEncodingOfLocalNames("3.6.4")) << c.name;
        EXPECT_EQ(RawSyncDb(dbPath()).count(), rowsBefore) << c.name;
        EXPECT_EQ(RawSyncDb(dbPath()).count("nodeId=" + std::to_string(_gone)), 1) << c.name;
    }
}

// Only the row of the missing file goes. The row of the missing folder GoneDir stays, as do the
// rows whose items are on disk.
TEST_F(SyncDbRevertTest, FileRowsMissingOnDiskGoOthersStay) {
    ASSERT_TRUE(_syncDb->revertAllLocalDeletes());
    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count("nodeId=" + std::to_string(_gone)), 0);
    EXPECT_EQ(raw.count(), 4); // root, sub, kept, GoneDir
    // Nothing happens on disk.
    EXPECT_TRUE(std::filesystem::exists(syncDir() / "sub/kept.txt"));
}

TEST_F(SyncDbRevertTest, AnIncompleteWalkRemovesNothing) {
    namespace fs = std::filesystem;
    // An empty folder with no permissions, used as the target of a link so that following the link
    // fails.
    const test::TempDir closed;
    fs::permissions(closed.path(), fs::perms::none);
    DbNodeId loopRow = 0;
    struct Case {
            const char *name;
            std::function<DbNodeId()> damage; // the row of an item on disk that the walk cannot read, or 0
    };
    // Each case keeps the damage of the ones before it.
    const Case cases[] = {
            {"sub-folder not readable",
             [this] {
                 fs::permissions(syncDir() / "sub", fs::perms::none);
                 return DbNodeId(0);
             }},
            {"link looping on itself",
             [this, &loopRow] {
                 // Permissions on sub are restored first, so this case fails only because of the
                 // link that points to itself.
                 fs::permissions(syncDir() / "sub", fs::perms::owner_all);
                 fs::create_symlink("loop", syncDir() / "loop");
                 // The link's row is inserted with the link's own id; the walk cannot read this
                 // item, so the row must survive the failed repair.
                 loopRow = insertFile(_syncDb->rootNode().nodeId(), "loop", nodeIdOf(syncDir() / "loop"), "rloop");
                 return loopRow;
             }},
            {"link into a closed folder",
             [this, &closed, &loopRow] {
                 bool found = false;
                 // The looping link and its row are removed, so this case fails only on the link
                 // into the closed folder.
                 EXPECT_TRUE(_syncDb->deleteNode(loopRow, found) && found);
                 fs::remove(syncDir() / "loop");
                 fs::create_symlink(closed.path() / "target", syncDir() / "closedLink");
                 return insertFile(_syncDb->rootNode().nodeId(), "closedLink", nodeIdOf(syncDir() / "closedLink"), "rclosed");
             }},
            {"sync folder missing",
             [this] {
                 // With the whole sync folder gone, the walk cannot start, and no row may be
                 // removed even though no item exists.
                 fs::remove_all(syncDir());
                 return DbNodeId(0);
             }},
    };
    for (const auto &c : cases) {
        const DbNodeId keptRow = c.damage();
        const int64_t rowsBefore = RawSyncDb(dbPath()).count();
        // Preset true, so the wrapped call has to write false.
        bool reverted = true;
        // The ASSERT checks only the wrapper's own result; the repair's result comes back through
        // reverted.
        ASSERT_TRUE(runWithoutAccessOverride([&] { reverted = _syncDb->revertAllLocalDeletes(); }));
        EXPECT_FALSE(reverted) << c.name;
        EXPECT_EQ(RawSyncDb(dbPath()).count(), rowsBefore) << c.name;
        if (keptRow != 0) {
            EXPECT_EQ(RawSyncDb(dbPath()).count("nodeId=" + std::to_string(keptRow)), 1) << c.name;
        }
    }
    // The closed folder gets its permissions back, so that TempDir can remove it.
    fs::permissions(closed.path(), fs::perms::owner_all);
}

// --- orphan rows ---

class SyncDbOrphanTest : public SyncDbFixture {};

TEST_F(SyncDbOrphanTest, OrphansGoWithTheirSubtreesTheRootStays) {
    // The small tree's six rows plus the raw rows: 70 has a NULL parent, 80 is below 70, and 90 is
    // below 80. Row 95 points at parent 12345, which no row has.
    const SmallTree tree = insertSmallTree();
    {
        RawSyncDb raw(dbPath());
        ASSERT_EQ(raw.exec("INSERT INTO node (nodeId, parentNodeId, nameLocal, nodeIdLocal, nodeIdDrive, type) VALUES "
                           "(70, NULL, 'o', 'l70', 'r70', 2), (80, 70, 'o', 'l80', 'r80', 2), "
                           "(90, 80, 'o', 'l90', 'r90', 1), (95, 12345, 'dangling', 'l95', 'r95', 1);"),
                  SQLITE_OK);
    }
    const uint64_t revisionBefore = _syncDb->revision();
    ASSERT_TRUE(_syncDb->deleteNodesWithNullParentNodeId());
    // One call is one write: the revision rises by exactly one.
    EXPECT_EQ(_syncDb->revision(), revisionBefore + 1);

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count("nodeId IN (70, 80, 90)"), 0);
    EXPECT_EQ(raw.count("nodeId=95"), 1); // its parent is missing, not NULL
    EXPECT_EQ(raw.count("nodeId=" + std::to_string(tree.root)), 1);
    // The six rows of the small tree, including the root, plus row 95.
    EXPECT_EQ(raw.count(), 7);
}

TEST_F(SyncDbOrphanTest, RootRowWhoseIdIsNotOneIsKept) {
    {
        // An older file whose root row was inserted after another row.
        RawSyncDb raw(dbPath());
        ASSERT_EQ(raw.exec("UPDATE node SET nodeId=5 WHERE nodeId=1;"
                           "INSERT INTO node (nodeId, parentNodeId, nameLocal, nodeIdLocal, nodeIdDrive, type) VALUES "
                           "(1, NULL, 'orphan', 'l1', 'r1', 1);"),
                  SQLITE_OK);
    }
    reopen();
    // After reopening, SyncDb takes row 5 as the root, even though row 1 also has a NULL parent.
    ASSERT_EQ(_syncDb->rootNode().nodeId(), 5);
    // The delete spares row 5, the one SyncDb holds as root, and removes row 1 as an orphan.
    ASSERT_TRUE(_syncDb->deleteNodesWithNullParentNodeId());

    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.count("nodeId=5"), 1);
    EXPECT_EQ(raw.count("nodeId=1"), 0);
}

// --- rows with differing names ---

TEST_F(SyncDbOrphanTest, RenamedNodesByStatement) {
    const DbNodeId root = _syncDb->rootNode().nodeId();
    struct Case {
            const char *name;
            SyncName nameLocal;
            SyncName nameRemote;
            bool differing;
            bool withColon;
    };
    // A row counts as renamed when its two names differ at all: in letter case, in a colon, or in
    // the byte form of one accented letter (decomposed on one side, composed on the other). With
    // onlyColon set, only rows whose remote name has a colon, here "a:b", are selected.
    const Case cases[] = {
            {"same names", "same", "same", false, false},
            {"letter case only", "Case", "case", true, false},
            {"colon remote only", "a_b", "a:b", true, true},
            {"decomposed local, composed remote", std::string("caf") + nfdE, std::string("caf") + nfcE, true, false},
    };
    int n = 0;
    // Maps each inserted row's database id to its case, so that the check below knows which rows
    // should be selected.
    std::map<DbNodeId, const Case *> rows;
    for (const auto &c : cases) {
        ++n;
        rows[insertFile(root, c.nameLocal, "l" + std::to_string(n), "r" + std::to_string(n), c.nameRemote)] = &c;
    }

    for (const bool onlyColon : {false, true}) {
        std::vector<DbNode> list{DbNode()}; // comes back emptied
        ASSERT_TRUE(_syncDb->selectAllRenamedNodes(list, onlyColon));
        std::set<DbNodeId> selected;
        for (const auto &node : list) selected.insert(node.nodeId());
        for (const auto &[row, c] : rows) {
            EXPECT_EQ(selected.contains(row), onlyColon ? c->withColon : c->differing) << c->name << " " << onlyColon;
        }
        // The root row is never selected, in either mode.
        EXPECT_FALSE(selected.contains(root));
    }

    // A selected row comes back whole, absent fields absent.
    std::vector<DbNode> list;
    // Exactly one row, the colon case, comes back in colon-only mode. It must equal what node()
    // reads for the same id.
    ASSERT_TRUE(_syncDb->selectAllRenamedNodes(list, true));
    ASSERT_EQ(list.size(), 1u);
    DbNode stored;
    bool found = false;
    ASSERT_TRUE(_syncDb->node(list.front().nodeId(), stored, found));
    EXPECT_EQ(list.front(), stored);
    EXPECT_FALSE(list.front().checksum().has_value());
}

} // namespace

} // namespace ZYN::test
