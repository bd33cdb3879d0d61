/*
 * Runs the desktop integration helpers against real files: the user name, the autostart entry and
 * the URL scheme handler entry. Each test points the XDG configuration and data variables at a
 * fresh temporary root, so written entries land there and not in the user's folders. Written
 * entries are read back with DesktopEntry::readMainGroup, and their Exec values are split with
 * execArguments. The external tools desktop-file-validate and xdg-mime are used only when they are
 * found in the PATH.
 */
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/utility/utility.h"
#include "platform/desktopentry.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

namespace ZYN {
namespace {

// The arguments of an Exec value (already unescaped at the value level), the way a launcher splits them.
std::vector<std::string> execArguments(const std::string &exec) {
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    bool hasArg = false;
    // Inside quotes a backslash takes the next character literally. A quote switches quoting and
    // marks that an argument exists, even an empty one. %% becomes one %, and an unquoted space
    // ends the current argument. Example: "a b" c gives a b and c, and "" alone gives one empty
    // argument.
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes && c == '\\' && i + 1 < exec.size()) {
            current += exec[++i];
        } else if (c == '"') {
            inQuotes = !inQuotes;
            hasArg = true;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            current += exec[++i];
        } else if (c == ' ' && !inQuotes) {
            if (hasArg || !current.empty()) args.push_back(current);
            current.clear();
            hasArg = false;
        } else {
            current += c;
        }
    }
    // The last argument has no space after it to close it.
    if (hasArg || !current.empty()) args.push_back(current);
    return args;
}

// Checks a written entry with the reference validator when it is installed.
void expectValidDesktopFile(const SyncPath &path) {
    const SyncPath validator = Process::findInPath("desktop-file-validate");
    // When the validator is not installed the check is skipped, not failed.
    if (validator.empty()) return;
    std::string error;
    EXPECT_EQ(Process::run({validator.native(), path.native()}, error), 0) << test::readFile(path);
}

std::map<std::string, std::string> mainGroup(const SyncPath &path) {
    std::map<std::string, std::string> keys;
    std::string error;
    // A failed read is reported with its error text, and the map is returned as it stands.
    EXPECT_TRUE(DesktopEntry::readMainGroup(path, keys, error)) << error;
    return keys;
}

// Each test gets fresh XDG folders and a program folder whose name needs every kind of quoting.
class IntegrationTest : public testing::Test {
    protected:
        void SetUp() override {
            setenv("XDG_CONFIG_HOME", (_root.path() / "config").c_str(), 1);
            setenv("XDG_DATA_HOME", (_root.path() / "data").c_str(), 1);
            // Two system folders are listed, so hasSystemLaunchOnStartup can be checked against
            // the second one, sys2.
            setenv("XDG_CONFIG_DIRS",
                   (_root.path() / "sys1").string().append(":").append((_root.path() / "sys2").string()).c_str(), 1);
            // The name holds a space, $, quotes, backticks, % and a backslash, so the Exec value
            // splits back into this one path only if each of them is escaped.
            _programDir = _root.path() / "Program Files $HOME \"q\" `x` 100% back\\slash";
            std::filesystem::create_directories(_programDir);
            // The Exec path of the autostart entry is built from this folder, as the check in the
            // launch test shows.
            CommonUtility::setWorkingDirPath(_programDir);
        }
        // Clears the shared working directory so later tests do not see this test's folder.
        void TearDown() override { CommonUtility::setWorkingDirPath(SyncPath()); }

        test::TempDir _root;
        SyncPath _programDir;
};

TEST_F(IntegrationTest, UserNameIsTheAccountName) {
    const passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Utility::userName(), entry->pw_name);
}

TEST_F(IntegrationTest, LaunchOnStartupWritesAnEntryThatStartsTheServer) {
    EXPECT_FALSE(Utility::hasLaunchOnStartup("Zyndro"));
    ASSERT_TRUE(Utility::setLaunchOnStartup("Zyndro", "Zyndro_client", true));
    // The second call's program name replaces the first, as the Exec check below shows.
    ASSERT_TRUE(Utility::setLaunchOnStartup("Zyndro", "Zyndro", true)); // twice is fine

    const SyncPath path = _root.path() / "config" / "autostart" / "Zyndro.desktop";
    EXPECT_EQ(Utility::launchOnStartupFilePath("Zyndro"), path);
    EXPECT_TRUE(Utility::hasLaunchOnStartup("Zyndro"));
    EXPECT_FALSE(Utility::hasSystemLaunchOnStartup("Zyndro"));
    expectValidDesktopFile(path);

    const auto keys = mainGroup(path);
    EXPECT_EQ(keys.at("Type"), "Application");
    // The quoted program path must come back as exactly one argument.
    EXPECT_EQ(execArguments(keys.at("Exec")), std::vector<std::string>{(_programDir / "Zyndro").native()});
}

