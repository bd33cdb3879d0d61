#include "libsyncengine/requests/exclusionmatcher.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZYN {

namespace {

struct GlobCase {
        std::string pattern;
        std::string name;
        bool matches;
};

} // namespace

TEST(GlobPatternTest, MatchesWholeNamesOnly) {
    const std::vector<GlobCase> cases = {
            // no star: the exact name, case-sensitive
            {"desktop.ini", "desktop.ini", true},
            {"desktop.ini", "Desktop.ini", false},
            {"desktop.ini", "desktop.ini.bak", false},
            {"desktop.ini", "my desktop.ini", false},
            {"", "", true},
            {"", "a", false},
            // a star at the end: a prefix
            {"~$*", "~$report.docx", true},
            {"~$*", "~$", true},
            {"~$*", "report~$", false},
            // a star at the start: a suffix
            {"*.tmp", "a.tmp", true},
            {"*.tmp", ".tmp", true},
            {"*.tmp", "a.tmp.txt", false},
            {"*.tmp", "a.TMP", false},
            // stars at both ends: a part
            {"*part*", "apartment", true},
            {"*part*", "part", true},
            {"*part*", "pa rt", false},
            // every name
            {"*", "anything", true},
            {"*", "", true},
            {"**", "x", true},
            // a star inside: prefix and suffix that do not overlap
            {"a*a", "aa", true},
            {"a*a", "aba", true},
            {"a*a", "a", false},
            {".~lock.*#", ".~lock.report.odt#", true},
            {".~lock.*#", ".~lock.#", true},
            {".~lock.*#", ".~lock.report.odt", false},
            {".*.sw?", ".notes.txt.sw?", true},
            {".*.sw?", ".notes.txt.swp", false}, // '?' is no wildcard
            // several stars: pieces in order, leftmost first
            {"*a*b*c*", "xxaxxbxxcxx", true},
            {"*a*b*c*", "cba", false},
            {"a*b*c", "abbc", true},
            {"a*b*c", "abcbc", true},
            {"a*b*c", "acb", false},
            {"ab*ab*ab", "ababab", true},
            {"ab*ab*ab", "abab", false},
            // characters that would mean something to a regular expression stand for themselves
            {"[a-z]+(x)|{1}^$\\.", "[a-z]+(x)|{1}^$\\.", true},
            {"[a-z]", "b", false},
            {"a.c", "abc", false},
            {"a\\b", "a\\b", true}, // a backslash is a name character
            // a star matches any byte, line ends included
            {"a*b", "a\nb", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GlobPattern(c.pattern).matches(c.name), c.matches) << "pattern '" << c.pattern << "' name '" << c.name << "'";
    }
}

TEST(GlobPatternTest, ManyStarsAgainstALongNameFinish) {
    // A backtracking matcher takes exponential time here; this one answers after one walk per piece.
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += "*a";
    pattern += "*b";
    const std::string name(4000, 'a');
    EXPECT_FALSE(GlobPattern(pattern).matches(name));
    EXPECT_TRUE(GlobPattern(pattern).matches(name + "b"));

    std::string stars(200, '*');
    EXPECT_TRUE(GlobPattern(stars).matches(name));
    EXPECT_TRUE(GlobPattern(stars + "b").matches(name + "b"));
    EXPECT_FALSE(GlobPattern(stars + "b" + stars + "c").matches(name + "b"));
}

TEST(ExclusionMatcherTest, TemplatesMatchNamesInBothNormalForms) {
    struct Case {
            std::string templ;
            std::string name;
    };
    const std::vector<Case> cases = {
            {"caf" + test::nfcE, "caf" + test::nfdE},
            {"caf" + test::nfdE, "caf" + test::nfcE},
            {"caf" + test::nfcE + "*", "caf" + test::nfdE + "s"},
            {"*r" + test::nfdE + "sum" + test::nfdE, "mon r" + test::nfcE + "sum" + test::nfcE},
            {"d" + test::nfcE + "*j*" + test::nfcE, "d" + test::nfdE + "ja vu " + test::nfdE},
    };
    for (const auto &c : cases) {
        const ExclusionMatcher matcher({ExclusionTemplate(c.templ, false, true)});
        EXPECT_NE(matcher.match(c.templ), nullptr) << c.templ;
        const ExclusionTemplate *matched = matcher.match(c.name);
        ASSERT_NE(matched, nullptr) << c.templ;
        // The entry that answers is the template in the name's own form.
        const std::string &form = c.name.find(test::nfdE) != std::string::npos ? test::nfdE : test::nfcE;
        EXPECT_NE(matched->templ().find(form), std::string::npos) << c.templ;
    }
}

TEST(ExclusionMatcherTest, FirstMatchingTemplateDecidesAndTextsAreHeldOnce) {
    const ExclusionMatcher matcher({
            ExclusionTemplate("*.tmp", false, true), ExclusionTemplate("caf" + test::nfcE, false, true),
            ExclusionTemplate("report*", true, false),
            ExclusionTemplate("*.tmp", true, false),            // the same text again: the first one answers
            ExclusionTemplate("caf" + test::nfdE, true, false), // a normal form already held
    });
    ASSERT_EQ(matcher.entries().size(), 4U); // "*.tmp", both forms of the accented name, "report*"

    const ExclusionTemplate *matched = matcher.match("report.tmp");
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(matched->templ(), "*.tmp");
    EXPECT_FALSE(matched->warning());

    matched = matcher.match("caf" + test::nfdE);
    ASSERT_NE(matched, nullptr);
    EXPECT_FALSE(matched->warning());

    matched = matcher.match("report.txt");
    ASSERT_NE(matched, nullptr);
    EXPECT_TRUE(matched->warning());

    EXPECT_EQ(matcher.match("notes.txt"), nullptr);
}

} // namespace ZYN
