#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"

#include <log4cplus/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ZYN {

class ParmsDb;

// Decides whether a server started again after a crash may go on: two crash restarts within the window make a crash
// loop, and the server stops. Also tells whether the client crashed recently. The restart times live in the
// application state of the settings database, so they outlive the processes. Runs on the main thread; the clock and
// the error sink are handed in so that a test sets the time.
class CrashRecovery {
    public:
        using Clock = std::function<int64_t()>; // seconds since the epoch
        using ErrorSink = std::function<void(const Error &)>;

        static constexpr int defaultWindowSeconds = 60;
        // A factor on the window, for tests that cannot wait a minute: a positive decimal number.
        static constexpr const char *windowScaleVariable = "ZYNDRO_TEST_TIME_SCALE";
        // The window, scaled by the variable when it holds a valid factor.
        static int windowSeconds();

        CrashRecovery(std::shared_ptr<ParmsDb> db, log4cplus::Logger logger, Clock clock, ErrorSink addError);

        // Records this start and says whether the server must stop (quit true) because it crashed twice in a short
        // time, or because the previous session asked not to be restarted after a crash. The reason, for the user, in
        // message when quit is set. A failure to read or write the state lets the server go on.
        void handleCrashRecovery(bool crashRecovered, int windowSeconds, bool &quit, std::string &message);

        // A restart after a crash recorded at most `seconds` ago (or in the future: the clock went back).
        [[nodiscard]] bool serverCrashedRecently(int seconds);
        [[nodiscard]] bool clientCrashedRecently(int seconds);

        static int64_t systemNow();

    private:
        [[nodiscard]] bool crashedRecently(AppStateKey key, int seconds);
        void store(AppStateKey key, int64_t value);

        std::shared_ptr<ParmsDb> _db;
        log4cplus::Logger _logger;
        Clock _clock;
        ErrorSink _addError;
};

} // namespace ZYN
