/*
 * Runs item-level jobs for file info, folder listing, sizes, thumbnails and share links against
 * the DriveFixture emulator. Each test first builds its tree with addItem and can make a route
 * fail with failRoute. Reply parsing is also tested with no network at all: ReplyReader passes a
 * handwritten body straight to a job's handleResponse. Faults stay active until the emulator's
 * fault list is cleared, so tests clear it before running jobs that must succeed.
 */
#include "drivefixture.h"

#include "libsyncengine/jobs/network/zyndro_api/getfileinfojob.h"
#include "libsyncengine/jobs/network/zyndro_api/getfilelinkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getfilelistjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getsizejob.h"
#include "libsyncengine/jobs/network/zyndro_api/getthumbnailjob.h"
#include "libsyncengine/jobs/network/zyndro_api/postfilelinkjob.h"

#include <sstream>

namespace ZYN::test {

namespace {

// Feeds a 200 reply body to the job's reply reader, as the transport would.
template<class Job>
class ReplyReader : public Job {
    public:
        using Job::Job;
        // Wraps the body in a stream because handleResponse reads from an istream; the job's
        // result members are filled just as after a real request.
        ExitInfo read(const std::string &body) {
            std::istringstream is(body);
            return this->handleResponse(is);
        }
};

using ItemInfoTest = DriveFixture;

} // namespace

TEST_F(ItemInfoTest, FileAndDirectoryInformation) {
    const std::string dir = addItem(rootId(), "Documents", true);
    const std::string file = addItem(dir, "r\xC3\xA9sum\xC3\xA9.txt", false, "hello");

    GetFileInfoJob fileJob(SettingsFixture::driveDbId, file);
    // Asks for the item's path in the reply; without this the path member stays empty, as dirJob
    // below shows.
    fileJob.setWithPath(true);
    ASSERT_EQ(fileJob.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(fileJob.parentNodeId(), dir);
    // 5 is the byte length of the "hello" content given to addItem.
    EXPECT_EQ(fileJob.size(), 5);
    EXPECT_FALSE(fileJob.isLink());
    EXPECT_EQ(fileJob.path(), SyncPath("Documents/r\xC3\xA9sum\xC3\xA9.txt"));

    GetFileInfoJob dirJob(SettingsFixture::driveDbId, dir);
    ASSERT_EQ(dirJob.runSynchronously(), ExitInfo(ExitCode::Ok));
    // A folder reports -1, not a size.
    EXPECT_EQ(dirJob.size(), -1);
    EXPECT_TRUE(dirJob.path().empty()); // not asked for

    GetFileInfoJobV3 v3(SettingsFixture::driveDbId, file);
    ASSERT_EQ(v3.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(v3.size(), 5);
    EXPECT_EQ(v3.lastModifiedBy(), _settings.account().userId);
}

// An item that the drive does not show is never reported as a success with empty members.
TEST_F(ItemInfoTest, NotVisibleItemsEndWithTheirOwnResult) {
    // The same file is used in both cases; only the fault on the file_info route changes.
    const std::string file = addItem(rootId(), "a.txt", false);
    struct Case {
            const char *name;
            int status;
            ExitCause cause;
    };
    for (const Case &c : {Case{"not found", 404, ExitCause::NotFound}, Case{"forbidden", 403, ExitCause::HttpErrForbidden}}) {
        SCOPED_TRACE(c.name);
        (void)_emulator.admin("DELETE", "/admin/faults");
        failRoute("file_info", c.status, "forbidden_error");
        GetFileInfoJob job(SettingsFixture::driveDbId, file);
        EXPECT_EQ(job.runSynchronously(), ExitInfo(ExitCode::BackError, c.cause));
        // Both the 404 and the 403 answers mark the item as not visible.
        EXPECT_TRUE(job.itemNotVisible());
        EXPECT_EQ(job.size(), -1);
        GetFileInfoJobV3 v3(SettingsFixture::driveDbId, file);
        EXPECT_EQ(v3.runSynchronously(), ExitInfo(ExitCode::BackError, c.cause));
    }
    (void)_emulator.admin("DELETE", "/admin/faults");
    // Clearing the request log makes the count below cover only the lookup of the unknown id.
    _emulator.clearRequests();
    GetFileInfoJob missing(SettingsFixture::driveDbId, "999999");
    EXPECT_EQ(missing.runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::NotFound));
    EXPECT_EQ(_emulator.requestCount("file_info"), 1); // never repeated
}

TEST_F(ItemInfoTest, RepliesWithoutDataOrWithBadValues) {
    ReplyReader<GetFileInfoJob> info(SettingsFixture::driveDbId, "1");
    // A reply with no data object is an error with its own cause, not a success with default
    // members.
    EXPECT_EQ(info.read("{\"result\":\"success\"}"), ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData));
    ReplyReader<GetFileInfoJob> noParent(SettingsFixture::driveDbId, "1");
    // The data object lacks parent_id, and the reply must not be a success.
    EXPECT_FALSE(noParent.read("{\"data\":{\"created_at\":1,\"last_modified_at\":2,\"type\":\"file\",\"size\":3}}"));
    ReplyReader<GetFileInfoJob> link(SettingsFixture::driveDbId, "1");
    link.setWithPath(true);
    // The reply is accepted, but a "dir" type gives size -1 even though it says 3, an empty
    // symbolic_link means no link, and the path comes from the reply because setWithPath was
    // called.
    EXPECT_EQ(link.read("{\"data\":{\"parent_id\":\"7\",\"created_at\":1,\"last_modified_at\":2,\"type\":\"dir\",\"size\":3,"
                        "\"symbolic_link\":\"\",\"path\":\"a/b\"}}"),
              ExitInfo(ExitCode::Ok));
    EXPECT_EQ(link.size(), -1);
    EXPECT_FALSE(link.isLink());
    EXPECT_EQ(link.path(), SyncPath("a/b"));
    ReplyReader<GetFileInfoJobV3> v3(SettingsFixture::driveDbId, "1");
    // A V3 reply without a size field is treated as missing data.
    EXPECT_EQ(v3.read("{\"data\":{\"created_at\":1,\"last_modified_at\":2,\"type\":\"file\"}}"),
              ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData));
    ReplyReader<GetSizeJob> size(SettingsFixture::driveDbId, "1");
    EXPECT_EQ(size.read("{\"result\":\"success\"}"), ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData));
    ReplyReader<GetRootFileListJob> page(SettingsFixture::driveDbId, 0, false, 10);
    // An empty data array for the root list must not count as a success.
    EXPECT_FALSE(page.read("{\"data\":[]}"));
}

