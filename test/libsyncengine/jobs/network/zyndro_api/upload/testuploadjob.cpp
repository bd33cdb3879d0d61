/*
 * Tests UploadJob, the upload sent in one request, against the emulated service that UploadFixture
 * provides. Each test builds a job for either a new file (name, parent id and both times) or an
 * overwrite (remote id and modification time only). It runs the job synchronously and then checks
 * the remote item, its hash, the ExitInfo or the emulator's request counts. QueryProbe exposes the
 * protected query and content type. Small subclasses override canRun or setQueryParameters to
 * change the local file at a chosen point of a run, which shows when the job reads and hashes it
 * again.
 */
#include "uploadfixture.h"

#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

namespace ZYN::test {

namespace {

namespace fs = std::filesystem;

// Fixed creation and modification times, in seconds, given to every new-file job; the query,
// remote item and modtime checks compare against these exact values.
constexpr int64_t created = 1'500'000'000;
constexpr int64_t modified = 1'600'000'000;

class UploadJobTest : public UploadFixture {
    protected:
        // Builds a new-file job under the root, named after the path's last component; the Vfs is
        // null unless a test passes a recording one.
        std::shared_ptr<UploadJob> newFileJob(const fs::path &path, std::shared_ptr<Vfs> vfs = nullptr) const {
            return std::make_shared<UploadJob>(vfs, SettingsFixture::driveDbId, path, path.filename().string(), rootId(), created,
                                               modified);
        }
};

// The query a job would send after reading its item.
class QueryProbe : public UploadJob {
    public:
        using UploadJob::UploadJob;
        // setData runs first because the size, checksum and link target in the query come from
        // reading the item; the expectation fails the test if that read fails. The raw query stays
        // percent-encoded.
        std::string query() {
            EXPECT_TRUE(setData());
            Poco::URI uri("https://host/");
            setQueryParameters(uri);
            return uri.getRawQuery();
        }
        std::string contentType() { return getContentType(); }
};

} // namespace

TEST_F(UploadJobTest, TheQueryNamesTargetSizeChecksumAndTimesInThisOrder) {
    const fs::path path = localFile("a.txt", "hello");
    QueryProbe newFile(nullptr, SettingsFixture::driveDbId, path, "a.txt", "42", created, modified);
    // The checksum parameter is the xxh3 hash behind an encoded "xxh3:" prefix; for "hello",
    // total_size is 5.
    const std::string hash = "xxh3%3A" + Utility::computeXxHash("hello");
    EXPECT_EQ(newFile.query(), "file_name=a.txt&directory_id=42&created_at=1500000000&conflict=error&total_size=5"
                               "&total_chunk_hash=" +
                                       hash + "&last_modified_at=1600000000");
    EXPECT_EQ(newFile.contentType(), "application/octet-stream");
    // This five-argument constructor makes an overwrite, which sends only the file id, size,
    // checksum and modification time: no name, directory, creation time or conflict rule.
    QueryProbe overwrite(nullptr, SettingsFixture::driveDbId, path, "99", modified);
    EXPECT_EQ(overwrite.query(), "file_id=99&total_size=5&total_chunk_hash=" + hash + "&last_modified_at=1600000000");
}

TEST_F(UploadJobTest, ALinkToADirectoryNamesItsTargetInTheQuery) {
    const fs::path dir = _local.path() / "dir";
    fs::create_directory(dir);
    const fs::path link = _local.path() / "link";
    fs::create_directory_symlink(dir, link);
    QueryProbe job(nullptr, SettingsFixture::driveDbId, link, "link", "42", created, modified);
    std::string query;
    // The query is decoded so the target path's slashes can be compared as written.
    Poco::URI::decode(job.query(), query);
    EXPECT_TRUE(query.ends_with("&symbolic_link=" + dir.string())) << query;
    EXPECT_EQ(job.contentType(), "inode/folder-symlink");
}

TEST_F(UploadJobTest, ANewFileArrivesWithItsBytesNameAndTimes) {
    const fs::path path = localFile("a.txt", "hello");
    const auto job = newFileJob(path);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    const auto item = remoteItem(job->nodeId());
    EXPECT_EQ(item->getValue<std::string>("name"), "a.txt");
    EXPECT_EQ(item->getValue<int64_t>("last_modified_at"), modified);
    EXPECT_EQ(item->getValue<int64_t>("created_at"), created);
    EXPECT_EQ(remoteHash(job->nodeId()), Utility::computeXxHash("hello"));
    EXPECT_EQ(job->size(), 5);
    EXPECT_EQ(job->modtime(), modified);
}

TEST_F(UploadJobTest, AFinishedJobKeepsNoFileOpen) {
    const fs::path path = localFile("a.txt", "hello");
    const auto openOnPath = [&path] {
        int count = 0;
        // Linux only: each entry under /proc/self/fd links to what that descriptor has open, so
        // any match with the path is a descriptor the job left open.
        for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            count += fs::read_symlink(fd.path(), ec) == path ? 1 : 0;
        }
        return count;
    };
    const auto job = newFileJob(path);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(openOnPath(), 0); // the executor keeps its jobs until it has read them; thousands of them
}

