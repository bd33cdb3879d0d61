/*
 * Tests performance traces by starting and stopping trace objects for a sync id, then reading back
 * the transaction events spooled into the outbox folder. The fixture installs a fresh recording
 * handler as the process-wide instance before each test and removes it after, so every pTraces
 * object in a test reaches that handler. A child is recorded only while a running trace of the
 * parent kind its descriptor names exists for the same sync id. A pTraceId of 0 means nothing was
 * recorded. Checks look at transaction names, statuses and the order of spans.
 */
#include "sentrytesthelpers.h"

#include "libcommon/log/sentry/ptraces.h"

#include <gtest/gtest.h>

namespace ZYN::test {
namespace {

using namespace sentry;

// The traces reach the process-wide handler; each test puts its own there, over a client that keeps every trace.
class PTraceTest : public ::testing::Test {
    protected:
        void SetUp() override {
            _handler = std::make_shared<RecordingHandler>(makeClient(_dir.path(), 1.0));
            RecordingHandler::setInstance(_handler);
            // Reporting starts on so most tests record; one test turns it off to check that
            // nothing is kept.
            _handler->setReportingActive(true);
        }
        // Clearing the instance stops later code from sending traces to this test's handler.
        void TearDown() override { RecordingHandler::setInstance(nullptr); }

        // Reads every spooled file in the outbox and keeps only events whose type is transaction.
        // An event without a type gets the empty default and is skipped.
        std::vector<Poco::JSON::Object::Ptr> transactions() const {
            std::vector<Poco::JSON::Object::Ptr> result;
            for (const auto &file : spooledFiles(_dir.path() / "outbox")) {
                const auto event = readEvent(file);
                if (event->optValue<std::string>("type", "") == "transaction") result.push_back(event);
            }
            return result;
        }

        // Flattens a transaction's spans into "op:status" strings in their stored order, so a test
        // can compare the whole list at once. For example, a span with op UpdateDetection1 and
        // status ok becomes "UpdateDetection1:ok".
        static std::vector<std::string> spanOpsAndStatuses(const Poco::JSON::Object::Ptr &transaction) {
            std::vector<std::string> result;
            const auto spans = transaction->getArray("spans");
            for (unsigned int i = 0; i < spans->size(); ++i) {
                result.push_back(spans->getObject(i)->getValue<std::string>("op") + ":" +
                                 spans->getObject(i)->getValue<std::string>("status"));
            }
            return result;
        }

        TempDir _dir;
        std::shared_ptr<RecordingHandler> _handler;
};

TEST_F(PTraceTest, NothingIsRecordedWhileReportingIsOff) {
    _handler->setReportingActive(false);
    pTraces::basic::Sync sync(1);
    sync.start();
    // With reporting off, start still marks the object running but gives id 0, so no trace exists
    // for sync 1.
    EXPECT_EQ(sync.pTraceId(), 0u);
    EXPECT_TRUE(sync.isRunning());
    sync.stop(PTraceStatus::Ok);
    EXPECT_FALSE(sync.isRunning());
    _handler->setReportingActive(true);
    pTraces::basic::UpdateDetection1 child(1);
    child.start();
    EXPECT_EQ(child.pTraceId(), 0u); // the parent was never recorded
    // Nothing was spooled, neither from the stopped sync nor from the child.
    EXPECT_TRUE(transactions().empty());
}

// A parent running for another sync id does not count: sync 8 runs, yet the detection for sync 7
// stays at id 0 both before and after.
TEST_F(PTraceTest, ChildWithoutItsParentIsNotRecorded) {
    pTraces::basic::UpdateDetection1 child(7);
    child.start();
    EXPECT_EQ(child.pTraceId(), 0u);
    pTraces::basic::Sync otherSync(8);
    otherSync.start();
    pTraces::basic::UpdateDetection1 stillAlone(7);
    stillAlone.start();
    EXPECT_EQ(stillAlone.pTraceId(), 0u);
    EXPECT_NE(otherSync.pTraceId(), 0u);
}

TEST_F(PTraceTest, StoppingTheRootEndsItsRunningDescendantsDeepestFirst) {
    pTraces::basic::Sync sync(1);
    sync.start();
    pTraces::basic::UpdateDetection1 detection(1);
    detection.start();
    {
        pTraces::scoped::UpdateUnsyncedList unsynced(1);
        EXPECT_NE(unsynced.pTraceId(), 0u);
        // Stopping the root while two descendants still run ends them with the root's status,
        // innermost first. The scoped trace's destructor at the closing brace then finds it
        // already ended.
        sync.stop(PTraceStatus::Aborted);
        // Its own end status would be Ok; the parent already ended it.
    }
    const auto recorded = transactions();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]->getValue<std::string>("transaction"), "Synchronisation");
    EXPECT_EQ(recorded[0]->getObject("contexts")->getObject("trace")->getValue<std::string>("status"), "aborted");
    // The deepest span, UpdateUnsyncedList, was ended before its parent UpdateDetection1, so it
    // comes first.
    EXPECT_EQ(spanOpsAndStatuses(recorded[0]),
              (std::vector<std::string>{"UpdateUnsyncedList:aborted", "UpdateDetection1:aborted"}));
    detection.stop(); // already ended with its parent: nothing more is sent
    EXPECT_EQ(transactions().size(), 1u);
}

