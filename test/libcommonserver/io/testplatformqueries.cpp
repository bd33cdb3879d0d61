/*
 * Checks two platform queries. One is whether a file counts as dehydrated, read from an extended
 * attribute whose name and value IoHelper exposes. The other is that the long and short path name
 * conversions return the path unchanged here, except past a length limit.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstring>

namespace ZYN {

TEST(DehydratedTest, PlaceholderStateAttribute) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "plain");
    test::writeFile(dir.path() / "dehydrated");
    test::writeFile(dir.path() / "hydrated");
    const char *attribute = IoHelper::placeholderStateAttribute;
    const char *value = IoHelper::dehydratedStateValue;
    // The attribute is set directly with setxattr. If the file system refuses user attributes, the
    // test is skipped rather than failed.
    if (setxattr((dir.path() / "dehydrated").c_str(), attribute, value, std::strlen(value), 0) != 0) {
        GTEST_SKIP() << "no user attributes on this file system";
    }
    // The same attribute with another value must not count as dehydrated.
    ASSERT_EQ(setxattr((dir.path() / "hydrated").c_str(), attribute, "hydrated", 8, 0), 0);

    const struct {
            const char *name;
            bool result;
            bool dehydrated;
            IoError ioError;
    } cases[] = {
            {"plain", true, false, IoError::Success},
            {"dehydrated", true, true, IoError::Success},
            {"hydrated", true, false, IoError::Success},
            {"missing", true, false, IoError::NoSuchFileOrDirectory},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts opposite to the expectation, so it must be written. A missing file
        // still returns true, with dehydrated false and NoSuchFileOrDirectory.
        bool dehydrated = !c.dehydrated;
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::checkIfFileIsDehydrated(dir.path() / c.name, dehydrated, ioError), c.result);
        EXPECT_EQ(dehydrated, c.dehydrated);
        EXPECT_EQ(ioError, c.ioError);
    }
}

TEST(PathNamesTest, LongAndShortFormsAreThePathItself) {
    // The backslash is an ordinary character in the name here and must come back unchanged.
    const SyncPath path = "/some/where/a name\\with backslash";
    SyncPath result;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::getLongPathName(path, result, ioError));
    EXPECT_EQ(result, path);
    EXPECT_TRUE(IoHelper::getShortPathName(path, result, ioError));
    EXPECT_EQ(result, path);

    // A 5000-character path fails with FileNameTooLong and clears the result.
    EXPECT_FALSE(IoHelper::getLongPathName(SyncPath("/" + std::string(5000, 'x')), result, ioError));
    EXPECT_EQ(ioError, IoError::FileNameTooLong);
    EXPECT_TRUE(result.empty());
}

} // namespace ZYN
