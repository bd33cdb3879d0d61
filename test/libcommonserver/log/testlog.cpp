#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/customrollingfileappender.h"
#include "libcommonserver/log/log.h"
#include "platform/crashreport/crashreport.h"
#include "platform/secretset.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ZYN {
namespace {

SyncPath logPath() {
    return test::testRoot() / "tmp" / "Zyndro-logdir" / "20250101_1200_Zyndro.log";
}

std::shared_ptr<Log> theLog() {
    return Log::instance(logPath());
}

// Crash reporting on, so that breadcrumbs and events are kept (the test main turns it off).
std::shared_ptr<crashreport::Client> reportingClient() {
    setenv("ZYNDRO_SENTRY_ENVIRONMENT", "test", 1);
    sentry::Handler::init(AppType::Test);
    sentry::Handler::instance()->setReportingActive(true);
    return crashreport::globalClient();
}

std::vector<crashreport::Breadcrumb> crumbsWith(const std::string &text) {
    std::vector<crashreport::Breadcrumb> found;
    for (const auto &crumb : crashreport::globalClient()->breadcrumbs()) {
        if (crumb.message.find(text) != std::string::npos) found.push_back(crumb);
    }
    return found;
}

std::string outboxText(const std::shared_ptr<crashreport::Client> &client) {
    std::string all;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(client->outboxDir(), ec)) all += test::readFile(entry.path());
    return all;
}

TEST(LogTest, InstanceWithoutPathCreatesNothing) {
    if (Log::instance()) GTEST_SKIP() << "a log exists already in this process";
    EXPECT_EQ(Log::instance(), nullptr);
    EXPECT_EQ(Log::instance(), nullptr);
}

TEST(LogTest, InstanceIsCreatedOnceAndKeepsItsPath) {
    const auto log = theLog();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Log::instance(), log);
    EXPECT_EQ(Log::instance(test::testRoot() / "elsewhere.log"), log);
    EXPECT_EQ(log->getLogFilePath(), logPath());
    EXPECT_EQ(log->getLogger().getName(), "Main");
    EXPECT_NE(test::readFile(logPath()).find("Logger initialization done"), std::string::npos);
}

TEST(LogTest, LineHasTheLayoutOfTheServerLog) {
    const auto log = theLog();
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
    LOG_INFO(log->getLogger(), "layout probe " << 42);

    const std::string content = test::readFile(logPath());
    const auto at = content.find("layout probe 42");
    ASSERT_NE(at, std::string::npos);
    const std::string line = content.substr(content.rfind('\n', at) + 1, content.find('\n', at) - content.rfind('\n', at));
    // "YYYY-MM-DD HH:MM:SS:mmm [I] (thread) testlog.cpp:<line> - layout probe 42"
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line.substr(23, 5), " [I] ");
    EXPECT_NE(line.find(") testlog.cpp:"), std::string::npos) << line;
    EXPECT_NE(line.find(" - layout probe 42\n"), std::string::npos) << line;
}

TEST(LogTest, MessageStreamsWriteEnumerationsWithTheirNumber) {
    CustomLogStream stream;
    stream << "code " << ExitCode::DbError << ", side " << ReplicaSide::Remote << ", path " << SyncPath("/a b/c'd") << ", wide "
           << L"é" << std::wstring(L"\u00e8");
    EXPECT_EQ(stream.str(), "code DbError(5), side Remote(2), path /a b/c'd, wide éè");

    CustomLogWStream wide;
    wide << L"name=" << SyncName("n\u00e9");
    EXPECT_EQ(wide.str(), "name=n\u00e9");
}

struct LevelCase {
        const char *name;
        bool useLog;
        LogLevel level;
        bool debugWritten;
        bool warningWritten;
};

void PrintTo(const LevelCase &param, std::ostream *os) {
    *os << param.name;
}

class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, ConfigureSetsWhatIsWrittenAndBreadcrumbsStay) {
    const LevelCase &param = GetParam();
    const auto client = reportingClient();
    const auto log = theLog();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(log->configure(param.useLog, param.level, false));

