/*
 * Tests version parsing and comparison, the current version strings, and how service base URLs are
 * chosen. A base can come from a built-in production value, a built-in pre-production value, a
 * settings override or an environment override. The URL test changes process state (environment
 * variables and production overrides) and restores it at the end. The pre-production switch is
 * tested in child processes, because it is read once per process.
 */
#include "libcommon/utility/commonutility.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ZYN {

// Numbers are read per dot-separated component, keeping the leading digits ("2a" gives 2), and a
// build number in parentheses is appended. The list stops at the first component that starts with
// no digit or overflows 32 bits, so "1.x.3" gives {1}.
TEST(CommonUtilityVersionTest, VersionLists) {
    struct Case {
            std::string text;
            std::vector<int32_t> numbers;
    };
    const Case cases[] = {
            {"3.8.5 (build 2)", {3, 8, 5, 2}},
            {"3.8.5", {3, 8, 5}},
            {"3.8.5(build7)", {3, 8, 5, 7}},
            {"3.4.0.0", {3, 4, 0, 0}},
            {"10.2a.3", {10, 2, 3}},
            {"abc", {}},
            {"", {}},
            {"1.x.3", {1}},
            {"1.99999999999.3", {1}}, // too large for 32 bits: the list ends there
    };
    for (const auto &c : cases) {
        // Seeding the vector with 42 makes each case also prove that the output is cleared first.
        std::vector<int32_t> numbers{42};
        CommonUtility::versionNumbers(c.text, numbers);
        EXPECT_EQ(numbers, c.numbers) << c.text;
    }
}

// Components compare numerically, so 3.8.10 is above 3.8.9. A version with no build is lower than
// the same version with one. "(build 2)" and ".2" are equal, so neither is lower, and an empty
// version is lower than 1.0.0.
TEST(CommonUtilityVersionTest, Comparison) {
    struct Case {
            std::string first;
            std::string second;
            bool lower;
    };
    const Case cases[] = {
            {"3.8.5", "3.8.5 (build 2)", true},
            {"3.8.5 (build 2)", "3.8.5.2", false},
            {"3.8.5.2", "3.8.5 (build 2)", false},
            {"3.8.10", "3.8.9", false},
            {"3.8.9", "3.8.10", true},
            {"3.10.0", "3.9.9", false},
            {"3.6.4", "3.6.4", false},
            {"", "1.0.0", true},
            {"1.0.0", "", false},
            {"3.6.4 (build 12)", "3.6.4 (build 9)", false},
            {"3.6.4 (build 9)", "3.6.4 (build 12)", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CommonUtility::isVersionLower(c.first, c.second), c.lower) << c.first << " < " << c.second;
    }
}

TEST(CommonUtilityVersionTest, CurrentVersion) {
    EXPECT_EQ(CommonUtility::currentVersion(), "3.8.5");
    EXPECT_EQ(CommonUtility::currentVersionWithBuild(), "3.8.5.2");
    EXPECT_EQ(CommonUtility::currentBuildNumber(), 2);
    EXPECT_EQ(CommonUtility::versionText(), "3.8.5 (build 2)");
    // dbVersionNumber drops the build suffix and leaves a plain version unchanged.
    EXPECT_EQ(CommonUtility::dbVersionNumber("3.6.4 (build 12)"), "3.6.4");
    EXPECT_EQ(CommonUtility::dbVersionNumber("3.6.4"), "3.6.4");
    EXPECT_TRUE(CommonUtility::startsWith(CommonUtility::userAgentString(), std::string("Zyndro / 3.8.5 (build 2) (")));
    EXPECT_TRUE(CommonUtility::endsWith(CommonUtility::userAgentString(), std::string(")")));

    const Platform platform = CommonUtility::platform();
    // Only Linux platforms are accepted, and the OS version must parse into exactly three numbers.
    EXPECT_TRUE(platform == Platform::LinuxAMD || platform == Platform::LinuxARM);
    std::vector<int32_t> osNumbers;
    CommonUtility::versionNumbers(CommonUtility::getOsVersion(), osNumbers);
    EXPECT_EQ(osNumbers.size(), 3u) << CommonUtility::getOsVersion();
}

