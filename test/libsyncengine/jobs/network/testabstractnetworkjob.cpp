#include "testjob.h"

#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/network/proxy.h"
#include "libsyncengine/jobs/network/login/refreshtokenjob.h"
#include "libsyncengine/jobs/network/logredaction.h"
#include "libsyncengine/jobs/network/systemproxy.h"
#include "libsyncengine/jobs/network/zyndro_api/cuttingrelay.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/support/connectproxy.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/tlstestserver.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <thread>

namespace ZYN::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NetworkJobTest : public ::testing::Test {
    protected:
        void SetUp() override {
            AbstractNetworkJob::timeoutHelper().clear();
            _account = _emulator.setupAccount();
            _emulator.clearRequests();
        }
        std::string profileUrl() const { return _emulator.baseUrl() + "2/profile"; }

        Emulator _emulator;
        EmulatorAccount _account;
};

} // namespace

TEST_F(NetworkJobTest, AuthenticatedGetReadsTheJsonReply) {
    TestRequestJob job(profileUrl(), _account.accessToken);
    const ExitInfo result = job.runSynchronously();
    ASSERT_EQ(result.code(), ExitCode::Ok) << toString(result);
    ASSERT_TRUE(job.jsonRes());
    EXPECT_EQ(job.jsonRes()->getObject("data")->getValue<std::string>("email"), "user@example.test");
    EXPECT_FALSE(job.hasErrorApi());
    EXPECT_EQ(job.requestId().size(), 36u);
}

// What each reply status of the transport gives, and how often the request reaches the service.
TEST_F(NetworkJobTest, FaultsGiveTheirResultWithinTheTrials) {
    struct Case {
            std::string fault;
            ExitCode code;
            ExitCause cause;
            int requests;
    };
    const std::vector<Case> cases{
            {R"({"route":"profile","kind":"status","status":500,"code":"internal_error","times":1})", ExitCode::BackError,
             ExitCause::Http5xx, 1},
            {R"({"route":"profile","kind":"status","status":503,"code":"unavailable"})", ExitCode::BackError, ExitCause::Http5xx,
             1},
            {R"({"route":"profile","kind":"drop","times":1})", ExitCode::Ok, ExitCause::Unknown, 2},
            {R"({"route":"profile","kind":"drop"})", ExitCode::NetworkError, ExitCause::Unknown, 2},
            {R"({"route":"profile","kind":"status","status":426,"code":"upgrade_required"})", ExitCode::UpdateRequired,
             ExitCause::Unknown, 1},
            {R"({"route":"profile","kind":"status","status":422,"code":"validation_failed"})", ExitCode::BackError,
             ExitCause::HttpErr, 1},
            {R"({"route":"profile","kind":"status","status":509,"code":"bandwidth"})", ExitCode::BackError, ExitCause::HttpErr,
             2},
            {R"({"route":"profile","kind":"rate_limit","retry_after":3600})", ExitCode::RateLimited, ExitCause::Unknown, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        (void)_emulator.admin("DELETE", "/admin/faults");
        _emulator.clearRequests();
        _emulator.addFault(c.fault);
        TestRequestJob job(profileUrl(), _account.accessToken);
        const ExitInfo result = job.runSynchronously();
        EXPECT_EQ(result.code(), c.code) << toString(result);
        if (c.code != ExitCode::Ok) {
            EXPECT_EQ(result.cause(), c.cause) << toString(result);
        }
        EXPECT_EQ(_emulator.requestCount("profile"), c.requests);
    }
}

TEST_F(NetworkJobTest, RateLimitedRequestWaitsForRetryAfterThenSucceeds) {
    _emulator.addFault(R"({"route":"profile","kind":"rate_limit","retry_after":2,"times":1})");
    TestRequestJob job(profileUrl(), _account.accessToken);
    const auto start = Clock::now();
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::Ok) << toString(result);
    EXPECT_GE(Clock::now() - start, 2s) << "the second trial honours Retry-After";
    EXPECT_EQ(_emulator.requestCount("profile"), 2);
}

