/*
 * Tests AbstractTokenNetworkJob against the emulator: how the address follows the API type, how
 * constructor failures map to exit codes, how a 401 leads to a token refresh (shared by two
 * concurrent jobs, revoked, or lost to a network fault), how reply statuses and error codes become
 * ExitCode and ExitCause, and how maintenance notices in JSON bodies are read. ApiJob opens up
 * protected members of the base (getUrl, handleJsonResponse, trials) and adds "/profile" for
 * profile jobs. TokenJobTest builds the emulator first and the signed-in settings over it. A last
 * test checks that the backend vocabulary lookups match texts exactly.
 */
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/network/apitoken.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/network/backendvocabulary.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ZYN::test {

namespace {

using namespace std::chrono_literals;

// An API job of the user's profile (general API) or of the drive's information (drive API).
class ApiJob : public AbstractTokenNetworkJob {
    public:
        // Every ApiJob sends GET. A Drive job can be built from a drive row alone, and a Notify
        // job from a user row plus a drive id, as the first test shows.
        ApiJob(ApiType type, int userDbId, int driveDbId, int driveId = 0) :
            AbstractTokenNetworkJob(type, userDbId, 0, driveDbId, driveId) {
            _httpMethod = "GET";
        }
        using AbstractTokenNetworkJob::getUrl;
        // Feeds a body straight into the base's JSON handling, without any request, so the
        // maintenance cases can be tested offline.
        ExitInfo readJson(const std::string &text) { return handleJsonResponse(text); }
        // A count of 0 shows that the job gave up retrying, which is what the maintenance notices
        // are expected to cause.
        int trialsLeft() const { return trials(); }

    protected:
        // For a Profile job this turns the base address into "…2/profile". Other jobs keep the
        // base address unchanged.
        std::string getSpecificUrl() override { return AbstractTokenNetworkJob::getSpecificUrl() + (_profile ? "/profile" : ""); }

    private:
        // Only profile() sets this flag.
        bool _profile = false;

    public:
        // Passes drive row 0 because a profile request concerns only the user.
        static std::shared_ptr<ApiJob> profile(int userDbId) {
            auto job = std::make_shared<ApiJob>(ApiType::Profile, userDbId, 0);
            job->_profile = true;
            return job;
        }
};

class TokenJobTest : public ::testing::Test {
    protected:
        // _settings is built from _emulator, so _emulator must be declared first, as it is below.
        // Clearing the requests afterwards means the request counts in the tests leave out
        // whatever the setup sent.
        TokenJobTest() : _settings(_emulator) { _emulator.clearRequests(); }
        // The body for the admin token routes, e.g. {"user_id":42} for user 42.
        std::string userJson() const { return "{\"user_id\":" + std::to_string(_settings.account().userId) + "}"; }
        // The flag that reports whether a token was found is ignored. A missing token therefore
        // comes back as a default ApiToken.
        ApiToken storedToken() const {
            ApiToken token;
            bool found = false;
            (void)KeyChainManager::instance(true)->readApiToken(_settings.keychainKey(), token, found);
            return token;
        }

        // Declared before _settings, whose constructor uses it.
        Emulator _emulator;
        SettingsFixture _settings;
};

} // namespace

TEST_F(TokenJobTest, AddressFollowsTheApiKind) {
    const auto profile = ApiJob::profile(SettingsFixture::userDbId);
    EXPECT_EQ(profile->getUrl(), _emulator.baseUrl() + "2/profile");
    ApiJob drive(ApiJob::ApiType::Drive, 0, SettingsFixture::driveDbId);
    EXPECT_EQ(drive.getUrl(), _emulator.baseUrl() + "2/drive/" + std::to_string(_settings.account().driveId));
    // The job learns the user from the drive row alone.
    EXPECT_EQ(drive.userId(), _settings.account().userId);
    EXPECT_EQ(drive.userDbId(), SettingsFixture::userDbId);
    // Once the user is cached, a job may name the user row and the drive id directly.
    ApiJob byIds(ApiJob::ApiType::Notify, SettingsFixture::userDbId, 0, 77);
    EXPECT_EQ(byIds.getUrl(), _emulator.baseUrl() + "2/drive/77");
}

// Each constructor failure is thrown, and exception2ExitCode turns the caught exception into the
// code that a caller would report.
TEST_F(TokenJobTest, ConstructionFailuresMapToTheirCodes) {
    try {
        // With no user row and no drive row, the parameters themselves are rejected.
        ApiJob job(ApiJob::ApiType::DriveByUser, 0, 0);
        FAIL() << "no user row id";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Invalid parameters!");
        EXPECT_EQ(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCode::Unknown);
    }
    try {
        // Drive row 42 does not exist in the settings, which is a data error rather than a
        // parameter error.
        ApiJob job(ApiJob::ApiType::Drive, 0, 42);
        FAIL() << "no such drive row";
    } catch (const std::exception &e) {
        EXPECT_EQ(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCode::DataError);
    }
    try {
        ApiJob job(ApiJob::ApiType::Drive, 9, 0, 5); // a user that no job cached yet
        FAIL() << "user not cached";
    } catch (const std::exception &e) {
        EXPECT_EQ(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCode::Unknown);
    }
    (void)KeyChainManager::instance(true)->deleteToken(_settings.keychainKey());
    try {
        ApiJob job(ApiJob::ApiType::Drive, 0, SettingsFixture::driveDbId);
        FAIL() << "no stored token";
    } catch (const std::exception &e) {
        EXPECT_EQ(AbstractTokenNetworkJob::exception2ExitCode(e), ExitCode::InvalidToken);
    }
}

TEST_F(TokenJobTest, TwoJobsRejectedTogetherCauseOneRefresh) {
    (void)_emulator.admin("POST", "/admin/tokens/expire", userJson());
    // The 700 ms delay keeps the first refresh open while the second job's 401 arrives, so the
    // second job must wait for that refresh instead of starting its own.
    _emulator.addFault(R"({"route":"token","kind":"latency","latency_ms":700})"); // both meet 401 during the refresh
    const auto manager = SyncJobManager::instance();
    ASSERT_TRUE(manager);
    std::vector<std::shared_ptr<ApiJob>> jobs{ApiJob::profile(SettingsFixture::userDbId),
                                              ApiJob::profile(SettingsFixture::userDbId)};
    // Atomic because the callbacks run on the manager's threads.
    std::atomic<int> ended{0};
    for (const auto &job : jobs) {
        job->setAdditionalCallback([&](int64_t) { ++ended; });
        manager->queueAsyncJob(job);
    }
    // Waits at most 2000 × 10 ms = 20 s for both jobs to end.
    for (int i = 0; i < 2000 && ended < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ended, 2);
    for (const auto &job : jobs) EXPECT_EQ(job->exitInfo().code(), ExitCode::Ok) << toString(job->exitInfo());
    // Only one of the two jobs sent a token request.
    EXPECT_EQ(_emulator.requestCount("token"), 1);
    // 2 jobs × (1 refused + 1 accepted) = 4 profile requests.
    EXPECT_EQ(_emulator.requestCount("profile"), 4) << "each job: rejected once, then accepted";
    EXPECT_NE(storedToken().accessToken(), _settings.account().accessToken) << "the new token is stored";
    // Stops and clears the singleton, so a later test gets a fresh manager.
    manager->stop();
    SyncJobManager::clear();
}

// The reply to the retried request is the job's answer: the refused first try leaves no error behind.
TEST_F(TokenJobTest, AJobAcceptedAfterARefreshCarriesNoError) {
    (void)_emulator.admin("POST", "/admin/tokens/expire", userJson());
    const auto job = ApiJob::profile(SettingsFixture::userDbId);
    const ExitInfo result = job->runSynchronously();
    EXPECT_TRUE(result) << toString(result);
    std::string errorCode;
    // The 401 of the first try must not be reported as the job's error.
    EXPECT_FALSE(job->hasErrorApi(&errorCode)) << errorCode;
    // The JSON of the accepted reply is kept.
    EXPECT_TRUE(job->jsonRes());
}

TEST_F(TokenJobTest, RevokedRefreshTokenSignsTheUserOut) {
    (void)_emulator.admin("POST", "/admin/tokens/revoke", userJson());
    const auto job = ApiJob::profile(SettingsFixture::userDbId);
    const ExitInfo result = job->runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::InvalidToken) << toString(result);
    // The refusal of the refresh token ends the job after a single token request.
    EXPECT_EQ(_emulator.requestCount("token"), 1) << "a refused refresh token is not tried again";
    // Signing the user out removes the credential and empties the keychain key in the settings.
    EXPECT_FALSE(_settings.credentialStored());
    EXPECT_EQ(_settings.storedKeychainKey(), "");
}

