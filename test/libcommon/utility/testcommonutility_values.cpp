/*
 * Checks CommonUtility's app-state conversions, random text and UUID generation, document icon
 * choice, colour darkness and home-relative path display against literal expectations. Most tests
 * run a table of cases through one call. The app-state tests pin both directions: a value turned
 * into text, and text parsed back into a value whose held type is chosen by the value passed in.
 */
#include "libcommon/utility/commonutility.h"

#include <gtest/gtest.h>

#include <QDir>

#include <set>
#include <thread>

namespace ZYN {

// Each key maps to its enumerator name. An integer with no matching key still yields text, a
// fallback that embeds the number, here 12.
TEST(CommonUtilityAppStateTest, KeyNames) {
    EXPECT_EQ(CommonUtility::appStateKeyToString(AppStateKey::LogUploadPercent), "LogUploadPercent");
    EXPECT_EQ(CommonUtility::appStateKeyToString(AppStateKey::LastServerSelfRestartDate), "LastServerSelfRestartDate");
    EXPECT_EQ(CommonUtility::appStateKeyToString(AppStateKey::AppUid), "AppUid");
    EXPECT_EQ(CommonUtility::appStateKeyToString(AppStateKey::Unknown), "Unknown");
    EXPECT_EQ(CommonUtility::appStateKeyToString(fromInt<AppStateKey>(12)), "AppStateKey not found (12)");
}

// The text out-parameter is overwritten on each success. An enum value is rendered as its
// underlying integer, so Uploading gives 2. The shifted case checks that 64-bit values are not
// truncated: 2^40 = 1099511627776.
TEST(CommonUtilityAppStateTest, ValueToText) {
    std::string text = "unchanged";
    EXPECT_TRUE(CommonUtility::appStateValueToString(AppStateValue(std::string("path/x")), text));
    EXPECT_EQ(text, "path/x");
    EXPECT_TRUE(CommonUtility::appStateValueToString(AppStateValue(-7), text));
    EXPECT_EQ(text, "-7");
    EXPECT_TRUE(CommonUtility::appStateValueToString(AppStateValue(int64_t{1} << 40), text));
    EXPECT_EQ(text, "1099511627776");
    EXPECT_TRUE(CommonUtility::appStateValueToString(AppStateValue(LogUploadState::Uploading), text));
    EXPECT_EQ(text, "2");
}

// The type held by the initial value decides how the text is parsed: the same "42" becomes an int
// or a string. Leading spaces and trailing junk are accepted ("  -5" gives -5, "12abc" gives 12).
// Empty text, text that does not start with a number and out-of-range numbers fail, and then the
// value must stay exactly as it was, type included. A string target accepts anything, even "". An
// enum target takes the number as the enumerator, so 3 gives Success.
TEST(CommonUtilityAppStateTest, TextToValueKeepsType) {
    struct Case {
            AppStateValue initial;
            std::string text;
            bool ok;
            AppStateValue expected;
    };
    const Case cases[] = {
            {AppStateValue(0), "42", true, AppStateValue(42)},
            {AppStateValue(std::string()), "42", true, AppStateValue(std::string("42"))},
            {AppStateValue(std::string("x")), "", true, AppStateValue(std::string())},
            {AppStateValue(LogUploadState::None), "3", true, AppStateValue(LogUploadState::Success)},
            {AppStateValue(0), "12abc", true, AppStateValue(12)},
            {AppStateValue(0), "  -5", true, AppStateValue(-5)},
            {AppStateValue(int64_t{0}), "1099511627776", true, AppStateValue(int64_t{1099511627776})},
            {AppStateValue(5), "", false, AppStateValue(5)},
            {AppStateValue(5), "abc", false, AppStateValue(5)},
            {AppStateValue(int64_t{5}), "x1", false, AppStateValue(int64_t{5})},
            {AppStateValue(LogUploadState::Failed), "", false, AppStateValue(LogUploadState::Failed)},
            {AppStateValue(5), "4294967296", false, AppStateValue(5)}, // does not fit in 32 bits
            {AppStateValue(int64_t{5}), "99999999999999999999", false, AppStateValue(int64_t{5})},
    };
    for (const auto &c : cases) {
        AppStateValue value = c.initial;
        // The streamed text names the failing row, which the loop would otherwise hide.
        EXPECT_EQ(CommonUtility::stringToAppStateValue(c.text, value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.expected) << "'" << c.text << "'";
    }
}

// The alphabet member is a reference to the library's own alphabet, so characters are checked
// against exactly what the generator uses. The plain function pointer lets both generators share
// one table.
TEST(CommonUtilityRandomTest, AlphabetsAndLengths) {
    struct Case {
            int length;
            const std::string &alphabet;
            std::string (*fn)(int);
    };
    const Case cases[] = {
            {10, CommonUtility::alphanumericAlphabet, CommonUtility::randomAlphanumericText},
            {0, CommonUtility::alphanumericAlphabet, CommonUtility::randomAlphanumericText},
            {-3, CommonUtility::alphanumericAlphabet, CommonUtility::randomAlphanumericText},
            {500, CommonUtility::unreservedAlphabet, CommonUtility::randomUnreservedText},
    };
    for (const auto &c : cases) {
        const std::string text = c.fn(c.length);
        // std::max clamps -3 to 0, so a negative length must give an empty string rather than
        // fail.
        EXPECT_EQ(text.size(), static_cast<size_t>(std::max(c.length, 0)));
        // find_first_not_of returns npos only when every character is in the alphabet; the empty
        // results pass trivially.
        EXPECT_EQ(text.find_first_not_of(c.alphabet), std::string::npos) << text;
    }
    EXPECT_EQ(CommonUtility::alphanumericAlphabet.size(), 62u);
    EXPECT_EQ(CommonUtility::unreservedAlphabet.size(), 66u);

    // Every character of the alphabet can come out.
    const std::string many = CommonUtility::randomUnreservedText(20000);
    // Drawing 20000 characters from a 66-symbol alphabet must reach every symbol; a missing one
    // would mean part of the alphabet can never be produced.
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 66u);
}

// Two concurrent threads, and two calls in a row on one thread, must each give different
// 25-character texts.
TEST(CommonUtilityRandomTest, CallsDifferAcrossThreads) {
    std::string first;
    std::string second;
    std::thread a([&first] { first = CommonUtility::randomAlphanumericText(25); });
    std::thread b([&second] { second = CommonUtility::randomAlphanumericText(25); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
    EXPECT_NE(CommonUtility::randomAlphanumericText(25), CommonUtility::randomAlphanumericText(25));
}

// Checks the 8-4-4-4-12 layout: hyphens at indexes 8, 13, 18 and 23, lowercase hex everywhere
// else, so uppercase digits would fail. A second call must give a different text.
TEST(CommonUtilityRandomTest, UuidText) {
    const std::string uuid = CommonUtility::newUuidText();
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
        }
    }
    EXPECT_NE(uuid, CommonUtility::newUuidText());
}

TEST(CommonUtilityDisplayTest, DocumentIcons) {
    const QString folder = QStringLiteral(":/client/resources/icons/document types/");
    struct Case {
            const char *name;
            NodeType type;
            const char *icon;
    };
    const Case cases[] = {
            {"report.html", NodeType::File, "file-code.svg"},  {"notes.txt", NodeType::File, "file-text.svg"},
            {"plainname", NodeType::File, "file-default.svg"}, {"photo.jpg", NodeType::File, "file-image.svg"},
            {"song.mp3", NodeType::File, "file-audio.svg"},    {"film.mp4", NodeType::File, "file-video.svg"},
            {"paper.pdf", NodeType::File, "file-pdf.svg"},     {"sheet.ods", NodeType::File, "file-sheets.svg"},
            {"sheet.xlsx", NodeType::File, "file-sheets.svg"}, {"slides.odp", NodeType::File, "file-presentation.svg"},
            {"archive.zip", NodeType::File, "file-zip.svg"},   {"main.cpp", NodeType::File, "file-code.svg"},
            {"photo.jpg", NodeType::Directory, "folder.svg"},  {"notes.txt", NodeType::Unknown, "file-default.svg"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CommonUtility::documentIconPath(QString::fromLatin1(c.name), c.type).toStdString(),
                  (folder + QString::fromLatin1(c.icon)).toStdString())
                << c.name;
    }
}

// Pure red counts as dark while pure green does not, so the channels cannot be weighted equally.
TEST(CommonUtilityDisplayTest, ColoursAndPaths) {
    EXPECT_TRUE(CommonUtility::isDarkColor(0, 0, 0));
    EXPECT_FALSE(CommonUtility::isDarkColor(255, 255, 255));
    EXPECT_TRUE(CommonUtility::isDarkColor(255, 0, 0));
    EXPECT_FALSE(CommonUtility::isDarkColor(0, 255, 0));

    const QString home = QDir::homePath();
    // Inside home, the home prefix and the trailing slash are dropped, and home itself gives an
    // empty string. A path outside home comes back unchanged.
    EXPECT_EQ(CommonUtility::homeRelativeDisplayPath(home + QStringLiteral("/Documents/")), QStringLiteral("Documents"));
    EXPECT_EQ(CommonUtility::homeRelativeDisplayPath(home + QStringLiteral("/")), QString());
    EXPECT_EQ(CommonUtility::homeRelativeDisplayPath(QStringLiteral("/elsewhere/x")), QStringLiteral("/elsewhere/x"));
    // A sibling whose name starts like the home folder is not inside it.
    EXPECT_EQ(CommonUtility::homeRelativeDisplayPath(home + QStringLiteral("x/y")), home + QStringLiteral("x/y"));
    // The root stays "/" and is not emptied by dropping its slash.
    EXPECT_EQ(CommonUtility::homeRelativeDisplayPath(QStringLiteral("/")), QStringLiteral("/"));

    EXPECT_EQ(CommonUtility::macApplicationIconPath(false), "../Resources/zyndro-mac.icns");
    // Passing true gives an empty path.
    EXPECT_EQ(CommonUtility::macApplicationIconPath(true), "");
}

} // namespace ZYN
