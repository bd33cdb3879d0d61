#include "libsyncengine/jobs/network/brevanto_api/getappversionjob.h"
#include "libsyncengine/support/emulator.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

std::string version(const std::string &type, const std::string &tag, int build, const std::string &link,
                    const std::string &minOs = "6.1") {
    return "{\"type\":\"" + type + "\",\"tag\":\"" + tag + "\",\"build_version\":" + std::to_string(build) +
           ",\"build_min_os_version\":\"" + minOs + "\",\"download_link\":\"" + link + "\"}";
}

class AppVersionTest : public ::testing::Test {
    protected:
        void publish(const std::string &prod, const std::string &versions) const {
            (void)_emulator.admin("POST", "/admin/config",
                                  "{\"app_versions\":{\"prod_version\":\"" + prod +
                                          "\",\"application\":{\"min_version\":\"3.1.0\",\"published_versions\":[" + versions +
                                          "]}}}");
        }
        std::shared_ptr<GetAppVersionJob> run(ExitInfo &result, Platform platform = Platform::LinuxAMD) const {
            auto job = std::make_shared<GetAppVersionJob>(platform, "a1b2", std::vector<int>{7, 9});
            result = job->runSynchronously();
            return job;
        }

        Emulator _emulator;
};

} // namespace

TEST(AppVersionWordsTest, PlatformAndChannelWords) {
    EXPECT_EQ(GetAppVersionJob::platformPathName(Platform::LinuxAMD), "linux-amd");
    EXPECT_EQ(GetAppVersionJob::platformPathName(Platform::LinuxARM), "linux-arm");
    EXPECT_EQ(GetAppVersionJob::platformPathName(Platform::WindowsServer), "windows");
    EXPECT_EQ(GetAppVersionJob::platformPathName(Platform::MacOS), "mac-os");
    for (const VersionChannel channel :
         {VersionChannel::Prod, VersionChannel::Next, VersionChannel::Beta, VersionChannel::Internal}) {
        EXPECT_EQ(GetAppVersionJob::channelFromText(GetAppVersionJob::channelToText(channel)), channel);
    }
    EXPECT_EQ(GetAppVersionJob::channelToText(VersionChannel::Legacy), "unknown");
    EXPECT_EQ(GetAppVersionJob::channelFromText("legacy"), VersionChannel::Unknown);
}

TEST_F(AppVersionTest, ReadsOneRecordPerChannelTheLaterWinning) {
    publish("beta", version("production", "3.6.0", 20240101, "https://d/prod", "") + "," +
                            version("beta", "3.7.0", 20240201, "https://d/beta1") + "," +
                            version("beta", "3.7.1", 20240202, "https://d/beta2"));
    ExitInfo result;
    const auto job = run(result);
    ASSERT_EQ(result.code(), ExitCode::Ok);
    EXPECT_EQ(job->prodVersionChannel(), VersionChannel::Beta);
    EXPECT_EQ(job->minVersion(), "3.1.0");
    ASSERT_EQ(job->versionInfo().size(), 2u);
    const VersionInfo &beta = job->versionInfo().at(VersionChannel::Beta);
    EXPECT_EQ(beta.tag, "3.7.1");
    EXPECT_EQ(beta.buildVersion, 20240202u);
    EXPECT_EQ(beta.downloadUrl, "https://d/beta2");
    EXPECT_EQ(job->versionInfo().at(VersionChannel::Prod).buildMinOsVersion, "") << "an empty minimum OS is accepted";
}

TEST_F(AppVersionTest, IncompleteRecordsAreMissingData) {
    const std::string incomplete[] = {version("beta", "", 1, "https://d/x"), version("beta", "3.7.0", 0, "https://d/x"),
                                      version("beta", "3.7.0", 1, ""), version("nightly", "3.7.0", 1, "https://d/x"),
                                      "{\"type\":\"beta\",\"tag\":\"3.7.0\",\"build_version\":1}"};
    for (const std::string &element : incomplete) {
        publish("production", element);
        ExitInfo result;
        (void)run(result);
        EXPECT_EQ(result.code(), ExitCode::BackError) << element;
        EXPECT_EQ(result.cause(), ExitCause::MissingReplyData) << element;
    }
    publish("something-new", "");
    ExitInfo result;
    const auto job = run(result);
    EXPECT_EQ(result.code(), ExitCode::Ok) << "an unknown production channel and no version";
    EXPECT_EQ(job->prodVersionChannel(), VersionChannel::Unknown);
    EXPECT_TRUE(job->versionInfo().empty());
}

TEST_F(AppVersionTest, AFailedRequestIsNoSuccess) {
    _emulator.addFault("{\"route\":\"app_version\",\"kind\":\"status\",\"status\":400,\"code\":\"bad_request\"}");
    ExitInfo result;
    (void)run(result);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.code(), ExitCode::Unknown);
}

} // namespace ZYN::test
