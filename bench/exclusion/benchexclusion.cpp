// isExcluded over 100 000 names with the default templates of sync-exclude.lst, through the process-wide
// cache over a real settings database. About one name in ten is excluded; some names carry accents in
// either normal form. A second case runs a pattern of many stars against long names.
#include "libparms/db/parmsdb.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ZYN;

constexpr int nameCount = 100000;

std::vector<SyncPath> makePaths() {
    static const char *const stems[] = {"report", "photo", "caf\xC3\xA9", "cafe\xCC\x81", "notes", "budget 2026", "IMG_"};
    static const char *const extensions[] = {".pdf", ".jpg", ".docx", ".txt", ".odt", ".png", ".mp4", ""};
    static const char *const excluded[] = {".DS_Store",  "~$report.docx",  "draft.tmp", ".~lock.notes.odt#", "Thumbs.db",
                                           "movie.part", ".notes.txt.swp", "backup~",   "desktop.ini",       ".nfs000123"};
    std::vector<SyncPath> paths;
    paths.reserve(nameCount);
    for (int i = 0; i < nameCount; ++i) {
        std::string name =
                i % 10 == 0 ? excluded[(i / 10) % 10] : std::string(stems[i % 7]) + std::to_string(i) + extensions[i % 8];
        paths.emplace_back(SyncPath("folder " + std::to_string(i % 100)) / name);
    }
    return paths;
}

// A settings database in a folder of its own, with the default list beside it (read in test mode).
class Setup {
    public:
        Setup() {
            _dir = fs::temp_directory_path() / ("zyn-bench-exclusion-" + std::to_string(::getpid()));
            fs::create_directories(_dir);
            fs::copy_file(ZYN_DEFAULT_EXCLUDE_LIST, _dir / ParmsDb::excludeListFileName, fs::copy_options::overwrite_existing);
            _previousDir = fs::current_path();
            fs::current_path(_dir);
            ok = ParmsDb::instance(_dir / ".parms.db", ZYNDRO_VERSION_STR, false, true) && ParametersCache::instance();
            if (ok) {
                // No log line per excluded item.
                ParametersCache::instance()->updateParameters([](Parameters &parameters) { parameters.setExtendedLog(false); });
            }
            cache = ExclusionTemplateCache::instance();
            ok = ok && cache;
        }
        ~Setup() {
            cache.reset();
            ExclusionTemplateCache::reset();
            ParametersCache::reset();
            ParmsDb::reset();
            fs::current_path(_previousDir);
            std::error_code ec;
            fs::remove_all(_dir, ec);
        }

        bool ok = false;
        std::shared_ptr<ExclusionTemplateCache> cache;

    private:
        fs::path _dir;
        fs::path _previousDir;
};

void BM_IsExcludedDefaultTemplates(benchmark::State &state) {
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("cannot open the settings database");
        return;
    }
    const std::vector<SyncPath> paths = makePaths();
    int64_t excludedCount = 0;
    for (auto _ : state) {
        excludedCount = 0;
        for (const auto &path : paths) excludedCount += setup.cache->isExcluded(path) ? 1 : 0;
        benchmark::DoNotOptimize(excludedCount);
    }
    state.counters["templates"] = static_cast<double>(setup.cache->exclusionTemplates(true).size());
    state.counters["excluded"] = static_cast<double>(excludedCount);
    state.counters["names/s"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * nameCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsExcludedDefaultTemplates)->Unit(benchmark::kMillisecond);

void BM_ManyStarsLongName(benchmark::State &state) {
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*c*"; // every piece is found but the last, which is looked for over the rest of the name
    const ExclusionMatcher matcher({ExclusionTemplate(pattern, false, true)});
    const std::string name(255, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(matcher.match(name));
}
BENCHMARK(BM_ManyStarsLongName);

} // namespace

BENCHMARK_MAIN();