// A refresh that the login service could not answer is a network error of the job, not a sign-out: the
// token stays stored, and the next job refreshes with it once the service answers again.
TEST_F(TokenJobTest, FailedRefreshOverANetworkFaultIsANetworkErrorAndKeepsTheStoredToken) {
    // A dropped connection, a 503 and a 500: three ways in which the login service gives no usable
    // answer.
    const std::vector<std::string> faults{R"({"route":"token","kind":"drop"})",
                                          R"({"route":"token","kind":"status","status":503,"code":"unavailable"})",
                                          R"({"route":"token","kind":"status","status":500,"code":"internal_error"})"};
    for (const std::string &fault : faults) {
        SCOPED_TRACE(fault);
        (void)_emulator.admin("POST", "/admin/tokens/expire", userJson());
        _emulator.addFault(fault);
        // Taken before the job runs, to prove that the failed refresh changed nothing.
        const std::string refreshTokenBefore = storedToken().refreshToken();
        const auto job = ApiJob::profile(SettingsFixture::userDbId);
        const ExitInfo result = job->runSynchronously();
        EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
        EXPECT_TRUE(_settings.credentialStored());
        EXPECT_EQ(_settings.storedKeychainKey(), _settings.keychainKey());
        EXPECT_EQ(storedToken().refreshToken(), refreshTokenBefore);

        // The service answers again: the next job refreshes with the kept token.
        (void)_emulator.admin("DELETE", "/admin/faults");
        const auto next = ApiJob::profile(SettingsFixture::userDbId);
        EXPECT_EQ(next->runSynchronously().code(), ExitCode::Ok);
    }
}

