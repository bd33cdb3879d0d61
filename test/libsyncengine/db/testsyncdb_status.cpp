/*
 * Tests the status and syncing flags that SyncDb keeps for each row. Writes go by database id, by
 * a path on either side, or by a side id, and are read back through the matching getter. Each
 * write must raise the revision by exactly one and each read must leave it alone. Other tests
 * cover rows that are not there, how flag writes make the read-only cache stale, and
 * setTargetNodeId, which changes the root's remote id both in memory and in the file.
 */
#include "syncdbfixture.h"

#include "libsyncengine/db/syncdbreadonlycache.h"

#include <gtest/gtest.h>

#include <string>

namespace ZYN::test {

namespace {

class SyncDbStatusTest : public SyncDbFixture {
    protected:
        void SetUp() override {
            SyncDbFixture::SetUp();
            // Every test starts from a new small tree, whose row ids are kept in tree.
            tree = insertSmallTree();
        }

        SmallTree tree;
};

// Each form pairs a setter with the getter that addresses the same row in the same way. The empty
// path on the local side addresses the root row.
TEST_F(SyncDbStatusTest, StatusRoundTripThroughEveryForm) {
    const struct {
            const char *name;
            std::function<bool(SyncFileStatus, bool &)> set;
            std::function<bool(SyncFileStatus &, bool &)> get;
    } forms[] = {
            {"database id", [&](SyncFileStatus s, bool &f) { return _syncDb->updateNodeStatus(tree.c, s, f); },
             [&](SyncFileStatus &s, bool &f) { return _syncDb->selectStatus(tree.c, s, f); }},
            {"local path",
             [&](SyncFileStatus s, bool &f) { return _syncDb->setStatus(ReplicaSide::Local, SyncPath("A/B/c.txt"), s, f); },
             [&](SyncFileStatus &s, bool &f) { return _syncDb->status(ReplicaSide::Local, SyncPath("A/B/c.txt"), s, f); }},
            {"remote path",
             [&](SyncFileStatus s, bool &f) { return _syncDb->setStatus(ReplicaSide::Remote, SyncPath("A/f-remote.txt"), s, f); },
             [&](SyncFileStatus &s, bool &f) { return _syncDb->status(ReplicaSide::Remote, SyncPath("A/f-remote.txt"), s, f); }},
            {"remote id", [&](SyncFileStatus s, bool &f) { return _syncDb->setStatus(ReplicaSide::Remote, NodeId("rD"), s, f); },
             [&](SyncFileStatus &s, bool &f) { return _syncDb->status(ReplicaSide::Remote, NodeId("rD"), s, f); }},
            {"empty path is the root",
             [&](SyncFileStatus s, bool &f) { return _syncDb->setStatus(ReplicaSide::Local, SyncPath(), s, f); },
             [&](SyncFileStatus &s, bool &f) { return _syncDb->status(ReplicaSide::Local, SyncPath(), s, f); }},
    };
    // A value cast from a plain integer is stored and read back unchanged, just like the named
    // values.
    const SyncFileStatus values[] = {SyncFileStatus::Error, SyncFileStatus::Syncing, static_cast<SyncFileStatus>(9),
                                     SyncFileStatus::Unknown};
    for (const auto &form : forms) {
        for (const SyncFileStatus value : values) {
            const uint64_t revision = _syncDb->revision();
            bool found = false;
            ASSERT_TRUE(form.set(value, found)) << form.name;
            EXPECT_TRUE(found) << form.name;
            EXPECT_EQ(_syncDb->revision(), revision + 1) << form.name;
            SyncFileStatus read = SyncFileStatus::Success;
            found = false;
            ASSERT_TRUE(form.get(read, found)) << form.name;
            EXPECT_TRUE(found) << form.name;
            EXPECT_EQ(read, value) << form.name;
            // The getter runs after the setter, so the revision must still be the one the write
            // produced.
            EXPECT_EQ(_syncDb->revision(), revision + 1) << form.name << ": reads leave the revision";
        }
    }
}

TEST_F(SyncDbStatusTest, SyncingRoundTripAndAllRows) {
    // The values alternate, so every write changes the flag. Row f is written through its local
    // path and read through its remote path, which shows that both paths reach the same row.
    for (const bool value : {true, false, true}) {
        bool found = false;
        ASSERT_TRUE(_syncDb->setSyncing(ReplicaSide::Local, SyncPath("A/f.txt"), value, found));
        EXPECT_TRUE(found);
        bool read = !value;
        ASSERT_TRUE(_syncDb->syncing(ReplicaSide::Remote, SyncPath("A/f-remote.txt"), read, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(read, value);
    }

    RawSyncDb raw(dbPath());
    for (const bool value : {true, false}) {
        const uint64_t revision = _syncDb->revision();
        // One call sets the flag on every row, the root included, and raises the revision only
        // once.
        ASSERT_TRUE(_syncDb->updateNodesSyncing(value));
        EXPECT_EQ(_syncDb->revision(), revision + 1);
        EXPECT_EQ(raw.count("syncing=" + std::to_string(value ? 1 : 0)), raw.count()) << "root row included";
    }
}

TEST_F(SyncDbStatusTest, StoredValuesReadBack) {
    const struct {
            const char *sql;
            SyncFileStatus status;
            bool syncing;
    } cases[] = {
            {"status=NULL, syncing=NULL", SyncFileStatus::Unknown, false},
            {"status=9, syncing=2", static_cast<SyncFileStatus>(9), true},
            {"status=3, syncing=0", SyncFileStatus::Conflict, false},
    };
    RawSyncDb raw(dbPath());
    for (const auto &c : cases) {
        // The raw update goes straight to the file; SyncDb reads the changed row back through
        // selectStatus and selectSyncing.
        ASSERT_EQ(raw.exec(std::string("UPDATE node SET ") + c.sql + " WHERE nodeIdLocal='lf';"), SQLITE_OK);
        SyncFileStatus status = SyncFileStatus::Success;
        bool syncing = !c.syncing;
        bool found = false;
        ASSERT_TRUE(_syncDb->selectStatus(tree.f, status, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(status, c.status) << c.sql;
        ASSERT_TRUE(_syncDb->selectSyncing(tree.f, syncing, found));
        EXPECT_EQ(syncing, c.syncing) << c.sql;
    }
}

TEST_F(SyncDbStatusTest, RowsThatAreNotThere) {
    const struct {
            const char *name;
            std::function<bool(bool &)> call;
            bool result;
            bool revisionRaised;
    } cases[] = {
            {"select status of an unknown id",
             [&](bool &f) {
                 SyncFileStatus s = SyncFileStatus::Success;
                 const bool ok = _syncDb->selectStatus(9999, s, f);
                 EXPECT_EQ(s, SyncFileStatus::Success);
                 return ok;
             },
             true, false},
            {"select syncing of an unknown id",
             [&](bool &f) {
                 bool s = true;
                 const bool ok = _syncDb->selectSyncing(9999, s, f);
                 EXPECT_TRUE(s);
                 return ok;
             },
             true, false},
            {"update status of an unknown id", [&](bool &f) { return _syncDb->updateNodeStatus(9999, SyncFileStatus::Error, f); },
             true, true},
            {"update syncing of an unknown id", [&](bool &f) { return _syncDb->updateNodeSyncing(9999, true, f); }, true, true},
            {"status of a path naming no row",
             [&](bool &f) {
                 SyncFileStatus s = SyncFileStatus::Success;
                 const bool ok = _syncDb->status(ReplicaSide::Local, SyncPath("A/nothing"), s, f);
                 EXPECT_EQ(s, SyncFileStatus::Success);
                 return ok;
             },
             true, false},
            {"set syncing of a path naming no row",
             [&](bool &f) { return _syncDb->setSyncing(ReplicaSide::Local, SyncPath("A/B/c.txt/x"), true, f); }, true, false},
            {"set status of an unknown side id",
             [&](bool &f) { return _syncDb->setStatus(ReplicaSide::Local, NodeId("nothing"), SyncFileStatus::Error, f); }, true,
             false},
            {"status by side id of the unknown side",
             [&](bool &f) {
                 SyncFileStatus s = SyncFileStatus::Success;
                 return _syncDb->status(ReplicaSide::Unknown, NodeId("lf"), s, f);
             },
             false, false},
    };
    for (const auto &c : cases) {
        const uint64_t revision = _syncDb->revision();
        // Preset true so that a miss must write false. found is checked only for the cases whose
        // call succeeds.
        bool found = true;
        EXPECT_EQ(c.call(found), c.result) << c.name;
        if (c.result) {
            EXPECT_FALSE(found) << c.name;
        }
        EXPECT_EQ(_syncDb->revision(), revision + (c.revisionRaised ? 1 : 0)) << c.name;
    }
}

TEST_F(SyncDbStatusTest, FlagWritesMakeTheCacheStale) {
    SyncDbReadOnlyCache &cache = _syncDb->cache();
    // The cache is loaded before the writes, so that the check below is about staleness caused by
    // the writes.
    ASSERT_TRUE(cache.reloadIfNeeded());
    bool found = false;
    // The status is set through c's remote id and syncing through its database id; after the
    // reload, both show up on the row found by its local id.
    ASSERT_TRUE(_syncDb->setStatus(ReplicaSide::Remote, NodeId("rc"), SyncFileStatus::Inconsistency, found));
    ASSERT_TRUE(_syncDb->updateNodeSyncing(tree.c, true, found));
    EXPECT_FALSE(cache.isCacheUpToDate());
    ASSERT_TRUE(cache.reloadIfNeeded());
    DbNode node;
    ASSERT_TRUE(cache.node(ReplicaSide::Local, "lc", node, found));
    EXPECT_EQ(node.status(), SyncFileStatus::Inconsistency);
    EXPECT_TRUE(node.syncing());
}

TEST_F(SyncDbStatusTest, TargetNodeId) {
    bool found = false;
    // The new target becomes the root row's drive id, both in memory and in the file, whatever its
    // old value.
    ASSERT_TRUE(_syncDb->setTargetNodeId("rNewTarget", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(_syncDb->rootNode().nodeIdRemote(), NodeId("rNewTarget"));
    RawSyncDb raw(dbPath());
    EXPECT_EQ(raw.text("SELECT nodeIdDrive FROM node WHERE parentNodeId IS NULL;"), "rNewTarget");

    // A remote id that another row holds cannot be stored; memory keeps it all the same.
    EXPECT_FALSE(_syncDb->setTargetNodeId("rA", found));
    EXPECT_EQ(_syncDb->rootNode().nodeIdRemote(), NodeId("rA"));
    EXPECT_EQ(raw.text("SELECT nodeIdDrive FROM node WHERE parentNodeId IS NULL;"), "rNewTarget");
}

} // namespace

} // namespace ZYN::test
