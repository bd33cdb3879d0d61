/*
 * Tests the crash-report handler: level and channel texts, the rate limit on repeated events, the
 * on/off switch for reporting, which user an event names under each confidentiality level, tags,
 * and start-up from environment variables. The rate-limit tests use RecordingHandler with a clock
 * the fixture controls, so windows are crossed without waiting. The client tests read the JSON
 * files the client writes into its outbox. The start-up tests run inside a child process, because
 * init installs one handler for the whole process and a crash must not end the test run.
 */
#include "sentrytesthelpers.h"

#include "libcommon/utility/commonutility.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

TEST(SentryTypesTest, LevelTexts) {
    const std::vector<std::pair<int, std::string>> cases = {{-1, "Debug"},
                                                            {0, "Info"},
                                                            {1, "Warning"},
                                                            {2, "Error"},
                                                            {3, "Fatal"},
                                                            {4, "No conversion to string available"},
                                                            {-2, "No conversion to string available"}};
    // Levels -1 to 3 have names. Any other number, above or below, gets the same fallback text.
    for (const auto &[number, text] : cases) EXPECT_EQ(toString(static_cast<SentryLevel>(number)), text) << number;
    // The code text appends the numeric value of the level in parentheses, so Warning, which is 1,
    // gives "Warning(1)".
    EXPECT_EQ(toStringWithCode(SentryLevel::Warning), "Warning(1)");
}

TEST(SentryTypesTest, DefaultUserStandsForNobody) {
    const SentryUser user;
    EXPECT_EQ(user.email, "Not set");
    EXPECT_EQ(user.name, "Not set");
    EXPECT_EQ(user.userId, "Not set");
    EXPECT_TRUE(user.isDefault);
    // A user built from real values is not default, even though a default-built user holds the
    // "Not set" text in every field.
    EXPECT_FALSE(SentryUser("a@b.c", "A", "7").isDefault);
}

// ---- rate limit ----

class RateLimitTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // The handler reads its time from _now, so the tests move time by changing the value
            // instead of sleeping. Reporting has to be switched on, because the handler drops
            // every capture while it is off.
            _handler.setClock([this] { return _now; });
            _handler.setReportingActive(true);
        }

        // Captures `count` times, `step` apart; returns the 1-based indices that were sent.
        std::vector<int> captureSeries(int count, std::chrono::seconds step, SentryLevel level = SentryLevel::Warning,
                                       const SentryUser &user = SentryUser()) {
            std::vector<int> sentIndices;
            for (int i = 1; i <= count; ++i) {
                // A capture counts as sent when it grew the recorded list, since the rate limit
                // drops the others without any other sign.
                const size_t before = _handler.sent.size();
                _handler.capture(level, "Title", "Message", user);
                if (_handler.sent.size() > before) sentIndices.push_back(i);
                _now += step;
            }
            return sentIndices;
        }

        RecordingHandler _handler;
        // A fixed starting time keeps the window arithmetic the same on every run.
        std::chrono::system_clock::time_point _now = std::chrono::system_clock::time_point(1700000000s);
};

