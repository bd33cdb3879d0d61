#include "fakelocalhost.h"
#include "libsyncengine/update_detection/file_system_observer/localfilesystemobserverworker_linux.h"

#include "libcommonserver/io/iohelper.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/worker_base/wakesignal.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"
#include "watchtestsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN::test {

namespace fs = std::filesystem;

namespace {

NodeId inodeOf(const SyncPath &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : NodeId();
}

// Waits for a condition that the observer's threads make true; a guard against hanging, not a speed check.
bool eventually(const std::function<bool()> &condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        usleep(10000);
    }
    return condition();
}

} // namespace

// The observer, with a gate that can hold the watcher's thread back and a look at the live snapshot.
class GatedObserver : public LocalFileSystemObserverWorker_linux {
    public:
        using LocalFileSystemObserverWorker_linux::LocalFileSystemObserverWorker_linux;

        ExitInfo changesDetected(const FileEventList &changes) override {
            gate.pass();
            return LocalFileSystemObserverWorker_linux::changesDetected(changes);
        }
        LiveSnapshot &live() { return liveSnapshot(); }
        using LocalFileSystemObserverWorker::changesDetected;

        Gate gate;
};

class LocalObserverTest : public WatchedFolderTest {
    protected:
        void SetUp() override {
            WatchedFolderTest::SetUp();
            _syncDb = std::make_shared<SyncDb>((_dir.path() / ".sync_test.db").string(), "3.8.5");
            ASSERT_TRUE(_syncDb->init("3.8.5"));
            DbNode root = _syncDb->rootNode();
            root.setNodeIdLocal(inodeOf(_root));
            root.setNodeIdRemote(NodeId("1"));
            bool found = false;
            ASSERT_TRUE(_syncDb->updateNode(root, found));
            _host = std::make_shared<FakeLocalHost>(_root);
        }
        void TearDown() override {
            if (_observer) {
                _observer->gate.open();
                _observer->stop();
                _observer->waitForExit();
            }
        }
        void makeObserver() {
            _observer = std::make_unique<GatedObserver>(_host, _syncDb, _root, "Local File System Observer", "LFSO");
        }
        void startObserver() {
            makeObserver();
            _observer->start();
            ASSERT_TRUE(eventually([this] { return _observer->live().isValid() && !_observer->initializing(); }));
        }
        // Every change made before it is in the snapshot once the barrier file is.
        void barrier(const std::string &name) {
            ASSERT_TRUE(writeFile(_root / name));
            ASSERT_TRUE(eventually([&] { return !_observer->live().itemId(name).empty(); }));
        }
        NodeId idAt(const SyncPath &relativePath) { return _observer->live().itemId(relativePath); }

        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<FakeLocalHost> _host;
        std::unique_ptr<GatedObserver> _observer;
};

TEST_F(LocalObserverTest, InitialSnapshotHoldsEveryManagedItemUnderItsInode) {
    fs::create_directories(_root / "a" / "b");
    ASSERT_TRUE(writeFile(_root / "a" / "b" / "f.txt", "12345"));
    ASSERT_TRUE(writeFile(_root / ".hidden"));
    fs::create_symlink("a", _root / "link");
    ASSERT_EQ(mkfifo((_root / "fifo").c_str(), 0600), 0);
    startObserver();

    const LiveSnapshot &live = _observer->live();
    for (const SyncPath relative : {"a", "a/b", "a/b/f.txt", ".hidden", "link"}) {
        EXPECT_EQ(live.itemId(relative), inodeOf(_root / relative)) << relative;
    }
    EXPECT_EQ(live.parentId(inodeOf(_root / "a")), live.rootFolderId());
    EXPECT_EQ(live.size(inodeOf(_root / "a" / "b" / "f.txt")), 5);
    EXPECT_TRUE(live.isLink(inodeOf(_root / "link")));
    EXPECT_TRUE(live.itemId("fifo").empty());
    // The link's target is not walked through the link.
    EXPECT_TRUE(live.itemId("link/b").empty());
}

