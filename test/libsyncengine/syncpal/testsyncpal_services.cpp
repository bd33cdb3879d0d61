// The look-ups a SyncPal answers for the client and the extensions.
#include "syncpalfixture.h"

#include "support/files.h"

namespace ZYN::test {
namespace {

TEST_F(SyncPalWithErrorsTest, ItemLookUpsAnswerFromTheSyncDatabase) {
    std::filesystem::create_directory(localPath() / "d");
    ASSERT_TRUE(writeFile(localPath() / "d" / "f.txt"));
    const DbNodeId folder = insertRow("d", "r-d");
    insertRow("d/f.txt", "r-f", folder);
    NodeId localId;
    ASSERT_TRUE(IoHelper::getNodeId(localPath() / "d" / "f.txt", localId));

    NodeId remoteId;
    EXPECT_EQ(_syncPal->fileRemoteIdFromLocalPath("d/f.txt", remoteId), ExitCode::Ok);
    EXPECT_EQ(remoteId, "r-f");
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
    EXPECT_EQ(_syncPal->fileStatus(ReplicaSide::Local, "d/none.txt", status), ExitCode::Ok);
    EXPECT_EQ(status, SyncFileStatus::Unknown);

    bool exists = true;
    EXPECT_FALSE(_syncPal->checkIfExistsOnServer("d/f.txt", exists)) << "no answer while the sync is not started";
    EXPECT_FALSE(exists);
}

} // namespace
} // namespace ZYN::test
