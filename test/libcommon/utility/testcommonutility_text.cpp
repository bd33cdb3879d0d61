/*
 * Tests the text helpers: case-sensitive and case-insensitive prefix, suffix and substring tests,
 * trimming, case conversion, splitting, base64, a four-byte integer encoding, encoding
 * conversions, HTML escaping and truncation. The expectations pin down edge cases callers rely on:
 * an empty needle never matches, case folding and trimming touch only ASCII, and wide strings
 * compare whole characters rather than bytes.
 */
#include "libcommon/utility/commonutility.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <climits>

namespace ZYN {

TEST(CommonUtilityTextTest, PrefixSuffixAndContainsTests) {
    using Fn = bool (*)(const std::string &, const std::string &);
    struct Case {
            const char *name;
            Fn fn;
            std::string text;
            std::string arg;
            bool expected;
    };
    // An empty second argument gives false, even against an empty text, so "" never means match
    // anything.
    const Case cases[] = {
            {"startsWith", CommonUtility::startsWith, "abc", "ab", true},
            {"startsWith", CommonUtility::startsWith, "abc", "", false},
            {"startsWith", CommonUtility::startsWith, "", "", false},
            {"startsWith", CommonUtility::startsWith, "ab", "abc", false},
            {"startsWith", CommonUtility::startsWith, "abc", "AB", false},
            {"startsWithInsensitive", CommonUtility::startsWithInsensitive, "SELECT * FROM t", "select", true},
            {"startsWithInsensitive", CommonUtility::startsWithInsensitive, "abc", "", false},
            {"startsWithInsensitive", CommonUtility::startsWithInsensitive, "\xC3\x89t\xC3\xA9", "\xC3\xA9", false},
            {"endsWith", CommonUtility::endsWith, "file.lst", ".lst", true},
            {"endsWith", CommonUtility::endsWith, "file.lst", ".LST", false},
            {"endsWith", CommonUtility::endsWith, "lst", "file.lst", false},
            {"endsWithInsensitive", CommonUtility::endsWithInsensitive, "file.LST", ".lst", true},
            {"endsWithInsensitive", CommonUtility::endsWithInsensitive, "", "", false},
            {"contains", CommonUtility::contains, "abcdef", "cde", true},
            {"contains", CommonUtility::contains, "abcdef", "CDE", false},
            {"contains", CommonUtility::contains, "abc", "", false},
            {"containsInsensitive", CommonUtility::containsInsensitive, "abcdef", "CDE", true},
            {"containsInsensitive", CommonUtility::containsInsensitive, "abcdef", "cdx", false},
            {"containsInsensitive", CommonUtility::containsInsensitive, "abc", "abcd", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.fn(c.text, c.arg), c.expected) << c.name << "('" << c.text << "', '" << c.arg << "')";
    }
}

TEST(CommonUtilityTextTest, WideTestsCompareWholeCharacters) {
    // U+0161 shares its low byte with 'a'.
    const std::wstring a = L"a";
    const std::wstring s = L"\u0161";
    // A byte-wise comparison would find 'a' in the low byte of U+0161 and wrongly succeed in each
    // of these four checks.
    EXPECT_FALSE(CommonUtility::endsWith(a, s));
    EXPECT_FALSE(CommonUtility::endsWithInsensitive(a, s));
    EXPECT_FALSE(CommonUtility::contains(a, s));
    EXPECT_FALSE(CommonUtility::containsInsensitive(a, s));
    // Case-insensitive matching folds only ASCII, so the non-ASCII capital and small letters stay
    // different.
    EXPECT_FALSE(CommonUtility::startsWithInsensitive(std::wstring(L"\u00C9t\u00E9"), std::wstring(L"\u00E9")));
    EXPECT_TRUE(CommonUtility::startsWithInsensitive(std::wstring(L"ABC"), std::wstring(L"ab")));
    EXPECT_FALSE(CommonUtility::startsWith(std::wstring(L"abc"), std::wstring()));
}

TEST(CommonUtilityTextTest, Trimming) {
    EXPECT_EQ(CommonUtility::trim(std::string(" \t a b\r\n")), "a b");
    EXPECT_EQ(CommonUtility::trim(std::string("    ")), "");
    EXPECT_EQ(CommonUtility::ltrim(std::string("\v\fx ")), "x ");
    EXPECT_EQ(CommonUtility::rtrim(std::string(" x\v\f")), " x");
    EXPECT_EQ(CommonUtility::trim(std::wstring(L" \t a b\r\n")), L"a b");
    // Only the six classic whitespace characters are trimmed.
    EXPECT_EQ(CommonUtility::trim(std::wstring(L"\u0120x\u2009")), L"\u0120x\u2009");
    // A leading non-ASCII byte sequence is kept as it is.
    EXPECT_EQ(CommonUtility::trim(std::string("\xC2\xA0x")), "\xC2\xA0x");
}

TEST(CommonUtilityTextTest, CaseConversionIsAsciiOnly) {
    // Only ASCII letters change; the multibyte sequence passes through untouched.
    EXPECT_EQ(CommonUtility::toUpper("abc-Z\xC3\xA9"), "ABC-Z\xC3\xA9");
    EXPECT_EQ(CommonUtility::toLower("ABC-z\xC3\x89"), "abc-z\xC3\x89");
}

TEST(CommonUtilityTextTest, Splitting) {
    struct Case {
            std::wstring text;
            std::vector<std::wstring> pieces;
    };
    // Each separator splits, so n separators give n+1 pieces, empty ones included: "a::b" gives
    // three.
    const Case cases[] = {
            {L"a:b", {L"a", L"b"}}, {L"a:b:", {L"a", L"b", L""}}, {L":a", {L"", L"a"}}, {L"abc", {L"abc"}},
            {L"", {L""}},           {L"a::b", {L"a", L"", L"b"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CommonUtility::splitStr(c.text, std::wstring(L":")), c.pieces);
    }
    // The shell-extension argument separator.
    EXPECT_EQ(CommonUtility::splitStr(std::wstring(L"/a\x1E/b"), std::wstring(L"\x1E")),
              (std::vector<std::wstring>{L"/a", L"/b"}));
    // An empty separator returns the whole text as a single piece.
    EXPECT_EQ(CommonUtility::splitStr(std::wstring(L"abc"), std::wstring()), std::vector<std::wstring>{L"abc"});
}

TEST(CommonUtilityTextTest, Base64RoundTrips) {
    std::string encoded;
    CommonUtility::strToBase64("abc", encoded);
    EXPECT_EQ(encoded, "YWJj");
    std::string decoded = "junk";
    CommonUtility::base64ToStr("YWJj", decoded);
    EXPECT_EQ(decoded, "abc");

    // Empty input encodes and decodes to empty, and decoded is replaced rather than appended to.
    CommonUtility::strToBase64("", encoded);
    EXPECT_EQ(encoded, "");
    CommonUtility::base64ToStr("", decoded);
    EXPECT_EQ(decoded, "");

    // Long input: no line breaks in the output.
    CommonUtility::strToBase64(std::string(300, 'x'), encoded);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    CommonUtility::base64ToStr(encoded, decoded);
    EXPECT_EQ(decoded, std::string(300, 'x'));

    const std::vector<unsigned char> bytes{0x00, 0x0A, 0x20, 0xFF, 0x00};
    CommonUtility::bytesToBase64(bytes, encoded);
    // Preset to other bytes to show the output is replaced and that zero bytes inside the data
    // survive.
    std::vector<unsigned char> back{1, 2, 3};
    CommonUtility::base64ToBytes(encoded, back);
    EXPECT_EQ(back, bytes);

    // Includes a character beyond the basic plane, which must also survive the wide round trip.
    const std::wstring wide = L"r\u00E9sum\u00E9 \U0001F600";
    CommonUtility::wstrToBase64(wide, encoded);
    std::wstring wideBack;
    CommonUtility::base64ToWStr(encoded, wideBack);
    EXPECT_EQ(wideBack, wide);
}

TEST(CommonUtilityTextTest, InvalidBase64Raises) {
    std::string decoded;
    EXPECT_THROW(CommonUtility::base64ToStr("!!!!", decoded), Poco::DataFormatException);
}

TEST(CommonUtilityTextTest, LegacyChannelIntegers) {
    // Big-endian: the most significant byte comes first.
    EXPECT_EQ(CommonUtility::toQByteArray(1), QByteArray("\x00\x00\x00\x01", 4));
    for (const int n : {0, 1, -1, 65536, INT_MAX, INT_MIN}) {
        EXPECT_EQ(CommonUtility::toInt(CommonUtility::toQByteArray(n)), n);
    }
    // Input shorter than four bytes reads as 0.
    EXPECT_EQ(CommonUtility::toInt(QByteArray("\x00\x00\x01", 3)), 0);
}

TEST(CommonUtilityTextTest, EncodingConversionsKeepUtf8) {
    const std::string utf8 = "caf\xC3\xA9";
    // s2ws is expected to return the same UTF-8 bytes, while toWString decodes them into
    // characters.
    EXPECT_EQ(CommonUtility::s2ws(utf8), utf8);
    EXPECT_EQ(CommonUtility::ws2s(CommonUtility::s2ws(utf8)), utf8);
    EXPECT_EQ(CommonUtility::ws2s(std::wstring(L"caf\u00E9")), utf8);
    EXPECT_EQ(CommonUtility::toWString(utf8), std::wstring(L"caf\u00E9"));
    EXPECT_EQ(Str2SyncName(utf8), utf8);
    EXPECT_TRUE(CommonUtility::isValidUtf8(utf8));
    EXPECT_FALSE(CommonUtility::isValidUtf8("\xC3"));
    EXPECT_FALSE(CommonUtility::isValidUtf8("\xC0\xAF"));     // overlong '/'
    EXPECT_FALSE(CommonUtility::isValidUtf8("\xED\xA0\x80")); // surrogate
}

TEST(CommonUtilityTextTest, EscapeAndTruncate) {
    EXPECT_EQ(CommonUtility::escape(QStringLiteral("<a href=\"x\">&</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));
    // 2048 characters is the limit: text of that length comes back as it is, while one more
    // character cuts it to 2048 and appends " (truncated)", giving 2048 + 12 = 2060.
    const QString exact(2048, QLatin1Char('a'));
    EXPECT_EQ(CommonUtility::truncateLongText(exact), exact);
    const QString longer = exact + QLatin1Char('b');
    const QString truncated = CommonUtility::truncateLongText(longer);
    EXPECT_EQ(truncated.size(), 2060);
    EXPECT_EQ(truncated, exact + QStringLiteral(" (truncated)"));
}

} // namespace ZYN
