// The sync database and its read-only cache at 100 000 and 1 000 000 nodes, in two shapes:
//   flat: every file in one folder;
//   deep: files ten names down, four entries per folder.
// Measured: inserts inside one transaction, a bare SELECT of the node table (raw SQLite, and through the
// database layer without building anything), the cache reload with its memory per node, and look-ups by
// path and by id through the loaded cache (and, for comparison, through the database).
// Counters: "ratio" is the reload time over the raw SELECT's in the same run; "bytes_per_node" comes
// from the allocator's in-use figures around a reload; "ns_per_name" is a path look-up's time per name.
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ZYN;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char version[] = "3.8.5 (build 2)";
// In the deep shape, deepLevels counts the folder levels plus the file name, and each folder digit
// ranges over deepFanOut values.
constexpr int deepLevels = 10;
constexpr int deepFanOut = 4;
// Every look-up benchmark cycles through this many pre-drawn files.
constexpr int sampleSize = 4096;

enum class Shape { Flat, Deep };

// One file drawn for look-ups: its path, its local id read back from the database, and its row id.
struct Sample {
        SyncPath localPath;
        NodeId localId;
        DbNodeId dbNodeId = 0;
};

// A database filled once per shape and size and shared by every benchmark. namesPerPath is the
// number of names in a sample's path, and rows includes the root node.
struct Fixture {
        SyncPath path;
        std::shared_ptr<SyncDb> db;
        std::vector<Sample> samples; // random files
        std::size_t namesPerPath = 0;
        std::size_t rows = 0;
};

const fs::path &benchRoot() {
    // One folder per process, named with the pid, under TMPDIR when it is set and non-empty,
    // otherwise under /tmp.
    static const fs::path root = [] {
        const char *tmp = std::getenv("TMPDIR");
        fs::path path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("zyndro-bench-syncdb-" + std::to_string(getpid()));
        fs::create_directories(path);
        return path;
    }();
    return root;
}

std::string shapeName(Shape shape) {
    return shape == Shape::Flat ? "flat" : "deep";
}

// The local and drive ids are "l<index>" and "r<index>", so they are unique per insert. Only files
// get a size and a checksum.
DbNode makeNode(DbNodeId parent, const std::string &name, int64_t index, NodeType type) {
    const std::string id = std::to_string(index);
    return DbNode(parent, name, name, NodeId("l" + id), NodeId("r" + id), SyncTime(1700000000), SyncTime(1700000000 + index),
                  SyncTime(1700000000 + index), type, type == NodeType::File ? 1024 : 0,
                  type == NodeType::File ? std::optional<std::string>("0123456789abcdef") : std::nullopt);
}