TEST_F(NetworkJobTest, AbortClosesASlowReplyAtOnce) {
    _emulator.addFault(R"({"route":"profile","kind":"latency","latency_ms":20000})");
    auto job = std::make_shared<TestRequestJob>(profileUrl(), _account.accessToken);
    auto run = std::async(std::launch::async, [job] { return job->runSynchronously(); });
    std::this_thread::sleep_for(500ms); // the request is out, the reply is awaited
    const auto abortedAt = Clock::now();
    job->abort();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - abortedAt, 1s);
    const ExitInfo result = run.get();
    EXPECT_EQ(result.code(), ExitCode::OperationCanceled) << toString(result);
    EXPECT_EQ(job->exitInfo().code(), ExitCode::OperationCanceled);
}

TEST_F(NetworkJobTest, AbortDuringThePauseBetweenTrialsEndsTheRun) {
    _emulator.addFault(R"({"route":"profile","kind":"rate_limit","retry_after":30})");
    auto job = std::make_shared<TestRequestJob>(profileUrl(), _account.accessToken);
    auto run = std::async(std::launch::async, [job] { return job->runSynchronously(); });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && _emulator.requestCount("profile") == 0; ++i) std::this_thread::sleep_for(10ms);
        return _emulator.requestCount("profile") == 1;
    }());
    job->abort();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get().code(), ExitCode::OperationCanceled);
    EXPECT_EQ(_emulator.requestCount("profile"), 1);
}

