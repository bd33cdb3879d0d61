/*
 * Covers the emulator's drive file API against a small tree built by SetUp: Docs holding Sub and
 * the 12-byte report.txt, plus b.txt and c.txt at the root. api sends a drive-scoped call with the
 * account's token, and admin helpers seed items, locks, deletions and config. The tests check item
 * details and paging, changes through the API, links made by the admin, refusals with their codes
 * and context model, search, share links, thumbnails, update versions, redirected downloads, and
 * the account and drive listings.
 */
#include "emulatorharness.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

namespace ZYN::test::emulator {
namespace {

class FilesTest : public testing::Test {
    protected:
        void SetUp() override {
            emulator.start();
            account = setupAccount(emulator);
            // The ids of Docs, Sub and report.txt are kept for later requests; b.txt and c.txt
            // fill the root so that paging has three items.
            docs = makeItem(emulator, account.rootId, "Docs", true);
            sub = makeItem(emulator, docs, "Sub", true);
            file = makeItem(emulator, docs, "report.txt", false, "twelve bytes");
            makeItem(emulator, account.rootId, "b.txt", false, "b");
            makeItem(emulator, account.rootId, "c.txt", false, "c");
        }

        // rest is appended to drivePath, so a rest holding only a query reaches the drive itself,
        // as AccountsAndDrives does.
        HttpResult api(const std::string &method, const std::string &rest, const std::string &body = {}) {
            return emulator.call({method, drivePath(account, rest), body, "application/json", account.accessToken});
        }

