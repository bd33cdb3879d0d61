#include "platform/crashreport/crashreport.h"
#include "platform/crashreport/transport.h"
#include "platform/secretset.h"
#include "platform/signals.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace ZYN::crashreport {
namespace {

std::vector<std::filesystem::path> outboxFiles(const Client &client) {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(client.outboxDir())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

Poco::JSON::Object::Ptr readJson(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Poco::JSON::Parser parser;
    return parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
}

Breadcrumb crumb(const std::string &message, const std::string &level) {
    Breadcrumb breadcrumb;
    breadcrumb.message = message;
    breadcrumb.level = level;
    return breadcrumb;
}

class CrashReportTest : public ::testing::Test {
    protected:
        std::shared_ptr<Client> makeClient(Options options = {}) {
            options.dataDir = _dir.path() / "data";
            options.release = "3.8.5 (build 2)";
            auto client = std::make_shared<Client>(options);
            EXPECT_TRUE(client->start());
            client->setEnabled(true);
            return client;
        }

        test::TempDir _dir;
};

TEST_F(CrashReportTest, EventIsSpooledAsCompleteJsonWithoutTemporaryFiles) {
    const auto client = makeClient();
    client->setUser({"jane@example.org", "Jane", "42", "{{auto}}", "Authenticated"});
    client->setTag("appUUID", "abc");
    client->addBreadcrumb(crumb("first step", "info"));
    const std::string id = client->captureMessage(Level::Warning, "CommonUtility::fileSystemName", "statfs failed");
    ASSERT_FALSE(id.empty());

    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].filename().string().front(), '.');
    const auto event = readJson(files[0]);
    EXPECT_EQ(event->getValue<std::string>("event_id"), id);
    EXPECT_EQ(event->getValue<std::string>("level"), "warning");
    EXPECT_EQ(event->getValue<std::string>("logger"), "CommonUtility::fileSystemName");
    EXPECT_EQ(event->getObject("message")->getValue<std::string>("formatted"), "statfs failed");
    EXPECT_EQ(event->getValue<std::string>("release"), "3.8.5 (build 2)");
    EXPECT_EQ(event->getObject("user")->getValue<std::string>("email"), "jane@example.org");
    EXPECT_EQ(event->getObject("user")->getValue<std::string>("ip_address"), "{{auto}}");
    EXPECT_EQ(event->getObject("tags")->getValue<std::string>("appUUID"), "abc");
    const auto crumbs = event->getObject("breadcrumbs")->getArray("values");
    ASSERT_EQ(crumbs->size(), 1u);
    EXPECT_EQ(crumbs->getObject(0)->getValue<std::string>("message"), "first step");

    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(CrashReportTest, NothingIsKeptOrWrittenWhileDisabled) {
    const auto client = makeClient();
    client->addBreadcrumb(crumb("kept", "info"));
    client->setEnabled(false);
    client->addBreadcrumb(crumb("dropped", "info"));
    EXPECT_TRUE(client->captureMessage(Level::Error, "title", "message").empty());
    EXPECT_TRUE(client->breadcrumbs().empty()); // disabling forgets the trail too
    EXPECT_TRUE(outboxFiles(*client).empty());
    client->writeCrashEvent(SIGSEGV);
    EXPECT_TRUE(outboxFiles(*client).empty());
    auto transaction = client->startTransaction("Synchronisation", "init");
    transaction->finish();
    EXPECT_TRUE(outboxFiles(*client).empty());
}

TEST_F(CrashReportTest, NotStartedClientWritesNothing) {
    Options options;
    options.dataDir = _dir.path() / "never";
    Client client(options);
    client.setEnabled(true);
    EXPECT_TRUE(client.captureMessage(Level::Error, "title", "message").empty());
    EXPECT_FALSE(std::filesystem::exists(options.dataDir));
}

TEST_F(CrashReportTest, BreadcrumbRingKeepsTheMostRecent) {
    struct Case {
            size_t max;
            int added;
            std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
            {3, 5, {"2", "3", "4"}},
            {3, 2, {"0", "1"}},
            {1, 4, {"3"}},
            {0, 3, {}},
    };
    for (const auto &c : cases) {
        Options options;
        options.maxBreadcrumbs = c.max;
        const auto client = makeClient(options);
        for (int i = 0; i < c.added; ++i) client->addBreadcrumb(crumb(std::to_string(i), "debug"));
        std::vector<std::string> messages;
        for (const auto &crumb : client->breadcrumbs()) messages.push_back(crumb.message);
        EXPECT_EQ(messages, c.expected) << "max " << c.max;
    }
}

TEST_F(CrashReportTest, GlobalBreadcrumbReachesTheGlobalClientOnlyWhenEnabled) {
    const auto client = makeClient();
    const auto messages = [&client] {
        std::vector<std::string> result;
        for (const auto &crumb : client->breadcrumbs()) result.push_back(crumb.message + "/" + crumb.level);
        return result;
    };
    setGlobalClient(client);
    addBreadcrumb("log line", "warning");
    EXPECT_EQ(messages(), (std::vector<std::string>{"log line/warning"}));
    client->setEnabled(false);
    addBreadcrumb("while off", "info");
    EXPECT_TRUE(messages().empty()); // switching off also forgets the trail
    client->setEnabled(true);
    addBreadcrumb("back on", "info");
    setGlobalClient(nullptr);
    addBreadcrumb("no client", "info");
    EXPECT_EQ(messages(), (std::vector<std::string>{"back on/info"}));
}

TEST_F(CrashReportTest, OutboxIsBoundedAndKeepsTheNewest) {
    Options options;
    options.maxOutboxFiles = 3;
    const auto client = makeClient(options);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(client->captureMessage(Level::Info, "t", std::to_string(i)));
    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> kept;
    for (const auto &file : files) kept.push_back(readJson(file)->getObject("message")->getValue<std::string>("formatted"));
    EXPECT_EQ(kept, (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(CrashReportTest, ScrubRemovesSecrets) {
    struct Case {
            std::string input;
            std::string expected;
    };
    const std::vector<Case> cases = {
            {"Authorization: Bearer eyJhbGciOi.abc-def_ghi", "Authorization: [redacted]"}, // the header value goes whole
            {"header Bearer abc123== sent", "header Bearer [redacted] sent"},
            {R"({"access_token":"s3cr3t","expires_in":3600})", R"({"access_token":"[redacted]","expires_in":3600})"},
            {"refresh_token=abc&grant_type=refresh_token", "refresh_token=[redacted]&grant_type=refresh_token"},
            {"proxy password: hunter2", "proxy password: [redacted]"},
            {"GET https://user:pa55@proxy.example/x", "GET https://user:[redacted]@proxy.example/x"},
            {"Sync 3 stopped: path='/home/a/b'", "Sync 3 stopped: path='/home/a/b'"},
            {"Token refreshed for drive 12", "Token refreshed for drive 12"},
    };
    for (const auto &c : cases) EXPECT_EQ(scrub(c.input), c.expected) << c.input;
}

TEST_F(CrashReportTest, SecretsNeverReachTheSpooledFile) {
    const auto client = makeClient();
    client->addBreadcrumb(crumb("request with Bearer abcdef0123", "debug"));
    client->captureMessage(Level::Error, "AbstractNetworkJob", R"(reply {"refresh_token":"r3fr3sh"})");
    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("r3fr3sh"), std::string::npos);
    EXPECT_EQ(text.find("abcdef0123"), std::string::npos);
    EXPECT_NE(text.find("[redacted]"), std::string::npos);
}

// Values the wording-based scrub cannot see: a bare token and a password among plain words.
constexpr const char *bareToken = "Zk41hQ0pL7wN2vXc9RtY";
constexpr const char *password = "correct-horse-42";

TEST_F(CrashReportTest, RegisteredSecretsAreMaskedInEveryPartOfAnEvent) {
    const auto client = makeClient();
    // Trail and tags recorded before the values are known are masked all the same.
    client->addBreadcrumb(crumb(std::string("GET /profile with ") + bareToken, "debug"));
    client->setTag("session", bareToken);
    platform::SecretSet::instance().add(bareToken);
    platform::SecretSet::instance().add(password);
    client->setUser({"jane@example.org", password, "42", "{{auto}}", "Authenticated"});
    client->setTag(bareToken, "as a key");

    Poco::JSON::Object::Ptr event = new Poco::JSON::Object;
    event->set("level", "error");
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
    message->set("formatted", std::string("could not sign in with ") + password);
    event->set("message", message);
    Poco::JSON::Object::Ptr exception = new Poco::JSON::Object;
    exception->set("type", "Poco::Net::HTTPException");
    exception->set("value", std::string("refused ") + bareToken);
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    values->add(exception);
    Poco::JSON::Object::Ptr exceptions = new Poco::JSON::Object;
    exceptions->set("values", values);
    event->set("exception", exceptions);
    Poco::JSON::Object::Ptr extra = new Poco::JSON::Object;
    extra->set("reply", std::string("{\"t\":\"") + bareToken + "\"}");
    event->set("extra", extra);
    ASSERT_FALSE(client->captureEvent(event).empty());

    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = test::readFile(files[0]);
    EXPECT_EQ(text.find(bareToken), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    const auto spooled = readJson(files[0]);
    EXPECT_EQ(spooled->getObject("tags")->getValue<std::string>("session"), "[redacted]");
    EXPECT_EQ(spooled->getObject("user")->getValue<std::string>("name"), "[redacted]");
    EXPECT_EQ(spooled->getObject("message")->getValue<std::string>("formatted"), "could not sign in with [redacted]");
    EXPECT_EQ(spooled->getObject("breadcrumbs")->getArray("values")->getObject(0)->getValue<std::string>("message"),
              "GET /profile with [redacted]");
}

// The crash event is prepared before the crash; one prepared before a secret was known must not be written.
TEST_F(CrashReportTest, CrashEventNeverHoldsASecretLearntAfterItWasPrepared) {
    const std::string first = "learnt-first-4711";
    const auto stale = makeClient();
    stale->setTag("session", first);
    platform::SecretSet::instance().add(first);
    stale->writeCrashEvent(SIGSEGV);
    auto files = outboxFiles(*stale);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::readFile(files[0]).find(first), std::string::npos);
    EXPECT_FALSE(readJson(files[0])->has("tags")); // the fixed fallback

    // Any later breadcrumb brings the prepared event up to date: tags stay, masked.
    Options options;
    options.dataDir = _dir.path() / "second";
    const auto current = std::make_shared<Client>(options);
    ASSERT_TRUE(current->start());
    current->setEnabled(true);
    const std::string later = "learnt-later-5150";
    current->setTag("session", later);
    platform::SecretSet::instance().add(later);
    current->addBreadcrumb(crumb("step", "info"));
    current->writeCrashEvent(SIGSEGV);
    files = outboxFiles(*current);
    ASSERT_EQ(files.size(), 1u);
    const auto tags = readJson(files[0])->getObject("tags");
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->getValue<std::string>("session"), "[redacted]");
}

TEST_F(CrashReportTest, BeforeSendHookSeesAndMayDropEvents) {
    Options options;
    int seen = 0;
    options.beforeSend = [&seen](Poco::JSON::Object::Ptr event) -> Poco::JSON::Object::Ptr {
        ++seen;
        return event->getValue<std::string>("logger") == "drop" ? nullptr : event;
    };
    const auto client = makeClient(options);
    EXPECT_FALSE(client->captureMessage(Level::Info, "keep", "m").empty());
    EXPECT_TRUE(client->captureMessage(Level::Info, "drop", "m").empty());
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(outboxFiles(*client).size(), 1u);
}

Poco::JSON::Object::Ptr onlyTransaction(const Client &client) {
    const auto files = outboxFiles(client);
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return nullptr;
    const auto event = readJson(files[0]);
    EXPECT_EQ(event->getValue<std::string>("type"), "transaction");
    return event;
}

TEST_F(CrashReportTest, FinishingAParentFinishesItsChildrenDeepestFirst) {
    Options options;
    options.tracesSampleRate = 1.0;
    const auto client = makeClient(options);
    auto transaction = client->startTransaction("Synchronisation", "Synchronisation initialization");
    auto child = transaction->startChild("UpdateDetection1", "Compute FS operations");
    auto grandChild = child->startChild("UpdateUnsyncedList", "Update unsynced list.");
    auto done = transaction->startChild("Propagation1", "Operation Sorter");
    done->setStatus(SpanStatus::Ok);
    done->finish();

    transaction->setStatus(SpanStatus::Aborted);
    transaction->finish();
    EXPECT_TRUE(child->isFinished());
    EXPECT_TRUE(grandChild->isFinished());
    EXPECT_EQ(grandChild->status(), SpanStatus::Aborted);

    const auto event = onlyTransaction(*client);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getValue<std::string>("transaction"), "Synchronisation");
    EXPECT_EQ(event->getObject("contexts")->getObject("trace")->getValue<std::string>("status"), "aborted");
    const auto spans = event->getArray("spans");
    std::vector<std::pair<std::string, std::string>> seen;
    for (unsigned int i = 0; i < spans->size(); ++i) {
        seen.emplace_back(spans->getObject(i)->getValue<std::string>("op"), spans->getObject(i)->getValue<std::string>("status"));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
            {"Propagation1", "ok"}, {"UpdateUnsyncedList", "aborted"}, {"UpdateDetection1", "aborted"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(spans->getObject(1)->getValue<std::string>("parent_span_id"), child->spanId());

    transaction->finish(); // a second finish sends nothing more
    EXPECT_EQ(outboxFiles(*client).size(), 1u);
}

TEST_F(CrashReportTest, SpansBeyondTheMaximumAreNotRecorded) {
    Options options;
    options.tracesSampleRate = 1.0;
    options.maxSpans = 2;
    const auto client = makeClient(options);
    auto transaction = client->startTransaction("t", "op");
    for (int i = 0; i < 4; ++i) transaction->startChild("child" + std::to_string(i), "")->finish();
    transaction->finish();
    const auto event = onlyTransaction(*client);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getArray("spans")->size(), 2u);
}

TEST_F(CrashReportTest, UnsampledTransactionRecordsNothing) {
    Options options;
    options.tracesSampleRate = 0.0;
    const auto client = makeClient(options);
    auto transaction = client->startTransaction("t", "op");
    auto child = transaction->startChild("c", "d");
    EXPECT_FALSE(transaction->isSampled());
    EXPECT_FALSE(child->isSampled());
    transaction->finish();
    EXPECT_TRUE(child->isFinished());
    EXPECT_TRUE(outboxFiles(*client).empty());
}

std::atomic<int> hookSignal{0};

TEST_F(CrashReportTest, CrashEventCarriesSignalUserAndTags) {
    Options options;
    options.crashDebugDumpPath = _dir.path() / "crash.event";
    options.onCrash = [](int signal) { hookSignal = signal; };
    const auto client = makeClient(options);
    client->setUser({"Anonymous", "Anonymous", "Anonymous", "0.0.0.0", "Anonymous"});
    client->setTag("distribution_channel", "Beta");

    client->writeCrashEvent(SIGSEGV);
    client->writeCrashEvent(SIGABRT); // one crash per process
    EXPECT_EQ(hookSignal.load(), SIGSEGV);
    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 1u);
    const auto event = readJson(files[0]);
    EXPECT_EQ(event->getValue<std::string>("level"), "fatal");
    const auto exception = event->getObject("exception")->getArray("values")->getObject(0);
    EXPECT_EQ(exception->getValue<std::string>("value"), std::to_string(SIGSEGV));
    EXPECT_GT(event->getValue<Poco::Int64>("timestamp"), 0);
    EXPECT_EQ(event->getObject("user")->getValue<std::string>("ip_address"), "0.0.0.0");
    EXPECT_EQ(event->getObject("tags")->getValue<std::string>("distribution_channel"), "Beta");

    std::ifstream dump(options.crashDebugDumpPath);
    const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("key=level val=fatal\n"), std::string::npos);
    EXPECT_NE(text.find("  key=value val=" + std::to_string(SIGSEGV) + "\n"), std::string::npos);
}