// Each case runs its scoped trace inside a fresh sync and detection for sync 1. A scoped trace
// ended by its destructor gets a status that depends on its kind: UpdateUnsyncedList ends ok,
// InferChangesFromDb ends aborted. An explicit stop sets the status instead.
TEST_F(PTraceTest, ScopedTraceEndsWithItsOwnStatus) {
    struct Case {
            std::function<void()> run;
            std::string expected;
    };
    const std::vector<Case> cases = {
            {[] { pTraces::scoped::UpdateUnsyncedList trace(1); }, "UpdateUnsyncedList:ok"},
            {[] { pTraces::scoped::InferChangesFromDb trace(1); }, "InferChangesFromDb:aborted"},
            {[] {
                 pTraces::scoped::ExploreLocalSnapshot trace(1);
                 trace.stop(PTraceStatus::Ok);
             },
             "ExploreLocalSnapshot:ok"},
    };
    for (const auto &c : cases) {
        pTraces::basic::Sync sync(1);
        sync.start();
        pTraces::basic::UpdateDetection1 detection(1);
        detection.start();
        c.run();
        detection.stop(PTraceStatus::Ok);
        sync.stop(PTraceStatus::Ok);
    }
    std::vector<std::string> seen;
    for (const auto &transaction : transactions()) {
        const auto spans = spanOpsAndStatuses(transaction);
        ASSERT_EQ(spans.size(), 2u);
        // spans[0] is the scoped trace, ended before the detection span in spans[1].
        seen.push_back(spans[0]);
    }
    // Sorting makes the check independent of the order in which spooled files are read.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"ExploreLocalSnapshot:ok", "InferChangesFromDb:aborted", "UpdateUnsyncedList:ok"}));
}

// Starts are grouped into spans of 1000. The 2500 starts give two full batches ended ok and a last
// batch of 500, ended cancelled when the object leaves scope. All of them come before
// Reconciliation4, which ends later.
TEST_F(PTraceTest, CounterScopedTraceRecordsOneSpanPerBatch) {
    pTraces::basic::Sync sync(3);
    sync.start();
    pTraces::basic::Reconciliation4 generator(3);
    generator.start();
    {
        pTraces::counterScoped::GenerateItemOperations perItem(3);
        for (int i = 0; i < 2500; ++i) perItem.start();
    }
    generator.stop(PTraceStatus::Ok);
    sync.stop(PTraceStatus::Ok);
    const auto recorded = transactions();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(spanOpsAndStatuses(recorded[0]),
              (std::vector<std::string>{"GenerateItemOperations:ok", "GenerateItemOperations:ok",
                                        "GenerateItemOperations:cancelled", "Reconciliation4:ok"}));
}

TEST_F(PTraceTest, SyncsKeepSeparateTraces) {
    pTraces::basic::Sync first(1);
    pTraces::basic::Sync second(2);
    first.start();
    second.start();
    // Each sync id has its own root, so two running syncs get distinct ids.
    ASSERT_NE(first.pTraceId(), second.pTraceId());

    // A stop by kind, from an object that did not start it, ends that sync's trace only.
    _handler->stopPTrace(first.descriptor(), 1, PTraceStatus::Cancelled);
    // Only the first sync's transaction was spooled; the second is still running.
    ASSERT_EQ(transactions().size(), 1u);
    pTraces::basic::UpdateDetection1 underSecond(2);
    underSecond.start();
    EXPECT_NE(underSecond.pTraceId(), 0u);
    pTraces::basic::UpdateDetection1 underFirst(1);
    underFirst.start();
    // Sync 1's root has ended, so a new child under it finds no parent, while the child under sync
    // 2 gets an id.
    EXPECT_EQ(underFirst.pTraceId(), 0u);
}

