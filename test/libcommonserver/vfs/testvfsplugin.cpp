/*
 * Checks the loader of virtual-file back ends: how modes map to plugin names and strings, where
 * the loader looks for a plugin file, and how availability checks and creation behave with no
 * plugin, a good plugin and plugins whose metadata is refused. Each test points the loader at one
 * folder through PluginDirectory. The Off mode is reported available, and is created, even from an
 * empty folder.
 */
#include "libcommonserver/vfs/plugin.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

// Builds the path of a variant subfolder under the test plugin folder given at build time by
// ZYN_TEST_VFS_PLUGIN_DIR.
SyncPath testPluginDir(const char *variant) {
    return SyncPath(ZYN_TEST_VFS_PLUGIN_DIR) / variant;
}

// Points the loader at one folder for the time of a test.
class PluginDirectory {
    public:
        explicit PluginDirectory(const SyncPath &dir) { setVfsPluginDirectory(dir); }
        // Resetting to an empty path on destruction keeps one test's folder from carrying over
        // into the next.
        ~PluginDirectory() { setVfsPluginDirectory(SyncPath()); }
};

TEST(VfsPluginTest, ModeWordsAndFileName) {
    EXPECT_EQ(modeToPluginName(VirtualFileMode::Off), QString());
    EXPECT_EQ(modeToPluginName(VirtualFileMode::Win), QStringLiteral("win"));
    EXPECT_EQ(modeToPluginName(VirtualFileMode::Mac), QStringLiteral("mac"));
    // An int with no matching enumerator gives an empty name here and "off" below, the same
    // results as Off.
    EXPECT_EQ(modeToPluginName(fromInt<VirtualFileMode>(7)), QString());

    EXPECT_EQ(vfsModeToString(VirtualFileMode::Off), "off");
    EXPECT_EQ(vfsModeToString(VirtualFileMode::Win), "wincfapi");
    EXPECT_EQ(vfsModeToString(VirtualFileMode::Mac), "mac");
    EXPECT_EQ(vfsModeToString(fromInt<VirtualFileMode>(7)), "off");

    // pluginFileName joins prefix, type and mode with underscores; the platform's lib prefix and
    // .so suffix are added only by vfsPluginFilePath, as the next test shows.
    EXPECT_EQ(pluginFileName("vfs", "win"), QStringLiteral("Zyndro_vfs_win"));
    EXPECT_EQ(vfsPluginVersion(), QStringLiteral("3.8.5 (build 2)"));
}

TEST(VfsPluginTest, TheLoaderLooksInItsAbsoluteFolderOnly) {
    const PluginDirectory dir("/opt/zyndro/plugins");
    // The file is looked for directly under the set folder, with no search of other places.
    EXPECT_EQ(vfsPluginFilePath(pluginFileName("vfs", "win")), SyncPath("/opt/zyndro/plugins/libZyndro_vfs_win.so"));
}

TEST(VfsPluginTest, WithoutPluginOnlyTheModeWithoutPlaceholdersIsAvailable) {
    test::TempDir empty;
    const PluginDirectory dir(empty.path());

    QString error;
    EXPECT_TRUE(isVfsPluginAvailable(VirtualFileMode::Off, error));
    EXPECT_TRUE(error.isEmpty());

    // Win reports a missing file and names the plugin it expected, while Mac below fails with the
    // error left empty.
    EXPECT_FALSE(isVfsPluginAvailable(VirtualFileMode::Win, error));
    EXPECT_TRUE(error.startsWith("Plugin doesn't exist:")) << error.toStdString();
    EXPECT_TRUE(error.contains("Zyndro_vfs_win")) << error.toStdString();

    error.clear();
    EXPECT_FALSE(isVfsPluginAvailable(VirtualFileMode::Mac, error));
    EXPECT_TRUE(error.isEmpty());
    // With no loadable plugin the best mode falls back to Off.
    EXPECT_EQ(bestAvailableVfsMode(), VirtualFileMode::Off);

    VfsSetupParams params;
    error.clear();
    // Creation fails like the availability check and fills the error.
    EXPECT_EQ(createVfsFromPlugin(VirtualFileMode::Win, params, error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

TEST(VfsPluginTest, TheModeWithoutPlaceholdersNeedsNoPlugin) {
    test::TempDir empty;
    const PluginDirectory dir(empty.path());
    VfsSetupParams params;
    params.syncDbId = 12;
    QString error;
    const auto vfs = createVfsFromPlugin(VirtualFileMode::Off, params, error);
    ASSERT_NE(vfs, nullptr);
    EXPECT_EQ(vfs->mode(), VirtualFileMode::Off);
    // The Off back end comes out as a VfsOff although the folder holds no plugin.
    EXPECT_NE(dynamic_cast<VfsOff *>(vfs.get()), nullptr);
    EXPECT_TRUE(error.isEmpty());
}

TEST(VfsPluginTest, AGoodPluginLoadsAndMakesTheBackEnd) {
    const PluginDirectory dir(testPluginDir("good"));
    QString error;
    ASSERT_TRUE(isVfsPluginAvailable(VirtualFileMode::Win, error)) << error.toStdString();
    // Once the Win plugin loads, it is preferred over Off.
    EXPECT_EQ(bestAvailableVfsMode(), VirtualFileMode::Win);

    VfsSetupParams params;
    params.syncDbId = 3;
    params.localPath = "/some/sync";
    const auto vfs = createVfsFromPlugin(VirtualFileMode::Win, params, error);
    ASSERT_NE(vfs, nullptr) << error.toStdString();
    EXPECT_EQ(vfs->mode(), VirtualFileMode::Win);
}

struct RefusedPluginCase {
        const char *variant;
        const char *expectedStart;
        const char *expectedEnd;
};

TEST(VfsPluginTest, APluginWithWrongMetadataIsRefused) {
    const std::vector<RefusedPluginCase> cases = {
            {"wrongiid", "Plugin has wrong IID:", " - org.Zyndro.PluginFactory"},
            {"wrongversion", "Plugin has wrong version:", " - 3.8.5"},
    };
    // Each case expects the error to start with the reason, end with the expected value after " -
    // " and name the plugin file, both from the check and from creation.
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.variant);
        const PluginDirectory dir(testPluginDir(testCase.variant));

        QString error;
        EXPECT_FALSE(isVfsPluginAvailable(VirtualFileMode::Win, error));
        EXPECT_TRUE(error.startsWith(testCase.expectedStart)) << error.toStdString();
        EXPECT_TRUE(error.endsWith(testCase.expectedEnd)) << error.toStdString();
        EXPECT_TRUE(error.contains("Zyndro_vfs_win")) << error.toStdString();

        VfsSetupParams params;
        error.clear();
        EXPECT_EQ(createVfsFromPlugin(VirtualFileMode::Win, params, error), nullptr);
        EXPECT_TRUE(error.startsWith(testCase.expectedStart)) << error.toStdString();
        // A refused plugin leaves Off as the best mode.
        EXPECT_EQ(bestAvailableVfsMode(), VirtualFileMode::Off);
    }
}

} // namespace
} // namespace ZYN
