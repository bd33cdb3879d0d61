#include "libsyncengine/jobs/network/zyndro_api/upload/uploadfixture.h"

#include "libparms/db/uploadsessiontoken.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessioncanceljob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionchunkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionstartjob.h"
#include "support/rawdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace ZYN::test {

namespace {

namespace fs = std::filesystem;

constexpr char syncDbVersion[] = "3.8.5 (build 2)";
constexpr uint64_t mib = 1024 * 1024;

// Aborted chunk jobs may end after their session returned: waits until the job manager released them, so
// that none outlives the test's settings.
bool waitUntilReleased(const std::vector<std::weak_ptr<UploadSessionChunkJob>> &chunkJobs) {
    for (int i = 0; i < 300; ++i) {
        if (std::all_of(chunkJobs.begin(), chunkJobs.end(), [](const auto &job) { return job.expired(); })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A drive session with a hook that runs just before a chunk's job is built (the chunk has been read and the
// file's size checked by then).
class HookedUploadSession : public DriveUploadSession {
    public:
        using DriveUploadSession::DriveUploadSession;
        std::function<void(uint64_t chunkNb)> beforeChunk;
        std::vector<std::weak_ptr<UploadSessionChunkJob>> chunkJobs;

    protected:
        std::shared_ptr<UploadSessionChunkJob> createChunkJob(std::string &&chunkContent, uint64_t chunkNb,
                                                              uint64_t actualChunkSize) override {
            if (beforeChunk) beforeChunk(chunkNb);
            auto job = DriveUploadSession::createChunkJob(std::move(chunkContent), chunkNb, actualChunkSize);
            chunkJobs.push_back(job);
            return job;
        }
};

class DriveUploadSessionTest : public UploadFixture {
    protected:
        DriveUploadSessionTest() {
            _syncDb = std::make_shared<SyncDb>((_dbDir.path() / ".sync.db").string(), syncDbVersion, std::string());
            EXPECT_TRUE(_syncDb->init(syncDbVersion));
        }

        std::shared_ptr<HookedUploadSession> newFileSession(const fs::path &path, uint64_t parallel,
                                                            std::shared_ptr<Vfs> vfs = nullptr) {
            return std::make_shared<HookedUploadSession>(vfs, SettingsFixture::driveDbId, _syncDb, path, path.filename().string(),
                                                         rootId(), 1'500'000'000, 1'600'000'000, false, parallel);
        }
        std::vector<UploadSessionToken> tokenRows() const {
            std::vector<UploadSessionToken> rows;
            EXPECT_TRUE(_syncDb->selectAllUploadSessionTokens(rows));
            return rows;
        }
        // The session ended well and the remote file holds the local bytes.
        void expectUploaded(const std::shared_ptr<DriveUploadSession> &session, const fs::path &path) const {
            ASSERT_FALSE(session->nodeId().empty());
            EXPECT_EQ(session->size(), static_cast<int64_t>(fs::file_size(path)));
            EXPECT_EQ(remoteHash(session->nodeId()), fileXxHash(path));
            EXPECT_TRUE(tokenRows().empty());
        }

        TempDir _dbDir;
        std::shared_ptr<SyncDb> _syncDb;
};

} // namespace

TEST_F(DriveUploadSessionTest, TheChunkSizeFollowsTheFileSizeUpToTenThousandChunks) {
    struct ChunkRule {
            uint64_t fileSize;
            uint64_t chunkSize;
            uint64_t chunks;
            bool accepted;
    };
    const ChunkRule rules[] = {
            {1'073'741'824, 10 * mib, 103, true},          // the last chunk holds 4 MiB
            {3'000'000'000, 15'000'000, 200, true},        // size / 200
            {1'048'576'000'000, 100 * mib, 10'000, true},  // the largest file
            {1'048'576'000'001, 100 * mib, 10'001, false}, // one byte more
    };
    failRoute("session_start", 409, "conflict_error"); // the run stops after the start; nothing is sent
    for (const ChunkRule &rule : rules) {
        SCOPED_TRACE(rule.fileSize);
        _emulator.clearRequests();
        const fs::path path = _local.path() / "sparse.bin";
        std::ofstream(path).close();
        fs::resize_file(path, rule.fileSize);
        const auto session = newFileSession(path, 3);
        const ExitInfo result = session->runSynchronously();
        EXPECT_EQ(session->chunkSize(), rule.chunkSize);
        EXPECT_EQ(session->totalChunks(), rule.chunks);
        EXPECT_EQ(_emulator.requestCount("session_start") > 0, rule.accepted);
        if (!rule.accepted) EXPECT_EQ(result, ExitInfo(ExitCode::DataError, ExitCause::Unknown));
    }
}

TEST_F(DriveUploadSessionTest, OneByteOverTheSingleRequestLimitGoesInChunks) {
    const fs::path path = _local.path() / "big.bin";
    makeMarkedSparseFile(path, 104'857'601);
    const auto session = newFileSession(path, 3);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(session->totalChunks(), 11u);
    EXPECT_EQ(_emulator.requestCount("session_chunk"), 11);
    EXPECT_EQ(_emulator.requestCount("upload"), 0);
    expectUploaded(session, path);
    EXPECT_EQ(session->modtime(), 1'600'000'000);
}

TEST_F(DriveUploadSessionTest, ChunksThatArriveOutOfOrderAreAssembledRight) {
    const fs::path path = localFile("pattern.bin", patternContent(35 * mib));
    // The first chunk is held back while the next ones arrive.
    _emulator.addFault(R"({"route":"session_chunk","kind":"latency","latency_ms":800,"times":1})");
    const auto session = newFileSession(path, 3);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(session->totalChunks(), 4u);
    expectUploaded(session, path);
}

TEST_F(DriveUploadSessionTest, AChunkWhoseConnectionDropsIsSentAgain) {
    const fs::path path = localFile("pattern.bin", patternContent(25 * mib, 2));
    _emulator.addFault(R"({"route":"session_chunk","kind":"drop","skip":1,"times":1})");
    const auto session = newFileSession(path, 3);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(_emulator.requestCount("session_chunk"), 4); // three chunks, one of them twice
    expectUploaded(session, path);                         // the service checked the total hash
}

TEST_F(DriveUploadSessionTest, ChunksOneAfterTheOtherInTheSessionThread) {
    const fs::path path = localFile("pattern.bin", patternContent(21 * mib, 3));
    const auto session = newFileSession(path, 1);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    expectUploaded(session, path);
}

TEST_F(DriveUploadSessionTest, AnEmptyFileHasNoChunk) {
    const fs::path path = localFile("empty", "");
    const auto session = newFileSession(path, 3);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(session->totalChunks(), 0u);
    EXPECT_EQ(_emulator.requestCount("session_chunk"), 0);
    expectUploaded(session, path);
}

TEST_F(DriveUploadSessionTest, AnOverwriteReplacesTheRemoteContent) {
    const std::string id = addItem(rootId(), "doc.bin", false, "old");
    const fs::path path = localFile("doc.bin", patternContent(12 * mib, 4));
    const auto session =
            std::make_shared<DriveUploadSession>(nullptr, SettingsFixture::driveDbId, _syncDb, path, id, 1'600'000'000, false, 2);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(session->nodeId(), id);
    expectUploaded(session, path);
}

TEST_F(DriveUploadSessionTest, AFileWhoseSizeChangesIsCancelled) {
    for (const uint64_t parallel : {1u, 3u}) {
        SCOPED_TRACE(parallel);
        _emulator.clearRequests();
        const fs::path path = localFile("growing.bin", patternContent(25 * mib, 5));
        const auto session = newFileSession(path, parallel);
        session->beforeChunk = [&path](uint64_t chunkNb) {
            if (chunkNb == 2) std::ofstream(path, std::ios::binary | std::ios::app) << "more";
        };
        EXPECT_EQ(session->runSynchronously(), ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError));
        EXPECT_EQ(_emulator.requestCount("session_cancel"), 1);
        EXPECT_EQ(_emulator.requestCount("session_finish"), 0);
        EXPECT_TRUE(tokenRows().empty()); // cancelled on the service, so forgotten
    }
}

TEST_F(DriveUploadSessionTest, ATokenThatCannotBeRecordedIsCancelledOnTheService) {
    const fs::path path = localFile("pattern.bin", patternContent(11 * mib, 6));
    {
        RawDb raw(_dbDir.path() / ".sync.db", RawDb::Open::ExistingOnly);
        ASSERT_EQ(raw.exec("DROP TABLE upload_session_token;"), 0);
    }
    const auto session = newFileSession(path, 3);
    EXPECT_EQ(session->runSynchronously(), ExitInfo(ExitCode::DbError, ExitCause::Unknown));
    EXPECT_EQ(_emulator.requestCount("session_chunk"), 0);
    EXPECT_EQ(_emulator.requestCount("session_cancel"), 1);
}

TEST_F(DriveUploadSessionTest, AnAbortDuringTheChunksCancelsTheSessionAndLeavesTheVfsAlone) {
    const fs::path path = localFile("pattern.bin", patternContent(35 * mib, 7));
    const auto vfs = std::make_shared<RecordingVfs>();
    auto session = newFileSession(path, 3, vfs);
    session->beforeChunk = [raw = session.get()](uint64_t chunkNb) {
        if (chunkNb == 3) raw->abort();
    };
    EXPECT_EQ(session->runSynchronously(), ExitInfo(ExitCode::OperationCanceled));
    EXPECT_TRUE(session->isAborted());
    EXPECT_EQ(_emulator.requestCount("session_cancel"), 1);
    EXPECT_EQ(_emulator.requestCount("session_finish"), 0);
    EXPECT_TRUE(tokenRows().empty());
    ASSERT_TRUE(waitUntilReleased(session->chunkJobs));
    session.reset();
    EXPECT_TRUE(vfs->calls().empty());
}

// A progress callback may abort the session (the log upload's cancel does): the chunk reports must not hold the
// lock that abort() takes.
TEST_F(DriveUploadSessionTest, AProgressCallbackThatAbortsTheSessionDoesNotDeadlock) {
    // Progress is reported at most once a second: slow chunks make the first report come during the chunks.
    _emulator.addFault(R"({"route":"session_chunk","kind":"latency","latency_ms":1100})");
    for (const uint64_t parallel : {uint64_t{1}, uint64_t{3}}) {
        const fs::path path = localFile("progress.bin", patternContent(35 * mib, 9));
        auto session = newFileSession(path, parallel);
        session->setProgressSizeCallback([raw = session.get()](int64_t, int percent) {
            if (percent > 0) raw->abort();
        });
        // Reports are throttled, so the abort may come in time to cancel or only once every chunk is sent; either
        // way the run returns, and a success is a real one.
        const ExitInfo result = session->runSynchronously();
        if (result) expectUploaded(session, path);
        EXPECT_TRUE(tokenRows().empty());
        ASSERT_TRUE(waitUntilReleased(session->chunkJobs));
    }
}

TEST_F(DriveUploadSessionTest, AFailedChunkCancelsAndLateChunkReportsNeverReachTheReleasedSession) {
    const fs::path path = localFile("pattern.bin", patternContent(35 * mib, 8));
    // The first chunk fails at once; the others are still on their way when the session returns.
    _emulator.addFault(R"({"route":"session_chunk","kind":"latency","latency_ms":1500,"skip":1})");
    _emulator.addFault(R"({"route":"session_chunk","kind":"status","status":404,"code":"object_not_found","times":1})");
    auto session = newFileSession(path, 3);
    const ExitInfo result = session->runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::BackError);
    EXPECT_EQ(_emulator.requestCount("session_cancel"), 1);
    EXPECT_TRUE(tokenRows().empty());
    const std::weak_ptr<HookedUploadSession> weakSession = session;
    const auto chunkJobs = session->chunkJobs;
    session.reset();
    EXPECT_TRUE(weakSession.expired()); // no chunk job keeps it alive, and none can write into it
    EXPECT_TRUE(waitUntilReleased(chunkJobs));
}

TEST_F(DriveUploadSessionTest, TheFinishedSessionSetsTheVfsState) {
    const fs::path path = localFile("pattern.bin", patternContent(11 * mib, 9));
    const auto vfs = std::make_shared<RecordingVfs>();
    auto session = newFileSession(path, 3, vfs);
    ASSERT_EQ(session->runSynchronously(), ExitInfo(ExitCode::Ok));
    const auto chunkJobs = session->chunkJobs;
    session.reset();
    // A chunk job's last report, on its own thread, may hold the session a moment longer.
    ASSERT_TRUE(waitUntilReleased(chunkJobs));
    // The finish job on its release, then the session.
    EXPECT_EQ(vfs->calls(), (std::vector<std::string>{"status:0:hydrated", "status:100:hydrated"}));
}

TEST_F(DriveUploadSessionTest, IsTheOneSyncUploadSessionOfTheJobManager) {
    const fs::path path = localFile("a", "x");
    EXPECT_TRUE(newFileSession(path, 3)->isSyncUploadSession());
}

TEST_F(DriveUploadSessionTest, CleanUpCancelsLeftTokensAndForgetsThoseTheServiceNoLongerKnows) {
    // A session left open on the service, and a token the service never issued.
    const auto start = std::make_shared<UploadSessionStartJob>(UploadSessionType::Drive, SettingsFixture::driveDbId, "left.bin",
                                                               3, rootId(), 1);
    ASSERT_EQ(start->runSynchronously(), ExitInfo(ExitCode::Ok));
    const std::string leftToken = start->jsonRes()->getObject("data")->getValue<std::string>("token");
    int64_t dbId = 0;
    ASSERT_TRUE(_syncDb->insertUploadSessionToken(UploadSessionToken(leftToken), dbId));
    ASSERT_TRUE(_syncDb->insertUploadSessionToken(UploadSessionToken("never-issued"), dbId));

    EXPECT_EQ(DriveUploadSession::cleanOldUploadSessionTokens(_syncDb, SettingsFixture::driveDbId), ExitInfo(ExitCode::Ok));
    EXPECT_TRUE(tokenRows().empty());
    // The left session is gone from the service: cancelling it again is refused.
    const auto again =
            std::make_shared<UploadSessionCancelJob>(UploadSessionType::Drive, SettingsFixture::driveDbId, SyncPath(), leftToken);
    EXPECT_EQ(again->runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::Unknown));
}

TEST_F(DriveUploadSessionTest, CleanUpKeepsATokenWhoseCancelDidNotGetThrough) {
    int64_t dbId = 0;
    ASSERT_TRUE(_syncDb->insertUploadSessionToken(UploadSessionToken("some-token"), dbId));
    _emulator.addFault(R"({"route":"session_cancel","kind":"drop"})");
    EXPECT_EQ(DriveUploadSession::cleanOldUploadSessionTokens(_syncDb, SettingsFixture::driveDbId).code(),
              ExitCode::NetworkError);
    EXPECT_EQ(tokenRows().size(), 1u);
}

} // namespace ZYN::test