// 104'857'600 bytes is 100 MiB, which still goes in a single upload request; the drive session
// tests send one byte more in chunks.
TEST_F(UploadJobTest, ExactlyTheSingleRequestLimitGoesInOneRequest) {
    const fs::path path = _local.path() / "limit.bin";
    makeMarkedSparseFile(path, 104'857'600);
    const auto job = newFileJob(path);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(_emulator.requestCount("upload"), 1);
    EXPECT_EQ(job->size(), 104'857'600);
    EXPECT_EQ(remoteHash(job->nodeId()), fileXxHash(path));
}

// The empty file is still sent, and its hash is that of zero bytes.
TEST_F(UploadJobTest, AnEmptyFileIsSentWithTheChecksumOfNothing) {
    const fs::path path = localFile("empty", "");
    const auto job = newFileJob(path);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(job->size(), 0);
    EXPECT_EQ(remoteHash(job->nodeId()), Utility::computeXxHash(""));
}

TEST_F(UploadJobTest, AnOverwriteReplacesTheContentOfTheRemoteFile) {
    const std::string id = addItem(rootId(), "doc.txt", false, "old");
    const fs::path path = localFile("doc.txt", patternContent(3'000'000));
    const auto job = std::make_shared<UploadJob>(nullptr, SettingsFixture::driveDbId, path, id, modified);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(job->nodeId(), id);
    EXPECT_EQ(remoteHash(id), fileXxHash(path));
}

TEST_F(UploadJobTest, ASymbolicLinkIsSentAsItsTarget) {
    const fs::path target = localFile("target.txt", "content");
    const fs::path link = _local.path() / "link";
    fs::create_symlink(target, link);
    const auto job = newFileJob(link);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    const auto item = remoteItem(job->nodeId());
    EXPECT_EQ(item->getValue<std::string>("symbolic_link"), target.string());
    EXPECT_EQ(item->getValue<std::string>("mime_type"), "inode/symlink");
    EXPECT_EQ(remoteHash(job->nodeId()), Utility::computeXxHash(target.string()));
}

// The path never existed: the run ends with DataError/NotFound before any upload request is made.
TEST_F(UploadJobTest, AnItemGoneBeforeTheRequestSendsNothing) {
    const auto job = newFileJob(_local.path() / "gone.txt");
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::NotFound));
    EXPECT_EQ(_emulator.requestCount("upload"), 0);
}

// A FIFO is refused with SystemError/FileAccessError and no request; opening one for reading would
// block until a writer appears.
TEST_F(UploadJobTest, AFifoIsNeverOpened) {
    const fs::path path = _local.path() / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const auto job = newFileJob(path);
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError));
    EXPECT_EQ(_emulator.requestCount("upload"), 0);
}

