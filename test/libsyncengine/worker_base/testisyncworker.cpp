#include "libsyncengine/worker_base/isyncworker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ZYN {
namespace {

class RecordingHost : public SyncWorkerHost {
    public:
        int syncDbId() const override { return 7; }
        void addError(const Error &error) override {
            const std::scoped_lock lock(_mutex);
            _errors.push_back(error);
        }
        std::vector<Error> errors() const {
            const std::scoped_lock lock(_mutex);
            return _errors;
        }

    private:
        mutable std::mutex _mutex; // guards _errors
        std::vector<Error> _errors;
};

// Runs until released or stopped, then ends with the code and cause a test chose.
class ScriptedWorker : public ISyncWorker {
    public:
        ScriptedWorker(std::shared_ptr<SyncWorkerHost> host, std::chrono::seconds delay = std::chrono::seconds(0)) :
            ISyncWorker(std::move(host), "Scripted Worker", "SCRW", delay) {}
        ~ScriptedWorker() override {
            // The subclass joins before its members go: execute() reads them.
            stop();
            release();
            waitForExit();
        }

        void finishWith(ExitCode code, ExitCause cause) {
            const std::scoped_lock lock(_mutex);
            _code = code;
            _cause = cause;
        }
        void release() {
            const std::scoped_lock lock(_mutex);
            _released = true;
            _wake.notify_all();
        }
        // The next run waits for release() again.
        void hold() {
            const std::scoped_lock lock(_mutex);
            _released = false;
        }
        bool interrupted() const { return _interrupted; }
        // execute() waits on a condition that includes the stop request: wake it.
        void stop() override {
            ISyncWorker::stop();
            const std::scoped_lock lock(_mutex);
            _wake.notify_all();
        }

    protected:
        void execute() override {
            bool interrupted = false;
            waitForStartDelay(interrupted);
            _interrupted = interrupted;
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _released || stopAsked(); });
            const ExitCode code = _code;
            setExitCause(_cause);
            lock.unlock();
            setDone(code);
        }

    private:
        std::mutex _mutex; // guards _released, _code, _cause
        std::condition_variable _wake;
        bool _released = false;
        ExitCode _code = ExitCode::Ok;
        ExitCause _cause = ExitCause::Unknown;
        std::atomic<bool> _interrupted{false};
};

TEST(ISyncWorkerTest, OkRunEndsCleanWithoutErrorRecord) {
    auto host = std::make_shared<RecordingHost>();
    ScriptedWorker worker(host);
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    EXPECT_EQ(worker.exitCode(), ExitCode::Unknown);
    worker.release();
    worker.waitForExit();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(worker.stopAsked());
    EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
    EXPECT_TRUE(host->errors().empty());
    EXPECT_EQ(worker.syncDbId(), 7);
}

TEST(ISyncWorkerTest, FailedRunsHandOneErrorRecordWithShortNameCodeAndCause) {
    struct Case {
            ExitCode code;
            ExitCause cause;
    };
    for (const Case &c : {Case{ExitCode::Unknown, ExitCause::DbAccessError}, Case{ExitCode::SystemError, ExitCause::Unknown},
                          Case{ExitCode::NetworkError, ExitCause::Unknown}}) {
        auto host = std::make_shared<RecordingHost>();
        ScriptedWorker worker(host);
        worker.finishWith(c.code, c.cause);
        worker.start();
        worker.release();
        worker.waitForExit();
        EXPECT_EQ(worker.exitCode(), c.code);
        EXPECT_EQ(worker.exitCause(), c.cause);
        const auto errors = host->errors();
        ASSERT_EQ(errors.size(), 1u) << toString(c.code);
        EXPECT_EQ(errors[0].syncDbId(), 7);
        EXPECT_EQ(errors[0].workerName(), "SCRW");
        EXPECT_EQ(errors[0].exitCode(), c.code);
        EXPECT_EQ(errors[0].exitCause(), c.cause);
    }
}

TEST(ISyncWorkerTest, StandaloneWorkerReportsThroughItsCodeOnly) {
    ScriptedWorker worker(nullptr);
    EXPECT_EQ(worker.syncDbId(), -1);
    worker.finishWith(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);
    worker.start();
    worker.release();
    worker.waitForExit();
    EXPECT_EQ(worker.exitCode(), ExitCode::SystemError);
}

TEST(ISyncWorkerTest, StartOnARunningWorkerAndStopOutsideARunChangeNothing) {
    ScriptedWorker worker(std::make_shared<RecordingHost>());
    worker.stop(); // never started: not carried into the next run
    EXPECT_FALSE(worker.stopAsked());
    worker.start();
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.stopAsked());
    worker.stop();
    worker.stop();
    EXPECT_TRUE(worker.stopAsked() || !worker.isRunning());
    worker.waitForExit();
    worker.waitForExit(); // joined once, the second is a no-op
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
}

TEST(ISyncWorkerTest, ARestartedWorkerBeginsWithUnknownCodeAndCause) {
    auto host = std::make_shared<RecordingHost>();
    ScriptedWorker worker(host);
    worker.finishWith(ExitCode::DataError, ExitCause::DbEntryNotFound);
    worker.start();
    worker.release();
    worker.waitForExit();
    ASSERT_EQ(worker.exitCode(), ExitCode::DataError);

    // Held, so that the second run cannot end before its code and cause are read.
    worker.hold();
    worker.finishWith(ExitCode::Ok, ExitCause::Unknown);
    worker.start();
    EXPECT_EQ(worker.exitCode(), ExitCode::Unknown);
    EXPECT_EQ(worker.exitCause(), ExitCause::Unknown);
    worker.release();
    worker.waitForExit();
    EXPECT_EQ(worker.exitCode(), ExitCode::Ok);
}

TEST(ISyncWorkerTest, StopDuringTheStartDelayInterruptsIt) {
    ScriptedWorker worker(std::make_shared<RecordingHost>(), std::chrono::seconds(3600));
    worker.start();
    worker.stop();
    worker.waitForExit(); // an hour's delay would hang here without the interruption
    EXPECT_TRUE(worker.interrupted());
    EXPECT_EQ(worker.exitCode(), ExitCode::Ok);

    ScriptedWorker quick(std::make_shared<RecordingHost>());
    quick.start();
    quick.release();
    quick.waitForExit();
    EXPECT_FALSE(quick.interrupted());
}

TEST(ISyncWorkerTest, DestroyingARunningWorkerStopsAndJoinsIt) {
    auto worker = std::make_unique<ScriptedWorker>(std::make_shared<RecordingHost>());
    worker->start();
    ASSERT_TRUE(worker->isRunning());
    worker.reset(); // would hang or terminate if the thread were left running
    SUCCEED();
}

TEST(ISyncWorkerTest, ExitCodesAndCausesPrintAsNameAndNumber) {
    std::ostringstream stream;
    stream << ExitCode::Ok << " " << ExitCause::Unknown;
    EXPECT_EQ(stream.str(), toStringWithCode(ExitCode::Ok) + " " + toStringWithCode(ExitCause::Unknown));
    EXPECT_EQ(toStringWithCode(ExitCode::Ok), "Ok(0)");
}

} // namespace
} // namespace ZYN
