/*
 * Tests sign-in and token refresh against the emulator: the PKCE challenge and request, the
 * authorization-code and application-password grants, and how refresh handles a refused grant, an
 * unreachable or failing service, a reply cut short and a token already replaced. LoginTest sets
 * up an emulator account, takes the keychain instance and clears the emulator's recorded requests,
 * so request counts start at zero; each test stores its token under its own key and deletes it at
 * the end. CutShortTokenEndpoint is a separate TLS server that Login is pointed at through
 * ZYNDRO_LOGIN_URL. Reading the keychain back shows which outcomes replace the stored token.
 */
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libsyncengine/jobs/network/login/gettokenfromapppasswordjob.h"
#include "libsyncengine/jobs/network/login/refreshtokenjob.h"
#include "libsyncengine/login/login.h"
#include "libsyncengine/support/emulator.h"
#include "support/scopedenv.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace ZYN::test {

namespace {

class LoginTest : public ::testing::Test {
    protected:
        // Requests made by setupAccount are cleared, so requestCount sees only what the test
        // itself sends.
        LoginTest() : _account(_emulator.setupAccount()) {
            _keyChain = KeyChainManager::instance(true);
            _emulator.clearRequests();
        }

        // What the browser does: signs in on the authorisation page and follows it to the app's link.
        Poco::URI signInThroughBrowser(const std::string &authorizationUrl) const {
            // The credentials go in as query parameters on the authorization URL, and the client
            // context trusts the test CA, so the emulator's certificate is accepted.
            Poco::URI uri(authorizationUrl);
            uri.addQueryParameter("email", "user@example.test");
            uri.addQueryParameter("password", "pw");
            Poco::Net::Context::Ptr context = AbstractNetworkJob::makeClientContext((testCaDir() / "ca.crt").string());
            Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), context);
            Poco::Net::HTTPRequest request("GET", uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
            // A successful sign-in answers with a redirect; its Location is the link the app would
            // receive, carrying code and state.
            EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_FOUND);
            return Poco::URI(response.get("Location", ""));
        }

        // Returns the first parameter with that name, or an empty string when there is none.
        static std::string queryValue(const Poco::URI &uri, const std::string &key) {
            for (const auto &[name, value] : uri.getQueryParameters())
                if (name == key) return value;
            return {};
        }

        // Declared before _account because the initializer of _account calls setupAccount on it,
        // so it must be constructed first.
        Emulator _emulator;
        EmulatorAccount _account;
        std::shared_ptr<KeyChainManager> _keyChain;
};

// A token endpoint on 127.0.0.1 whose 200 reply breaks off after half of its announced length, as a
// connection dropped during the transfer leaves it.
class CutShortTokenEndpoint {
    public:
        explicit CutShortTokenEndpoint(std::string reply) {
            // The server uses the test key and certificate and does not ask the client for one.
            Poco::Net::Context::Ptr context =
                    new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, (testCaDir() / "server.key").string(),
                                           (testCaDir() / "server.crt").string(), "", Poco::Net::Context::VERIFY_NONE);
            // Port 0 lets the system pick a free port, read back next for loginUrl().
            Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 16, context);
            _port = socket.address().port();
            auto params = new Poco::Net::HTTPServerParams;
            params->setKeepAlive(false); // the connection closes after the reply: the client sees it end early
            _server = std::make_unique<Poco::Net::HTTPServer>(new Factory(std::move(reply)), socket, params);
            _server->start();
        }
        // stopAll(true) also ends connections still open, so the destructor does not wait on a
        // client.
        ~CutShortTokenEndpoint() { _server->stopAll(true); }
        std::string loginUrl() const { return "https://127.0.0.1:" + std::to_string(_port) + "/login"; }

    private:
        class Handler : public Poco::Net::HTTPRequestHandler {
            public:
                explicit Handler(const std::string &reply) : _reply(reply) {}
                // The request body is read to its end first, then the full length is announced and
                // only half the bytes are sent, so the client gets a 200 whose body ends early.
                void handleRequest(Poco::Net::HTTPServerRequest &request, Poco::Net::HTTPServerResponse &response) override {
                    std::string ignored;
                    Poco::StreamCopier::copyToString(request.stream(), ignored);
                    response.setContentType("application/json");
                    response.setContentLength(static_cast<std::streamsize>(_reply.size()));
                    std::ostream &body = response.send();
                    body << _reply.substr(0, _reply.size() / 2);
                    body.flush();
                }

            private:
                const std::string &_reply;
        };
        class Factory : public Poco::Net::HTTPRequestHandlerFactory {
            public:
                explicit Factory(std::string reply) : _reply(std::move(reply)) {}
                Poco::Net::HTTPRequestHandler *createRequestHandler(const Poco::Net::HTTPServerRequest &) override {
                    return new Handler(_reply);
                }

            private:
                std::string _reply;
        };

        std::unique_ptr<Poco::Net::HTTPServer> _server;
        int _port = 0;
};

} // namespace

