/*
 * Checks DownloadJob end to end against the emulator. It covers writing a created or edited file
 * by way of a temporary file in the cache directory, and refusing destinations outside the sync
 * root or already taken. It also covers the free-space check, transfers cut, dropped or stalled by
 * CuttingRelay, each kind of link, and placeholder hydration through a Vfs. The fixture points the
 * cache at a temporary directory and makes a sync root with a sibling "outside" folder, while
 * addRemoteItem seeds remote items through the admin route. Teardown restores the free-space
 * function and the cache path and points the API URL back at the emulator, since relay tests
 * redirect it.
 */
#include "cuttingrelay.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/iotestutils.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "support/tempdir.h"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace ZYN::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// lstat reads the path itself, so a link is not followed; the result is 0 when the path cannot be
// read.
uint64_t inodeOf(const fs::path &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Bytes that differ from one position to the next, so that a shifted or partial copy shows.
std::string patternContent(size_t size) {
    // Byte i is (7i + i/4099) mod 256; the i/4099 term shifts the pattern every 4099 bytes, so i =
    // 4099 gives 22 where plain 7i would give 21, and a copy that is off by any offset shows.
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    return content;
}

// A Vfs that records what a download tells it and, for a placeholder, completes or cancels the hydration.
class HydrationRecordingVfs : public VfsOff {
    public:
        // Setting hydrated to false makes status report a placeholder, which sends the job down
        // the Vfs fetch path.
        bool hydrated = true;
        bool cancelFetch = false;
        int64_t expectedSize = 0;
        std::vector<std::string> calls;

        ExitInfo status(const SyncPath &, VfsStatus &vfsStatus) override {
            vfsStatus.isPlaceholder = !hydrated;
            vfsStatus.isHydrated = hydrated;
            return ExitCode::Ok;
        }
        ExitInfo updateMetadata(const SyncPath &, int64_t, int64_t, int64_t size, const NodeId &) override {
            calls.push_back("metadata:" + std::to_string(size));
            return ExitCode::Ok;
        }
        ExitInfo forceStatus(const SyncPath &, const VfsStatus &vfsStatus) override {
            calls.push_back(std::string("status:") + (vfsStatus.isSyncing ? "syncing" : "") +
                            (vfsStatus.isHydrated ? "hydrated" : ""));
            return ExitCode::Ok;
        }
        ExitInfo updateFetchStatus(const SyncPath &tmpPath, const SyncPath &path, int64_t received, bool &canceled,
                                   bool &finished) override {
            // "fetch" is logged once for each run of consecutive progress calls.
            if (calls.empty() || calls.back() != "fetch") calls.emplace_back("fetch");
            canceled = cancelFetch;
            // Once all expectedSize bytes have arrived and the fetch is not cancelled, the
            // temporary file is copied into the placeholder in place, keeping its inode, and
            // finished is set.
            if (!canceled && received == expectedSize) {
                // The back end fills the placeholder itself, keeping its identity.
                std::ofstream(path, std::ios::binary | std::ios::trunc) << readFile(tmpPath);
                finished = true;
            }
            return ExitCode::Ok;
        }
        ExitInfo setPinState(const SyncPath &, PinState state) override {
            calls.push_back(state == PinState::AlwaysLocal ? "pin:local" : "pin:online");
            return ExitCode::Ok;
        }
        void cancelHydrate(const SyncPath &) override { calls.emplace_back("cancelHydrate"); }
};

// A download whose local path is taken by someone else once the job has found it free, while its request is in flight.
class RacedDownloadJob : public DownloadJob {
    public:
        // A creation with fixed dates whose callback runs once, at the point where the destination
        // has just been found free.
        RacedDownloadJob(const NodeId &remoteId, const SyncPath &path, int64_t size, const SyncPath &syncRoot,
                         std::function<void()> meanwhile) :
            DownloadJob(nullptr, SettingsFixture::driveDbId, remoteId, path, size, 1'500'000'000, 1'600'000'000, true, syncRoot),
            _meanwhile(std::move(meanwhile)) {}
        ExitInfo canRun() override {
            const ExitInfo result = DownloadJob::canRun();
            // std::exchange clears the callback before it is called, so a second canRun does
            // nothing extra; the callback runs only when the base check passed.
            if (result && _meanwhile) std::exchange(_meanwhile, nullptr)();
            return result;
        }

    private:
        std::function<void()> _meanwhile;
};

class DownloadJobTest : public ::testing::Test {
    protected:
        // The cache path is set before any job is made; _root and _outside are siblings in one
        // temporary directory.
        DownloadJobTest() : _settings(_emulator) {
            IoHelper::setCacheDirectoryPath(_cacheDir.path());
            _root = _syncDir.path() / "sync";
            fs::create_directory(_root);
            _outside = _syncDir.path() / "outside";
            fs::create_directory(_outside);
        }
        // Undoes the process-wide settings the tests change: the free-space function, the cache
        // path, and the API URL that the relay tests point at the relay.
        ~DownloadJobTest() override {
            DownloadJob::setFreeSpaceFunction({});
            IoHelper::resetCacheDirectoryPath();
            setenv("ZYNDRO_DRIVE_API_URL", _emulator.baseUrl().c_str(), 1);
        }

        // A remote file (or link) in the drive's root; its id.
        std::string addRemoteItem(const std::string &name, const std::string &content, int64_t modified = 1'600'000'000,
                                  const std::string &linkType = {}) {
            // A line length of 0 keeps the base64 text on one line inside the JSON.
            std::ostringstream encoded;
            Poco::Base64Encoder encoder(encoded);
            encoder.rdbuf()->setLineLength(0);
            encoder << content;
            encoder.close();
            Poco::JSON::Object body;
            body.set("parent_id", _settings.account().rootId);
            body.set("name", name);
            body.set("type", "file");
            body.set("content_base64", encoded.str());
            body.set("created_at", 1'500'000'000);
            body.set("last_modified_at", modified);
            // A link item also carries its content as the link target, along with the link type
            // the reply will announce.
            if (!linkType.empty()) {
                body.set("symbolic_link", content);
                body.set("link_type", linkType);
            }
            std::ostringstream json;
            body.stringify(json);
            return _emulator.adminObject("POST", "/admin/items", json.str())->get("id").toString();
        }

        // Creation and edit differ only in the create flag; both fix the creation date at
        // 1'500'000'000 and the modification date at 1'600'000'000.
        std::shared_ptr<DownloadJob> creation(const std::string &id, const fs::path &path, int64_t size,
                                              std::shared_ptr<Vfs> vfs = nullptr) {
            return std::make_shared<DownloadJob>(vfs, SettingsFixture::driveDbId, id, path, size, 1'500'000'000, 1'600'000'000,
                                                 true, _root);
        }
        std::shared_ptr<DownloadJob> edit(const std::string &id, const fs::path &path, int64_t size,
                                          std::shared_ptr<Vfs> vfs = nullptr) {
            return std::make_shared<DownloadJob>(vfs, SettingsFixture::driveDbId, id, path, size, 1'500'000'000, 1'600'000'000,
                                                 false, _root);
        }
        // Counts as empty when no cache path is set, when it does not exist, or when it holds
        // nothing.
        bool cacheIsEmpty() const {
            SyncPath cache;
            return !IoHelper::cacheDirectoryPath(cache) || !fs::exists(cache) || fs::is_empty(cache);
        }

        Emulator _emulator;
        SettingsFixture _settings;
        TempDir _cacheDir;
        TempDir _syncDir;
        fs::path _root;
        fs::path _outside;
};

} // namespace

TEST_F(DownloadJobTest, CreationWritesTheFileWithItsDateAndReadsItBack) {
    const std::string content = patternContent(5'000'000); // more than one buffer
    const std::string id = addRemoteItem("a.bin", content);
    const auto job = creation(id, _root / "a.bin", static_cast<int64_t>(content.size()));
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(_root / "a.bin"), content);
    EXPECT_EQ(job->sizeOut(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(job->modificationTimeOut(), 1'600'000'000);
    // The local node id is the file's inode in decimal.
    EXPECT_EQ(job->localNodeId(), std::to_string(inodeOf(_root / "a.bin")));
    EXPECT_TRUE(cacheIsEmpty());
}

TEST_F(DownloadJobTest, EmptyFileIsPutInPlace) {
    const std::string id = addRemoteItem("empty", "");
    const auto job = creation(id, _root / "empty", 0);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_TRUE(fs::is_regular_file(_root / "empty"));
    EXPECT_EQ(fs::file_size(_root / "empty"), 0u);
}

// A cache on another device than the sync root means the file cannot simply be renamed into place.
// It must come over whole and leave no copy beside it.
TEST_F(DownloadJobTest, CreationFromAnotherDeviceIsCopiedInWhole) {
    const SyncPath otherDevice = otherDeviceThan(_root);
    if (otherDevice.empty()) GTEST_SKIP() << "no second device";
    const SyncPath cache = otherDevice / ("zyn-cache-" + std::to_string(getpid()));
    IoHelper::setCacheDirectoryPath(cache);
    const std::string content = patternContent(5'000'000);
    const std::string id = addRemoteItem("far", content);
    const auto job = creation(id, _root / "far", static_cast<int64_t>(content.size()));
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(_root / "far"), content);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(_root), fs::directory_iterator()),
              std::vector<fs::path>{_root / "far"}); // no copy left beside it
    fs::remove_all(cache);
}