TEST_F(CrashReportTest, RealCrashLeavesACrashEventBehind) {
    const auto client = makeClient();
    client->setTag("appUUID", "crash-test");
    setGlobalClient(client);
    EXPECT_EXIT(
            {
                static constexpr int crashSignals[] = {SIGSEGV};
                platform::installFatalSignalHandlers(crashSignals, 1, [](int signal) { writeCrashEvent(signal); });
                std::raise(SIGSEGV);
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    setGlobalClient(nullptr);

    const auto files = outboxFiles(*client);
    ASSERT_EQ(files.size(), 1u);
    const auto event = readJson(files[0]);
    EXPECT_EQ(event->getObject("tags")->getValue<std::string>("appUUID"), "crash-test");
    EXPECT_EQ(event->getObject("exception")->getArray("values")->getObject(0)->getValue<std::string>("value"),
              std::to_string(SIGSEGV));
}

TEST_F(CrashReportTest, DumpWritesEveryValueKind) {
    Poco::JSON::Object event;
    event.set("flag", true);
    event.set("count", 7);
    event.set("ratio", 0.5);
    event.set("name", "x y");
    event.set("nothing", Poco::Dynamic::Var());
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    list->add("a");
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object;
    inner->set("k", 1);
    list->add(inner);
    event.set("list", list);
    const std::string expected = "key=count val=7\n"
                                 "key=flag val=true\n"
                                 "key=list val=LIST\n"
                                 " val=a\n"
                                 " val=OBJECT\n"
                                 "  key=k val=1\n"
                                 "key=name val=x y\n"
                                 "key=nothing val=NULL\n"
                                 "key=ratio val=0.5\n";
    EXPECT_EQ(dumpEvent(event), expected);
}

TEST(CrashReportTransportTest, EndpointMustBeHttpsUnlessLoopback) {
    struct Case {
            std::string endpoint;
            bool acceptable;
    };
    const std::vector<Case> cases = {
            {"https://crash.example.com/api/2/store", true},
            {"http://127.0.0.1:8080/store", true},
            {"http://localhost/store", true},
            {"http://crash.example.com/store", false},
            {"ftp://127.0.0.1/store", false},
            {"not a url", false},
            {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isAcceptableEndpoint(c.endpoint), c.acceptable) << c.endpoint;
}

TEST(CrashReportTransportTest, DsnPublicKeyIsItsUserPart) {
    EXPECT_EQ(dsnPublicKey("https://0a1b2c@crash.example.com/2"), "0a1b2c");
    EXPECT_EQ(dsnPublicKey("https://crash.example.com/2"), "");
}

TEST(CrashReportFileTest, AtomicWriteReplacesWholeFile) {
    test::TempDir dir;
    const auto path = dir.path() / "event.json";
    ASSERT_TRUE(writeFileAtomically(path, "first version, longer"));
    ASSERT_TRUE(writeFileAtomically(path, "second"));
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "second");
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 1u); // no temporary file left behind
    EXPECT_FALSE(writeFileAtomically(dir.path() / "missing" / "event.json", "x"));
}

} // namespace
} // namespace ZYN::crashreport
