#include "libcommonserver/vfs/qtloggingthread.h"
#include "libcommonserver/vfs/vfs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZYN {
namespace {

// A back end with worker pools whose hydrations wait for the test to let them go, one at a time,
// so the test decides when a worker becomes free again.
class GatedVfs : public VfsOff {
    public:
        GatedVfs() : VfsOff(VfsSetupParams()) { startWorkerThreads(); }
        ~GatedVfs() override {
            {
                const std::scoped_lock lock(_mutex);
                _open = true; // nothing waits any more: the workers can reach their stop
            }
            _changed.notify_all();
            stopWorkerThreads();
        }

        void queueHydration(const std::string &path) { queueForWorkers(workerHydration, path); }
        void queueDehydration(const std::string &path) { queueForWorkers(workerDehydration, path); }
        void askWorkersToStop() { requestWorkersStop(); }
        void joinWorkers() { stopWorkerThreads(); }
        qsizetype threadCount() const { return _workerInfo[0].threadList.size() + _workerInfo[1].threadList.size(); }

        void hydrate(const SyncPath &path) override { handle(workerHydration, "hydrate " + path.native()); }
        void dehydrate(const SyncPath &path) override { handle(workerDehydration, "dehydrate " + path.native()); }

        // Waits until `count` items have been taken by a worker.
        void waitForTaken(size_t count) {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] { return _taken.size() >= count; });
        }
        // Lets `count` held items of one kind finish.
        void release(int workerType, int count) {
            {
                const std::scoped_lock lock(_mutex);
                _permits[workerType] += count;
            }
            _changed.notify_all();
        }
        std::vector<std::string> taken() {
            const std::scoped_lock lock(_mutex);
            return _taken;
        }
        // The items whose operation ran to its end.
        std::vector<std::string> finished() {
            const std::scoped_lock lock(_mutex);
            return _finished;
        }
        // Waits until both pools have been told to stop.
        void waitForStopRequest() {
            for (;;) {
                bool stopped = true;
                for (WorkerInfo &workerInfo : _workerInfo) {
                    const std::scoped_lock lock(workerInfo.mutex);
                    stopped = stopped && workerInfo.stop;
                }
                if (stopped) return;
                std::this_thread::yield();
            }
        }

    private:
        void handle(int workerType, const std::string &what) {
            std::unique_lock lock(_mutex);
            _taken.push_back(what);
            _changed.notify_all();
            _changed.wait(lock, [&] { return _open || _permits[workerType] > 0; });
            if (!_open) --_permits[workerType];
            _finished.push_back(what);
        }

        std::mutex _mutex;
        std::condition_variable _changed;
        std::vector<std::string> _taken;
        std::vector<std::string> _finished;
        int _permits[nbWorkerTypes] = {0, 0};
        bool _open = false;
};

class VfsWorkerTest : public testing::Test {
    protected:
        void SetUp() override {
            static int argc = 1;
            static char name[] = "test_commonserver";
            static char *argv[] = {name, nullptr};
            _app = std::make_unique<QCoreApplication>(argc, argv);
        }
        void TearDown() override { _app.reset(); }

        // Gives every worker of both kinds an item to hold.
        static void occupyAllWorkers(GatedVfs &vfs) {
            for (int i = 0; i < Vfs::defaultNbWorkers; ++i) {
                vfs.queueHydration("busy" + std::to_string(i));
                vfs.queueDehydration("busy" + std::to_string(i));
            }
            vfs.waitForTaken(2 * Vfs::defaultNbWorkers);
        }

        std::unique_ptr<QCoreApplication> _app;
};

TEST_F(VfsWorkerTest, FiveWorkersOfEachKindServeTheirOwnQueue) {
    GatedVfs vfs;
    EXPECT_EQ(vfs.threadCount(), 2 * Vfs::defaultNbWorkers);

    occupyAllWorkers(vfs);
    const auto taken = vfs.taken();
    EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [](const std::string &item) { return item.starts_with("hydrate busy"); }),
              Vfs::defaultNbWorkers);
}