// Inserts `files` files of the shape inside one transaction; returns the files' samples.
bool fill(SyncDb &db, Shape shape, int64_t files, Fixture &fixture) {
    if (!db.startTransaction()) return false;
    int64_t nextIndex = 0;
    bool ok = true;
    // After the first failure, ok stays false, no further insertNode call is made, and the id
    // returned is 0. The loops below then stop.
    const auto insert = [&](DbNodeId parent, const std::string &name, NodeType type) {
        DbNodeId id = 0;
        bool constraintError = false;
        ok = ok && db.insertNode(makeNode(parent, name, nextIndex++, type), id, constraintError);
        return id;
    };
    std::vector<std::pair<SyncPath, DbNodeId>> fileIds;
    fileIds.reserve(static_cast<std::size_t>(files));
    const DbNodeId root = db.rootNode().nodeId();
    if (shape == Shape::Flat) {
        const DbNodeId folder = insert(root, "flat", NodeType::Directory);
        for (int64_t i = 0; i < files && ok; ++i) {
            const std::string name = "file_" + std::to_string(i) + ".txt";
            fileIds.emplace_back(SyncPath("flat") / name, insert(folder, name, NodeType::File));
        }
    } else {
        // Folder ids by path prefix, made on first use.
        std::map<std::string, DbNodeId> folders{{"", root}};
        // In the deep shape, the nine folder digits are the base-4 digits of i, most significant
        // first. For i = 6 they are 0,0,0,0,0,0,0,1,2, giving
        // dir_0_0/.../dir_7_1/dir_8_2/file_2.txt.
        for (int64_t i = 0; i < files && ok; ++i) {
            std::string prefix;
            DbNodeId parent = root;
            int64_t rest = i;
            std::vector<int> digits(deepLevels - 1);
            for (int level = deepLevels - 2; level >= 0; --level) {
                digits[level] = static_cast<int>(rest % deepFanOut);
                rest /= deepFanOut;
            }
            SyncPath path;
            for (int level = 0; level < deepLevels - 1; ++level) {
                const std::string name = "dir_" + std::to_string(level) + "_" + std::to_string(digits[level]);
                prefix += "/" + name;
                path /= name;
                auto it = folders.find(prefix);
                // Each folder is inserted the first time its prefix appears, so every file after
                // that reuses its row id.
                if (it == folders.end()) it = folders.emplace(prefix, insert(parent, name, NodeType::Directory)).first;
                parent = it->second;
            }
            const std::string name = "file_" + std::to_string(i % deepFanOut) + ".txt";
            fileIds.emplace_back(path / name, insert(parent, name, NodeType::File));
        }
    }
    // If an insert failed, the transaction is left uncommitted and the fixture is not cached.
    if (!ok || !db.commitTransaction()) return false;

    // The fixed seed draws the same 4096 files, with replacement, in every run, so runs compare
    // the same look-ups.
    std::mt19937_64 random(42);
    for (int i = 0; i < sampleSize; ++i) {
        const auto &[path, id] = fileIds[random() % fileIds.size()];
        fixture.samples.push_back(Sample{path, NodeId(), id});
    }
    // insertNode returns only the row id, so each sample's local id is read back through the
    // database.
    for (auto &sample : fixture.samples) {
        DbNode node;
        bool found = false;
        benchmark::DoNotOptimize(db.node(sample.dbNodeId, node, found));
        sample.localId = node.nodeIdLocal().value_or("");
    }
    // A flat path holds two names ("flat" and the file name); a deep path holds nine folders plus
    // the file.
    fixture.namesPerPath = shape == Shape::Flat ? 2 : deepLevels;
    fixture.rows = static_cast<std::size_t>(nextIndex) + 1;
    return true;
}

std::map<std::pair<Shape, int64_t>, Fixture> &fixtures() {
    // A std::map never moves its nodes, so Fixture pointers handed out stay valid while other
    // fixtures are added.
    static std::map<std::pair<Shape, int64_t>, Fixture> all;
    return all;
}

Fixture *openFixture(Shape shape, int64_t files) {
    auto &all = fixtures();
    // A fixture that exists is returned as it is. A failed build returns nullptr and is not
    // stored, so the next call tries again.
    if (const auto it = all.find({shape, files}); it != all.end()) return &it->second;
    Fixture fixture;
    fixture.path = benchRoot() / (".sync_" + shapeName(shape) + std::to_string(files) + ".db");
    fixture.db = std::make_shared<SyncDb>(fixture.path.string(), version);
    if (!fixture.db->init(version) || !fill(*fixture.db, shape, files, fixture)) return nullptr;
    return &all.emplace(std::make_pair(shape, files), std::move(fixture)).first->second;
}

std::size_t bytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    // These are glibc's figures for bytes allocated in the heap arenas plus bytes in mmapped
    // blocks; their difference around a reload approximates its allocations.
    return info.uordblks + info.hblkhd;
}