TEST_F(LocalObserverTest, BurstThatOverflowsTheQueueNeverLosesAnItemAndEndsComplete) {
    constexpr int known = 300;
    for (int i = 0; i < known; ++i) ASSERT_TRUE(writeFile(_root / "old" / ("k" + std::to_string(i))));
    startObserver();
    _observer->gate.close();
    ASSERT_TRUE(writeFile(_root / "first"));
    const int burst = overflowingBurstSize();
    ASSERT_TRUE(createEmptyFiles(_root, "f", burst));
    _observer->gate.open();

    const auto countPresent = [](const Snapshot &snapshot, const std::string &prefix, int count) {
        int present = 0;
        for (int i = 0; i < count; ++i) present += snapshot.itemId(prefix + std::to_string(i)).empty() ? 0 : 1;
        return present;
    };
    // Whenever the snapshot is valid, what existed before is all there; at the end, everything is.
    bool done = false;
    for (int i = 0; i < 6000 && !done; ++i) {
        const bool validBefore = _observer->live().isValid();
        const bool quiet = !_observer->isUpdating();
        const ConstSnapshot copy(_observer->live());
        if (validBefore && _observer->live().isValid()) {
            ASSERT_EQ(countPresent(copy, "old/k", known), known);
            done = quiet && countPresent(copy, "f", burst) == burst && !copy.itemId("first").empty();
        }
        usleep(10000);
    }
    EXPECT_TRUE(done);
}

TEST_F(LocalObserverTest, FolderTreeMovedInAppearsWholeAndMovedOutDisappearsWhole) {
    fs::create_directories(_outside / "tree" / "a" / "b");
    ASSERT_TRUE(writeFile(_outside / "tree" / "a" / "b" / "deep.txt"));
    ASSERT_TRUE(writeFile(_outside / "tree" / "top.txt"));
    fs::create_directories(_root / "leaving" / "x");
    ASSERT_TRUE(writeFile(_root / "leaving" / "x" / "y.txt"));
    startObserver();

    fs::rename(_outside / "tree", _root / "tree");
    fs::rename(_root / "leaving", _outside / "leaving");
    barrier("barrier");

    for (const SyncPath relative : {"tree", "tree/a", "tree/a/b", "tree/a/b/deep.txt", "tree/top.txt"}) {
        EXPECT_EQ(idAt(relative), inodeOf(_root / relative)) << relative;
    }
    for (const SyncPath relative : {"leaving", "leaving/x", "leaving/x/y.txt"}) EXPECT_TRUE(idAt(relative).empty()) << relative;
    EXPECT_FALSE(_observer->live().exists(inodeOf(_outside / "leaving" / "x" / "y.txt")));
}

TEST_F(LocalObserverTest, RenamedFolderKeepsEveryDescendantsId) {
    fs::create_directories(_root / "old" / "sub");
    ASSERT_TRUE(writeFile(_root / "old" / "sub" / "f.txt"));
    ASSERT_TRUE(writeFile(_root / "old" / "g.txt"));
    startObserver();
    const NodeId folderId = idAt("old");
    const NodeId subId = idAt("old/sub");
    const NodeId fileId = idAt("old/sub/f.txt");
    const NodeId otherId = idAt("old/g.txt");

    fs::rename(_root / "old", _root / "new");
    barrier("barrier");

    EXPECT_EQ(idAt("new"), folderId);
    EXPECT_EQ(idAt("new/sub"), subId);
    EXPECT_EQ(idAt("new/sub/f.txt"), fileId);
    EXPECT_EQ(idAt("new/g.txt"), otherId);
    EXPECT_TRUE(idAt("old").empty());
}

TEST_F(LocalObserverTest, WriteToTemporaryThenRenameOverLeavesOneItemWithTheNewId) {
    ASSERT_TRUE(writeFile(_root / "doc.txt", "old"));
    startObserver();
    const NodeId oldId = idAt("doc.txt");

    ASSERT_TRUE(writeFile(_root / ".doc.txt.tmp", "new content"));
    const NodeId newId = inodeOf(_root / ".doc.txt.tmp");
    // The temporary file is known when it is renamed, as when an editor saves.
    ASSERT_TRUE(eventually([&] { return idAt(".doc.txt.tmp") == newId; }));
    fs::rename(_root / ".doc.txt.tmp", _root / "doc.txt");
    barrier("barrier");

    EXPECT_EQ(idAt("doc.txt"), newId);
    // The old number may already serve another item (the barrier): it is no longer at the path.
    EXPECT_NE(idAt("doc.txt"), oldId);
    EXPECT_TRUE(idAt(".doc.txt.tmp").empty());
    NodeSet children;
    ASSERT_TRUE(_observer->live().getChildrenIds(_observer->live().rootFolderId(), children));
    EXPECT_EQ(children.size(), 2u); // doc.txt and the barrier
}