// Reply status and error code of the service -> result of an authenticated job, and how often it was sent.
TEST_F(TokenJobTest, ReplyStatusAndErrorCodeGiveTheResult) {
    // requests is the number of profile requests sent: 1 means the job did not retry, 2 means it
    // sent the request once more.
    struct Case {
            std::string fault;
            ExitCode code;
            ExitCause cause;
            int requests;
    };
    const std::string status = R"("route":"profile","kind":"status",)";
    // Matching is by status and code together and is case-sensitive. validation_failed gives
    // InvalidName with 400 but HttpErr with 422. "Lock_Error" and model "drive" are not
    // recognised.
    const std::vector<Case> cases{
            {status + R"("status":404,"code":"object_not_found")", ExitCode::BackError, ExitCause::NotFound, 1},
            {status + R"("status":404,"code":"object_not_found","model":"Drive")", ExitCode::BackError,
             ExitCause::DriveAccessError, 1},
            {status + R"("status":404,"code":"object_not_found","model":"drive")", ExitCode::BackError, ExitCause::NotFound, 1},
            {status + R"("status":403,"code":"forbidden_error")", ExitCode::BackError, ExitCause::HttpErr, 2},
            {status + R"("status":403,"code":"access_denied")", ExitCode::BackError, ExitCause::HttpErrForbidden, 2},
            {status + R"("status":409,"code":"conflict_error")", ExitCode::BackError, ExitCause::FileExists, 2},
            {status + R"("status":400,"code":"destination_already_exists")", ExitCode::BackError, ExitCause::FileExists, 2},
            {status + R"("status":400,"code":"validation_failed")", ExitCode::BackError, ExitCause::InvalidName, 2},
            {status + R"("status":400,"code":"lock_error")", ExitCode::BackError, ExitCause::FileLocked, 2},
            {status + R"("status":400,"code":"limit_exceeded_error")", ExitCode::BackError, ExitCause::FileTooBig, 2},
            {status + R"("status":400,"code":"quota_exceeded_error")", ExitCode::BackError, ExitCause::QuotaExceeded, 2},
            {status + R"("status":400,"code":"upload_error")", ExitCode::BackError, ExitCause::ApiErr, 2},
            {status + R"("status":400,"code":"upload_not_terminated_error")", ExitCode::BackError, ExitCause::UploadNotTerminated,
             2},
            {status + R"("status":400,"code":"file_share_link_already_exists")", ExitCode::BackError,
             ExitCause::ShareLinkAlreadyExists, 2},
            {status + R"("status":400,"code":"Lock_Error")", ExitCode::BackError, ExitCause::HttpErr, 2},
            {status + R"("status":422,"code":"validation_failed")", ExitCode::BackError, ExitCause::HttpErr, 1},
            {status + R"("status":500,"code":"internal_error")", ExitCode::BackError, ExitCause::Http5xx, 1},
            {status + R"("status":426,"code":"upgrade_required")", ExitCode::UpdateRequired, ExitCause::Unknown, 1},
            {R"("route":"profile","kind":"rate_limit","retry_after":600)", ExitCode::RateLimited, ExitCause::Unknown, 1},
            {R"("route":"profile","kind":"maintenance","maintenance":"product")", ExitCode::BackError,
             ExitCause::DriveMaintenance, 1},
            {R"("route":"profile","kind":"maintenance","maintenance":"drive","reason":"not_renew")", ExitCode::BackError,
             ExitCause::DriveNotRenew, 1},
            {R"("route":"profile","kind":"maintenance","maintenance":"not_renew")", ExitCode::BackError, ExitCause::DriveNotRenew,
             1},
            {R"("route":"profile","kind":"maintenance","maintenance":"asleep")", ExitCode::BackError, ExitCause::DriveAsleep, 1},
            {R"("route":"profile","kind":"maintenance","maintenance":"waking_up")", ExitCode::BackError, ExitCause::DriveWakingUp,
             1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        (void)_emulator.admin("DELETE", "/admin/faults");
        _emulator.clearRequests();
        // The shared prefix has no braces, so they are added here.
        _emulator.addFault("{" + c.fault + "}");
        const auto job = ApiJob::profile(SettingsFixture::userDbId);
        const ExitInfo result = job->runSynchronously();
        EXPECT_EQ(result.code(), c.code) << toString(result);
        EXPECT_EQ(result.cause(), c.cause) << toString(result);
        EXPECT_EQ(_emulator.requestCount("profile"), c.requests);
    }
}

TEST_F(TokenJobTest, MaintenanceNoticesInJsonReplies) {
    struct Case {
            std::string body;
            ExitCode code;
            ExitCause cause;
            // True where a maintenance type in the body set the remaining trials to 0.
            bool trialsStopped;
    };
    // An empty maintenance_types list still fails but keeps the trials. A reason without any types
    // passes as Ok. An empty body is an ApiErr.
    const std::vector<Case> cases{
            {R"({"data":[1,2]})", ExitCode::Ok, ExitCause::Unknown, false},
            {R"({"data":{"name":"x"}})", ExitCode::Ok, ExitCause::Unknown, false},
            {R"({"data":{"maintenance_reason":"technical","maintenance_types":[]}})", ExitCode::BackError, ExitCause::Unknown,
             false},
            {R"({"data":{"maintenance_reason":"technical","maintenance_types":[{"code":"waking_up"}]}})", ExitCode::BackError,
             ExitCause::DriveWakingUp, true},
            {R"({"data":{"maintenance_reason":"not_renew","maintenance_types":[{"code":"asleep"}]}})", ExitCode::BackError,
             ExitCause::DriveNotRenew, true},
            {R"({"data":{"maintenance_reason":"refresh_token_revoked"}})", ExitCode::Ok, ExitCause::Unknown, false},
            {"", ExitCode::BackError, ExitCause::ApiErr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const auto job = ApiJob::profile(SettingsFixture::userDbId);
        const ExitInfo result = job->readJson(c.body);
        EXPECT_EQ(result.code(), c.code);
        // The cause is only checked for failures.
        if (c.code != ExitCode::Ok) {
            EXPECT_EQ(result.cause(), c.cause);
        }
        EXPECT_EQ(job->trialsLeft() == 0, c.trialsStopped);
    }
}

// Lookups compare the whole text as it is: no change of case and no trimming. Any text that does
// not match gives Unknown.
TEST(BackendVocabularyTest, TextsMatchExactly) {
    EXPECT_EQ(getActionCode("file_move_out"), ActionCode::FileMoveOut);
    EXPECT_EQ(getActionCode("file_move"), ActionCode::FileMove);
    EXPECT_EQ(getActionCode("acl_main_users_remove"), ActionCode::AclMainUsersRemove);
    EXPECT_EQ(getActionCode("File_create"), ActionCode::Unknown);
    EXPECT_EQ(getNetworkErrorCode("lock_error"), NetworkErrorCode::LockError);
    // The integer value of LockError is fixed at 13.
    EXPECT_EQ(toInt(NetworkErrorCode::LockError), 13);
    EXPECT_EQ(getNetworkErrorCode("NOT_AUTHORIZED"), NetworkErrorCode::Unknown);
    EXPECT_EQ(getNetworkErrorCode(""), NetworkErrorCode::Unknown);
    EXPECT_EQ(getNetworkErrorCode(" not_authorized"), NetworkErrorCode::Unknown);
    EXPECT_EQ(getNetworkErrorReason("refresh_token_revoked"), NetworkErrorReason::RefreshTokenRevoked);
    EXPECT_EQ(getNetworkErrorReason(""), NetworkErrorReason::Unknown);
}

} // namespace ZYN::test
