/*
 * Tests how BackError reads a service error body: the error object may be wrapped under "error" or
 * stand at the top level, and code, description, context.reason and context.model are taken from
 * it. Input that is not a JSON object, or an "error" that is a string, leaves every field empty.
 */
#include "libsyncengine/jobs/network/zyndro_api/backerror.h"

#include <gtest/gtest.h>

namespace ZYN {

TEST(BackErrorTest, ReadsTheErrorObjectWithOrWithoutItsWrapper) {
    struct Case {
            std::string json;
            BackError expected;
    };
    const std::vector<Case> cases{
            {R"({"error":{"code":"lock_error","description":"locked"}})", {"lock_error", "locked", "", ""}},
            {R"({"code":"object_not_found","context":{"model":"Drive"}})", {"object_not_found", "", "", "Drive"}},
            {R"({"result":"error","error":{"code":"c","description":"d","context":{"reason":"r","model":"m"}}})",
             {"c", "d", "r", "m"}},
            {R"({"error":"invalid_grant"})", {}},
            {R"({"error":{"code":null,"description":7}})", {"", "7", "", ""}},
            {"not json", {}},
            {"[1,2]", {}},
            {"", {}},
    };
    for (const auto &c : cases) {
        const BackError error(c.json);
        EXPECT_EQ(error.code, c.expected.code) << c.json;
        EXPECT_EQ(error.description, c.expected.description) << c.json;
        EXPECT_EQ(error.reason, c.expected.reason) << c.json;
        EXPECT_EQ(error.model, c.expected.model) << c.json;
    }
    // A null object pointer is accepted and gives an empty code.
    EXPECT_TRUE(BackError(Poco::JSON::Object::Ptr()).code.empty());
}

} // namespace ZYN
