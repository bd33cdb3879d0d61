#include "platform/crashreport/crashtemplate.h"
#include "platform/secretset.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace ZYN::crashreport {
namespace {

struct TemplateCase {
        const char *name;
        bool rewriteInProgress;      // the crash arrives between beginUpdate() and endUpdate()
        bool secretLearntAfterwards; // the event was masked with an older secret set
        bool fallbackExpected;
};

// The handler must never write an event it cannot trust to be whole and masked: the fixed fallback
// goes out instead, in both files.
TEST(CrashTemplateTest, HandlerWritesTheFallbackUnlessTheEventIsWholeAndCurrent) {
    static constexpr TemplateCase cases[] = {
            {"current", false, false, false},
            {"rewriteInProgress", true, false, true},
            {"maskedWithAnOlderSecretSet", false, true, true},
    };
    int secretNumber = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        CrashTemplate crash;
        crash.setPaths(dir.path() / ".crash.tmp", dir.path() / "crash.json", dir.path() / "crash.dump");
        crash.setFallback(R"({"logger":"fallback","value":"@@SIG@@","timestamp":"@@TIME@@"})", "fallback @@SIG@@ @@TIME@@\n");
        crash.setEvent(R"({"logger":"event","user":"jane","value":"@@SIG@@","timestamp":"@@TIME@@"})",
                       "event jane @@SIG@@ @@TIME@@\n", platform::SecretSet::generation());
        if (row.secretLearntAfterwards) {
            platform::SecretSet::instance().add("crash-template-secret-" + std::to_string(++secretNumber));
        }
        if (row.rewriteInProgress) crash.beginUpdate();

        ASSERT_TRUE(crash.claim());
        crash.write(SIGSEGV, 1700000000);

        const std::string signal = std::to_string(SIGSEGV);
        if (row.fallbackExpected) {
            EXPECT_EQ(test::readFile(dir.path() / "crash.json"),
                      R"({"logger":"fallback","value":")" + signal + R"(","timestamp":1700000000})");
            EXPECT_EQ(test::readFile(dir.path() / "crash.dump"), "fallback " + signal + " 1700000000\n");
        } else {
            EXPECT_EQ(test::readFile(dir.path() / "crash.json"),
                      R"({"logger":"event","user":"jane","value":")" + signal + R"(","timestamp":1700000000})");
            EXPECT_EQ(test::readFile(dir.path() / "crash.dump"), "event jane " + signal + " 1700000000\n");
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".crash.tmp"));
        EXPECT_FALSE(crash.claim()); // one crash event per process
    }
}

} // namespace
} // namespace ZYN::crashreport