    const std::string tag = std::string("level-") + param.name;
    LOG_DEBUG(log->getLogger(), tag << " debug");
    LOGW_WARN(log->getLogger(), tag << L" warning");

    const std::string content = test::readFile(logPath());
    EXPECT_EQ(content.find(tag + " debug") != std::string::npos, param.debugWritten);
    EXPECT_EQ(content.find(tag + " warning") != std::string::npos, param.warningWritten);

    // The breadcrumb does not depend on the level.
    const auto debugCrumbs = crumbsWith(tag + " debug");
    ASSERT_EQ(debugCrumbs.size(), 1u);
    EXPECT_EQ(debugCrumbs[0].level, "debug");
    const auto warningCrumbs = crumbsWith(tag + " warning");
    ASSERT_EQ(warningCrumbs.size(), 1u);
    EXPECT_EQ(warningCrumbs[0].level, "warning");
    EXPECT_TRUE(warningCrumbs[0].type.empty());
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{"debug", true, LogLevel::Debug, true, true},
                                           LevelCase{"warning", true, LogLevel::Warning, false, true},
                                           LevelCase{"fatal", true, LogLevel::Fatal, false, false},
                                           LevelCase{"off", false, LogLevel::Debug, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A statement builds its message only when something takes it: the line, a kept breadcrumb or, for a
// fatal statement, the event.
struct TakerCase {
        const char *name;
        bool reporting;
        bool useLog;
        LogLevel level;
        bool debugBuilt;
        bool fatalBuilt;
};

void PrintTo(const TakerCase &param, std::ostream *os) {
    *os << param.name;
}

class LogTakerTest : public ::testing::TestWithParam<TakerCase> {};

TEST_P(LogTakerTest, MessageIsBuiltOnlyWhenTaken) {
    const TakerCase &param = GetParam();
    const auto client = reportingClient();
    sentry::Handler::instance()->setReportingActive(param.reporting);
    const auto log = theLog();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(log->configure(param.useLog, param.level, false));

    int built = 0;
    const auto text = [&built](const char *word) {
        ++built;
        return std::string(word);
    };
    LOG_DEBUG(log->getLogger(), text("debug"));
    LOGW_DEBUG(Log::mainLogger(), text("wide debug"));
    EXPECT_EQ(built, param.debugBuilt ? 2 : 0);

    built = 0;
    LOG_FATAL(log->getLogger(), text("taker fatal ") << param.name);
    EXPECT_EQ(built, param.fatalBuilt ? 1 : 0);

    sentry::Handler::instance()->setReportingActive(true);
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
}

INSTANTIATE_TEST_SUITE_P(Takers, LogTakerTest,
                         ::testing::Values(TakerCase{"lineOnly", false, true, LogLevel::Debug, true, true},
                                           TakerCase{"nobody", false, true, LogLevel::Info, false, true},
                                           TakerCase{"logOff", false, false, LogLevel::Debug, false, true},
                                           TakerCase{"trailOnly", true, false, LogLevel::Debug, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LogTest, LevelOutOfRangeKeepsTheLevelButSetsTheExpiry) {
    const auto log = theLog();
    ASSERT_TRUE(log->configure(true, LogLevel::Error, false));
    ASSERT_TRUE(log->configure(true, fromInt<LogLevel>(7), true));

    EXPECT_EQ(log->getLogger().getLogLevel(), log4cplus::ERROR_LOG_LEVEL);
    auto appender = log->getLogger().getAppender(Log::appenderName);
    auto *rolling = dynamic_cast<CustomRollingFileAppender *>(appender.get());
    ASSERT_NE(rolling, nullptr);
    EXPECT_EQ(rolling->expire(), Log::purgeExpirySeconds);
    EXPECT_EQ(rolling->getMaxFileSize(), 524288000);

    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
    EXPECT_EQ(rolling->expire(), 0);
}

TEST(LogTest, PurgeSwitchDecidesWhetherOldLogsAreDeleted) {
    const auto log = theLog();
    const SyncPath old = logPath().parent_path() / "20240101_0900_Zyndro.log.gz";
    const auto writeOld = [&old] {
        std::ofstream(old) << "old";
        const std::time_t when = std::time(nullptr) - 8 * 24 * 3600;
        const utimbuf times{when, when};
        ASSERT_EQ(::utime(old.c_str(), &times), 0);
    };

    writeOld();
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
    LOG_INFO(log->getLogger(), "purge off");
    EXPECT_TRUE(std::filesystem::exists(old));

    ASSERT_TRUE(log->configure(true, LogLevel::Debug, true));
    LOG_INFO(log->getLogger(), "purge on");
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(logPath()));
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
}

TEST(LogTest, FatalStatementSendsAnEventEvenWhenLoggingIsOff) {
    const auto client = reportingClient();
    ASSERT_NE(client, nullptr);
    const auto log = theLog();
    ASSERT_TRUE(log->configure(false, LogLevel::Debug, false));

    LOG_FATAL(log->getLogger(), "fatal probe 7");

    EXPECT_EQ(test::readFile(logPath()).find("fatal probe 7"), std::string::npos);
    const std::string events = outboxText(client);
    EXPECT_NE(events.find("Log fatal error"), std::string::npos);
    EXPECT_NE(events.find("fatal probe 7"), std::string::npos);
    ASSERT_EQ(crumbsWith("fatal probe 7").size(), 1u);
    EXPECT_EQ(crumbsWith("fatal probe 7")[0].level, "fatal");
}

TEST(LogTest, FailedCheckLogsAtFatalAndContinues) {
    const auto client = reportingClient();
    const auto log = theLog();
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));

    int evaluated = 0;
    const auto count = [&evaluated](bool result) {
        ++evaluated;
        return result;
    };
    LOG_IF_FAIL(count(true));
    LOG_IF_FAIL(count(1 + 1 == 3));
    EXPECT_EQ(evaluated, 2);

    const std::string content = test::readFile(logPath());
    EXPECT_EQ(content.find("count(true)"), std::string::npos);
    const std::string expected = "[F] ";
    const auto at = content.find("Condition failure: \"count(1 + 1 == 3)\" in file testlog.cpp, line ");
    ASSERT_NE(at, std::string::npos) << content;
    EXPECT_NE(content.rfind(expected, at), std::string::npos);
    EXPECT_NE(outboxText(client).find("Condition failure"), std::string::npos);
}

TEST(LogTest, CreationCompressesEarlierRunsLogs) {
    if (Log::instance()) GTEST_SKIP() << "a log exists already in this process";
    const test::TempDir dir;
    const SyncPath earlier = dir.path() / "20240101_0900_Zyndro.log";
    std::ofstream(earlier) << "earlier run\n";

    const auto log = Log::instance(dir.path() / "20250101_1200_Zyndro.log");
    ASSERT_NE(log, nullptr);

    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_TRUE(std::filesystem::exists(earlier.native() + ".gz"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "20250101_1200_Zyndro.log.gz"));
}

// A bare token, with no word around it that says what it is, in a statement of the log macros and
// in one of the library's own: neither the file nor the trail of a later report holds it.
TEST(LogTest, ARegisteredSecretReachesNeitherTheFileNorTheReportTrail) {
    const auto client = reportingClient();
    const auto log = theLog();
    ASSERT_TRUE(log->configure(true, LogLevel::Debug, false));
    const std::string token = "9fQ2xL0vB7mK4tZs";
    platform::SecretSet::instance().add(token);
    LOG_INFO(log->getLogger(), "reply carried " << token << " for drive 3");
    LOG4CPLUS_INFO(log->getLogger(), "library line " << token.c_str());
    sentry::Handler::captureMessage(SentryLevel::Error, "Network", "request failed");

    const std::string content = test::readFile(logPath());
    EXPECT_EQ(content.find(token), std::string::npos);
    EXPECT_NE(content.find("reply carried [redacted] for drive 3"), std::string::npos);
    EXPECT_NE(content.find("library line [redacted]"), std::string::npos);
    const std::string events = outboxText(client);
    EXPECT_EQ(events.find(token), std::string::npos);
    EXPECT_NE(events.find("reply carried [redacted] for drive 3"), std::string::npos);
}

} // namespace
} // namespace ZYN
