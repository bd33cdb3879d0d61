/*
 * Tests ParametersCache over a fresh settings database. Saved changes survive a reset. A refused
 * write is reported as DbError and leaves the row as it was. No cache exists while the parameters
 * row is missing. Upload session jobs step down and are stored at once, and a new log level
 * reaches the logger. Concurrent readers, writers and saves neither tear a record nor lose a
 * change. A last test builds a cache with no database at all.
 */
#include "cachetestsupport.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/parameters.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/requests/parameterscache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ZYN {

namespace {

class ParametersCacheTest : public testing::Test {
    protected:
        // These tests only read the parameters row; one default template is enough for the
        // fixture.
        test::ParmsDbFixture _parms{{"*.tmp"}};
};

} // namespace

TEST_F(ParametersCacheTest, SavedChangesAreReadBackByANewCache) {
    ASSERT_TRUE(_parms.opened());
    auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    // A settings file of test mode starts with the extended log on.
    EXPECT_TRUE(ParametersCache::isExtendedLogEnabled());

    // The callback edits the cached record, and isExtendedLogEnabled follows at once, before any
    // save.
    cache->updateParameters([](Parameters &parameters) {
        parameters.setExtendedLog(false);
        parameters.setMoveToTrash(false);
        parameters.setSeenVersion("3.8.4");
    });
    EXPECT_FALSE(ParametersCache::isExtendedLogEnabled());
    ExitCode code = ExitCode::Unknown;
    // save writes the record and reports the outcome through the pointer.
    cache->save(&code);
    EXPECT_EQ(code, ExitCode::Ok);

    // After the reset, the new instance must read the saved values back from the row.
    ParametersCache::reset();
    cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->parameters().extendedLog());
    EXPECT_FALSE(cache->parameters().moveToTrash());
    EXPECT_EQ(cache->parameters().seenVersion(), "3.8.4");
    EXPECT_FALSE(ParametersCache::isExtendedLogEnabled());
}

TEST_F(ParametersCacheTest, FailedSaveIsReported) {
    ASSERT_TRUE(_parms.opened());
    const auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    // The trigger aborts any update of the parameters row.
    ASSERT_TRUE(test::execSql(_parms.dbPath(), "CREATE TRIGGER refuse BEFORE UPDATE ON parameters "
                                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    Parameters changed = cache->parameters();
    changed.setDarkTheme(true);
    // setParameters replaces the whole cached record with the changed copy.
    cache->setParameters(changed);
    ExitCode code = ExitCode::Ok;
    cache->save(&code);
    EXPECT_EQ(code, ExitCode::DbError);

    Parameters stored;
    bool found = false;
    ASSERT_TRUE(ParmsDb::instance()->selectParameters(stored, found));
    ASSERT_TRUE(found);
    // The stored row still has dark theme off.
    EXPECT_FALSE(stored.darkTheme());
}

TEST_F(ParametersCacheTest, NoCacheWithoutRowUntilTheRowExists) {
    ASSERT_TRUE(_parms.opened());
    // With the row deleted, no cache is made, and isExtendedLogEnabled answers true.
    ASSERT_TRUE(test::execSql(_parms.dbPath(), "DELETE FROM parameters;"));
    EXPECT_FALSE(ParametersCache::instance());
    EXPECT_TRUE(ParametersCache::isExtendedLogEnabled());

    ASSERT_TRUE(ParmsDb::instance()->insertDefaultParameters());
    // The row is changed behind the cache before any instance exists. The new instance must read
    // 42 and extended log off.
    ASSERT_TRUE(test::execSql(_parms.dbPath(), "UPDATE parameters SET extendedLog=0, maxAllowedCpu=42;"));
    const auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->parameters().maxAllowedCpu(), 42);
    EXPECT_FALSE(ParametersCache::isExtendedLogEnabled());
}

TEST_F(ParametersCacheTest, UploadSessionJobsAreLoweredDownToOne) {
    ASSERT_TRUE(_parms.opened());
    const auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->parameters().uploadSessionParallelJobs(), Parameters::_uploadSessionParallelJobsDefault);

    // Each call lowers the count by one, down to 1 and no further. The sequence 2, 1, 1, 1 shows
    // the default is 3. Every call also writes the row.
    for (const int expected : {2, 1, 1, 1}) {
        cache->decreaseUploadSessionParallelThreads();
        EXPECT_EQ(cache->parameters().uploadSessionParallelJobs(), expected);
        Parameters stored;
        bool found = false;
        ASSERT_TRUE(ParmsDb::instance()->selectParameters(stored, found));
        EXPECT_EQ(stored.uploadSessionParallelJobs(), expected);
    }

    // Setting a value writes it to the table without a separate save.
    cache->setUploadSessionParallelThreads(5);
    Parameters stored;
    bool found = false;
    ASSERT_TRUE(ParmsDb::instance()->selectParameters(stored, found));
    EXPECT_EQ(stored.uploadSessionParallelJobs(), 5);
}

