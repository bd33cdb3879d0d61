#include "emulatorharness.h"

#include <gtest/gtest.h>

namespace ZYN::test::emulator {
namespace {

// As on the service, item ids are numbered per drive from the drive's root, so a client that syncs a drive
// from its root asks for folder 1 whatever the drive.
class DriveIdsTest : public testing::Test {
    protected:
        void SetUp() override {
            emulator.start();
            first = setupAccount(emulator, "first@example.test");
            second = setupAccount(emulator, "second@example.test");
        }

        HttpResult api(const Account &account, const std::string &method, const std::string &rest) {
            return emulator.call({method, drivePath(account, rest), "", "application/json", account.accessToken});
        }

        std::string nameOf(const Account &account, int64_t id) {
            const auto reply = api(account, "GET", "/files/" + std::to_string(id));
            if (reply.status != 200) return "status " + std::to_string(reply.status);
            return reply.json()->getObject("data")->getValue<std::string>("name");
        }

        EmulatorProcess emulator;
        Account first, second;
};

TEST_F(DriveIdsTest, EveryDrivesRootIsOne) {
    EXPECT_EQ(first.rootId, 1);
    EXPECT_EQ(second.rootId, 1);
    EXPECT_NE(first.driveId, second.driveId);
    const auto listing = api(second, "POST", "/files/listing/full?directory_id=1");
    EXPECT_EQ(listing.status, 200) << listing.body;
    const auto root = api(second, "GET", "/files/1");
    ASSERT_EQ(root.status, 200) << root.body;
    EXPECT_EQ(root.json()->getObject("data")->getValue<int64_t>("drive_id"), second.driveId);
}

TEST_F(DriveIdsTest, ItemsOfTwoDrivesDoNotClash) {
    const int64_t mine = makeItemIn(emulator, first.driveId, first.rootId, "mine.txt", false, "first bytes");
    const int64_t theirs = makeItemIn(emulator, second.driveId, second.rootId, "theirs.txt", false, "second bytes");
    ASSERT_EQ(mine, theirs) << "each drive numbers its own items";

    EXPECT_EQ(nameOf(first, mine), "mine.txt");
    EXPECT_EQ(nameOf(second, theirs), "theirs.txt");
    EXPECT_EQ(api(second, "GET", "/files/" + std::to_string(theirs) + "/download").body, "second bytes");

    // A change in one drive leaves the item of the same id in the other alone, and only its own history shows it.
    const auto cursorReply = api(second, "POST", "/files/listing/full?directory_id=1");
    const std::string cursor = cursorReply.headers.at("x-zyndro-cursor");
    EXPECT_EQ(api(first, "DELETE", "/files/" + std::to_string(mine)).status, 200);
    EXPECT_EQ(nameOf(first, mine), "status 404");
    EXPECT_EQ(nameOf(second, theirs), "theirs.txt");
    const auto next = api(second, "POST", "/files/listing/continue?cursor=" + cursor);
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.json()->getObject("data")->getArray("actions")->size(), 0u);

    // An admin call must name the drive when the id is in several; the one it names is changed.
    const auto ambiguous =
            emulator.call({"GET", "/admin/items/1", "", "application/json", "", {{"X-Admin-Secret", emulator.adminSecret()}}});
    EXPECT_EQ(ambiguous.status, 400);
    emulator.admin("POST", "/admin/items/" + std::to_string(theirs) + "/rename?drive_id=" + std::to_string(second.driveId),
                   R"({"name":"renamed.txt"})");
    EXPECT_EQ(nameOf(second, theirs), "renamed.txt");
}

TEST_F(DriveIdsTest, NumberingGoesOnPerDriveAfterARestart) {
    const int64_t before = makeItemIn(emulator, first.driveId, first.rootId, "a.txt", false);
    emulator.stop();
    emulator.start();
    EXPECT_EQ(makeItemIn(emulator, first.driveId, first.rootId, "b.txt", false), before + 1);
    EXPECT_EQ(makeItemIn(emulator, second.driveId, second.rootId, "c.txt", false), 2);
    EXPECT_EQ(nameOf(first, before), "a.txt");
}

} // namespace
} // namespace ZYN::test::emulator
