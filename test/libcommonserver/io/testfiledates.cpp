#include "libcommonserver/io/filedates.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace ZYN::test {

// A file whose dates were set as a download sets them: the modification time takes, the creation time
// cannot, and the rule must not read that as a change.
TEST(FileDatesTest, AnUnsettableCreationTimeNeverReadsAsAChange) {
    TempDir dir;
    const SyncPath path = dir.path() / "f";
    std::ofstream(path) << "x";
    const int64_t wantedCreation = 1'000'000'000;
    const int64_t wantedModification = 1'600'000'000;
    ASSERT_EQ(IoHelper::setFileDates(path, wantedCreation, wantedModification, false), IoError::Success);
    FileStat stat;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileStat(path, &stat, ioError));
    ASSERT_NE(stat.creationTime, wantedCreation); // the platform kept its own birth time
    EXPECT_FALSE(FileDates::creationTimeChanged(wantedCreation, stat.creationTime));
    EXPECT_FALSE(FileDates::datesChanged(wantedCreation, wantedModification, stat.creationTime, stat.modtime));
    EXPECT_TRUE(FileDates::datesChanged(wantedCreation, wantedModification + 1, stat.creationTime, stat.modtime));
}

} // namespace ZYN::test