TEST_F(LocalObserverTest, SyncFolderDeletedStopsWithItsCauseAndDeletesNothing) {
    fs::create_directories(_root / "d");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writeFile(_root / "d" / ("f" + std::to_string(i))));
    startObserver();
    const size_t before = _observer->live().nbItems();

    fs::remove_all(_root);
    ASSERT_TRUE(eventually([this] { return !_observer->isRunning(); }));
    EXPECT_EQ(_observer->exitCode(), ExitCode::SystemError);
    EXPECT_EQ(_observer->exitCause(), ExitCause::SyncDirAccessError);
    // Either the snapshot still holds every item or it is not valid (and cannot be compared): never a valid
    // snapshot with items missing.
    EXPECT_TRUE(!_observer->live().isValid() || _observer->live().nbItems() == before);
}

TEST_F(LocalObserverTest, ExcludedItemsStayOutWithEverythingBelowThem) {
    fs::create_directories(_root / "excluded-dir" / "sub");
    ASSERT_TRUE(writeFile(_root / "excluded-dir" / "sub" / "f.txt"));
    startObserver();
    EXPECT_TRUE(idAt("excluded-dir").empty());

    // A change deep inside an excluded folder: only the folder's name matches a template.
    ASSERT_TRUE(writeFile(_root / "excluded-dir" / "sub" / "new.txt"));
    ASSERT_TRUE(_observer->changesDetected({{_root / "excluded-dir" / "sub" / "new.txt", OperationType::Create}}));
    ASSERT_TRUE(writeFile(_root / "excluded-warn.txt"));
    barrier("barrier");

    EXPECT_TRUE(idAt("excluded-dir/sub/new.txt").empty());
    EXPECT_EQ(_observer->live().findItem(inodeOf(_root / "excluded-dir" / "sub" / "new.txt")), nullptr);
    EXPECT_TRUE(idAt("excluded-warn.txt").empty());
    const auto errors = _host->errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().cancelType(), CancelType::ExcludedByTemplate);
    EXPECT_EQ(errors.back().path(), SyncPath("excluded-warn.txt"));
}

TEST_F(LocalObserverTest, UnreadableFolderIsReportedAndTheWalkGoesOn) {
    fs::create_directories(_root / "closed" / "inside");
    ASSERT_TRUE(writeFile(_root / "closed" / "inside" / "f"));
    ASSERT_TRUE(writeFile(_root / "open.txt"));
    ASSERT_EQ(chmod((_root / "closed").c_str(), 0), 0);
    makeObserver();
    // The observer's threads inherit the starting thread's rights.
    ASSERT_TRUE(runWithoutAccessOverride([this] { _observer->start(); }));
    ASSERT_TRUE(eventually([this] { return _observer->live().isValid() && !_observer->initializing(); }));
    EXPECT_FALSE(idAt("open.txt").empty());
    const auto denied = _host->denied();
    EXPECT_NE(std::find(denied.begin(), denied.end(), SyncPath("closed")), denied.end());
    EXPECT_TRUE(_observer->isRunning());
    ASSERT_EQ(chmod((_root / "closed").c_str(), 0700), 0);
}

// A deletion reported for an item that can no longer be looked at (its folder lost its rights) may be none: the item
// stays in the snapshot and is reported as unreadable.
TEST_F(LocalObserverTest, AnItemThatCannotBeLookedAtIsReportedNotTakenForDeleted) {
    fs::create_directories(_root / "closed");
    ASSERT_TRUE(writeFile(_root / "closed" / "f"));
    startObserver();
    const NodeId id = idAt("closed/f");
    ASSERT_FALSE(id.empty());

    ASSERT_EQ(chmod((_root / "closed").c_str(), 0), 0);
    ASSERT_TRUE(runWithoutAccessOverride([this] {
        EXPECT_TRUE(_observer->changesDetected({{_root / "closed" / "f", OperationType::Delete}}));
    }));
    ASSERT_EQ(chmod((_root / "closed").c_str(), 0700), 0);
    EXPECT_EQ(idAt("closed/f"), id);
    const auto denied = _host->denied();
    EXPECT_NE(std::find(denied.begin(), denied.end(), SyncPath("closed/f")), denied.end());
}

// The file system gives a freed inode number to the next item: the snapshot's item of that number is another one.
struct ReusedInodeCase {
        const char *name;
        NodeType oldType;
        bool sameBirthTime;
};

