// End to end: a remote link that cannot be placed here is refused once, set aside with its own cause, and the sync
// settles instead of downloading it again every cycle.
#include "e2eharness.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace ZYN::test {
namespace {

struct UnplaceableLinkCase {
        const char *name;
        const char *linkType;
        const char *target;
};

const UnplaceableLinkCase unplaceableLinks[] = {
        {"hard link to a file outside the sync", "inode/hardlink", "/etc/hostname"},
        {"hard link climbing out of the sync", "inode/hardlink", "../../outside.txt"},
        {"junction", "inode/junction", "C:\\Users"},
};

std::string linkJson(const std::string &parentId, const UnplaceableLinkCase &c) {
    Poco::JSON::Object body;
    body.set("parent_id", std::stoll(parentId));
    body.set("name", "link");
    body.set("type", "file");
    body.set("symbolic_link", c.target);
    body.set("link_type", c.linkType);
    std::ostringstream out;
    body.stringify(out);
    return out.str();
}

TEST(EndToEndLinks, AnUnplaceableLinkIsSetAsideOnce) {
    for (const auto &c : unplaceableLinks) {
        SCOPED_TRACE(c.name);
        EndToEndSync sync;
        sync.addRemote("", "plain.txt", false);
        (void)sync.emulator().adminObject("POST", "/admin/items", linkJson(sync.rootId(), c));
        sync.start();
        ASSERT_TRUE(sync.runUntilIdle()) << "the sync never settled";

        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sync.localRoot() / "link", ec)));
        EXPECT_TRUE(std::filesystem::exists(sync.localRoot() / "plain.txt"));
        int records = 0;
        for (const auto &error : sync.errors()) {
            if (error.exitCause() == ExitCause::LinkNotPlaceable) ++records;
        }
        EXPECT_EQ(records, 1);
        EXPECT_EQ(sync.errors().size(), 1u);

        // The link was asked for once, and another cycle downloads the new file only.
        const int downloads = sync.emulator().requestCount("download");
        EXPECT_EQ(downloads, 2) << "plain.txt and the link, once each";
        sync.addRemote("", "later.txt", false);
        ASSERT_TRUE(sync.runUntilIdle()) << "the second cycle never settled";
        EXPECT_TRUE(std::filesystem::exists(sync.localRoot() / "later.txt"));
        EXPECT_EQ(sync.emulator().requestCount("download"), downloads + 1);
        EXPECT_EQ(sync.errors().size(), 1u);
    }
}

} // namespace
} // namespace ZYN::test
