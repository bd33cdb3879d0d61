/*
 * Sends raw HTTP requests with a broken Content-Length or a stalled body to the emulator, and
 * checks for a JSON error code and a server that stays healthy afterwards. Each test starts its
 * own emulator process. kHead is a token POST whose header block is left open, so each case adds
 * its own Content-Length, the blank line and any body.
 */
#include "emulatorharness.h"

#include <gtest/gtest.h>

namespace ZYN::test::emulator {
namespace {

constexpr char kHead[] = "POST /login/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n";

TEST(EmulatorHttpTest, AContentLengthThatIsNotANumberIsABadRequest) {
    EmulatorProcess emulator;
    emulator.start();
    // Two of the three values begin with digits, so a length read only up to the first non-digit
    // would let them through; the request stops right after the headers.
    for (const char *length : {"abc", "12x", "1 2"}) {
        const auto reply = emulator.rawCall(std::string(kHead) + "Content-Length: " + length + "\r\n\r\n");
        EXPECT_EQ(reply.status, 400) << length;
        EXPECT_EQ(reply.errorCode(), "bad_request") << length << ": " << reply.body;
    }
    // Asking the health endpoint afterwards shows the bad request left the server running.
    EXPECT_EQ(emulator.admin("GET", "/admin/health").convert<bool>(), true) << "the server still serves";
}

TEST(EmulatorHttpTest, AStalledBodyIsAnsweredOnceTheReadTimeOutPasses) {
    EmulatorProcess emulator;
    emulator.start({"--read-timeout", "1"});
    // Ten of the hundred bytes announced, then nothing: the server must give up and say so, not wait on.
    const auto reply = emulator.rawCall(std::string(kHead) + "Content-Length: 100\r\n\r\ngrant_type", 60);
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.errorCode(), "request_timeout");
    EXPECT_EQ(emulator.admin("GET", "/admin/health").convert<bool>(), true);
}

} // namespace
} // namespace ZYN::test::emulator
