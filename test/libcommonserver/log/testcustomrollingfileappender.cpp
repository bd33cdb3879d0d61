#include "libcommonserver/log/customrollingfileappender.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <zlib.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace ZYN {
namespace {

std::string readGzip(const SyncPath &path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return "<unreadable>";
    std::string content;
    char buffer[4096];
    int count = 0;
    while ((count = gzread(file, buffer, sizeof(buffer))) > 0) content.append(buffer, static_cast<size_t>(count));
    gzclose(file);
    return content;
}

void setAge(const SyncPath &path, std::time_t ageSeconds) {
    const std::time_t when = std::time(nullptr) - ageSeconds;
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

bool pathExists(const SyncPath &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

constexpr std::time_t eightDays = 8 * 24 * 3600;
constexpr int32_t sevenDays = 7 * 24 * 3600;

// A logger of its own with one appender on `path`, so that lines are exactly the messages.
class AppenderTest : public ::testing::Test {
    protected:
        void attach(const SyncPath &path, int64_t maxSize, int backups = 4) {
            _path = path;
            _appender = new CustomRollingFileAppender(path, maxSize, backups);
            log4cplus::SharedAppenderPtr shared(_appender);
            _appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
            _logger = log4cplus::Logger::getInstance(::testing::UnitTest::GetInstance()->current_test_info()->name());
            _logger.setAdditivity(false);
            _logger.setLogLevel(log4cplus::ALL_LOG_LEVEL);
            _logger.addAppender(shared);
        }

        void TearDown() override {
            if (_appender) {
                _logger.removeAllAppenders();
            }
        }

        void log(const std::string &message) { _logger.forcedLog(log4cplus::INFO_LOG_LEVEL, message); }

        std::string backup(int index) const { return _path.native() + "." + std::to_string(index) + ".gz"; }

        test::TempDir _dir;
        SyncPath _path;
        CustomRollingFileAppender *_appender = nullptr;
        log4cplus::Logger _logger;
};

// Each message is 59 characters plus a line end: two of them pass the 100-byte limit.
std::string message(int number) {
    std::string text = "message " + std::to_string(number);
    text.resize(59, '.');
    return text;
}

TEST_F(AppenderTest, RollsOverAfterTheStatementThatPassesTheLimit) {
    attach(_dir.path() / "20250101_1200_Zyndro.log", 100);

    log(message(1));
    EXPECT_EQ(test::readFile(_path), message(1) + "\n");
    EXPECT_FALSE(pathExists(backup(1)));

    log(message(2));
    EXPECT_EQ(test::readFile(_path), "") << "the new file starts empty";
    EXPECT_EQ(readGzip(backup(1)), message(1) + "\n" + message(2) + "\n");
    EXPECT_FALSE(pathExists(_path.native() + ".1")) << "the compressed roll-over leaves no transient file";

    log(message(3));
    EXPECT_EQ(test::readFile(_path), message(3) + "\n");
}

TEST_F(AppenderTest, KeepsFourBackupsNewestFirst) {
    attach(_dir.path() / "20250101_1200_Zyndro.log", 100);

    // Six roll-overs: backups of rolls 3 to 6 remain.
    for (int i = 1; i <= 12; ++i) log(message(i));

    for (int index = 1; index <= 4; ++index) {
        const int last = 12 - 2 * (index - 1);
        EXPECT_EQ(readGzip(backup(index)), message(last - 1) + "\n" + message(last) + "\n") << "backup " << index;
    }
    EXPECT_FALSE(pathExists(backup(5)));
    EXPECT_EQ(test::readFile(_path), "");
}

TEST_F(AppenderTest, StaleTransientFileIsReplacedOnRollOver) {
    attach(_dir.path() / "20250101_1200_Zyndro.log", 100);
    test::writeFile(_path.native() + ".1", "left by a failed compression\n");

    log(message(1));
    log(message(2));

    EXPECT_FALSE(pathExists(_path.native() + ".1"));
    EXPECT_EQ(readGzip(backup(1)), message(1) + "\n" + message(2) + "\n");
}

TEST_F(AppenderTest, DirectoryPassCompressesEarlierRunsOnly) {
    const SyncPath dir = _dir.path();
    const SyncPath oldLog = dir / "20240101_0900_Zyndro.log";
    const SyncPath oldBackup = dir / "20240101_0900_Zyndro.log.2.gz";
    test::writeFile(oldLog, "old run\n");
    test::writeFile(oldBackup, "not really gzip");
    attach(dir / "20250101_1200_Zyndro.log", 1000);
    test::writeFile(_path.native() + ".1", "transient of this run\n");

    _appender->processOldLogs();

    EXPECT_FALSE(pathExists(oldLog));
    EXPECT_EQ(readGzip(oldLog.native() + ".gz"), "old run\n");
    EXPECT_EQ(test::readFile(oldBackup), "not really gzip") << "a .gz file is left alone";
    EXPECT_TRUE(pathExists(_path));
    EXPECT_EQ(test::readFile(_path.native() + ".1"), "transient of this run\n");
    EXPECT_FALSE(pathExists(_path.native() + ".gz"));
}

struct PurgeCase {
        const char *name;
        int32_t expire;
        bool oldLogDeleted;
};

void PrintTo(const PurgeCase &param, std::ostream *os) {
    *os << param.name;
}

class PurgeTest : public AppenderTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTest, PurgeDeletesOldFilesButNeverTheRunningLog) {
    const PurgeCase &param = GetParam();
    const SyncPath dir = _dir.path();
    const SyncPath oldLog = dir / "20240101_0900_Zyndro.log.gz";
    const SyncPath recentLog = dir / "20241231_0900_Zyndro.log.gz";
    test::writeFile(oldLog, "old");
    test::writeFile(recentLog, "recent");
    setAge(oldLog, eightDays);
    setAge(recentLog, 3600);

    attach(dir / "20250101_1200_Zyndro.log", 1000);
    log("running");
    test::writeFile(backup(1), "own backup");
    setAge(_path, eightDays); // quiet for a week: still the running log
    setAge(backup(1), eightDays);

    _appender->setExpire(param.expire);
    _appender->processOldLogs();

    EXPECT_EQ(pathExists(oldLog), !param.oldLogDeleted);
    EXPECT_TRUE(pathExists(recentLog));
    EXPECT_EQ(test::readFile(_path), "running\n");
    EXPECT_TRUE(pathExists(backup(1)));
}

INSTANTIATE_TEST_SUITE_P(Expiry, PurgeTest,
                         ::testing::Values(PurgeCase{"off", 0, false}, PurgeCase{"negative", -5, false},
                                           PurgeCase{"sevenDays", sevenDays, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The log folder carries the application name too: only a file's own name marks it as ours.
TEST_F(AppenderTest, PurgeJudgesFileNamesNotTheFolder) {
    const SyncPath dir = _dir.path() / "Zyndro-logdir";
    std::filesystem::create_directories(dir);
    const SyncPath foreign = dir / "notes.txt.gz";
    const SyncPath ours = dir / "20240101_0900_Zyndro.log.gz";
    test::writeFile(foreign, "foreign");
    test::writeFile(ours, "old");
    setAge(foreign, eightDays);
    setAge(ours, eightDays);
    attach(dir / "20250101_1200_Zyndro.log", 1000);

    _appender->setExpire(sevenDays);
    _appender->processOldLogs();

    EXPECT_TRUE(pathExists(foreign));
    EXPECT_FALSE(pathExists(ours));
}

TEST_F(AppenderTest, SettingAnExpiryPurgesOnTheNextStatement) {
    attach(_dir.path() / "20250101_1200_Zyndro.log", 1000);
    log("before");
    const SyncPath oldLog = _dir.path() / "20240101_0900_Zyndro.log.gz";
    test::writeFile(oldLog, "old");
    setAge(oldLog, eightDays);

    log("no expiry yet");
    EXPECT_TRUE(pathExists(oldLog));

    _appender->setExpire(sevenDays);
    log("with expiry");
    EXPECT_FALSE(pathExists(oldLog));
}

} // namespace
} // namespace ZYN