// A creation that finds an item at its path fails with FileExists and leaves the local content as
// it was.
TEST_F(DownloadJobTest, CreationOverAnExistingItemIsRefusedAndKeepsIt) {
    const std::string id = addRemoteItem("taken", "remote");
    writeFile(_root / "taken", "local work");
    const auto job = creation(id, _root / "taken", 6);
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
    EXPECT_EQ(readFile(_root / "taken"), "local work");
}

// An edit writes into the existing file rather than replacing it, so the inode stays the same.
TEST_F(DownloadJobTest, EditWritesIntoTheExistingFile) {
    const std::string id = addRemoteItem("doc", "new content");
    writeFile(_root / "doc", "old");
    const uint64_t inode = inodeOf(_root / "doc");
    const auto job = edit(id, _root / "doc", 11);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(_root / "doc"), "new content");
    EXPECT_EQ(inodeOf(_root / "doc"), inode);
}

// A link at the path is replaced by a regular file holding the remote content; the file it pointed
// to keeps its content.
TEST_F(DownloadJobTest, EditReplacesALinkAndNeverWritesWhereItPoints) {
    const std::string id = addRemoteItem("doc", "remote");
    writeFile(_outside / "victim", "keep me");
    fs::create_symlink(_outside / "victim", _root / "doc");
    const auto job = edit(id, _root / "doc", 6);
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(_outside / "victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink(_root / "doc"));
    EXPECT_EQ(readFile(_root / "doc"), "remote");
}

// Each destination is tried as a creation and as an edit, and all are refused with
// InvalidDestination: a path using "..", a sibling whose name starts like the root, the root
// itself, and a path through a directory link.
TEST_F(DownloadJobTest, NothingIsWrittenOutsideTheSyncFolder) {
    const std::string id = addRemoteItem("f", "remote");
    fs::create_directory_symlink(_outside, _root / "linked");
    struct Case {
            const char *name;
            fs::path path;
    } cases[] = {
            {"above the root", _root / ".." / "outside" / "f"},
            {"beside the root with a common prefix", _syncDir.path() / "sync2" / "f"},
            {"the root itself", _root},
            {"through a folder link", _root / "linked" / "f"},
    };
    fs::create_directory(_syncDir.path() / "sync2");
    for (const auto &c : cases) {
        for (const bool isCreate : {true, false}) {
            const auto job =
                    std::make_shared<DownloadJob>(nullptr, SettingsFixture::driveDbId, id, c.path, 6, 0, 0, isCreate, _root);
            EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::InvalidDestination)) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(_outside / "f"));
    EXPECT_FALSE(fs::exists(_syncDir.path() / "sync2" / "f"));
}