class ReusedInodeTest : public LocalObserverTest, public ::testing::WithParamInterface<ReusedInodeCase> {};

TEST_P(ReusedInodeTest, IsANewItemNotAMoveOfTheOldOne) {
    fs::create_directories(_root / "dir" / "child");
    startObserver();
    const NodeId dirId = idAt("dir");
    FileStat stat;
    IoError ioError = IoError::Success;
    ASSERT_TRUE(IoHelper::getFileStat(_root / "dir", &stat, ioError));
    if (!GetParam().sameBirthTime && !stat.hasBirthTime) GTEST_SKIP() << "no birth times on this file system";

    // As the snapshot saw the number before: another item elsewhere, with content of its own.
    LiveSnapshot &live = _observer->live();
    ASSERT_TRUE(live.removeItem(dirId));
    const SyncTime oldBirth = GetParam().sameBirthTime ? stat.creationTime : stat.creationTime - 1000;
    ASSERT_TRUE(live.updateItem(
            SnapshotItem(dirId, live.rootFolderId(), "old", oldBirth, 1, GetParam().oldType, 0, false, true, true)));
    ASSERT_TRUE(live.updateItem(SnapshotItem("ghost", dirId, "ghost.txt", 1, 1, NodeType::File, 0, false, true, true)));

    ASSERT_TRUE(_observer->changesDetected({{_root / "dir", OperationType::Move}}));
    EXPECT_EQ(idAt("dir"), dirId);
    EXPECT_TRUE(idAt("old").empty());
    const bool newItem = !(GetParam().sameBirthTime && GetParam().oldType == NodeType::Directory);
    // A new item starts empty and is walked; a moved one keeps its content.
    EXPECT_EQ(idAt("dir/ghost.txt").empty(), newItem);
    EXPECT_EQ(idAt("dir/child").empty(), !newItem);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReusedInodeTest,
                         ::testing::Values(ReusedInodeCase{"OtherType", NodeType::File, true},
                                           ReusedInodeCase{"OtherBirthTime", NodeType::Directory, false},
                                           ReusedInodeCase{"SameItemMoved", NodeType::Directory, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LocalObserverTest, ChangesBeforeTheSnapshotIsValidWaitForTheWalk) {
    ASSERT_TRUE(writeFile(_root / "a.txt"));
    makeObserver();
    ASSERT_TRUE(_observer->changesDetected({{_root / "a.txt", OperationType::Create}}));
    EXPECT_TRUE(idAt("a.txt").empty());
    _observer->start();
    ASSERT_TRUE(eventually([this] { return _observer->live().isValid() && !_observer->initializing(); }));
    EXPECT_EQ(idAt("a.txt"), inodeOf(_root / "a.txt"));
}

TEST_F(LocalObserverTest, QuietPeriodHoldsTheSyncBackButNotForEver) {
    startObserver();
    _observer->setMaxHold(std::chrono::milliseconds(1500));
    // Changes without a pause: the hold ends after the cap even though the folder never gets quiet.
    bool released = false;
    for (int i = 0; i < 400 && !released; ++i) {
        _observer->forceUpdate();
        released = !_observer->isUpdating();
        usleep(10000);
    }
    EXPECT_TRUE(released);
    // Once quiet, a new change holds the sync back again.
    ASSERT_TRUE(eventually([this] { return !_observer->FileSystemObserverWorker::isUpdating(); }));
    _observer->forceUpdate();
    EXPECT_TRUE(_observer->isUpdating());
}

TEST_F(LocalObserverTest, TheEndOfTheQuietPeriodWakesTheSyncLoop) {
    makeObserver();
    const auto signal = std::make_shared<WakeSignal>();
    _observer->setWakeSignal(signal);
    _observer->start();
    ASSERT_TRUE(eventually([this] { return _observer->live().isValid() && !_observer->initializing(); }));
    ASSERT_TRUE(eventually([this] { return !_observer->isUpdating(); }));
    (void)signal->waitFor(std::chrono::milliseconds(0)); // what the start told

    ASSERT_TRUE(writeFile(_root / "a.txt"));
    ASSERT_TRUE(eventually([this] { return !idAt("a.txt").empty(); }));
    // The loop waits on the signal while the observer holds it back: every wait ends with a notification, never
    // with the time-out, until the observer lets the sync go.
    while (_observer->isUpdating()) ASSERT_TRUE(signal->waitFor(std::chrono::seconds(20)));
}

} // namespace ZYN::test