TEST_F(ItemInfoTest, PagesOfAFolder) {
    const std::string dir = addItem(rootId(), "Folder", true);
    for (int i = 0; i < 5; ++i) (void)addItem(dir, "f" + std::to_string(i), false);
    (void)addItem(dir, "sub", true);

    // The folder has six children; at 4 per page that makes 2 pages, and the returned page holds 4
    // entries.
    GetFileListJob all(SettingsFixture::driveDbId, dir, 1, false, 4);
    ASSERT_EQ(all.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(all.totalPages(), 2u);
    EXPECT_EQ(all.jsonRes()->getArray("data")->size(), 4u);

    // With the fourth argument true, only folders are listed, so "sub" is the single entry.
    GetFileListJob dirsOnly(SettingsFixture::driveDbId, dir, 0, true, 10);
    ASSERT_EQ(dirsOnly.runSynchronously(), ExitInfo(ExitCode::Ok));
    ASSERT_EQ(dirsOnly.jsonRes()->getArray("data")->size(), 1u);
    EXPECT_EQ(dirsOnly.jsonRes()->getArray("data")->getObject(0)->getValue<std::string>("name"), "sub");

    GetRootFileListJob root(SettingsFixture::driveDbId, 0, true, 10);
    root.setWithPath(true);
    ASSERT_EQ(root.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(root.totalPages(), 1u);
}

TEST_F(ItemInfoTest, SizesThumbnailsAndLinks) {
    const std::string dir = addItem(rootId(), "Folder", true);
    const std::string file = addItem(dir, "a.txt", false, "12345");
    (void)addItem(dir, "b.txt", false, "123");

    GetSizeJob size(SettingsFixture::driveDbId, dir);
    ASSERT_EQ(size.runSynchronously(), ExitInfo(ExitCode::Ok));
    // The size of a folder is the sum of its files: 5 + 3 = 8.
    EXPECT_EQ(size.size(), 8);
    failRoute("sizes", 403, "access_denied");
    GetSizeJob forbidden(SettingsFixture::driveDbId, dir);
    EXPECT_EQ(forbidden.runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden));
    (void)_emulator.admin("DELETE", "/admin/faults");
    GetSizeJob missing(SettingsFixture::driveDbId, "999999");
    EXPECT_EQ(missing.runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::NotFound));

    GetThumbnailJob thumbnail(SettingsFixture::driveDbId, file, 256);
    ASSERT_EQ(thumbnail.runSynchronously(), ExitInfo(ExitCode::Ok));
    // Bytes 1 to 3 of the PNG file signature spell "PNG", so this checks that the thumbnail is PNG
    // data.
    EXPECT_EQ(thumbnail.octetStreamRes().substr(1, 3), "PNG");

    GetFileLinkJob noLink(SettingsFixture::driveDbId, file);
    // A fresh file has no share link yet, so reading one gives NotFound.
    EXPECT_EQ(noLink.runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::NotFound));
    PostFileLinkJob create(SettingsFixture::driveDbId, file);
    ASSERT_EQ(create.runSynchronously(), ExitInfo(ExitCode::Ok));
    const std::string url = create.jsonRes()->getObject("data")->getValue<std::string>("url");
    EXPECT_FALSE(url.empty());
    PostFileLinkJob again(SettingsFixture::driveDbId, file);
    // A second create on the same file fails with its own cause instead of returning the existing
    // link.
    EXPECT_EQ(again.runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::ShareLinkAlreadyExists));
    GetFileLinkJob read(SettingsFixture::driveDbId, file);
    ASSERT_EQ(read.runSynchronously(), ExitInfo(ExitCode::Ok));
    // Reading the link after creation gives back the same URL that the create reply held.
    EXPECT_EQ(read.jsonRes()->getObject("data")->getValue<std::string>("url"), url);
}

} // namespace ZYN::test