// A second connection kept open beside the database's own, its statement prepared once, so that it is
// as warm as the reload's.
class RawReader {
    public:
        explicit RawReader(const SyncPath &path) {
            // The second connection is opened read-only on the same file, so it shares no
            // statement cache with the database layer.
            sqlite3_open_v2(path.c_str(), &_connection, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_prepare_v2(_connection,
                               "SELECT nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, created, "
                               "lastModifiedLocal, lastModifiedDrive, type, size, checksum, status, syncing FROM node;",
                               -1, &_stmt, nullptr);
        }
        ~RawReader() {
            sqlite3_finalize(_stmt);
            sqlite3_close_v2(_connection);
        }
        RawReader(const RawReader &) = delete;
        RawReader &operator=(const RawReader &) = delete;

        // Every column of every row, read the cheapest way SQLite allows; a sum so that nothing is skipped.
        int64_t selectAll() {
            int64_t sum = 0;
            while (sqlite3_step(_stmt) == SQLITE_ROW) {
                // 14 is the number of columns in the SELECT. Text columns add their first byte and
                // their length so that the text is touched. Other columns, NULL among them, are
                // read as int64.
                for (int column = 0; column < 14; ++column) {
                    if (sqlite3_column_type(_stmt, column) == SQLITE_TEXT) {
                        sum += static_cast<unsigned char>(*sqlite3_column_text(_stmt, column)) +
                               sqlite3_column_bytes(_stmt, column);
                    } else {
                        sum += sqlite3_column_int64(_stmt, column);
                    }
                }
            }
            // Resetting lets the same prepared statement run again on the next call.
            sqlite3_reset(_stmt);
            return sum;
        }

    private:
        sqlite3 *_connection = nullptr;
        sqlite3_stmt *_stmt = nullptr;
};

double secondsOf(const std::function<void()> &work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Shape shapeOf(const benchmark::State &state) {
    return state.range(0) == 0 ? Shape::Flat : Shape::Deep;
}

void BM_InsertInOneTransaction(benchmark::State &state) {
    const Shape shape = shapeOf(state);
    const int64_t files = state.range(1);
    // The cached fixture and its file are dropped so that the timed iteration builds the database
    // from scratch. With Iterations(1), the fixture built here stays cached for the benchmarks
    // registered after this one.
    fixtures().erase({shape, files});
    Fixture *fixture = nullptr;
    for (auto _ : state) {
        fs::remove(benchRoot() / (".sync_" + shapeName(shape) + std::to_string(files) + ".db"));
        fixture = openFixture(shape, files);
        if (!fixture) {
            state.SkipWithError("insert failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(fixture->rows));
}

void BM_RawSelect(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    RawReader reader(fixture->path);
    reader.selectAll(); // warm-up
    for (auto _ : state) benchmark::DoNotOptimize(reader.selectAll());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture->rows));
}

void BM_DbLayerSelect(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    for (auto _ : state) {
        uint64_t revision = 0;
        bool found = false;
        std::size_t rows = 0;
        // The visitor only counts rows, so the time is the layer's own reading, with no nodes
        // built.
        benchmark::DoNotOptimize(fixture->db->visitNodes([&rows](const SyncDb::NodeRow &) { ++rows; }, revision, found));
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture->rows));
}

void BM_CacheReload(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    SyncDbReadOnlyCache &cache = fixture->db->cache();
    // The raw SELECT of the same table, measured here too, best of three after a warm-up.
    RawReader reader(fixture->path);
    reader.selectAll();
    // The 1e9 starting value means the first timing always replaces it. The best of three is kept.
    double bareSelect = 1e9;
    for (int i = 0; i < 3; ++i) {
        bareSelect = std::min(bareSelect, secondsOf([&] { benchmark::DoNotOptimize(reader.selectAll()); }));
    }

    cache.clear();
    benchmark::DoNotOptimize(cache.reloadIfNeeded()); // warm-up, and the row count hint of later loads
    double reloadBest = 1e9;
    std::size_t bytes = 0;
    for (auto _ : state) {
        cache.clear();
        const std::size_t before = bytesInUse();
        const double seconds = secondsOf([&] {
            if (!cache.reloadIfNeeded()) state.SkipWithError("reload failed");
        });
        // Only the last iteration's allocation difference is reported.
        bytes = bytesInUse() - before;
        reloadBest = std::min(reloadBest, seconds);
    }
    const double rows = static_cast<double>(cache.rowCount());
    state.counters["bytes_per_node"] = static_cast<double>(bytes) / rows;
    state.counters["bare_select_ms"] = bareSelect * 1000;
    // For example, a best reload of 0.30 s against a bare select of 0.10 s gives a ratio of 3.
    state.counters["ratio"] = reloadBest / bareSelect;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
}

void BM_CachePathLookUp(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    SyncDbReadOnlyCache &cache = fixture->db->cache();
    benchmark::DoNotOptimize(cache.reloadIfNeeded());
    std::size_t i = 0;
    for (auto _ : state) {
        std::optional<NodeId> nodeId;
        bool found = false;
        // Each iteration takes the next sample, wrapping around after 4096.
        benchmark::DoNotOptimize(cache.id(ReplicaSide::Local, fixture->samples[i++ % sampleSize].localPath, nodeId, found));
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    // Seconds per name of the path (shown with an SI prefix: "20n" is 20 ns).
    state.counters["time_per_name"] = benchmark::Counter(static_cast<double>(state.iterations() * fixture->namesPerPath),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CacheDbIdBySideId(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    SyncDbReadOnlyCache &cache = fixture->db->cache();
    benchmark::DoNotOptimize(cache.reloadIfNeeded());
    std::size_t i = 0;
    for (auto _ : state) {
        DbNodeId dbNodeId = 0;
        bool found = false;
        benchmark::DoNotOptimize(cache.dbId(ReplicaSide::Local, fixture->samples[i++ % sampleSize].localId, dbNodeId, found));
        benchmark::DoNotOptimize(dbNodeId);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CacheNodeByDbId(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    SyncDbReadOnlyCache &cache = fixture->db->cache();
    benchmark::DoNotOptimize(cache.reloadIfNeeded());
    std::size_t i = 0;
    for (auto _ : state) {
        DbNode node;
        bool found = false;
        benchmark::DoNotOptimize(cache.node(fixture->samples[i++ % sampleSize].dbNodeId, node, found));
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachePathOfId(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    SyncDbReadOnlyCache &cache = fixture->db->cache();
    // The cache is emptied first, so the reload below rebuilds it instead of keeping an earlier
    // load.
    cache.clear();
    benchmark::DoNotOptimize(cache.reloadIfNeeded());
    std::size_t i = 0;
    for (auto _ : state) {
        SyncPath path;
        bool found = false;
        benchmark::DoNotOptimize(cache.path(ReplicaSide::Local, fixture->samples[i++ % sampleSize].localId, path, found));
        benchmark::DoNotOptimize(path);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DatabasePathLookUp(benchmark::State &state) {
    Fixture *fixture = openFixture(shapeOf(state), state.range(1));
    std::size_t i = 0;
    // The same samples as the cache path look-up, answered by the database, for comparison.
    for (auto _ : state) {
        std::optional<NodeId> nodeId;
        bool found = false;
        benchmark::DoNotOptimize(
                fixture->db->id(ReplicaSide::Local, fixture->samples[i++ % sampleSize].localPath, nodeId, found));
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *bench) {
    // "deep" is 0 for the flat shape and 1 for the deep shape, so each benchmark runs four cases:
    // both shapes at 100 000 and at 1 000 000 files.
    bench->ArgNames({"deep", "files"});
    for (const int64_t files : {100000, 1000000}) {
        bench->Args({0, files});
        bench->Args({1, files});
    }
}

} // namespace

BENCHMARK(BM_InsertInOneTransaction)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelect)->Apply(sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbLayerSelect)->Apply(sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheReload)->Apply(sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePathLookUp)->Apply(sizes);
BENCHMARK(BM_CacheDbIdBySideId)->Apply(sizes);
BENCHMARK(BM_CacheNodeByDbId)->Apply(sizes);
BENCHMARK(BM_CachePathOfId)->Apply(sizes);
BENCHMARK(BM_DatabasePathLookUp)->Apply(sizes);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The fixtures and their database connections are released before their folder is removed.
    fixtures().clear();
    std::error_code ignored;
    fs::remove_all(benchRoot(), ignored);
    return 0;
}
