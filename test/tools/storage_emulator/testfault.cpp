/*
 * Drives the emulator's fault injection through the admin faults endpoint and checks what a client
 * then sees. A rule names a route or route family, and can add a method, a kind, and counts such
 * as times and skip; matching replies are then replaced, delayed or dropped. The tests post a rule
 * with fault, call a route such as the profile, and check that the route answers normally once the
 * rule is used up or the faults are deleted. Bad rules are refused with a description naming the
 * bad part, and none of them is stored.
 */
#include "emulatorharness.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <chrono>

namespace ZYN::test::emulator {
namespace {

class FaultTest : public testing::Test {
    protected:
        void SetUp() override {
            emulator.start();
            account = setupAccount(emulator);
        }

        HttpResult profile() { return emulator.call({"GET", "/2/profile", "", "application/json", account.accessToken}); }
        // Posts a rule as the admin; the reply of emulator.admin is not used.
        void fault(const std::string &json) { emulator.admin("POST", "/admin/faults", json); }

        EmulatorProcess emulator;
        Account account;
};

TEST_F(FaultTest, EachReplyFaultAppliesOnceThenTheRouteRecovers) {
    struct Case {
            std::string rule;
            int status;
            std::string code;
            std::function<void(const HttpResult &)> check;
    };
    // The check for cases whose status and error code already say everything.
    const auto none = [](const HttpResult &) {};
    // Rules are written without braces so the loop can wrap each one with route profile and times
    // 1. Product and drive maintenance answer as 400 errors, while not_renew and asleep answer as
    // a 200 profile with maintenance fields, so their code is empty and the error code is not
    // checked.
    const Case cases[] = {
            {R"("kind":"status","status":409,"code":"conflict_error","model":"File")", 409, "conflict_error",
             [](const HttpResult &r) {
                 EXPECT_EQ(r.json()->getObject("error")->getObject("context")->getValue<std::string>("model"), "File");
             }},
            {R"("kind":"status","status":503,"code":"service_unavailable")", 503, "service_unavailable", none},
            {R"("kind":"expired_token")", 401, "not_authorized", none},
            {R"("kind":"rate_limit","retry_after":7)", 429, "too_many_requests",
             [](const HttpResult &r) { EXPECT_EQ(r.headers.at("retry-after"), "7"); }},
            {R"("kind":"maintenance","maintenance":"product")", 400, "product_maintenance", none},
            {R"("kind":"maintenance","maintenance":"drive","reason":"not_renew")", 400, "drive_is_in_maintenance_error",
             [](const HttpResult &r) {
                 EXPECT_EQ(r.json()->getObject("error")->getObject("context")->getValue<std::string>("reason"), "not_renew");
             }},
            {R"("kind":"maintenance","maintenance":"not_renew")", 200, "",
             [](const HttpResult &r) {
                 EXPECT_EQ(r.json()->getObject("data")->getValue<std::string>("maintenance_reason"), "not_renew");
             }},
            {R"("kind":"maintenance","maintenance":"asleep")", 200, "",
             [](const HttpResult &r) {
                 const auto data = r.json()->getObject("data");
                 EXPECT_EQ(data->getValue<std::string>("maintenance_reason"), "technical");
                 EXPECT_EQ(data->getArray("maintenance_types")->getObject(0)->getValue<std::string>("code"), "asleep");
             }},
    };
    for (const auto &c : cases) {
        // times 1 limits the rule to the next matching request; the second profile call below must
        // then succeed, which also keeps one case's rule from reaching the next case.
        fault("{\"route\":\"profile\",\"times\":1," + c.rule + "}");
        const auto reply = profile();
        EXPECT_EQ(reply.status, c.status) << c.rule << ": " << reply.body;
        if (!c.code.empty()) {
            EXPECT_EQ(reply.errorCode(), c.code) << c.rule;
        }
        c.check(reply);
        const auto after = profile();
        EXPECT_EQ(after.status, 200) << c.rule;
        EXPECT_TRUE(after.json()->getObject("data")->has("email")) << c.rule;
    }
}

TEST_F(FaultTest, DroppedConnectionGivesNoReply) {
    fault(R"({"route":"profile","kind":"drop","times":1})");
    // When the connection closes with no reply, the client call throws a Poco exception instead of
    // returning a status.
    EXPECT_THROW(profile(), Poco::Exception);
    EXPECT_EQ(profile().status, 200);
}

TEST_F(FaultTest, LatencyDelaysButKeepsTheReply) {
    fault(R"({"route":"profile","kind":"latency","latency_ms":300,"times":1})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(profile().status, 200);
    // The time is measured around the call, so at least the injected 300 ms must have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // The request log for the profile route records which fault touched each request; the first
    // record belongs to the delayed call, the only profile call in this test.
    const auto records = emulator.admin("GET", "/admin/requests?route=profile").extract<Poco::JSON::Array::Ptr>();
    ASSERT_GE(records->size(), 1u);
    EXPECT_EQ(records->getObject(0)->getValue<std::string>("fault"), "latency");
}

TEST_F(FaultTest, RulesMatchRouteFamiliesMethodsAndSkipCounts) {
    // session_* matches the upload-session routes but only for POST, and skip 1 lets the first
    // match through before the rule applies.
    fault(R"({"route":"session_*","method":"POST","kind":"status","status":500,"code":"boom","skip":1})");
    const std::string start = drivePath(account, "/upload/session/start");
    const std::string body = "{\"file_name\":\"x\",\"directory_id\":\"" + std::to_string(account.rootId) +
                             "\",\"total_size\":\"1\",\"total_chunks\":\"1\"}";
    const auto first = emulator.call({"POST", start, body, "application/json", account.accessToken});
    EXPECT_EQ(first.status, 200) << "the first match is skipped";
    // The first session's token is used below to show that a DELETE on the same route family is
    // not matched.
    const auto token = first.json()->getObject("data")->getValue<std::string>("token");
    EXPECT_EQ(emulator.call({"POST", start, body, "application/json", account.accessToken}).status, 500);
    EXPECT_EQ(
            emulator.call({"DELETE", drivePath(account, "/upload/session/" + token), "", "application/json", account.accessToken})
                    .status,
            200)
            << "DELETE is not matched";
    EXPECT_EQ(profile().status, 200) << "other routes are not matched";

    // Deleting all faults clears the rule, after which the start call succeeds again.
    emulator.admin("DELETE", "/admin/faults");
    EXPECT_EQ(emulator.call({"POST", start, body, "application/json", account.accessToken}).status, 200);
}

TEST_F(FaultTest, TokenEndpointCanFailToo) {
    fault(R"({"route":"token","kind":"status","status":500,"code":"internal"})");
    // The token endpoint takes no bearer token, yet a rule on route token still fails it with the
    // rule's status.
    const auto reply = emulator.call(
            {"POST", "/login/token",
             "grant_type=refresh_token&refresh_token=" + account.refreshToken + "&client_id=B3C7D1E2-0A4F-4C6B-9D8E-7F1A2B3C4D5E",
             "application/x-www-form-urlencoded"});
    EXPECT_EQ(reply.status, 500);
}

TEST_F(FaultTest, BadRulesAreRefused) {
    struct Case {
            const char *rule;
            const char *named; // what the description must name
    };
    // Each bad rule must come back 400 validation_failed with a description holding the named
    // text; an empty named string is found in any description, so the status 42 case checks only
    // the code. A redirect rule needs a location and a 3xx status.
    const Case cases[] = {
            {R"({"kind":"explode"})", "explode"},
            {R"({"kind":"status","status":42})", ""},
            {R"({"kind":"maintenance","maintenance":"tea-break"})", "tea-break"},
            {R"({"route":"profil","kind":"drop"})", "profil"},
            {R"({"route":"admin","kind":"drop"})", "admin"},
            {R"({"route":"nothing_*","kind":"drop"})", "nothing_"},
            {R"({"route":"token","kind":"redirect"})", "location"},
            {R"({"route":"token","kind":"redirect","location":"https://elsewhere/","status":200})", "3xx"},
            // These routes answer bytes, CSV or a page: a 200 carrying JSON would pass for their content.
            {R"({"route":"download","kind":"maintenance","maintenance":"asleep"})", "download"},
            {R"({"route":"listing_full","kind":"maintenance","maintenance":"not_renew"})", "listing_full"},
    };
    for (const auto &c : cases) {
        const auto reply = emulator.call(
                {"POST", "/admin/faults", c.rule, "application/json", "", {{"X-Admin-Secret", emulator.adminSecret()}}});
        EXPECT_EQ(reply.status, 400) << c.rule;
        EXPECT_EQ(reply.errorCode(), "validation_failed") << c.rule;
        const auto description = reply.json()->getObject("error")->getValue<std::string>("description");
        EXPECT_NE(description.find(c.named), std::string::npos) << c.rule << ": " << description;
    }
    // No refused rule may be stored, so the fault list is empty afterwards.
    EXPECT_EQ(emulator.admin("GET", "/admin/faults").extract<Poco::JSON::Array::Ptr>()->size(), 0u);
    // Without the admin secret header even a well-formed rule gets 401.
    const auto noSecret = emulator.call({"POST", "/admin/faults", R"({"kind":"drop"})", "application/json"});
    EXPECT_EQ(noSecret.status, 401);
}

TEST_F(FaultTest, AMaintenanceReplyInA200LeavesRoutesWithoutJsonAlone) {
    const int64_t file = makeItem(emulator, account.rootId, "kept.txt", false, "file bytes");
    // Route * covers every route: the profile answers 200 with asleep maintenance data, but the
    // download must still return the file's bytes, since a 200 JSON body there would pass for the
    // file's content.
    fault(R"({"route":"*","kind":"maintenance","maintenance":"asleep"})");
    const auto asleep = profile();
    ASSERT_EQ(asleep.status, 200);
    EXPECT_EQ(asleep.json()->getObject("data")->getValue<std::string>("maintenance_reason"), "technical");
    const auto download = emulator.call({"GET", drivePath(account, "/files/" + std::to_string(file) + "/download"), "",
                                         "application/json", account.accessToken});
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "file bytes");
}

} // namespace
} // namespace ZYN::test::emulator