// The emulator drops the first upload request once, so a second trial runs. Its canRun rewrites
// the file, and the remote hash must then match the new content, not the content hashed on the
// first trial.
TEST_F(UploadJobTest, AFileChangedBetweenTrialsIsHashedAgain) {
    // Each trial checks the item first; the second one finds it changed.
    struct ChangingUploadJob : UploadJob {
            using UploadJob::UploadJob;
            int trials = 0;
            ExitInfo canRun() override {
                // The write comes before the base check, so the second trial's check already sees
                // the longer file.
                if (++trials == 2) (void)writeFile(filePath, "second, longer version");
                return UploadJob::canRun();
            }
            fs::path filePath;
    };
    const fs::path path = localFile("moving.txt", "first version");
    _emulator.addFault(R"({"route":"upload","kind":"drop","times":1})");
    const auto job = std::make_shared<ChangingUploadJob>(nullptr, SettingsFixture::driveDbId, path, "moving.txt", rootId(),
                                                         created, modified);
    job->filePath = path;
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(job->trials, 2);
    EXPECT_EQ(remoteHash(job->nodeId()), Utility::computeXxHash("second, longer version"));
}

// A job refused with 403 makes its Vfs calls, a status and then a pin, by the time it is released.
// A job aborted before it ran makes none.
TEST_F(UploadJobTest, TheVfsStateIsSetAfterAFailureButNotAfterAnAbort) {
    const fs::path path = localFile("a.txt", "x");
    failRoute("upload", 403, "access_denied");
    const auto failedVfs = std::make_shared<RecordingVfs>();
    auto failed = newFileJob(path, failedVfs);
    EXPECT_FALSE(failed->runSynchronously());
    // The calls are read only after the job is released, so those made at its destruction are
    // counted too.
    failed.reset();
    EXPECT_EQ(failedVfs->calls(), (std::vector<std::string>{"status:100:hydrated", "pin:local"}));

    const auto abortedVfs = std::make_shared<RecordingVfs>();
    auto aborted = newFileJob(path, abortedVfs);
    aborted->abort();
    aborted.reset();
    EXPECT_TRUE(abortedVfs->calls().empty());
}

} // namespace ZYN::test

namespace ZYN::test {

// A file appended to while the job runs goes up once, whole, with the date of its last write.
TEST_F(UploadJobTest, AFileStillBeingWrittenGoesUpOnceWhole) {
    // A writer thread appends a line every 100 ms, 20 times, about two seconds in all, while the
    // job runs. The job must still send a single request holding the final bytes and carrying the
    // file's last modification time.
    const fs::path path = localFile("growing.log", "start\n");
    _emulator.clearRequests();
    std::thread writer([&path] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ofstream(path, std::ios::app) << "line " << i << "\n";
        }
    });
    const auto job = newFileJob(path);
    const ExitInfo result = job->runSynchronously();
    writer.join();
    ASSERT_EQ(result, ExitInfo(ExitCode::Ok));
    EXPECT_EQ(_emulator.requestCount("upload"), 1);
    EXPECT_EQ(remoteHash(job->nodeId()), fileXxHash(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mtim is the Linux field of struct stat.
    EXPECT_EQ(job->modtime(), st.st_mtim.tv_sec);
}

// A job whose file is appended to once, after it was read and before it is sent.
class ChangedWhileSentJob : public UploadJob {
    public:
        // Starts from the same fixed times as newFileJob and keeps the path so that it can write
        // to the file later.
        ChangedWhileSentJob(const fs::path &path, const std::string &parentId) :
            UploadJob(nullptr, SettingsFixture::driveDbId, path, path.filename().string(), parentId, created, modified),
            _path(path) {}

    protected:
        // The query is built after the item was read, so appending here makes the bytes already
        // hashed differ from the file. std::exchange returns false only on the first call, so the
        // file grows only once.
        void setQueryParameters(Poco::URI &uri) override {
            UploadJob::setQueryParameters(uri);
            if (std::exchange(_changed, true)) return;
            std::ofstream(_path, std::ios::app) << " and more";
        }

    private:
        fs::path _path;
        bool _changed = false;
};

// What the service got while the file changed is not the end of it: the file goes again, over it, once quiet.
TEST_F(UploadJobTest, AFileChangedWhileItIsSentGoesAgainOverTheSameRemoteFile) {
    // Two upload requests are expected: the first with the old bytes, the second over the same
    // remote file with the grown content and size.
    const fs::path path = localFile("moving.txt", "first version");
    _emulator.clearRequests();
    const auto job = std::make_shared<ChangedWhileSentJob>(path, rootId());
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(remoteHash(job->nodeId()), fileXxHash(path));
    EXPECT_EQ(job->size(), static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(_emulator.requestCount("upload"), 2);
}

} // namespace ZYN::test
