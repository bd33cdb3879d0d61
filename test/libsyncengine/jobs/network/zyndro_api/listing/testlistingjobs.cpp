/*
 * Checks the three listing jobs against the emulator: the request body and query each one builds,
 * how a full CSV listing reply is accepted or refused, the sequence of full listing, long poll and
 * continuation, and how a 403 on any listing route becomes an invalid sync. Probe subclasses reach
 * the protected setData, handleResponse and setQueryParameters, so a request or a reply can be
 * checked without the network. The fixture starts the emulator with a one-second long-poll wait
 * and builds SettingsFixture over it. Tests seed the remote tree through the emulator's admin
 * routes, then run each job synchronously and read its parsed result.
 */
#include "libsyncengine/jobs/network/zyndro_api/listing/continuefilelistwithcursorjob.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/csvfullfilelistwithcursorjob.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/longpolljob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"

#include <Poco/DeflatingStream.h>
#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace ZYN::test {

namespace {

using namespace std::chrono_literals;

// Exposes the request a listing job would send.
template<class Job>
class Probe : public Job {
    public:
        using Job::Job;
        // setData must succeed before _data is read; a failure is recorded by the EXPECT, but
        // whatever _data holds is still returned.
        std::string body() {
            EXPECT_TRUE(this->setData());
            return this->_data;
        }
        // Feeds the string to handleResponse as the response stream, as if the transport had
        // received it.
        ExitInfo reply(const std::string &body) {
            std::istringstream is(body);
            return this->handleResponse(is);
        }
        // The host only gives the URI a base; only the raw query the job set is returned, so the
        // expected strings also pin down its encoding.
        std::string query() {
            Poco::URI uri("https://127.0.0.1/");
            this->setQueryParameters(uri);
            return uri.getRawQuery();
        }
};

class ListingJobsTest : public ::testing::Test {
    protected:
        // The "--longpoll-max 1" option keeps each server-side poll wait to one second, which the
        // change-detection loop relies on; _emulator is declared before _settings, so it is built
        // first and can be handed to SettingsFixture.
        ListingJobsTest() : _emulator({"--longpoll-max", "1"}), _settings(_emulator) {}

        // The JSON is built by concatenation, so a name must already be JSON-escaped by the
        // caller: "a,b \\\"c\\\".txt" in the source is stored as a,b "c".txt. Returns the id from
        // the admin reply.
        int64_t makeItem(int64_t parentId, const std::string &name, const std::string &type) const {
            const auto data = _emulator.adminObject("POST", "/admin/items",
                                                    "{\"parent_id\":" + std::to_string(parentId) + ",\"name\":\"" + name +
                                                            "\",\"type\":\"" + type + "\",\"content\":\"bytes\"}");
            return data->getValue<int64_t>("id");
        }
        void move(int64_t id, int64_t parentId) const {
            (void)_emulator.admin("POST", "/admin/items/" + std::to_string(id) + "/move",
                                  "{\"parent_id\":" + std::to_string(parentId) + "}");
        }
        // Number of long polls the emulator is holding open; it lets a test wait until a poll is
        // parked before it changes data.
        int pendingLongPolls() const { return _emulator.adminObject("GET", "/admin/stats")->getValue<int>("pending_longpolls"); }

        Emulator _emulator;
        SettingsFixture _settings;
};

// The items of a full listing by id, and whether it ended with its end line.
std::map<std::string, SnapshotItem> readListing(CsvFullFileListWithCursorJob &job, bool &eof) {
    std::map<std::string, SnapshotItem> items;
    eof = false;
    SnapshotItem item;
    bool error = false;
    bool ignore = false;
    // Reads until getItem returns false; an item flagged as an error fails the test, ignored lines
    // are dropped, and a repeated id keeps the later item.
    while (job.getItem(item, error, ignore, eof)) {
        EXPECT_FALSE(error);
        if (!ignore) items[item.id()] = item;
    }
    return items;
}

} // namespace

// An empty NodeSet gives no body at all; empty ids are dropped, but a non-empty set still writes
// the without_ids key, even when it ends up with an empty array.
TEST_F(ListingJobsTest, RequestsCarryTheBlacklistAndTheirQuery) {
    EXPECT_EQ(Probe<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, "c", NodeSet{}).body(), "");
    EXPECT_EQ(Probe<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, "c", NodeSet{""}).body(), "{\"without_ids\":[]}");
    EXPECT_EQ(Probe<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, "c", NodeSet{"12", ""}).body(),
              "{\"without_ids\":[\"12\"]}");
    // Default queries: the continuation asks for capabilities and at most 1000 actions, the long
    // poll asks the server to wait 50 s, and the full listing is recursive, in safe CSV, with the
    // link flag.
    EXPECT_EQ(Probe<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, "c").query(),
              "cursor=c&with=files.capabilities&limit=1000");
    EXPECT_EQ(Probe<LongPollJob>(SettingsFixture::driveDbId, "c").query(), "cursor=c&timeout=50s");
    EXPECT_EQ(Probe<CsvFullFileListWithCursorJob>(SettingsFixture::driveDbId, "5").query(),
              "directory_id=5&recursive=true&format=safe_csv&with=files.is_link");
}