TEST(CommonUtilityVersionTest, ServiceAddresses) {
    // Clears any leftover environment overrides so that the first lookups return built-in values.
    unsetenv("ZYNDRO_API_URL");
    unsetenv("ZYNDRO_LOGIN_URL");
    const std::string productionApi = CommonUtility::serviceUrl(ServiceUrl::Api, false);
    const std::string preprodApi = CommonUtility::serviceUrl(ServiceUrl::Api, true);
    EXPECT_NE(productionApi, preprodApi);
    // Every API base, production or pre-production, is https and ends in a slash, so a version
    // number can be appended directly.
    for (const auto kind : {ServiceUrl::Api, ServiceUrl::DriveApi, ServiceUrl::NotifyApi}) {
        for (const bool preprod : {false, true}) {
            const std::string url = CommonUtility::serviceUrl(kind, preprod);
            EXPECT_TRUE(CommonUtility::startsWith(url, std::string("https://"))) << url;
            EXPECT_TRUE(CommonUtility::endsWith(url, std::string("/"))) << url;
        }
    }
    // The login base, by contrast, carries no trailing slash.
    EXPECT_FALSE(CommonUtility::endsWith(CommonUtility::serviceUrl(ServiceUrl::Login, false), std::string("/")));

    // The version follows the base with no separator added.
    EXPECT_EQ(CommonUtility::apiUrl(2, true), productionApi + "2");

    // Settings replace the built-in production values; the slash rule holds whatever was given.
    CommonUtility::setProductionUrl(ServiceUrl::Api, "https://api.example.test");
    // The override had no trailing slash, so one is added. The pre-production base is unaffected
    // by a production override.
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Api, false), "https://api.example.test/");
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Api, true), preprodApi);
    CommonUtility::setProductionUrl(ServiceUrl::Login, "https://login.example.test/");
    // For login the rule is reversed: a given trailing slash is removed.
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Login, false), "https://login.example.test");

    // The environment replaces both (local emulator).
    ASSERT_EQ(CommonUtility::writeEnvironmentVariable("ZYNDRO_API_URL", "https://127.0.0.1:8443/api", 1), 0);
    ASSERT_EQ(CommonUtility::writeEnvironmentVariable("ZYNDRO_LOGIN_URL", "https://127.0.0.1:8443/login/", 1), 0);
    // With the variable set, the production and pre-production lookups both return it, normalised
    // by the same slash rules.
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Api, false), "https://127.0.0.1:8443/api/");
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Api, true), "https://127.0.0.1:8443/api/");
    EXPECT_EQ(CommonUtility::apiUrl(1, true), "https://127.0.0.1:8443/api/1");
    EXPECT_EQ(CommonUtility::loginApiUrl(), "https://127.0.0.1:8443/login");
    // Unsetting the variables and setting an empty production override brings back the built-in
    // value, as the following check shows.
    unsetenv("ZYNDRO_API_URL");
    unsetenv("ZYNDRO_LOGIN_URL");
    CommonUtility::setProductionUrl(ServiceUrl::Api, "");
    EXPECT_EQ(CommonUtility::serviceUrl(ServiceUrl::Api, false), productionApi);
}

namespace {

// In a fresh process (the switch is read once): exits 0 when every base follows `preprod`.
void checkPreprodSwitch(const char *value, bool preprod) {
    // Runs in a death-test child: sets or unsets the switch, then checks that usePreprodUrl
    // matches it and that each URL helper equals the matching base plus its version. apiUrl(1,
    // true) must give the production base either way.
    if (value)
        setenv("ZYNDRO_USE_PREPROD_URL", value, 1);
    else
        unsetenv("ZYNDRO_USE_PREPROD_URL");
    const bool ok = CommonUtility::usePreprodUrl() == preprod &&
                    CommonUtility::driveApiUrl(3) == CommonUtility::serviceUrl(ServiceUrl::DriveApi, preprod) + "3" &&
                    CommonUtility::notifyApiUrl(2) == CommonUtility::serviceUrl(ServiceUrl::NotifyApi, preprod) + "2" &&
                    CommonUtility::loginApiUrl() == CommonUtility::serviceUrl(ServiceUrl::Login, preprod) &&
                    CommonUtility::apiUrl(2) == CommonUtility::serviceUrl(ServiceUrl::Api, preprod) + "2" &&
                    CommonUtility::apiUrl(1, true) == CommonUtility::serviceUrl(ServiceUrl::Api, false) + "1";
    // The result leaves through the exit code; if the function simply returned, EXPECT_EXIT would
    // report a failure.
    std::exit(ok ? 0 : 1);
}

} // namespace

TEST(CommonUtilityVersionTest, PreprodSwitchNeedsExactlyOne) {
    // The threadsafe style re-runs the test binary for each child, so the switch is read fresh
    // there and no value cached earlier in this process carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
            const char *value;
            bool preprod;
    };
    // Only the exact text "1" turns pre-production on; "11", " 1", "0", the empty string and an
    // unset variable do not.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"11", false}, {"", false}, {" 1", false}, {"1", true}};
    for (const auto &c : cases) {
        EXPECT_EXIT(checkPreprodSwitch(c.value, c.preprod), testing::ExitedWithCode(0), "") << (c.value ? c.value : "(unset)");
    }
}

} // namespace ZYN
