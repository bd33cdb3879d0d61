/*
 * Checks ItemsExistJob both against the drive emulator and against hand-written replies.
 * ExistsReplyReader exposes the protected reply parser and request builder, so parsing and the
 * request body can be checked without a network round trip. The answer helper turns the job's
 * exists query into a pair of found flag and IoError. Across the tests, Success means the reply
 * said the id exists. NoSuchFileOrDirectory means an asked id was answered as missing,
 * InvalidArgument means the id was never asked about, and Unknown means the request failed or the
 * reply left the id unanswered.
 */
#include "drivefixture.h"

#include "libsyncengine/jobs/network/zyndro_api/itemsexistjob.h"

#include <sstream>

namespace ZYN::test {

namespace {

class ExistsReplyReader : public ItemsExistJob {
    public:
        using ItemsExistJob::ItemsExistJob;
        // Wraps the body in a string stream and hands it to handleResponse, the same entry point
        // the job uses for a network reply, so each table row in ReplyReading exercises the real
        // parser.
        ExitInfo read(const std::string &body) {
            std::istringstream is(body);
            return handleResponse(is);
        }
        // setData fills the inherited _data member with the request payload; its own result is
        // discarded because only the resulting text is compared.
        std::string body() {
            (void)setData();
            return _data;
        }
};

using ItemsExistTest = DriveFixture;

std::pair<bool, IoError> answer(const ItemsExistJob &job, const NodeId &id) {
    // The error starts as Success before the call, so the pair shows exactly what exists left in
    // it.
    IoError ioError = IoError::Success;
    const bool exists = job.exists(id, ioError);
    return {exists, ioError};
}

} // namespace

TEST_F(ItemsExistTest, LiveTrashedAndUnaskedIds) {
    const std::string live = addItem(rootId(), "live.txt", false);
    const std::string trashed = addItem(rootId(), "gone.txt", false);
    (void)_emulator.admin("DELETE", "/admin/items/" + trashed);

    ItemsExistJob job(SettingsFixture::driveDbId, {live, trashed, "999999"});
    ASSERT_EQ(job.runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(answer(job, live), std::make_pair(true, IoError::Success));
    EXPECT_EQ(answer(job, trashed), std::make_pair(false, IoError::NoSuchFileOrDirectory));
    EXPECT_EQ(answer(job, "999999"), std::make_pair(false, IoError::NoSuchFileOrDirectory));
    // "12" was not in the job's id list, so the job refuses to answer rather than calling it
    // missing.
    EXPECT_EQ(answer(job, "12"), std::make_pair(false, IoError::InvalidArgument));
}

// A request without an answer proves nothing: no id may then read as missing.
TEST_F(ItemsExistTest, FailedRequestsLeaveEveryIdUnknown) {
    const std::string trashed = addItem(rootId(), "gone.txt", false);
    (void)_emulator.admin("DELETE", "/admin/items/" + trashed);
    // Runs the same check for a dropped connection and for an HTTP 500. Earlier faults are cleared
    // first so the two rounds do not stack.
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "500");
        (void)_emulator.admin("DELETE", "/admin/faults");
        if (drop)
            dropRoute("exists");
        else
            failRoute("exists", 500);
        ItemsExistJob job(SettingsFixture::driveDbId, {trashed});
        EXPECT_FALSE(job.runSynchronously());
        EXPECT_EQ(answer(job, trashed), std::make_pair(false, IoError::Unknown));
    }
}

TEST_F(ItemsExistTest, ReplyReading) {
    struct Case {
            const char *reply;
            bool ok;
            std::pair<bool, IoError> first; // answer for id "1"
    };
    // Rows in order: a plain yes, a plain no, a duplicate id where the later entry wins, an empty
    // data array, an entry for id 1 without a result, a reply with no data array, and a data entry
    // that is not an object. Only the last two make read fail, and in every unanswered case id 1
    // reads as Unknown.
    const Case cases[] = {
            {R"({"data":[{"id":"1","result":true}]})", true, {true, IoError::Success}},
            {R"({"data":[{"id":"1","result":false}]})", true, {false, IoError::NoSuchFileOrDirectory}},
            {R"({"data":[{"id":"1","result":true},{"id":"1","result":false}]})", true, {false, IoError::NoSuchFileOrDirectory}},
            {R"({"data":[]})", true, {false, IoError::Unknown}},
            {R"({"data":[{"id":"3","result":false},{"id":"1"}]})", true, {false, IoError::Unknown}},
            {R"({"result":"success"})", false, {false, IoError::Unknown}},
            {R"({"data":[1]})", false, {false, IoError::Unknown}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        ExistsReplyReader job(SettingsFixture::driveDbId, {"1", "2"});
        EXPECT_EQ(static_cast<bool>(job.read(c.reply)), c.ok);
        EXPECT_EQ(answer(job, "1"), c.first);
    }
    // An empty id list still serializes as an empty ids array; a single id is sent as a JSON
    // string.
    EXPECT_EQ(ExistsReplyReader(SettingsFixture::driveDbId, {}).body(), R"({"ids":[]})");
    EXPECT_EQ(ExistsReplyReader(SettingsFixture::driveDbId, {"1234"}).body(), R"({"ids":["1234"]})");
}

} // namespace ZYN::test
