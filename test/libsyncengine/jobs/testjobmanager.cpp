/*
 * Tests the job layer: how jobs get ids, report progress and run synchronously, how JobManagerData
 * orders its queue, and how JobManager and SyncJobManager start, hold back, release and shrink
 * around queued jobs. Each job is a LocalJob whose work is a function, often held at a Gate so the
 * test can keep pool threads busy while it watches what the manager does with the rest. Managers
 * run jobs on their own threads, so checks poll through eventually(), and 300 ms sleeps give the
 * manager several passes before asserting that something did not happen. GatedManager and
 * RefusingPoolManager override the manager's permission and pool-start hooks.
 */
#include "libsyncengine/jobs/jobmanager.h"
#include "libsyncengine/jobs/syncjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ZYN {

namespace {

using namespace std::chrono_literals;

// A local job whose work is a function; it can be held at a gate until the test lets it end.
class LocalJob : public SyncJob {
    public:
        // The default work succeeds at once, for tests that only look at queueing, callbacks and
        // release.
        explicit LocalJob(std::function<ExitInfo()> work = [] { return ExitInfo(ExitCode::Ok); }) : _work(std::move(work)) {}
        // Both flags are read through these overrides by the manager's limits; they are atomics
        // because the test writes them while other threads may read them.
        bool isSyncUploadSession() const override { return _uploadSession; }
        bool isBigDownload() const override { return _bigDownload; }
        std::atomic<bool> _uploadSession{false};
        std::atomic<bool> _bigDownload{false};

    protected:
        // Whatever ExitInfo the work returns becomes the job's result, as the tests read it back
        // through exitInfo() and runSynchronously().
        ExitInfo runJob() override { return _work(); }

    private:
        std::function<ExitInfo()> _work;
};

// A gate that jobs wait at until it opens.
class Gate {
    public:
        // The flag is set under the lock and only then are waiters notified, so a waiter cannot
        // check the predicate and then miss the wake-up; notify_all releases every held job at
        // once.
        void open() {
            {
                const std::scoped_lock lock(_mutex);
                _open = true;
            }
            _condition.notify_all();
        }
        void wait() {
            std::unique_lock lock(_mutex);
            // The predicate absorbs spurious wake-ups and lets a job that reaches the gate after
            // open() pass straight through.
            _condition.wait(lock, [this] { return _open; });
        }

    private:
        std::mutex _mutex;
        std::condition_variable _condition;
        bool _open = false;
};

// Waits (bounded, for a stuck manager) until the condition holds.
bool eventually(const std::function<bool()> &condition) {
    // 1000 tries 10 ms apart bound the wait at about ten seconds, so a stuck manager fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last try after the final sleep, so a condition that became true during it still counts.
    return condition();
}

// A manager that refuses every job while its gate is closed.
class GatedManager : public JobManager {
    public:
        // Stops the manager, then all its jobs, while this class's override still exists, so no
        // manager thread calls canRunJob on a partly destroyed object; the same order is used in
        // RefusingPoolManager.
        ~GatedManager() override {
            stop();
            stopAll();
        }
        // Flipped by the test; while false every job is refused and stays pending.
        std::atomic<bool> allow{false};

    protected:
        // The answer is the same for every job, so opening the gate lets all pending jobs through.
        bool canRunJob(const std::shared_ptr<AbstractJob> &) const override { return allow; }
};

// A manager whose pool refuses the next `refusals` starts, as a pool out of threads or one that cannot
// make a thread does; it starts jobs normally afterwards.
class RefusingPoolManager : public JobManager {
    public:
        // Selects which of the two Poco exceptions startOnPool throws; the last test expects the
        // first to end the job unrun and the second to let it wait for a thread.
        enum class Refusal { NoThreadAvailable, CannotStartThread };

        ~RefusingPoolManager() override {
            stop();
            stopAll();
        }
        // Whether the manager still keeps the job anywhere: managed, queued, running or pending.
        bool keeps(int64_t jobId) const {
            // All four places are checked, so a job left behind in any one of them shows.
            return _data.isManaged(jobId) || _data.runningJobs().contains(jobId) || _data.pendingJobs().contains(jobId);
        }

