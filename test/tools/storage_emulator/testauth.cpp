/*
 * Exercises the emulator's login endpoints end to end: an authorisation-code flow with a PKCE S256
 * challenge, refresh and password grants on the token endpoint, and bearer-token checks on the
 * profile API. SetUp starts a fresh emulator and account for each test. authorize builds the
 * authorisation request, codeFor takes the code out of its 302 redirect, and codeGrant trades that
 * code at the token endpoint, so a code from codeFor must come before a successful codeGrant.
 * Admin calls revoke or expire a user's tokens, to show that refusals follow the server's state.
 */
#include "emulatorharness.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA2Engine.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <sstream>

namespace ZYN::test::emulator {
namespace {

const std::string kClientId = "B3C7D1E2-0A4F-4C6B-9D8E-7F1A2B3C4D5E";
const std::string kRedirect = "zyndro://auth-desktop";

// Percent-encodes text for a query or form value, encoding the listed reserved characters too, so
// the ':' and '/' of a redirect URI or the '@' of an email cannot split the parameter.
std::string enc(const std::string &text) {
    std::string out;
    Poco::URI::encode(text, "!#$&'()*+,/:;=?@[]", out);
    return out;
}

// Derives the S256 challenge: the SHA-256 digest of the verifier, base64url-encoded without '='
// padding, so the 32-byte digest gives 43 characters.
std::string challengeOf(const std::string &verifier) {
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(verifier);
    const auto &digest = sha.digest();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    encoder.write(reinterpret_cast<const char *>(digest.data()), static_cast<std::streamsize>(digest.size()));
    // close flushes the encoder's last partial group; reading out.str() before it would drop the
    // tail of the challenge.
    encoder.close();
    return out.str();
}

class AuthTest : public testing::Test {
    protected:
        void SetUp() override {
            emulator.start();
            account = setupAccount(emulator, "ann@example.test");
        }

        // The email and password travel in the query itself, so the authorisation page signs in
        // and answers in a single request; the state st-1 must come back unchanged on the
        // redirect.
        HttpResult authorize(const std::string &verifier, const std::string &password) {
            return emulator.call({"GET", "/login/authorize?response_type=code&client_id=" + kClientId +
                                                 "&redirect_uri=" + enc(kRedirect) + "&code_challenge=" + challengeOf(verifier) +
                                                 "&code_challenge_method=S256&state=st-1" + "&email=" + enc("ann@example.test") +
                                                 "&password=" + enc(password)});
        }

        // Returns the code from an authorisation with the web password pw, or an empty string if
        // the redirect carries none; the EXPECT checks record a failure without stopping, so a bad
        // redirect then also shows up as a failed exchange.
        std::string codeFor(const std::string &verifier) {
            const auto reply = authorize(verifier, "pw");
            EXPECT_EQ(reply.status, 302);
            // at throws if no location header came back, which fails the test instead of parsing
            // an empty string.
            const std::string location = reply.headers.at("location");
            EXPECT_TRUE(location.starts_with(kRedirect + "?code=")) << location;
            EXPECT_TRUE(location.ends_with("&state=st-1")) << location;
            Poco::URI uri(location);
            for (const auto &[key, value] : uri.getQueryParameters())
                if (key == "code") return value;
            return {};
        }

        // Posts a form-encoded body to the token endpoint with no bearer token.
        HttpResult token(const std::string &form) {
            return emulator.call({"POST", "/login/token", form, "application/x-www-form-urlencoded"});
        }

        // The redirect given here must match the one the code was issued for, and the verifier
        // must hash to the challenge that authorize sent.
        HttpResult codeGrant(const std::string &code, const std::string &verifier, const std::string &redirect) {
            return token("grant_type=authorization_code&code=" + enc(code) + "&code_verifier=" + enc(verifier) +
                         "&client_id=" + kClientId + "&redirect_uri=" + enc(redirect));
        }

