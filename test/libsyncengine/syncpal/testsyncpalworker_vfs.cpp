/*
 * Tests the sync loop's handling of virtual files and of its local database. The checks cover
 * whether an item on disk matches its row, the reset that realigns placeholders with rows and pin
 * states, the repair of local node ids after the sync folder changes, and the read-only cache's
 * lifetime. A recording back end answers status and pin queries from a per-name table and notes
 * every force, conversion and requeue the loop asks for. Most tests call the loop's methods
 * directly on a worker that is never started, using a real database file and real files under a
 * temporary sync folder; two tests start a separate loop thread.
 */
#include "fakesyncloop.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbreadonlycache.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "support/tempdir.h"
#include "version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace ZYN::test {
namespace {

using namespace std::chrono_literals;

// A back end whose item states a test sets, and which records what the reset asks of it.
class RecordingVfs : public VfsOff {
    public:
        explicit RecordingVfs(const VfsSetupParams &params) : VfsOff(params) {}

        // Items are looked up by file name only, so two files with the same name in different
        // folders share one state. The name in failingStatusName fails with SystemError, and
        // unknown names get a default status.
        ExitInfo status(const SyncPath &path, VfsStatus &vfsStatus) override {
            if (path.filename() == failingStatusName) return ExitInfo(ExitCode::SystemError);
            const auto it = states.find(path.filename().string());
            vfsStatus = it == states.end() ? VfsStatus() : it->second.first;
            return ExitCode::Ok;
        }
        // Unknown names report Unspecified; in the reset test, an Unspecified pin on hydratedOther
        // leads to no requeue.
        PinState pinState(const SyncPath &path) override {
            const auto it = states.find(path.filename().string());
            return it == states.end() ? PinState::Unspecified : it->second.second;
        }
        ExitInfo forceStatus(const SyncPath &path, const VfsStatus &) override {
            forced.push_back(path.filename().string());
            return ExitCode::Ok;
        }
        // Keeps the local node id carried by the item, keyed by file name, so a test can check
        // which row the conversion used.
        ExitInfo convertToPlaceholder(const SyncPath &path, const SyncFileItem &item) override {
            converted[path.filename().string()] = item.localNodeId().value_or("");
            return ExitCode::Ok;
        }
        // Only switches to Syncing are recorded, and the reset test reads them as items queued
        // again.
        bool fileStatusChanged(const SyncPath &path, SyncFileStatus status) override {
            if (status == SyncFileStatus::Syncing) requeued.push_back(path.filename().string());
            return true;
        }

        // Each pair is the status returned by status() and the pin returned by pinState().
        std::map<std::string, std::pair<VfsStatus, PinState>> states; // by file name
        std::string failingStatusName;
        std::vector<std::string> forced;
        std::map<std::string, NodeId> converted;
        std::vector<std::string> requeued;
};

class SyncPalWorkerVfsTest : public ::testing::Test {
    protected:
        void SetUp() override {
            _syncDir = _dir.path() / "sync";
            std::filesystem::create_directories(_syncDir);
            // Each test gets a fresh database in its temporary folder, initialised with the
            // current version string.
            _syncDb = std::make_shared<SyncDb>((_dir.path() / ".sync_vfs.db").native(), ZYNDRO_VERSION_STR);
            ASSERT_TRUE(_syncDb->init(ZYNDRO_VERSION_STR));
            VfsSetupParams params;
            params.syncDbId = 5;
            params.localPath = _syncDir;
            _vfs = std::make_shared<RecordingVfs>(params);
            _host->syncDbValue = _syncDb;
            _host->vfsValue = _vfs;
            _host->localPathValue = _syncDir;
            // Win mode turns on the virtual-file work; some tests set Off to check that this work
            // is skipped.
            _host->vfsModeValue = VirtualFileMode::Win;
        }

