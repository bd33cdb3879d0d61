/*
 * Tests the per-application marker files that record which signal ended a process. It covers their
 * path and content for each app type and signal, how takeMarkerFile reads and then removes them,
 * that a write does not go through a symlink, and that the installed signal handler writes the
 * marker yet still lets the signal end the process. Each test first calls removeAllMarkers, so a
 * marker left by an earlier case cannot satisfy a later check. The signal tests fork a child,
 * install the handler only there and trigger the signal, then check the exit status and the marker
 * from the parent, so the test process itself survives.
 */
#include "libcommon/utility/commonutility.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZYN {

namespace {

// Deletes the server and client markers for both categories, four files in all. Removing a missing
// file is no error, so this can run before every case. Only Server and Client are cleared, and
// that is enough for the Test and None rows below because they resolve to the client's file names.
void removeAllMarkers() {
    for (const auto appType : {AppType::Server, AppType::Client}) {
        for (const auto category : {SignalCategory::Crash, SignalCategory::Kill}) {
            std::filesystem::remove(CommonUtility::markerFilePath(appType, category));
        }
    }
}

} // namespace

TEST(CommonUtilityMarkersTest, MarkerNamesAndContent) {
    struct Case {
            AppType appType;
            SignalType signal;
            const char *fileName;
            const char *content;
    };
    // Each row pairs an app type and signal with the expected marker name and content. The content
    // is the signal number plus a newline, so Segv writes "11\n". Segv, Ill and Fpe land in the
    // crash marker; Term, Abrt, Int and None land in the kill marker.
    const Case cases[] = {
            {AppType::Server, SignalType::Segv, "zyndro.crash", "11\n"},
            {AppType::Server, SignalType::Term, "zyndro.kill", "15\n"},
            {AppType::Server, SignalType::Ill, "zyndro.crash", "4\n"},
            {AppType::Client, SignalType::Abrt, "zyndro_client.kill", "6\n"},
            {AppType::Client, SignalType::Fpe, "zyndro_client.crash", "8\n"},
            {AppType::Test, SignalType::None, "zyndro_client.kill", "0\n"},
            {AppType::None, SignalType::Int, "zyndro_client.kill", "2\n"},
    };
    const SyncPath root = CommonUtility::getTmpRootDir();
    ASSERT_FALSE(root.empty());
    for (const auto &c : cases) {
        // Cleared per row because rows sharing an app and category would otherwise find the
        // previous row's file.
        removeAllMarkers();
        CommonUtility::writeMarkerFile(c.appType, c.signal);
        const SyncPath path = root / c.fileName;
        // The path is looked up again through the signal's category, so this also checks that
        // signalCategory agrees with the file the write chose.
        EXPECT_EQ(CommonUtility::markerFilePath(c.appType, CommonUtility::signalCategory(c.signal)), path);
        EXPECT_EQ(test::readFile(path), c.content) << c.fileName;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Only the permission bits are compared: the marker must be readable and writable by its
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(CommonUtilityMarkersTest, TakeMarker) {
    removeAllMarkers();
    SignalType signal = SignalType::Segv;
    // With no marker present, takeMarkerFile still returns true and resets the out signal to None,
    // overwriting the Segv preset.
    EXPECT_TRUE(CommonUtility::takeMarkerFile(AppType::Server, SignalCategory::Crash, signal));
    EXPECT_EQ(signal, SignalType::None);

    CommonUtility::writeMarkerFile(AppType::Server, SignalType::Segv);
    CommonUtility::writeMarkerFile(AppType::Server, SignalType::Fpe); // the second write replaces the first
    // Taking the marker yields the last signal written and deletes the file, as the next check
    // shows.
    EXPECT_TRUE(CommonUtility::takeMarkerFile(AppType::Server, SignalCategory::Crash, signal));
    EXPECT_EQ(signal, SignalType::Fpe);
    EXPECT_FALSE(std::filesystem::exists(CommonUtility::markerFilePath(AppType::Server, SignalCategory::Crash)));

    // Content that is no number reads as 0 and the marker still goes.
    const SyncPath kill = CommonUtility::markerFilePath(AppType::Client, SignalCategory::Kill);
    // Writes a non-numeric marker directly, without going through writeMarkerFile.
    std::ofstream(kill) << "garbage";
    EXPECT_TRUE(CommonUtility::takeMarkerFile(AppType::Client, SignalCategory::Kill, signal));
    EXPECT_EQ(signal, SignalType::None);
    EXPECT_FALSE(std::filesystem::exists(kill));
}

TEST(CommonUtilityMarkersTest, MarkerWriteDoesNotFollowLinks) {
    removeAllMarkers();
    const SyncPath root = CommonUtility::getTmpRootDir();
    const SyncPath victim = root / "victim";
    std::ofstream(victim) << "keep";
    // A symlink sits at the server kill marker's path and points to another file; the write must
    // leave that file's content as it was.
    std::filesystem::create_symlink(victim, root / "zyndro.kill");
    CommonUtility::writeMarkerFile(AppType::Server, SignalType::Term);
    EXPECT_EQ(test::readFile(victim), "keep");
}

TEST(CommonUtilityMarkersTest, SignalWritesMarkerAndStillEndsTheProcess) {
    struct Case {
            int signal;
            AppType appType;
            SignalCategory category;
            const char *content;
    };
    // Abrt counts as a kill and Fpe as a crash, so the category column, not the signal alone,
    // names the expected file.
    const Case cases[] = {
            {SIGSEGV, AppType::Client, SignalCategory::Crash, "11\n"}, {SIGTERM, AppType::Client, SignalCategory::Kill, "15\n"},
            {SIGABRT, AppType::Server, SignalCategory::Kill, "6\n"},   {SIGFPE, AppType::Server, SignalCategory::Crash, "8\n"},
            {SIGINT, AppType::Client, SignalCategory::Kill, "2\n"},
    };
    for (const auto &c : cases) {
        removeAllMarkers();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // Only the child installs the handler, so the gtest process never runs with it.
        if (child == 0) {
            (void)CommonUtility::installSignalHandler(c.appType); // the markers written below show whether it took
            raise(c.signal);
            // _exit skips atexit handlers and gtest teardown in the child. If the handler
            // swallowed the signal, exit code 0 would fail the WIFSIGNALED check below.
            _exit(0); // not reached when the signal is re-raised
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must end by the very signal it raised, so the handler has to write the marker
        // and then let the default action run.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.signal;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(test::readFile(CommonUtility::markerFilePath(c.appType, c.category)), c.content) << c.signal;
    }
}

TEST(CommonUtilityMarkersTest, RealFaultIsCaught) {
    removeAllMarkers();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)CommonUtility::installSignalHandler(AppType::Server); // the markers written below show whether it took
        // crash() must cause a real SIGSEGV rather than one sent by raise; the marker shows the
        // handler also runs for a genuine fault.
        CommonUtility::crash();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(test::readFile(CommonUtility::markerFilePath(AppType::Server, SignalCategory::Crash)), "11\n");
}

namespace {

// Recursion without end (the limit is never reached): only a handler on its own stack can still run.
volatile long recursionLimit = LONG_MAX;

// Each frame holds a 1 KiB volatile array and uses it after the recursive call, and noinline keeps
// every call a real frame. Neither the array nor the recursion can then be optimised away, so the
// stack grows until it overflows.
[[gnu::noinline]] long recurse(long depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth >= recursionLimit) return pad[0];
    return recurse(depth + 1) + pad[0];
}

} // namespace

TEST(CommonUtilityMarkersTest, StackOverflowIsCaught) {
    removeAllMarkers();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)CommonUtility::installSignalHandler(AppType::Client); // the markers written below show whether it took
        // The overflow faults with no stack left for an ordinary handler, so a client crash marker
        // shows the handler ran on a separate stack.
        recurse(0);
        // Reached only if the recursion returned, which it cannot do before the stack runs out.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(test::readFile(CommonUtility::markerFilePath(AppType::Client, SignalCategory::Crash)), "11\n");
}

} // namespace ZYN
