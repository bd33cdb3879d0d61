#include "libsyncengine/jobs/network/brevanto_api/getaccountinfojob.h"
#include "libsyncengine/jobs/network/brevanto_api/getavatarjob.h"
#include "libsyncengine/jobs/network/brevanto_api/getinfouserjob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class UserJobsTest : public ::testing::Test {
    protected:
        UserJobsTest() : _settings(_emulator) {}
        Emulator _emulator;
        SettingsFixture _settings;
};

} // namespace

TEST_F(UserJobsTest, ProfileAccountAndAvatar) {
    auto user = std::make_shared<GetInfoUserJob>(SettingsFixture::userDbId);
    ASSERT_EQ(user->runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(user->email(), "user@example.test");
    EXPECT_FALSE(user->name().empty());
    EXPECT_FALSE(user->isStaff());
    ASSERT_FALSE(user->avatarUrl().empty());

    auto account = std::make_shared<GetAccountInfoJob>(SettingsFixture::userDbId, _settings.account().accountId);
    ASSERT_EQ(account->runSynchronously().code(), ExitCode::Ok);
    EXPECT_FALSE(account->accountName().empty());

    auto avatar = std::make_shared<GetAvatarJob>(user->avatarUrl());
    ASSERT_EQ(avatar->runSynchronously().code(), ExitCode::Ok);
    ASSERT_TRUE(avatar->avatar());
    ASSERT_GE(avatar->avatar()->size(), 8u);
    EXPECT_EQ(std::string(avatar->avatar()->data() + 1, 3), "PNG");
}

TEST_F(UserJobsTest, AMissingAvatarKeepsTheStorageErrorCode) {
    auto avatar = std::make_shared<GetAvatarJob>(_emulator.baseUrl() + "avatars/999999.png");
    const ExitInfo result = avatar->runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::BackError);
    EXPECT_EQ(result.cause(), ExitCause::ApiErr);
    EXPECT_EQ(avatar->backError().code, "NoSuchKey");
    EXPECT_FALSE(avatar->avatar());
}

TEST_F(UserJobsTest, AnAccountOfAnotherUserIsNoSuccess) {
    auto account = std::make_shared<GetAccountInfoJob>(SettingsFixture::userDbId, UINT64_MAX);
    EXPECT_FALSE(account->runSynchronously());
    EXPECT_TRUE(account->accountName().empty());
}

} // namespace ZYN::test