        FileStat stat(const SyncPath &path) {
            FileStat fileStat;
            IoError ioError = IoError::Success;
            // Both checks run inside the helper, so a failed stat marks the calling test as failed
            // while the helper still returns the empty stat.
            EXPECT_TRUE(IoHelper::getFileStat(path, &fileStat, ioError));
            EXPECT_EQ(ioError, IoError::Success);
            return fileStat;
        }
        SyncPath makeFile(const SyncPath &relativePath, const std::string &content = "abc") {
            const SyncPath path = _syncDir / relativePath;
            std::ofstream(path) << content;
            return path;
        }
        // A row that records the item as it is on disk; `change` alters it before it is stored.
        DbNodeId insertRow(const SyncPath &relativePath, const std::function<void(DbNode &)> &change = nullptr,
                           std::optional<DbNodeId> parent = std::nullopt, bool syncing = false) {
            // The row copies the file's current inode, times, type and size, so without change it
            // describes the file exactly.
            const FileStat fileStat = stat(_syncDir / relativePath);
            // The parent defaults to the root row, the remote id is the name with an "r-" prefix,
            // and directories store size 0.
            DbNode node(parent ? parent : std::optional<DbNodeId>(_syncDb->rootNode().nodeId()), relativePath.filename().native(),
                        relativePath.filename().native(), std::to_string(fileStat.inode), "r-" + relativePath.filename().string(),
                        fileStat.creationTime, fileStat.modtime, fileStat.modtime, fileStat.nodeType,
                        fileStat.nodeType == NodeType::File ? fileStat.size : 0, std::nullopt, SyncFileStatus::Success, syncing);
            // Applied before the insert, so the stored row carries the alteration.
            if (change) change(node);
            DbNodeId id = 0;
            bool constraintError = false;
            EXPECT_TRUE(_syncDb->insertNode(node, id, constraintError));
            return id;
        }