TEST_F(ParametersCacheTest, ChangedLogLevelIsAppliedToTheLog) {
    ASSERT_TRUE(_parms.opened());
    ASSERT_TRUE(Log::instance(test::testRoot() / "caches.log"));
    // The logger starts at the Debug level.
    ASSERT_TRUE(Log::instance()->configure(true, LogLevel::Debug, false));
    const auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);

    cache->updateParameters([](Parameters &parameters) { parameters.setLogLevel(LogLevel::Warning); });
    ExitCode code = ExitCode::Unknown;
    cache->save(&code);
    EXPECT_EQ(code, ExitCode::Ok);
    // Saving with Warning moves the main logger to the WARN level.
    EXPECT_EQ(Log::mainLogger().getLogLevel(), log4cplus::WARN_LOG_LEVEL);
}

// Readers, writers and saves at the same time: every copy a reader gets is one whole record (the version
// text always matches the number beside it), no change is lost, and the last record is the one saved.
TEST_F(ParametersCacheTest, ConcurrentReadersAndWritersSeeWholeRecordsAndLoseNoChange) {
    ASSERT_TRUE(_parms.opened());
    const auto cache = ParametersCache::instance();
    ASSERT_TRUE(cache);
    cache->updateParameters([](Parameters &parameters) {
        // Starting from 0 lets readers skip the initial record; every later copy must carry its
        // matching text.
        parameters.setMaxAllowedCpu(0);
        parameters.setSeenVersion("0");
    });

    constexpr int writers = 4;
    constexpr int changesPerWriter = 200;
    constexpr int readers = 4;
    constexpr int minReadsPerReader = 2000;
    std::atomic<int> writersLeft = writers;
    std::atomic<int> tornCopies = 0;
    std::atomic<int> ready = 0;
    // Every thread starts at once, so that reads and writes really overlap.
    const auto startTogether = [&ready] {
        // Each thread counts itself in, then spins until all eight threads have arrived.
        ++ready;
        while (ready < writers + readers) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            startTogether();
            for (int i = 0; i < changesPerWriter; ++i) {
                cache->updateParameters([](Parameters &parameters) {
                    // The read and the increment happen inside one callback. If callbacks
                    // overlapped, increments would be lost and the total of 800 would not be
                    // reached.
                    const int next = parameters.maxAllowedCpu() + 1;
                    parameters.setMaxAllowedCpu(next);
                    // A long text: a torn copy of it would not match the number.
                    parameters.setSeenVersion(std::to_string(next) + std::string(64, 'v'));
                    parameters.setExtendedLog(next % 2 == 0);
                });
                // Writer 0 saves every 50 changes, so saves run while other writers are changing
                // the record.
                if (w == 0 && i % 50 == 0) cache->save();
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            startTogether();
            // Readers keep reading past their 2000 reads until every writer has finished, so reads
            // cover the whole writing span.
            for (int reads = 0; reads < minReadsPerReader || writersLeft > 0; ++reads) {
                const Parameters copy = cache->parameters();
                // Copies with number 0 are the starting record, whose text is "0", and are
                // skipped.
                if (copy.maxAllowedCpu() != 0 &&
                    copy.seenVersion() != std::to_string(copy.maxAllowedCpu()) + std::string(64, 'v')) {
                    ++tornCopies;
                }
                (void)ParametersCache::isExtendedLogEnabled();
            }
        });
    }
    for (auto &thread : threads) thread.join();

    EXPECT_EQ(tornCopies, 0);
    // 4 writers times 200 changes gives 800. 800 is even, so extended log ends on.
    EXPECT_EQ(cache->parameters().maxAllowedCpu(), writers * changesPerWriter);
    EXPECT_EQ(ParametersCache::isExtendedLogEnabled(), (writers * changesPerWriter) % 2 == 0);
    ExitCode code = ExitCode::Unknown;
    // The final save must store 800 in the row.
    cache->save(&code);
    EXPECT_EQ(code, ExitCode::Ok);
    Parameters stored;
    bool found = false;
    ASSERT_TRUE(ParmsDb::instance()->selectParameters(stored, found));
    EXPECT_EQ(stored.maxAllowedCpu(), writers * changesPerWriter);
}

TEST(ParametersCacheNoDbTest, TestCacheNeedsNoDatabase) {
    EXPECT_FALSE(ParametersCache::instance());
    EXPECT_TRUE(ParametersCache::isExtendedLogEnabled());

    // instance(true) builds a cache without a database, starting with extended log on. Later plain
    // calls to instance return that same cache.
    const auto cache = ParametersCache::instance(true);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->parameters().extendedLog());
    EXPECT_EQ(ParametersCache::instance(), cache);
    ExitCode code = ExitCode::Ok;
    cache->save(&code);
    // With no database to write to, save reports DbError.
    EXPECT_EQ(code, ExitCode::DbError);
    // The reset drops this cache so later tests start without one.
    ParametersCache::reset();
}

} // namespace ZYN