TEST_F(RateLimitTest, TenthCaptureCarriesTheNoteThenOnePerWindow) {
    struct Case {
            SentryLevel level;
            SentryLevel escalated;
            std::string tenthNote;
            std::string seventiethNote;
    };
    const std::vector<Case> cases = {
            {SentryLevel::Warning, SentryLevel::Error,
             " (Rate limit reached: 10 captures. Level escalated from Warning to Error)",
             " (Rate limit reached: 70 captures. Level escalated from Warning to Error)"},
            {SentryLevel::Debug, SentryLevel::Error, " (Rate limit reached: 10 captures. Level escalated from Debug to Error)",
             " (Rate limit reached: 70 captures. Level escalated from Debug to Error)"},
            {SentryLevel::Fatal, SentryLevel::Fatal, " (Rate limit reached: 10 captures.)",
             " (Rate limit reached: 70 captures.)"},
            {SentryLevel::Error, SentryLevel::Error, " (Rate limit reached: 10 captures.)",
             " (Rate limit reached: 70 captures.)"},
    };
    for (const auto &c : cases) {
        RecordingHandler handler;
        auto now = std::chrono::system_clock::time_point(1700000000s);
        handler.setClock([&now] { return now; });
        handler.setReportingActive(true);
        std::vector<int> sentIndices;
        // There are 75 captures, one second apart. The first ten go out, and the tenth carries the
        // note. The next one to go out is the 70th, at t=69 s, 60 s after the 10th at t=9 s, so
        // one event passes per 60-second window.
        for (int i = 1; i <= 75; ++i) {
            const size_t before = handler.sent.size();
            handler.capture(c.level, "Title", "Message");
            if (handler.sent.size() > before) sentIndices.push_back(i);
            now += 1s;
        }
        EXPECT_EQ(sentIndices, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 70})) << toString(c.level);
        ASSERT_EQ(handler.sent.size(), 11u);
        // The ninth event is still plain. Only from the tenth on is the message given the note and
        // possibly a raised level.
        EXPECT_EQ(handler.sent[8].message, "Message");
        EXPECT_EQ(handler.sent[8].level, c.level);
        EXPECT_EQ(handler.sent[9].message, "Message" + c.tenthNote);
        // Warning and Debug are raised to Error when the limit is reached. Error and Fatal keep
        // their level, and their note leaves out the escalation part.
        EXPECT_EQ(handler.sent[9].level, c.escalated);
        EXPECT_EQ(handler.sent[10].message, "Message" + c.seventiethNote);
        EXPECT_EQ(handler.sent[10].level, c.escalated);
    }
}

