// A session whose process is killed leaves its token row; the clean-up at the sync's next start cancels it.
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadfixture.h"

#include "libparms/db/uploadsessiontoken.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "support/spawn.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace ZYN::test {

namespace {

namespace fs = std::filesystem;

constexpr char crashSyncDbVersion[] = "3.8.5 (build 2)";
constexpr char childFileVar[] = "ZYN_UPLOAD_CHILD_FILE";
constexpr char childDbVar[] = "ZYN_UPLOAD_CHILD_SYNC_DB";
constexpr char childAccountVar[] = "ZYN_UPLOAD_CHILD_ACCOUNT";
constexpr char childTokenVar[] = "ZYN_UPLOAD_CHILD_RAW_TOKEN";

std::shared_ptr<SyncDb> openSyncDb(const fs::path &path) {
    auto syncDb = std::make_shared<SyncDb>(path.string(), crashSyncDbVersion, std::string());
    EXPECT_TRUE(syncDb->init(crashSyncDbVersion));
    return syncDb;
}

std::vector<UploadSessionToken> tokenRowsOf(SyncDb &syncDb) {
    std::vector<UploadSessionToken> rows;
    EXPECT_TRUE(syncDb.selectAllUploadSessionTokens(rows));
    return rows;
}

class CrashedUploadSessionTest : public UploadFixture {
    protected:
        // Starts this test program again, running only the child test below, with what it needs in its environment.
        int spawnChild(const fs::path &file, const fs::path &dbPath, const fs::path &log) const {
            const EmulatorAccount &account = _settings.account();
            std::ostringstream ids;
            ids << account.userId << ' ' << account.driveId << ' ' << account.rootId << ' ' << account.accountId;
            const fs::path childTmp = _local.path() / "child-tmp";
            fs::create_directory(childTmp);
            const char *tmp = std::getenv("TMPDIR");
            const std::string previousTmp = tmp ? tmp : "";
            setenv("TMPDIR", childTmp.c_str(), 1); // the child's test folders stay inside ours
            setenv(childFileVar, file.c_str(), 1);
            setenv(childDbVar, dbPath.c_str(), 1);
            setenv(childAccountVar, ids.str().c_str(), 1);
            setenv(childTokenVar, account.rawToken.c_str(), 1);
            const int pid = spawnWithLog({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=CrashedUploadSessionChild.DISABLED_RunsASessionUntilKilled"},
                                         log);
            for (const char *name : {childFileVar, childDbVar, childAccountVar, childTokenVar}) unsetenv(name);
            if (previousTmp.empty()) {
                unsetenv("TMPDIR");
            } else {
                setenv("TMPDIR", previousTmp.c_str(), 1);
            }
            return pid;
        }
        int cancelStatus() const {
            const auto list = _emulator.admin("GET", "/admin/requests?route=session_cancel").extract<Poco::JSON::Array::Ptr>();
            return list && list->size() == 1 ? list->getObject(0)->getValue<int>("status") : -1;
        }
};

} // namespace

// Runs in the child process only: an upload session whose chunks the emulator holds back until the parent kills it.
TEST(CrashedUploadSessionChild, DISABLED_RunsASessionUntilKilled) {
    const char *file = std::getenv(childFileVar);
    if (!file) GTEST_SKIP() << "only run by CrashedUploadSessionTest";
    EmulatorAccount account;
    std::istringstream(std::getenv(childAccountVar)) >> account.userId >> account.driveId >> account.rootId >> account.accountId;
    account.rawToken = std::getenv(childTokenVar);
    SettingsFixture settings(account);
    const auto syncDb = openSyncDb(std::getenv(childDbVar));
    const auto session = std::make_shared<DriveUploadSession>(nullptr, SettingsFixture::driveDbId, syncDb, file,
                                                              fs::path(file).filename().string(), std::to_string(account.rootId),
                                                              0, 0, false, 3);
    (void)session->runSynchronously(); // never ends before the kill
}

TEST_F(CrashedUploadSessionTest, AKilledSessionLeavesItsTokenAndTheNextStartCancelsIt) {
    const fs::path file = localFile("big.bin", patternContent(25 * 1024 * 1024));
    const fs::path dbPath = _local.path() / ".sync.db";
    const auto syncDb = openSyncDb(dbPath);
    _emulator.addFault(R"({"route":"session_chunk","kind":"latency","latency_ms":120000})");
    const fs::path log = _local.path() / "child.log";
    const int pid = spawnChild(file, dbPath, log);

    // The row appears once the child's session is open on the service.
    for (int i = 0; i < 600 && tokenRowsOf(*syncDb).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool opened = tokenRowsOf(*syncDb).size() == 1;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    ASSERT_TRUE(opened) << readFile(log);
    ASSERT_EQ(tokenRowsOf(*syncDb).size(), 1u); // nothing removed it on the way out
    EXPECT_EQ(_emulator.requestCount("session_cancel"), 0);

    EXPECT_EQ(DriveUploadSession::cleanOldUploadSessionTokens(syncDb, SettingsFixture::driveDbId), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(cancelStatus(), 200); // the session was still open on the service, and is cancelled now
    EXPECT_TRUE(tokenRowsOf(*syncDb).empty());
}

} // namespace ZYN::test
