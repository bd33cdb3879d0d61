/*
 * Tests two reporting side effects of the common utilities: a failed string conversion sends
 * exactly one warning through the recording handler, and debug events are appended line by line to
 * a file. The first test installs its handler as the global instance and must reset it to null at
 * the end, or later tests would keep reporting into it.
 */
#include "libcommon/log/sentry/sentrytesthelpers.h"
#include "libcommon/utility/commonutility.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ZYN {

TEST(CommonUtilityReportsTest, FailedAppStateConversionSendsOneWarning) {
    const test::TempDir dir;
    auto handler = std::make_shared<test::RecordingHandler>(test::makeClient(dir.path()));
    test::RecordingHandler::setInstance(handler);
    handler->setReportingActive(true);

    AppStateValue value = int64_t{9};
    // A failed conversion returns false and leaves the value untouched, so it stays 9.
    EXPECT_FALSE(CommonUtility::stringToAppStateValue("abc", value));
    EXPECT_EQ(value, AppStateValue(int64_t{9}));
    AppStateValue ok = 0;
    // A successful conversion sends nothing, so the single recorded event belongs to the failure
    // above.
    EXPECT_TRUE(CommonUtility::stringToAppStateValue("5", ok));

    ASSERT_EQ(handler->sent.size(), 1u);
    EXPECT_EQ(handler->sent[0].level, SentryLevel::Warning);
    EXPECT_EQ(handler->sent[0].title, "CommonUtility::stringToAppStateValue");
    EXPECT_EQ(handler->sent[0].message, "Failed to convert string (abc) to AppStateValue of type int64_t.");
    test::RecordingHandler::setInstance(nullptr);
}

TEST(CommonUtilityReportsTest, DebugEventFileAppends) {
    // No handler started: the client's file names are used.
    const SyncPath path = sentry::Handler::debugEventFilePath(sentry::Handler::appType(), true);
    ASSERT_FALSE(path.empty());
    std::filesystem::remove(path);
    // Each call appends its text plus a newline. The file is removed first, so lines from an
    // earlier run cannot show up.
    CommonUtility::writeDebugEventFile("first", true);
    CommonUtility::writeDebugEventFile("second", true);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "first\nsecond\n");
    EXPECT_EQ(path.filename(), "zyndro_client.crash.event");
}

} // namespace ZYN
