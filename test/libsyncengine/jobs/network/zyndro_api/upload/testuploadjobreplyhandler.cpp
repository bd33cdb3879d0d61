/*
 * Checks how UploadJobReplyHandler reads a service reply and applies the returned times to the
 * local file. In every table case the handler is built with creation time 100 and modification
 * time 200 as sent, the file's time starts at 200, and extractData gets the parsed reply. The
 * table shows an id found under data.file or under data, as a number or a string; a created_at of
 * 0 keeps the sent 100; a returned last_modified_at of 250 is written to the file. A reply without
 * size or without data is refused and leaves the file at 200.
 */
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjobreplyhandler.h"

#include "libcommonserver/io/iohelper.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace ZYN::test {

namespace {

Poco::JSON::Object::Ptr parse(const std::string &json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// lstat reads a link's own time and stat reads its target's. A failed call gives -1, which never
// equals an expected time.
int64_t modificationTimeOf(const SyncPath &path, bool ofLink = false) {
    struct stat st {};
    if ((ofLink ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) return -1;
    return st.st_mtime;
}

// The node id, both times and size are compared only when extracted is true; localModtime is
// checked in every case.
struct ReplyCase {
        const char *name;
        const char *reply;
        bool extracted;
        const char *nodeId;
        int64_t creationTime;
        int64_t modtime;
        int64_t size;
        int64_t localModtime; // the local file's time afterwards
};

class UploadJobReplyHandlerTest : public ::testing::TestWithParam<ReplyCase> {
    protected:
        TempDir _dir;
};

// Sent: creation time 100, modification time 200; the local file starts at 200.
const ReplyCase replyCases[] = {
        {"FileLevel", R"({"data":{"file":{"id":12,"created_at":100,"last_modified_at":200,"size":5}}})", true, "12", 100, 200, 5,
         200},
        {"DataLevel", R"({"data":{"id":"12","created_at":100,"last_modified_at":200,"size":5}})", true, "12", 100, 200, 5, 200},
        {"CreationTimeZeroKeepsTheOneSent", R"({"data":{"id":7,"created_at":0,"last_modified_at":200,"size":5}})", true, "7", 100,
         200, 5, 200},
        {"ReturnedModificationTimeIsApplied", R"({"data":{"file":{"id":7,"created_at":100,"last_modified_at":250,"size":5}}})",
         true, "7", 100, 250, 5, 250},
        {"MissingSizeChangesNothing", R"({"data":{"file":{"id":7,"created_at":100,"last_modified_at":250}}})", false, "", 0, 0, 0,
         200},
        {"NoData", R"({"result":"success"})", false, "", 0, 0, 0, 200},
};

} // namespace

TEST_P(UploadJobReplyHandlerTest, ReadsTheReplyAndAppliesTheServiceTimes) {
    const ReplyCase &c = GetParam();
    const SyncPath path = _dir.path() / "a.txt";
    ASSERT_TRUE(writeFile(path, "hello"));
    ASSERT_EQ(IoHelper::setFileDates(path, 100, 200, false), IoError::Success);
    UploadJobReplyHandler handler(path, false, 100, 200);
    ASSERT_EQ(handler.extractData(parse(c.reply)), c.extracted);
    if (c.extracted) {
        EXPECT_EQ(handler.nodeId(), c.nodeId);
        EXPECT_EQ(handler.creationTime(), c.creationTime);
        EXPECT_EQ(handler.modtime(), c.modtime);
        EXPECT_EQ(handler.size(), c.size);
    }
    EXPECT_EQ(modificationTimeOf(path), c.localModtime);
}

// Each instance is named after its case's name field, which therefore has to be a valid test name.
INSTANTIATE_TEST_SUITE_P(Replies, UploadJobReplyHandlerTest, ::testing::ValuesIn(replyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UploadJobReplyHandler, NullReplyIsNotExtracted) {
    UploadJobReplyHandler handler("/nowhere", false, 100, 200);
    EXPECT_FALSE(handler.extractData(nullptr));
}

// With the link flag set, the returned 300 goes to the link itself while the target keeps 200.
TEST(UploadJobReplyHandler, ALinkGetsTheTimesItselfNotItsTarget) {
    TempDir dir;
    const SyncPath target = dir.path() / "target";
    const SyncPath link = dir.path() / "link";
    ASSERT_TRUE(writeFile(target, "x"));
    ASSERT_EQ(IoHelper::setFileDates(target, 100, 200, false), IoError::Success);
    std::filesystem::create_symlink(target, link);
    UploadJobReplyHandler handler(link, true, 100, 200);
    ASSERT_TRUE(handler.extractData(parse(R"({"data":{"id":1,"created_at":100,"last_modified_at":300,"size":6}})")));
    EXPECT_EQ(modificationTimeOf(link, true), 300);
    EXPECT_EQ(modificationTimeOf(target), 200);
}

} // namespace ZYN::test
