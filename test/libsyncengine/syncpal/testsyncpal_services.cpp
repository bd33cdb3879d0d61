// The look-ups a SyncPal answers for the client and the extensions, its handling of refused items, and the
// placeholders it wipes from the folder of a new sync.
#include "syncpalfixture.h"

#include "support/files.h"
#include "support/withoutaccessoverride.h"

#include <sys/xattr.h>

namespace ZYN::test {
namespace {

TEST_F(SyncPalWithErrorsTest, ItemLookUpsAnswerFromTheSyncDatabase) {
    std::filesystem::create_directory(localPath() / "d");
    ASSERT_TRUE(writeFile(localPath() / "d" / "f.txt"));
    // insertRow returns the folder's row id, which the file's row takes as its parent so that
    // d/f.txt resolves through d.
    const DbNodeId folder = insertRow("d", "r-d");
    insertRow("d/f.txt", "r-f", folder);
    NodeId localId;
    // The disk id of the file, used for the look-up of a path by local id.
    ASSERT_TRUE(IoHelper::getNodeId(localPath() / "d" / "f.txt", localId));

    NodeId remoteId;
    EXPECT_EQ(_syncPal->fileRemoteIdFromLocalPath("d/f.txt", remoteId), ExitCode::Ok);
    EXPECT_EQ(remoteId, "r-f");
    // A path without a row is a DataError, as is an unknown remote id below.
    EXPECT_EQ(_syncPal->fileRemoteIdFromLocalPath("d/none.txt", remoteId), ExitCode::DataError);

    SyncPath path;
    EXPECT_EQ(_syncPal->path(ReplicaSide::Local, localId, path), ExitCode::Ok);
    EXPECT_EQ(path, SyncPath("d/f.txt"));
    EXPECT_EQ(_syncPal->path(ReplicaSide::Remote, "r-none", path), ExitCode::DataError);

    bool syncing = true;
    EXPECT_EQ(_syncPal->fileSyncing(ReplicaSide::Local, "d/f.txt", syncing), ExitCode::Ok);
    EXPECT_FALSE(syncing);
    EXPECT_EQ(_syncPal->setFileSyncing(ReplicaSide::Local, "d/f.txt", true), ExitCode::Ok);
    EXPECT_EQ(_syncPal->fileSyncing(ReplicaSide::Local, "d/f.txt", syncing), ExitCode::Ok);
    EXPECT_TRUE(syncing);
    EXPECT_EQ(_syncPal->setFileSyncing(ReplicaSide::Local, "d/none.txt", true), ExitCode::DataError);

    SyncFileStatus status = SyncFileStatus::Success;
    // Unlike the look-ups above, an unknown path is not an error here: the answer is Ok with
    // status Unknown.
    EXPECT_EQ(_syncPal->fileStatus(ReplicaSide::Local, "d/none.txt", status), ExitCode::Ok);
    EXPECT_EQ(status, SyncFileStatus::Unknown);

    bool exists = true;
    // The call fails and still sets exists to false, so the caller never keeps the true it passed
    // in.
    EXPECT_FALSE(_syncPal->checkIfExistsOnServer("d/f.txt", exists)) << "no answer while the sync is not started";
    EXPECT_FALSE(exists);
}

// The record carries the item's own type, never one guessed from its name; an item whose folder refuses access is
// reported with its folder.
TEST_F(SyncPalWithErrorsTest, ARefusedItemIsReportedWithItsOwnTypeAndItsRefusingParent) {
    // A folder named like a picture: the record must give Directory, which only the disk can tell.
    std::filesystem::create_directory(localPath() / "photos.jpg");
    std::filesystem::create_directory(localPath() / "locked");
    ASSERT_TRUE(writeFile(localPath() / "locked" / "inner.txt"));
    std::filesystem::permissions(localPath() / "locked", std::filesystem::perms::none);
    _syncPal->start(std::chrono::seconds(3600)); // the blacklist and the snapshots exist; the loop waits

    ASSERT_TRUE(runWithoutAccessOverride([this] {
        _syncPal->handleAccessDeniedItem("photos.jpg", ExitCause::FileAccessError);
        _syncPal->handleAccessDeniedItem("locked/inner.txt", ExitCause::FileAccessError);
    }));
    std::filesystem::permissions(localPath() / "locked", std::filesystem::perms::owner_all);

    const auto reported = errors();
    // Three records: the two items handed over, then the locked folder that refused access to
    // inner.txt.
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0].path(), SyncPath("photos.jpg"));
    EXPECT_EQ(reported[0].nodeType(), NodeType::Directory);
    EXPECT_EQ(reported[1].path(), SyncPath("locked/inner.txt"));
    // inner.txt cannot be examined behind its locked folder, so its type stays Unknown.
    EXPECT_EQ(reported[1].nodeType(), NodeType::Unknown);
    EXPECT_EQ(reported[2].path(), SyncPath("locked"));
    EXPECT_EQ(reported[2].nodeType(), NodeType::Directory);
}

// Only placeholders with no content on the disk go; one marked dehydrated that holds bytes is kept.
TEST_F(SyncPalWithErrorsTest, OldDehydratedPlaceholdersAreWipedAndEverythingElseStays) {
    // Writes the content, then resize_file sets the size, and bytes past what was written read as
    // zeros. The dehydrated value then goes into the placeholder attribute.
    const auto placeholder = [this](const SyncPath &relativePath, const std::string &content, std::uintmax_t size) {
        ASSERT_TRUE(writeFile(localPath() / relativePath, content));
        std::filesystem::resize_file(localPath() / relativePath, size);
        const std::string value = IoHelper::dehydratedStateValue;
        ASSERT_EQ(setxattr((localPath() / relativePath).c_str(), IoHelper::placeholderStateAttribute, value.data(), value.size(),
                           0),
                  0);
    };
    std::filesystem::create_directory(localPath() / "d");
    placeholder("old.txt", "", 4096);
    placeholder("d/ph.txt", "", 100000);
    // The 16 bytes written make up its whole size of 16, so this placeholder holds real content.
    placeholder("stale.txt", "the user's bytes", 16);
    ASSERT_TRUE(writeFile(localPath() / "d" / "plain.txt", "plain"));

    EXPECT_TRUE(_syncPal->wipeOldPlaceholders());

    EXPECT_FALSE(std::filesystem::exists(localPath() / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(localPath() / "d" / "ph.txt"));
    EXPECT_EQ(readFile(localPath() / "stale.txt"), "the user's bytes");
    EXPECT_EQ(readFile(localPath() / "d" / "plain.txt"), "plain");
    // Wiping records no error for the user.
    EXPECT_TRUE(errors().empty());
}

} // namespace
} // namespace ZYN::test
