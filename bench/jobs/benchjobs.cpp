// 1 000 small authenticated GETs (the user's profile) through the sync job manager against the emulator on
// loopback, each on its own TLS connection, and, in the same run, one curl process fetching the same URLs
// with the same token from a config file with --parallel --parallel-max N and "Connection: close" (so that
// each of its requests opens its own TLS connection too). N is the sync job manager's pool capacity.
// Counter "requests_per_second": the rate of each. Goal: the job manager at least at curl's rate.
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/tempdir.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace ZYN;

constexpr int requestCount = 1000;

class ProfileJob : public AbstractTokenNetworkJob {
    public:
        explicit ProfileJob(int userDbId) : AbstractTokenNetworkJob(ApiType::Profile, userDbId, 0, 0, 0) { _httpMethod = "GET"; }

    protected:
        std::string getSpecificUrl() override { return AbstractTokenNetworkJob::getSpecificUrl() + "/profile"; }
};

struct Setup {
        Setup() {
            test::pointAppDirectoriesAtTestRoot();
            emulator = std::make_unique<test::Emulator>();
            settings = std::make_unique<test::SettingsFixture>(*emulator);
            (void)ParametersCache::instance(); // the settings as the server has them: no extended log
            manager = SyncJobManager::instance();
        }
        ~Setup() {
            manager->stop();
            SyncJobManager::clear();
            settings.reset();
            emulator.reset();
            std::filesystem::remove_all(test::testRoot());
        }

        std::unique_ptr<test::Emulator> emulator;
        std::unique_ptr<test::SettingsFixture> settings;
        std::shared_ptr<SyncJobManager> manager;
};

Setup &setup() {
    static Setup instance;
    return instance;
}

void BM_SyncJobManagerGets(benchmark::State &state) {
    Setup &s = setup();
    int64_t failures = 0;
    for (auto _ : state) {
        std::mutex mutex; // guards ended
        std::condition_variable allEnded;
        int ended = 0;
        std::vector<std::shared_ptr<ProfileJob>> jobs;
        jobs.reserve(requestCount);
        for (int i = 0; i < requestCount; ++i) {
            auto job = std::make_shared<ProfileJob>(test::SettingsFixture::userDbId);
            job->setAdditionalCallback([&](int64_t) {
                const std::scoped_lock lock(mutex);
                if (++ended == requestCount) allEnded.notify_one();
            });
            jobs.push_back(job);
            s.manager->queueAsyncJob(job, Poco::Thread::PRIO_NORMAL);
        }
        std::unique_lock lock(mutex);
        allEnded.wait(lock, [&] { return ended == requestCount; });
        for (const auto &job : jobs) failures += job->exitInfo() ? 0 : 1;
    }
    state.counters["requests_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * requestCount, benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["parallel"] = s.manager->poolCapacity();
}

int runCurl(const std::filesystem::path &config, int parallel) {
    const std::string ca = (test::testCaDir() / "ca.crt").string();
    std::vector<std::string> args{
            "curl", "--silent", "--no-progress-meter", "--parallel", "--parallel-max", std::to_string(parallel), "--cacert",
            ca,     "--config", config.string()};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_CurlParallelGets(benchmark::State &state) {
    Setup &s = setup();
    const std::filesystem::path config = test::testRoot() / "curl.config";
    {
        std::ofstream out(config);
        out << "header = \"Authorization: Bearer " << s.settings->account().accessToken << "\"\n"
            << "header = \"Connection: close\"\n";
        for (int i = 0; i < requestCount; ++i)
            out << "url = \"" << s.emulator->baseUrl() << "2/profile\"\noutput = \"/dev/null\"\n";
    }
    const int parallel = s.manager->poolCapacity();
    for (auto _ : state) {
        if (runCurl(config, parallel) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.counters["requests_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * requestCount, benchmark::Counter::kIsRate);
    state.counters["parallel"] = parallel;
}

} // namespace

BENCHMARK(BM_SyncJobManagerGets)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlParallelGets)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