TEST_F(VfsWorkerTest, QueuedPathsAreTakenInTheOrderTheyCame) {
    GatedVfs vfs;
    occupyAllWorkers(vfs);

    // Every worker is busy: these wait in the queue.
    for (const char *path : {"a", "b", "c", "d"}) vfs.queueHydration(path);

    // Free one worker at a time; each free worker takes the oldest path.
    for (size_t i = 1; i <= 4; ++i) {
        vfs.release(Vfs::workerHydration, 1);
        vfs.waitForTaken(2 * Vfs::defaultNbWorkers + i);
    }
    const auto taken = vfs.taken();
    const std::vector<std::string> tail(taken.end() - 4, taken.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hydrate a", "hydrate b", "hydrate c", "hydrate d"}));
}

TEST_F(VfsWorkerTest, PathsStillQueuedWhenTheWorkersStopAreDropped) {
    auto vfs = std::make_unique<GatedVfs>();
    occupyAllWorkers(*vfs);
    vfs->queueHydration("late1");
    vfs->queueDehydration("late2");

    vfs->askWorkersToStop();
    // The items in hand are finished; then every worker sees the stop and leaves.
    vfs->release(Vfs::workerHydration, Vfs::defaultNbWorkers);
    vfs->release(Vfs::workerDehydration, Vfs::defaultNbWorkers);
    GatedVfs *raw = vfs.get();
    raw->joinWorkers();
    const auto taken = raw->taken();
    vfs.reset();

    EXPECT_EQ(taken.size(), static_cast<size_t>(2 * Vfs::defaultNbWorkers));
    for (const auto &item : taken) EXPECT_EQ(item.find("late"), std::string::npos) << item;
}

// Stopping never kills a worker in the middle of a file, however long the file takes: the stop returns once
// every item in hand is done and every thread has ended.
TEST_F(VfsWorkerTest, StopWaitsForTheItemsInHandHoweverLongTheyTake) {
    GatedVfs vfs;
    occupyAllWorkers(vfs);

    std::atomic<bool> stopReturned = false;
    std::vector<std::string> finishedWhenStopReturned;
    std::thread stopper([&] {
        vfs.joinWorkers();
        finishedWhenStopReturned = vfs.finished();
        stopReturned = true;
    });
    vfs.waitForStopRequest();
    // Longer than any grace period after which a worker could be given up on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(stopReturned);
    EXPECT_TRUE(vfs.finished().empty());

    vfs.release(Vfs::workerHydration, Vfs::defaultNbWorkers);
    vfs.release(Vfs::workerDehydration, Vfs::defaultNbWorkers);
    stopper.join();

    auto taken = vfs.taken();
    std::sort(taken.begin(), taken.end());
    std::sort(finishedWhenStopReturned.begin(), finishedWhenStopReturned.end());
    EXPECT_EQ(finishedWhenStopReturned, taken);
    EXPECT_EQ(vfs.threadCount(), 0);
}

TEST(VfsWorkerNoAppTest, NoWorkerIsStartedWithoutAnApplicationObject) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    GatedVfs vfs;
    EXPECT_EQ(vfs.threadCount(), 0);
}

TEST_F(VfsWorkerTest, ABackEndWithoutWorkersIsDestroyedWithoutWaiting) {
    auto vfs = std::make_unique<VfsOff>();
    vfs.reset();
    SUCCEED();
}

TEST_F(VfsWorkerTest, ALoggingThreadRunsItsEventLoopLikeAPlainThread) {
    QtLoggingThread thread;
    QObject receiver;
    receiver.moveToThread(&thread);
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    thread.start();
    QMetaObject::invokeMethod(&receiver, [&] {
        const std::scoped_lock lock(mutex);
        done = true;
        ran.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ran.wait(lock, [&] { return done; });
    }
    thread.quit();
    EXPECT_TRUE(thread.wait());
    EXPECT_TRUE(thread.isFinished());
}

} // namespace
} // namespace ZYN
