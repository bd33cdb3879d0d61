/*
 * Tests the job that acts on a folder once its remote id is put on the selective-sync blacklist.
 * The fixture first records a tree in the sync database. It then changes the disk so that sel
 * holds items the database knows unchanged, items it knows with other content, and items it never
 * had at that path. Each test runs BlacklistPropagator synchronously on the SyncPal from
 * SyncPalWithErrorsTest. It then checks the disk, the database rows through rowOf, and the errors
 * the fixture collected. Rescued items are looked for under FileRescuer::rescueFolderName at the
 * sync root.
 */
#include "../../syncpal/syncpalfixture.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/update_detection/blacklist_changes_propagator/blacklistpropagator.h"
#include "support/files.h"

#include <set>

namespace ZYN::test {
namespace {

// A synced folder "sel" (remote id r-sel) holding an untouched file, an edited one, a new one, a new folder and a
// file moved in from elsewhere since the last sync.
class BlacklistPropagatorTest : public SyncPalWithErrorsTest {
    protected:
        // Rows are inserted while the disk still matches them, and the disk is only changed
        // afterwards, so the database holds the state before the edits.
        void SetUp() override {
            SyncPalWithErrorsTest::SetUp();
            std::filesystem::create_directories(localPath() / "sel" / "sub");
            std::filesystem::create_directory(localPath() / "elsewhere");
            ASSERT_TRUE(writeFile(localPath() / "sel" / "sub" / "synced.txt", "as on the drive"));
            ASSERT_TRUE(writeFile(localPath() / "sel" / "edited.txt", "before"));
            ASSERT_TRUE(writeFile(localPath() / "elsewhere" / "moved.txt", "moved in"));
            // Parents are inserted before their children because each child row needs its parent's
            // DbNodeId.
            const DbNodeId sel = insertRow("sel", "r-sel");
            const DbNodeId sub = insertRow("sel/sub", "r-sub", sel);
            insertRow("sel/sub/synced.txt", "r-synced", sub);
            insertRow("sel/edited.txt", "r-edited", sel);
            insertRow("elsewhere", "r-elsewhere");
            // moved.txt is recorded under elsewhere, so after the rename below, sel holds a file
            // the database has at another path.
            insertRow("elsewhere/moved.txt", "r-moved", *rowOf("elsewhere"));

            // New, longer content after the row exists makes edited.txt differ from what was
            // recorded.
            ASSERT_TRUE(writeFile(localPath() / "sel" / "edited.txt", "after, and longer"));
            ASSERT_TRUE(writeFile(localPath() / "sel" / "new.txt", "new"));
            std::filesystem::create_directory(localPath() / "sel" / "newdir");
            ASSERT_TRUE(writeFile(localPath() / "sel" / "newdir" / "inner.txt", "inner"));
            std::filesystem::rename(localPath() / "elsewhere" / "moved.txt", localPath() / "sel" / "moved.txt");
            // Only r-sel is blacklisted; elsewhere and its rows are outside the folder and must be
            // left alone.
            ASSERT_EQ(_syncPal->setSyncIdSet(SyncNodeType::BlackList, NodeSet{"r-sel"}), ExitCode::Ok);
        }
        // A failed query is reported through EXPECT_TRUE; the row counts as present only when
        // found was set.
        std::optional<DbNodeId> rowOf(const SyncPath &relativePath) {
            DbNodeId dbId = 0;
            bool found = false;
            EXPECT_TRUE(_syncPal->syncDb()->dbId(ReplicaSide::Local, relativePath, dbId, found));
            return found ? std::optional<DbNodeId>(dbId) : std::nullopt;
        }
        // Rescued items are expected directly under the rescue folder by their bare name, not by
        // their path below sel.
        SyncPath rescued(const std::string &name) const { return localPath() / FileRescuer::rescueFolderName / name; }
};

// After the run, sel and its rows are gone. edited, new, newdir with its content, and moved sit in
// the rescue folder. synced.txt and sub, which match the database, are deleted rather than
// rescued.
TEST_F(BlacklistPropagatorTest, OnlyWhatTheDriveHoldsIsRemovedTheRestIsMovedAsideAndReported) {
    const auto job = std::make_shared<BlacklistPropagator>(_syncPal);
    ASSERT_EQ(job->runSynchronously().code(), ExitCode::Ok);

    EXPECT_FALSE(std::filesystem::exists(localPath() / "sel"));
    EXPECT_FALSE(rowOf("sel"));
    EXPECT_EQ(readFile(rescued("edited.txt")), "after, and longer");
    EXPECT_EQ(readFile(rescued("new.txt")), "new");
    EXPECT_EQ(readFile(rescued("newdir") / "inner.txt"), "inner");
    EXPECT_EQ(readFile(rescued("moved.txt")), "moved in");
    EXPECT_FALSE(std::filesystem::exists(rescued("synced.txt")));
    EXPECT_FALSE(std::filesystem::exists(rescued("sub")));
    // Every reported error must be a FileRescued one whose destination starts at the rescue
    // folder. The set of source paths shows newdir is reported as a whole, with no separate entry
    // for inner.txt.
    std::set<SyncPath> reported;
    for (const Error &error : errors()) {
        EXPECT_EQ(error.cancelType(), CancelType::FileRescued);
        EXPECT_EQ(error.exitCause(), ExitCause::FileRescued);
        EXPECT_EQ(*error.destinationPath().begin(), FileRescuer::rescueFolderName) << error.destinationPath();
        reported.insert(error.path());
    }
    EXPECT_EQ(reported, (std::set<SyncPath>{"sel/edited.txt", "sel/new.txt", "sel/newdir", "sel/moved.txt"}));
    EXPECT_TRUE(rowOf("elsewhere")) << "rows outside the folder stay";
}

// Nothing falls back to a delete: when the unsynced items cannot be moved aside, the folder stays whole.
TEST_F(BlacklistPropagatorTest, WhenItemsCannotBeMovedAsideTheFolderStays) {
    // A plain file holding the rescue folder's name makes rescuing impossible. The run still
    // returns Ok, but sel keeps every file, synced or not, and keeps its row.
    ASSERT_TRUE(writeFile(localPath() / FileRescuer::rescueFolderName, "a file where the rescue folder goes"));

    const auto job = std::make_shared<BlacklistPropagator>(_syncPal);
    ASSERT_EQ(job->runSynchronously().code(), ExitCode::Ok);

    EXPECT_EQ(readFile(localPath() / "sel" / "new.txt"), "new");
    EXPECT_EQ(readFile(localPath() / "sel" / "edited.txt"), "after, and longer");
    EXPECT_EQ(readFile(localPath() / "sel" / "sub" / "synced.txt"), "as on the drive");
    EXPECT_TRUE(rowOf("sel"));
}

// With sel already gone from disk there is nothing to rescue: the rows of sel and of what was
// below it are dropped, and no error is raised.
TEST_F(BlacklistPropagatorTest, AFolderGoneFromTheDiskLosesOnlyItsRows) {
    std::filesystem::remove_all(localPath() / "sel");
    const auto job = std::make_shared<BlacklistPropagator>(_syncPal);
    ASSERT_EQ(job->runSynchronously().code(), ExitCode::Ok);
    EXPECT_FALSE(rowOf("sel"));
    EXPECT_FALSE(rowOf("sel/sub"));
    EXPECT_TRUE(errors().empty());
}

} // namespace
} // namespace ZYN::test
