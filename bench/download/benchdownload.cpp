// One file (1 GiB by default; ZYN_BENCH_DOWNLOAD_MIB sets another size) downloaded from the emulator on
// loopback by DownloadJob into a sync folder, and, in the same run, by one curl process from the same URL
// with the same token into the same folder. The file reaches the emulator through an upload session.
// Counters: "MiB_per_second" of each, and for the job "rss_growth_MiB", the peak resident memory of the
// process during the download minus the resident memory before it.
// Goals: the job at least at 0.8 x curl's rate, its memory growing by less than 20 MiB.
#include "libsyncengine/jobs/network/abstractnetworkjob.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/tempdir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX declares environ without a header; passing it to posix_spawnp gives curl this process's
// environment.
extern char **environ;

namespace {

using namespace ZYN;

// Upload chunk size of 64 MiB, so the default 1 GiB goes up in 16 chunks.
constexpr int64_t mib = 1024 * 1024;
constexpr int64_t chunkSize = 64 * mib;

// Size in bytes from a count of MiB, e.g. ZYN_BENCH_DOWNLOAD_MIB=100 gives 104 857 600; when unset
// it is 1 GiB.
int64_t fileSize() {
    const char *value = std::getenv("ZYN_BENCH_DOWNLOAD_MIB");
    return (value ? std::atoll(value) : 1024) * mib;
}

// XXH3 64-bit hash as 16 zero-padded lowercase hex digits; the 17th byte holds snprintf's
// terminating zero.
std::string xxh3Hex(const char *data, size_t size) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits(data, size)));
    return text;
}

// Resident memory of this process, now and at its peak, in bytes.
int64_t statusValue(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // rfind(key, 0) == 0 tests whether the line starts with key; atoll skips the spaces after it
    // and stops at the " kB" unit, and the kB figure is turned into bytes. A key that is not found
    // gives -1.
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size()) * 1024;
    return -1;
}

// Resets the peak that VmHWM reports, so the reading taken after a download covers that download
// alone.
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One upload shared by both benchmarks: it points the app directories at the test root, starts the
// emulator, creates the account settings, uploads the file and keeps the download URL built from
// the drive id and the file id.
struct Setup {
        Setup() {
            test::pointAppDirectoriesAtTestRoot();
            const auto &root = test::testRoot();
            syncRoot = root / "sync";
            std::filesystem::create_directories(syncRoot);
            emulator = std::make_unique<test::Emulator>();
            settings = std::make_unique<test::SettingsFixture>(*emulator);
            (void)ParametersCache::instance(); // the settings as the server has them: no extended log
            fileId = upload(fileSize());
            url = emulator->baseUrl() + "2/drive/" + std::to_string(settings->account().driveId) + "/files/" + fileId +
                  "/download";
        }
        // The settings go before the emulator they were built from; the test root is removed last.
        ~Setup() {
            settings.reset();
            emulator.reset();
            std::filesystem::remove_all(test::testRoot());
        }

        // POSTs body over HTTPS to the emulator on loopback under the account's drive path with
        // its bearer token and a 300 s timeout. A status other than 200 throws with the reply;
        // otherwise the reply's data object is returned.
        Poco::JSON::Object::Ptr post(const std::string &path, const std::string &body, const std::string &contentType) {
            Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(emulator->port()),
                                                  AbstractNetworkJob::clientContext());
            session.setTimeout(Poco::Timespan(300, 0));
            Poco::Net::HTTPRequest request("POST", "/2/drive/" + std::to_string(settings->account().driveId) + path,
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("Authorization", "Bearer " + settings->account().accessToken);
            request.setContentType(contentType);
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            session.sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            std::string reply;
            Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
            if (response.getStatus() != 200) throw std::runtime_error(path + " failed: " + reply);
            return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getObject("data");
        }

