/*
 * Runs drive-level jobs against an Emulator backend prepared by SettingsFixture and checks the
 * values they parse, plus the time rules of DriveUserInfoCache. Drive state and faults are changed
 * through the emulator's admin routes between runs, so later jobs see the new answers. The cache
 * test passes explicit steady_clock times instead of waiting for real time to pass.
 */
#include "libsyncengine/jobs/network/zyndro_api/driveuserinfocache.h"
#include "libsyncengine/jobs/network/zyndro_api/getdriveslistjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getdriveuserinfojob.h"
#include "libsyncengine/jobs/network/zyndro_api/getinfodrivejob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class DriveJobsTest : public ::testing::Test {
    protected:
        DriveJobsTest() : _settings(_emulator) {}
        // Admin route of the emulator that holds the state of the fixture account's drive.
        std::string statePath() const { return "/admin/drives/" + std::to_string(_settings.account().driveId) + "/state"; }

        // Declared before _settings so that it is constructed first, because the constructor hands
        // it to _settings.
        Emulator _emulator;
        SettingsFixture _settings;
};

} // namespace

TEST_F(DriveJobsTest, DriveInformationWithMaintenanceTime) {
    auto drive = std::make_shared<GetInfoDriveJob>(SettingsFixture::driveDbId);
    ASSERT_EQ(drive->runSynchronously().code(), ExitCode::Ok);
    EXPECT_FALSE(drive->name().empty());
    EXPECT_EQ(drive->accountId(), static_cast<uint64_t>(_settings.account().accountId));
    EXPECT_TRUE(drive->accountAdmin());
    EXPECT_FALSE(drive->inMaintenance());
    // Without maintenance the job reports a maintenance time of 0.
    EXPECT_EQ(drive->maintenanceTime(), 0);

    (void)_emulator.admin("POST", statePath(), "{\"in_maintenance\":true,\"maintenance_at\":1234,\"is_locked\":true}");
    // Built from the user database id plus the drive id, unlike the first job, which only gets the
    // drive database id.
    auto byUser = std::make_shared<GetInfoDriveJob>(SettingsFixture::userDbId, _settings.account().driveId);
    ASSERT_EQ(byUser->runSynchronously().code(), ExitCode::Ok);
    EXPECT_TRUE(byUser->inMaintenance());
    EXPECT_EQ(byUser->maintenanceTime(), 1234);
    EXPECT_TRUE(byUser->isLocked());
}

TEST_F(DriveJobsTest, ADriveThatCannotBeReadIsNoSuccess) {
    const std::pair<int, ExitCause> cases[] = {{403, ExitCause::HttpErrForbidden}, {404, ExitCause::NotFound}};
    for (const auto &[status, cause] : cases) {
        (void)_emulator.admin("DELETE", "/admin/faults");
        _emulator.addFault("{\"route\":\"drive_info\",\"kind\":\"status\",\"status\":" + std::to_string(status) +
                           ",\"code\":\"access_denied\"}");
        auto drive = std::make_shared<GetInfoDriveJob>(SettingsFixture::driveDbId);
        const ExitInfo result = drive->runSynchronously();
        EXPECT_EQ(result.code(), ExitCode::BackError) << status;
        EXPECT_EQ(result.cause(), cause) << status;
        // A failed read leaves the name unfilled.
        EXPECT_TRUE(drive->name().empty()) << status;
    }
}

TEST_F(DriveJobsTest, DrivesListAndDriveUser) {
    auto list = std::make_shared<GetDrivesListJob>(SettingsFixture::userDbId);
    ASSERT_EQ(list->runSynchronously().code(), ExitCode::Ok);
    ASSERT_EQ(list->drives().size(), 1u);
    EXPECT_EQ(list->drives()[0].driveId(), _settings.account().driveId);
    EXPECT_EQ(list->drives()[0].userId(), _settings.account().userId);
    EXPECT_EQ(list->drives()[0].accountId(), _settings.account().accountId);
    EXPECT_FALSE(list->drives()[0].name().isEmpty());
    // Entries built from the list carry a userDbId of 0.
    EXPECT_EQ(list->drives()[0].userDbId(), 0);

    auto user = std::make_shared<GetDriveUserInfoJob>(SettingsFixture::driveDbId, _settings.account().userId);
    ASSERT_EQ(user->runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(user->email(), "user@example.test");
    EXPECT_FALSE(user->name().empty());
}

TEST(DriveUserInfoCacheTest, EntriesLiveOneHour) {
    DriveUserInfoCache cache;
    const auto t0 = std::chrono::steady_clock::now();
    cache.insert(1, 2, {"Ann", "ann@x", "https://a"}, t0);
    // A read at exactly insert time plus lifetime still finds the entry, so expiry happens
    // strictly after the lifetime.
    EXPECT_EQ(cache.get(1, 2, t0 + DriveUserInfoCache::lifetime)->name, "Ann") << "still valid at one hour";
    EXPECT_FALSE(cache.get(2, 1, t0)) << "the key is ordered";
    EXPECT_FALSE(cache.get(1, 2, t0 + DriveUserInfoCache::lifetime + std::chrono::nanoseconds(1)));
    // This read uses a time earlier than the expiring read, so it can only fail because the
    // earlier read erased the entry.
    EXPECT_FALSE(cache.get(1, 2, t0)) << "an expired entry is removed by the read that finds it";

    cache.insert(1, 2, {"Ann", "ann@x", "https://a"}, t0);
    cache.insert(1, 2, {"Bob", "bob@x", "https://b"}, t0 + std::chrono::minutes(50));
    // The read comes 100 minutes after the first insert but only 50 after the second, so it
    // succeeds only if the second insert restarted the entry's lifetime.
    const auto renewed = cache.get(1, 2, t0 + std::chrono::minutes(100));
    ASSERT_TRUE(renewed) << "inserting again restarts the hour";
    EXPECT_EQ(renewed->email, "bob@x");
}

} // namespace ZYN::test