TEST_F(DownloadJobTest, FreeSpaceAtTheReserveIsEnoughAndOneByteLessIsNot) {
    const std::string content = "twelve bytes";
    const std::string id = addRemoteItem("f", content);
    // With a reserve of L bytes, L + 12 free bytes are enough for these 12 bytes, and L + 11 are
    // not.
    const int64_t needed = Utility::freeDiskSpaceLimit() + static_cast<int64_t>(content.size());
    struct Case {
            int64_t free;
            ExitInfo expected;
    } cases[] = {{needed, ExitInfo(ExitCode::Ok)}, {needed - 1, ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace)}};
    int n = 0;
    for (const auto &c : cases) {
        // The lambda keeps a reference to the current case; the function is replaced for each case
        // before its job runs.
        DownloadJob::setFreeSpaceFunction([&c](const SyncPath &) { return c.free; });
        const fs::path path = _root / ("f" + std::to_string(n++));
        EXPECT_EQ(creation(id, path, static_cast<int64_t>(content.size()))->runSynchronously(), c.expected) << c.free;
        // A refused download leaves no file at its path.
        EXPECT_EQ(fs::exists(path), static_cast<bool>(c.expected)) << c.free;
    }
    EXPECT_TRUE(cacheIsEmpty());
}

// Others free and use space between downloads: each download is judged by the space there is then, at once.
TEST_F(DownloadJobTest, SpaceFreedOrUsedByOthersDecidesTheNextDownload) {
    const std::string content = "twelve bytes";
    const std::string id = addRemoteItem("f", content);
    const int64_t needed = Utility::freeDiskSpaceLimit() + static_cast<int64_t>(content.size());
    // The function reads this value each time it is called, so a change between jobs is seen by
    // the next job.
    std::atomic<int64_t> free = needed - 1;
    DownloadJob::setFreeSpaceFunction([&free](const SyncPath &) { return free.load(); });
    const struct {
            int64_t free;
            ExitInfo expected;
    } steps[] = {{needed - 1, ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace)},
                 {needed, ExitInfo(ExitCode::Ok)},
                 {needed - 1, ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace)}};
    int n = 0;
    for (const auto &step : steps) {
        free = step.free;
        const fs::path path = _root / ("f" + std::to_string(n++));
        EXPECT_EQ(creation(id, path, static_cast<int64_t>(content.size()))->runSynchronously(), step.expected) << n;
        EXPECT_EQ(fs::exists(path), static_cast<bool>(step.expected)) << n;
    }
}

