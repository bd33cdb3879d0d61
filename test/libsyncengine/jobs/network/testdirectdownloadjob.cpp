/*
 * Tests DirectDownloadJob against files published on the emulator. A job with a destination
 * replaces that file with the whole body. A job built with a URL only writes nothing and reports
 * the length. Failures each give their own ExitInfo and leave no file. A reply cut by CuttingRelay
 * leaves the old file in place. publish stores the content through an admin route and returns its
 * download address, and folderContent lists the temporary folder so that leftover temporary files
 * are caught.
 */
#include "libcommonserver/io/iotestutils.h"
#include "libsyncengine/jobs/network/directdownloadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/cuttingrelay.h"
#include "libsyncengine/support/emulator.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ZYN::test {

namespace {

namespace fs = std::filesystem;

class DirectDownloadJobTest : public ::testing::Test {
    protected:
        std::string publish(const std::string &name, const std::string &content) {
            (void)_emulator.admin("PUT", "/admin/downloads/" + name, content);
            return _emulator.baseUrl() + "downloads/" + name;
        }
        // Only the destination may be left in the folder: no temporary file.
        std::vector<fs::path> folderContent() const {
            std::vector<fs::path> names;
            for (const auto &entry : fs::directory_iterator(_dir.path())) names.push_back(entry.path().filename());
            return names;
        }

        Emulator _emulator;
        TempDir _dir;
};

} // namespace

TEST_F(DirectDownloadJobTest, GetReplacesTheDestinationWithTheWholeBody) {
    // 10,000,000 bytes of 'x', with every 4099th byte set to the low 8 bits of its index, so any
    // chunk written out of place would change the result.
    std::string content(10'000'000, 'x'); // several reads
    for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i & 0xff);
    const std::string url = publish("setup.bin", content);
    const fs::path destination = _dir.path() / "setup.bin";
    // A previous file is already there, so the test checks that it is replaced by the download.
    std::ofstream(destination) << "an older installer, longer than nothing";
    auto job = std::make_shared<DirectDownloadJob>(destination, url);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(destination), content);
    // The progress ends at the full byte count.
    EXPECT_EQ(job->getProgress(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(folderContent(), std::vector<fs::path>{"setup.bin"});
}

TEST_F(DirectDownloadJobTest, HeadCreatesNothingAndGivesTheLength) {
    const std::string url = publish("setup.bin", "12345");
    // No destination is given, so only the reply's headers are used.
    auto job = std::make_shared<DirectDownloadJob>(url);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    // The length of "12345".
    EXPECT_EQ(job->getResponse().getContentLength64(), 5);
    EXPECT_TRUE(fs::is_empty(_dir.path()));
}

// None of these may pass for a success, and none leaves a file behind.
TEST_F(DirectDownloadJobTest, FailuresHaveTheirOwnResultAndLeaveNoFile) {
    struct Case {
            const char *name;
            std::string fault;
            ExitInfo expected;
    } cases[] = {
            {"missing", "", ExitInfo(ExitCode::BackError, ExitCause::NotFound)},
            {"forbidden", R"({"route":"direct_download","kind":"status","status":403,"code":"access_denied"})",
             ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden)},
            {"refused", R"({"route":"direct_download","kind":"status","status":400,"code":"forbidden_error"})",
             ExitInfo(ExitCode::BackError, ExitCause::HttpErr)},
            {"empty", "", ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData)},
    };
    // "missing" stays unpublished, "empty" is published with an empty body, and the others are
    // published with content and then hit by their fault.
    for (const auto &c : cases) {
        (void)_emulator.admin("DELETE", "/admin/faults");
        if (!c.fault.empty()) _emulator.addFault(c.fault);
        const std::string name = c.name;
        std::string url = _emulator.baseUrl() + "downloads/" + name;
        if (name == "empty") url = publish(name, "");
        if (name != "missing" && name != "empty") url = publish(name, "content");
        auto job = std::make_shared<DirectDownloadJob>(_dir.path() / name, url);
        EXPECT_EQ(job->runSynchronously(), c.expected) << c.name;
        // Destroys the job before the folder is checked, so any cleanup done on destruction has
        // run.
        job.reset();
        EXPECT_TRUE(fs::is_empty(_dir.path())) << c.name;
    }
}

TEST_F(DirectDownloadJobTest, CutReplyLeavesTheOldDestinationUntouched) {
    publish("setup.bin", std::string(10'000'000, 'n'));
    const fs::path destination = _dir.path() / "setup.bin";
    std::ofstream(destination) << "old installer";
    // The connection is cut after 2,000,000 bytes, and 1000 means that every connection in this
    // test is cut, so retries fail as well.
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Cut, 2'000'000, 1000);
    auto job = std::make_shared<DirectDownloadJob>(destination, relay.baseUrl() + "downloads/setup.bin");
    EXPECT_FALSE(job->runSynchronously());
    job.reset();
    // The failed download did not touch the earlier file.
    EXPECT_EQ(readFile(destination), "old installer");
    EXPECT_EQ(folderContent(), std::vector<fs::path>{"setup.bin"});
}

} // namespace ZYN::test
