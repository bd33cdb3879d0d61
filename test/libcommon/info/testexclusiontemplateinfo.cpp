/*
 * Checks that exclusion template records survive two encodings, a binary stream and a Poco dynamic
 * struct, and how Unicode spellings are handled. normalizeTemplateList must merge templates that
 * differ only in accent spelling, keeping the first record's flags and the order of the survivors.
 * expandTemplateNormalizations must produce every spelling of a template, one segment at a time,
 * while keeping the output small for long templates. Short Templ records are turned into infos;
 * results are compared in order, or as multisets where variant order is free.
 */
#include "infotesthelpers.h"

#include "libcommon/info/exclusiontemplateinfo.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace ZYN {

using namespace test;

namespace {

// One letter in two spellings: these QStrings differ, yet they normalize to the same text. The
// cases expect normalizeTemplateList to keep the composed spelling.
const QString eAcuteComposed = QString::fromUtf8("\u00e9");
const QString eAcuteDecomposed = QString::fromUtf8("e\u0301");

// warning and def default to false, so a case written as {"x"} has neither flag set.
struct Templ {
        QString text;
        bool warning = false;
        bool def = false;
};

// Builds the records in the order given, so the order-sensitive tests control what comes first.
std::vector<ExclusionTemplateInfo> infos(const std::vector<Templ> &templates) {
    std::vector<ExclusionTemplateInfo> result;
    for (const auto &t : templates) result.emplace_back(t.text, t.warning, t.def);
    return result;
}

// The size is asserted first, so the loop never indexes past the end of actual.
void expectTemplates(const std::vector<ExclusionTemplateInfo> &actual, const std::vector<Templ> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(actual[index].templ(), expected[index].text);
        EXPECT_EQ(actual[index].warning(), expected[index].warning);
        EXPECT_EQ(actual[index].def(), expected[index].def);
    }
}

// Variants of one template come out in no particular order: compare as sets.
std::multiset<std::tuple<QString, bool, bool>> asSet(const std::vector<ExclusionTemplateInfo> &templates) {
    // A multiset rather than a set, so two equal records are still counted twice, as the "no
    // de-duplication" case needs.
    std::multiset<std::tuple<QString, bool, bool>> result;
    for (const auto &t : templates) result.emplace(t.templ(), t.warning(), t.def());
    return result;
}

} // namespace

// warning and def take opposite values on each pass, so a swap of the two fields fails one of the
// passes. The struct holds the template as base64, not as plain text.
TEST(ExclusionTemplateInfoTest, BothForms) {
    for (const bool flag : {true, false}) {
        const ExclusionTemplateInfo info("*." + nonAscii, flag, !flag);
        ExclusionTemplateInfo fromStream;
        streamInto(info, fromStream);
        EXPECT_EQ(fromStream.templ(), info.templ());
        EXPECT_EQ(fromStream.warning(), flag);
        EXPECT_EQ(fromStream.def(), !flag);

        const Poco::DynamicStruct dstruct = toStruct(info);
        EXPECT_EQ(heldText(dstruct, "template"), base64(info.templ()));
        ExclusionTemplateInfo fromStruct;
        fromStruct.fromDynamicStruct(dstruct);
        EXPECT_EQ(fromStruct.templ(), info.templ());
        EXPECT_EQ(fromStruct.warning(), flag);
        EXPECT_EQ(fromStruct.def(), !flag);
    }
}

TEST(ExclusionTemplateInfoTest, DefaultKeyIsOptional) {
    Poco::DynamicStruct dstruct = toStruct(ExclusionTemplateInfo("*.tmp", true, true));
    dstruct.erase("default");
    // target starts with def set to true: reading a struct without "default" must reset it to
    // false, not leave the old value.
    ExclusionTemplateInfo target("x", false, true);
    target.fromDynamicStruct(dstruct);
    EXPECT_EQ(target.templ(), "*.tmp");
    EXPECT_TRUE(target.warning());
    EXPECT_FALSE(target.def());

    // Only "default" is optional: a struct without "warning" throws instead of falling back.
    dstruct.erase("warning");
    EXPECT_THROW(target.fromDynamicStruct(dstruct), Poco::NotFoundException);
}

