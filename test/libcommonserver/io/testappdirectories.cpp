/*
 * Tests how IoHelper picks and creates the application's folders, namely the temporary folder,
 * named folders below it, the log folders and the cache. These are driven by the ZYNDRO_TMP_PATH
 * and ZYNDRO_CACHE_PATH environment variables and by replaceable function members of IoHelper. The
 * fixture saves both variables in SetUp and writes them back in TearDown, together with
 * resetFunctions, so one test's changes do not reach the next. The cache tests check recreation
 * after removal, moving to a chosen parent with removal of the old folder, refusal of folders that
 * others can read, write or own or that are reached through a link, and removal at process end.
 * The last check runs this same test binary on a disabled test in a child process.
 */
#include "iotestutils.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits ZYN_TEST_CACHE_PARENT set by the parent.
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

// "not/yet" does not exist, so tempDirectoryPath must create the chosen folder with all its
// missing parents.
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
    // With the variable empty, the path comes from this replaceable function. The check below
    // shows the query returns it without creating it.
    IoHelper::_tempDirectoryPathFunction = [&](std::error_code &ec) {
        ec.clear();
        return dir.path() / "system";
    };
    EXPECT_TRUE(IoHelper::tempDirectoryPath(path, ioError));
    EXPECT_EQ(path, dir.path() / "system");
    EXPECT_FALSE(fs::exists(dir.path() / "system"));

    // A temporary folder that cannot be made fails every folder below it.
    test::writeFile(dir.path() / "file");
    // A regular file stands where a folder is needed, so the folder cannot be made, and the app
    // and log-archiver folders, which sit below it, fail too.
    setenv("ZYNDRO_TMP_PATH", (dir.path() / "file" / "tmp").c_str(), 1);
    EXPECT_FALSE(IoHelper::tempDirectoryPath(path, ioError));
    EXPECT_FALSE(IoHelper::appTmpDirectoryPath(path, ioError));
    EXPECT_FALSE(IoHelper::logArchiverDirectoryPath(path, ioError));
}

TEST_F(AppDirectoriesTest, DefaultTemporaryDirectoryIsPrivate) {
    setenv("ZYNDRO_TMP_PATH", "", 1);
    std::error_code ec;
    // The default folder must be a real directory, found through lstat so a link would not pass.
    // It must be owned by the effective user, with no group or other bits (mode & 077 == 0).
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
    // The second round finds the folder already there and must still report Success.
    for (int i = 0; i < 2; ++i) { // an existing folder is no error
        EXPECT_TRUE(IoHelper::appTmpDirectoryPath(path, ioError));
        EXPECT_EQ(ioError, IoError::Success);
        EXPECT_EQ(path, tmp / "Zyndro-tmp");
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_TRUE(IoHelper::logDirectoryPath(path, ioError)); // no server log in this program
    // The expected value ends in a separator, and std::filesystem::path equality counts that
    // trailing empty element.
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

    // Removed outside IoHelper; the next call must create it again at the same place.
    fs::remove_all(path); // behind the server's back
    SyncPath again;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, path);
    EXPECT_TRUE(fs::is_directory(path));

    test::writeFile(dir.path() / "mine");
    // Moving the cache puts it at dir/Zyndro-cache and removes the old one. The sibling "mine"
    // shows that only the Zyndro-cache folder is removed, not its parent's content.
    IoHelper::setCacheDirectoryPath(dir.path());
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, dir.path() / "Zyndro-cache");
    EXPECT_FALSE(fs::exists(path)) << "the old cache is removed";
    EXPECT_TRUE(fs::exists(dir.path() / "mine")) << "only our own folder is ever removed";

    // Resetting goes back to the default place and removes the folder under the chosen parent.
    IoHelper::resetCacheDirectoryPath();
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(again));
    EXPECT_EQ(again, path);
    EXPECT_FALSE(fs::exists(dir.path() / "Zyndro-cache"));
}

