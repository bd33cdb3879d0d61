/*
 * Tests the emulator's listing endpoints: a full listing as gzip-compressed CSV with a cursor
 * header, incremental listing from that cursor, long polling for changes, and refusal of bad
 * cursors. ListingTest seeds a small tree through the admin API in SetUp. The tree holds names
 * with a comma, quotes and a line feed, plus one trashed file. Its helpers wrap the listing calls,
 * and each test takes a cursor first and then makes changes. parseCsv decodes the CSV the way a
 * client does, so tests compare parsed rows and not raw text.
 */
#include "emulatorharness.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace ZYN::test::emulator {
namespace {

// Keeps the first five of the nine columns each row must have. Ordering by id alone lets rows go
// into a std::set, where two rows with the same id count as one.
struct CsvItem {
        std::string id, parentId, name, type, size;
        bool operator<(const CsvItem &o) const { return id < o.id; }
        // Set equality in the tests compares elements with this field-by-field equality, while set
        // membership uses the id-only order above.
        bool operator==(const CsvItem &o) const = default;
};

// Reads the listing as the client does: header skipped, quoted names may hold commas, quotes and line feeds.
std::vector<CsvItem> parseCsv(const std::string &text, bool &sawEof) {
    std::vector<CsvItem> items;
    std::istringstream in(text);
    std::string line;
    // The first line is always dropped as a header, so empty text gives no items and sawEof stays
    // false.
    std::getline(in, line); // header
    sawEof = false;
    while (std::getline(in, line)) {
        // Rows after the end marker are not read, and a listing without the marker leaves sawEof
        // false, which the tests treat as incomplete.
        if (line == "#EOF") {
            sawEof = true;
            break;
        }
        // Starts with one empty field, so a line without commas still yields one field.
        std::vector<std::string> fields(1);
        bool quoted = false;
        for (size_t i = 0;; ++i) {
            if (i == line.size()) {
                // At the end of a physical line inside quotes, the record goes on to the next line
                // with the line feed kept in the value. If the input ends inside quotes, the
                // partial record is kept.
                if (!quoted || !std::getline(in, line)) break;
                fields.back() += '\n';
                // Set to the largest size_t so the loop's ++i wraps it to 0 and reading restarts
                // at the first character of the new line.
                i = static_cast<size_t>(-1);
                continue;
            }
            const char c = line[i];
            // Inside quotes, a doubled quote stands for one quote character: "we,ird ""name"".txt"
            // becomes we,ird "name".txt, and the comma stays in the name.
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                fields.back() += '"', ++i;
            else if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                fields.emplace_back();
            else
                fields.back() += c;
        }
        // After a record spanning several lines, line holds only its last physical line, so the
        // failure message shows just that part.
        EXPECT_EQ(fields.size(), 9u) << line;
        // The size check keeps a short row from indexing past the end of fields.
        if (fields.size() >= 5) items.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return items;
}

class ListingTest : public testing::Test {
    protected:
        // Seeds root/Docs with a.txt ("hello", 5 bytes), the odd name (1 byte) and multi (empty),
        // and root/Photos/2024 with p.jpg (10 bytes).
        void SetUp() override {
            emulator.start({"--longpoll-max", "50"});
            account = setupAccount(emulator);
            docs = makeItem(emulator, account.rootId, "Docs", true);
            photos = makeItem(emulator, account.rootId, "Photos", true);
            year = makeItem(emulator, photos, "2024", true);
            plain = makeItem(emulator, docs, "a.txt", false, "hello");
            odd = makeItem(emulator, docs, "we,ird \"name\".txt", false, "x");
            multi = makeItem(emulator, docs, "multi\nline", false, "");
            photo = makeItem(emulator, year, "p.jpg", false, "jpeg-bytes");
            // Made and then deleted through admin, so every expectation below leaves trashed.txt
            // out.
            const int64_t gone = makeItem(emulator, docs, "trashed.txt", false, "bye");
            emulator.admin("DELETE", "/admin/items/" + std::to_string(gone));
        }

        // Asks for a recursive safe_csv listing with gzip accepted. without is a comma-separated
        // list of already quoted ids dropped into a JSON array; when it is empty, no body is sent.
        HttpResult full(int64_t dirId, const std::string &without = {}) {
            HttpCall c{"POST",
                       drivePath(account, "/files/listing/full?directory_id=" + std::to_string(dirId) +
                                                  "&recursive=true&format=safe_csv&with=files.is_link"),
                       without.empty() ? "" : "{\"without_ids\":[" + without + "]}",
                       "application/json",
                       account.accessToken,
                       {{"Accept-Encoding", "gzip"}, {"Accept", "text/csv,application/json"}}};
            return emulator.call(c);
        }

        std::string cursorOf(int64_t dirId) {
            const auto reply = full(dirId);
            EXPECT_EQ(reply.status, 200) << reply.body;
            // at() throws when the reply has no cursor header, which fails the calling test.
            return reply.headers.at("x-zyndro-cursor");
        }

        // limit is passed as text into the query; capabilities are requested so each action
        // carries them.
        Poco::JSON::Object::Ptr next(const std::string &cursor, const std::string &limit = "1000") {
            const auto reply = emulator.call(
                    {"POST",
                     drivePath(account, "/files/listing/continue?cursor=" + cursor + "&with=files.capabilities&limit=" + limit),
                     "", "application/json", account.accessToken});
            EXPECT_EQ(reply.status, 200) << reply.body;
            return reply.json()->getObject("data");
        }

        // timeout goes into the query as given, with its unit, as in "50s".
        HttpResult longPoll(const std::string &cursor, const std::string &timeout) {
            return emulator.call({"GET", drivePath(account, "/files/listing/longpoll?cursor=" + cursor + "&timeout=" + timeout),
                                  "", "application/json", account.accessToken});
        }

        void move(int64_t id, int64_t parent) {
            emulator.admin("POST", "/admin/items/" + std::to_string(id) + "/move",
                           "{\"parent_id\":" + std::to_string(parent) + "}");
        }

        EmulatorProcess emulator;
        Account account;
        // Ids of the seeded items, filled in by SetUp.
        int64_t docs = 0, photos = 0, year = 0, plain = 0, odd = 0, multi = 0, photo = 0;
};

TEST_F(ListingTest, FullListingOfASeededTreeParsesBack) {
    const auto reply = full(account.rootId);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The gzip encoding follows from the Accept-Encoding header that full sends.
    EXPECT_EQ(reply.headers.at("content-encoding"), "gzip");
    EXPECT_FALSE(reply.headers.at("x-zyndro-cursor").empty());
    bool eof = false;
    auto items = parseCsv(gunzip(reply.body), eof);
    EXPECT_TRUE(eof);
    // Comparing as sets ignores row order; the sizes are byte counts as text, and folders have an
    // empty size.
    std::set<CsvItem> got(items.begin(), items.end());
    const auto id = [](int64_t v) { return std::to_string(v); };
    const std::set<CsvItem> want{{id(docs), id(account.rootId), "Docs", "dir", ""},
                                 {id(photos), id(account.rootId), "Photos", "dir", ""},
                                 {id(year), id(photos), "2024", "dir", ""},
                                 {id(plain), id(docs), "a.txt", "file", "5"},
                                 {id(odd), id(docs), "we,ird \"name\".txt", "file", "1"},
                                 {id(multi), id(docs), "multi\nline", "file", "0"},
                                 {id(photo), id(year), "p.jpg", "file", "10"}};
    EXPECT_EQ(got, want);
}

TEST_F(ListingTest, WithoutIdsLeaveSubtreesOut) {
    struct Case {
            std::string without;
            std::set<std::string> names;
    };
    // Ids are sent as JSON strings. Leaving out Photos drops 2024 and p.jpg with it, and leaving
    // out 2024 and Docs leaves only Photos.
    const Case cases[] = {
            {"", {"Docs", "Photos", "2024", "a.txt", "we,ird \"name\".txt", "multi\nline", "p.jpg"}},
            {"\"" + std::to_string(photos) + "\"", {"Docs", "a.txt", "we,ird \"name\".txt", "multi\nline"}},
            {"\"" + std::to_string(year) + "\",\"" + std::to_string(docs) + "\"", {"Photos"}},
    };
    for (const auto &c : cases) {
        bool eof = false;
        std::set<std::string> names;
        for (const auto &it : parseCsv(gunzip(full(account.rootId, c.without).body), eof)) names.insert(it.name);
        EXPECT_TRUE(eof);
        EXPECT_EQ(names, c.names) << c.without;
    }
}

TEST_F(ListingTest, RemoteChangesShowInTheNextIncrementalListingOfTheSubtree) {
    // The cursor covers only the Docs subtree, and the actions must come back in the order of the
    // changes below.
    const std::string cursor = cursorOf(docs);
    move(plain, photos); // leaves the synced subtree
    move(photo, docs);   // enters it
    emulator.admin("POST", "/admin/items/" + std::to_string(odd) + "/rename", "{\"name\":\"plain.txt\"}");
    emulator.admin("DELETE", "/admin/items/" + std::to_string(multi));
    emulator.admin("PUT", "/admin/items/" + std::to_string(photo) + "/content", "{\"content\":\"new\"}");
    // Made in Photos, outside the subtree, so it must not appear among the actions.
    makeItem(emulator, photos, "outside.txt", false, "not seen");
    const int64_t fresh = makeItem(emulator, docs, "fresh.txt", false, "new file");
    // multi was trashed above, so both file_trash and file_restore appear for it, in that order.
    emulator.admin("POST", "/admin/items/" + std::to_string(multi) + "/restore");

    const auto data = next(cursor);
    const auto actions = data->getArray("actions");
    std::vector<std::pair<std::string, int64_t>> got;
    for (size_t i = 0; i < actions->size(); ++i) {
        const auto a = actions->getObject(static_cast<unsigned>(i));
        got.emplace_back(a->getValue<std::string>("action"), a->getValue<int64_t>("file_id"));
    }
    const std::vector<std::pair<std::string, int64_t>> want{
            {"file_move_out", plain}, {"file_move", photo},   {"file_rename", odd},   {"file_trash", multi},
            {"file_update", photo},   {"file_create", fresh}, {"file_restore", multi}};
    EXPECT_EQ(got, want);
    // Index 1 is the move of p.jpg into Docs, which reports its new parent and path.
    const auto moveIn = actions->getObject(1);
    EXPECT_EQ(moveIn->getValue<int64_t>("parent_id"), docs);
    EXPECT_EQ(moveIn->getValue<std::string>("destination"), "/Docs/p.jpg");
    EXPECT_EQ(moveIn->getValue<std::string>("file_type"), "file");
    EXPECT_TRUE(moveIn->getObject("capabilities")->getValue<bool>("can_write"));
    EXPECT_FALSE(data->getValue<bool>("has_more"));

    // The returned cursor already covers every change above, so a second call finds nothing.
    const auto after = next(data->getValue<std::string>("cursor"));
    EXPECT_EQ(after->getArray("actions")->size(), 0u);
}

TEST_F(ListingTest, IncrementalListingPagesWithHasMore) {
    // With limit 2 and five new files, the pages hold 2, 2 and 1 actions, and has_more clears on
    // the third; the cap of 10 pages ends the loop if it never clears.
    std::string cursor = cursorOf(account.rootId);
    for (int i = 0; i < 5; ++i) makeItem(emulator, account.rootId, "n" + std::to_string(i), false, "");
    size_t seen = 0;
    bool more = true;
    for (int page = 0; more && page < 10; ++page) {
        const auto data = next(cursor, "2");
        seen += data->getArray("actions")->size();
        more = data->getValue<bool>("has_more");
        cursor = data->getValue<std::string>("cursor");
    }
    EXPECT_EQ(seen, 5u);
    EXPECT_FALSE(more);
}

TEST_F(ListingTest, ARemoteMoveWakesAPendingLongPollWhileOtherCallsGoOn) {
    const std::string cursor = cursorOf(docs);
    // The poll runs on its own thread so this thread can make changes while the poll waits.
    auto poll = std::async(std::launch::async, [&] { return longPoll(cursor, "50s"); });
    bool pending = false;
    // Checks the admin stats up to 400 times, 25 ms apart (about 10 s), so the move happens only
    // once the poll is waiting.
    for (int i = 0; i < 400 && !pending; ++i) {
        pending = emulator.adminObject("GET", "/admin/stats")->getValue<int>("pending_longpolls") == 1;
        if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(pending);
    // The waiting poll holds one thread only.
    EXPECT_EQ(emulator.call({"GET", "/2/profile", "", "application/json", account.accessToken}).status, 200);
    move(photo, docs);
    // 45 s is shorter than the poll's 50s timeout, so a ready result means the move woke the poll
    // and it did not simply time out.
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(45)), std::future_status::ready);
    const auto reply = poll.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.json()->getValue<bool>("changes"));
}

