/*
 * Tests LogUploadJob: what goes into the archive and its name, progress reporting, cancellation,
 * admitting one upload at a time, and the next start's handling of an interrupted upload. ProbeJob
 * opens the protected steps and replaces the transfer with onUpload. A test can therefore run init
 * and archive one by one, or the whole job with runSynchronously. LocalSettings opens a fresh
 * settings database as the process's and fills in users and drives; the fixture uses users 7 and
 * 12 and drives 12 and 345. Outcomes are read from the app_state values that ServerProgress and
 * the helpers store, and from the files left in the log folder kept by ServerLogDir.
 */
#include "logtestsupport.h"

#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/user.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/loguploadjob.h"
#include "support/files.h"
#include "support/rawdb.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"
#include "version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

namespace ZYN::test {

namespace {

// The job with its steps open to the tests; the transfer is replaced by onUpload (the session is tested
// against the emulator elsewhere).
class ProbeJob : public LogUploadJob {
    public:
        using LogUploadJob::archive;
        using LogUploadJob::finalize;
        using LogUploadJob::generatedArchivePath;
        using LogUploadJob::init;
        using LogUploadJob::LogUploadJob;
        using LogUploadJob::tmpJobWorkingDir;

        // Lets onUpload report transfer progress as a session would. A failed answer is how a
        // pending cancellation reaches the transfer.
        ExitInfo notify(LogUploadState state, int percent) { return notifyLogUploadProgress(state, percent); }
        std::function<ExitInfo(ProbeJob &)> onUpload;

    protected:
        // Reports Uploading at 0 before anything else, so a cancellation already pending ends the
        // upload before onUpload runs. With no onUpload set, the upload succeeds.
        ExitInfo upload(const SyncPath &archivePath) override {
            if (const ExitInfo result = notifyLogUploadProgress(LogUploadState::Uploading, 0); !result) return result;
            EXPECT_TRUE(std::filesystem::exists(archivePath));
            return onUpload ? onUpload(*this) : ExitInfo(ExitCode::Ok);
        }
};

// A settings database opened as the process's, with users and drives of the given service ids.
class LocalSettings {
    public:
        // An empty exclude-list file is written and the temp folder is made the current directory
        // before the database is opened. The destructor restores the previous directory.
        LocalSettings(const std::vector<int> &userIds, const std::vector<int> &driveIds) {
            std::ofstream(_dir.path() / ParmsDb::excludeListFileName).close();
            _previousDir = std::filesystem::current_path();
            std::filesystem::current_path(_dir.path());
            const auto db = ParmsDb::instance(_dir.path() / ".parms.db", ZYNDRO_VERSION_STR, false, true);
            if (!db) throw std::runtime_error("cannot open the settings database");
            int dbId = 0;
            // Database ids count from 1 in insertion order; each user gets an account whose
            // service id is 100 plus the user id.
            for (const int userId : userIds) {
                ++dbId;
                if (!db->insertUser(User(dbId, userId, "key", "User", "u@example.test", "", nullptr, false)) ||
                    !db->insertAccount(Account(dbId, 100 + userId, dbId, "Account")))
                    throw std::runtime_error("cannot write the user rows");
            }
            dbId = 0;
            for (const int driveId : driveIds) {
                ++dbId;
                if (!db->insertDrive(Drive(dbId, driveId, 1, "Drive", 0, "", true, true)))
                    throw std::runtime_error("cannot write the drive rows");
            }
        }
        // Resetting drops the process's database instance, so a later LocalSettings can open a new
        // one.
        ~LocalSettings() {
            ParmsDb::reset();
            std::filesystem::current_path(_previousDir);
        }
        std::filesystem::path dbPath() const { return _dir.path() / ".parms.db"; }

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
};

class LogUploadJobTest : public ::testing::Test {
    protected:
        // std::ref makes every job report into the fixture's one ServerProgress instead of a copy;
        // errors the job reports are collected in _errors.
        std::shared_ptr<ProbeJob> makeJob(bool includeArchivedLogs = false) {
            return std::make_shared<ProbeJob>(includeArchivedLogs, std::ref(_progress),
                                              [this](const Error &error) { _errors.push_back(error); });
        }
        void addLogFiles(const std::vector<std::string> &names) const {
            for (const auto &name : names) ASSERT_TRUE(writeFile(_logDir.dir() / name, "log of " + name));
        }
        // Files under the names an archive of drives 12 and 345 gets at these seconds from now; their names.
        std::set<std::string> takeArchiveNames(const std::vector<int> &offsets, const std::string &content) const {
            std::set<std::string> names;
            for (const int offset : offsets) {
                const std::time_t when = std::time(nullptr) + offset;
                std::tm local{};
                (void)localtime_r(&when, &local);
                char stamp[32] = {};
                (void)std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
                const std::string name = std::string("12-345-") + stamp + ".zip";
                names.insert(name);
                EXPECT_TRUE(writeFile(_logDir.dir() / name, content));
            }
            return names;
        }
        std::set<std::string> zipFilesInLogDir() const {
            std::set<std::string> zips;
            for (const auto &name : _logDir.otherNames())
                if (name.find(".zip") != std::string::npos) zips.insert(name);
            return zips;
        }

