/*
 * Runs the sync loop against a fake host and reads back the performance traces it spools to disk,
 * checking that each cycle yields one transaction whose spans are the steps it ran. Each test
 * installs a recording handler as the process-wide instance before building the loop, sets the
 * host's flags, then polls the outbox until a transaction file appears. A cycle that is
 * interrupted spools nothing until a later cycle completes.
 */
#include "fakesyncloop.h"

#include "libcommon/log/sentry/sentrytesthelpers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

// The loop's traces reach the process-wide handler, here one over a client that keeps every trace.
class SyncPalWorkerTraceTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // The handler is made global before the loop exists, so the first cycle's trace
            // already has somewhere to go.
            _handler = std::make_shared<RecordingHandler>(makeClient(_dir.path(), 1.0));
            RecordingHandler::setInstance(_handler);
            _handler->setReportingActive(true);
            _loop = makeLoop(_host);
        }
        void TearDown() override {
            // The loop's thread is stopped and joined before the global handler is cleared, so no
            // trace is emitted after the test's handler is gone.
            _loop->stop();
            _loop->waitForExit();
            RecordingHandler::setInstance(nullptr);
        }

        // Name and status of each recorded cycle, with its step spans sorted.
        std::vector<std::string> cycles() const {
            std::vector<std::string> result;
            // Reads every spooled event in the outbox and skips any event that is not a
            // transaction.
            for (const auto &file : spooledFiles(_dir.path() / "outbox")) {
                const auto event = readEvent(file);
                if (event->optValue<std::string>("type", "") != "transaction") continue;
                std::vector<std::string> spans;
                const auto array = event->getArray("spans");
                for (unsigned int i = 0; i < array->size(); ++i) {
                    spans.push_back(array->getObject(i)->getValue<std::string>("op") + ":" +
                                    array->getObject(i)->getValue<std::string>("status"));
                }
                // Sorting makes the text independent of the order in which the file lists the
                // spans.
                std::sort(spans.begin(), spans.end());
                // Each line is the transaction name and its trace status, followed by the sorted
                // op:status pairs, e.g. "Synchronisation:ok UpdateDetection1:ok".
                std::string text = event->getValue<std::string>("transaction") + ":" +
                                   event->getObject("contexts")->getObject("trace")->getValue<std::string>("status");
                for (const auto &span : spans) text += " " + span;
                result.push_back(text);
            }
            return result;
        }

        TempDir _dir;
        std::shared_ptr<RecordingHandler> _handler;
        std::shared_ptr<FakeLoopHost> _host = std::make_shared<FakeLoopHost>();
        std::shared_ptr<SyncPalWorker> _loop;
};

TEST_F(SyncPalWorkerTraceTest, ACycleIsOneTraceWithOneSpanPerStep) {
    // Setting snapshotChanged lets the fake host start a cycle; with changes found, the full chain
    // of steps runs and each step adds one span.
    _host->snapshotChanged = true;
    _loop->start();
    ASSERT_TRUE(eventually([&] { return !cycles().empty(); }));
    EXPECT_EQ(cycles(), std::vector<std::string>{"Synchronisation:ok Propagation1:ok Propagation2:ok Reconciliation1:ok "
                                                 "Reconciliation2:ok Reconciliation4:ok UpdateDetection1:ok "
                                                 "UpdateDetection2:ok"});
}

TEST_F(SyncPalWorkerTraceTest, NothingChangedClosesTheDetectionAndTheCycle) {
    // With no changes found, the cycle ends after the first detection step, so that is the only
    // span under an ok transaction.
    _host->changesFound = false;
    _host->snapshotChanged = true;
    _loop->start();
    ASSERT_TRUE(eventually([&] { return !cycles().empty(); }));
    EXPECT_EQ(cycles(), std::vector<std::string>{"Synchronisation:ok UpdateDetection1:ok"});
}

TEST_F(SyncPalWorkerTraceTest, ARestartedCycleIsReplacedByTheNextOne) {
    // The conflict finder's next run returns DataError, which makes the loop reset its shared
    // objects instead of finishing the cycle.
    _host->worker(SyncStepWorker::ConflictFinder)->queue(ExitCode::DataError);
    _host->snapshotChanged = true;
    _loop->start();
    ASSERT_TRUE(eventually([&] { return _host->count("resetSharedObjects") == 1; }));
    EXPECT_TRUE(cycles().empty()); // the interrupted cycle stays open
    // The follow-up cycle finds nothing, so its single-span trace is the only one spooled; the
    // interrupted cycle's transaction never reaches the outbox.
    _host->changesFound = false;
    _host->snapshotChanged = true;
    ASSERT_TRUE(eventually([&] { return !cycles().empty(); }));
    EXPECT_EQ(cycles(), std::vector<std::string>{"Synchronisation:ok UpdateDetection1:ok"});
}

} // namespace
} // namespace ZYN::test
