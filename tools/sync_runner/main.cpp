// zyndro_sync_runner: runs one sync headless, until it is idle or until it is told to stop.
#include "runnercredentials.h"
#include "runnermessages.h"
#include "runneroptions.h"
#include "runnersettings.h"
#include "runreport.h"
#include "syncrunner.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/syncfolderguard.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/jobs/network/zyndro_api/getdriveslistjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace {

using namespace ZYN;

constexpr int exitIdle = 0;
constexpr int exitFailure = 1;
constexpr int exitIdleWithErrors = 3;
// The log has a folder of its own: its appender compresses every other file it finds beside it.
constexpr const char *logFolderName = "log";
constexpr const char *logFileName = "zyndro_sync_runner.log";
constexpr std::chrono::seconds secretServiceWait{20};

std::mutex outputMutex; // one line at a time on standard output, from any thread

void printLine(const std::string &line) {
    const std::scoped_lock lock(outputMutex);
    std::cout << line << std::endl;
}

// A literal token is refused, but it must not stay readable in /proc/<pid>/cmdline even while the refusal is written.
void scrubRefreshToken(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--refresh-token") == 0 && std::strcmp(argv[i + 1], "-") != 0)
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    }
}

// Where a run ends: the message on standard error and, in until-idle mode, the one JSON line on standard output.
class Outcome {
    public:
        Outcome(const RunnerOptions *options, const RunReport &report) : _options(options), _report(report) {}
        void setOptions(const RunnerOptions *options) { _options = options; }

        int fail(const std::string &reason) const {
            std::cerr << "zyndro_sync_runner: " << reason << std::endl;
            if (!_options || _options->mode == RunnerOptions::Mode::UntilIdle)
                printLine(_report.json(RunReport::Result::Failed, reason));
            return exitFailure;
        }

    private:
        const RunnerOptions *_options;
        const RunReport &_report;
};

// What the settings need to know of the drive; asked of the service on the first run only. The user's list
// of drives also says whether the user may sync this one at all.
bool driveFacts(int userDbId, int driveId, RunnerSettings::DriveFacts &facts, std::string &error) {
    try {
        GetDrivesListJob job(userDbId);
        const ExitInfo result = job.runSynchronously();
        if (result.code() != ExitCode::Ok) {
            error = "cannot read the user's drives at the service: " + RunnerMessages::describe(result);
            return false;
        }
        for (const auto &drive : job.drives()) {
            if (drive.driveId() != driveId) continue;
            facts.accountId = drive.accountId();
            facts.name = drive.name().toStdString();
            return true;
        }
        error = "the user has no drive " + std::to_string(driveId) + " at the service";
        return false;
    } catch (const std::exception &e) {
        error = std::string("cannot ask the service about the drive: ") + e.what();
        return false;
    }
}

// Everything before the sync starts; the sync's row id on success.
bool prepare(const RunnerOptions &options, const Outcome &outcome, int &syncDbId, std::string &error) {
    if (!RunnerSettings::open(options.dataDir, error) || !RunnerSettings::excludeLockFile(error)) return false;
    // Before the first request: the token request goes through the proxy too.
    if (!RunnerSettings::applyProxy(error)) return false;
    int userDbId = 0;
    std::string keychainKey;
    if (!RunnerSettings::ensureUser(options.userId, userDbId, keychainKey, error)) return false;
    if (!RunnerCredentials::checkStore(secretServiceWait, error)) {
        // The probe may still hang inside the Secret Service client: end without running destructors under it.
        std::_Exit(outcome.fail(error));
    }
    if (!RunnerCredentials::storeToken(keychainKey, options.userId, options.refreshToken, error)) return false;
    if (!RunnerSettings::findSync(options, syncDbId, error)) return false;
    if (syncDbId != 0) return true;
    RunnerSettings::DriveFacts facts;
    return driveFacts(userDbId, options.driveId, facts, error) &&
           RunnerSettings::addSync(options, userDbId, facts, syncDbId, error);
}

// The sync folder for this process alone, created when missing; the data folder is claimed already.
bool claimSyncFolder(const RunnerOptions &options, SyncFolderGuard &guard, std::string &error) {
    std::error_code ec;
    std::filesystem::create_directories(options.localPath, ec);
    if (ec) {
        error = "cannot create the local folder " + options.localPath.string() + ": " + ec.message();
        return false;
    }
    if (guard.claimSyncFolder(options.localPath, options.dataDir, error)) return true;
    error += "; a folder takes one sync at a time: stop that runner first";
    return false;
}