TEST_F(DownloadJobTest, BodyShorterThanAnnouncedEndsWithInvalidSize) {
    const std::string content = patternContent(3'000'000);
    const std::string id = addRemoteItem("short", content);
    // The relay stands between the job and the emulator and cuts the body short. The job reports
    // InvalidSize and puts no file in place.
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Cut, 1'000'000, 1000);
    setenv("ZYNDRO_DRIVE_API_URL", relay.baseUrl().c_str(), 1);
    auto job = creation(id, _root / "short", static_cast<int64_t>(content.size()));
    EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::BackError, ExitCause::InvalidSize));
    EXPECT_FALSE(fs::exists(_root / "short"));
    job.reset(); // the temporary file goes with the job
    EXPECT_TRUE(cacheIsEmpty());
}

// The relay drops the connection during the body. The job asks again and the second request
// completes, so the emulator counts two downloads; clearRequests first leaves out any earlier
// requests.
TEST_F(DownloadJobTest, ConnectionDroppedMidBodyIsDownloadedAgain) {
    const std::string content = patternContent(3'000'000);
    const std::string id = addRemoteItem("big", content);
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Cut, 1'000'000, 1);
    setenv("ZYNDRO_DRIVE_API_URL", relay.baseUrl().c_str(), 1);
    _emulator.clearRequests();
    const auto job = creation(id, _root / "big", static_cast<int64_t>(content.size()));
    ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    EXPECT_EQ(readFile(_root / "big"), content);
    EXPECT_EQ(_emulator.requestCount("download"), 2);
    EXPECT_TRUE(cacheIsEmpty());
}

