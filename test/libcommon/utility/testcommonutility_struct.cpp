/*
 * Tests writing typed values into a Poco dynamic struct and reading them back. It covers the
 * stored form of each kind, that the first write of a key wins, which exception each kind of bad
 * read raises, range checks on enumerations, and nested or list values built through converter
 * functions. The expectations show reads leave their target unchanged when they throw.
 */
#include "libcommon/utility/commonutility.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

namespace ZYN {

TEST(CommonUtilityStructTest, ValuesRoundTrip) {
    Poco::DynamicStruct str;
    CommonUtility::writeValueToStruct(str, "int", -42);
    CommonUtility::writeValueToStruct(str, "bool", true);
    CommonUtility::writeValueToStruct(str, "int64", int64_t{1} << 40);
    CommonUtility::writeValueToStruct(str, "uint64", uint64_t{1} << 63);
    CommonUtility::writeValueToStruct(str, "text", std::string("caf\xC3\xA9 \n"));
    CommonUtility::writeValueToStruct(str, "wide", std::wstring(L"w\u00E9"));
    CommonUtility::writeValueToStruct(str, "qtext", QStringLiteral("q\u00E9"));
    CommonUtility::writeValueToStruct(str, "bytes", std::vector<unsigned char>{0, 10, 255});
    CommonUtility::writeValueToStruct(str, "channel", VersionChannel::Beta);
    CommonUtility::writeValueToStruct(str, "side", ReplicaSide::Remote);

    // Texts are held as base64, integers with their width, enumerations as 32-bit numbers.
    EXPECT_EQ(str["text"].convert<std::string>(), "Y2Fmw6kgCg==");
    // The stored type is checked with typeid, so an int written through the helper must stay a
    // 32-bit value and not be widened.
    EXPECT_TRUE(str["int"].type() == typeid(int32_t));
    EXPECT_TRUE(str["int64"].type() == typeid(Poco::Int64));
    EXPECT_TRUE(str["channel"].type() == typeid(int32_t));

    // Reads go through a const reference, so the check covers the const overloads, which cannot
    // insert a key.
    const Poco::DynamicStruct &constStr = str;
    int i = 0;
    bool b = false;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    std::string text;
    std::wstring wide;
    QString qtext;
    std::vector<unsigned char> bytes;
    VersionChannel channel = VersionChannel::Prod;
    ReplicaSide side = ReplicaSide::Unknown;
    CommonUtility::readValueFromStruct(constStr, "int", i);
    CommonUtility::readValueFromStruct(constStr, "bool", b);
    CommonUtility::readValueFromStruct(constStr, "int64", i64);
    CommonUtility::readValueFromStruct(constStr, "uint64", u64);
    CommonUtility::readValueFromStruct(constStr, "text", text);
    CommonUtility::readValueFromStruct(constStr, "wide", wide);
    CommonUtility::readValueFromStruct(constStr, "qtext", qtext);
    CommonUtility::readValueFromStruct(constStr, "bytes", bytes);
    CommonUtility::readValueFromStruct(constStr, "channel", channel);
    CommonUtility::readValueFromStruct(constStr, "side", side);
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(b);
    EXPECT_EQ(i64, int64_t{1} << 40);
    EXPECT_EQ(u64, uint64_t{1} << 63);
    EXPECT_EQ(text, "caf\xC3\xA9 \n");
    EXPECT_EQ(wide, L"w\u00E9");
    EXPECT_EQ(qtext, QStringLiteral("q\u00E9"));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 10, 255}));
    EXPECT_EQ(channel, VersionChannel::Beta);
    EXPECT_EQ(side, ReplicaSide::Remote);
}

TEST(CommonUtilityStructTest, FirstInsertionWins) {
    Poco::DynamicStruct str;
    CommonUtility::writeValueToStruct(str, "n", 1);
    // A second write to an existing key does not replace it, so the struct keeps 1.
    CommonUtility::writeValueToStruct(str, "n", 2);
    int n = 0;
    CommonUtility::readValueFromStruct(str, "n", n);
    EXPECT_EQ(n, 1);
}