// The fourth constructor argument says whether the body is gzip. An empty reply is a
// FullListParsingError either way, a non-gzip body sent to a zipped job throws out of
// handleResponse, and a plain job keeps gzip bytes as text.
TEST_F(ListingJobsTest, AFullListingReplyIsCheckedBeforeItIsRead) {
    std::ostringstream compressed;
    {
        Poco::DeflatingOutputStream deflating(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflating << "h\n1,2,a,file,1,1,1,1,0\n#EOF\n";
        deflating.close();
    }
    const std::string gzipped = compressed.str();
    // Gives the first item's name, or "-" when getItem returns false, reports an error or ignores
    // the line.
    const auto readOne = [](CsvFullFileListWithCursorJob &job) {
        SnapshotItem item;
        bool error = false;
        bool ignore = false;
        bool eof = false;
        return job.getItem(item, error, ignore, eof) && !error && !ignore ? item.name() : std::string("-");
    };

    Probe<CsvFullFileListWithCursorJob> zipped(SettingsFixture::driveDbId, "1", NodeSet{}, true);
    const ExitInfo empty = zipped.reply("");
    EXPECT_EQ(empty.code(), ExitCode::BackError);
    EXPECT_EQ(empty.cause(), ExitCause::FullListParsingError);
    EXPECT_THROW((void)zipped.reply("not gzip at all"), std::exception) << "the transport turns it into a failure";
    // The first line "h" is taken as the header and skipped, so the first item read is named a.
    ASSERT_EQ(zipped.reply(gzipped).code(), ExitCode::Ok);
    EXPECT_EQ(readOne(zipped), "a");

    // A second trial's reply replaces the first one's text.
    ASSERT_EQ(zipped.reply(gzipped).code(), ExitCode::Ok);
    // Reading starts over at the new reply's header, so the same first item comes back rather than
    // the end line.
    EXPECT_EQ(readOne(zipped), "a");

    Probe<CsvFullFileListWithCursorJob> plain(SettingsFixture::driveDbId, "1", NodeSet{}, false);
    EXPECT_EQ(plain.reply("").cause(), ExitCause::FullListParsingError);
    ASSERT_EQ(plain.reply(gzipped).code(), ExitCode::Ok) << "kept as it came";
    // The compressed bytes are read as CSV text, so no readable item comes out.
    EXPECT_EQ(readOne(plain), "-");
}

// The sync directory holds a file with a comma and quotes in its name, a file that will leave, a
// subdirectory and a blacklisted directory with a child; coming.txt starts outside it. The tree is
// listed twice, once zipped and once plain, then polled, changed and continued.
TEST_F(ListingJobsTest, FullListingThenLongPollThenContinuation) {
    const int64_t root = _settings.account().rootId;
    const int64_t syncDir = makeItem(root, "sync", "dir");
    const int64_t outside = makeItem(root, "outside", "dir");
    // The escaped quotes pass through JSON, so the stored name is a,b "c".txt, which needs CSV
    // quoting in the listing.
    const int64_t staying = makeItem(syncDir, "a,b \\\"c\\\".txt", "file");
    const int64_t leaving = makeItem(syncDir, "leaving.txt", "file");
    const int64_t sub = makeItem(syncDir, "sub", "dir");
    const int64_t hidden = makeItem(syncDir, "hidden", "dir");
    const int64_t inHidden = makeItem(hidden, "x", "file");
    const int64_t coming = makeItem(outside, "coming.txt", "file");

    // Both transfer forms must give the same items, and both must end with the end line.
    for (const bool zip : {true, false}) {
        auto full = std::make_shared<CsvFullFileListWithCursorJob>(SettingsFixture::driveDbId, std::to_string(syncDir),
                                                                   NodeSet{std::to_string(hidden)}, zip);
        ASSERT_EQ(full->runSynchronously().code(), ExitCode::Ok);
        bool eof = false;
        const auto items = readListing(*full, eof);
        EXPECT_TRUE(eof);
        ASSERT_EQ(items.count(std::to_string(staying)), 1u);
        EXPECT_EQ(items.at(std::to_string(staying)).name(), "a,b \"c\".txt");
        // 5 is the length of "bytes", the content makeItem gives every item.
        EXPECT_EQ(items.at(std::to_string(staying)).size(), 5);
        EXPECT_EQ(items.at(std::to_string(sub)).type(), NodeType::Directory);
        EXPECT_EQ(items.count(std::to_string(leaving)), 1u);
        EXPECT_EQ(items.count(std::to_string(hidden)), 0u) << "blacklisted";
        EXPECT_EQ(items.count(std::to_string(inHidden)), 0u) << "below a blacklisted directory";
        EXPECT_EQ(items.count(std::to_string(coming)), 0u) << "outside the listed directory";
    }

    // A listing without a blacklist gives the cursor that both the polls and the continuation
    // start from.
    auto full = std::make_shared<CsvFullFileListWithCursorJob>(SettingsFixture::driveDbId, std::to_string(syncDir));
    ASSERT_EQ(full->runSynchronously().code(), ExitCode::Ok);
    const std::string cursor = full->getCursor();
    ASSERT_FALSE(cursor.empty());

    // Nothing happened yet: the poll ends with no change after its wait.
    auto quiet = std::make_shared<LongPollJob>(SettingsFixture::driveDbId, cursor);
    ASSERT_EQ(quiet->runSynchronously().code(), ExitCode::Ok);
    // With no change since the cursor, the poll waits its one second and reports changes as false.
    EXPECT_FALSE(quiet->jsonRes()->getValue<bool>("changes"));

    // A change by another device wakes a waiting poll. The emulator's wait is 1 s, so poll until one change is seen.
    bool changes = false;
    bool moved = false;
    // A round can end before the move is seen, so polls repeat with the same cursor for at most 20
    // rounds until one reports a change.
    for (int round = 0; round < 20 && !changes; ++round) {
        auto poll = std::make_shared<LongPollJob>(SettingsFixture::driveDbId, cursor);
        ExitInfo pollResult;
        std::thread waiter([&] { pollResult = poll->runSynchronously(); });
        while (!moved && pendingLongPolls() == 0 && waiter.joinable()) std::this_thread::sleep_for(5ms);
        // Only the first round moves the file; later polls still use the old cursor, so they still
        // see that change.
        if (!moved) {
            move(coming, syncDir); // into the listed directory
            moved = true;
        }
        waiter.join();
        ASSERT_EQ(pollResult.code(), ExitCode::Ok);
        changes = poll->jsonRes()->getValue<bool>("changes");
    }
    EXPECT_TRUE(changes);
    // These two changes come after the poll and before the continuation, so all three appear in
    // one page.
    move(leaving, outside);
    (void)_emulator.admin("DELETE", "/admin/items/" + std::to_string(sub));

    auto next = std::make_shared<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, cursor);
    ASSERT_EQ(next->runSynchronously().code(), ExitCode::Ok);
    const auto data = next->jsonRes()->getObject("data");
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->getValue<bool>("has_more"));
    // The continuation hands back a new cursor for the next page.
    EXPECT_NE(data->getValue<std::string>("cursor"), cursor);
    const auto actions = data->getArray("actions");
    ASSERT_TRUE(actions);
    std::vector<std::pair<std::string, int64_t>> seen;
    for (size_t i = 0; i < actions->size(); ++i) {
        const auto action = actions->getObject(static_cast<unsigned>(i));
        seen.emplace_back(action->getValue<std::string>("action"), action->getValue<int64_t>("file_id"));
    }
    // Actions come in the order they happened: coming moved into the listed directory, leaving
    // moved out of it, sub deleted.
    const std::vector<std::pair<std::string, int64_t>> expected = {
            {"file_move", coming}, {"file_move_out", leaving}, {"file_trash", sub}};
    EXPECT_EQ(seen, expected);
}

