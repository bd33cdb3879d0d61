/*
 * Checks CreateDirJob: the JSON body it sends, how its reply is judged, and what it tells the Vfs
 * about the local directory. RecordingVfs logs each forceStatus and setPinState call as a string,
 * so a test can compare the exact sequence, and BodyProbe exposes setData and handleResponse.
 * Success marks the local directory hydrated. Releasing the job then pins it always-local and
 * marks it hydrated again, and it does so even when the creation failed. With no local path the
 * Vfs is never called.
 */
#include "libsyncengine/jobs/network/zyndro_api/createdirjob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ZYN::test {

namespace {

// A back end without placeholders that records what the job asked of it.
class RecordingVfs : public VfsOff {
    public:
        // Logs "hydrated" only for a hydrated, non-placeholder status that is not syncing; any
        // other status is logged as "other".
        ExitInfo forceStatus(const SyncPath &path, const VfsStatus &status) override {
            calls.push_back("status " + path.string() +
                            (status.isHydrated && !status.isPlaceholder && !status.isSyncing ? " hydrated" : " other"));
            return ExitInfo(ExitCode::Ok);
        }
        ExitInfo setPinState(const SyncPath &path, PinState state) override {
            calls.push_back("pin " + path.string() + (state == PinState::AlwaysLocal ? " always-local" : " other"));
            return ExitInfo(ExitCode::Ok);
        }
        std::vector<std::string> calls;
};

// Exposes the request body and response handling of CreateDirJob without sending anything.
class BodyProbe : public CreateDirJob {
    public:
        using CreateDirJob::CreateDirJob;
        std::string body() {
            EXPECT_TRUE(setData());
            return _data;
        }
        ExitInfo reply(const std::string &body) {
            std::istringstream is(body);
            return handleResponse(is);
        }
};

class CreateDirJobTest : public ::testing::Test {
    protected:
        CreateDirJobTest() : _settings(_emulator) {}
        // The drive root's id as a string, used as the parent of each new directory.
        std::string root() const { return std::to_string(_settings.account().rootId); }

        Emulator _emulator;
        SettingsFixture _settings;
        // Shared, so the jobs and the test see the same call log.
        std::shared_ptr<RecordingVfs> _vfs = std::make_shared<RecordingVfs>();
};

} // namespace

// The UTF-8 name is written as raw bytes, not escaped; when a colour is given, the keys come out
// with color before name.
TEST_F(CreateDirJobTest, BodyHoldsTheNameAndTheColourWhenGiven) {
    EXPECT_EQ(BodyProbe(nullptr, SettingsFixture::driveDbId, "1", "caf\xC3\xA9").body(), "{\"name\":\"caf\xC3\xA9\"}");
    EXPECT_EQ(BodyProbe(nullptr, SettingsFixture::driveDbId, "", "1", "d", "#ff0000").body(),
              "{\"color\":\"#ff0000\",\"name\":\"d\"}");
}

// A reply without data gives MissingReplyData. With an id but no last_modified_at the result is a
// failure, yet nodeId is already set to 5. With both fields it succeeds and modtime is taken from
// the reply.
TEST_F(CreateDirJobTest, AReplyWithoutTheNewIdIsNoSuccess) {
    BodyProbe job(nullptr, SettingsFixture::driveDbId, root(), "d");
    EXPECT_EQ(job.reply("{\"result\":\"success\"}").cause(), ExitCause::MissingReplyData);
    EXPECT_FALSE(job.reply("{\"data\":{\"id\":\"5\"}}")) << "no modification date";
    EXPECT_EQ(job.nodeId(), "5");
    EXPECT_EQ(job.reply("{\"data\":{\"id\":\"6\",\"last_modified_at\":7}}").code(), ExitCode::Ok);
    EXPECT_EQ(job.modtime(), 7);
}

// The inner scope ends the job's life, so the calls made on its release can be checked after it.
TEST_F(CreateDirJobTest, CreatesTheDirectoryAndMarksTheLocalOneHydrated) {
    {
        auto job = std::make_shared<CreateDirJob>(_vfs, SettingsFixture::driveDbId, "Docs/Caf\xC3\xA9", root(), "Caf\xC3\xA9");
        ASSERT_EQ(job->runSynchronously().code(), ExitCode::Ok);
        ASSERT_FALSE(job->nodeId().empty());
        EXPECT_GT(job->modtime(), 0);
        const auto item = _emulator.adminObject("GET", "/admin/items/" + job->nodeId());
        EXPECT_EQ(item->getValue<std::string>("name"), "Caf\xC3\xA9");
        EXPECT_EQ(item->getValue<std::string>("type"), "dir");
        EXPECT_EQ(_vfs->calls, std::vector<std::string>{"status Docs/Caf\xC3\xA9 hydrated"});
    }
    const std::vector<std::string> expected = {"status Docs/Caf\xC3\xA9 hydrated", "pin Docs/Caf\xC3\xA9 always-local",
                                               "status Docs/Caf\xC3\xA9 hydrated"};
    EXPECT_EQ(_vfs->calls, expected) << "the release pins it and shows it again";
}

// A second directory with the same name under the same parent gets FileExists. The Vfs is not
// called while the job lives, but releasing the job still pins the directory and marks it
// hydrated.
TEST_F(CreateDirJobTest, AFailedCreationStillPinsTheLocalDirectory) {
    auto first = std::make_shared<CreateDirJob>(nullptr, SettingsFixture::driveDbId, root(), "Same");
    ASSERT_EQ(first->runSynchronously().code(), ExitCode::Ok);
    {
        auto second = std::make_shared<CreateDirJob>(_vfs, SettingsFixture::driveDbId, "Same", root(), "Same");
        const ExitInfo result = second->runSynchronously();
        EXPECT_EQ(result.code(), ExitCode::BackError);
        EXPECT_EQ(result.cause(), ExitCause::FileExists);
        EXPECT_TRUE(second->nodeId().empty());
        EXPECT_TRUE(_vfs->calls.empty());
    }
    const std::vector<std::string> expected = {"pin Same always-local", "status Same hydrated"};
    EXPECT_EQ(_vfs->calls, expected);
}

// Neither job here is given a local path. Both succeed with different ids, and the Vfs log is
// still empty once they are released.
TEST_F(CreateDirJobTest, WithoutALocalPathTheVfsIsNeverCalled) {
    {
        auto byDrive = std::make_shared<CreateDirJob>(_vfs, SettingsFixture::driveDbId, root(), "ByDrive");
        ASSERT_EQ(byDrive->runSynchronously().code(), ExitCode::Ok);
        auto byUser =
                std::make_shared<CreateDirJob>(_vfs, SettingsFixture::userDbId, _settings.account().driveId, root(), "ByUser");
        ASSERT_EQ(byUser->runSynchronously().code(), ExitCode::Ok);
        EXPECT_NE(byUser->nodeId(), byDrive->nodeId());
    }
    EXPECT_TRUE(_vfs->calls.empty());
}

} // namespace ZYN::test