int run(const RunnerOptions &options, const sigset_t &stopSignals, RunReport &report, const Outcome &outcome,
        SyncFolderGuard &guard) {
    int syncDbId = 0;
    std::string error;
    if (!claimSyncFolder(options, guard, error)) return outcome.fail(error);
    if (!prepare(options, outcome, syncDbId, error)) return outcome.fail(error);

    const bool watch = options.mode == RunnerOptions::Mode::Watch;
    SyncRunner runner(syncDbId, report, watch ? SyncRunner::ItemSink(printLine) : SyncRunner::ItemSink());
    if (!runner.start(error)) return outcome.fail(error);
    if (watch) {
        std::string reason;
        const auto notice = [](const std::string &line) {
            const std::scoped_lock lock(outputMutex);
            std::cerr << "zyndro_sync_runner: " << line << std::endl;
        };
        const int signal = runner.watch(stopSignals, notice, reason);
        runner.stop();
        if (signal == 0) {
            std::cerr << "zyndro_sync_runner: " << reason << std::endl;
            return exitFailure;
        }
        std::cerr << "zyndro_sync_runner: stopped on " << strsignal(signal) << std::endl;
        return exitIdle;
    }

    std::string reason;
    const RunReport::Result result = runner.waitUntilIdle(options.timeout, stopSignals, reason);
    runner.stop();
    if (result == RunReport::Result::Failed) return outcome.fail(reason);
    printLine(report.json(result, reason));
    if (result == RunReport::Result::Timeout) {
        std::cerr << "zyndro_sync_runner: " << reason << std::endl;
        return exitFailure;
    }
    return report.errorCount() == 0 ? exitIdle : exitIdleWithErrors;
}

#ifdef ZYN_RUNNER_TEST_HOOKS
// The test program only: ZYN_TEST_FREE_BYTES is the free space the downloads see, so that a test can have a nearly
// full disk without filling one.
void applyTestHooks() {
    const char *value = std::getenv("ZYN_TEST_FREE_BYTES");
    if (!value || !*value) return;
    const int64_t freeBytes = std::strtoll(value, nullptr, 10);
    DownloadJob::setFreeSpaceFunction([freeBytes](const SyncPath &) { return freeBytes; });
}
#endif

} // namespace

int main(int argc, char **argv) {
    // Blocked before any thread starts, so that every thread inherits the mask and only the main thread takes them.
    // A shell starts background programs with SIGINT ignored; an ignored signal would never reach sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::vector<std::string> args(argv + 1, argv + argc);
    scrubRefreshToken(argc, argv);
    // Owns the main thread's Qt data (the sync's QObjects live there), which it frees at the end of main.
    QCoreApplication application(argc, argv);
    if (RunnerOptions::asksForHelp(args)) {
        std::cout << RunnerOptions::usage;
        return exitIdle;
    }

    RunReport report;
    Outcome outcome(nullptr, report);
    std::string error;
    auto options = RunnerOptions::parse(args, error);
    if (!options) {
        std::cerr << RunnerOptions::usage;
        return outcome.fail(error);
    }
    outcome.setOptions(&*options);
    if (!options->readRefreshToken(std::cin, error)) return outcome.fail(error);

    // The default exclusion list is found beside the program.
    CommonUtility::setWorkingDirPath(CommonUtility::applicationFilePath().parent_path());
    if (const auto problem = SyncFolderGuard::nestingProblem(options->localPath, SyncFolderGuard::ownFolders(options->dataDir)))
        return outcome.fail(*problem + "; give a --local folder apart from the runner's own folders");
    if (!RunnerSettings::prepareDataDir(options->dataDir, error)) return outcome.fail(error);
    // Held until the process ends, however it ends.
    SyncFolderGuard guard;
    if (!guard.claimDataFolder(options->dataDir, options->localPath, error))
        return outcome.fail(error + "; stop that runner first, or give another --data");
    std::error_code ec;
    std::filesystem::create_directories(options->dataDir / logFolderName, ec);
    const auto log = ec ? nullptr : Log::instance(options->dataDir / logFolderName / logFileName);
    if (!log || !log->configure(true, LogLevel::Info, false))
        std::cerr << "zyndro_sync_runner: no log file in " << options->dataDir.string() << "; going on without" << std::endl;

#ifdef ZYN_RUNNER_TEST_HOOKS
    applyTestHooks();
#endif
    const int code = run(*options, stopSignals, report, outcome, guard);
    // The pool threads end here, while OpenSSL can still free their per-thread state; its exit handler runs
    // before the static job manager would be destroyed.
    SyncJobManager::clear();
    return code;
}
