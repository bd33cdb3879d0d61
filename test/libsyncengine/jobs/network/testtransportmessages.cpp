/*
 * Checks the texts that transport failures leave behind. TLS certificate refusals must name the
 * host, problems with the CA file must name the file and ZYNDRO_CA_FILE, and a token request that
 * gets no answer must state how long it waited. requestFailureText makes one request to a
 * TlsTestServer and returns the job's error code and description. contextFailureText returns the
 * text of the exception thrown by makeClientContext.
 */
#include "testjob.h"

#include "libsyncengine/jobs/network/login/refreshtokenjob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/tlstestserver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace ZYN::test {

namespace {

// The words a failure leaves for the user: the job's error description, or the text of the exception.
std::string requestFailureText(const std::string &host, const std::filesystem::path &caDir) {
    TlsTestServer server(caDir, host);
    TestRequestJob job("https://" + host + ":" + std::to_string(server.port()) + "/record");
    // A single try, so the first failure is the one reported.
    job.setTrials(1);
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
    return job.backError().code + ": " + job.backError().description;
}

std::string contextFailureText(const std::string &caFile) {
    try {
        (void)AbstractNetworkJob::makeClientContext(caFile);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // This contains none of the expected words, so a context built without an error fails the
    // check.
    return "no failure";
}

} // namespace

TEST(TransportMessagesTest, FailuresNameTheirCauseAndTheHostOrFile) {
    (void)testCaDir();
    TempDir dir;
    // A separate CA that the client does not know. The first case serves a certificate from it.
    makeCa(dir.path() / "stranger");
    const std::string garbage = (dir.path() / "garbage.pem").string();
    std::ofstream(garbage) << "not a certificate\n";
    const std::string missing = (dir.path() / "missing.pem").string();

    struct Case {
            const char *fault;
            std::function<std::string()> failure;
            std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
            {"certificate of an unknown CA",
             [&] { return requestFailureText("127.0.0.1", dir.path() / "stranger"); },
             {"certificate_refused", "certificate of 127.0.0.1", "unable to get local issuer certificate"}},
            {"certificate for another host",
             [&] { return requestFailureText("127.0.0.2", testCaDir()); },
             {"certificate_refused", "certificate of 127.0.0.2", "not made out for 127.0.0.2"}},
            {"missing CA file", [&] { return contextFailureText(missing); }, {missing, "ZYNDRO_CA_FILE", "No such file"}},
            {"CA file that is a folder",
             [&] { return contextFailureText(dir.path().string()); },
             {dir.path().string(), "ZYNDRO_CA_FILE", "not a regular file"}},
            {"CA file without a certificate", [&] { return contextFailureText(garbage); }, {garbage, "ZYNDRO_CA_FILE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string text = c.failure();
        // Each expected fragment must occur somewhere in the text.
        for (const auto &words : c.expected) EXPECT_NE(text.find(words), std::string::npos) << text;
    }
}

TEST(TransportMessagesTest, TokenRequestWithoutAnswerFailsOnceWithItsWait) {
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    // The 4000 ms delay outlasts the 1 s wait set below, so the job gives up before the answer
    // comes.
    emulator.addFault(R"({"route":"token","kind":"latency","latency_ms":4000})");
    RefreshTokenJob job((ApiToken(account.rawToken)));
    job.setAnswerTimeout(1);
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::NetworkError) << toString(result);
    EXPECT_EQ(job.backError().code, "no_answer");
    EXPECT_EQ(job.backError().description, "no answer from 127.0.0.1 within 1 s");
    EXPECT_EQ(job.trials(), 0) << "not sent again: the caller is waiting";
}

} // namespace ZYN::test
