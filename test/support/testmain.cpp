// Shared main of every test program: each process gets its own folders, so tests run in
// parallel and never touch the real home of the user running them.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

void pointAt(const char *name, const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    setenv(name, dir.c_str(), 1);
}

} // namespace

int main(int argc, char **argv) {
    const auto &root = ZYN::test::testRoot();
    pointAt("HOME", root / "home");
    pointAt("XDG_DATA_HOME", root / "home/.local/share");
    pointAt("XDG_CONFIG_HOME", root / "home/.config");
    pointAt("XDG_CACHE_HOME", root / "home/.cache");
    pointAt("XDG_RUNTIME_DIR", root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    pointAt("ZYNDRO_TMP_PATH", root / "tmp");
    pointAt("ZYNDRO_CACHE_PATH", root / "cache");
    pointAt("TMPDIR", root / "systmp");
    // Crash reporting stays off in tests unless a test turns it on itself.
    setenv("ZYNDRO_SENTRY_ENVIRONMENT", "", 1);

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!std::getenv("ZYN_KEEP_TEST_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return result;
}