        ServerLogDir _logDir;
        // Users 7 and 12 and drives 12 and 345 are what the archive name and the description are
        // checked against.
        LocalSettings _settings{{7, 12}, {12, 345}};
        ServerProgress _progress;
        std::vector<Error> _errors;
};

} // namespace

TEST_F(LogUploadJobTest, ArchiveTakesTheRunsLogsTheDatabaseAndTheDescription) {
    // Besides the current log, the folder holds another log of this run, an older run's logs, an
    // unrelated log and an older archive. It also holds another job's working folder, which must
    // never be packed.
    addLogFiles({"20261213_1310_Zyndro.log.1.gz", "20261201_0900_Zyndro.log.gz", "other.log", "20261201_0900_Zyndro.LOG",
                 "12-20261201_090000.zip"});
    ASSERT_TRUE(std::filesystem::create_directory(_logDir.dir() / "tmpLogArchive_0123456789"));
    ASSERT_TRUE(writeFile(_logDir.dir() / "tmpLogArchive_0123456789" / "inner.log"));
    // Packed in both rounds: the current log, this run's rotated log, other.log, the database copy
    // and the description. The older run's files and the old archive are added only with
    // includeArchivedLogs.
    const std::set<std::string> always = {ServerLogDir::logFileName, "20261213_1310_Zyndro.log.1.gz", "other.log", ".parms.db",
                                          "user_description.txt"};
    struct Case {
            bool includeArchivedLogs;
            std::set<std::string> extra;
    };
    for (const auto &[includeArchivedLogs, extra] :
         {Case{false, {}}, Case{true, {"20261201_0900_Zyndro.log.gz", "20261201_0900_Zyndro.LOG", "12-20261201_090000.zip"}}}) {
        const auto job = makeJob(includeArchivedLogs);
        ASSERT_TRUE(job->init());
        SyncPath archivePath;
        ASSERT_TRUE(job->archive(archivePath));
        std::set<std::string> expected = always;
        expected.insert(extra.begin(), extra.end());
        EXPECT_EQ(zipEntryNames(archivePath), expected) << includeArchivedLogs;
        EXPECT_TRUE(unzipTestPasses(archivePath));
        EXPECT_EQ(zipEntry(archivePath, "other.log"), "log of other.log");
        EXPECT_EQ(archivePath.parent_path(), _logDir.dir());
        // The archive and the working folder are removed so the second round sees the same folder
        // as the first.
        std::filesystem::remove(archivePath);
        std::filesystem::remove_all(job->tmpJobWorkingDir());
    }
}

TEST_F(LogUploadJobTest, ArchiveNameAndDescriptionListTheAccountsIds) {
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    ASSERT_TRUE(job->archive(archivePath));
    EXPECT_TRUE(std::regex_match(archivePath.filename().string(), std::regex(R"(12-345-\d{8}_\d{6}\.zip)")))
            << archivePath.filename();
    const std::string description = zipEntry(archivePath, "user_description.txt");
    // Each id is followed by " | ", the last one too; user and drive ids come from the settings
    // rows.
    EXPECT_TRUE(std::regex_search(description, std::regex("^OS Name: .*\nOS Architecture: .*\nApp Version: Zyndro / .*\n"
                                                          "User ID\\(s\\): 7 \\| 12 \\| \nDrive ID\\(s\\): 12 \\| 345 \\| \n$")))
            << description;
    EXPECT_TRUE(_errors.empty());
}

TEST_F(LogUploadJobTest, AnUnreadableUserTableIsReportedAndTheArchiveStillMade) {
    // Without the user table the user ids cannot be read: the description says so and one
    // DbError/DbAccessError is reported, but the archive is still made.
    ASSERT_EQ(RawDb(_settings.dbPath(), RawDb::Open::ExistingOnly).exec("DROP TABLE user;"), SQLITE_OK);
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    ASSERT_TRUE(job->archive(archivePath));
    EXPECT_NE(zipEntry(archivePath, "user_description.txt")
                      .find("\nUser ID(s): Unable to retrieve user ID(s)\nDrive ID(s): 12 | 345 | \n"),
              std::string::npos);
    ASSERT_EQ(_errors.size(), 1u);
    EXPECT_EQ(_errors[0].exitCode(), ExitCode::DbError);
    EXPECT_EQ(_errors[0].exitCause(), ExitCause::DbAccessError);
}

TEST_F(LogUploadJobTest, AWorkingFolderThatCannotBeMadeFailsTheUploadAsRefusedAccess) {
    // With no write permission on the log folder, the job cannot make its working folder there.
    std::filesystem::permissions(_logDir.dir(),
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    const auto job = makeJob();
    ExitInfo result;
    ASSERT_TRUE(runWithoutAccessOverride([&] { result = job->runSynchronously(); }));
    // Write permission is restored before the checks so the folder can be cleaned and later jobs
    // can run.
    std::filesystem::permissions(_logDir.dir(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(result, ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError));
    EXPECT_EQ(storedUploadState(), LogUploadState::Failed);
    EXPECT_TRUE(_logDir.otherNames().empty());
    // A new job runs to success, so the failed one did not keep its admission.
    EXPECT_TRUE(makeJob()->runSynchronously()); // the failed one was released
}

TEST_F(LogUploadJobTest, WithoutADriveTheArchiveIsRefusedAsSignedOut) {
    // The fixture's database is dropped first so this LocalSettings, with user 7 and no drive,
    // becomes the process's.
    ParmsDb::reset();
    LocalSettings noDrive({7}, {});
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    EXPECT_EQ(job->archive(archivePath), ExitInfo(ExitCode::InvalidToken, ExitCause::LoginError));
    EXPECT_TRUE(zipFilesInLogDir().empty());
}

TEST_F(LogUploadJobTest, AnArchiveOfTheSameNameIsNeitherReplacedNorWritten) {
    // The archive is named after the second: this one and the next ones are taken already.
    const auto taken = takeArchiveNames({0, 1, 2}, "an earlier archive");
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    EXPECT_EQ(job->archive(archivePath), ExitInfo(ExitCode::SystemError, ExitCause::Unknown));
    EXPECT_EQ(zipFilesInLogDir(), taken);
    for (const auto &name : taken) EXPECT_TRUE(readFile(_logDir.dir() / name) == "an earlier archive") << name;
}

// A file that takes the archive's name while the archive is being written is left alone.
TEST_F(LogUploadJobTest, AFileThatTakesTheNameMeanwhileIsNotReplaced) {
    std::set<std::string> taken;
    _progress.then = [this, &taken](LogUploadState state, int percent) {
        // Named at the notification of 10, a moment ago: this second or the one before.
        if (state == LogUploadState::Archiving && percent == 90) taken = takeArchiveNames({0, -1}, "another program's file");
    };
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    EXPECT_EQ(job->archive(archivePath).code(), ExitCode::SystemError);
    EXPECT_EQ(zipFilesInLogDir(), taken);
    for (const auto &name : taken) EXPECT_TRUE(readFile(_logDir.dir() / name) == "another program's file") << name;
}

// The settings database is written by another thread while it is archived: the copy in the archive is a whole
// database that holds everything committed before the archive began.
TEST_F(LogUploadJobTest, TheDatabaseCopyIsWholeWhileAnotherThreadWrites) {
    RawDb writer(_settings.dbPath(), RawDb::Open::ExistingOnly);
    // The database is in write-ahead-log mode, which is what makes a plain file copy insufficient
    // here.
    ASSERT_EQ(writer.value("PRAGMA journal_mode;"), "wal");
    // Nothing is moved from the write-ahead log into the file meanwhile: a copy of the file alone would miss it.
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint=0; PRAGMA busy_timeout=5000;"
                          "CREATE TABLE filler(id INTEGER PRIMARY KEY, data BLOB);"),
              SQLITE_OK);
    // These 200 committed rows must all be in the copy.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(writer.exec("INSERT INTO filler(data) VALUES (randomblob(2000));"), SQLITE_OK);
    std::atomic<bool> stop{false};
    // A second connection keeps inserting small rows every 10 ms while the archive is made.
    std::thread writing([&] {
        RawDb other(_settings.dbPath(), RawDb::Open::ExistingOnly);
        (void)other.exec("PRAGMA wal_autocheckpoint=0; PRAGMA busy_timeout=5000;");
        while (!stop) {
            (void)other.exec("INSERT INTO filler(data) VALUES (randomblob(100));");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    const ExitInfo result = job->archive(archivePath);
    // The writer is stopped and joined before any assertion, so a failed check never leaves the
    // thread running on the test's locals.
    stop = true;
    writing.join();
    ASSERT_TRUE(result) << toString(result);
    const TempDir out;
    // The entry is written out to a file of its own and opened as a database for the checks.
    ASSERT_TRUE(writeFile(out.path() / ".parms.db", zipEntry(archivePath, ".parms.db")));
    RawDb copy(out.path() / ".parms.db", RawDb::Open::ExistingOnly);
    EXPECT_EQ(copy.value("PRAGMA integrity_check;"), "ok");
    EXPECT_GE(copy.count("filler"), 200);
    EXPECT_GE(copy.count("app_state"), 9);
}

TEST_F(LogUploadJobTest, ArchivingReportsZeroTenOnePerEntryNinetyAndAHundred) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("20261213_1310_Zyndro.log." + std::to_string(i) + ".gz");
    addLogFiles(names); // with the current log, the database copy and the description: 103 entries
    const auto job = makeJob();
    ASSERT_TRUE(job->init());
    SyncPath archivePath;
    ASSERT_TRUE(job->archive(archivePath));
    std::vector<int> percents;
    for (const auto &[state, percent] : _progress.notifications()) {
        EXPECT_EQ(state, LogUploadState::Archiving);
        percents.push_back(percent);
    }
    // Expected: 0 and 10, then each integer from 11 to 90 exactly once with none repeated, then
    // 100.
    std::vector<int> expected = {0, 10};
    for (int i = 11; i <= 90; ++i) expected.push_back(i);
    expected.push_back(100);
    EXPECT_EQ(percents, expected);
}

TEST_F(LogUploadJobTest, ACancellationWhileArchivingLeavesNoArchive) {
    addLogFiles({"a.log", "b.log", "c.log"});
    _progress.then = [](LogUploadState state, int percent) {
        // 11 is the first report after 10. Cancelling there leaves OperationCanceled, a stored
        // Canceled state, a final (Canceled, 0) notification, no working folder, the logs
        // untouched and an empty archive path.
        if (state == LogUploadState::Archiving && percent == 11) LogUploadJob::cancelUpload();
    };
    const auto job = makeJob();
    EXPECT_EQ(job->runSynchronously().code(), ExitCode::OperationCanceled);
    EXPECT_EQ(storedUploadState(), LogUploadState::Canceled);
    EXPECT_EQ(_progress.notifications().back(), std::make_pair(LogUploadState::Canceled, 0));
    EXPECT_FALSE(std::filesystem::exists(job->tmpJobWorkingDir()));
    EXPECT_EQ(_logDir.otherNames(), (std::set<std::string>{"a.log", "b.log", "c.log"}));
    EXPECT_EQ(storedAppText(AppStateKey::LastLogUploadArchivePath), "");
}

TEST_F(LogUploadJobTest, ASuccessfulUploadCleansUpAndDatesTheSuccess) {
    const auto job = makeJob();
    // After success the state is Success, the date is stored as six comma-separated two-digit
    // fields, the archive path is cleared, and the folder holds only the current log.
    ASSERT_TRUE(job->runSynchronously());
    EXPECT_EQ(storedUploadState(), LogUploadState::Success);
    EXPECT_EQ(_progress.notifications().back(), std::make_pair(LogUploadState::Success, 100));
    EXPECT_TRUE(std::regex_match(storedAppText(AppStateKey::LastSuccessfulLogUploadDate),
                                 std::regex(R"(\d\d,\d\d,\d\d,\d\d,\d\d,\d\d)")));
    EXPECT_EQ(storedAppText(AppStateKey::LastLogUploadArchivePath), "");
    EXPECT_TRUE(_logDir.otherNames().empty()); // neither working directory nor archive
}

TEST_F(LogUploadJobTest, AFailedUploadKeepsTheArchiveAndItsPath) {
    const auto job = makeJob();
    // A failed transfer keeps the archive and stores its path, but still removes the working
    // folder.
    job->onUpload = [](ProbeJob &) { return ExitInfo(ExitCode::NetworkError, ExitCause::Unknown); };
    EXPECT_EQ(job->runSynchronously().code(), ExitCode::NetworkError);
    EXPECT_EQ(storedUploadState(), LogUploadState::Failed);
    EXPECT_EQ(storedAppText(AppStateKey::LastLogUploadArchivePath), job->generatedArchivePath().string());
    EXPECT_TRUE(std::filesystem::exists(job->generatedArchivePath()));
    EXPECT_FALSE(std::filesystem::exists(job->tmpJobWorkingDir()));
}

// One upload at a time: a second request while one runs is refused, is no success, and leaves the first alone.
TEST_F(LogUploadJobTest, ASecondUploadIsRefusedWhileOneRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    bool uploading = false;
    bool release = false;
    const auto first = makeJob();
    // The first job's transfer signals that it has begun, then blocks until the test sets release.
    first->onUpload = [&](ProbeJob &) {
        std::unique_lock lock(mutex);
        uploading = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return ExitInfo(ExitCode::Ok);
    };
    ExitInfo firstResult;
    std::thread running([&] { firstResult = first->runSynchronously(); });
    {
        std::unique_lock lock(mutex);
        // Waits until the first job is mid-upload before starting the second one.
        changed.wait(lock, [&] { return uploading; });
    }
    // A snapshot, so the test can show the refused job sent no notification at all.
    const auto notificationsBefore = _progress.notifications();
    const auto second = makeJob();
    const ExitInfo secondResult = second->runSynchronously();
    EXPECT_FALSE(secondResult) << toString(secondResult);
    EXPECT_NE(secondResult.code(), ExitCode::OperationCanceled);
    EXPECT_EQ(storedUploadState(), LogUploadState::Uploading);
    EXPECT_EQ(_progress.notifications(), notificationsBefore);
    {
        const std::scoped_lock lock(mutex);
        // release is set under the mutex so the waiting transfer cannot miss the change.
        release = true;
    }
    changed.notify_all();
    running.join();
    EXPECT_TRUE(firstResult) << toString(firstResult);
    EXPECT_TRUE(makeJob()->runSynchronously()); // the next one is admitted again
}

// The session's progress reports are the checkpoints of the transfer: a cancellation stops it at the next one.
TEST_F(LogUploadJobTest, ACancellationWhileUploadingStopsAtTheNextReportAndKeepsTheArchive) {
    std::atomic<bool> reporting{false};
    const auto job = makeJob();
    job->onUpload = [&](ProbeJob &self) {
        // percent % 99 + 1 cycles 1, 2, ..., 99, 1, ...; the loop ends only when a report is
        // answered with a failure.
        for (int percent = 1;; percent = percent % 99 + 1) {
            reporting = true;
            if (const ExitInfo answer = self.notify(LogUploadState::Uploading, percent); !answer) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ExitInfo result;
    std::thread running([&] { result = job->runSynchronously(); });
    while (!reporting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LogUploadJob::cancelUpload();
    running.join();
    EXPECT_EQ(result.code(), ExitCode::OperationCanceled);
    EXPECT_EQ(storedUploadState(), LogUploadState::Canceled);
    EXPECT_TRUE(std::filesystem::exists(job->generatedArchivePath()));
    EXPECT_EQ(storedAppText(AppStateKey::LastLogUploadArchivePath), job->generatedArchivePath().string());
}

TEST_F(LogUploadJobTest, CancellingWithoutAnUploadChangesNothing) {
    // With Failed stored there is no upload in progress, so cancelling leaves the state as it is.
    storeUploadState(LogUploadState::Failed);
    LogUploadJob::cancelUpload();
    EXPECT_EQ(storedUploadState(), LogUploadState::Failed);
    // Admitted but not yet archiving: the request finds no upload in progress, and the job runs to its end.
    const auto job = makeJob();
    // canRun admits the job without starting it. The cancellation then finds nothing to stop, and
    // no notification is sent.
    ASSERT_TRUE(job->canRun());
    LogUploadJob::cancelUpload();
    EXPECT_EQ(storedUploadState(), LogUploadState::Failed);
    EXPECT_TRUE(_progress.notifications().empty());
    // Without this, the admission would stay held and later jobs would be refused.
    job->finalize(); // releases the admission
}

TEST_F(LogUploadJobTest, ANewUploadIsNotStoppedByTheLastOnesCancellation) {
    // A leftover Canceled state does not make the next upload stop.
    storeUploadState(LogUploadState::Canceled);
    EXPECT_TRUE(makeJob()->runSynchronously());
    EXPECT_EQ(storedUploadState(), LogUploadState::Success);
}

TEST_F(LogUploadJobTest, TheNextStartClosesAnInterruptedUpload) {
    // Archiving and Uploading become Failed, CancelRequested becomes Canceled, and None and the
    // final states stay as they are.
    const std::vector<std::pair<LogUploadState, LogUploadState>> cases = {
            {LogUploadState::Archiving, LogUploadState::Failed},
            {LogUploadState::Uploading, LogUploadState::Failed},
            {LogUploadState::CancelRequested, LogUploadState::Canceled},
            {LogUploadState::Success, LogUploadState::Success},
            {LogUploadState::None, LogUploadState::None},
            {LogUploadState::Canceled, LogUploadState::Canceled}};
    for (const auto &[before, after] : cases) {
        storeUploadState(before);
        LogUploadJob::processInterruptedLogsUpload();
        EXPECT_EQ(storedUploadState(), after) << toString(before);
    }
}

TEST_F(LogUploadJobTest, TheLogDirectoryEstimateIsEightTenthsOfItsSize) {
    // The current log is truncated so only the test's files count: 600000 + 400000 = 1000000
    // bytes, the one in a sub-folder included. Eight tenths of that gives the 800000 floor.
    std::filesystem::resize_file(_logDir.dir() / ServerLogDir::logFileName, 0);
    ASSERT_TRUE(writeFile(_logDir.dir() / "a.log", std::string(600000, 'a')));
    ASSERT_TRUE(writeFile(_logDir.dir() / "sub" / "b.log", std::string(400000, 'b')));
    uint64_t size = 0;
    IoError ioError = IoError::Unknown;
    // The log itself may grow meanwhile: a little more than the files is allowed.
    ASSERT_TRUE(LogUploadJob::getLogDirEstimatedSize(size, ioError));
    EXPECT_EQ(ioError, IoError::Success);
    EXPECT_GE(size, 800000u);
    EXPECT_LT(size, 810000u);
}

} // namespace ZYN::test