// Requests to one host share a connection: the next job takes the one the last left open. An abort that comes after
// a job ended does not reach the connection it gave back, and a connection the server has closed is not used again.
TEST_F(NetworkJobTest, RequestsShareAConnectionUntilTheServerClosesIt) {
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Cut, 0, 0);
    const auto makeJob = [&] {
        auto job = std::make_shared<TestRequestJob>(relay.baseUrl() + "2/profile", _account.accessToken);
        job->setTrials(1); // a request sent on a dead connection would fail the job
        return job;
    };
    const auto first = makeJob();
    ASSERT_EQ(first->runSynchronously().code(), ExitCode::Ok);
    ASSERT_EQ(makeJob()->runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(relay.connectionCount(), 1) << "the second job went over the first one's connection";

    first->abort();
    ASSERT_EQ(makeJob()->runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(relay.connectionCount(), 1) << "a late abort left the kept connection alone";

    relay.closeConnections();
    const ExitInfo afterClose = makeJob()->runSynchronously();
    EXPECT_EQ(afterClose.code(), ExitCode::Ok) << toString(afterClose);
    EXPECT_EQ(relay.connectionCount(), 2);
    EXPECT_EQ(_emulator.requestCount("profile"), 4);
}

TEST_F(NetworkJobTest, ABodyOrALoginRequestIsNeverRedirectedToAnotherOrigin) {
    TlsTestServer listener(testCaDir()); // same machine, another port: another origin
    const std::string elsewhere = "https://127.0.0.1:" + std::to_string(listener.port()) + "/record";
    const std::string sameOrigin = _emulator.baseUrl() + "login/token";
    struct Case {
            const char *name;
            std::string route;
            std::string location;
            bool login;
            std::string body;
            ExitCause cause; // Unknown: followed
    };
    const std::vector<Case> cases{
            {"token request to another port", "token", elsewhere, true, "", ExitCause::RedirectionError},
            {"token request within its origin", "token", sameOrigin, true, "", ExitCause::Unknown},
            {"request with a body to another port", "profile", elsewhere, false, "{\"a\":1}", ExitCause::RedirectionError},
            {"request without a body to another port", "profile", elsewhere, false, "", ExitCause::Unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)_emulator.admin("DELETE", "/admin/faults");
        _emulator.addFault(R"({"route":")" + c.route + R"(","kind":"redirect","times":1,"location":")" + c.location + R"("})");
        const std::size_t before = listener.requests().size();
        ExitInfo result;
        if (c.login) {
            RefreshTokenJob job(ApiToken(_account.rawToken));
            result = job.runSynchronously();
            if (!result) EXPECT_NE(job.backError().description.find("another host"), std::string::npos);
        } else {
            TestRequestJob job(profileUrl(), _account.accessToken); // the emulator routes only GET here
            if (!c.body.empty()) job.setBody(c.body);
            result = job.runSynchronously();
        }
        if (c.cause == ExitCause::RedirectionError) {
            EXPECT_EQ(result.cause(), ExitCause::RedirectionError) << toString(result);
            EXPECT_EQ(listener.requests().size(), before) << "the listener on the other port received a request";
        } else {
            EXPECT_EQ(result.code(), ExitCode::Ok) << toString(result);
        }
    }
}

TEST_F(NetworkJobTest, JobsRunThroughTheSyncJobManager) {
    const auto manager = SyncJobManager::instance();
    ASSERT_TRUE(manager);
    std::vector<std::shared_ptr<TestRequestJob>> jobs;
    std::atomic<int> ended{0};
    for (int i = 0; i < 12; ++i) {
        jobs.push_back(std::make_shared<TestRequestJob>(profileUrl(), _account.accessToken));
        jobs.back()->setAdditionalCallback([&](int64_t) { ++ended; });
        manager->queueAsyncJob(jobs.back());
    }
    for (int i = 0; i < 3000 && ended < 12; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, 12);
    for (const auto &job : jobs) EXPECT_EQ(job->exitInfo().code(), ExitCode::Ok) << toString(job->exitInfo());
    manager->stop();
    SyncJobManager::clear();
}

TEST(NetworkJobTlsTest, CertificateOfAnUnknownCaIsRefused) {
    (void)testCaDir();
    TempDir otherCa;
    makeCa(otherCa.path() / "tls");
    TlsTestServer stranger(otherCa.path() / "tls");
    TestRequestJob job("https://127.0.0.1:" + std::to_string(stranger.port()) + "/record");
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
    EXPECT_TRUE(stranger.requests().empty());

    TlsTestServer trusted(testCaDir());
    TestRequestJob trustedJob("https://127.0.0.1:" + std::to_string(trusted.port()) + "/record");
    EXPECT_EQ(trustedJob.runSynchronously().code(), ExitCode::Ok);
}

TEST(NetworkJobTlsTest, CertificateForAnotherHostNameIsRefused) {
    // The certificate names 127.0.0.1, ::1 and localhost; 127.0.0.2 reaches the same machine.
    TlsTestServer server(testCaDir(), "127.0.0.2");
    TestRequestJob job("https://127.0.0.2:" + std::to_string(server.port()) + "/record");
    job.setTrials(1);
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
    EXPECT_TRUE(server.requests().empty());
}

TEST(NetworkJobTlsTest, OnlyAeadSuitesWithForwardSecrecyAreAccepted) {
    struct Case {
            const char *serverCiphers;
            bool accepted;
    };
    const std::vector<Case> cases{
            {"ECDHE-ECDSA-AES128-SHA", false},    // CBC with a SHA-1 MAC
            {"ECDHE-ECDSA-AES256-SHA384", false}, // CBC
            {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
            {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serverCiphers);
        TlsTestServer server(testCaDir(), "127.0.0.1", c.serverCiphers);
        TestRequestJob job("https://127.0.0.1:" + std::to_string(server.port()) + "/record");
        job.setTrials(1);
        const ExitInfo result = job.runSynchronously();
        EXPECT_EQ(result.code(), c.accepted ? ExitCode::Ok : ExitCode::NetworkError) << toString(result);
        EXPECT_EQ(server.requests().size(), c.accepted ? 1u : 0u);
    }
}

TEST(NetworkJobTlsTest, ClientOffersOnlyAeadSuitesWithForwardSecrecy) {
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(AbstractNetworkJob::clientContext()->sslContext());
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
        SCOPED_TRACE(SSL_CIPHER_get_name(cipher));
        EXPECT_TRUE(SSL_CIPHER_is_aead(cipher));
        const int kx = SSL_CIPHER_get_kx_nid(cipher);
        EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_any) << "TLS 1.3 (any) or ECDHE";
    }
}

TEST(NetworkJobRedirectTest, BearerTokenNeverFollowsARedirectToAnotherHost) {
    TlsTestServer first(testCaDir());
    TlsTestServer second(testCaDir());
    // "localhost" is another host than "127.0.0.1", though the same machine.
    const std::string target = "https://localhost:" + std::to_string(second.port()) + "/chain/1";
    TestRequestJob job("https://127.0.0.1:" + std::to_string(first.port()) + "/to?url=" + target, "secret-token");
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::Ok) << toString(result);
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].headers["authorization"], "Bearer secret-token");
    ASSERT_EQ(second.requests().size(), 2u) << "both hops on the other host";
    for (auto request : second.requests()) {
        EXPECT_FALSE(request.headers.contains("authorization"));
        EXPECT_EQ(request.headers["x-request-id"], job.requestId());
    }
}