        EmulatorProcess emulator;
        Account account;
};

const std::string kVerifier = "a-long-enough-pkce-code-verifier-0123456789-abcdefghij";

TEST_F(AuthTest, CodeExchangeChecksVerifierRedirectAndSingleUse) {
    struct Case {
            const char *what;
            std::string verifier;
            std::string redirect;
            int status;
    };
    const Case cases[] = {
            {"right verifier", kVerifier, kRedirect, 200},
            {"wrong verifier", kVerifier + "x", kRedirect, 400},
            {"other redirect", kVerifier, "zyndro://elsewhere", 400},
    };
    for (const auto &c : cases) {
        // Each case asks for a fresh code, so a refusal cannot come from a code that an earlier
        // case already used.
        const auto reply = codeGrant(codeFor(kVerifier), c.verifier, c.redirect);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(reply.json()->getValue<int64_t>("user_id"), account.userId);
            EXPECT_FALSE(reply.json()->getValue<std::string>("access_token").empty());
            EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
        } else {
            EXPECT_EQ(reply.errorCode(), "invalid_grant") << c.what;
        }
    }
    // Exchanges one code twice with the right verifier and redirect: the first succeeds and the
    // second is refused, so a code is good for one exchange.
    const std::string code = codeFor(kVerifier);
    EXPECT_EQ(codeGrant(code, kVerifier, kRedirect).status, 200);
    EXPECT_EQ(codeGrant(code, kVerifier, kRedirect).errorCode(), "invalid_grant") << "a code is good once";
}

TEST_F(AuthTest, TokensFromTheCodeGrantOpenTheApi) {
    const auto tokens = codeGrant(codeFor(kVerifier), kVerifier, kRedirect).json();
    // The access token from the exchange goes in as the call's bearer token and must open the
    // profile of the account that signed in.
    const auto profile =
            emulator.call({"GET", "/2/profile", "", "application/json", tokens->getValue<std::string>("access_token")});
    ASSERT_EQ(profile.status, 200) << profile.body;
    EXPECT_EQ(profile.json()->getObject("data")->getValue<std::string>("email"), "ann@example.test");
}

TEST_F(AuthTest, WrongPasswordOnTheAuthorisationPageGivesNoCode) {
    // A wrong password gives 401 and no location header, so a client never receives a code to
    // exchange.
    const auto reply = authorize(kVerifier, "nope");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.headers.count("location"), 0u);
}

TEST_F(AuthTest, RefreshWorksUntilRevoked) {
    // Uses the refresh token that setupAccount handed out; the same form is sent again after the
    // revocation, so only the server's state differs between the two replies.
    const std::string form = "grant_type=refresh_token&refresh_token=" + enc(account.refreshToken) + "&client_id=" + kClientId +
                             "&duration=infinite";
    const auto refreshed = token(form);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const auto access = refreshed.json()->getValue<std::string>("access_token");
    // A refresh must mint a new access token rather than return the one from setupAccount, and the
    // new token must work on the API.
    EXPECT_NE(access, account.accessToken);
    EXPECT_EQ(emulator.call({"GET", "/2/profile", "", "application/json", access}).status, 200);

    // Revokes the user's tokens through the admin API; the repeated refresh must then fail with
    // reason refresh_token_revoked.
    emulator.admin("POST", "/admin/tokens/revoke", "{\"user_id\":" + std::to_string(account.userId) + "}");
    const auto refused = token(form);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()->getValue<std::string>("error"), "invalid_grant");
    EXPECT_EQ(refused.json()->getValue<std::string>("reason"), "refresh_token_revoked");
}

TEST_F(AuthTest, PasswordGrantTakesOnlyTheApplicationPassword) {
    // The password grant accepts only the separate application password; pw, which the
    // authorisation page accepts, is refused like a wrong one.
    const std::pair<std::string, int> cases[] = {{"app-pw", 200}, {"pw", 400}, {"wrong", 400}};
    for (const auto &[password, status] : cases) {
        const auto reply = token("username=" + enc("ann@example.test") + "&password=" + enc(password) +
                                 "&grant_type=password&client_id=" + kClientId);
        EXPECT_EQ(reply.status, status) << password;
    }
}

TEST_F(AuthTest, UnknownClientAndGrantAreRefused) {
    // A client id other than kClientId gives invalid_client; the known client with an unknown
    // grant type gives unsupported_grant_type.
    EXPECT_EQ(token("grant_type=password&client_id=lower-case-id").errorCode(), "invalid_client");
    EXPECT_EQ(token("grant_type=magic&client_id=" + kClientId).errorCode(), "unsupported_grant_type");
}

TEST_F(AuthTest, ApiCallsNeedALiveToken) {
    // An empty token, an unknown one and the account's own token are tried in turn; only the last
    // may read the profile.
    const std::pair<std::string, int> cases[] = {{"", 401}, {"made-up", 401}, {account.accessToken, 200}};
    for (const auto &[tok, status] : cases) {
        const auto reply = emulator.call({"GET", "/2/profile", "", "application/json", tok});
        EXPECT_EQ(reply.status, status) << tok;
        if (status == 401) {
            EXPECT_EQ(reply.errorCode(), "not_authorized");
        }
    }
    // After the admin expires the user's tokens, the access token that just worked is refused with
    // not_authorized.
    emulator.admin("POST", "/admin/tokens/expire", "{\"user_id\":" + std::to_string(account.userId) + "}");
    EXPECT_EQ(emulator.call({"GET", "/2/profile", "", "application/json", account.accessToken}).errorCode(), "not_authorized");
}

} // namespace
} // namespace ZYN::test::emulator