        // The file's id; its bytes vary with their position, so that a misplaced chunk would show.
        std::string upload(int64_t size) {
            // Rounds up: 100 MiB gives 2 chunks of 64 and 36 MiB, and 1024 MiB gives exactly 16.
            const int64_t chunks = (size + chunkSize - 1) / chunkSize;
            const auto start = post("/upload/session/start",
                                    R"({"file_name":"big.bin","directory_id":)" + std::to_string(settings->account().rootId) +
                                            R"(,"conflict":"error","total_size":")" + std::to_string(size) +
                                            R"(","total_chunks":")" + std::to_string(chunks) + "\"}",
                                    "application/json");
            const std::string token = start->getValue<std::string>("token");
            // hexes concatenates each chunk's 16-digit hash text; the total hash sent to finish is
            // the hash of that text.
            std::string hexes;
            std::string chunk;
            for (int64_t number = 1; number <= chunks; ++number) {
                // The last chunk takes only what remains. The buffer is reused, so the bytes
                // between the marked ones keep their earlier values.
                chunk.resize(static_cast<size_t>(std::min(chunkSize, size - (number - 1) * chunkSize)));
                // Only every 4096th byte is set, to the chunk number plus that byte's 4096-byte
                // block index, truncated to a char; e.g. byte 8192 of chunk 2 gets 4.
                for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(number + i / 4096);
                const std::string hex = xxh3Hex(chunk.data(), chunk.size());
                hexes += hex;
                (void)post("/upload/session/" + token + "/chunk?chunk_hash=xxh3:" + hex +
                                   "&chunk_number=" + std::to_string(number) + "&chunk_size=" + std::to_string(chunk.size()),
                           chunk, "application/octet-stream");
            }
            const auto finished =
                    post("/upload/session/" + token + "/finish",
                         R"({"total_chunk_hash":"xxh3:)" + xxh3Hex(hexes.data(), hexes.size()) + R"(","total_chunks":)" +
                                 std::to_string(chunks) + R"(,"created_at":1600000000,"last_modified_at":1600000000})",
                         "application/json");
            // The finish reply holds the file either under "file" or as the data object itself.
            const auto file = finished->has("file") ? finished->getObject("file") : finished;
            return file->get("id").toString();
        }

        std::unique_ptr<test::Emulator> emulator;
        std::unique_ptr<test::SettingsFixture> settings;
        std::filesystem::path syncRoot;
        std::string fileId;
        std::string url;
};

// A function-local static built on first use, so the upload happens once per process and Setup's
// destructor runs at exit.
Setup &setup() {
    static Setup instance;
    return instance;
}

void setRate(benchmark::State &state) {
    // kIsRate divides by the measured time, here wall time; e.g. 3 iterations of 1024 MiB in 6 s
    // give 512.
    state.counters["MiB_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations() * fileSize()) / mib, benchmark::Counter::kIsRate);
}

void BM_DownloadJob(benchmark::State &state) {
    Setup &s = setup();
    const std::filesystem::path path = s.syncRoot / "job.bin";
    int64_t growth = 0;
    for (auto _ : state) {
        // Removed first so that each iteration downloads the whole file afresh.
        std::filesystem::remove(path);
        // The resident size just before the download is read before the peak is reset, so growth
        // is measured from it.
        const int64_t before = statusValue("VmRSS:");
        resetPeakMemory();
        auto job = std::make_shared<DownloadJob>(nullptr, test::SettingsFixture::driveDbId, s.fileId, path, fileSize(),
                                                 1'600'000'000, 1'600'000'000, true, s.syncRoot);
        const ExitInfo result = job->runSynchronously();
        job.reset();
        // The largest growth over the iterations is kept.
        growth = std::max(growth, statusValue("VmHWM:") - before);
        // A failed job or a file of the wrong size stops the benchmark; the return leaves the loop
        // at once.
        if (!result || std::filesystem::file_size(path) != static_cast<uintmax_t>(fileSize())) {
            state.SkipWithError("download failed");
            return;
        }
    }
    setRate(state);
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / mib;
}

void BM_Curl(benchmark::State &state) {
    Setup &s = setup();
    const std::filesystem::path path = s.syncRoot / "curl.bin";
    const std::filesystem::path config = test::testRoot() / "curl.config";
    {
        std::ofstream out(config); // the token stays off the command line
        out << "header = \"Authorization: Bearer " << s.settings->account().accessToken << "\"\n"
            << "url = \"" << s.url << "\"\noutput = \"" << path.string() << "\"\n";
    }
    // --fail makes curl exit non-zero on an HTTP error; the test CA certificate lets it verify the
    // emulator.
    std::vector<std::string> args{"curl",     "--silent",     "--fail", "--cacert", (test::testCaDir() / "ca.crt").string(),
                                  "--config", config.string()};
    std::vector<char *> argv;
    // argv points into the strings of args, which outlive every spawn below.
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        std::filesystem::remove(path);
        pid_t pid = 0;
        int status = -1;
        // If the spawn fails, status stays -1 and the check below reports a failure.
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
        if (status != 0 || std::filesystem::file_size(path) != static_cast<uintmax_t>(fileSize())) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    setRate(state);
}

} // namespace

// Both benchmarks run 3 iterations timed in wall time.
BENCHMARK(BM_DownloadJob)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