TEST_F(RateLimitTest, AQuietWindowStartsTheCountAgain) {
    EXPECT_EQ(captureSeries(12, 1s), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    _now += 59s; // 60 s after the 12th capture
    // Clearing the list makes front and back below refer to the second series only.
    _handler.sent.clear();
    EXPECT_EQ(captureSeries(10, 1s), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // After the quiet minute the count starts over. The first event is plain again, and the tenth
    // once more reports 10 captures rather than a running total.
    EXPECT_EQ(_handler.sent.front().message, "Message");
    EXPECT_EQ(_handler.sent.back().message, "Message (Rate limit reached: 10 captures. Level escalated from Warning to Error)");
}

TEST_F(RateLimitTest, JustUnderTheWindowKeepsCounting) {
    // Every capture in the series is 59 s after the one before, and all ten go out, because the
    // first ten are always let through.
    EXPECT_EQ(captureSeries(10, 59s).size(), 10u);
    EXPECT_TRUE(captureSeries(1, 1s).empty()); // 11th, 59 s after the 10th upload
    _now += 58s;
    EXPECT_EQ(captureSeries(1, 1s), (std::vector<int>{1})); // 60 s after the last upload
}

TEST_F(RateLimitTest, DistinctEventsAreCountedSeparately) {
    struct Variant {
            std::string name;
            SentryLevel level;
            std::string title;
            std::string message;
            SentryUser user;
    };
    const std::vector<Variant> variants = {
            {"level", SentryLevel::Info, "Title", "Message", SentryUser()},
            {"user", SentryLevel::Warning, "Title", "Message", SentryUser("x@y.z", "X", "99")},
            {"title", SentryLevel::Warning, "Other", "Message", SentryUser()},
            {"message", SentryLevel::Warning, "Title", "Other", SentryUser()},
    };
    // Twelve identical captures put this event over its limit. Each variant below changes one of
    // level, user, title or message. It goes out at once and without a note, which shows that all
    // four make up the key the count is kept under.
    captureSeries(12, 1s);
    for (const auto &v : variants) {
        const size_t before = _handler.sent.size();
        _handler.capture(v.level, v.title, v.message, v.user);
        ASSERT_EQ(_handler.sent.size(), before + 1) << v.name;
        EXPECT_EQ(_handler.sent.back().message, v.message) << v.name;
    }
}

TEST_F(RateLimitTest, LimitsBelowOneBecomeOne) {
    // A count of 0 is treated as 1. Only the first of three captures goes out, and the rest wait
    // for the window.
    _handler.setRateLimitCount(0);
    EXPECT_EQ(captureSeries(3, 1s), (std::vector<int>{1}));

    RecordingHandler handler;
    auto now = _now;
    handler.setClock([&now] { return now; });
    handler.setReportingActive(true);
    // A window of 0 is treated as one second. With captures one second apart, every one starts a
    // new window, so none is ever limited or given a note.
    handler.setRateLimitWindow(0);
    for (int i = 0; i < 15; ++i) {
        handler.capture(SentryLevel::Warning, "Title", "Message");
        now += 1s; // a one-second window: every capture starts over
    }
    EXPECT_EQ(handler.sent.size(), 15u);
    EXPECT_EQ(handler.sent.back().message, "Message");
}

// ---- reporting gate ----

class HandlerClientTest : public ::testing::Test {
    protected:
        // The global instance is reset after each test, so a handler installed here does not
        // receive captures from later tests.
        void TearDown() override { RecordingHandler::setInstance(nullptr); }

        std::filesystem::path outbox() const { return _dir.path() / "outbox"; }

        // "title:user id" of every spooled event, sorted.
        std::vector<std::string> spooledTitlesAndUserIds() const {
            std::vector<std::string> ids;
            for (const auto &file : spooledFiles(outbox())) {
                const auto event = readEvent(file);
                // The "logger" field of a written event holds the capture title, as the
                // reporting-gate test checks. Each entry therefore reads "title:user id".
                ids.push_back(event->getValue<std::string>("logger") + ":" +
                              event->getObject("user")->getValue<std::string>("id"));
            }
            std::sort(ids.begin(), ids.end());
            return ids;
        }

        TempDir _dir;
        // This relies on _dir being declared before _client, because members are built in
        // declaration order. The client needs the folder's path when it is created.
        std::shared_ptr<crashreport::Client> _client = makeClient(_dir.path());
};

TEST_F(HandlerClientTest, NothingIsCapturedWhileReportingIsOff) {
    auto handler = std::make_shared<RecordingHandler>(_client);
    RecordingHandler::setInstance(handler);
    // The static captureMessage goes to the handler installed by setInstance. Reporting starts
    // off, so neither the record nor the outbox receives anything.
    sentry::Handler::captureMessage(SentryLevel::Error, "Title", "before activation");
    EXPECT_TRUE(handler->sent.empty());
    EXPECT_TRUE(spooledFiles(outbox()).empty());

    handler->setReportingActive(true);
    sentry::Handler::captureMessage(SentryLevel::Error, "Title", "while active");
    // Turning reporting off again stops the capture that follows, so exactly one file, from the
    // active period, is expected.
    handler->setReportingActive(false);
    sentry::Handler::captureMessage(SentryLevel::Error, "Title", "after deactivation");

    const auto files = spooledFiles(outbox());
    ASSERT_EQ(files.size(), 1u);
    const auto event = readEvent(files[0]);
    EXPECT_EQ(event->getValue<std::string>("logger"), "Title");
    EXPECT_EQ(event->getObject("message")->getValue<std::string>("formatted"), "while active");
    // The level is written in lowercase in the event, even though its name is "Error".
    EXPECT_EQ(event->getValue<std::string>("level"), "error");
}

TEST_F(HandlerClientTest, EventUserFollowsTheConfidentialityLevel) {
    const SentryUser authenticated("owner@example.org", "Owner", "12");
    const SentryUser specific("other@example.org", "Other", "34");
    struct Case {
            ConfidentialityLevel level;
            SentryUser given;
            bool hasUser;
            std::string id;
            std::string ip;
            std::string authentication;
    };
    const std::vector<Case> cases = {
            {ConfidentialityLevel::Anonymous, SentryUser(), true, "Anonymous", "0.0.0.0", "Anonymous"},
            {ConfidentialityLevel::Anonymous, specific, true, "Anonymous", "0.0.0.0", "Anonymous"},
            {ConfidentialityLevel::Authenticated, SentryUser(), true, "12", "{{auto}}", "Authenticated"},
            {ConfidentialityLevel::Authenticated, specific, true, "34", "{{auto}}", "Specific"},
            {ConfidentialityLevel::Specific, SentryUser(), false, "", "", ""},
            {ConfidentialityLevel::None, SentryUser(), false, "", "", ""},
            {ConfidentialityLevel::None, specific, true, "34", "{{auto}}", "Specific"},
    };
    for (const auto &c : cases) {
        // Each case gets its own folder and client, so its outbox holds only its own single event.
        TempDir dir;
        RecordingHandler handler(makeClient(dir.path()));
        handler.setReportingActive(true);
        handler.setAuthenticatedUser(authenticated);
        handler.setConfidentialityLevel(c.level);
        handler.capture(SentryLevel::Warning, "Title", "Message", c.given);
        const auto files = spooledFiles(dir.path() / "outbox");
        ASSERT_EQ(files.size(), 1u);
        const auto event = readEvent(files[0]);
        const std::string label = toString(c.level) + "/" + c.given.userId;
        ASSERT_EQ(event->has("user"), c.hasUser) << label;
        if (!c.hasUser) continue;
        const auto user = event->getObject("user");
        EXPECT_EQ(user->getValue<std::string>("id"), c.id) << label;
        EXPECT_EQ(user->getValue<std::string>("ip_address"), c.ip) << label;
        EXPECT_EQ(user->getValue<std::string>("authentication"), c.authentication) << label;
    }
}

TEST_F(HandlerClientTest, DefaultUserAfterASpecificOneGetsTheLevelsUserBack) {
    RecordingHandler handler(_client);
    handler.setReportingActive(true);
    handler.setConfidentialityLevel(ConfidentialityLevel::Authenticated);
    handler.setAuthenticatedUser(SentryUser("owner@example.org", "Owner", "12"));
    handler.capture(SentryLevel::Warning, "A", "m", SentryUser("other@example.org", "Other", "34"));
    handler.capture(SentryLevel::Warning, "B", "m");
    // The specific user 34 applies only to capture A. Capture B, with the default user, goes back
    // to the authenticated user 12.
    EXPECT_EQ(spooledTitlesAndUserIds(), (std::vector<std::string>{"A:34", "B:12"}));
}

TEST_F(HandlerClientTest, ANewAuthenticatedUserReplacesTheOneOnTheReports) {
    RecordingHandler handler(_client);
    handler.setReportingActive(true);
    handler.setConfidentialityLevel(ConfidentialityLevel::Authenticated);
    handler.setAuthenticatedUser(SentryUser("owner@example.org", "Owner", "12"));
    handler.capture(SentryLevel::Warning, "A", "m");
    handler.setAuthenticatedUser(SentryUser("next@example.org", "Next", "56"));
    handler.capture(SentryLevel::Warning, "B", "m");
    // Reports made after setAuthenticatedUser name the new user, and the earlier report keeps the
    // user it had.
    EXPECT_EQ(spooledTitlesAndUserIds(), (std::vector<std::string>{"A:12", "B:56"}));
}

TEST_F(HandlerClientTest, TagsReachEvents) {
    RecordingHandler handler(_client);
    handler.setReportingActive(true);
    handler.setAppUUID("0f1e2d3c");
    handler.setDistributionChannel(VersionChannel::Prod);
    handler.capture(SentryLevel::Info, "Title", "Message");
    const auto files = spooledFiles(outbox());
    ASSERT_EQ(files.size(), 1u);
    const auto tags = readEvent(files[0])->getObject("tags");
    EXPECT_EQ(tags->getValue<std::string>("appUUID"), "0f1e2d3c");
    // Both values set on the handler come out as event tags. The Prod channel is written as
    // "Production".
    EXPECT_EQ(tags->getValue<std::string>("distribution_channel"), "Production");
}

TEST(SentryHandlerTest, DistributionChannelTexts) {
    // Channels 0 to 4 have their own names. 5 maps to "Unknown", and 6 to "Error".
    const std::vector<std::pair<int, std::string>> cases = {{0, "Production"}, {1, "Next"},    {2, "Beta"}, {3, "Internal"},
                                                            {4, "Legacy"},     {5, "Unknown"}, {6, "Error"}};
    for (const auto &[number, text] : cases) {
        EXPECT_EQ(sentry::Handler::distributionChannelText(static_cast<VersionChannel>(number)), text) << number;
    }
}

TEST(SentryHandlerTest, DsnAndDataFolderByKind) {
    // Each app kind has its own data folder name with a kind suffix. The DSN checks look only at
    // one fragment of each address, and the None kind has no DSN at all.
    EXPECT_EQ(sentry::Handler::dataFolderName(AppType::Server), ".sentry-native_server");
    EXPECT_EQ(sentry::Handler::dataFolderName(AppType::Client), ".sentry-native_client");
    EXPECT_EQ(sentry::Handler::dataFolderName(AppType::Test), ".sentry-native_test");
    EXPECT_NE(sentry::Handler::dsn(AppType::Server).find("0a1b2c3d4e5f60718293a4b5c6d7e8f9@"), std::string::npos);
    EXPECT_TRUE(sentry::Handler::dsn(AppType::Client).starts_with("https://9f8e7d6c5b4a39281706f5e4d3c2b1a0@"));
    EXPECT_TRUE(sentry::Handler::dsn(AppType::Test).ends_with("/4"));
    EXPECT_TRUE(sentry::Handler::dsn(AppType::None).empty());
}

TEST(SentryHandlerTest, DebugEventFilePathByKind) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char month[16];
    std::strftime(month, sizeof(month), "%Y%m", &local);
    // The expected folder is the temporary root, then "sentry", then the current local month as
    // YYYYMM, as strftime "%Y%m" gives it.
    const SyncPath folder = CommonUtility::getTmpRootDir() / "sentry" / month;
    struct Case {
            AppType appType;
            bool crash;
            std::string name;
    };
    const std::vector<Case> cases = {
            {AppType::Server, true, "zyndro.crash.event"},        {AppType::Server, false, "zyndro.send.event"},
            {AppType::Client, true, "zyndro_client.crash.event"}, {AppType::Test, false, "zyndro_test.send.event"},
            {AppType::None, false, "zyndro_client.send.event"},
    };
    // The file name depends on the app kind and on whether the event is a crash. The None kind
    // uses the client's name.
    for (const auto &c : cases) EXPECT_EQ(sentry::Handler::debugEventFilePath(c.appType, c.crash), folder / c.name) << c.name;
    // Building the paths leaves the month folder in place on disk.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// ---- process-wide start-up (each in a child process: the handler is process-wide for good) ----

SyncPath dataFolder(AppType appType) {
    // The handler's data folder is placed under the application support folder, with a name that
    // depends on the app kind.
    return CommonUtility::getAppSupportDir() / sentry::Handler::dataFolderName(appType);
}

// Runs `check` in a child; the child ends with 0 when it holds, else prints why and ends with 1.
#define EXPECT_IN_CHILD(...)                                                                                                     \
    EXPECT_EXIT(                                                                                                                 \
            {                                                                                                                    \
                std::string why;                                                                                                 \
                const bool ok = (__VA_ARGS__)(why);                                                                              \
                if (!ok) std::cerr << why << std::endl;                                                                          \
                std::_Exit(ok ? 0 : 1);                                                                                          \
            },                                                                                                                   \
            ::testing::ExitedWithCode(0), "")

TEST(SentryHandlerStartTest, CaptureBeforeInitLeavesNoHandlerBehind) {
    EXPECT_IN_CHILD([](std::string &why) {
        sentry::Handler::captureMessage(SentryLevel::Error, "Title", "too early");
        // Before init, each call to instance() gives a different handler, so none is kept from the
        // early capture, and such a handler has reporting off.
        if (sentry::Handler::instance() == sentry::Handler::instance()) return why = "a handler was kept", false;
        if (sentry::Handler::instance()->isReportingActive()) return why = "a fresh handler is active", false;
        sentry::Handler::init(AppType::Test, 100);
        // After init, instance() returns the same handler on every call.
        if (sentry::Handler::instance() != sentry::Handler::instance()) return why = "init made no handler", false;
        return true;
    });
}

TEST(SentryHandlerStartTest, SecondInitChangesNothing) {
    EXPECT_IN_CHILD([](std::string &why) {
        unsetenv("ZYNDRO_SENTRY_ENVIRONMENT");
        sentry::Handler::init(AppType::Server, 100);
        const auto first = sentry::Handler::instance();
        // The second init, with another kind and value, leaves the first handler and its Server
        // kind in place, and creates no client data folder.
        sentry::Handler::init(AppType::Client, 5);
        if (sentry::Handler::instance() != first) return why = "instance replaced", false;
        if (sentry::Handler::appType() != AppType::Server) return why = "kind replaced", false;
        if (std::filesystem::exists(dataFolder(AppType::Client))) return why = "client folder made", false;
        return true;
    });
}

TEST(SentryHandlerStartTest, EnvironmentNameOfEvents) {
    struct Case {
            const char *value; // nullptr: not set
            std::string expected;
    };
    const std::vector<Case> cases = {{nullptr, "production"}, {"beta", "dev_beta"}};
    for (const auto &c : cases) {
        // The server data folder is removed before each child run, so the outbox holds only the
        // event that this run writes.
        std::filesystem::remove_all(dataFolder(AppType::Server));
        EXPECT_IN_CHILD([&c](std::string &why) {
            if (c.value)
                setenv("ZYNDRO_SENTRY_ENVIRONMENT", c.value, 1);
            else
                unsetenv("ZYNDRO_SENTRY_ENVIRONMENT");
            sentry::Handler::init(AppType::Server, 100);
            sentry::Handler::instance()->setReportingActive(true);
            sentry::Handler::captureMessage(SentryLevel::Warning, "Title", "Message");
            const auto files = spooledFiles(dataFolder(AppType::Server) / "outbox");
            if (files.size() != 1) return why = "expected one event", false;
            const auto event = readEvent(files[0]);
            if (event->getValue<std::string>("environment") != c.expected) return why = "wrong environment", false;
            // With no channel set on the handler, the event's channel tag is "Unknown".
            if (event->getValue<std::string>("release") != "3.8.5 (build 2)") return why = "wrong release", false;
            if (event->getObject("tags")->getValue<std::string>("distribution_channel") != "Unknown") {
                return why = "no channel tag", false;
            }
            return true;
        });
    }
}

TEST(SentryHandlerStartTest, TestProgramRecordsNoTraces) {
    EXPECT_IN_CHILD([](std::string &why) {
        unsetenv("ZYNDRO_SENTRY_ENVIRONMENT");
        sentry::Handler::init(AppType::Test, 100);
        const auto handler = sentry::Handler::instance();
        handler->setReportingActive(true);
        const sentry::PTraceDescriptor sync{sentry::PTraceName::Sync, sentry::PTraceName::None, "Synchronisation", "", 1.0};
        // For the Test kind, starting a trace returns 0 even with a sample rate of 1.0, so no
        // trace is recorded.
        if (handler->startPTrace(sync, 1) != 0) return why = "trace recorded", false;
        return true;
    });
}

TEST(SentryHandlerStartTest, EmptyEnvironmentTurnsReportingOffForGood) {
    std::filesystem::remove_all(dataFolder(AppType::Server));
    EXPECT_IN_CHILD([](std::string &why) {
        // Setting the variable to an empty value turns reporting off for the whole process. The
        // later setReportingActive(true), the Fatal capture and the breadcrumb create no data
        // folder and start no global client.
        setenv("ZYNDRO_SENTRY_ENVIRONMENT", "", 1);
        sentry::Handler::init(AppType::Server, 100);
        const auto handler = sentry::Handler::instance();
        handler->setReportingActive(true);
        sentry::Handler::captureMessage(SentryLevel::Fatal, "Title", "Message");
        crashreport::addBreadcrumb("log line", "info");
        if (std::filesystem::exists(dataFolder(AppType::Server))) return why = "data folder made", false;
        if (crashreport::globalClient()) return why = "library started", false;
        return true;
    });
}

TEST(SentryHandlerStartTest, BeforeSendSwitchDumpsEventsAndReplacesTheCrashHook) {
    // The dump file and the marker are removed before the child runs, so what is checked
    // afterwards can only come from this run.
    const SyncPath sendFile = sentry::Handler::debugEventFilePath(AppType::Server, false);
    const SyncPath marker = CommonUtility::markerFilePath(AppType::Server, SignalCategory::Crash);
    std::filesystem::remove(sendFile);
    std::filesystem::remove(marker);
    std::filesystem::remove_all(dataFolder(AppType::Server));
    EXPECT_EXIT(
            {
                unsetenv("ZYNDRO_SENTRY_ENVIRONMENT");
                setenv("ZYNDRO_DEBUG_SENTRY_BEFORE_SEND_CB", "", 1); // set, even empty, is on
                sentry::Handler::init(AppType::Server, 100);
                if (!sentry::Handler::isDebugBeforeSendCallbackOn() || sentry::Handler::isDebugCrashCallbackOn()) std::_Exit(1);
                sentry::Handler::instance()->setReportingActive(true);
                sentry::Handler::captureMessage(SentryLevel::Warning, "Title", "Message");
                std::raise(SIGSEGV);
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    std::ifstream dump(sendFile);
    const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    // The dump holds one "key=<name> val=<value>" line per field. The test looks for the title
    // under logger and the lowercase level.
    EXPECT_NE(text.find("key=logger val=Title\n"), std::string::npos);
    EXPECT_NE(text.find("key=level val=warning\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker)); // no crash hook in this mode
    // The crash itself is still reported.
    size_t crashes = 0;
    for (const auto &file : spooledFiles(dataFolder(AppType::Server) / "outbox")) {
        // A written event with an "exception" key counts as a crash report, and exactly one is
        // expected besides the warning.
        if (readEvent(file)->has("exception")) ++crashes;
    }
    EXPECT_EQ(crashes, 1u);
}

TEST(SentryHandlerStartTest, CrashWritesTheMarkerWithItsSignalAndACrashEvent) {
    const SyncPath marker = CommonUtility::markerFilePath(AppType::Server, SignalCategory::Crash);
    const SyncPath crashDump = sentry::Handler::debugEventFilePath(AppType::Server, true);
    std::filesystem::remove(marker);
    std::filesystem::remove(crashDump);
    std::filesystem::remove_all(dataFolder(AppType::Server));
    EXPECT_EXIT(
            {
                unsetenv("ZYNDRO_SENTRY_ENVIRONMENT");
                unsetenv("ZYNDRO_DEBUG_SENTRY_BEFORE_SEND_CB");
                setenv("ZYNDRO_DEBUG_SENTRY_CRASH_CB", "1", 1);
                sentry::Handler::init(AppType::Server, 100);
                sentry::Handler::instance()->setAppUUID("uuid-1");
                sentry::Handler::instance()->setReportingActive(true);
                std::raise(SIGSEGV);
            },
            ::testing::KilledBySignal(SIGSEGV), "Sentry detected a crash in the app Server\\(1\\)");
    std::ifstream in(marker);
    std::string content;
    std::getline(in, content);
    // The marker's first line is the signal number as decimal text.
    EXPECT_EQ(content, std::to_string(SIGSEGV));

    const auto files = spooledFiles(dataFolder(AppType::Server) / "outbox");
    ASSERT_EQ(files.size(), 1u);
    const auto event = readEvent(files[0]);
    EXPECT_EQ(event->getObject("tags")->getValue<std::string>("appUUID"), "uuid-1");
    // The crash event carries the appUUID tag set before the crash, and the dump file for crashes
    // is written as well.
    EXPECT_FALSE(event->has("user")); // no capture has named anybody yet
    EXPECT_TRUE(std::filesystem::exists(crashDump));
}

} // namespace
} // namespace ZYN::test