TEST_F(PTraceTest, FlagChoosesTheParent) {
    pTraces::scoped::RFSOGenerateInitialSnapshot snapshot(4);
    // The boolean picks the parent kind: false nests it under the initial-snapshot trace, true
    // under change detection.
    pTraces::scoped::RFSOBackRequest underSnapshot(false, 4);
    EXPECT_EQ(underSnapshot.descriptor().parentPTraceName, PTraceName::RFSOGenerateInitialSnapshot);
    // The snapshot trace for sync 4 is alive in this scope, so the child is recorded.
    EXPECT_NE(underSnapshot.pTraceId(), 0u);
    pTraces::scoped::RFSOBackRequest underChange(true, 4);
    EXPECT_EQ(underChange.descriptor().parentPTraceName, PTraceName::RFSOChangeDetected);
    EXPECT_EQ(underChange.pTraceId(), 0u); // no change-detection trace ran in this sync
}

TEST_F(PTraceTest, UnsampledParentGivesUnrecordedChildren) {
    // A sample rate of 0.0 is never sampled, so startPTrace returns 0 even with reporting on. The
    // child for sync 5 then finds no recorded parent.
    const PTraceDescriptor neverSampled{PTraceName::Sync, PTraceName::None, "Synchronisation", "never", 0.0};
    EXPECT_EQ(_handler->startPTrace(neverSampled, 5), 0u);
    pTraces::basic::UpdateDetection1 child(5);
    child.start();
    EXPECT_EQ(child.pTraceId(), 0u);
    // Stopping an unrecorded child sends nothing.
    child.stop();
    EXPECT_TRUE(transactions().empty());
}

TEST_F(PTraceTest, NoneTraceDoesNothing) {
    pTraces::None none(1);
    none.start();
    // The None kind never runs, and the handler also refuses to start its descriptor.
    EXPECT_FALSE(none.isRunning());
    EXPECT_EQ(_handler->startPTrace(none.descriptor(), 1), 0u);
}

// Checks each kind's descriptor: its own name, the parent kind it nests under, the text sent as
// its name, and its sample rate. Kinds with parent None are roots.
TEST_F(PTraceTest, DescriptorsOfTheKinds) {
    struct Case {
            PTraceDescriptor descriptor;
            PTraceName name;
            PTraceName parent;
            std::string text;
            double rate;
    };
    const std::vector<Case> cases = {
            {pTraces::basic::AppStart().descriptor(), PTraceName::AppStart, PTraceName::None, "AppStart", 1.0},
            {pTraces::basic::Propagation2(1).descriptor(), PTraceName::Propagation2, PTraceName::Sync, "Propagation2", 1.0},
            {pTraces::scoped::waitForAllJobsToFinish(-1).descriptor(), PTraceName::waitForAllJobsToFinish,
             PTraceName::Propagation2, "waitForAllJobsToFinish", 1.0},
            {pTraces::scoped::LFSOChangeDetected(-1).descriptor(), PTraceName::LFSOChangeDetected, PTraceName::None,
             "LFSO_ChangeDetected", 0.01},
            {pTraces::counterScoped::LFSOExploreItem(false, -1).descriptor(), PTraceName::LFSOExploreItem,
             PTraceName::LFSOGenerateInitialSnapshot, "LFSO_ExploreItem(x1000)", 1.0},
            {pTraces::scoped::RFSOChangeDetected(-1).descriptor(), PTraceName::RFSOChangeDetected, PTraceName::None,
             "RFSO_ChangeDetected", 0.1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.descriptor.pTraceName, c.name) << c.text;
        EXPECT_EQ(c.descriptor.parentPTraceName, c.parent) << c.text;
        EXPECT_EQ(c.descriptor.name, c.text);
        EXPECT_EQ(c.descriptor.sampleRate, c.rate) << c.text;
    }
    // Pins the numbers of two kinds, so reordering the enum makes this test fail.
    EXPECT_EQ(static_cast<int>(PTraceName::Step1MoveDirectory), 11);
    EXPECT_EQ(static_cast<int>(PTraceName::RFSOChangeDetected), 37);
}

} // namespace
} // namespace ZYN::test