        // Counted down once per refused start; with 1, only the first start attempt fails.
        std::atomic<int> refusals{0};
        std::atomic<Refusal> refusal{Refusal::CannotStartThread};

    protected:
        void startOnPool(AbstractJob &job, Poco::Thread::Priority priority) override {
            // The check and the decrement are two steps, which holds only while a single manager
            // thread calls this.
            if (refusals > 0) {
                --refusals;
                if (refusal == Refusal::NoThreadAvailable) throw Poco::NoThreadAvailableException();
                throw Poco::SystemException("cannot start thread");
            }
            // Once the refusals are used up, jobs start as in the base manager.
            JobManager::startOnPool(job, priority);
        }
};

} // namespace

// Ids come from one counter across all AbstractJob subclasses, so OtherJob, built third, gets
// first + 2 though it is another class.
TEST(JobTest, IdsFollowCreationAcrossJobClasses) {
    const LocalJob first;
    const LocalJob second;
    class OtherJob : public AbstractJob {
            ExitInfo runJob() override { return ExitInfo(ExitCode::Ok); }
    } third;
    EXPECT_EQ(second.jobId(), first.jobId() + 1);
    EXPECT_EQ(third.jobId(), first.jobId() + 2);
}

// With no manager the result is returned and stored on the job, yet isRunning() stays true and the
// additional callback is never called.
TEST(JobTest, SynchronousRunWithoutManagerCallsNoCallback) {
    LocalJob job([] { return ExitInfo(ExitCode::DataError, ExitCause::ApiErr); });
    bool called = false;
    job.setAdditionalCallback([&](int64_t) { called = true; });
    const ExitInfo result = job.runSynchronously();
    EXPECT_EQ(result.code(), ExitCode::DataError);
    EXPECT_EQ(result.cause(), ExitCause::ApiErr);
    EXPECT_EQ(job.exitInfo().code(), ExitCode::DataError);
    EXPECT_TRUE(job.isRunning());
    EXPECT_FALSE(called);
}

// Without an expected total every setProgress reports 100 percent, at once and each time; with a
// total of 1000, reaching 1000 reports nothing and 5 within the first second is too soon.
TEST(JobTest, ProgressWithoutExpectedValueReportsHundredAndNeverTheEnd) {
    LocalJob unknownTotal;
    std::vector<int> reported;
    unknownTotal.setProgressSizeCallback([&](int64_t, int percent) { reported.push_back(percent); });
    unknownTotal.setProgress(5);
    unknownTotal.setProgress(7);
    EXPECT_EQ(reported, (std::vector<int>{100, 100}));

    class KnownTotal : public LocalJob {
        public:
            KnownTotal() { setExpectedFinishProgress(1000); }
    } known;
    reported.clear();
    known.setProgressSizeCallback([&](int64_t, int percent) { reported.push_back(percent); });
    known.setProgress(1000); // the end is never notified
    known.setProgress(5);    // within the first second: nothing
    EXPECT_TRUE(reported.empty());
}

// Percent is progress * 100 / 1000 with the total set to 1000; a report needs at least a second
// since the last one and a rise of more than one percent (10 units) over the last reported
// progress.
TEST(JobTest, ProgressIsNotifiedAtMostOnceASecondAndAfterMoreThanOnePercent) {
    class Transfer : public LocalJob {
        public:
            Transfer() { setExpectedFinishProgress(1000); }
    } job;
    std::vector<int> reported;
    job.setProgressSizeCallback([&](int64_t, int percent) { reported.push_back(percent); });
    // All three fall in the first second, so none is notified.
    for (const int progress : {5, 10, 15}) job.setProgress(progress);
    EXPECT_TRUE(reported.empty()) << "within the first second";
    std::this_thread::sleep_for(1100ms);
    // After a second, 11 passes: 11 * 100 / 1000 rounds down to 1.
    job.setProgress(11);
    EXPECT_EQ(reported, (std::vector<int>{1}));
    std::this_thread::sleep_for(1100ms);
    job.setProgress(21); // not more than one percent above 11
    // 22 is 11 above the last reported 11, more than 10, so it is notified as 22 * 100 / 1000 = 2.
    job.setProgress(22);
    // Reaching the expected total is never notified, whatever the time or step.
    job.setProgress(1000);
    EXPECT_EQ(reported, (std::vector<int>{1, 2}));
}