// A fixed verifier must give this fixed challenge; twenty new requests must give distinct
// 64-character verifiers drawn only from letters, digits and -._~, and distinct states.
TEST(LoginPkceTest, ChallengeIsTheS256OfTheVerifier) {
    EXPECT_EQ(Login::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::set<std::string> verifiers;
    std::set<std::string> states;
    for (int i = 0; i < 20; ++i) {
        const Login::PkceRequest request = Login::newPkceRequest();
        EXPECT_EQ(request.codeVerifier.size(), 64u);
        EXPECT_EQ(request.codeVerifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
        verifiers.insert(request.codeVerifier);
        states.insert(request.state);
    }
    EXPECT_EQ(verifiers.size(), 20u);
    EXPECT_EQ(states.size(), 20u);
}

// Full flow: the link uses the app's scheme and echoes the request's state; its code with the
// matching verifier yields a token for the account, stored in the keychain exactly as the reply
// came.
TEST_F(LoginTest, SignInWithPkceStoresTheToken) {
    const Login::PkceRequest request = Login::newPkceRequest();
    const Poco::URI link = signInThroughBrowser(Login::authorizationUrl(request));
    EXPECT_EQ(link.getScheme(), "zyndro");
    EXPECT_EQ(queryValue(link, "state"), request.state);

    Login login("new-sign-in");
    ASSERT_EQ(login.requestToken(queryValue(link, "code"), request.codeVerifier).code(), ExitCode::Ok);
    EXPECT_EQ(login.apiToken().userId(), _account.userId);
    EXPECT_FALSE(login.apiToken().accessToken().empty());
    ApiToken stored;
    bool found = false;
    ASSERT_TRUE(_keyChain->readApiToken("new-sign-in", stored, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(stored.rawJson(), login.apiToken().rawJson()) << "the reply is stored as it came";
    (void)_keyChain->deleteToken("new-sign-in");
}

// A valid code sent with a different verifier is refused as InvalidToken after exactly one token
// request, and nothing is kept in memory or in the keychain.
TEST_F(LoginTest, CodeWithAnotherVerifierIsRefused) {
    const Login::PkceRequest request = Login::newPkceRequest();
    const Poco::URI link = signInThroughBrowser(Login::authorizationUrl(request));
    Login login("refused-sign-in");
    const ExitInfo result = login.requestToken(queryValue(link, "code"), Login::newPkceRequest().codeVerifier);
    EXPECT_EQ(result.code(), ExitCode::InvalidToken);
    EXPECT_TRUE(login.apiToken().accessToken().empty());
    EXPECT_EQ(_emulator.requestCount("token"), 1);
    bool found = true;
    ApiToken stored;
    ASSERT_TRUE(_keyChain->readApiToken("refused-sign-in", stored, found));
    EXPECT_FALSE(found);
}

// The wrong password holds characters that carry meaning in a query or form body; the expected
// invalid_grant shows it reached the service as one value and was refused as a password.
TEST_F(LoginTest, ApplicationPasswordGrant) {
    GetTokenFromAppPasswordJob good("user@example.test", "app-pw");
    EXPECT_EQ(good.runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(good.apiToken().userId(), _account.userId);
    GetTokenFromAppPasswordJob wrong("user@example.test", "not it & = +");
    EXPECT_EQ(wrong.runSynchronously().code(), ExitCode::InvalidToken);
    EXPECT_EQ(wrong.backError().code, "invalid_grant");
}

// A token without a refresh token fails as InvalidToken before anything is sent, as the zero
// request count shows.
TEST_F(LoginTest, RefreshWithoutRefreshTokenSendsNothing) {
    ApiToken token(R"({"access_token":"a","user_id":1})");
    std::string code;
    std::string descr;
    EXPECT_EQ(Login::refreshToken("some-key", token, code, descr), ExitCode::InvalidToken);
    EXPECT_EQ(_emulator.requestCount("token"), 0);
}

// A refresh replaces the token in memory and in the keychain, and the keychain's dummy test key is
// not left behind; after the emulator revokes the user's tokens, refresh fails as InvalidToken
// with the service's code and description, while the stored token stays.
TEST_F(LoginTest, RefreshReplacesTheStoredTokenAndRevocationKeepsIt) {
    ASSERT_TRUE(_keyChain->writeToken("refresh-key", _account.rawToken));
    Login login("refresh-key");
    ASSERT_EQ(login.refreshToken().code(), ExitCode::Ok);
    const ApiToken refreshed = login.apiToken();
    EXPECT_NE(refreshed.accessToken(), _account.accessToken);
    // The new token is due for renewal within a second or less from now, as the test expects of
    // the emulator's tokens.
    EXPECT_LE(login.tokenUpdateDurationFromNow(), 1);
    ApiToken stored;
    bool found = false;
    ASSERT_TRUE(_keyChain->readApiToken("refresh-key", stored, found));
    EXPECT_EQ(stored.accessToken(), refreshed.accessToken());
    EXPECT_FALSE(_keyChain->readApiToken(KeyChainManager::dummyTestKey, stored, found) && found) << "the write test is cleared";

    (void)_emulator.admin("POST", "/admin/tokens/revoke", "{\"user_id\":" + std::to_string(_account.userId) + "}");
    const ExitInfo result = login.refreshToken();
    EXPECT_EQ(result.code(), ExitCode::InvalidToken);
    EXPECT_EQ(login.errorCode(), "invalid_grant");
    EXPECT_EQ(login.errorDescr(), "refresh_token_revoked");
    ASSERT_TRUE(_keyChain->readApiToken("refresh-key", stored, found));
    EXPECT_EQ(stored.accessToken(), refreshed.accessToken()) << "Login itself never deletes the credential";
    (void)_keyChain->deleteToken("refresh-key");
}

// A refresh that does not reach the login service, or that the service cannot answer now, is a network error:
// the token and its stored copy stay as they were, and a later refresh goes through. Only the service's
// refusal of the grant gives InvalidToken (RefreshReplacesTheStoredTokenAndRevocationKeepsIt).
TEST_F(LoginTest, RefreshThatCannotReachTheLoginServiceIsANetworkError) {
    // Each case breaks the token route one way, refreshes, checks the token is untouched, then
    // restores the service and refreshes again.
    struct Case {
            const char *name;
            std::string fault; // empty: the service does not listen at all
    };
    const std::vector<Case> cases{
            {"connection refused", ""},
            {"connection dropped", R"({"route":"token","kind":"drop"})"},
            {"service unavailable", R"({"route":"token","kind":"status","status":503,"code":"unavailable"})"},
            {"bad gateway", R"({"route":"token","kind":"status","status":502,"code":"bad_gateway"})"},
    };
    // Each successful refresh replaces the token, so the next case starts from the latest one.
    std::string current = _account.rawToken;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(_keyChain->writeToken("network-key", current));
        Login login("network-key");
        // No fault stops the emulator from listening, giving connection refused; otherwise the
        // fault is injected on the token route.
        if (c.fault.empty())
            _emulator.stopServing();
        else
            _emulator.addFault(c.fault);

        // The current access token is passed as the rejected one, so the refresh is not skipped as
        // already replaced.
        const ExitInfo result = login.refreshToken(login.apiToken().accessToken());
        EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
        EXPECT_EQ(login.apiToken().rawJson(), current);
        ApiToken stored;
        bool found = false;
        ASSERT_TRUE(_keyChain->readApiToken("network-key", stored, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(stored.rawJson(), current);

        // The service is restored the same way it was broken: serving again, or all faults
        // removed.
        if (c.fault.empty())
            _emulator.serveAgain();
        else
            (void)_emulator.admin("DELETE", "/admin/faults");
        ASSERT_EQ(login.refreshToken().code(), ExitCode::Ok) << "the kept refresh token still works";
        EXPECT_NE(login.apiToken().accessToken(), ApiToken(current).accessToken());
        current = login.apiToken().rawJson();
    }
    (void)_keyChain->deleteToken("network-key");
}

// A token reply cut short on the way holds no token: it must not replace the stored one (with its refresh token).
TEST_F(LoginTest, RefreshReplyCutShortKeepsTheStoredToken) {
    // The endpoint and the environment variable live only in the inner scope, so the second
    // refresh below reaches the emulator again.
    ASSERT_TRUE(_keyChain->writeToken("cut-key", _account.rawToken));
    Login login("cut-key");
    ExitInfo result;
    {
        const CutShortTokenEndpoint endpoint(_account.rawToken);
        const ScopedEnv loginUrl("ZYNDRO_LOGIN_URL", endpoint.loginUrl().c_str());
        result = login.refreshToken();
    }

    // Half a JSON body is a network error, not a token: the refresh token in memory and the stored
    // copy stay the original ones.
    EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
    EXPECT_EQ(login.apiToken().refreshToken(), _account.refreshToken);
    ApiToken stored;
    bool found = false;
    ASSERT_TRUE(_keyChain->readApiToken("cut-key", stored, found));
    EXPECT_EQ(stored.rawJson(), _account.rawToken);
    ASSERT_EQ(login.refreshToken().code(), ExitCode::Ok) << "the kept refresh token still works";
    (void)_keyChain->deleteToken("cut-key");
}

// Two refreshes for the same rejected access token: the first asks the service, the second finds
// the token already replaced and takes the new one, so the request count stays at 1.
TEST_F(LoginTest, RejectedTokenAlreadyReplacedIsNotRefreshedAgain) {
    ASSERT_TRUE(_keyChain->writeToken("single-key", _account.rawToken));
    Login login("single-key");
    ASSERT_EQ(login.refreshToken(_account.accessToken).code(), ExitCode::Ok);
    EXPECT_EQ(_emulator.requestCount("token"), 1);
    // A second job that was rejected with the old token takes the new one.
    ASSERT_EQ(login.refreshToken(_account.accessToken).code(), ExitCode::Ok);
    EXPECT_EQ(_emulator.requestCount("token"), 1);
    (void)_keyChain->deleteToken("single-key");
}

} // namespace ZYN::test
