#include "libsyncengine/jobs/network/zyndro_api/upload/logtestsupport.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadfixture.h"

#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/loguploadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/loguploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessioncanceljob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionstartjob.h"
#include "support/files.h"

#include <Poco/Base64Decoder.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

namespace ZYN::test {

namespace {

// The emulator's account with a sync (log sessions go with the token of the first sync's user), and the
// server's log folder.
class LogUploadSessionTest : public UploadFixture {
    protected:
        LogUploadSessionTest() {
            const Sync sync(1, SettingsFixture::driveDbId, _local.path(), "", "", "", false, false, VirtualFileMode::Off, false,
                            _local.path() / "sync.db", false, "", "", 0);
            EXPECT_TRUE(ParmsDb::instance()->insertSync(sync));
        }

        // A log session opened on the service and left there, as by an upload that was killed; its token.
        std::string openSessionLeftBehind() const {
            const auto start = std::make_shared<UploadSessionStartJob>(UploadSessionType::Log, "old.zip", 10, 1);
            EXPECT_TRUE(start->runSynchronously());
            return start->jsonRes()->getObject("data")->getValue<std::string>("token");
        }
        // Whether the service still knows the session (asking cancels it).
        static bool sessionStillOpen(const std::string &token) {
            const auto cancel = std::make_shared<UploadSessionCancelJob>(UploadSessionType::Log, token);
            const ExitInfo result = cancel->runSynchronously();
            EXPECT_TRUE(result || result.code() == ExitCode::BackError) << toString(result);
            return result && !cancel->hasHttpError();
        }
        // Statuses of the cancel requests that reached the service (the emulator records no token).
        std::vector<int> cancelStatuses() const {
            std::vector<int> result;
            const auto list = _emulator.admin("GET", "/admin/requests?route=session_cancel").extract<Poco::JSON::Array::Ptr>();
            for (std::size_t i = 0; i < list->size(); ++i)
                result.push_back(list->getObject(static_cast<unsigned>(i))->getValue<int>("status"));
            return result;
        }
        std::vector<std::string> uploadedLogs() const {
            std::vector<std::string> names;
            const auto list = _emulator.admin("GET", "/admin/logs").extract<Poco::JSON::Array::Ptr>();
            for (std::size_t i = 0; i < list->size(); ++i)
                names.push_back(list->getObject(static_cast<unsigned>(i))->getValue<std::string>("name"));
            return names;
        }
        std::string uploadedLog(const std::string &name) const {
            std::istringstream encoded(
                    _emulator.adminObject("GET", "/admin/logs/" + name)->getValue<std::string>("content_base64"));
            Poco::Base64Decoder decoder(encoded);
            return std::string(std::istreambuf_iterator<char>(decoder), {});
        }
        std::shared_ptr<LogUploadJob> makeJob() {
            return std::make_shared<LogUploadJob>(false, std::ref(_progress), [](const Error &) {});
        }
        std::string serverLog() const { return readFile(_logDir.dir() / ServerLogDir::logFileName); }

        ServerLogDir _logDir;
        ServerProgress _progress;
};

} // namespace

TEST_F(LogUploadSessionTest, TheArchiveReachesTheServiceWholeAndNoTokenReachesTheLog) {
    const std::string leftToken = openSessionLeftBehind();
    storeAppText(AppStateKey::LogUploadToken, leftToken);
    const auto job = makeJob();
    ASSERT_TRUE(job->runSynchronously()) << toString(job->exitInfo());
    EXPECT_EQ(storedUploadState(), LogUploadState::Success);
    EXPECT_EQ(storedAppText(AppStateKey::LogUploadToken), "");
    const auto logs = uploadedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].ends_with(".zip")) << logs[0];
    EXPECT_NE(logs[0].find(std::to_string(_settings.account().driveId) + "-"), std::string::npos) << logs[0];
    const TempDir out;
    ASSERT_TRUE(writeFile(out.path() / "archive.zip", uploadedLog(logs[0])));
    EXPECT_TRUE(unzipTestPasses(out.path() / "archive.zip"));
    const auto entries = zipEntryNames(out.path() / "archive.zip");
    for (const std::string name : {ServerLogDir::logFileName, ".parms.db", "user_description.txt"})
        EXPECT_TRUE(entries.contains(name)) << name;
    // The log tells of both sessions, the one left open included, never with a whole token.
    EXPECT_NE(serverLog().find("Previous Log upload api call cancelled"), std::string::npos);
    EXPECT_NE(serverLog().find("Session "), std::string::npos);
    EXPECT_EQ(serverLog().find(leftToken), std::string::npos);
}

