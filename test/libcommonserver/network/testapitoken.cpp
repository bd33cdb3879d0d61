/*
 * Tests how a JSON token text is parsed into its fields, how two tokens compare, how a token is
 * written back as JSON, and how parsed token values are masked in crash reports. A table of
 * TokenCase rows drives one parameterised test, and each row gives one input text with the fields
 * it should yield. The other tests build tokens directly from literal texts.
 */
#include "libcommonserver/network/apitoken.h"
#include "platform/crashreport/crashreport.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

// One parse case: the input text and the field values expected from it. The name labels the
// instantiated test and the printed parameter.
struct TokenCase {
        const char *name;
        std::string json;
        std::string accessToken;
        std::string refreshToken;
        std::string tokenType;
        uint64_t expiresIn;
        int32_t userId;
        std::string scope;
};

// Lets gtest print a failing parameter by its name instead of dumping the bytes of the struct.
void PrintTo(const TokenCase &c, std::ostream *os) {
    *os << c.name;
}

class ApiTokenParseTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ApiTokenParseTest, FieldsFromText) {
    const TokenCase &c = GetParam();
    const ApiToken token(c.json);
    // The raw text is kept exactly as given, even when it is not a JSON object, as the notJson,
    // array and number rows show.
    EXPECT_EQ(token.rawJson(), c.json);
    EXPECT_EQ(token.accessToken(), c.accessToken);
    EXPECT_EQ(token.refreshToken(), c.refreshToken);
    EXPECT_EQ(token.tokenType(), c.tokenType);
    EXPECT_EQ(token.expiresIn(), c.expiresIn);
    EXPECT_EQ(token.userId(), c.userId);
    EXPECT_EQ(token.scope(), c.scope);
}

// Members that are absent read as empty or 0. A text without access_token yields no fields at all,
// not even its user_id. A non-numeric user_id leaves user_id at 0 and also leaves scope empty,
// although scope comes after it.
INSTANTIATE_TEST_SUITE_P(
        Texts, ApiTokenParseTest,
        ::testing::Values(
                TokenCase{
                        "complete",
                        R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":7200,"user_id":42,"scope":"s"})",
                        "at", "rt", "Bearer", 7200, 42, "s"},
                TokenCase{"minimal", R"({"access_token":"at","user_id":42})", "at", "", "", 0, 42, ""},
                TokenCase{"noAccessToken", R"({"refresh_token":"rt","user_id":42,"scope":"s"})", "", "", "", 0, 0, ""},
                TokenCase{"badUserIdStopsBeforeScope", R"({"access_token":"at","user_id":"x","scope":"s"})", "at", "", "", 0, 0,
                          ""},
                TokenCase{"notJson", "abc", "", "", "", 0, 0, ""},
                TokenCase{"array", R"(["access_token","at"])", "", "", "", 0, 0, ""},
                TokenCase{"number", "12", "", "", "", 0, 0, ""}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(ApiTokenTest, EqualityIgnoresTheRawText) {
    const ApiToken compact(R"({"access_token":"at","user_id":1})");
    const ApiToken spaced("{ \"access_token\" : \"at\" ,\n \"user_id\" : 1 }");
    EXPECT_NE(compact.rawJson(), spaced.rawJson());
    // Equality compares the parsed fields and not the text, so whitespace does not matter, while
    // user_id 1 against 2 does.
    EXPECT_EQ(compact, spaced);
    EXPECT_FALSE(compact == ApiToken(R"({"access_token":"at","user_id":2})"));
}

TEST(ApiTokenTest, JsonTextFromTheFields) {
    // A default token writes every field with its empty or zero value, with keys in alphabetical
    // order.
    EXPECT_EQ(ApiToken().toJsonString(),
              R"({"access_token":"","expires_in":0,"refresh_token":"","scope":"","token_type":"","user_id":0})");

    // This input checks three things: an escaped quote survives, the largest uint64_t survives as
    // expires_in, and the unknown member extra is dropped from the output.
    const ApiToken token(R"({"user_id":7,"access_token":"a\"t","expires_in":18446744073709551615,"extra":1})");
    EXPECT_EQ(
            token.toJsonString(),
            R"({"access_token":"a\"t","expires_in":18446744073709551615,"refresh_token":"","scope":"","token_type":"","user_id":7})");
    // Parsing the written text again gives an equal token.
    EXPECT_EQ(ApiToken(token.toJsonString()), token);
}

TEST(ApiTokenTest, ParsedTokensAreMaskedInReportsWhateverTheWordsAround) {
    const ApiToken token(R"({"access_token":"Ac3e55-4f1b9d2c","refresh_token":"R3fre5h-77a0c1e9","token_type":"Bearer",)"
                         R"("expires_in":7200,"user_id":5,"scope":"drive"})");
    ASSERT_EQ(token.accessToken(), "Ac3e55-4f1b9d2c");
    // Once a token has been parsed, scrub replaces its access and refresh values with [redacted]
    // wherever they appear in a text.
    EXPECT_EQ(crashreport::scrub("retry with Ac3e55-4f1b9d2c, then R3fre5h-77a0c1e9"), "retry with [redacted], then [redacted]");
}

} // namespace
} // namespace ZYN