// The aborter waits until the relay holds the body back, then aborts; the job ends with
// OperationCanceled and puts no file in place.
TEST_F(DownloadJobTest, AbortDuringTheBodyLeavesNothing) {
    const std::string content = patternContent(3'000'000);
    const std::string id = addRemoteItem("stalled", content);
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Stall, 1'000'000, 1);
    setenv("ZYNDRO_DRIVE_API_URL", relay.baseUrl().c_str(), 1);
    auto job = creation(id, _root / "stalled", static_cast<int64_t>(content.size()));
    std::thread aborter([&job, &relay] {
        while (!relay.stalled()) std::this_thread::sleep_for(10ms);
        job->abort();
    });
    const ExitInfo result = job->runSynchronously();
    aborter.join();
    EXPECT_EQ(result.code(), ExitCode::OperationCanceled);
    EXPECT_FALSE(fs::exists(_root / "stalled"));
    job.reset(); // the temporary file goes with the job
    EXPECT_TRUE(cacheIsEmpty());
}

// The file a running download writes is named for its sync and survives a clean-up of the sync's leftovers.
TEST_F(DownloadJobTest, TheFileOfARunningDownloadIsNeverTakenForALeftover) {
    const std::string content = patternContent(3'000'000);
    const std::string id = addRemoteItem("stalled", content);
    CuttingRelay relay(_emulator.port(), CuttingRelay::Fault::Stall, 1'000'000, 1);
    setenv("ZYNDRO_DRIVE_API_URL", relay.baseUrl().c_str(), 1);
    auto job = creation(id, _root / "stalled", static_cast<int64_t>(content.size()));
    std::vector<fs::path> during;
    int removedDuring = -1;
    std::thread aborter([&] {
        while (!relay.stalled()) std::this_thread::sleep_for(10ms);
        // While the download is held, cleaning up this root's leftovers removes nothing, and the
        // cache holds exactly one file, whose name starts with namePrefix(_root).
        removedDuring = DownloadJob::removeLeftoverTmpFiles(_root);
        SyncPath cache;
        if (IoHelper::cacheDirectoryPath(cache))
            for (const auto &entry : fs::directory_iterator(cache)) during.push_back(entry.path());
        job->abort();
    });
    (void)job->runSynchronously();
    aborter.join();
    EXPECT_EQ(removedDuring, 0);
    ASSERT_EQ(during.size(), 1u);
    // rfind with a start of 0 only matches at the beginning, so it is a starts-with test.
    EXPECT_EQ(during.front().filename().native().rfind(DownloadTmpFile::namePrefix(_root), 0), 0u);
}

