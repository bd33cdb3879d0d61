// Uploads to the emulator on loopback.
// BM_DriveUploadSession/<jobs>: one 1 GiB file through a DriveUploadSession with 3 parallel chunk jobs (the default
// of uploadSessionParallelJobs) and with 8, beside BM_CurlSession: curl driving the same session protocol against
// the same emulator (start, the same chunks 8 in parallel, finish; the chunk files cut and hashed before the clock
// runs), and BM_CurlOneRequest: one curl process posting the same file in one request to the emulator's bench
// sink. Counters "MiB_per_second" of each; for the session "peak_rss_MiB",
// the process's peak resident memory (it runs first, so the peak is its own), and "rss_bound_MiB",
// (parallel chunk jobs + 1) x chunk size + 50 MB, and "assembly_seconds", the time the emulator took to
// join the chunks into the file when the session was finished (work of the service, which the sink does not
// do), and "client_cpu_seconds", the CPU time of this process (all threads) during the upload.
// Goals: at least 0.8 x the rate of curl's session with as many chunks in parallel; peak under the bound.
// BM_SingleUploads: 10 000 files of 1 KiB through UploadJob on the sync job manager; "files_per_second".
#include "libsyncengine/jobs/network/zyndro_api/upload/upload_session/driveuploadsession.h"
#include "libsyncengine/jobs/network/zyndro_api/upload/uploadjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <vector>

// Handed to posix_spawnp so each curl child starts with this process's environment.
extern char **environ;

