#include "runneroptions.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

std::vector<std::string> withBase(std::vector<std::string> extra, const std::vector<std::string> &drop = {}) {
    std::vector<std::string> base{"--data", "/d", "--local", "/l", "--drive-id", "7", "--user-id", "9", "--refresh-token", "t"};
    for (const auto &name : drop) {
        const auto it = std::find(base.begin(), base.end(), name);
        base.erase(it, it + 2);
    }
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

TEST(RunnerOptionsTest, RefusedCommandLinesSayWhy) {
    const struct {
            std::vector<std::string> args;
            std::string error;
    } cases[] = {
            {withBase({}), "give exactly one of --until-idle and --watch"},
            {withBase({"--until-idle", "--watch"}), "give exactly one of --until-idle and --watch"},
            {withBase({"--watch", "--timeout", "5"}), "--timeout goes with --until-idle only"},
            {withBase({"--until-idle"}, {"--data"}), "--data is required"},
            {withBase({"--until-idle"}, {"--refresh-token"}), "--refresh-token is required"},
            {withBase({"--until-idle"}, {"--drive-id"}), "--drive-id is required"},
            {withBase({"--until-idle", "--drive-id", "8"}), "--drive-id is given twice"},
            {withBase({"--until-idle", "--timeout"}), "--timeout needs a value"},
            {withBase({"--until-idle", "--timeout", "0"}), "--timeout must be a positive whole number of seconds"},
            {withBase({"--until-idle", "--timeout", "5s"}), "--timeout must be a positive whole number of seconds"},
            {withBase({"--until-idle", "--verbose"}), "unknown argument '--verbose'"},
            {withBase({"--until-idle", "--remote-folder-id", ""}), "--remote-folder-id needs a value"},
            {{"--data", "/d", "--local", "/l", "--drive-id", "7x", "--user-id", "9", "--refresh-token", "t", "--watch"},
             "--drive-id must be a positive whole number"},
            {{"--data", "/d", "--local", "/l", "--drive-id", "7", "--user-id", "-9", "--refresh-token", "t", "--watch"},
             "--user-id must be a positive whole number"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(RunnerOptions::parse(c.args, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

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
    EXPECT_EQ(options->localPath, SyncPath("/sync"));

    const auto untilIdle = RunnerOptions::parse(withBase({"--until-idle", "--timeout", "30"}), error);
    ASSERT_TRUE(untilIdle) << error;
    EXPECT_EQ(untilIdle->mode, RunnerOptions::Mode::UntilIdle);
    EXPECT_EQ(untilIdle->timeout, std::chrono::seconds(30));
    EXPECT_TRUE(untilIdle->remoteFolderId.empty());
}

} // namespace
} // namespace ZYN