// Each path first holds a symlink to outside/secret, or a plain file in the junction case, and is
// then edited with a link reply. File and folder links become symlinks to the body as given. A
// hard link inside becomes a regular file sharing target.txt's inode. A hard link to an outside
// path is refused and the old symlink stays, and a junction is refused and the local file stays.
TEST_F(DownloadJobTest, LinkRepliesMakeLinksAndFollowNothing) {
    writeFile(_root / "target.txt", "target");
    writeFile(_outside / "secret", "outside");
    struct Case {
            const char *name;
            std::string body;
            std::string mimeType;
            bool ok;
            fs::file_type type; // of the item made
    } cases[] = {
            {"file link", "target.txt", "inode/symlink", true, fs::file_type::symlink},
            {"folder link", "../outside", "inode/folder-symlink", true, fs::file_type::symlink},
            {"hard link inside", "target.txt", "inode/hardlink", true, fs::file_type::regular},
            // Refused: the link that stood there stays, untouched.
            {"hard link to a file outside", (_outside / "secret").string(), "inode/hardlink", false, fs::file_type::symlink},
            {"junction", "reparse data", "inode/junction", false, fs::file_type::regular},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path path = _root / ("link" + std::to_string(n++));
        // What stood there before: a link to a file outside, which must be replaced, never written through.
        fs::create_symlink(_outside / "secret", path);
        if (c.mimeType == "inode/junction") {
            fs::remove(path);
            writeFile(path, "local");
        }
        const std::string id = addRemoteItem("l" + std::to_string(n), c.body, 1'600'000'000, c.mimeType);
        const auto job = edit(id, path, static_cast<int64_t>(c.body.size()));
        const ExitInfo result = job->runSynchronously();
        EXPECT_EQ(static_cast<bool>(result), c.ok) << c.name << " " << toString(result);
        EXPECT_EQ(fs::symlink_status(path).type(), c.type) << c.name;
        // The stored target is the body exactly, so a relative target stays relative.
        if (c.type == fs::file_type::symlink) EXPECT_EQ(fs::read_symlink(path), fs::path(c.body)) << c.name;
        // The modification time is read from the link itself, not from what it points to.
        if (c.ok) EXPECT_EQ(job->modificationTimeOut(), 1'600'000'000) << c.name; // dates on the link itself
    }
    EXPECT_EQ(readFile(_outside / "secret"), "outside");
    EXPECT_EQ(readFile(_root / "link4"), "local"); // a junction is not managed: the item stays
    // link2 is the hard-link case, so it shares its inode with target.txt.
    EXPECT_EQ(inodeOf(_root / "link2"), inodeOf(_root / "target.txt"));
}

// For each case, the user's item appears after the job has found the path free. The job must fail
// with FileExists, keep the user's data, and remove its temporary link.
TEST_F(DownloadJobTest, ALinkIsNeverPutOverAnItemThatAppearedDuringTheRequest) {
    writeFile(_root / "target.txt", "target");
    struct Case {
            const char *name;
            std::string body;
            std::string mimeType;
            bool folderAppears;
    } cases[] = {
            {"file link over a file", "target.txt", "inode/symlink", false},
            {"folder link over a file", "../outside", "inode/folder-symlink", false},
            {"hard link over a file", "target.txt", "inode/hardlink", false},
            {"file link over a folder", "target.txt", "inode/symlink", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "new" + std::to_string(n++);
        const fs::path path = _root / name;
        const std::string id = addRemoteItem(name, c.body, 1'600'000'000, c.mimeType);
        // The callback holds references to c and path; it runs inside runSynchronously, within
        // this iteration, while both are still alive.
        const auto job = std::make_shared<RacedDownloadJob>(id, path, static_cast<int64_t>(c.body.size()), _root, [&] {
            if (c.folderAppears) {
                fs::create_directory(path);
                writeFile(path / "inner", "user's");
            } else {
                writeFile(path, "user's");
            }
        });
        EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
        EXPECT_EQ(readFile(c.folderAppears ? path / "inner" : path), "user's");
    }
    // Nothing left beside them: the temporary links went.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(_root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the four users' items and target.txt remain; no temporary link is left in the root.
    EXPECT_EQ(names, (std::vector<std::string>{"new0", "new1", "new2", "new3", "target.txt"}));
}

// The target is the link's own path. The job fails with FileAccessError, and symlink_status shows
// not even a dangling link is left.
TEST_F(DownloadJobTest, SymlinkOnItselfIsRefused) {
    const fs::path path = _root / "self";
    const std::string id = addRemoteItem("self", path.string(), 1'600'000'000, "inode/symlink");
    EXPECT_EQ(edit(id, path, 0)->runSynchronously(), ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// The placeholder is a 16-byte file of zeros. The Vfs reports it as not hydrated, so the Vfs fills
// it in place and its inode stays the same. The log shows the order: metadata with the size, a
// syncing status, the fetch, an always-local pin, then a hydrated status.
TEST_F(DownloadJobTest, PlaceholderIsHydratedByTheVfs) {
    const std::string content = "hydrated content";
    const std::string id = addRemoteItem("ph", content);
    writeFile(_root / "ph", std::string(content.size(), '\0'));
    const uint64_t inode = inodeOf(_root / "ph");
    auto vfs = std::make_shared<HydrationRecordingVfs>();
    vfs->hydrated = false;
    vfs->expectedSize = static_cast<int64_t>(content.size());
    {
        const auto job =
                std::make_shared<DownloadJob>(vfs, SettingsFixture::driveDbId, id, _root / "ph", vfs->expectedSize, _root);
        ASSERT_EQ(job->runSynchronously(), ExitInfo(ExitCode::Ok));
    }
    EXPECT_EQ(readFile(_root / "ph"), content);
    EXPECT_EQ(inodeOf(_root / "ph"), inode); // filled by the back end, not replaced by the job
    const std::vector<std::string> expected{"metadata:16", "status:syncing", "fetch", "pin:local", "status:hydrated"};
    EXPECT_EQ(vfs->calls, expected);
    EXPECT_TRUE(cacheIsEmpty());
}

// When the Vfs cancels the fetch, the job ends with OperationCanceled, the placeholder keeps its
// zeros, and it is pinned online, its status is cleared and the hydration is cancelled.
TEST_F(DownloadJobTest, HydrationCancelledByTheVfs) {
    const std::string id = addRemoteItem("ph", "content");
    writeFile(_root / "ph", std::string(7, '\0'));
    auto vfs = std::make_shared<HydrationRecordingVfs>();
    vfs->hydrated = false;
    vfs->cancelFetch = true;
    {
        const auto job = std::make_shared<DownloadJob>(vfs, SettingsFixture::driveDbId, id, _root / "ph", 7, _root);
        EXPECT_EQ(job->runSynchronously(), ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled));
    }
    EXPECT_EQ(readFile(_root / "ph"), std::string(7, '\0'));
    // "status:" means a status that is neither syncing nor hydrated.
    const std::vector<std::string> expected{"metadata:7", "status:syncing", "fetch", "pin:online", "status:", "cancelHydrate"};
    EXPECT_EQ(vfs->calls, expected);
    EXPECT_TRUE(cacheIsEmpty());
}

// A 404 on the download makes the job fail and leaves the old content. The file, which the Vfs
// reports as hydrated, is pinned online and its status cleared, but cancelHydrate is not called.
TEST_F(DownloadJobTest, FailedRequestLeavesTheItemOnlineWithoutCancellingAHydration) {
    const std::string id = addRemoteItem("doc", "content");
    writeFile(_root / "doc", "old");
    _emulator.addFault(R"({"route":"download","kind":"status","status":404,"code":"object_not_found"})");
    auto vfs = std::make_shared<HydrationRecordingVfs>();
    {
        const auto job = edit(id, _root / "doc", 7, vfs);
        EXPECT_FALSE(job->runSynchronously());
    }
    EXPECT_EQ(readFile(_root / "doc"), "old");
    const std::vector<std::string> expected{"metadata:7", "status:syncing", "pin:online", "status:"};
    EXPECT_EQ(vfs->calls, expected);
}

// bigDownloadSize itself is not big; one byte more is.
TEST_F(DownloadJobTest, OnlyDownloadsAbove100MiBAreBig) {
    const std::string id = addRemoteItem("f", "x");
    EXPECT_FALSE(creation(id, _root / "f", DownloadJob::bigDownloadSize)->isBigDownload());
    EXPECT_TRUE(creation(id, _root / "f", DownloadJob::bigDownloadSize + 1)->isBigDownload());
}

} // namespace ZYN::test