// The queue pops the highest priority first, and within a priority the job created first, whatever
// the push order: a is created before b, so it comes out before b though pushed after it.
TEST(JobManagerDataTest, QueueOrderIsPriorityThenCreation) {
    const auto a = std::make_shared<LocalJob>();
    const auto b = std::make_shared<LocalJob>();
    const auto c = std::make_shared<LocalJob>();
    const auto d = std::make_shared<LocalJob>();
    JobManagerData data;
    data.push(b, Poco::Thread::PRIO_NORMAL);
    data.push(d, Poco::Thread::PRIO_LOWEST);
    data.push(a, Poco::Thread::PRIO_NORMAL);
    data.push(c, Poco::Thread::PRIO_HIGHEST);
    EXPECT_TRUE(data.isTopJobHighestPriority());
    std::vector<int64_t> order;
    while (data.hasQueuedJob()) order.push_back(data.pop().job->jobId());
    EXPECT_EQ(order, (std::vector<int64_t>{c->jobId(), a->jobId(), b->jobId(), d->jobId()}));
    // Popping an empty queue gives an entry with a null job rather than failing.
    EXPECT_FALSE(data.pop().job);
}

// Twenty jobs at alternating priorities all run, each calls its callback once, and each is then no
// longer held by the manager.
TEST(JobManagerTest, RunsQueuedJobsAndReleasesThemAfterTheirCallbacks) {
    JobManager manager;
    std::atomic<int> additionalCalls{0};
    std::vector<std::shared_ptr<LocalJob>> jobs;
    for (int i = 0; i < 20; ++i) {
        auto job = std::make_shared<LocalJob>();
        job->setAdditionalCallback([&](int64_t) { ++additionalCalls; });
        jobs.push_back(job);
        // Odd i gets PRIO_HIGH, even i PRIO_LOW, so both priorities are in the queue at once.
        manager.queueAsyncJob(job, i % 2 ? Poco::Thread::PRIO_HIGH : Poco::Thread::PRIO_LOW);
    }
    EXPECT_TRUE(eventually([&] { return additionalCalls == 20; }));
    for (const auto &job : jobs) {
        EXPECT_TRUE(eventually([&] { return manager.isJobFinished(job->jobId()); }));
        EXPECT_EQ(job->exitInfo().code(), ExitCode::Ok);
    }
    EXPECT_TRUE(manager.isJobFinished(999999999)); // never queued
}

// An exception from the caller's callback does not stop the manager from letting the job go.
TEST(JobManagerTest, ThrowingAdditionalCallbackStillLetsTheManagerReleaseTheJob) {
    JobManager manager;
    auto job = std::make_shared<LocalJob>();
    job->setAdditionalCallback([](int64_t) { throw std::runtime_error("caller bug"); });
    manager.queueAsyncJob(job);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(job->jobId()) && job->isRunning(); }));
}

// While canRunJob refuses, the kept job waits unrun and the aborted one stays pending too; once
// allowed, the kept job runs and the aborted one ends as OperationCanceled without running or
// calling its callback, with isRunning() false.
TEST(JobManagerTest, PendingJobWaitsForPermissionAndAbortedPendingJobIsDroppedThen) {
    GatedManager manager;
    bool ran = false;
    auto kept = std::make_shared<LocalJob>([&] {
        ran = true;
        return ExitInfo(ExitCode::Ok);
    });
    auto aborted = std::make_shared<LocalJob>();
    bool abortedCallback = false;
    aborted->setAdditionalCallback([&](int64_t) { abortedCallback = true; });
    manager.queueAsyncJob(kept);
    manager.queueAsyncJob(aborted);
    std::this_thread::sleep_for(300ms); // several passes of the manager
    EXPECT_FALSE(manager.isJobFinished(kept->jobId()));
    aborted->abort();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(manager.isJobFinished(aborted->jobId())) << "an aborted pending job leaves only when allowed";

    manager.allow = true;
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(kept->jobId()); }));
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(aborted->jobId()); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(abortedCallback);
    EXPECT_FALSE(aborted->isRunning());
    EXPECT_EQ(aborted->exitInfo().code(), ExitCode::OperationCanceled);
}