// What stands at the cache folder's name before the first call: only a private folder of ours is taken.
TEST_F(AppDirectoriesTest, CacheThatOthersControlIsRefused) {
    // Each case prepares whatever is to stand at the cache's name in a fresh temporary folder
    // before the first call.
    struct Case {
            const char *name;
            std::function<void(const SyncPath &cache, const SyncPath &scratch)> make;
            const char *refusalWords; // empty: accepted
            unsigned modeAfter;       // of the item at the name; 0: not checked
    };
    // mkdir then chmod, joined by the comma operator, so the final mode does not depend on the
    // umask. The "owned by another user" case needs the right to chown, so its ASSERT fails when
    // not run as root.
    const Case cases[] = {
            {"fresh", [](const SyncPath &, const SyncPath &) {}, "", 0700},
            {"existing 0700 of ours", [](const SyncPath &cache, const SyncPath &) { mkdir(cache.c_str(), 0700); }, "", 0700},
            {"0755", [](const SyncPath &cache, const SyncPath &) { mkdir(cache.c_str(), 0700), chmod(cache.c_str(), 0755); },
             "read by other users (mode 0755)", 0755},
            {"0770", [](const SyncPath &cache, const SyncPath &) { mkdir(cache.c_str(), 0700), chmod(cache.c_str(), 0770); },
             "written by other users (mode 0770)", 0770},
            {"owned by another user",
             [](const SyncPath &cache, const SyncPath &) {
                 mkdir(cache.c_str(), 0700);
                 // ASSERT inside the lambda returns only from the lambda, but it still marks the
                 // test as failed.
                 ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0) << "only root can give a folder away";
             },
             "belongs to uid 65534", 0700},
            {"link to a private folder",
             [](const SyncPath &cache, const SyncPath &scratch) {
                 // The link's target is a private 0700 folder, yet the link itself is refused;
                 // modeAfter 0 skips the mode check.
                 mkdir((scratch / "trap").c_str(), 0700);
                 fs::create_directory_symlink(scratch / "trap", cache);
             },
             "is a symbolic link", 0},
    };
    for (const auto &c : cases) {
        const test::TempDir dir;
        const SyncPath cache = dir.path() / "Zyndro-cache";
        c.make(cache, dir.path());
        // The default place, so that a refusal is not followed by a fall-back on it.
        setenv("ZYNDRO_CACHE_PATH", dir.path().c_str(), 1);
        IoHelper::resetCacheDirectoryPath();
        SyncPath path;
        const bool accepted = IoHelper::cacheDirectoryPath(path);
        // An empty refusalWords marks a case that must be accepted.
        if (*c.refusalWords == '\0') {
            EXPECT_TRUE(accepted) << c.name;
            EXPECT_EQ(path, cache) << c.name;
        } else {
            EXPECT_FALSE(accepted) << c.name << ": " << path;
            // The refusal text must name both the reason and the refused path.
            const std::string refusal = CommonUtility::privateDirRefusal(cache, "cache folder");
            EXPECT_NE(refusal.find(c.refusalWords), std::string::npos) << c.name << ": " << refusal;
            EXPECT_NE(refusal.find(cache.string()), std::string::npos) << c.name << ": " << refusal;
        }
        struct stat st {};
        // For refused folders the mode must stay as made (0755 stays 0755), so a refusal never
        // repairs permissions.
        if (c.modeAfter != 0 && lstat(cache.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, c.modeAfter) << c.name;
        }
        // Restored each round so the next case and later tests start from the fixture's default.
        setenv("ZYNDRO_CACHE_PATH", _cache.c_str(), 1);
        IoHelper::resetCacheDirectoryPath();
    }
}

// Run in a process of its own by the next test: makes a cache inside the folder named by the environment.
TEST(CacheAtExitTest, DISABLED_MakeCacheAndEnd) {
    // The parent test sets this variable before spawning, and the assertion fails when the test is
    // run directly.
    const char *parent = std::getenv("ZYN_TEST_CACHE_PARENT");
    ASSERT_NE(parent, nullptr);
    IoHelper::setCacheDirectoryPath(parent);
    SyncPath path;
    ASSERT_TRUE(IoHelper::cacheDirectoryPath(path));
    ASSERT_EQ(path, SyncPath(parent) / "Zyndro-cache");
    // A file inside the cache means that removing it at exit has to be recursive.
    test::writeFile(path / "download.tmp");
}

TEST(CacheAtExitTest, CacheIsRemovedAtTheEnd) {
    const test::TempDir dir;
    setenv("ZYN_TEST_CACHE_PARENT", dir.path().c_str(), 1);
    // /proc/self/exe gives the path of the running test binary, so the child runs only the
    // disabled test through the gtest filter.
    const std::string self = fs::read_symlink("/proc/self/exe").native();
    char *const argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("--gtest_also_run_disabled_tests"),
                          const_cast<char *>("--gtest_filter=CacheAtExitTest.DISABLED_MakeCacheAndEnd"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // The child must exit normally with status 0. The cache must then be gone while its parent
    // folder remains.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "Zyndro-cache"));
    EXPECT_TRUE(fs::exists(dir.path()));
}

} // namespace ZYN
