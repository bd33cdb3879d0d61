/*
 * Tests the sync-table reads and the two per-sync flag setters. The fixture makes drives 1 and 2
 * under one account. makeSync builds a deterministic record from an id, so expected values can be
 * rebuilt anywhere. The tests pin several behaviours: lists are in id order and replace the
 * vector's contents, and path look-ups match exact text. A miss leaves the target untouched, and
 * raw values pass through. A flag write changes only its own column of its own row and persists
 * across a reopen.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"

namespace ZYN::test {
namespace {

class ParmsDbSyncSelectTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
            ASSERT_TRUE(_db->insertUser(User(1, 101, "key", "ann", "", "", nullptr, false)));
            ASSERT_TRUE(_db->insertAccount(Account(1, 501, 1, "first")));
            ASSERT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "One", 0, "", true, false)));
            ASSERT_TRUE(_db->insertDrive(Drive(2, 9002, 1, "Two", 0, "", true, false)));
        }

        static Sync makeSync(int dbId, int driveDbId) {
            const std::string n = std::to_string(dbId);
            // The bools vary with id parity and divisibility by 3, so neighbouring ids differ. For
            // id 3 they are false, true, true and true, and the timestamp is 1700000003.
            return Sync(dbId, driveDbId, SyncPath("/home/ann/Zyndro " + n), "local" + n, SyncPath("/remote/" + n), "remote" + n,
                        dbId % 2 == 0, true, VirtualFileMode::Win, dbId % 3 == 0,
                        SyncPath("/home/ann/.local/share/Zyndro/.sync_" + n + ".db"), dbId % 2 == 1, "clsid" + n, "cursor" + n,
                        1700000000 + dbId);
        }

        std::shared_ptr<ParmsDb> _db;
};

TEST_F(ParmsDbSyncSelectTest, EveryColumnRoundTripsThroughEachSelect) {
    // Non-ASCII paths, every flag set and a timestamp above the 32-bit range check that no column
    // is narrowed or re-encoded on the way back.
    const Sync stored(1, 2, SyncPath("/home/ann/Zyndro Café"), "12", SyncPath("/Common documents/Ünïcode"), "R1", true, true,
                      VirtualFileMode::Win, true, SyncPath("/home/ann/.local/share/Zyndro/.sync_1.db"), true, "{clsid}", "cursor",
                      1700000000123LL);
    ASSERT_TRUE(_db->insertSync(stored));

    Sync byId;
    bool found = false;
    ASSERT_TRUE(_db->selectSync(1, byId, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(byId, stored);

    Sync byPath;
    // The path overload looks the row up by the stored db path.
    ASSERT_TRUE(_db->selectSync(stored.dbPath(), byPath, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(byPath, stored);

    std::vector<Sync> all;
    ASSERT_TRUE(_db->selectAllSyncs(all));
    EXPECT_EQ(all, std::vector<Sync>{stored});

    std::vector<Sync> ofDrive;
    ASSERT_TRUE(_db->selectAllSyncs(2, ofDrive));
    EXPECT_EQ(ofDrive, std::vector<Sync>{stored});
}

TEST_F(ParmsDbSyncSelectTest, ListsInIdOrderReplacingWhatTheyHeld) {
    // Inserted out of id order. Ids 1 and 2 go on drive 1, and ids 3 and 4 go on drive 2.
    for (const int dbId : {3, 1, 4, 2}) ASSERT_TRUE(_db->insertSync(makeSync(dbId, dbId <= 2 ? 1 : 2)));

    // The placeholder must be gone, because the list selects replace the vector's contents.
    std::vector<Sync> all{Sync()};
    ASSERT_TRUE(_db->selectAllSyncs(all));
    EXPECT_EQ(all, (std::vector<Sync>{makeSync(1, 1), makeSync(2, 1), makeSync(3, 2), makeSync(4, 2)}));

    std::vector<Sync> ofDrive2{Sync()};
    ASSERT_TRUE(_db->selectAllSyncs(2, ofDrive2));
    EXPECT_EQ(ofDrive2, (std::vector<Sync>{makeSync(3, 2), makeSync(4, 2)}));
    for (const auto &sync : ofDrive2) EXPECT_EQ(sync.driveDbId(), 2);

    std::vector<Sync> ofUnknown{Sync()};
    ASSERT_TRUE(_db->selectAllSyncs(9, ofUnknown));
    EXPECT_TRUE(ofUnknown.empty());
}

TEST_F(ParmsDbSyncSelectTest, LookUpByPathMatchesOnlyTheExactText) {
    ASSERT_TRUE(_db->insertSync(makeSync(1, 1)));
    const SyncPath stored = makeSync(1, 1).dbPath();
    // Each path differs from the stored text only by case, a trailing slash, a ./ segment or being
    // empty. Any comparison that normalised or case-folded paths would therefore find the row.
    const std::vector<SyncPath> misses = {
            SyncPath("/home/ann/.local/share/Zyndro/.SYNC_1.db"),
            SyncPath(stored.native() + "/"),
            SyncPath("/home/ann/.local/share/Zyndro/./.sync_1.db"),
            SyncPath(),
    };
    for (const auto &path : misses) {
        // Preset to another full record so a miss can be seen to write nothing.
        Sync sync = makeSync(5, 2);
        bool found = true;
        ASSERT_TRUE(_db->selectSync(path, sync, found));
        EXPECT_FALSE(found) << path;
        EXPECT_EQ(sync, makeSync(5, 2)) << path;
    }
    Sync sync;
    bool found = true;
    ASSERT_TRUE(_db->selectSync(7, sync, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(sync, Sync());
}

TEST_F(ParmsDbSyncSelectTest, StoredValuesOutsideTheEnumerationAndNullsPassThrough) {
    CheckedRawDb raw(dbPath());
    // In this raw row, virtualFileMode 7 is outside the enumeration, paused 3 and
    // hasFullyCompleted -2 are non-zero flags, and the NULLs stand for absent values.
    raw.exec("INSERT INTO sync (dbId, driveDbId, localPath, localNodeId, targetPath, targetNodeId, paused, supportVfs, "
             "virtualFileMode, dbPath, notificationsDisabled, hasFullyCompleted, navigationPaneClsid, listingCursor, "
             "listingCursorTimestamp) VALUES (1, 1, '/l', NULL, NULL, NULL, 3, NULL, 7, '/d', NULL, -2, NULL, NULL, NULL);");
    Sync sync;
    bool found = false;
    ASSERT_TRUE(_db->selectSync(1, sync, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(toInt(sync.virtualFileMode()), 7);
    EXPECT_TRUE(sync.paused());
    EXPECT_FALSE(sync.supportVfs());
    EXPECT_TRUE(sync.hasFullyCompleted());
    EXPECT_EQ(sync.targetPath(), SyncPath());
    EXPECT_EQ(sync.listingCursor(), "");
    EXPECT_EQ(sync.listingCursorTimestamp(), 0);

    // The list select must decode the same row exactly as the single look-up did.
    std::vector<Sync> syncs;
    ASSERT_TRUE(_db->selectAllSyncs(1, syncs));
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0], sync);
}

// Member pointers pair each setter with its getter, so one loop body exercises both flags.
struct FlagCase {
        const char *name;
        bool (ParmsDb::*set)(int, bool, bool &);
        bool (Sync::*get)() const;
};

TEST_F(ParmsDbSyncSelectTest, FlagsRoundTripAndTouchNothingElse) {
    const std::vector<FlagCase> cases = {
            {"paused", &ParmsDb::setSyncPaused, &Sync::paused},
            {"hasFullyCompleted", &ParmsDb::setSyncHasFullyCompleted, &Sync::hasFullyCompleted},
    };
    ASSERT_TRUE(_db->insertSync(makeSync(1, 1)));
    ASSERT_TRUE(_db->insertSync(makeSync(2, 1)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sequence repeats and switches values in both directions. Every transition is
        // therefore written once: true to true, true to false, false to false and false to true.
        for (const bool value : {true, true, false, false, true}) {
            bool found = false;
            ASSERT_TRUE((*_db.*c.set)(1, value, found));
            EXPECT_TRUE(found) << "setting the value it already has still counts";

            Sync sync;
            ASSERT_TRUE(_db->selectSync(1, sync, found));
            ASSERT_TRUE(found);
            EXPECT_EQ((sync.*c.get)(), value);

            // Everything else of the row, and the other row, is as stored.
            Sync expected = makeSync(1, 1);
            // Both flags are copied from the read row because the earlier case leaves paused at
            // true. The second case must not count that as a change.
            expected.setPaused(sync.paused());
            expected.setHasFullyCompleted(sync.hasFullyCompleted());
            EXPECT_EQ(sync, expected);
            Sync other;
            ASSERT_TRUE(_db->selectSync(2, other, found));
            EXPECT_EQ(other, makeSync(2, 1));
        }
    }
}

TEST_F(ParmsDbSyncSelectTest, FlagOfAnUnknownSyncIsNotFound) {
    for (auto set : {&ParmsDb::setSyncPaused, &ParmsDb::setSyncHasFullyCompleted}) {
        bool found = true;
        ASSERT_TRUE((*_db.*set)(42, true, found));
        EXPECT_FALSE(found);
    }
    // Counting rows afterwards shows that the setter did not insert the missing sync.
    CheckedRawDb raw(dbPath());
    EXPECT_EQ(raw.count("sync"), 0);
}

TEST_F(ParmsDbSyncSelectTest, FlagsSurviveAReopen) {
    ASSERT_TRUE(_db->insertSync(makeSync(1, 1)));
    bool found = false;
    ASSERT_TRUE(_db->setSyncPaused(1, true, found));
    ASSERT_TRUE(_db->setSyncHasFullyCompleted(1, false, found));
    // After reopening, the flag values must come from the file.
    reopen(_db);
    Sync sync;
    ASSERT_TRUE(_db->selectSync(1, sync, found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(sync.paused());
    EXPECT_FALSE(sync.hasFullyCompleted());
}

TEST_F(ParmsDbSyncSelectTest, UpgradeLeavesStoredSyncPathsAsTheyAre) {
    ASSERT_TRUE(_db->insertSync(makeSync(1, 1)));
    // Reopening with a version string given. The stored sync, including its db path, must read
    // back unchanged, and the path replacement call must still succeed.
    reopen(_db, "3.9.0");
    Sync sync;
    bool found = false;
    ASSERT_TRUE(_db->selectSync(1, sync, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(sync, makeSync(1, 1));
    EXPECT_TRUE(_db->replaceShortDbPathsWithLongPaths());
}

} // namespace
} // namespace ZYN::test