        EmulatorProcess emulator;
        Account account;
        int64_t docs = 0, sub = 0, file = 0;
};

TEST_F(FilesTest, ItemInformationAndPages) {
    // with=path adds the path from the root; size 12 is the length of "twelve bytes".
    const auto info = api("GET", "/files/" + std::to_string(file) + "?with=path,capabilities").json()->getObject("data");
    EXPECT_EQ(info->getValue<std::string>("path"), "/Docs/report.txt");
    EXPECT_EQ(info->getValue<int64_t>("parent_id"), docs);
    EXPECT_EQ(info->getValue<int64_t>("size"), 12);
    EXPECT_EQ(info->getValue<int64_t>("last_modified_by"), account.userId);
    // A folder carries no size field.
    EXPECT_FALSE(api("GET", "/files/" + std::to_string(docs)).json()->getObject("data")->has("size"));

    struct Case {
            std::string query;
            int64_t pages;
            size_t items;
    };
    // The root holds Docs, b.txt and c.txt: two per page gives 2 pages, with 2 items on the first
    // and 1 on the second, and type[]=dir keeps only Docs.
    for (const auto &c : {Case{"?per_page=2&with=total,capabilities", 2, 2}, Case{"?per_page=2&page=2", 2, 1},
                          Case{"?per_page=10&type[]=dir", 1, 1}}) {
        const auto page = api("GET", "/files" + c.query).json();
        EXPECT_EQ(page->getValue<int64_t>("pages"), c.pages) << c.query;
        EXPECT_EQ(page->getArray("data")->size(), c.items) << c.query;
    }
    // The sizes of Docs count the 12 bytes of report.txt, since Sub is empty.
    const auto sizes = api("GET", "/files/" + std::to_string(docs) + "/sizes").json()->getObject("data");
    EXPECT_EQ(sizes->getValue<int64_t>("size"), 12);
}

TEST_F(FilesTest, ChangesThroughTheApi) {
    const auto made = api("POST", "/files/" + std::to_string(docs) + "/directory", R"({"name":"New","color":"#ff0000"})");
    ASSERT_EQ(made.status, 200) << made.body;
    // The new folder's id comes back as a string and is pasted into the paths as is.
    const auto dirId = made.json()->getObject("data")->getValue<std::string>("id");
    EXPECT_EQ(api("POST", "/files/" + std::to_string(file) + "/move/" + dirId + "?conflict=error").status, 200);
    EXPECT_EQ(api("POST", "/files/" + std::to_string(file) + "/rename", R"({"name":"final.txt"})").status, 200);
    const auto moved = api("GET", "/files/" + std::to_string(file) + "?with=path").json()->getObject("data");
    EXPECT_EQ(moved->getValue<std::string>("path"), "/Docs/New/final.txt");
    // Deleting the new folder takes final.txt with it, so the file then answers 404.
    EXPECT_EQ(api("DELETE", "/files/" + dirId).status, 200);
    EXPECT_EQ(api("GET", "/files/" + std::to_string(file)).status, 404) << "trashed with its parent";

    // exists answers one result per id, in order: Sub is still there, while the trashed file and
    // an id never made are not.
    const auto exists = api("POST", "/files/exists",
                            "{\"ids\":[\"" + std::to_string(sub) + "\",\"" + std::to_string(file) + "\",\"999999\"]}");
    const auto results = exists.json()->getArray("data");
    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE(results->getObject(0)->getValue<bool>("result"));
    EXPECT_FALSE(results->getObject(1)->getValue<bool>("result"));
    EXPECT_FALSE(results->getObject(2)->getValue<bool>("result"));
}

TEST_F(FilesTest, ALinkMadeByTheAdminDownloadsAsItsTarget) {
    struct Case {
            std::string name, target, linkType, contentType;
    };
    const Case cases[] = {
            {"link", "../report.txt", "", "inode/symlink"},
            {"folder-link", "/elsewhere/folder", "inode/folder-symlink", "inode/folder-symlink"},
    };
    for (const auto &c : cases) {
        // The admin makes a file whose symbolic_link holds the target; its download must return
        // the target text, typed inode/symlink when no link_type is given and as the given
        // link_type otherwise.
        const auto made = emulator.adminObject(
                "POST", "/admin/items",
                "{\"parent_id\":" + std::to_string(docs) + ",\"name\":" + quoteJson(c.name) +
                        ",\"type\":\"file\",\"symbolic_link\":" + quoteJson(c.target) +
                        (c.linkType.empty() ? std::string() : ",\"link_type\":" + quoteJson(c.linkType)) + "}");
        const auto got = api("GET", "/files/" + std::to_string(made->getValue<int64_t>("id")) + "/download");
        EXPECT_EQ(got.status, 200) << c.name;
        EXPECT_EQ(got.headers.at("content-type"), c.contentType) << c.name;
        EXPECT_EQ(got.body, c.target) << c.name;
    }
}

TEST_F(FilesTest, IdListsHoldingSomethingElseThanIdsAreRefused) {
    struct Case {
            std::string rest, body;
    };
    // Null, an object or a nested array in an id list must be refused with validation_failed and a
    // top-level result of error, both on exists and in the without_ids of a full listing.
    const Case cases[] = {
            {"/files/exists", R"({"ids":[null]})"},
            {"/files/exists", R"({"ids":["1",{}]})"},
            {"/files/exists", R"({"ids":[[1]]})"},
            {"/files/listing/full?directory_id=" + std::to_string(account.rootId), R"({"without_ids":[null]})"},
    };
    for (const auto &c : cases) {
        const auto reply = api("POST", c.rest, c.body);
        EXPECT_EQ(reply.status, 400) << c.rest << " " << c.body << ": " << reply.body;
        EXPECT_EQ(reply.errorCode(), "validation_failed") << c.body;
        EXPECT_EQ(reply.json()->getValue<std::string>("result"), "error") << c.body;
    }
}

TEST_F(FilesTest, RefusalsCarryTheExpectedCodes) {
    // A second account gives a second drive for the foreign-drive and foreign-id cases.
    const Account other = setupAccount(emulator, "other@example.test");
    const int64_t locked = makeItem(emulator, docs, "locked.txt", false, "l");
    emulator.admin("POST", "/admin/items/" + std::to_string(locked) + "/lock", R"({"locked":true})");
    const int64_t gone = makeItem(emulator, docs, "gone.txt", false, "g");
    emulator.admin("DELETE", "/admin/items/" + std::to_string(gone));
    // Ids are numbered per drive: an id that only the other drive has reached names nothing in this one.
    int64_t theirs = 0;
    while (theirs <= gone) theirs = makeItemIn(emulator, other.driveId, other.rootId, "n" + std::to_string(theirs), false);
    const auto id = [](int64_t v) { return std::to_string(v); };
    struct Case {
            std::string method, rest, body;
            int status;
            std::string code, model;
    };
    // Sub already exists in Docs; moving Docs into its own child Sub is a conflict; the root
    // cannot be deleted; renaming a trashed item gives 404; a locked item cannot be deleted; and
    // theirs, numbered past gone, names nothing in this drive.
    const Case cases[] = {
            {"POST", "/files/" + id(docs) + "/directory", R"({"name":"Sub"})", 400, "destination_already_exists", "File"},
            {"POST", "/files/" + id(file) + "/rename", R"({"name":"a/b"})", 400, "validation_failed", "File"},
            {"POST", "/files/" + id(docs) + "/move/" + id(sub), "", 400, "conflict_error", "File"},
            {"DELETE", "/files/" + id(account.rootId), "", 403, "access_denied", "File"},
            {"POST", "/files/" + id(gone) + "/rename", R"({"name":"x"})", 404, "object_not_found", "File"},
            {"DELETE", "/files/" + id(locked), "", 400, "lock_error", "File"},
            {"GET", "/files/" + id(theirs), "", 404, "object_not_found", "File"},
    };
    for (const auto &c : cases) {
        const auto reply = api(c.method, c.rest, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.rest << ": " << reply.body;
        EXPECT_EQ(reply.errorCode(), c.code) << c.rest;
        EXPECT_EQ(reply.json()->getObject("error")->getObject("context")->getValue<std::string>("model"), c.model);
    }
    // A drive the account does not belong to answers 404 with model Drive rather than File.
    const auto foreignDrive =
            emulator.call({"GET", "/2/drive/" + id(other.driveId) + "/files", "", "application/json", account.accessToken});
    EXPECT_EQ(foreignDrive.status, 404);
    EXPECT_EQ(foreignDrive.json()->getObject("error")->getObject("context")->getValue<std::string>("model"), "Drive");
}

TEST_F(FilesTest, SearchLinksThumbnailsAndVersions) {
    // The search route sits under version 3, so its path is built by hand instead of through api;
    // REP finding report.txt shows the match ignores case.
    const auto found = emulator.call({"GET",
                                      "/3/drive/" + std::to_string(account.driveId) +
                                              "/files/search/default?query=REP&order_by=relevance&with=path",
                                      "", "application/json", account.accessToken})
                               .json();
    ASSERT_EQ(found->getArray("data")->size(), 1u);
    EXPECT_EQ(found->getArray("data")->getObject(0)->getValue<std::string>("path"), "/Docs/report.txt");
    EXPECT_FALSE(found->getValue<bool>("has_more"));
    EXPECT_TRUE(found->has("cursor"));

    const std::string link = "/files/" + std::to_string(file) + "/link";
    // A file has no share link until one is made; a second create is refused, and the GET then
    // returns the url of the first.
    EXPECT_EQ(api("GET", link).status, 404);
    const auto created = api("POST", link + "?right=public");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(api("POST", link + "?right=public").errorCode(), "file_share_link_already_exists");
    EXPECT_EQ(api("GET", link).json()->getObject("data")->getValue<std::string>("url"),
              created.json()->getObject("data")->getValue<std::string>("url"));

    const auto thumb = api("GET", "/files/" + std::to_string(file) + "/thumbnail?width=256&height=256");
    EXPECT_EQ(thumb.headers.at("content-type"), "image/png");
    // A PNG file starts with one byte followed by the letters PNG, so bytes 1 to 3 show an image
    // came back.
    EXPECT_EQ(thumb.body.substr(1, 3), "PNG");

    // The update-version lookup is sent without a token.
    const auto versions = emulator.call({"GET", "/1/app-information/zestar-update/linux-amd/3.8.drive/123?user_ids[]=1"});
    const auto data = versions.json()->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("prod_version"), "production");
    EXPECT_GT(data->getObject("application")->getArray("published_versions")->getObject(0)->getValue<int64_t>("build_version"),
              0);
    // An unknown avatar answers 404 with an XML error holding a Code element, not the API's JSON
    // error.
    const auto avatar = emulator.call({"GET", "/avatars/424242.png"});
    EXPECT_EQ(avatar.status, 404);
    EXPECT_NE(avatar.body.find("<Code>"), std::string::npos);
}

TEST_F(FilesTest, DownloadCanRedirectToStorage) {
    // With download_redirect on, the download answers 302 to a URL on the emulator's own port;
    // only the path after that prefix is fetched, without a token, and it must give the file's
    // bytes.
    emulator.admin("POST", "/admin/config", R"({"download_redirect":true})");
    const auto first = api("GET", "/files/" + std::to_string(file) + "/download");
    ASSERT_EQ(first.status, 302);
    const std::string location = first.headers.at("location");
    const std::string prefix = "https://127.0.0.1:" + std::to_string(emulator.port());
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    const auto second = emulator.call({"GET", location.substr(prefix.size())});
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "twelve bytes");
}

TEST_F(FilesTest, AccountsAndDrives) {
    // The current user's drives list holds only the account's own drive, with its preference and,
    // through with=drive.account, the account id used in the accounts lookup.
    const auto drives = emulator.call({"GET", "/2/drive/users/current/drives?roles[]=admin&roles[]=user&with=drive,drive.account",
                                       "", "application/json", account.accessToken})
                                .json()
                                ->getArray("data");
    ASSERT_EQ(drives->size(), 1u);
    const auto entry = drives->getObject(0);
    EXPECT_EQ(entry->getValue<int64_t>("drive_id"), account.driveId);
    EXPECT_TRUE(entry->has("preference"));
    const auto accountId = entry->getObject("drive")->getObject("account")->getValue<int64_t>("id");
    const auto named =
            emulator.call({"GET", "/1/accounts/" + std::to_string(accountId), "", "application/json", account.accessToken});
    EXPECT_EQ(named.status, 200);
    const auto users = emulator.call(
            {"GET", "/3/drive/" + std::to_string(account.driveId) + "/users?user_ids[]=" + std::to_string(account.userId), "",
             "application/json", account.accessToken});
    EXPECT_EQ(users.json()->getArray("data")->getObject(0)->getValue<std::string>("email"), "user@example.test");
    const auto info = api("GET", "?with=preferences,pack").json()->getObject("data");
    // used_size 14 is report.txt's 12 bytes plus one byte each for b.txt and c.txt.
    EXPECT_EQ(info->getValue<int64_t>("used_size"), 14);
    EXPECT_TRUE(info->has("pack"));
}

} // namespace
} // namespace ZYN::test::emulator
