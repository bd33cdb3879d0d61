#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libsyncengine/jobs/network/login/gettokenfromapppasswordjob.h"
#include "libsyncengine/jobs/network/login/refreshtokenjob.h"
#include "libsyncengine/login/login.h"
#include "libsyncengine/support/emulator.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <set>

namespace ZYN::test {

namespace {

class LoginTest : public ::testing::Test {
    protected:
        LoginTest() : _account(_emulator.setupAccount()) {
            _keyChain = KeyChainManager::instance(true);
            _emulator.clearRequests();
        }

        // What the browser does: signs in on the authorisation page and follows it to the app's link.
        Poco::URI signInThroughBrowser(const std::string &authorizationUrl) const {
            Poco::URI uri(authorizationUrl);
            uri.addQueryParameter("email", "user@example.test");
            uri.addQueryParameter("password", "pw");
            Poco::Net::Context::Ptr context = AbstractNetworkJob::makeClientContext((testCaDir() / "ca.crt").string());
            Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), context);
            Poco::Net::HTTPRequest request("GET", uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
            EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_FOUND);
            return Poco::URI(response.get("Location", ""));
        }

        static std::string queryValue(const Poco::URI &uri, const std::string &key) {
            for (const auto &[name, value] : uri.getQueryParameters())
                if (name == key) return value;
            return {};
        }

        Emulator _emulator;
        EmulatorAccount _account;
        std::shared_ptr<KeyChainManager> _keyChain;
};

} // namespace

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

TEST_F(LoginTest, ApplicationPasswordGrant) {
    GetTokenFromAppPasswordJob good("user@example.test", "app-pw");
    EXPECT_EQ(good.runSynchronously().code(), ExitCode::Ok);
    EXPECT_EQ(good.apiToken().userId(), _account.userId);
    GetTokenFromAppPasswordJob wrong("user@example.test", "not it & = +");
    EXPECT_EQ(wrong.runSynchronously().code(), ExitCode::InvalidToken);
    EXPECT_EQ(wrong.backError().code, "invalid_grant");
}

TEST_F(LoginTest, RefreshWithoutRefreshTokenSendsNothing) {
    ApiToken token(R"({"access_token":"a","user_id":1})");
    std::string code;
    std::string descr;
    EXPECT_EQ(Login::refreshToken("some-key", token, code, descr), ExitCode::InvalidToken);
    EXPECT_EQ(_emulator.requestCount("token"), 0);
}

TEST_F(LoginTest, RefreshReplacesTheStoredTokenAndRevocationKeepsIt) {
    ASSERT_TRUE(_keyChain->writeToken("refresh-key", _account.rawToken));
    Login login("refresh-key");
    ASSERT_EQ(login.refreshToken().code(), ExitCode::Ok);
    const ApiToken refreshed = login.apiToken();
    EXPECT_NE(refreshed.accessToken(), _account.accessToken);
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
