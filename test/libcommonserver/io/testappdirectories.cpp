#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

extern char **environ;

namespace ZYN {

namespace fs = std::filesystem;

namespace {

// Restores an environment variable and the exchangeable operations when the test ends.
class AppDirectoriesTest : public ::testing::Test {
    protected:
        void SetUp() override {
            _tmp = std::getenv("ZYNDRO_TMP_PATH");
            _cache = std::getenv("ZYNDRO_CACHE_PATH");
        }
        void TearDown() override {
            setenv("ZYNDRO_TMP_PATH", _tmp.c_str(), 1);
            setenv("ZYNDRO_CACHE_PATH", _cache.c_str(), 1);
            IoHelper::resetFunctions();
        }

        std::string _tmp;
        std::string _cache;
};

} // namespace

TEST_F(AppDirectoriesTest, TemporaryDirectory) {
    const test::TempDir dir;
    const SyncPath chosen = dir.path() / "not" / "yet";
    setenv("ZYNDRO_TMP_PATH", chosen.c_str(), 1);
    SyncPath path;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::tempDirectoryPath(path, ioError));
    EXPECT_EQ(path, chosen);
    EXPECT_TRUE(fs::is_directory(chosen));

    // Without the variable, the system's per-user folder; nothing is created by this query.
    setenv("ZYNDRO_TMP_PATH", "", 1);
    IoHelper::_tempDirectoryPathFunction = [&](std::error_code &ec) {
        ec.clear();
        return dir.path() / "system";
    };
    EXPECT_TRUE(IoHelper::tempDirectoryPath(path, ioError));
    EXPECT_EQ(path, dir.path() / "system");
    EXPECT_FALSE(fs::exists(dir.path() / "system"));

    // A temporary folder that cannot be made fails every folder below it.
    test::writeFile(dir.path() / "file");
    setenv("ZYNDRO_TMP_PATH", (dir.path() / "file" / "tmp").c_str(), 1);
    EXPECT_FALSE(IoHelper::tempDirectoryPath(path, ioError));
    EXPECT_FALSE(IoHelper::appTmpDirectoryPath(path, ioError));
    EXPECT_FALSE(IoHelper::logArchiverDirectoryPath(path, ioError));
}

TEST_F(AppDirectoriesTest, DefaultTemporaryDirectoryIsPrivate) {
    setenv("ZYNDRO_TMP_PATH", "", 1);
    std::error_code ec;
    const SyncPath path = IoHelper::defaultTempDirectoryPath(ec);
    ASSERT_FALSE(ec);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(AppDirectoriesTest, NamedFolders) {
    const SyncPath tmp = _tmp;
    SyncPath path;
    IoError ioError = IoError::Unknown;
    for (int i = 0; i < 2; ++i) { // an existing folder is no error
        EXPECT_TRUE(IoHelper::appTmpDirectoryPath(path, ioError));
        EXPECT_EQ(ioError, IoError::Success);
        EXPECT_EQ(path, tmp / "Zyndro-tmp");
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_TRUE(IoHelper::logDirectoryPath(path, ioError)); // no server log in this program
    EXPECT_EQ(path, tmp / "Zyndro-logdir/");
    EXPECT_TRUE(IoHelper::logArchiverDirectoryPath(path, ioError));
    EXPECT_EQ(path, tmp / "Zyndro-logarchiverdir/");
}

TEST_F(AppDirectoriesTest, CacheIsRecreatedAndMoved) {
    const test::TempDir dir;
    SyncPath path;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(path));
    EXPECT_EQ(path, SyncPath(_cache) / "Zyndro-cache");
    EXPECT_TRUE(fs::is_directory(path));

    fs::remove_all(path); // behind the server's back
    SyncPath again;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, path);
    EXPECT_TRUE(fs::is_directory(path));

    test::writeFile(dir.path() / "mine");
    IoHelper::setCacheDirectoryPath(dir.path());
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, dir.path() / "Zyndro-cache");
    EXPECT_FALSE(fs::exists(path)) << "the old cache is removed";
    EXPECT_TRUE(fs::exists(dir.path() / "mine")) << "only our own folder is ever removed";

    IoHelper::resetCacheDirectoryPath();
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, path);
    EXPECT_FALSE(fs::exists(dir.path() / "Zyndro-cache"));
}

// Run in a process of its own by the next test: makes a cache inside the folder named by the environment.
TEST(CacheAtExitTest, DISABLED_MakeCacheAndEnd) {
    const char *parent = std::getenv("ZYN_TEST_CACHE_PARENT");
    ASSERT_NE(parent, nullptr);
    IoHelper::setCacheDirectoryPath(parent);
    SyncPath path;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(path));
    ASSERT_EQ(path, SyncPath(parent) / "Zyndro-cache");
    test::writeFile(path / "download.tmp");
}

TEST(CacheAtExitTest, CacheIsRemovedAtTheEnd) {
    const test::TempDir dir;
    setenv("ZYN_TEST_CACHE_PARENT", dir.path().c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").native();
    char *const argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("--gtest_also_run_disabled_tests"),
                          const_cast<char *>("--gtest_filter=CacheAtExitTest.DISABLED_MakeCacheAndEnd"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "Zyndro-cache"));
    EXPECT_TRUE(fs::exists(dir.path()));
}

} // namespace ZYN