        TempDir _dir;
        SyncPath _syncDir;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<RecordingVfs> _vfs;
        std::shared_ptr<FakeLoopHost> _host = std::make_shared<FakeLoopHost>();
        // Constructed but never started, so the methods under test run on the test thread with no
        // cycle competing for the database.
        SyncPalWorker _loop{_host, "Main", "MAIN", 0s, std::make_shared<ManualClock>()};
};

TEST_F(SyncPalWorkerVfsTest, AnItemIsInSyncOnlyWhenItsRowMatchesExactly) {
    struct Case {
            const char *name;
            std::function<void(DbNode &)> change;
            bool inSync;
    };
    // Each case alters one field of an otherwise exact row; of these cases, only an unset creation
    // time leaves the item in sync.
    const Case cases[] = {
            {"matching row", nullptr, true},
            {"modification time one second off", [](DbNode &node) { node.setLastModifiedLocal(*node.lastModifiedLocal() + 1); },
             false},
            {"modification time unset", [](DbNode &node) { node.setLastModifiedLocal(std::nullopt); }, false},
            {"creation time unset", [](DbNode &node) { node.setCreated(std::nullopt); }, true},
            {"creation time different", [](DbNode &node) { node.setCreated(*node.created() + 5); }, false},
            {"size different", [](DbNode &node) { node.setSize(node.size() + 1); }, false},
            {"name in another case",
             [](DbNode &node) {
                 SyncName name = node.nameLocal();
                 std::transform(name.begin(), name.end(), name.begin(), ::toupper);
                 node.setNameLocal(name);
             },
             false},
            {"a directory's row", [](DbNode &node) { node.setType(NodeType::Directory); }, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh file, f1.txt, f2.txt and so on, so rows from earlier cases never
        // match a later file.
        const SyncPath name = "f" + std::to_string(++n) + ".txt";
        const SyncPath path = makeFile(name);
        insertRow(name, c.change);
        std::optional<NodeId> id;
        EXPECT_EQ(_loop.isLocalItemInSyncWithDb(path, id), c.inSync);
        EXPECT_EQ(id, std::optional<NodeId>(std::to_string(stat(path).inode))); // read from disk whatever the answer
    }

    std::optional<NodeId> id;
    const SyncPath unknown = makeFile("unknown.txt");
    // A file with no row is out of sync but still yields its id; a path that does not exist yields
    // no id.
    EXPECT_FALSE(_loop.isLocalItemInSyncWithDb(unknown, id));
    EXPECT_TRUE(id.has_value());
    EXPECT_FALSE(_loop.isLocalItemInSyncWithDb(_syncDir / "missing.txt", id));
    EXPECT_FALSE(id.has_value());
}

TEST_F(SyncPalWorkerVfsTest, TheResetBringsPlaceholdersInLineWithDatabaseAndPinStates) {
    std::filesystem::create_directories(_syncDir / "dir");
    // The folder's row is the parent of plain.txt's row, which is inserted with the syncing flag
    // set so the test can see the reset clear it.
    const DbNodeId dirId = insertRow("dir");
    std::filesystem::create_directories(_syncDir / "unknownDir");
    makeFile("dir/plain.txt");
    insertRow("dir/plain.txt", nullptr, dirId, true);
    makeFile("changed.txt");
    // The size is off by one, so changed.txt is out of sync and must not be converted.
    insertRow("changed.txt", [](DbNode &node) { node.setSize(node.size() + 1); });
    makeFile("new.txt");
    // The link and the files without rows must also be left unconverted.
    std::filesystem::create_symlink(_syncDir / "new.txt", _syncDir / "link");
    for (const char *name : {"dehydratedLocal", "hydratedOnline", "hydratedLocal", "dehydratedOnline", "hydratedOther"}) {
        makeFile(name);
    }
    // Five status and pin combinations; the expectation below shows that only dehydratedLocal and
    // hydratedOnline are queued again.
    _vfs->states["dehydratedLocal"] = {VfsStatus{true, false, false, 0}, PinState::AlwaysLocal};
    _vfs->states["hydratedOnline"] = {VfsStatus{true, true, false, 0}, PinState::OnlineOnly};
    _vfs->states["hydratedLocal"] = {VfsStatus{true, true, false, 0}, PinState::AlwaysLocal};
    _vfs->states["dehydratedOnline"] = {VfsStatus{true, false, false, 0}, PinState::OnlineOnly};
    _vfs->states["hydratedOther"] = {VfsStatus{true, true, false, 0}, PinState::Unspecified};

    _loop.resetVfsFilesStatus();

    // Only the directory that has a row has its status forced; unknownDir is passed over.
    EXPECT_EQ(_vfs->forced, std::vector<std::string>{"dir"});
    ASSERT_EQ(_vfs->converted.size(), 1u); // not the changed, unknown or linked files
    EXPECT_EQ(_vfs->converted["plain.txt"], std::to_string(stat(_syncDir / "dir/plain.txt").inode));
    // Sorted because the order of the folder walk is not fixed.
    std::sort(_vfs->requeued.begin(), _vfs->requeued.end());
    EXPECT_EQ(_vfs->requeued, (std::vector<std::string>{"dehydratedLocal", "hydratedOnline"}));

    DbNode row;
    bool found = false;
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, std::to_string(stat(_syncDir / "dir/plain.txt").inode), row, found));
    ASSERT_TRUE(found);
    EXPECT_FALSE(row.syncing()); // a walk without failure clears the syncing flags
}

TEST_F(SyncPalWorkerVfsTest, AFailingStatusKeepsTheSyncingFlags) {
    makeFile("a.txt");
    insertRow("a.txt", nullptr, std::nullopt, true);
    makeFile("broken.txt");
    // One item whose status query fails is enough to keep the syncing flags, even on an unrelated
    // file with a matching row.
    _vfs->failingStatusName = "broken.txt";

    _loop.resetVfsFilesStatus();

    DbNode row;
    bool found = false;
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, std::to_string(stat(_syncDir / "a.txt").inode), row, found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(row.syncing());
}

TEST_F(SyncPalWorkerVfsTest, NoResetWithoutVirtualFiles) {
    // With virtual files off, the reset converts nothing even though a matching row exists.
    _host->vfsModeValue = VirtualFileMode::Off;
    makeFile("a.txt");
    insertRow("a.txt");
    _loop.resetVfsFilesStatus();
    EXPECT_TRUE(_vfs->converted.empty());
}

