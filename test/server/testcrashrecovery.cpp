/*
 * Tests CrashRecovery on the fixture's settings database, with a fixed clock and an error sink
 * that only counts. recovery() builds a new object on each call over the same database, so state
 * carries from one case to the next only through the stored restart dates. storeServerRestart and
 * serverRestart write and read the server's last self-restart date as a plain integer.
 */
#include "settingsdb.h"

#include "server/crashrecovery.h"

#include "libcommonserver/log/log.h"
#include "support/scopedenv.h"

#include <gtest/gtest.h>

namespace ZYN::test {
namespace {

// The fixed 'now' that every recovery object reads, so the window arithmetic in the cases is
// exact.
constexpr int64_t now = 1'800'000'000;

class CrashRecoveryTest : public SettingsDbTest {
    protected:
        CrashRecovery recovery() {
            return CrashRecovery(_db, Log::mainLogger(), [] { return now; }, [this](const Error &) { ++_errors; });
        }
        void storeServerRestart(int64_t value) {
            bool found = false;
            // The row must already exist in a fresh database; the test stops if it does not.
            ASSERT_TRUE(_db->updateAppState(AppStateKey::LastServerSelfRestartDate, value, found));
            ASSERT_TRUE(found);
        }
        int64_t serverRestart() {
            AppStateValue value = int64_t(0);
            bool found = false;
            EXPECT_TRUE(_db->selectAppState(AppStateKey::LastServerSelfRestartDate, value, found));
            return std::get<int64_t>(value);
        }

        int _errors = 0;
};

TEST_F(CrashRecoveryTest, TwoCrashRestartsWithinTheWindowStopTheServer) {
    struct Case {
            const char *name;
            int64_t stored;
            bool crashRecovered;
            bool quit;
            int64_t storedAfter;
    };
    // Each case stores a date, runs recovery and checks the quit decision and the date left
    // stored. With a crash, stored now - 60 gives a difference of 60, still inside the default
    // window, so the server quits; now - 61 is just outside, so it does not. A stored 0 means no
    // earlier crash, and -1 is left as 0.
    const std::vector<Case> cases{
            {"normal start after a crash restart", now - 5, false, false, 0},
            {"normal start after a no-restart request", -1, false, false, 0},
            {"first crash", 0, true, false, now},
            {"crash restart exactly a window ago", now - 60, true, true, now},
            {"crash restart just outside the window", now - 61, true, false, now},
            {"crash restart a moment ago", now - 1, true, true, now},
            {"crash restart in the future (clock set back)", now + 30, true, true, now},
            {"crash after a no-restart request", -1, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        storeServerRestart(c.stored);
        bool quit = false;
        std::string message;
        recovery().handleCrashRecovery(c.crashRecovered, CrashRecovery::defaultWindowSeconds, quit, message);
        EXPECT_EQ(quit, c.quit);
        EXPECT_EQ(message.empty(), !c.quit) << message;
        EXPECT_EQ(serverRestart(), c.storedAfter);
    }
    EXPECT_EQ(_errors, 0);
}

TEST_F(CrashRecoveryTest, AClientCrashRestartCountsWithinTheWindowOnly) {
    // A client restart date counts when now minus it is at most 60; a date ahead of now (now + 10)
    // also counts, and 0 never does.
    const std::vector<std::pair<int64_t, bool>> cases{{0, false}, {now - 60, true}, {now - 61, false}, {now + 10, true}};
    for (const auto &[stored, recent] : cases) {
        bool found = false;
        ASSERT_TRUE(_db->updateAppState(AppStateKey::LastClientSelfRestartDate, stored, found));
        EXPECT_EQ(recovery().clientCrashedRecently(60), recent) << stored;
    }
}

TEST_F(CrashRecoveryTest, TheWindowIsScaledOnlyByAValidFactor) {
    const std::vector<std::pair<const char *, int>> cases{
            {nullptr, 60}, {"0.5", 30}, {"2", 120}, {"0", 60}, {"-1", 60}, {"abc", 60}, {"1x", 60}, {"1e9", 60}};
    for (const auto &[value, seconds] : cases) {
        const ScopedEnv env(CrashRecovery::windowScaleVariable, value);
        EXPECT_EQ(CrashRecovery::windowSeconds(), seconds) << (value ? value : "unset");
    }
}

} // namespace
} // namespace ZYN::test
