// Shared main of every test program: each process gets its own folders, so tests run in
// parallel and never touch the real home of the user running them.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

int main(int argc, char **argv) {
    ZYN::test::pointAppDirectoriesAtTestRoot();
    // Crash reporting stays off in tests unless a test turns it on itself.
    setenv("ZYNDRO_SENTRY_ENVIRONMENT", "", 1);

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!std::getenv("ZYN_KEEP_TEST_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(ZYN::test::testRoot(), ec);
    }
    return result;
}
