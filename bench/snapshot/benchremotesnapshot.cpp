// The remote observer's initial snapshot of a synced folder of 100 000 items (1 000 folders of 99 files)
// served by the emulator: the listing job's download and, separately, the reading of the listing into the
// live snapshot with the orphan sweep, which is what the observer does after the download.
// Counter "items_per_s" is the rate after the download (goal: at least 200 000 items per second).
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/network/zyndro_api/listing/csvfullfilelistwithcursorjob.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "libsyncengine/update_detection/file_system_observer/fakeobserverhost.h"
#include "libsyncengine/update_detection/file_system_observer/remotefilesystemobserverworker.h"
#include "support/tempdir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ZYN;

// Together with filesPerFolder this fixes the size checked after the loop: 1 000 folders, each
// counted once plus its 99 files, plus the sync root, give 1000 * (99 + 1) + 1 = 100 001 items.
constexpr int folderCount = 1000;
constexpr int filesPerFolder = 99;

// Admin calls on one kept-alive connection: a fresh TLS connection per item would take minutes.
class AdminClient {
    public:
        // The context checks the emulator's certificate strictly against the test CA. The one
        // session built on it is kept alive and reused by every makeItem call of this client, so
        // each writer thread needs a client of its own.
        explicit AdminClient(int port) :
            _context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", (test::testCaDir() / "ca.crt").string(),
                                            Poco::Net::Context::VERIFY_STRICT, 9, false)),
            _session("127.0.0.1", static_cast<Poco::UInt16>(port), _context) {
            _session.setKeepAlive(true);
        }
        // Posts one item under parentId and returns the id the emulator gave it, read from the
        // "data" object of the JSON reply. A status other than 200 throws with the reply body. The
        // name goes into the JSON unescaped, so it must hold no double quote or backslash; the
        // names built in populate hold neither.
        int64_t makeItem(int64_t parentId, const std::string &name, const char *type) {
            const std::string json = "{\"parent_id\":" + std::to_string(parentId) + ",\"name\":\"" + name + "\",\"type\":\"" +
                                     type + "\",\"content\":\"x\"}";
            Poco::Net::HTTPRequest request("POST", "/admin/items", Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("X-Admin-Secret", "test-admin-secret");
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(json.size()));
            request.setKeepAlive(true);
            _session.sendRequest(request) << json;
            Poco::Net::HTTPResponse response;
            std::string body;
            // The whole reply body is drained before the next request, so the kept-alive
            // connection is left ready for it.
            Poco::StreamCopier::copyToString(_session.receiveResponse(response), body);
            if (response.getStatus() != 200) throw std::runtime_error("admin call failed: " + body);
            return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>()->getObject("data")->getValue<int64_t>(
                    "id");
        }

    private:
        Poco::Net::Context::Ptr _context;
        Poco::Net::HTTPSClientSession _session;
};

// Only opens fetchListing and readListing to the benchmark, so the download and the reading can be
// timed apart. The constructors are inherited unchanged.
class BenchObserver : public RemoteFileSystemObserverWorker {
    public:
        using RemoteFileSystemObserverWorker::fetchListing;
        using RemoteFileSystemObserverWorker::readListing;
        using RemoteFileSystemObserverWorker::RemoteFileSystemObserverWorker;
};

// The order of steps matters. The app directories point at the test root before the emulator and
// settings exist. The sync root folder is made before populate fills it. The sync database is then
// opened with that root's id. Teardown stops the job manager before clearing it and removes the
// test root last.
struct Setup {
        Setup() {
            test::pointAppDirectoriesAtTestRoot();
            emulator = std::make_unique<test::Emulator>();
            settings = std::make_unique<test::SettingsFixture>(*emulator);
            // The settings as the server has them: no extended log (the test settings turn it on).
            ParametersCache::instance()->updateParameters([](Parameters &parameters) { parameters.setExtendedLog(false); });
            syncRoot = emulator->adminObject("POST", "/admin/items",
                                             "{\"parent_id\":" + std::to_string(settings->account().rootId) +
                                                     ",\"name\":\"Sync\",\"type\":\"dir\"}")
                               ->getValue<int64_t>("id");
            // Returns only once every writer thread has joined, so the whole tree exists before
            // any listing is fetched.
            populate();
            syncDb = std::make_shared<SyncDb>((dir.path() / ".sync.db").string(), "3.8.5", std::to_string(syncRoot));
            if (!syncDb->init("3.8.5")) throw std::runtime_error("sync database");
            host->drive = test::SettingsFixture::driveDbId;
            observer = std::make_unique<BenchObserver>(host, syncDb, SyncJobManager::instance(),
                                                       ExclusionTemplateCache::instance(), "Remote File System Observer", "RFSO");
        }
        ~Setup() {
            observer.reset();
            SyncJobManager::instance()->stop();
            SyncJobManager::clear();
            settings.reset();
            emulator.reset();
            std::filesystem::remove_all(test::testRoot());
        }

        // Eight writers split the folders by stride: writer w makes folders w, w + 8, w + 16 and
        // so on, so each folder is made exactly once and writer 0 makes 125 of them. A folder's
        // files are made right after it on the same connection, because they need its id.
        void populate() const {
            constexpr int writers = 8;
            std::vector<std::thread> threads;
            for (int w = 0; w < writers; ++w) {
                threads.emplace_back([this, w] {
                    AdminClient client(emulator->port());
                    for (int folder = w; folder < folderCount; folder += writers) {
                        const int64_t dirId = client.makeItem(syncRoot, "folder " + std::to_string(folder), "dir");
                        for (int file = 0; file < filesPerFolder; ++file) {
                            (void)client.makeItem(dirId, "document " + std::to_string(file) + ".pdf", "file");
                        }
                    }
                });
            }
            for (auto &thread : threads) thread.join();
        }

        std::unique_ptr<test::Emulator> emulator;
        std::unique_ptr<test::SettingsFixture> settings;
        int64_t syncRoot = 0;
        test::TempDir dir;
        std::shared_ptr<SyncDb> syncDb;
        std::shared_ptr<test::FakeObserverHost> host = std::make_shared<test::FakeObserverHost>();
        std::unique_ptr<BenchObserver> observer;
};

// The download is timed by hand while the benchmark clock is paused, so the reported time and
// items_per_s cover only readListing. download_s is the mean download time per iteration.
void BM_RemoteInitialSnapshot(benchmark::State &state) {
    Setup setup;
    double downloadSeconds = 0;
    size_t items = 0;
    for (auto _ : state) {
        // The pause also covers emptying the live snapshot, so each read starts from an empty
        // snapshot without that cost being timed.
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        setup.observer->liveSnapshot().init();
        std::shared_ptr<CsvFullFileListWithCursorJob> job;
        if (!setup.observer->fetchListing(setup.observer->liveSnapshot().rootFolderId(), true, job) || !job)
            throw std::runtime_error("listing failed");
        downloadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
        if (!setup.observer->readListing(*job, true)) throw std::runtime_error("reading failed");
        items = setup.observer->liveSnapshot().nbItems();
    }
    // Checked once after the loop, against the count left by the last iteration.
    if (items != folderCount * (filesPerFolder + 1) + 1) throw std::runtime_error("incomplete snapshot");
    state.counters["items"] = static_cast<double>(items);
    // The rate is items times iterations over the measured real time, which leaves out every
    // download.
    state.counters["items_per_s"] =
            benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["download_s"] = downloadSeconds / static_cast<double>(state.iterations());
}
// With UseRealTime the reported time is wall time rather than the CPU time of the benchmark
// thread.
BENCHMARK(BM_RemoteInitialSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
