// The CSV reader of the full listing over 1 000 000 item lines held in memory, as the listing job holds the
// inflated reply: lines per second on one core. Names are of the usual lengths; one in twenty is quoted
// (a comma or a double quote in it), one in a hundred spans two lines. A second case reads the same
// listing kept gzip-compressed, inflated block by block while it is read, as the job reads its reply.
#include "libcommonserver/log/log.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/gzipinputstream.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/snapshotitemhandler.h"

#include <Poco/DeflatingStream.h>

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

namespace {

using namespace ZYN;

constexpr int lineCount = 1000000;

std::string makeListing() {
    static const char *const stems[] = {"report", "photo IMG_2041", "caf\xC3\xA9 menu", "notes", "budget 2026", "scan"};
    static const char *const extensions[] = {".pdf", ".jpg", ".docx", ".txt", ".odt", ""};
    std::string text = "id,parent_id,name,type,size,created_at,last_modified_at,can_write,is_link\n";
    text.reserve(static_cast<size_t>(lineCount) * 70);
    for (int id = 1; id <= lineCount; ++id) {
        std::string name = std::string(stems[id % 6]) + " " + std::to_string(id) + extensions[id % 5];
        if (id % 100 == 0)
            name = "\"" + name + "\nsecond line\"";
        else if (id % 20 == 0)
            name = "\"" + name + ", \"\"final\"\"\"";
        const bool dir = id % 10 == 0;
        text += std::to_string(1000000 + id) + "," + std::to_string(1000000 + id / 50) + "," + name + "," +
                (dir ? "dir," : "file,") + (dir ? "" : std::to_string(id * 37)) + ",1700000000,1712345678,1,0\n";
    }
    return text + "#EOF\n";
}

const std::string &listing() {
    static const std::string text = makeListing();
    return text;
}

int64_t readAll(std::istream &is) {
    SnapshotItemHandler handler(Log::mainLogger());
    SnapshotItem item;
    bool error = false;
    bool ignore = false;
    bool eof = false;
    int64_t items = 0;
    while (handler.getItem(item, is, error, ignore, eof)) {
        if (!error && !ignore) ++items;
    }
    if (!eof || items != lineCount) throw std::runtime_error("the listing was not read whole");
    return items;
}

void BM_CsvReader(benchmark::State &state) {
    int64_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::stringstream ss(listing());
        state.ResumeTiming();
        lines += readAll(ss);
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CsvReader)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string &gzippedListing() {
    static const std::string gzipped = [] {
        std::ostringstream compressed;
        Poco::DeflatingOutputStream deflating(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflating << listing();
        deflating.close();
        return compressed.str();
    }();
    return gzipped;
}

void BM_InflateAndRead(benchmark::State &state) {
    const std::string &gzipped = gzippedListing();
    int64_t lines = 0;
    for (auto _ : state) {
        GzipInputStream text(gzipped);
        lines += readAll(text);
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InflateAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
