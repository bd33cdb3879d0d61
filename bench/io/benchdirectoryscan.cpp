// A full scan of a tree of 100 000 files in 1 000 folders: the directory iterator with a status call per
// entry, timed beside `find -printf '%i %s %T@\n'` over the same tree in the same run, cache warm.
// The counter "ratio" is the iterator's time over find's.
#include "libcommonserver/io/iohelper.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int folderCount = 1000;
constexpr int filesPerFolder = 100;

class Tree {
    public:
        Tree() {
            const char *tmp = std::getenv("TMPDIR");
            _root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("zyndro-bench-io-" + std::to_string(getpid()));
            for (int d = 0; d < folderCount; ++d) {
                const fs::path folder = _root / ("folder" + std::to_string(d / 100)) / ("sub" + std::to_string(d));
                fs::create_directories(folder);
                for (int f = 0; f < filesPerFolder; ++f) {
                    const int fd = open((folder / ("file" + std::to_string(f) + ".txt")).c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd >= 0) {
                        (void)!write(fd, "x", static_cast<size_t>(f % 2));
                        close(fd);
                    }
                }
            }
        }
        ~Tree() {
            std::error_code ec;
            fs::remove_all(_root, ec);
        }
        const fs::path &root() const { return _root; }

    private:
        fs::path _root;
};

const Tree &tree() {
    static const Tree instance;
    return instance;
}

// One full walk; returns the number of entries whose status was read.
int64_t scanWithIterator(const fs::path &root) {
    ZYN::IoError ioError = ZYN::IoError::Success;
    ZYN::IoHelper::DirectoryIterator it(root, true, ioError);
    ZYN::DirectoryEntry entry;
    ZYN::FileStat stat;
    bool end = false;
    int64_t count = 0;
    while (it.next(entry, end, ioError) && !end) {
        if (ZYN::IoHelper::getFileStat(entry.path(), &stat, ioError) && ioError == ZYN::IoError::Success) ++count;
        benchmark::DoNotOptimize(stat);
    }
    return count;
}

double runFind(const fs::path &root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string rootText = root.native();
    char *const argv[] = {const_cast<char *>("find"), const_cast<char *>(rootText.c_str()), const_cast<char *>("-printf"),
                          const_cast<char *>("%i %s %T@\n"), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

void BM_FullScanBesideFind(benchmark::State &state) {
    const fs::path &root = tree().root();
    scanWithIterator(root); // warm the cache
    runFind(root);
    double iteratorSeconds = 0;
    double findSeconds = 0;
    int64_t entries = 0;
    for (auto _ : state) {
        const double find = runFind(root);
        if (find < 0) {
            state.SkipWithError("find could not be started");
            return;
        }
        const auto start = Clock::now();
        entries = scanWithIterator(root);
        const double iterator = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(iterator);
        iteratorSeconds += iterator;
        findSeconds += find;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["iterator_ms"] = 1000 * iteratorSeconds / runs;
    state.counters["find_ms"] = 1000 * findSeconds / runs;
    state.counters["ratio"] = iteratorSeconds / findSeconds;
}
BENCHMARK(BM_FullScanBesideFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