// With capacity 3 and two threads held at the gate, one thread is free: the PRIO_HIGHEST job takes
// it while the PRIO_NORMAL one waits until the gate opens.
TEST(JobManagerTest, HighestPriorityJobStartsWhenOnlyOneThreadIsFree) {
    JobManager manager;
    manager.setPoolCapacity(3);
    Gate gate;
    std::vector<std::shared_ptr<LocalJob>> blockers;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        blockers.push_back(std::make_shared<LocalJob>([&] {
            ++started;
            gate.wait();
            return ExitInfo(ExitCode::Ok);
        }));
        manager.queueAsyncJob(blockers.back());
    }
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    auto normal = std::make_shared<LocalJob>();
    auto urgent = std::make_shared<LocalJob>();
    manager.queueAsyncJob(normal, Poco::Thread::PRIO_NORMAL);
    manager.queueAsyncJob(urgent, Poco::Thread::PRIO_HIGHEST);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(urgent->jobId()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(manager.isJobFinished(normal->jobId())) << "the last free thread is kept for urgent jobs";
    gate.open();
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(normal->jobId()); }));
}

// Each decrease keeps three plus half the excess over three, rounded down: 10 gives 3 + 3 = 6,
// then 3 + 1 = 4, then 3 + 0 = 3, and 3 stays; setPoolCapacity never goes below 3 either.
TEST(JobManagerTest, CapacityShrinksByHalfTheExcessDownToThree) {
    JobManager manager;
    manager.setPoolCapacity(10);
    std::vector<int> capacities;
    for (int i = 0; i < 4; ++i) {
        manager.decreasePoolCapacity();
        capacities.push_back(manager.poolCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{6, 4, 3, 3}));
    manager.setPoolCapacity(1);
    EXPECT_EQ(manager.poolCapacity(), 3);
}

// Only the SocketsDefuncted cause shrinks the pool: a NetworkError with another cause leaves 10,
// while the defunct-sockets one gives 6, one decrease.
TEST(JobManagerTest, DefunctSocketsResultShrinksThePool) {
    JobManager manager;
    manager.setPoolCapacity(10);
    auto job = std::make_shared<LocalJob>([] { return ExitInfo(ExitCode::NetworkError, ExitCause::SocketsDefuncted); });
    auto other = std::make_shared<LocalJob>([] { return ExitInfo(ExitCode::NetworkError, ExitCause::Unknown); });
    manager.queueAsyncJob(other);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(other->jobId()); }));
    EXPECT_EQ(manager.poolCapacity(), 10);
    manager.queueAsyncJob(job);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(job->jobId()); }));
    EXPECT_EQ(manager.poolCapacity(), 6);
}

TEST(JobManagerTest, WorksAgainAfterStopAll) {
    JobManager manager;
    auto first = std::make_shared<LocalJob>();
    manager.queueAsyncJob(first);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(first->jobId()); }));
    manager.stopAll(); // without stop() first: it must not wait for ever
    auto second = std::make_shared<LocalJob>();
    manager.queueAsyncJob(second);
    EXPECT_TRUE(eventually([&] { return manager.isJobFinished(second->jobId()) && second->isRunning(); }));
}