TEST_F(IntegrationTest, DisablingRemovesTheEntryAndFailsWhenThereIsNone) {
    // Disabling when there is no entry returns false.
    EXPECT_FALSE(Utility::setLaunchOnStartup("Zyndro", "Zyndro", false));
    ASSERT_TRUE(Utility::setLaunchOnStartup("Zyndro", "Zyndro", true));
    EXPECT_TRUE(Utility::setLaunchOnStartup("Zyndro", "Zyndro", false));
    EXPECT_FALSE(Utility::hasLaunchOnStartup("Zyndro"));
}

struct AutostartCase {
        const char *name;
        const char *fileName;
        std::string content;
        bool counts;
};

TEST_F(IntegrationTest, OnlyAVisibleEntryOfExactlyTheNameCounts) {
    // Each case writes the same file into the user folder and into sys2, so both lookups see it.
    // Only a name of exactly matching case counts, and a Hidden=true entry or a file with no
    // [Desktop Entry] group does not.
    const std::vector<AutostartCase> cases = {
            {"plain entry", "Zyndro.desktop", "[Desktop Entry]\nType=Application\nExec=/x\n", true},
            {"hidden entry", "Zyndro.desktop", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
            {"other case", "zyndro.desktop", "[Desktop Entry]\nType=Application\nExec=/x\n", false},
            {"not an entry", "Zyndro.desktop", "garbage\n", false},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const char *dir : {"config", "sys2"}) {
            // Clearing both folders first keeps the previous case's file from counting.
            std::filesystem::remove_all(_root.path() / dir);
            test::writeFile(_root.path() / dir / "autostart" / testCase.fileName, testCase.content);
        }
        EXPECT_EQ(Utility::hasLaunchOnStartup("Zyndro"), testCase.counts);
        EXPECT_EQ(Utility::hasSystemLaunchOnStartup("Zyndro"), testCase.counts);
    }
}

TEST_F(IntegrationTest, AnApplicationNameCannotLeaveTheAutostartFolder) {
    // A name containing .. is refused, and no entry appears one folder up.
    EXPECT_FALSE(Utility::setLaunchOnStartup("../Zyndro", "Zyndro", true));
    EXPECT_FALSE(std::filesystem::exists(_root.path() / "config" / "Zyndro.desktop"));
}

TEST_F(IntegrationTest, TheUrlSchemeHandlerStartsTheServerWithTheLink) {
    ASSERT_TRUE(Utility::registerUrlScheme());
    ASSERT_TRUE(Utility::registerUrlScheme());

    const SyncPath path = _root.path() / "data" / "applications" / "zyndro-url.desktop";
    EXPECT_EQ(Utility::urlSchemeDesktopFilePath(), path);
    expectValidDesktopFile(path);

    const auto keys = mainGroup(path);
    EXPECT_EQ(keys.at("MimeType"), "x-scheme-handler/zyndro;");
    const auto args = execArguments(keys.at("Exec"));
    ASSERT_EQ(args.size(), 2u);
    // The handler runs the Zyndro program next to the running executable. %u is the desktop field
    // code for a single URL.
    EXPECT_EQ(args[0], (CommonUtility::applicationFilePath().parent_path() / "Zyndro").native());
    EXPECT_EQ(args[1], "%u"); // the link, as one argument

    const SyncPath xdgMime = Process::findInPath("xdg-mime");
    if (xdgMime.empty()) return;
    const SyncPath answer = _root.path() / "answer";
    std::string error;
    // The xdg-mime path and the output path are passed as $0 and $1 instead of being pasted into
    // the command, so the temporary paths need no quoting.
    const std::string query = "\"$0\" query default x-scheme-handler/zyndro > \"$1\"";
    ASSERT_EQ(Process::run({"sh", "-c", query, xdgMime.native(), answer.native()}, error), 0) << error;
    // The default handler for the scheme must be the entry written above.
    EXPECT_EQ(test::readFile(answer), "zyndro-url.desktop\n");
}

} // namespace
} // namespace ZYN
