/*
 * Tests the two signal helpers: writeNumberFile, which writes an int followed by a newline to a
 * file, and installFatalSignalHandlers, which runs a callback on a listed fatal signal and still
 * lets that signal end the process. The callback's path sits in a fixed char buffer filled before
 * fork, so the child only reads a ready C string.
 */
#include "platform/signals.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZYN {

namespace {

// The child's callback writes here; set before fork.
char callbackFile[4096];

void writeSignalNumber(int signal) {
    platform::writeNumberFile(callbackFile, signal);
}

} // namespace

// The cases include 0, negatives, INT_MAX and INT_MIN, whose negation does not fit in an int. The
// file must be mode 0600, and a missing folder, an empty or null path, or a symlink must fail with
// the symlink's target left as it was.
TEST(PlatformSignalsTest, NumberFiles) {
    const test::TempDir dir;
    struct Case {
            int number;
            const char *text;
    };
    const Case cases[] = {
            {0, "0\n"}, {7, "7\n"}, {15, "15\n"}, {-3, "-3\n"}, {2147483647, "2147483647\n"}, {-2147483647 - 1, "-2147483648\n"}};
    const auto path = dir.path() / "n";
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::writeNumberFile(path.c_str(), c.number));
        EXPECT_EQ(test::readFile(path), c.text);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(platform::writeNumberFile((dir.path() / "no/dir").c_str(), 1));
    EXPECT_FALSE(platform::writeNumberFile("", 1));
    EXPECT_FALSE(platform::writeNumberFile(nullptr, 1));

    std::ofstream(dir.path() / "target") << "keep";
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_FALSE(platform::writeNumberFile((dir.path() / "link").c_str(), 1));
    EXPECT_EQ(test::readFile(dir.path() / "target"), "keep");
}

// For each signal a child installs a handler for that signal alone and raises it. The parent
// requires the child to die by that same signal, not exit, and the file to hold its number. Exit
// code 3 (install failed) or 0 (raise returned) both fail the WIFSIGNALED check.
TEST(PlatformSignalsTest, CallbackRunsThenSignalEndsProcess) {
    const test::TempDir dir;
    const auto path = dir.path() / "caught";
    // Filled before fork so every child inherits the path.
    std::snprintf(callbackFile, sizeof(callbackFile), "%s", path.c_str());
    for (const int signal : {SIGTERM, SIGSEGV, SIGABRT, SIGILL}) {
        std::filesystem::remove(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int signals[] = {signal};
            if (!platform::installFatalSignalHandlers(signals, 1, writeSignalNumber)) _exit(3);
            raise(signal);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << signal << " status " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(test::readFile(path), std::to_string(signal) + "\n");
    }
}

} // namespace ZYN
