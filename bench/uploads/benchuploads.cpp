// Uploads to the emulator on loopback.
// BM_DriveUploadSession: one 1 GiB file through a DriveUploadSession with 3 parallel chunk jobs (the default
// of uploadSessionParallelJobs), beside BM_CurlOneRequest: one curl process posting the same file in one
// request to the emulator's bench sink. Counters "MiB_per_second" of each; for the session "peak_rss_MiB",
// the process's peak resident memory (it runs first, so the peak is its own), and "rss_bound_MiB",
// (parallel chunk jobs + 1) x chunk size + 50 MB, and "assembly_seconds", the time the emulator took to
// join the chunks into the file when the session was finished (work of the service, which the sink does not
// do), and "client_cpu_seconds", the CPU time of this process (all threads) during the upload.
// Goals: at least 0.8 x curl's rate; peak under the bound.
// BM_SingleUploads: 10 000 files of 1 KiB through UploadJob on the sync job manager; "files_per_second".
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace ZYN;
namespace fs = std::filesystem;

constexpr uint64_t bigFileSize = 1024ull * 1024 * 1024;
constexpr uint64_t parallelChunks = 3;
constexpr int smallFileCount = 10'000;
constexpr double mib = 1024.0 * 1024.0;

struct Setup {
        Setup() {
            test::pointAppDirectoriesAtTestRoot();
            emulator = std::make_unique<test::Emulator>();
            settings = std::make_unique<test::SettingsFixture>(*emulator);
            (void)ParametersCache::instance(); // the settings as the server has them: no extended log
            manager = SyncJobManager::instance();
            bigFile = test::testRoot() / "big.bin";
            std::ofstream out(bigFile, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (uint64_t n = 0; n < bigFileSize / block.size(); ++n) {
                for (size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<char>(n + i / 512);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        ~Setup() {
            manager->stop();
            SyncJobManager::clear();
            settings.reset();
            emulator.reset();
            fs::remove_all(test::testRoot());
        }

        std::unique_ptr<test::Emulator> emulator;
        std::unique_ptr<test::SettingsFixture> settings;
        std::shared_ptr<SyncJobManager> manager;
        fs::path bigFile;
        int uploads = 0;
};

Setup &setup() {
    static Setup instance;
    return instance;
}

// User and system time of this process so far, all threads.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// How long the emulator took for the finish requests so far, in seconds.
double finishSeconds(const test::Emulator &emulator) {
    const auto list = emulator.admin("GET", "/admin/requests?route=session_finish").extract<Poco::JSON::Array::Ptr>();
    int64_t millis = 0;
    for (size_t i = 0; list && i < list->size(); ++i)
        millis += list->getObject(static_cast<unsigned>(i))->getValue<int64_t>("millis");
    return static_cast<double>(millis) / 1000.0;
}

void BM_DriveUploadSession(benchmark::State &state) {
    Setup &s = setup();
    uint64_t chunkSize = 0;
    s.emulator->clearRequests();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const std::string name = "session-" + std::to_string(++s.uploads) + ".bin";
        const auto session = std::make_shared<DriveUploadSession>(nullptr, test::SettingsFixture::driveDbId, nullptr, s.bigFile,
                                                                  name, std::to_string(s.settings->account().rootId),
                                                                  1'600'000'000, 1'600'000'000, false, parallelChunks);
        if (!session->runSynchronously()) {
            state.SkipWithError("upload session failed");
            return;
        }
        chunkSize = session->chunkSize();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["MiB_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * bigFileSize) / mib, benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["rss_bound_MiB"] = static_cast<double>((parallelChunks + 1) * chunkSize) / mib + 50e6 / mib;
    state.counters["client_cpu_seconds"] = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["assembly_seconds"] = finishSeconds(*s.emulator) / static_cast<double>(state.iterations());
}

void BM_CurlOneRequest(benchmark::State &state) {
    Setup &s = setup();
    const fs::path config = test::testRoot() / "curl.config";
    {
        std::ofstream out(config); // the token stays off the command line
        out << "header = \"Authorization: Bearer " << s.settings->account().accessToken << "\"\n"
            << "header = \"Content-Type: application/octet-stream\"\n"
            << "url = \"" << s.emulator->baseUrl() << "bench/sink\"\n"
            << "upload-file = \"" << s.bigFile.string() << "\"\nrequest = \"POST\"\noutput = \"/dev/null\"\n";
    }
    std::vector<std::string> args{"curl",     "--silent",     "--show-error",
                                  "--fail",   "--cacert",     (test::testCaDir() / "ca.crt").string(),
                                  "--config", config.string()};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
        if (status != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.counters["MiB_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * bigFileSize) / mib, benchmark::Counter::kIsRate);
}

void BM_SingleUploads(benchmark::State &state) {
    Setup &s = setup();
    const fs::path folder = test::testRoot() / "small";
    fs::create_directories(folder);
    const std::string content(1024, 'x');
    for (int i = 0; i < smallFileCount; ++i) std::ofstream(folder / (std::to_string(i) + ".txt")) << content;
    int64_t failures = 0;
    for (auto _ : state) {
        const std::string prefix = "run-" + std::to_string(++s.uploads) + "-";
        std::latch ended(smallFileCount);
        std::vector<std::shared_ptr<UploadJob>> jobs;
        jobs.reserve(smallFileCount);
        for (int i = 0; i < smallFileCount; ++i) {
            const std::string name = std::to_string(i) + ".txt";
            jobs.push_back(std::make_shared<UploadJob>(nullptr, test::SettingsFixture::driveDbId, folder / name, prefix + name,
                                                       std::to_string(s.settings->account().rootId), 1'600'000'000,
                                                       1'600'000'000));
            jobs.back()->setAdditionalCallback([&ended](int64_t) { ended.count_down(); });
            s.manager->queueAsyncJob(jobs.back(), Poco::Thread::PRIO_NORMAL);
        }
        ended.wait();
        failures += std::count_if(jobs.begin(), jobs.end(), [](const auto &job) { return !job->exitInfo(); });
    }
    state.counters["files_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * smallFileCount, benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["parallel"] = s.manager->poolCapacity();
}

} // namespace

BENCHMARK(BM_DriveUploadSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlOneRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
