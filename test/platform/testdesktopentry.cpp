/*
 * Tests how DesktopEntry::quoteExecArgument writes a program path into a desktop file's Exec key,
 * then checks one written that way end to end. The second test puts a handler script and a desktop
 * file into a temporary XDG tree, makes it the default for a made-up URL scheme with xdg-mime,
 * opens a URL with xdg-open in an emptied environment, and reads back what the script was given.
 */
#include "platform/desktopentry.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ZYN {

namespace fs = std::filesystem;

namespace {} // namespace

// Worked cases: % becomes %%, so "50%" is written "50%%"; one backslash in "/opt/a\b" becomes two
// inside the quotes and four once the value level doubles them; a tab is written as the two
// characters backslash and t.
TEST(DesktopEntryTest, ExecArgumentsAreQuotedOnlyWhenTheFormatRequiresIt) {
    const struct {
            std::string argument;
            std::string written; // as it stands in the file
    } cases[] = {
            {"/usr/bin/zyndro", "/usr/bin/zyndro"},
            {"/opt/a-b_c.d+e,f@g:h=i/zyndro", "/opt/a-b_c.d+e,f@g:h=i/zyndro"},
            {"/opt/50%/zyndro", "/opt/50%%/zyndro"},
            {"/opt/My App/zyndro", "\"/opt/My App/zyndro\""},
            {"/opt/it's", "\"/opt/it's\""},
            // Inside the quotes \ " ` $ take a backslash, and the value level doubles every backslash.
            {"/opt/$x`y\"z", R"("/opt/\\$x\\`y\\"z")"},
            {"/opt/a\\b", R"("/opt/a\\\\b")"},
            {"/opt/tab\there 100%", R"("/opt/tab\there 100%%")"},
            {"", "\"\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DesktopEntry::quoteExecArgument(c.argument), c.written) << c.argument;
    }
    // Each reserved character alone is enough to make the result quoted; only the outer quotes are
    // checked here.
    for (const char reserved : std::string(" \t\n\"'\\><~|&;$*?#()`")) {
        const std::string written = DesktopEntry::quoteExecArgument(std::string("/a") + reserved + "b");
        EXPECT_TRUE(written.size() > 2 && written.front() == '"' && written.back() == '"') << written;
    }
}

// xdg-open without a desktop environment takes the first word of Exec as the program's path as it stands.
TEST(DesktopEntryTest, XdgOpenWithoutADesktopStartsAPlainProgramPath) {
    const fs::path xdgOpen = Process::findInPath("xdg-open");
    const fs::path xdgMime = Process::findInPath("xdg-mime");
    if (xdgOpen.empty() || xdgMime.empty()) GTEST_SKIP() << "xdg-utils are not installed";
    const test::TempDir dir;
    const fs::path handler = dir.path() / "bin" / "handler";
    // The script writes its first argument, with no newline, to "received" beside itself, so the
    // file holds exactly the URL it was started with.
    test::writeFile(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/received\"\n");
    fs::permissions(handler, fs::perms(0755));
    // The quoted path is followed by %u, which xdg-open replaces with the URL it opens.
    test::writeFile(
            dir.path() / "data" / "applications" / "zyntest-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + DesktopEntry::quoteExecArgument(handler.native()) +
                    " %u\nMimeType=x-scheme-handler/zyntest;\nNoDisplay=true\n");

    // A clean environment: no desktop, a display so that scheme handlers are looked up, no session bus.
    const char *path = std::getenv("PATH");
    // env -i drops the inherited environment; XDG_DATA_DIRS names a folder that does not exist, so
    // only the test's data folder supplies desktop files, and the bus address points to a socket
    // that is never made. PATH falls back to /usr/bin:/bin when unset.
    const std::vector<std::string> environment = {
            "env",
            "-i",
            "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + dir.path().native(),
            "XDG_CONFIG_HOME=" + (dir.path() / "config").native(),
            "XDG_DATA_HOME=" + (dir.path() / "data").native(),
            "XDG_DATA_DIRS=" + (dir.path() / "none").native(),
            "DISPLAY=:zyndro-test",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").native(),
    };
    // Prefixes each command with the env arguments, so every tool runs in the same clean
    // environment.
    auto command = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = environment;
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    std::string error;
    // Records the test handler as the default for the zyntest scheme inside this environment's
    // home and config folders.
    ASSERT_EQ(Process::run(command({xdgMime.native(), "default", "zyntest-handler.desktop", "x-scheme-handler/zyntest"}), error),
              0)
            << error;
    EXPECT_EQ(Process::run(command({xdgOpen.native(), "zyntest://hello?a=1"}), error), 0) << error;
    // The whole URL, query included, must reach the handler unchanged.
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "received"), "zyntest://hello?a=1");
}

} // namespace ZYN