TEST_F(SyncPalWorkerVfsTest, NodeIdRepairRewritesTheRowsThenStoresTheFoldersNewId) {
    makeFile("a.txt");
    // The row's local id no longer matches the file's inode, as when the sync folder has changed.
    insertRow("a.txt", [](DbNode &node) { node.setNodeIdLocal(NodeId("999999999")); });
    ASSERT_TRUE(_loop.tryToFixDbNodeIdsAfterSyncDirChange());

    DbNode row;
    bool found = false;
    // The row is found again under the real inode, so the repair rewrote its id.
    ASSERT_TRUE(_syncDb->node(ReplicaSide::Local, std::to_string(stat(_syncDir / "a.txt").inode), row, found));
    EXPECT_TRUE(found);
    // After the rows are rewritten, the host is told the sync folder's own new inode exactly once.
    EXPECT_EQ(_host->count("setLocalNodeId " + std::to_string(stat(_syncDir).inode)), 1);
}

TEST_F(SyncPalWorkerVfsTest, NodeIdRepairFailsWithoutTheFolderAndKeepsTheStoredId) {
    // With the folder gone, the repair fails and no stored id is replaced.
    std::filesystem::remove_all(_syncDir);
    EXPECT_FALSE(_loop.tryToFixDbNodeIdsAfterSyncDirChange());
    // rfind with position 0 tests whether a call starts with setLocalNodeId, and no call may.
    for (const auto &call : _host->calls()) EXPECT_NE(call.rfind("setLocalNodeId", 0), 0u) << call;
}

// The loop starts the reset beside itself and joins it when stopped.
TEST_F(SyncPalWorkerVfsTest, TheLoopRunsTheResetAtStartAndStopJoinsIt) {
    makeFile("a.txt");
    insertRow("a.txt", nullptr, std::nullopt, true);
    // A separate loop that is started, unlike the fixture's member.
    auto loop = makeLoop(_host);
    loop->start();
    // Polls until the reset has cleared the row's syncing flag, which shows that the reset ran
    // beside the loop.
    ASSERT_TRUE(eventually([&] {
        DbNode row;
        bool found = false;
        return _syncDb->node(ReplicaSide::Local, std::to_string(stat(_syncDir / "a.txt").inode), row, found) && found &&
               !row.syncing();
    }));
    loop->stop();
    loop->waitForExit();
    // Read after waitForExit, once the reset has been joined, so the count is final.
    EXPECT_EQ(_vfs->converted.size(), 1u);
}

// The copy stays loaded between cycles: the next one reads again only the rows written meanwhile.
TEST_F(SyncPalWorkerVfsTest, TheReadOnlyCacheIsLoadedForTheCycleAndKeptAtIdle) {
    // Virtual files are off, so no reset runs beside the cycle.
    _host->vfsModeValue = VirtualFileMode::Off;
    std::atomic<bool> loadedDuringDetection = false;
    // Runs inside the detection step and records whether the cache holds a revision at that
    // moment; a nonzero revision counts as loaded.
    _host->worker(SyncStepWorker::ComputeFSOperation)->onRun = [&] {
        loadedDuringDetection = _syncDb->cache().cachedRevision() != 0;
    };
    auto loop = makeLoop(_host);
    _host->changesFound = false;
    _host->snapshotChanged = true;
    loop->start();
    // Waits for the completed cycle and the return to Idle, so the check below sees the cache as
    // it is kept between cycles.
    ASSERT_TRUE(eventually([&] { return _host->count("setSyncHasFullyCompleted") == 1 && loop->step() == SyncStep::Idle; }));
    EXPECT_TRUE(loadedDuringDetection);
    EXPECT_NE(_syncDb->cache().cachedRevision(), 0u);
    loop->stop();
    loop->waitForExit();
}

} // namespace
} // namespace ZYN::test
