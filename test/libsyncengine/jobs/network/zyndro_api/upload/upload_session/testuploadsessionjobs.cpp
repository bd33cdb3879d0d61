/*
 * Checks what the upload-session request jobs (start, chunk, finish, cancel) would send: a probe
 * subclass exposes each job's body, path, query and content type without sending anything, and the
 * results are compared with paths built from the fixture account's drive. Only the unknown-token
 * cancel test sends a request to the emulator.
 */
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadfixture.h"

#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessioncanceljob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionchunkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionfinishjob.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/uploadsessionstartjob.h"

#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <chrono>

namespace ZYN::test {

namespace {

// Wall-clock seconds since the epoch, used to bracket the time that a log start writes into its
// body.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Shows what a request job would send: its body, address and query.
template<class Job>
class RequestProbe : public Job {
    public:
        using Job::Job;
        // Calls setData first so that _data holds the JSON body, then parses it. The template
        // keyword is needed because the argument depends on Job, which makes the call's type
        // dependent.
        Poco::JSON::Object::Ptr body() {
            EXPECT_TRUE(this->setData());
            return Poco::JSON::Parser().parse(this->_data).template extract<Poco::JSON::Object::Ptr>();
        }
        // Reads _data as it stands, without calling setData; for a chunk job this is the content
        // given to the constructor.
        const std::string &rawBody() const { return this->_data; }
        std::string path() { return Poco::URI(this->getUrl()).getPath(); }
        // Builds a URI from getUrl, lets the job add its parameters, and returns them
        // percent-encoded as they would go on the wire.
        std::string query() {
            Poco::URI uri(this->getUrl());
            this->setQueryParameters(uri);
            return uri.getRawQuery();
        }
        std::string contentType() { return this->getContentType(); }
};

class UploadSessionJobsTest : public UploadFixture {
    protected:
        std::string drivePrefix() const { return "/2/drive/" + std::to_string(_settings.account().driveId); }
};

} // namespace

// 3'000'000'000 is above the largest 32-bit int (2'147'483'647), so both counts are checked as
// JSON strings; a new file also carries its name, parent directory and "error" as the conflict
// mode.
TEST_F(UploadSessionJobsTest, StartOfANewDriveFileCountsAsStrings) {
    RequestProbe<UploadSessionStartJob> job(UploadSessionType::Drive, SettingsFixture::driveDbId, "a.bin", 3'000'000'000, "42",
                                            200);
    const auto body = job.body();
    EXPECT_EQ(body->get("total_size").toString(), "3000000000");
    EXPECT_TRUE(body->get("total_size").isString());
    EXPECT_TRUE(body->get("total_chunks").isString());
    EXPECT_EQ(body->getValue<std::string>("file_name"), "a.bin");
    EXPECT_EQ(body->getValue<std::string>("directory_id"), "42");
    EXPECT_EQ(body->getValue<std::string>("conflict"), "error");
    EXPECT_EQ(job.path(), drivePrefix() + "/upload/session/start");
}

TEST_F(UploadSessionJobsTest, StartOfAnOverwriteNamesOnlyTheFile) {
    // Given a file id instead of a name and directory, the start names only that file.
    RequestProbe<UploadSessionStartJob> job(UploadSessionType::Drive, SettingsFixture::driveDbId, "99", 5, 1);
    const auto body = job.body();
    EXPECT_EQ(body->getValue<std::string>("file_id"), "99");
    for (const char *key : {"file_name", "directory_id", "conflict"}) EXPECT_FALSE(body->has(key)) << key;
}

TEST_F(UploadSessionJobsTest, StartOfALogGoesToTheDesktopAreaWithTheTimeOfItsBody) {
    // A sync row is stored before the log start job is built, since that job is given no drive id
    // of its own.
    ASSERT_TRUE(ParmsDb::instance()->insertSync(Sync(1, SettingsFixture::driveDbId, SyncPath("/sync"), "l", SyncPath("/r"), "r",
                                                     false, true, VirtualFileMode::Off, false, SyncPath("/sync.db"), false, "",
                                                     "", 0)));
    RequestProbe<UploadSessionStartJob> job(UploadSessionType::Log, "logs.zip", 10, 1);
    // Taken before body(), because setData stamps the time; the two bounds let the check pass
    // across a second boundary.
    const int64_t before = nowSeconds();
    const auto body = job.body();
    EXPECT_GE(body->getValue<int64_t>("last_modified_at"), before);
    EXPECT_LE(body->getValue<int64_t>("last_modified_at"), nowSeconds());
    EXPECT_EQ(body->getValue<std::string>("file_name"), "logs.zip");
    EXPECT_EQ(job.path(), "/2/desktop/upload/session/start");
}

TEST_F(UploadSessionJobsTest, AChunkCarriesItsChecksumNumberAndSizeInThisOrder) {
    const std::string content = patternContent(12'345);
    RequestProbe<UploadSessionChunkJob> job(UploadSessionType::Drive, SettingsFixture::driveDbId, "/f", "tok",
                                            std::string(content), 7, content.size(), 1);
    // The expected order is hash, then number, then size; the colon after xxh3 appears as %3A, and
    // 12'345 is the content's byte count.
    EXPECT_EQ(job.query(), "chunk_hash=xxh3%3A" + Utility::computeXxHash(content) + "&chunk_number=7&chunk_size=12345");
    EXPECT_EQ(job.rawBody(), content);
    EXPECT_EQ(job.contentType(), "application/octet-stream");
    EXPECT_EQ(job.path(), drivePrefix() + "/upload/session/tok/chunk");
}

TEST_F(UploadSessionJobsTest, FinishCountsAsANumber) {
    // The arguments after the token are the hash without its prefix, 200 chunks, 100 as creation
    // time and 200 as modification time; finish adds "xxh3:" and sends the count as a number,
    // unlike start.
    RequestProbe<UploadSessionFinishJob> job(nullptr, UploadSessionType::Drive, SettingsFixture::driveDbId, "/f", "tok",
                                             "0123456789abcdef", 200, 100, 200);
    const auto body = job.body();
    EXPECT_EQ(body->getValue<std::string>("total_chunk_hash"), "xxh3:0123456789abcdef");
    EXPECT_FALSE(body->get("total_chunks").isString());
    EXPECT_EQ(body->getValue<int64_t>("total_chunks"), 200);
    EXPECT_EQ(body->getValue<int64_t>("created_at"), 100);
    EXPECT_EQ(body->getValue<int64_t>("last_modified_at"), 200);
    EXPECT_EQ(job.path(), drivePrefix() + "/upload/session/tok/finish");
}

TEST_F(UploadSessionJobsTest, ACancelOfASessionTheServiceDoesNotKnowIsABackError) {
    const auto job = std::make_shared<UploadSessionCancelJob>(UploadSessionType::Drive, SettingsFixture::driveDbId, SyncPath(),
                                                              "never-issued");
    // The emulator rejects the unknown token, and the job reports that as a back error with an
    // unknown cause.
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::Unknown));
    EXPECT_EQ(_emulator.requestCount("session_cancel"), 1); // not repeated
}

TEST_F(UploadSessionJobsTest, TheSessionTokenIsMaskedInTheLoggedAddress) {
    // Subclassed only to reach loggedUrl; the 24-letter token must vanish from the logged address
    // while the route stays readable.
    struct LoggedUrlProbe : UploadSessionCancelJob {
            using UploadSessionCancelJob::UploadSessionCancelJob;
            std::string logged() { return loggedUrl(getUrl()); }
    };
    const std::string token = "abcdefghijklmnopqrstuvwx";
    LoggedUrlProbe job(UploadSessionType::Drive, SettingsFixture::driveDbId, SyncPath(), token);
    const std::string logged = job.logged();
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    EXPECT_NE(logged.find("/upload/session/"), std::string::npos) << logged;
}

} // namespace ZYN::test
