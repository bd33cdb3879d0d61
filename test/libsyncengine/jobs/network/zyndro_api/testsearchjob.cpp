/*
 * Tests SearchJob against the emulator, with its own fixture instead of DriveFixture. addRemote
 * creates a remote item through the emulator's admin route and returns its id. addSync writes a
 * sync row that ties a sync id to a local folder. The tests check three things: hits are flagged
 * available locally when their path exists under the sync folder, paths are left as received when
 * no usable sync exists, and paging through the reply cursor reaches every match.
 */
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/jobs/network/zyndro_api/searchjob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace ZYN::test {

namespace {

namespace fs = std::filesystem;

class SearchJobTest : public ::testing::Test {
    protected:
        // _emulator is declared before _settings, so it is built first and is ready when the
        // settings fixture receives it.
        SearchJobTest() : _settings(_emulator) {}

        // Each item gets content "x" and last_modified_at 1600000000, which the first test reads
        // back through modifiedTime.
        int64_t addRemote(int64_t parentId, const std::string &name, const std::string &type) {
            const auto data =
                    _emulator.adminObject("POST", "/admin/items",
                                          R"({"parent_id":)" + std::to_string(parentId) + R"(,"name":")" + name +
                                                  R"(","type":")" + type + R"(","content":"x","last_modified_at":1600000000})");
            return data->getValue<int64_t>("id");
        }
        // The sync row uses VirtualFileMode::Off and keeps its database in the temp folder; a
        // failed insert ends only this helper, not the test.
        void addSync(int syncDbId, const fs::path &localPath) {
            const Sync sync(syncDbId, SettingsFixture::driveDbId, localPath, "", "", "", false, false, VirtualFileMode::Off,
                            false, _dir.path() / "sync.db", false, "", "", 0);
            ASSERT_TRUE(ParmsDb::instance()->insertSync(sync));
        }

        Emulator _emulator;
        SettingsFixture _settings;
        TempDir _dir;
};

} // namespace

TEST_F(SearchJobTest, HitsTellWhetherTheyExistInTheSyncFolder) {
    const int64_t folder = addRemote(_settings.account().rootId, "reports", "dir");
    addRemote(folder, "report-2024.txt", "file");
    addRemote(folder, "report-2025.txt", "file");
    addRemote(_settings.account().rootId, "unrelated", "file");
    // Locally only reports/report-2024.txt exists, so report-2025.txt is a hit that is not
    // available; "unrelated" does not match the query at all.
    fs::create_directories(_dir.path() / "local" / "reports");
    std::ofstream(_dir.path() / "local" / "reports" / "report-2024.txt") << "x";
    addSync(1, _dir.path() / "local");

    SearchJob job(SettingsFixture::driveDbId, 1, "report", "");
    ASSERT_EQ(job.runSynchronously(), ExitInfo(ExitCode::Ok));
    std::map<std::string, std::pair<NodeType, bool>> hits;
    // Keyed by name, so the comparison ignores the order in which hits come back.
    for (const auto &hit : job.searchResults()) hits[hit.name()] = {hit.type(), hit.isAvailableLocally()};
    const std::map<std::string, std::pair<NodeType, bool>> expected{
            {"reports", {NodeType::Directory, true}},
            {"report-2024.txt", {NodeType::File, true}},
            {"report-2025.txt", {NodeType::File, false}},
    };
    EXPECT_EQ(hits, expected);
    for (const auto &hit : job.searchResults()) {
        EXPECT_FALSE(hit.path().is_absolute()) << hit.path(); // relative to the sync folder
        EXPECT_EQ(hit.modifiedTime(), 1'600'000'000);
    }
}

TEST_F(SearchJobTest, WithoutASyncNothingIsAvailableAndPathsStayAsReceived) {
    addRemote(_settings.account().rootId, "abc", "file");
    // A sync id without a row still builds the job.
    for (const bool withSync : {false, true}) {
        // Runs once with no sync id and once with sync id 42, which has no row; in both cases
        // nothing is flagged local and the path keeps its leading slash.
        auto job = withSync ? SearchJob(SettingsFixture::driveDbId, 42, "abc", "")
                            : SearchJob(SettingsFixture::driveDbId, "abc", "");
        ASSERT_EQ(job.runSynchronously(), ExitInfo(ExitCode::Ok));
        ASSERT_EQ(job.searchResults().size(), 1u);
        EXPECT_FALSE(job.searchResults()[0].isAvailableLocally());
        EXPECT_EQ(job.searchResults()[0].path(), SyncPath("/abc"));
    }
}

TEST_F(SearchJobTest, PagesFollowTheCursor) {
    for (int i = 0; i < 60; ++i) addRemote(_settings.account().rootId, "item" + std::to_string(i), "file");
    std::set<std::string> names;
    std::string cursor;
    bool more = true;
    int pages = 0;
    // Each page is a new job started from the previous page's cursor. The cap of 10 pages stops
    // the loop if hasMore never turns false, and the 60 items are expected to need more than one
    // page.
    while (more && pages < 10) {
        SearchJob job(SettingsFixture::driveDbId, "item", cursor);
        ASSERT_EQ(job.runSynchronously(), ExitInfo(ExitCode::Ok));
        for (const auto &hit : job.searchResults()) names.insert(hit.name());
        cursor = job.replyCursor();
        more = job.hasMore();
        ++pages;
    }
    EXPECT_EQ(names.size(), 60u);
    EXPECT_GT(pages, 1);
}

} // namespace ZYN::test