TEST(NetworkJobRedirectTest, FiveHopsAreFollowedSixFail) {
    TlsTestServer server(testCaDir());
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    TestRequestJob five(base + "/chain/5", "token");
    EXPECT_EQ(five.runSynchronously().code(), ExitCode::Ok);
    for (const auto &request : server.requests()) EXPECT_EQ(request.headers.at("authorization"), "Bearer token");

    TestRequestJob six(base + "/chain/6", "token");
    const ExitInfo result = six.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::DataError);
    EXPECT_EQ(result.cause(), ExitCause::RedirectionError);
}

TEST(NetworkJobRedirectTest, RedirectToPlainHttpIsRefused) {
    TlsTestServer server(testCaDir());
    TestRequestJob job("https://127.0.0.1:" + std::to_string(server.port()) +
                               "/to?url=http://127.0.0.1:" + std::to_string(server.port()) + "/record",
                       "token");
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.cause(), ExitCause::RedirectionError) << toString(result);
    EXPECT_EQ(server.requests().size(), 2u) << "one request and its two trials, none over http";
}

TEST(NetworkJobHeadersTest, GetWithoutBodySendsItsHeadersAndInflatesGzip) {
    TlsTestServer server(testCaDir());
    TestRequestJob job("https://127.0.0.1:" + std::to_string(server.port()) + "/gzip", "token");
    EXPECT_EQ(job.runSynchronously().code(), ExitCode::Ok);
    ASSERT_TRUE(job.jsonRes());
    EXPECT_EQ(job.jsonRes()->getObject("data")->getValue<std::string>("name"), "inflated");
    ASSERT_EQ(server.requests().size(), 1u);
    auto headers = server.requests()[0].headers;
    EXPECT_TRUE(headers["user-agent"].starts_with("Zyndro / "));
    EXPECT_TRUE(headers.contains("accept"));
    EXPECT_EQ(headers["accept"], "");
    EXPECT_FALSE(headers.contains("content-type"));
    EXPECT_FALSE(headers.contains("content-length"));
    EXPECT_EQ(server.requests()[0].uri, "/gzip");
}

TEST(NetworkJobProxyTest, Socks5FailsClearlyWithoutSending) {
    TlsTestServer server(testCaDir());
    const auto proxy = Proxy::instance(ProxyConfig(ProxyType::None, "", 0, false, "", ""));
    ASSERT_TRUE(proxy);
    proxy->setProxyConfig(ProxyConfig(ProxyType::Socks5, "127.0.0.1", 1080, false, "", ""));
    TestRequestJob job("https://127.0.0.1:" + std::to_string(server.port()) + "/record");
    const ExitInfo result = job.runSynchronously();
    proxy->setProxyConfig(ProxyConfig(ProxyType::None, "", 0, false, "", ""));
    EXPECT_EQ(result.code(), ExitCode::NetworkError);
    EXPECT_TRUE(server.requests().empty());
}

TEST(SystemProxyTest, NoProxyExemptsHostsAndDomains) {
    struct Case {
            std::string host;
            std::string noProxy;
            bool exempt;
    };
    const std::vector<Case> cases{{"api.example.com", "*", true},
                                  {"api.example.com", "example.com", true},
                                  {"api.example.com", ".example.com", true},
                                  {"api.example.com", "other.org, example.com:443", true},
                                  {"myexample.com", "example.com", false},
                                  {"example.com", "api.example.com", false},
                                  {"API.Example.com", "example.COM", true},
                                  {"api.example.com", "", false}};
    for (const auto &c : cases) EXPECT_EQ(SystemProxy::isExempt(c.host, c.noProxy), c.exempt) << c.host << " / " << c.noProxy;
}

