/*
 * Tests JsonParserUtility::extractValue, which reads one member of a Poco JSON object into a
 * variable of the caller's type and returns whether this succeeded. The sample object has one
 * member for each situation: a number, a non-ASCII text, a null, a text that is not a number, and
 * a value at the top of the uint64_t range.
 */
#include "libcommonserver/utility/jsonparserutility.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

namespace ZYN {
namespace {

// Returns the top-level object of a JSON text. The text must have an object at its top level.
Poco::JSON::Object::Ptr parse(const std::string &json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

const char *sample =
        R"({"id": 12, "name": "caf\u00e9", "flag": true, "nothing": null, "letters": "abc", "big": 18446744073709551615})";

TEST(JsonParserUtilityTest, NumberReadAsSeveralTypes) {
    const auto object = parse(sample);
    int64_t number = -1;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "id", number));
    EXPECT_EQ(number, 12);
    std::string text = "old";
    // The number 12 converts to every requested type: to its decimal text, to true as a bool (any
    // non-zero value), and to int.
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "id", text));
    EXPECT_EQ(text, "12");
    bool flag = false;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "id", flag));
    EXPECT_TRUE(flag);
    int small = 0;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "id", small));
    EXPECT_EQ(small, 12);
    uint64_t big = 0;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "big", big));
    EXPECT_EQ(big, 18446744073709551615ULL);
}

TEST(JsonParserUtilityTest, TextsKeepTheirCharacters) {
    const auto object = parse(sample);
    std::string narrow;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "name", narrow));
    EXPECT_EQ(narrow, "caf\u00e9");
    std::wstring wide;
    EXPECT_TRUE(JsonParserUtility::extractValue(object, "name", wide));
    EXPECT_EQ(wide, L"caf\u00e9");
}

struct PolicyCase {
        const char *key;
        bool mandatory;
        bool result;
};

TEST(JsonParserUtilityTest, AbsentNullAndUnconvertibleMembers) {
    // Each row gives a member, whether it is mandatory, and the expected result. A null member is
    // accepted in both cases, while an absent or unconvertible member fails only when it is
    // mandatory.
    const auto object = parse(sample);
    const PolicyCase cases[] = {
            {"nothing", true, true},  {"nothing", false, true}, {"missing", true, false},
            {"missing", false, true}, {"letters", true, false}, {"letters", false, true},
    };
    for (const auto &c : cases) {
        int64_t value = 99;
        EXPECT_EQ(JsonParserUtility::extractValue(object, c.key, value, c.mandatory), c.result)
                << c.key << " mandatory=" << c.mandatory;
        // Whatever the result, the target is reset to 0 and does not keep its 99.
        EXPECT_EQ(value, 0) << "the value never keeps what it held: " << c.key;
    }
}

TEST(JsonParserUtilityTest, NullObjectFailsEvenWhenOptional) {
    std::string value = "old";
    // A null object pointer fails even for an optional member, and the target is still reset to
    // its empty value.
    EXPECT_FALSE(JsonParserUtility::extractValue(Poco::JSON::Object::Ptr(), "id", value, false));
    EXPECT_EQ(value, "");
    bool flag = true;
    EXPECT_FALSE(JsonParserUtility::extractValue(Poco::JSON::Object::Ptr(), "id", flag, true));
    EXPECT_FALSE(flag);
}

} // namespace
} // namespace ZYN
