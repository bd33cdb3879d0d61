// Uploads of N small files into one folder of the storage emulator, at 1 000, 20 000 and 100 000 files.
// Each upload goes the whole way a request goes once the HTTP layer has read it: routing, fault rules,
// token check, the upload route and the store (SQLite and the blob folder).
// Sockets and TLS are left out: they cost the same whatever the folder holds.
// Counters: "per_item" is the mean time of one upload; "per_item_last_tenth" that of the last N/10
// uploads, when the folder is fullest. A flat rate shows as equal figures at every size.
#include "server.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ZYN::emulator;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "bench-admin-secret";

fs::path benchFolder() {
    const char *tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") / ("zyndro-bench-emulator-" + std::to_string(getpid()));
}

Request request(const std::string &method, const std::string &target, std::string body) {
    Request r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.segments = splitPath(r.path);
    if (q != std::string::npos) r.query = parseForm(target.substr(q + 1));
    r.body = std::move(body);
    return r;
}

struct Drive {
        std::string token;
        int64_t driveId = 0;
        int64_t rootId = 0;
};

Drive setup(Emulator &emulator) {
    Request r = request("POST", "/admin/setup", R"({"email":"bench@example.test"})");
    r.headers["x-admin-secret"] = kSecret;
    const Reply reply = emulator.handle(r);
    const auto body = parseObject(reply.body);
    if (!body.ok()) return {};
    const auto data = body.value()->getObject("data");
    return {data->getValue<std::string>("access_token"), data->getValue<int64_t>("drive_id"), data->getValue<int64_t>("root_id")};
}

bool upload(Emulator &emulator, const Drive &drive, int64_t n) {
    const std::string body = "content of file " + std::to_string(n);
    Request r = request("POST",
                        "/2/drive/" + std::to_string(drive.driveId) + "/upload?file_name=file-" + std::to_string(n) +
                                ".txt&directory_id=" + std::to_string(drive.rootId) + "&created_at=1&conflict=error&total_size=" +
                                std::to_string(body.size()) + "&total_chunk_hash=xxh3:" + xxh3Hex(body) + "&last_modified_at=2",
                        body);
    r.headers["authorization"] = "Bearer " + drive.token;
    r.headers["content-type"] = "application/octet-stream";
    return emulator.handle(r).status == 200;
}

void BM_UploadsIntoOneFolder(benchmark::State &state) {
    const int64_t files = state.range(0);
    const int64_t tail = files / 10;
    double total = 0, last = 0;
    for (auto _ : state) {
        const fs::path folder = benchFolder();
        fs::remove_all(folder);
        {
            Options options;
            options.stateDir = folder;
            options.adminSecret = kSecret;
            Emulator emulator(options);
            const Drive drive = setup(emulator);
            const auto started = Clock::now();
            auto tailStarted = started;
            for (int64_t n = 0; n < files; ++n) {
                if (n == files - tail) tailStarted = Clock::now();
                if (!upload(emulator, drive, n)) {
                    state.SkipWithError("an upload was refused");
                    break;
                }
            }
            const auto ended = Clock::now();
            const double seconds = std::chrono::duration<double>(ended - started).count();
            state.SetIterationTime(seconds);
            total += seconds;
            last += std::chrono::duration<double>(ended - tailStarted).count();
        }
        fs::remove_all(folder);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["per_item"] = benchmark::Counter(total / runs / static_cast<double>(files));
    state.counters["per_item_last_tenth"] = benchmark::Counter(last / runs / static_cast<double>(tail));
}

BENCHMARK(BM_UploadsIntoOneFolder)
        ->Arg(1000)
        ->Arg(20000)
        ->Arg(100000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