// A pool that cannot start a job: the job ends unrun with its callbacks called once and the manager lets it
// go. A pool momentarily out of threads: the job waits for a thread and runs once.
TEST(JobManagerTest, AJobThePoolCannotStartEndsOnceAndIsReleased) {
    // One refusal per case, with the expected exit code and whether the job's work runs.
    struct Case {
            const char *name;
            RefusingPoolManager::Refusal refusal;
            ExitCode code;
            bool runs;
    };
    const std::vector<Case> cases{
            {"thread cannot start", RefusingPoolManager::Refusal::CannotStartThread, ExitCode::SystemError, false},
            {"no thread available", RefusingPoolManager::Refusal::NoThreadAvailable, ExitCode::Ok, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case, so the refusal count and held jobs do not carry over.
        RefusingPoolManager manager;
        manager.refusal = c.refusal;
        manager.refusals = 1;
        std::atomic<int> runs{0};
        std::atomic<int> callbacks{0};
        auto job = std::make_shared<LocalJob>([&] {
            ++runs;
            return ExitInfo(ExitCode::Ok);
        });
        job->setAdditionalCallback([&](int64_t) { ++callbacks; });
        const int64_t jobId = job->jobId();
        manager.queueAsyncJob(job);
        // The job is done once its callback has run and the manager reports it finished, whether
        // it ran or not.
        ASSERT_TRUE(eventually([&] { return callbacks > 0 && manager.isJobFinished(jobId); }));

        // A later job that ran to its end: the manager passed again since, and did not take the first one up.
        auto later = std::make_shared<LocalJob>();
        // The later job's run proves the manager made another pass, so by then it would have
        // retried the first job if it still held it.
        manager.queueAsyncJob(later);
        ASSERT_TRUE(eventually([&] { return manager.isJobFinished(later->jobId()) && later->isRunning(); }));
        EXPECT_EQ(callbacks, 1);
        EXPECT_EQ(runs, c.runs ? 1 : 0);
        EXPECT_EQ(job->exitInfo().code(), c.code);
        EXPECT_FALSE(manager.keeps(jobId));
        EXPECT_FALSE(manager.getJob(jobId));
        // use_count 1 means only this test still holds the job; polled, since the manager's thread
        // may drop its reference a moment after finishing.
        EXPECT_TRUE(eventually([&] { return job.use_count() == 1; })) << "the manager still holds a reference";
    }
}

// The shared SyncJobManager runs at most one upload session and three big downloads at a time;
// with capacity 10 threads are not the limit, so the second session and fourth download wait while
// the small job runs at once.
TEST(SyncJobManagerTest, OneUploadSessionAtATimeAndAtMostThreeBigDownloads) {
    const auto manager = SyncJobManager::instance();
    ASSERT_TRUE(manager);
    manager->setPoolCapacity(10);
    Gate gate;
    std::atomic<int> running{0};
    auto blocking = [&] {
        ++running;
        gate.wait();
        --running;
        return ExitInfo(ExitCode::Ok);
    };
    std::vector<std::shared_ptr<LocalJob>> sessions;
    std::vector<std::shared_ptr<LocalJob>> downloads;
    for (int i = 0; i < 2; ++i) {
        sessions.push_back(std::make_shared<LocalJob>(blocking));
        sessions.back()->_uploadSession = true;
        manager->queueAsyncJob(sessions.back());
    }
    for (int i = 0; i < 4; ++i) {
        downloads.push_back(std::make_shared<LocalJob>(blocking));
        downloads.back()->_bigDownload = true;
        manager->queueAsyncJob(downloads.back());
    }
    auto small = std::make_shared<LocalJob>();
    manager->queueAsyncJob(small);
    EXPECT_TRUE(eventually([&] { return manager->isJobFinished(small->jobId()); })) << "other jobs are never refused";
    // Four running means one session and three downloads; the sleep then shows no fifth job
    // starts.
    ASSERT_TRUE(eventually([&] { return running == 4; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(running, 4) << "one session and three big downloads run, the rest wait";
    gate.open();
    for (const auto &job : sessions) EXPECT_TRUE(eventually([&] { return manager->isJobFinished(job->jobId()); }));
    for (const auto &job : downloads) EXPECT_TRUE(eventually([&] { return manager->isJobFinished(job->jobId()); }));
    // The instance comes from instance() and so is shared, so it is stopped and cleared at the
    // end.
    manager->stop();
    SyncJobManager::clear();
}

} // namespace ZYN