// Each listing route is given one 403 access_denied fault before its job runs, and every job must
// map it to InvalidSync with SyncDirAccessError.
TEST_F(ListingJobsTest, ForbiddenListingsAreAnInvalidSync) {
    const std::string root = std::to_string(_settings.account().rootId);
    const std::pair<const char *, std::shared_ptr<AbstractListingJob>> jobs[] = {
            {"listing_full", std::make_shared<CsvFullFileListWithCursorJob>(SettingsFixture::driveDbId, root)},
            {"listing_continue", std::make_shared<ContinueFileListWithCursorJob>(SettingsFixture::driveDbId, "zc1-x")},
            {"longpoll", std::make_shared<LongPollJob>(SettingsFixture::driveDbId, "zc1-x")},
    };
    // Each fault names the route of the job that runs right after it.
    for (const auto &[route, job] : jobs) {
        _emulator.addFault(std::string("{\"route\":\"") + route +
                           "\",\"kind\":\"status\",\"status\":403,\"code\":\"access_denied\"}");
        const ExitInfo result = job->runSynchronously();
        EXPECT_EQ(result.code(), ExitCode::InvalidSync) << route;
        EXPECT_EQ(result.cause(), ExitCause::SyncDirAccessError) << route;
    }
}

TEST_F(ListingJobsTest, ACursorHeaderIsFoundWhateverItsCase) {
    // Without a reply there is no cursor; the reply head is read without regard to the header name's case.
    CsvFullFileListWithCursorJob job(SettingsFixture::driveDbId, std::to_string(_settings.account().rootId));
    EXPECT_EQ(job.getCursor(), "");
    ASSERT_EQ(job.runSynchronously().code(), ExitCode::Ok);
    // Poco's header lookup ignores case, so the lower-case name must give the same value the job
    // stored as its cursor.
    EXPECT_EQ(job.getResponse().get("x-zyndro-cursor", ""), job.getCursor());
    EXPECT_FALSE(job.getCursor().empty());
}

} // namespace ZYN::test