namespace {

using namespace ZYN;
namespace fs = std::filesystem;

// Must stay a multiple of the 1 MiB block Setup writes. The write loop runs bigFileSize /
// block.size() times, so a remainder would be left out of the file while the counters still count
// it.
constexpr uint64_t bigFileSize = 1024ull * 1024 * 1024;
// Curl's --parallel-max for the chunk transfers, equal to the larger DriveUploadSession argument
// registered below, so that run and BM_CurlSession compare at the same parallelism.
constexpr uint64_t curlParallelChunks = 8;
// The number of files BM_SingleUploads writes once and uploads on each iteration; also the latch's
// starting count.
constexpr int smallFileCount = 10'000;
constexpr double mib = 1024.0 * 1024.0;

// Process-wide fixture, built in this order: test directories, the emulator, the settings that
// point the client at it, the parameters cache, the job manager, and finally the 1 GiB source
// file. It is built on the first call of setup(), which every benchmark makes before its timed
// loop, so writing the file is never timed.
struct Setup {
        Setup() {
            test::pointAppDirectoriesAtTestRoot();
            emulator = std::make_unique<test::Emulator>();
            settings = std::make_unique<test::SettingsFixture>(*emulator);
            (void)ParametersCache::instance(); // the settings as the server has them: no extended log
            manager = SyncJobManager::instance();
            bigFile = test::testRoot() / "big.bin";
            std::ofstream out(bigFile, std::ios::binary);
            // One 1 MiB block reused for every write. Only each 512th byte is overwritten per
            // block; the rest stays zero.
            std::string block(1 << 20, '\0');
            for (uint64_t n = 0; n < bigFileSize / block.size(); ++n) {
                // Marks each 512-byte step with the block number plus the step index, cut to a
                // char: in block 3, byte 1024 gets 3 + 2 = 5. The cast wraps at 256, so block n
                // and block n + 256 hold the same bytes.
                for (size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<char>(n + i / 512);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        // Runs at static destruction after all benchmarks. The manager is stopped before its
        // singleton is cleared, and the settings go before the emulator they were built on.
        // Removing the test root deletes the big file, the chunk files and the curl configs.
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
        // Shared by every benchmark and bumped on each upload, so no two uploads in one process
        // use the same file name.
        int uploads = 0;
};

// A function-local static, so the fixture is built once, on the first call, and shared by all
// benchmarks.
Setup &setup() {
    static Setup instance;
    return instance;
}

// User and system time of this process so far, all threads.
double processCpuSeconds() {
    // Sums ru_utime and ru_stime as seconds: tv_sec 2 and tv_usec 500000 give 2.5. The result of
    // getrusage is not checked; on failure the zeroed struct gives 0.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// How long the emulator took for the finish requests so far, in seconds.
double finishSeconds(const test::Emulator &emulator) {
    // Asks the emulator's admin route for the recorded session_finish requests and adds up their
    // "millis" values: 1200 and 800 give 2.0 s. A null or empty list gives 0. The list covers
    // every finish since the last clearRequests.
    const auto list = emulator.admin("GET", "/admin/requests?route=session_finish").extract<Poco::JSON::Array::Ptr>();
    int64_t millis = 0;
    for (size_t i = 0; list && i < list->size(); ++i)
        millis += list->getObject(static_cast<unsigned>(i))->getValue<int64_t>("millis");
    return static_cast<double>(millis) / 1000.0;
}

// One run per registered argument; range(0) is the number of parallel chunk jobs handed to the
// session.
void BM_DriveUploadSession(benchmark::State &state) {
    Setup &s = setup();
    const auto parallelChunks = static_cast<uint64_t>(state.range(0));
    uint64_t chunkSize = 0;
    // Empties the emulator's request log, so finishSeconds counts only this run's finishes and not
    // those of the Arg(3) run before it.
    s.emulator->clearRequests();
    // Taken outside the loop. The difference at the end covers every thread of the process while
    // the iterations ran, not only this one.
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const std::string name = "session-" + std::to_string(++s.uploads) + ".bin";
        // A new session per iteration under a fresh name. The two 1 600 000 000 timestamps match
        // the created_at and last_modified_at that BM_CurlSession sends to finish, and the last
        // argument passes range(0) on.
        const auto session = std::make_shared<DriveUploadSession>(nullptr, test::SettingsFixture::driveDbId, nullptr, s.bigFile,
                                                                  name, std::to_string(s.settings->account().rootId),
                                                                  1'600'000'000, 1'600'000'000, false, parallelChunks);
        // A failed run ends the benchmark at once, without counters.
        if (!session->runSynchronously()) {
            state.SkipWithError("upload session failed");
            return;
        }
        // Read after the run for the memory bound. If no iteration ran, it stays 0 and the bound
        // is the 50 MB alone.
        chunkSize = session->chunkSize();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["MiB_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * bigFileSize) / mib, benchmark::Counter::kIsRate);
    // ru_maxrss only grows, and the division treats it as kilobytes, as Linux reports it. The
    // Arg(8) run therefore reports the larger of its own peak and the Arg(3) run's.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // Chunk buffers for the jobs plus one, plus 50 MB given in decimal: with 3 jobs and a 10 MiB
    // chunk, 4 × 10 MiB + 47.7 MiB ≈ 87.7 MiB.
    state.counters["rss_bound_MiB"] = static_cast<double>((parallelChunks + 1) * chunkSize) / mib + 50e6 / mib;
    // Per-iteration averages, so with Iterations(1) these are the totals of the one upload.
    state.counters["client_cpu_seconds"] = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["assembly_seconds"] = finishSeconds(*s.emulator) / static_cast<double>(state.iterations());
}

// Runs curl with these arguments to its end; true when it exited with 0.
bool runCurl(std::vector<std::string> args) {
    // args is taken by value, so putting "curl" in front as argv[0] leaves the caller's vector
    // alone. argv points into these strings, which live until the function returns.
    args.insert(args.begin(), "curl");
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    // If the spawn fails, status stays -1 and the call returns false. Otherwise status is the raw
    // wait status, which is 0 only for a normal exit with code 0, so a signal also counts as
    // failure.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    return status == 0;
}

// The file cut as the client cuts it, each piece in a file of its own with its hash; made once.
struct CurlChunks {
        // files[i] and hashes[i] describe chunk i + 1; totalHash is the hash of all chunk hashes'
        // hex text, joined in order.
        std::vector<fs::path> files;
        std::vector<std::string> hashes;
        std::string totalHash;
};

const CurlChunks &curlChunks(const Setup &s) {
    // Built once, on the first call, with that call's Setup. BM_CurlSession calls it before its
    // loop, so cutting and hashing are not timed.
    static const CurlChunks chunks = [&s] {
        CurlChunks made;
        // A two-hundredth of the file, kept between 10 MiB and 100 MiB. 1 GiB / 200 is about 5.1
        // MiB, so chunks are 10 MiB: 102 full chunks and a last one of 4 MiB, 103 in all.
        const uint64_t chunkSize = std::clamp<uint64_t>(bigFileSize / 200, 10ull * 1024 * 1024, 100ull * 1024 * 1024);
        std::ifstream in(s.bigFile, std::ios::binary);
        std::string buffer(chunkSize, '\0');
        std::string hexes;
        // A short last read fails the stream yet leaves gcount above 0, so that piece is still
        // written; the next read gets nothing and ends the loop. n counts from 1, as chunk_number
        // does. An empty file gives no chunks.
        for (int n = 1; in.read(buffer.data(), static_cast<std::streamsize>(chunkSize)) || in.gcount() > 0; ++n) {
            // Sized by gcount, so the short last chunk does not carry leftover bytes from the
            // chunk before.
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(in.gcount()));
            made.files.push_back(test::testRoot() / ("chunk-" + std::to_string(n)));
            // The temporary stream closes at the end of the statement, so the chunk file is
            // complete before curl reads it.
            std::ofstream(made.files.back(), std::ios::binary).write(piece.data(), static_cast<std::streamsize>(piece.size()));
            char hex[17];
            // Sixteen zero-padded hex digits plus the terminator; the fixed width keeps the joined
            // text unambiguous.
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(piece.data(), piece.size())));
            made.hashes.emplace_back(hex);
            hexes += hex;
        }
        char hex[17];
        // Hashes the joined hex text, not the file's bytes: 103 chunks make 1648 characters.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(hexes.data(), hexes.size())));
        made.totalHash = hex;
        return made;
    }();
    return chunks;
}

// Each iteration runs three curl processes in turn: start, then all chunks from one process in
// parallel, then finish. Only the writing of the start config is outside the timing; reading the
// token and writing the chunk and finish configs are timed.
void BM_CurlSession(benchmark::State &state) {
    Setup &s = setup();
    const CurlChunks &chunks = curlChunks(s);
    // "start", "<token>/chunk" and "<token>/finish" are appended to this for the three requests.
    const std::string prefix = s.emulator->baseUrl() + "2/drive/" + std::to_string(s.settings->account().driveId) +
                               "/upload/session/";
    // One curl config line, written into each of the three configs.
    const std::string auth = "header = \"Authorization: Bearer " + s.settings->account().accessToken + "\"\n";
    // --fail makes curl exit non-zero on an HTTP error status, which runCurl reports as false.
    // --cacert trusts the test CA for the emulator's certificate.
    const std::vector<std::string> common{"--silent", "--show-error", "--fail", "--cacert", (test::testCaDir() / "ca.crt").string()};
    const fs::path startConfig = test::testRoot() / "curl-start.config";
    const fs::path startReply = test::testRoot() / "curl-start.json";
    const fs::path chunkConfig = test::testRoot() / "curl-chunks.config";
    const fs::path finishConfig = test::testRoot() / "curl-finish.config";
    for (auto _ : state) {
        state.PauseTiming();
        // The JSON body sits inside a quoted config value, hence the escaped quotes. total_size
        // and total_chunks go as strings here, while finish sends total_chunks as a number. The
        // temporary stream is closed before timing resumes.
        const std::string name = "curl-session-" + std::to_string(++s.uploads) + ".bin";
        // The token stays off the command line.
        std::ofstream(startConfig) << auth << "header = \"Content-Type: application/json\"\n"
                                   << "url = \"" << prefix << "start\"\noutput = \"" << startReply.string() << "\"\n"
                                   << "data = \"{\\\"file_name\\\":\\\"" << name << "\\\",\\\"directory_id\\\":\\\""
                                   << s.settings->account().rootId << "\\\",\\\"conflict\\\":\\\"error\\\",\\\"total_size\\\":\\\""
                                   << bigFileSize << "\\\",\\\"total_chunks\\\":\\\"" << chunks.files.size() << "\\\"}\"\n";
        state.ResumeTiming();
        // The start reply lands in startReply, where the token is read from.
        if (!runCurl([&] {
                auto args = common;
                args.insert(args.end(), {"--config", startConfig.string()});
                return args;
            }())) {
            state.SkipWithError("curl could not start the session");
            return;
        }
        std::string token;
        try {
            // The token sits under data.token in the start reply; a reply that does not parse or
            // lacks it ends the run without counters.
            token = Poco::JSON::Parser().parse(test::readFile(startReply)).extract<Poco::JSON::Object::Ptr>()
                            ->getObject("data")->getValue<std::string>("token");
        } catch (const std::exception &) {
            state.SkipWithError("the session start gave no token");
            return;
        }
        {
            // The enclosing block closes this stream before curl reads the chunk config.
            std::ofstream out(chunkConfig);
            for (std::size_t i = 0; i < chunks.files.size(); ++i) {
                // Each transfer after "next" starts from no options: the CA and --fail are given again.
                if (i > 0) out << "next\n";
                // chunk_size is each file's size on disk, so the last chunk reports 4 MiB.
                // upload-file alone would send PUT, hence request POST.
                out << auth << "cacert = \"" << (test::testCaDir() / "ca.crt").string() << "\"\nfail\n"
                    << "header = \"Content-Type: application/octet-stream\"\n"
                    << "url = \"" << prefix << token << "/chunk?chunk_hash=xxh3:" << chunks.hashes[i]
                    << "&chunk_number=" << i + 1 << "&chunk_size=" << fs::file_size(chunks.files[i]) << "\"\n"
                    << "upload-file = \"" << chunks.files[i].string() << "\"\nrequest = \"POST\"\noutput = \"/dev/null\"\n";
            }
            // The finish body carries the total hash and chunk count from curlChunks, plus the
            // same timestamp pair the client session uses.
            std::ofstream(finishConfig) << auth << "header = \"Content-Type: application/json\"\n"
                                        << "url = \"" << prefix << token << "/finish\"\noutput = \"/dev/null\"\n"
                                        << "data = \"{\\\"total_chunk_hash\\\":\\\"xxh3:" << chunks.totalHash
                                        << "\\\",\\\"total_chunks\\\":" << chunks.files.size()
                                        << ",\\\"created_at\\\":1600000000,\\\"last_modified_at\\\":1600000000}\"\n";
        }
        auto chunkArgs = common;
        // One curl process runs all the transfers in the config, at most curlParallelChunks at a
        // time.
        chunkArgs.insert(chunkArgs.end(), {"--parallel", "--parallel-max", std::to_string(curlParallelChunks), "--config",
                                           chunkConfig.string()});
        auto finishArgs = common;
        finishArgs.insert(finishArgs.end(), {"--config", finishConfig.string()});
        // The || stops at the first failure, so finish is sent only when the chunk run exited with
        // 0.
        if (!runCurl(chunkArgs) || !runCurl(finishArgs)) {
            state.SkipWithError("curl's chunks or finish failed");
            return;
        }
    }
    state.counters["MiB_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * bigFileSize) / mib, benchmark::Counter::kIsRate);
    // 103 for the 1 GiB file, by the cut traced in curlChunks.
    state.counters["chunks"] = static_cast<double>(chunks.files.size());
}

void BM_CurlOneRequest(benchmark::State &state) {
    Setup &s = setup();
    // The config and argv are made once before the loop and reused by every iteration.
    const fs::path config = test::testRoot() / "curl.config";
    {
        std::ofstream out(config); // the token stays off the command line
        out << "header = \"Authorization: Bearer " << s.settings->account().accessToken << "\"\n"
            << "header = \"Content-Type: application/octet-stream\"\n"
            << "url = \"" << s.emulator->baseUrl() << "bench/sink\"\n"
            << "upload-file = \"" << s.bigFile.string() << "\"\nrequest = \"POST\"\noutput = \"/dev/null\"\n";
    }
    // Unlike in runCurl, "curl" as argv[0] is part of the list itself. args must outlive the loop,
    // since argv points into its strings.
    std::vector<std::string> args{"curl",     "--silent",     "--show-error",
                                  "--fail",   "--cacert",     (test::testCaDir() / "ca.crt").string(),
                                  "--config", config.string()};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = -1;
        // The same spawn-and-wait as runCurl: a failed spawn leaves status at -1, which counts as
        // failure.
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
    // The 10 000 files are written before the loop, so only the uploads are timed.
    const fs::path folder = test::testRoot() / "small";
    fs::create_directories(folder);
    const std::string content(1024, 'x');
    for (int i = 0; i < smallFileCount; ++i) std::ofstream(folder / (std::to_string(i) + ".txt")) << content;
    int64_t failures = 0;
    for (auto _ : state) {
        // A new remote-name prefix per iteration, so each run uploads under names not used before.
        const std::string prefix = "run-" + std::to_string(++s.uploads) + "-";
        // Counts down once per job's callback; wait returns only after all 10 000 callbacks have
        // run.
        std::latch ended(smallFileCount);
        // Holds the jobs so each can be asked for its exitInfo after the wait.
        std::vector<std::shared_ptr<UploadJob>> jobs;
        jobs.reserve(smallFileCount);
        for (int i = 0; i < smallFileCount; ++i) {
            const std::string name = std::to_string(i) + ".txt";
            jobs.push_back(std::make_shared<UploadJob>(nullptr, test::SettingsFixture::driveDbId, folder / name, prefix + name,
                                                       std::to_string(s.settings->account().rootId), 1'600'000'000,
                                                       1'600'000'000));
            // Set before the job is queued, so the callback is in place however soon the job ends.
            jobs.back()->setAdditionalCallback([&ended](int64_t) { ended.count_down(); });
            s.manager->queueAsyncJob(jobs.back(), Poco::Thread::PRIO_NORMAL);
        }
        ended.wait();
        // Counts the jobs whose exitInfo tests false; failures do not stop the run.
        failures += std::count_if(jobs.begin(), jobs.end(), [](const auto &job) { return !job->exitInfo(); });
    }
    state.counters["files_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * smallFileCount, benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    // The job manager's pool capacity, reported beside the rate.
    state.counters["parallel"] = s.manager->poolCapacity();
}

} // namespace

// Arg(3) and Arg(8) make two runs, in that order. Iterations(1) runs each benchmark once, and with
// UseRealTime the kIsRate counters divide by wall time.
BENCHMARK(BM_DriveUploadSession)->Arg(3)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlOneRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Supplies main, which runs the benchmarks in the order registered above.
BENCHMARK_MAIN();