// A session that an interrupted upload left open is cancelled before the new one is recorded, also when the
// service no longer knows it.
TEST_F(LogUploadSessionTest, ASessionLeftOpenIsCancelledByTheNextUpload) {
    struct Case {
            std::string name;
            bool stillOpen;
            int cancelStatus;
    };
    const auto archive = localFile("20261213_1310.zip", patternContent(5000));
    for (const auto &[name, stillOpen, cancelStatus] : {Case{"open", true, 200}, Case{"gone", false, 400}}) {
        _emulator.clearRequests();
        const std::string leftToken = stillOpen ? openSessionLeftBehind() : std::string("AAAAAAAAAAAAAAAAAAAAAAAA");
        storeAppText(AppStateKey::LogUploadToken, leftToken);
        const auto session = std::make_shared<LogUploadSession>(archive);
        EXPECT_TRUE(session->runSynchronously()) << name;
        EXPECT_EQ(cancelStatuses(), std::vector<int>{cancelStatus}) << name;
        EXPECT_EQ(storedAppText(AppStateKey::LogUploadToken), "") << name;
        if (stillOpen) EXPECT_FALSE(sessionStillOpen(leftToken));
    }
    EXPECT_EQ(uploadedLogs().size(), 2u);
}

TEST_F(LogUploadSessionTest, AFailedFinishCancelsTheSessionAndForgetsItsToken) {
    failRoute("session_finish", 500);
    const auto session = std::make_shared<LogUploadSession>(localFile("a.zip", patternContent(5000)));
    EXPECT_FALSE(session->runSynchronously());
    EXPECT_EQ(cancelStatuses(), std::vector<int>{200});
    EXPECT_EQ(storedAppText(AppStateKey::LogUploadToken), "");
}

// At the next start: the state of the interrupted upload is closed and its session cancelled on the service;
// a session the service could not be asked about stays recorded for the next upload.
TEST_F(LogUploadSessionTest, TheNextStartCancelsTheSessionLeftOpen) {
    struct Case {
            std::string name;
            bool serviceReachable;
            bool tokenForgotten;
    };
    for (const auto &[name, serviceReachable, tokenForgotten] :
         {Case{"reachable", true, true}, Case{"unreachable", false, false}}) {
        _emulator.clearRequests();
        (void)_emulator.admin("DELETE", "/admin/faults");
        const std::string token = openSessionLeftBehind();
        storeAppText(AppStateKey::LogUploadToken, token);
        storeUploadState(LogUploadState::Uploading);
        if (!serviceReachable) dropRoute("session_cancel");
        LogUploadJob::processInterruptedLogsUpload();
        EXPECT_EQ(storedUploadState(), LogUploadState::Failed) << name;
        EXPECT_EQ(storedAppText(AppStateKey::LogUploadToken), tokenForgotten ? "" : token) << name;
        (void)_emulator.admin("DELETE", "/admin/faults");
        EXPECT_EQ(sessionStillOpen(token), !serviceReachable) << name;
    }
}

// A cancellation while an archive of several chunks is sent: the next progress report stops the session,
// which cancels itself on the service; the archive stays with its path recorded.
TEST_F(LogUploadSessionTest, ACancellationWhileUploadingCancelsTheSessionOnTheService) {
    // 25 MiB that do not compress: an archive of three chunks.
    std::string noise(25 * 1024 * 1024, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&noise[i], &value, 8);
    }
    ASSERT_TRUE(writeFile(_logDir.dir() / "noise.log", noise));
    // Progress is reported at most once a second: slow chunks make each of them a checkpoint.
    _emulator.addFault(R"({"route":"session_chunk","kind":"latency","latency_ms":1200})");
    _progress.then = [](LogUploadState state, int percent) {
        if (state == LogUploadState::Uploading && percent > 0) LogUploadJob::cancelUpload();
    };
    const auto job = makeJob();
    EXPECT_EQ(job->runSynchronously().code(), ExitCode::OperationCanceled);
    EXPECT_EQ(storedUploadState(), LogUploadState::Canceled);
    EXPECT_TRUE(uploadedLogs().empty());
    EXPECT_EQ(cancelStatuses(), std::vector<int>{200});
    EXPECT_LT(_emulator.requestCount("session_chunk"), 3);
    EXPECT_EQ(storedAppText(AppStateKey::LogUploadToken), "");
    const SyncPath archivePath = storedAppText(AppStateKey::LastLogUploadArchivePath);
    EXPECT_EQ(archivePath.parent_path(), _logDir.dir());
    EXPECT_TRUE(std::filesystem::exists(archivePath));
}

} // namespace ZYN::test
