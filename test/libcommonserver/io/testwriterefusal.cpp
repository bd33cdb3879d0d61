#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ZYN {
namespace {

namespace fs = std::filesystem;

// Folders that refuse a write, asked by a thread without the rights that let root write anywhere; a folder of another
// user stays so for us, whatever we try.
TEST(WriteRefusalTest, TheFolderSaysWhyItRefusesWrites) {
    if (getuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::TempDir dir;
    const auto folder = [&](const char *name, mode_t mode, bool ofNobody) {
        const fs::path path = dir.path() / name;
        fs::create_directory(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        if (ofNobody) EXPECT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        return path;
    };
    struct Case {
            const char *name;
            fs::path path;
            ExitCause cause;
    };
    const Case cases[] = {
            {"another user's folder we may read", folder("others", 0755, true), ExitCause::FolderNotWritable},
            {"another user's folder we may not search", folder("closed", 0700, true), ExitCause::FileAccessError},
            {"our own folder (writable: the refusal was another one)", folder("ours", 0755, false), ExitCause::FileAccessError},
    };
    ASSERT_TRUE(test::runWithoutAccessOverride([&cases] {
        for (const auto &c : cases) EXPECT_EQ(IoHelper::writeRefusalCause(c.path), c.cause) << c.name;
    }));
}

TEST(WriteRefusalTest, AFolderOnAReadOnlyMountIsAReadOnlyFileSystem) {
    test::TempDir dir;
    const fs::path mountPoint = dir.path() / "mounted";
    fs::create_directory(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
        GTEST_SKIP() << "no read-only file system can be mounted here: " << std::strerror(errno);
    }
    const ExitCause asRoot = IoHelper::writeRefusalCause(mountPoint);
    ExitCause withoutOverride = ExitCause::Unknown;
    const bool ran = test::runWithoutAccessOverride(
            [&mountPoint, &withoutOverride] { withoutOverride = IoHelper::writeRefusalCause(mountPoint); });
    EXPECT_EQ(umount(mountPoint.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(ran);
    EXPECT_EQ(asRoot, ExitCause::ReadOnlyFileSystem);
    EXPECT_EQ(withoutOverride, ExitCause::ReadOnlyFileSystem);
}

} // namespace
} // namespace ZYN
