/*
 * Checks how RunnerOptions::parse turns a command line into options or refuses it with a single
 * message, and how readRefreshToken and readTokenFile then get the refresh token. Most cases start
 * from withBase, a complete command line that lacks only a mode, and add or drop options so that
 * each case triggers one error. Parsing and reading are separate steps: parse keeps only "-" or
 * the file path, and a later readRefreshToken call reads from the given stream or file. The
 * token-file cases create files with chosen modes in a temporary folder and check that each
 * refusal names the file.
 */
#include "runneroptions.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {
namespace {

// Copies the base arguments, removes each name in drop together with the value after it, then
// appends extra. For example, drop {"--data"} removes both "--data" and "/d". The base sets no
// mode, so withBase({}) on its own is refused for lacking --until-idle or --watch.
std::vector<std::string> withBase(std::vector<std::string> extra, const std::vector<std::string> &drop = {}) {
    std::vector<std::string> base{"--data", "/d", "--local", "/l", "--drive-id", "7", "--user-id", "9", "--refresh-token", "-"};
    for (const auto &name : drop) {
        const auto it = std::find(base.begin(), base.end(), name);
        // Each dropped name must be one of the base's option names, because the erase removes the
        // name and the value after it as a pair.
        base.erase(it, it + 2);
    }
    // Extras are appended after the base, so an extra "--drive-id" gives that option a second time
    // instead of replacing the first.
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

// Each case changes a valid command line in one way. parse must return nothing and set exactly the
// listed message.
TEST(RunnerOptionsTest, RefusedCommandLinesSayWhy) {
    // Each expected message is compared as a whole string, so any change to the parser's wording
    // must also be made here.
    const struct {
            std::vector<std::string> args;
            std::string error;
    } cases[] = {
            {withBase({}), "give exactly one of --until-idle and --watch"},
            {withBase({"--until-idle", "--watch"}), "give exactly one of --until-idle and --watch"},
            {withBase({"--watch", "--timeout", "5"}), "--timeout goes with --until-idle only"},
            {withBase({"--until-idle"}, {"--data"}), "--data is required"},
            {withBase({"--until-idle"}, {"--refresh-token"}),
             "give one of --refresh-token - (standard input) and --refresh-token-file F"},
            {withBase({"--until-idle", "--refresh-token-file", "/t"}),
             "give one of --refresh-token - (standard input) and --refresh-token-file F"},
            {withBase({"--until-idle", "--refresh-token-file", ""}, {"--refresh-token"}), "--refresh-token-file needs a value"},
            {withBase({"--until-idle", "--refresh-token", "secret-token"}, {"--refresh-token"}),
             "--refresh-token takes no token on the command line, where other users can read it: use - for standard input or "
             "--refresh-token-file F"},
            {withBase({"--until-idle"}, {"--drive-id"}), "--drive-id is required"},
            {withBase({"--until-idle", "--drive-id", "8"}), "--drive-id is given twice"},
            {withBase({"--until-idle", "--timeout"}), "--timeout needs a value"},
            {withBase({"--until-idle", "--timeout", "0"}), "--timeout must be a positive whole number of seconds"},
            {withBase({"--until-idle", "--timeout", "5s"}), "--timeout must be a positive whole number of seconds"},
            {withBase({"--until-idle", "--verbose"}), "unknown argument '--verbose'"},
            {withBase({"--until-idle", "--remote-folder-id", ""}), "--remote-folder-id needs a value"},
            {{"--data", "/d", "--local", "/l", "--drive-id", "7x", "--user-id", "9", "--refresh-token", "-", "--watch"},
             "--drive-id must be a positive whole number"},
            {{"--data", "/d", "--local", "/l", "--drive-id", "7", "--user-id", "-9", "--refresh-token", "-", "--watch"},
             "--user-id must be a positive whole number"},
    };
    for (const auto &c : cases) {
        std::string error;
        // The streamed text labels a failure with the case's expected message, because the
        // argument vector itself is not printed.
        EXPECT_FALSE(RunnerOptions::parse(c.args, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// Options may appear in any order. The parsed result keeps the refresh token as the "-" marker and
// leaves timeout empty in watch mode.
TEST(RunnerOptionsTest, AWholeCommandLineGivesEveryValue) {
    std::string error;
    const auto options = RunnerOptions::parse({"--watch", "--user-id", "9", "--remote-folder-id", "42", "--data", "rel/data",
                                               "--local", "/l/../sync", "--drive-id", "7", "--refresh-token", "-"},
                                              error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->mode, RunnerOptions::Mode::Watch);
    EXPECT_EQ(options->driveId, 7);
    EXPECT_EQ(options->userId, 9);
    EXPECT_EQ(options->remoteFolderId, "42");
    EXPECT_EQ(options->refreshToken, "-"); // read from standard input later
    EXPECT_FALSE(options->timeout);
    // Relative and dotted paths are made absolute: later runs compare them with the stored sync.
    EXPECT_EQ(options->dataDir, std::filesystem::current_path() / "rel/data");
    // "/l/../sync" is normalised: ".." removes "l", giving "/sync".
    EXPECT_EQ(options->localPath, SyncPath("/sync"));

    // In until-idle mode the timeout is kept in seconds, and a missing --remote-folder-id leaves
    // the id empty.
    const auto untilIdle = RunnerOptions::parse(withBase({"--until-idle", "--timeout", "30"}), error);
    ASSERT_TRUE(untilIdle) << error;
    EXPECT_EQ(untilIdle->mode, RunnerOptions::Mode::UntilIdle);
    EXPECT_EQ(untilIdle->timeout, std::chrono::seconds(30));
    EXPECT_TRUE(untilIdle->remoteFolderId.empty());
}

TEST(RunnerOptionsTest, TheTokenComesFromStandardInputOrAPrivateFile) {
    test::TempDir dir;
    std::string error;
    auto options =
            RunnerOptions::parse(withBase({"--until-idle", "--refresh-token-file", "rel/token"}, {"--refresh-token"}), error);
    ASSERT_TRUE(options) << error;
    // A relative token file path is made absolute against the current directory at parse time, the
    // same way --data is.
    EXPECT_EQ(options->refreshTokenFile, std::filesystem::current_path() / "rel/token");

    // A private file gives its first line.
    options->refreshTokenFile = dir.path() / "token";
    // Only the first line is the token; the second line must be ignored.
    std::ofstream(options->refreshTokenFile) << "file-token\nignored\n";
    // Mode 0600 is set explicitly because files open to group or others are refused.
    ASSERT_EQ(::chmod(options->refreshTokenFile.c_str(), 0600), 0);
    // When a token file is set, the token must come from the file, so this stream's token must not
    // be used.
    std::istringstream unusedInput("input-token\n");
    ASSERT_TRUE(options->readRefreshToken(unusedInput, error)) << error;
    EXPECT_EQ(options->refreshToken, "file-token");

    // "-" reads standard input.
    auto fromInput = RunnerOptions::parse(withBase({"--until-idle"}), error);
    ASSERT_TRUE(fromInput) << error;
    // The trailing space and the carriage return are trimmed: "input-token \r\n" gives
    // "input-token".
    std::istringstream input("input-token \r\n");
    ASSERT_TRUE(fromInput->readRefreshToken(input, error)) << error;
    EXPECT_EQ(fromInput->refreshToken, "input-token");
}

TEST(RunnerOptionsTest, ATokenFileOpenToOthersIsRefusedByName) {
    test::TempDir dir;
    // Writes the text (by default a token and a newline) to a named file in the temporary folder,
    // then sets its mode with chmod, which is not reduced by the umask.
    const auto file = [&dir](const std::string &name, mode_t mode, const std::string &text = "a-token\n") {
        const auto path = dir.path() / name;
        std::ofstream(path) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const struct {
            std::filesystem::path path;
            // An empty error means the read must succeed and give "a-token".
            std::string error; // empty: read
    } cases[] = {
            {file("private", 0600), ""},
            {file("owner-read-only", 0400), ""},
            {file("group-readable", 0640), "is open to group or others (mode 0640); make it private: chmod 600"},
            {file("other-readable", 0604), "is open to group or others (mode 0604); make it private: chmod 600"},
            {file("group-writable", 0620), "is open to group or others (mode 0620)"},
            {file("empty", 0600, ""), "gave no token"},
            {dir.path() / "missing", "cannot open the token file"},
            {dir.path(), "is not a regular file"},
    };
    for (const auto &c : cases) {
        std::string token;
        std::string error;
        // readTokenFile is called directly here, and its outcome is seen only in the return value,
        // token and error.
        const bool read = RunnerOptions::readTokenFile(c.path, token, error);
        // Success is expected exactly when the case has no message.
        EXPECT_EQ(read, c.error.empty()) << c.path << ": " << error;
        if (c.error.empty()) {
            EXPECT_EQ(token, "a-token");
            continue;
        }
        // Messages are matched as substrings, so a case can check only part of a message; the 0620
        // case checks only the mode.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Every refusal must name the path it refused.
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << "the message names the file: " << error;
        // A refused read leaves token empty, so no partial value is passed on.
        EXPECT_TRUE(token.empty()) << c.path;
    }

    // A link is not followed, even to a private file: what is checked is what is read.
    const auto link = dir.path() / "link";
    // The link points to the private 0600 file, so the refusal shows that the link itself is
    // refused and its target is not read.
    std::filesystem::create_symlink(dir.path() / "private", link);
    std::string token;
    std::string error;
    EXPECT_FALSE(RunnerOptions::readTokenFile(link, token, error));
    EXPECT_NE(error.find(link.string()), std::string::npos) << error;

    // Another user's file, private to that user, is not this user's token (only root can make one here).
    if (::geteuid() == 0) {
        const auto foreign = file("foreign", 0600);
        // Gives the file a uid and gid other than root's, while its mode stays 0600.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(RunnerOptions::readTokenFile(foreign, token, error));
        EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    }
}

// Each option must start its own line after a newline and two spaces, with a space after its
// placeholder. For example, the search for "\n  --timeout S " fails if the option is joined to
// another line or its placeholder changes.
TEST(RunnerOptionsTest, TheUsageExplainsEveryOption) {
    const std::string usage = RunnerOptions::usage;
    for (const char *option : {"--data DIR ", "--local PATH ", "--drive-id N ", "--user-id N ", "--refresh-token - ",
                               "--refresh-token-file F ", "--remote-folder-id ID ", "--until-idle ", "--timeout S ", "--watch "})
        EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option << " has no line of its own";
}

} // namespace
} // namespace ZYN
