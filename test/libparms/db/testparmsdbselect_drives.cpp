/*
 * Tests reading drives back from the parameters database: listing all, listing by account, and
 * single look-ups by row id and by service id. Each test starts from a fixture with one user and
 * two accounts, since every drive inserted here refers to an account row. The tests pin four
 * behaviours: lists come back in row-id order and replace what the vector held, a miss leaves the
 * target record untouched, and stored integer flags read as true when non-zero.
 */
#include "testparmsdb_fixture.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/user.h"

namespace ZYN::test {
namespace {

class ParmsDbDriveSelectTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
            ASSERT_TRUE(_db->insertUser(User(1, 101, "key", "ann", "", "", nullptr, false)));
            ASSERT_TRUE(_db->insertAccount(Account(1, 501, 1, "first")));
            ASSERT_TRUE(_db->insertAccount(Account(2, 502, 1, "second")));
        }

        std::shared_ptr<ParmsDb> _db;
};

TEST_F(ParmsDbDriveSelectTest, DrivesInIdOrderWithTheirStoredFields) {
    // Inserted out of id order so the select must sort. The size 3000000000 is above the 32-bit
    // int limit of 2147483647, so this checks that the size column reads back as 64-bit.
    ASSERT_TRUE(_db->insertDrive(Drive(3, 9003, 2, "Three", 3000000000LL, "#333333", false, true)));
    ASSERT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "One", 1, "#111111", true, false)));
    ASSERT_TRUE(_db->insertDrive(Drive(2, 9002, 1, "Two", 2, "#222222", true, true)));

    // The placeholder element must be gone afterwards, because the select replaces the list rather
    // than appending to it.
    std::vector<Drive> all{Drive()};
    ASSERT_TRUE(_db->selectAllDrives(all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], Drive(1, 9001, 1, "One", 1, "#111111", true, false));
    EXPECT_EQ(all[1], Drive(2, 9002, 1, "Two", 2, "#222222", true, true));
    EXPECT_EQ(all[2], Drive(3, 9003, 2, "Three", 3000000000LL, "#333333", false, true));

    std::vector<Drive> ofFirst{Drive()};
    ASSERT_TRUE(_db->selectAllDrives(1, ofFirst));
    EXPECT_EQ(ofFirst, (std::vector<Drive>{all[0], all[1]}));

    Drive drive;
    bool found = false;
    ASSERT_TRUE(_db->selectDrive(3, drive, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(drive, all[2]);

    Drive byService;
    ASSERT_TRUE(_db->selectDriveByDriveId(9002, byService, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(byService, all[1]);
}

TEST_F(ParmsDbDriveSelectTest, EmptyListsAndMissingDrives) {
    std::vector<Drive> drives{Drive()};
    ASSERT_TRUE(_db->selectAllDrives(drives));
    EXPECT_TRUE(drives.empty());
    drives.emplace_back();
    ASSERT_TRUE(_db->selectAllDrives(2, drives));
    EXPECT_TRUE(drives.empty());

    // A fully set record, including the unstored locked flag, so the comparison shows that a miss
    // writes nothing into it.
    Drive drive(7, 7, 7, "kept", 7, "c", false, true);
    drive.setLocked(true);
    const Drive before = drive;
    // Preset to true so the test sees the call clear it.
    bool found = true;
    ASSERT_TRUE(_db->selectDrive(8, drive, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(drive, before);
    found = true;
    ASSERT_TRUE(_db->selectDriveByDriveId(8, drive, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(drive, before);
}

TEST_F(ParmsDbDriveSelectTest, FlagsAreTrueForAnyNonZeroValue) {
    CheckedRawDb raw(dbPath());
    // Written straight to the table to store values the writer never produces: NULL text and size,
    // and flags of 5 and -1.
    raw.exec("INSERT INTO drive (dbId, driveId, accountDbId, driveName, size, color, notifications, admin) "
             "VALUES (1, 9001, 1, NULL, NULL, NULL, 5, 0), (2, 9002, 1, 'x', 1, 'c', 0, -1);");

    std::vector<Drive> drives;
    ASSERT_TRUE(_db->selectAllDrives(drives));
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_TRUE(drives[0].notifications());
    EXPECT_FALSE(drives[0].admin());
    EXPECT_EQ(drives[0].name(), "");
    EXPECT_EQ(drives[0].size(), 0);
    EXPECT_FALSE(drives[1].notifications());
    EXPECT_TRUE(drives[1].admin());
}

TEST_F(ParmsDbDriveSelectTest, SingleLookUpKeepsTheUnstoredState) {
    ASSERT_TRUE(_db->insertDrive(Drive(1, 9001, 1, "One", 1, "#111111", true, false)));
    Drive drive;
    // This state lies outside the table columns, so the look-up must assign only the stored fields
    // and keep these.
    drive.setAccessDenied(true);
    drive.setUsedSize(12);
    bool found = false;
    ASSERT_TRUE(_db->selectDrive(1, drive, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(drive.name(), "One");
    EXPECT_TRUE(drive.accessDenied());
    EXPECT_EQ(drive.usedSize(), 12);
}

} // namespace
} // namespace ZYN::test