TEST(ExclusionTemplateInfoTest, NormalizeTemplateList) {
    struct Case {
            const char *label;
            std::vector<Templ> input;
            std::vector<Templ> expected;
    };
    // In the first case the decomposed record comes first, so its flags (true, false) survive
    // under the composed spelling. In "ASCII copies" the first of three equal texts keeps its
    // flags (false, true).
    const std::vector<Case> cases = {
            {"decomposed first wins with its flags",
             {{eAcuteDecomposed + "x", true, false}, {eAcuteComposed + "x", false, true}},
             {{eAcuteComposed + "x", true, false}}},
            {"ASCII copies", {{"*.tmp", false, true}, {"*.tmp", true, false}, {"*.tmp"}}, {{"*.tmp", false, true}}},
            {"order of survivors kept",
             {{"b"}, {"a" + eAcuteDecomposed}, {"b", true}, {"c"}, {"a" + eAcuteComposed}},
             {{"b"}, {"a" + eAcuteComposed}, {"c"}}},
            {"backslash is an ordinary character", {{"a\\b"}, {"a/b"}}, {{"a\\b"}, {"a/b"}}},
            {"empty list", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto templates = infos(c.input);
        normalizeTemplateList(templates);
        expectTemplates(templates, c.expected);
    }
}

TEST(ExclusionTemplateInfoTest, ExpandTemplateNormalizations) {
    struct Case {
            const char *label;
            std::vector<Templ> input;
            std::vector<Templ> expected; // as a set
    };
    // Segments expand one at a time: two accented segments with two spellings each give the 2 × 2
    // = 4 records of "segments combine".
    const std::vector<Case> cases = {
            {"composed accent", {{eAcuteComposed, true}}, {{eAcuteComposed, true}, {eAcuteDecomposed, true}}},
            {"ASCII", {{"*.tmp", false, true}}, {{"*.tmp", false, true}}},
            {"slash kept as the separator", {{"a/b"}}, {{"a/b"}}},
            {"segments combine",
             {{eAcuteComposed + "/" + eAcuteComposed}},
             {{eAcuteComposed + "/" + eAcuteComposed},
              {eAcuteComposed + "/" + eAcuteDecomposed},
              {eAcuteDecomposed + "/" + eAcuteComposed},
              {eAcuteDecomposed + "/" + eAcuteDecomposed}}},
            {"no de-duplication across records", {{"x"}, {"x", true}}, {{"x"}, {"x", true}}},
            {"empty template", {{""}}, {{""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto templates = infos(c.input);
        expandTemplateNormalizations(templates);
        EXPECT_EQ(asSet(templates), asSet(infos(c.expected)));
    }
}

// Records expand to 2, 1 and 2 variants, 5 in all, and each group stays at its input position.
TEST(ExclusionTemplateInfoTest, ExpansionKeepsGroupsInInputOrder) {
    auto templates = infos({{"z" + eAcuteComposed}, {"a"}, {eAcuteDecomposed + "m"}});
    expandTemplateNormalizations(templates);
    ASSERT_EQ(templates.size(), 5u);
    EXPECT_TRUE(templates[0].templ().startsWith("z"));
    EXPECT_TRUE(templates[1].templ().startsWith("z"));
    EXPECT_EQ(templates[2].templ(), "a");
    EXPECT_TRUE(templates[3].templ().endsWith("m"));
    EXPECT_TRUE(templates[4].templ().endsWith("m"));
}

// Normalizing after expanding merges each group of variants back into one record, in the composed
// spelling with the original flags.
TEST(ExclusionTemplateInfoTest, ExpandThenNormalizeGivesOnePerTemplate) {
    const std::vector<Templ> input = {{eAcuteDecomposed + "t", true}, {"*.log"}, {"Dossier " + eAcuteComposed, false, true}};
    auto templates = infos(input);
    expandTemplateNormalizations(templates);
    normalizeTemplateList(templates);
    expectTemplates(templates, {{eAcuteComposed + "t", true}, {"*.log"}, {"Dossier " + eAcuteComposed, false, true}});
}

TEST(ExclusionTemplateInfoTest, LongMixedTemplateStaysSmall) {
    // Every segment has two spellings: the full combination would hold 2^40 records.
    QStringList segments;
    for (int index = 0; index < 40; ++index) segments << eAcuteComposed;
    auto templates = infos({{segments.join('/'), true}});
    expandTemplateNormalizations(templates);
    QStringList decomposed;
    for (int index = 0; index < 40; ++index) decomposed << eAcuteDecomposed;
    // Only the fully composed and the fully decomposed forms are expected, not the mixed
    // combinations.
    EXPECT_EQ(asSet(templates), asSet(infos({{segments.join('/'), true}, {decomposed.join('/'), true}})));
}

} // namespace ZYN
