// First upload and first download of 10 000 files of 1 KiB by the runner program (until idle, the emulator on
// loopback), each beside its anchors in the same run:
// BM_FirstUploadRunner, beside BM_FirstUploadRclone (rclone copy --transfers 8 to a loopback `rclone serve
// webdav`) and BM_FirstUploadCurl (one curl --parallel --parallel-max 8 process posting the files to the
// emulator's upload route with Connection: close, from a config file). Goals: at least 10 x rclone's rate and at
// least half curl's.
// BM_FirstDownloadRunner (a fresh sync of the drive the first upload filled into an empty folder), beside
// BM_FirstDownloadRclone (rclone copy --transfers 8 from the loopback WebDAV server) and BM_FirstDownloadCurl (one
// curl --parallel --parallel-max 8 process fetching the same files from the emulator's download route, from a config
// file, reusing its connections as curl does by default: what the emulator can serve). Goal: at least 10 x rclone.
// Counter "files_per_second" of each; the runner's time includes its start and the idle check at the end.
#include "support/tempdir.h"
#include "syncbench.h"

#include <Poco/JSON/Array.h>
#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace ZYN;
using namespace ZYN::bench;
namespace fs = std::filesystem;

constexpr int fileCount = 10'000;
constexpr std::size_t fileSize = 1024;

struct Transfers {
        Transfers() : bench({"--longpoll-max", "1"}) { makeSmallFiles(source, fileCount, fileSize); }

        SyncBench bench;
        fs::path source = test::testRoot() / "source";
};

Transfers &transfers() {
    static Transfers instance;
    return instance;
}

void report(benchmark::State &state, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["files_per_second"] = fileCount / seconds;
}

// Runs an anchor program once and reports its time; an error when it fails.
void timeAnchor(benchmark::State &state, const std::vector<std::string> &args, const std::string &logName) {
    const auto start = std::chrono::steady_clock::now();
    const int status = runProgram(args, test::testRoot() / logName);
    const double seconds = secondsSince(start);
    if (status != 0) {
        state.SkipWithError((args.front() + " failed, see " + logName).c_str());
        return;
    }
    report(state, seconds);
}

void BM_FirstUploadRunner(benchmark::State &state) {
    Transfers &t = transfers();
    for (auto _ : state) {
        const fs::path local = test::testRoot() / "upload-local";
        fs::copy(t.source, local, fs::copy_options::recursive);
        const double seconds = t.bench.runUntilIdle(test::testRoot() / "upload-data", local);
        if (seconds < 0 || t.bench.remoteFileCount() != fileCount) {
            state.SkipWithError("the runner did not upload every file");
            return;
        }
        report(state, seconds);
    }
}

void BM_FirstUploadRclone(benchmark::State &state) {
    Transfers &t = transfers();
    const WebDavServer server(test::testRoot() / "webdav-upload", test::testRoot() / "rclone-serve-upload.log");
    if (!server.ready()) {
        state.SkipWithError("rclone serve webdav did not start");
        return;
    }
    for (auto _ : state) {
        timeAnchor(state, {"rclone", "copy", t.source.string(), ":webdav:", "--webdav-url", server.url(), "--transfers", "8"},
                   "rclone-upload.log");
    }
}

void BM_FirstUploadCurl(benchmark::State &state) {
    Transfers &t = transfers();
    // A drive of its own, so the runner's download below finds only its own files.
    const test::EmulatorAccount other = t.bench.emulator().setupAccount("curl@example.test");
    const fs::path config = test::testRoot() / "curl-upload.config";
    {
        std::ofstream out(config); // the token stays off the command line
        out << "header = \"Authorization: Bearer " << other.accessToken << "\"\n"
            << "header = \"Content-Type: application/octet-stream\"\nheader = \"Connection: close\"\nrequest = \"POST\"\n";
        for (const auto &entry : fs::directory_iterator(t.source)) {
            const std::string name = entry.path().filename().string();
            out << "url = \"" << t.bench.emulator().baseUrl() << "2/drive/" << other.driveId << "/upload?file_name=" << name
                << "&directory_id=" << other.rootId << "&total_size=" << fileSize << "&conflict=error\"\n"
                << "upload-file = \"" << entry.path().string() << "\"\noutput = \"/dev/null\"\n";
        }
    }
    for (auto _ : state) {
        timeAnchor(state,
                   {"curl", "--parallel", "--parallel-max", "8", "--silent", "--show-error", "--fail", "--cacert",
                    (test::testCaDir() / "ca.crt").string(), "--config", config.string()},
                   "curl-upload.log");
    }
}

void BM_FirstDownloadRunner(benchmark::State &state) {
    Transfers &t = transfers();
    for (auto _ : state) {
        const fs::path local = test::testRoot() / "download-local";
        const double seconds = t.bench.runUntilIdle(test::testRoot() / "download-data", local);
        std::size_t files = 0;
        for (const auto &entry : fs::directory_iterator(local)) files += entry.is_regular_file();
        if (seconds < 0 || files != fileCount) {
            state.SkipWithError("the runner did not download every file");
            return;
        }
        report(state, seconds);
    }
}

void BM_FirstDownloadCurl(benchmark::State &state) {
    Transfers &t = transfers();
    const test::EmulatorAccount &account = t.bench.account();
    const auto list = t.bench.emulator()
                              .admin("GET", "/admin/drives/" + std::to_string(account.driveId) + "/tree")
                              .extract<Poco::JSON::Array::Ptr>();
    const fs::path target = test::testRoot() / "curl-download";
    fs::create_directories(target);
    const fs::path config = test::testRoot() / "curl-download.config";
    {
        std::ofstream out(config); // the token stays off the command line
        out << "header = \"Authorization: Bearer " << account.accessToken << "\"\n";
        for (unsigned int i = 0; i < list->size(); ++i) {
            const auto item = list->getObject(i);
            if (item->getValue<std::string>("type") != "file") continue;
            out << "url = \"" << t.bench.emulator().baseUrl() << "2/drive/" << account.driveId << "/files/"
                << item->getValue<int64_t>("id") << "/download\"\noutput = \""
                << (target / item->getValue<std::string>("name")).string() << "\"\n";
        }
    }
    for (auto _ : state) {
        timeAnchor(state,
                   {"curl", "--parallel", "--parallel-max", "8", "--silent", "--show-error", "--fail", "--cacert",
                    (test::testCaDir() / "ca.crt").string(), "--config", config.string()},
                   "curl-download.log");
    }
}

void BM_FirstDownloadRclone(benchmark::State &state) {
    Transfers &t = transfers();
    const WebDavServer server(t.source, test::testRoot() / "rclone-serve-download.log");
    if (!server.ready()) {
        state.SkipWithError("rclone serve webdav did not start");
        return;
    }
    for (auto _ : state) {
        timeAnchor(state,
                   {"rclone", "copy", ":webdav:", (test::testRoot() / "rclone-download").string(), "--webdav-url", server.url(),
                    "--transfers", "8"},
                   "rclone-download.log");
    }
}

} // namespace

BENCHMARK(BM_FirstUploadRunner)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstUploadRclone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstUploadCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstDownloadRunner)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstDownloadCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstDownloadRclone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