TEST(SystemProxyTest, ProxyComesFromTheEnvironment) {
    setenv("https_proxy", "http://user:p%40ss@proxy.local:3128", 1);
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    SystemProxy proxy;
    EXPECT_TRUE(SystemProxy::forHost("api.example.com", proxy));
    EXPECT_EQ(proxy.host, "proxy.local");
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_EQ(proxy.user, "user");
    EXPECT_EQ(proxy.password, "p@ss");
    EXPECT_FALSE(SystemProxy::forHost("127.0.0.1", proxy));
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    EXPECT_FALSE(SystemProxy::forHost("api.example.com", proxy));
}

TEST(LogRedactionTest, SecretsAreMaskedAndLongBodiesCut) {
    const std::string token =
            R"({"access_token":"abc.def","user_id":7,"refresh_token" : "r1","error":{"code":"not_authorized"}})";
    const std::string masked = LogRedaction::body(token);
    EXPECT_EQ(masked.find("abc.def"), std::string::npos);
    EXPECT_EQ(masked.find("r1"), std::string::npos);
    EXPECT_NE(masked.find("not_authorized"), std::string::npos) << "error codes stay readable";
    EXPECT_NE(masked.find("\"user_id\":7"), std::string::npos);

    const std::string form = "grant_type=authorization_code&code=c0de&code_verifier=v3r&client_id=ID";
    EXPECT_EQ(LogRedaction::body(form), "grant_type=authorization_code&code=***&code_verifier=***&client_id=ID");

    const std::string longBody(5000, 'x');
    EXPECT_LT(LogRedaction::body(longBody).size(), 600u);
}

} // namespace ZYN::test

namespace ZYN::test {

TEST(NetworkJobProxyTest, HttpProxyPasswordIsReadFromTheCredentialStoreForEachSession) {
    TlsTestServer server(testCaDir());
    ConnectProxy connectProxy;
    const auto keyChain = KeyChainManager::instance(true);
    ASSERT_TRUE(keyChain->writeToken("proxy-password-key", "s3cret"));
    const auto proxy = Proxy::instance(ProxyConfig(ProxyType::None, "", 0, false, "", ""));
    ASSERT_TRUE(proxy);
    // The settings hold the key of the password, never the password.
    proxy->setProxyConfig(
            ProxyConfig(ProxyType::HTTP, "127.0.0.1", connectProxy.port(), true, "proxyuser", "proxy-password-key"));
    TestRequestJob first("https://127.0.0.1:" + std::to_string(server.port()) + "/record");
    const ExitInfo firstResult = first.runSynchronously();
    ASSERT_TRUE(keyChain->writeToken("proxy-password-key", "changed"));
    TestRequestJob second("https://127.0.0.1:" + std::to_string(server.port()) + "/record");
    const ExitInfo secondResult = second.runSynchronously();
    proxy->setProxyConfig(ProxyConfig(ProxyType::None, "", 0, false, "", ""));
    (void)keyChain->deleteToken("proxy-password-key");

    EXPECT_EQ(firstResult.code(), ExitCode::Ok) << toString(firstResult);
    EXPECT_EQ(secondResult.code(), ExitCode::Ok) << toString(secondResult);
    const auto connects = connectProxy.connects();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].target, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(connects[0].headers.at("proxy-authorization"), "Basic cHJveHl1c2VyOnMzY3JldA=="); // proxyuser:s3cret
    EXPECT_EQ(connects[1].headers.at("proxy-authorization"), "Basic cHJveHl1c2VyOmNoYW5nZWQ="); // proxyuser:changed
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[0].headers.contains("proxy-authorization")) << "the credentials stay with the proxy";
}

} // namespace ZYN::test

namespace ZYN::test {

TEST(TimeoutHelperTest, SlowFailuresCountAgainstAFixedThreshold) {
    AbstractNetworkJob::TimeoutHelper helper;
    helper.add(13.9); // rounds to 14: not slow
    EXPECT_EQ(helper.count(), 0);
    helper.add(40.0);
    helper.add(15.2); // rounds to 16: slow, even after a much slower one
    EXPECT_EQ(helper.count(), 2);
    for (int i = 0; i < 8; ++i) helper.add(16.0);
    EXPECT_EQ(helper.count(), AbstractNetworkJob::TimeoutHelper::timeoutCount);
}

} // namespace ZYN::test