TEST(CommonUtilityStructTest, ReaderFailures) {
    Poco::DynamicStruct str;
    str.insert("empty", Poco::Dynamic::Var());
    str.insert("word", std::string("abc"));
    str.insert("badBase64", std::string("!!!!"));

    // Preset to 7 so the final check can show that no failing read wrote to it.
    int n = 7;
    try {
        CommonUtility::readValueFromStruct(str, "missing", n);
        FAIL() << "no exception";
    } catch (const Poco::NotFoundException &e) {
        EXPECT_NE(e.displayText().find("missing"), std::string::npos);
    }
    // The failed lookup must not have added the key, as a non-const operator[] would.
    EXPECT_FALSE(str.contains("missing")); // the read did not insert the key

    // An empty value, a non-numeric string and text that is not base64 each raise a different Poco
    // exception.
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "empty", n), Poco::InvalidAccessException);
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "word", n), Poco::SyntaxException);
    std::string text;
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "badBase64", text), Poco::DataFormatException);
    EXPECT_EQ(n, 7);
}

TEST(CommonUtilityStructTest, CheckedEnumerations) {
    struct Case {
            int value;
            bool valid;
    };
    // VersionChannel accepts 0 to 5; 6, negatives and large numbers are rejected.
    const Case cases[] = {{0, true}, {5, true}, {6, false}, {-1, false}, {1000, false}};
    for (const auto &c : cases) {
        Poco::DynamicStruct str;
        str.insert("channel", c.value);
        VersionChannel channel = VersionChannel::Next;
        if (c.valid) {
            CommonUtility::readValueFromStruct(str, "channel", channel);
            EXPECT_EQ(ZYN::toInt(channel), c.value);
        } else {
            EXPECT_THROW(CommonUtility::readValueFromStruct(str, "channel", channel), CommonUtility::InvalidEnumerationValue)
                    << c.value;
            // A rejected value throws before assigning, so the preset Next survives.
            EXPECT_EQ(channel, VersionChannel::Next) << "left unchanged";
        }
    }

    Poco::DynamicStruct str;
    str.insert("mode", 3);
    str.insert("type", -1);
    VirtualFileMode mode = VirtualFileMode::Off;
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "mode", mode), CommonUtility::InvalidEnumerationValue);
    NodeType type = NodeType::Unknown;
    // Passing a further NodeType argument does not make -1 acceptable.
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "type", type, NodeType::Directory),
                 CommonUtility::InvalidEnumerationValue);
    EXPECT_STREQ(CommonUtility::InvalidEnumerationValue().what(), "Invalid enumeration value");
}

TEST(CommonUtilityStructTest, NestedConvertersAndLists) {
    struct Point {
            int x = 0;
            int y = 0;
    };
    // The converters turn a Point into a nested struct and back, so the helpers can store a type
    // they know nothing about.
    const auto toVar = [](const Point &p) {
        Poco::DynamicStruct s;
        CommonUtility::writeValueToStruct(s, "x", p.x);
        CommonUtility::writeValueToStruct(s, "y", p.y);
        return Poco::Dynamic::Var(s);
    };
    const auto fromVar = [](const Poco::Dynamic::Var &var) {
        const auto &s = var.extract<Poco::DynamicStruct>();
        Point p;
        CommonUtility::readValueFromStruct(s, "x", p.x);
        CommonUtility::readValueFromStruct(s, "y", p.y);
        return p;
    };

    Poco::DynamicStruct str;
    CommonUtility::writeValueToStruct(str, "point", Point{3, 4}, toVar);
    // The list form applies the converter to each element and stores the results as a Poco array.
    CommonUtility::writeValueListToStruct(str, "points", std::vector<Point>{{1, 2}, {5, 6}}, toVar);
    // writeRawValueToStruct stores the string as given, without base64 encoding, so an ordinary
    // read later decodes it.
    CommonUtility::writeRawValueToStruct(str, "raw", "aGk=");
    str.insert("notStruct", 5);

    Point p;
    CommonUtility::readValueFromStruct(str, "point", p, fromVar);
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 4);
    // A value that is not a struct fails in the converter's extract, and that exception passes
    // through the read unchanged.
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "notStruct", p, fromVar), Poco::BadCastException);
    EXPECT_THROW(CommonUtility::readValueFromStruct(str, "nothing", p, fromVar), Poco::NotFoundException);

    const auto &points = str["points"].extract<Poco::Dynamic::Array>();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(fromVar(points[1]).y, 6);

    EXPECT_EQ(str["raw"].convert<std::string>(), "aGk=");
    std::string decoded;
    CommonUtility::readValueFromStruct(str, "raw", decoded);
    EXPECT_EQ(decoded, "hi");
}

} // namespace ZYN