TEST_F(ListingTest, LongPollReportsNoChangesOutsideTheSubtree) {
    const std::string cursor = cursorOf(docs);
    // The file goes into Photos, outside the Docs subtree the cursor covers, so the 1s poll ends
    // with no changes.
    makeItem(emulator, photos, "elsewhere.txt", false, "");
    const auto reply = longPoll(cursor, "1s");
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.json()->getValue<bool>("changes"));
}

TEST_F(ListingTest, ForeignOrBrokenCursorsAreRefused) {
    const Account other = setupAccount(emulator, "other@example.test");
    // The other account lists its own drive by a path built from its own drive id, so its cursor
    // belongs to a different drive and token.
    const auto theirs = emulator.call(
            {"POST",
             "/2/drive/" + std::to_string(other.driveId) + "/files/listing/full?directory_id=" + std::to_string(other.rootId), "",
             "application/json", other.accessToken});
    const std::string cases[] = {"garbage", theirs.headers.at("x-zyndro-cursor")};
    for (const auto &cursor : cases) {
        const auto reply = emulator.call({"POST", drivePath(account, "/files/listing/continue?cursor=" + cursor), "",
                                          "application/json", account.accessToken});
        EXPECT_EQ(reply.status, 400) << cursor;
        EXPECT_EQ(reply.errorCode(), "invalid_cursor");
    }
}

} // namespace
} // namespace ZYN::test::emulator
