/*
 * Drives the executor worker through whole passes against a drive emulator, a temporary sync
 * folder and a real sync database, then checks the disk, the drive, the rows, the trees and what
 * the executor reported. Each test builds tree nodes and rows, queues sync operations in _ops, and
 * calls runExecutor, which builds a worker on those shared objects, starts it and waits for the
 * pass to end. RecordingExecutorHost answers the executor's look-ups from public fields a test
 * fills beforehand and records errors, progress, blacklisting and restart requests for the
 * assertions. RecordingVfs stands in for the placeholder back end, WatchingJobManager keeps every
 * started job and counts reported ends, and FailingCommit makes one commit of the sync database
 * fail on demand. Tests that loop over cases give each case fresh names and a fresh operation
 * list, because the previous case's items, rows and operations would otherwise still be there.
 */
#include "../../db/syncdbfixture.h"
#include "../../jobs/network/zyndro_api/drivefixture.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/propagation/executor/executorworker.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/support/updatetreepair.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace ZYN::test {
namespace {

// The sync as the executor sees it: a real sync folder, and what the executor reports back, recorded.
class RecordingExecutorHost : public ExecutorHost, public SyncPalView {
    public:
        // Keeps the sync folder root, returned by localPath, and the database handed to local jobs
        // through syncDb. All other state lives in the public fields below: a test sets the inputs
        // before a run and reads the recordings after it, on the test thread, once the worker has
        // exited.
        RecordingExecutorHost(SyncPath localPath, std::shared_ptr<SyncDb> syncDb) :
            _localPath(std::move(localPath)), _syncDb(std::move(syncDb)) {}

        // A fixed id of 1; every call gets the same value.
        int syncDbId() const override { return 1; }
        // Errors are appended in the order reported, so tests read errors[0] for the first and
        // size() for how many records a case produced.
        void addError(const Error &error) override { errors.push_back(error); }
        SyncPath localPath() const override { return _localPath; }
        // No item is a link through this host, and every checksum asked for comes back empty.
        bool isLink(ReplicaSide, const NodeId &) const override { return false; }
        std::string contentChecksum(ReplicaSide, const NodeId &) const override { return {}; }
        // Off until the fixture's placeholder setup sets Win, so the host and RecordingVfs agree
        // on the mode for the whole run.
        VirtualFileMode virtualFileMode() const override { return mode; }
        // Items by their operation; the statuses by the path a user sees: a moved item's new path.
        bool initProgress(const SyncFileItem &item) override {
            // For a move of f.txt to dir/g.txt the key is dir/g.txt; for an item without a new
            // path it is its path. The entry starts as Unknown until a completion overwrites it.
            progress[item.newPath().value_or(item.path())] = SyncFileStatus::Unknown;
            // An item with an operation id seen before replaces the earlier one. Both look-ups
            // below go through this map, so an operation whose item was never initialised gives
            // false on lookup and is ignored on completion.
            items[static_cast<UniqueId>(item.operationId())] = item;
            return true;
        }
        bool getSyncFileItem(UniqueId operationId, SyncFileItem &item) override {
            const auto it = items.find(operationId);
            // An unknown operation id leaves the output item untouched.
            if (it == items.end()) return false;
            item = it->second;
            return true;
        }
        void setProgressComplete(UniqueId operationId, SyncFileStatus status, const NodeId &) override {
            const auto it = items.find(operationId);
            // A completion for an item never initialised records nothing and runs no hook.
            if (it == items.end()) return;
            // The path is rebuilt from the stored item rather than taken from an argument, so the
            // status lands on the key initProgress used.
            const SyncPath path = it->second.newPath().value_or(it->second.path());
            // The hook runs before progress and completions change, so a hook that blocks holds
            // back the recording as well; the failed-commit test uses this to keep the folder's
            // completion waiting until both downloads have ended.
            if (beforeProgressComplete) beforeProgressComplete(path);
            // The latest status wins in progress, while completions keeps every report, so a path
            // reported twice shows twice there.
            progress[path] = status;
            completions.emplace_back(path, status);
        }
        void increaseErrorCount(const NodeId &, NodeType, const SyncPath &path, ReplicaSide, const ExitInfo &) override {
            // Only the path is kept; the node id, type, side and exit details are dropped.
            counted.push_back(path);
        }
        // Duplicates are kept: a path blacklisted twice in one pass appears twice, as the
        // locked-file test expects.
        void blacklistTemporarily(const NodeId &, const SyncPath &path, ReplicaSide) override { blacklisted.push_back(path); }
        std::vector<std::pair<NodeId, SyncPath>> itemsOutOfSyncOnPath(const SyncPath &path, ReplicaSide side) const override {
            std::vector<std::pair<NodeId, SyncPath>> found;
            for (const OutOfSyncItem &item : outOfSync) {
                // Related means either path contains the other: a query for dir finds an item
                // recorded at dir/kept.txt, and one for dir/kept.txt finds an item recorded at
                // dir. A path equal to the query matches too.
                const bool related = CommonUtility::isDescendantOrEqual(item.path, path) ||
                                     CommonUtility::isDescendantOrEqual(path, item.path);
                // Items recorded on the other side are skipped even when their path matches.
                if (item.side == side && related) found.emplace_back(item.id, item.path);
            }
            return found;
        }
        NodeSet idsOutOfSync(ReplicaSide side) const override {
            // Starts from the id-only set of the side, so tests may fill it, outOfSync, or both;
            // any side other than Local reads remoteIdsOut.
            NodeSet ids = side == ReplicaSide::Local ? localIdsOut : remoteIdsOut;
            for (const OutOfSyncItem &item : outOfSync) {
                if (item.side == side) ids.insert(item.id);
            }
            return ids;
        }
        // The path-only overload blacklists the path and answers Ok every time; it does not add to
        // denied, which only the node overload records.
        ExitInfo handleAccessDeniedItem(const SyncPath &path, ExitCause) override {
            blacklisted.push_back(path);
            return ExitInfo(ExitCode::Ok);
        }
        // As the sync does: the nodes given back are those of the item or, when one is set for its path, of the
        // parent that was kept out instead. A set result stands for a failure of the sync's look-ups.
        ExitInfo handleAccessDeniedItem(const SyncPath &path, NodePtr &localNode, NodePtr &remoteNode, ExitCause) override {
            denied.push_back(path);
            // With deniedResult failing its bool test, it is returned as it is, before anything is
            // blacklisted or the nodes are touched; the refused path is still in denied.
            if (!deniedResult) return deniedResult;
            const auto parent = deniedParents.find(path);
            // When a kept-out parent is registered for the path, the parent is blacklisted in
            // place of the item: for locked/a.txt with parent locked, blacklisted gets locked and
            // not locked/a.txt.
            blacklisted.push_back(parent == deniedParents.end() ? path : parent->second.path);
            // Without a registered parent the output nodes stay the item's own, as the caller
            // passed them.
            if (parent != deniedParents.end()) {
                localNode = parent->second.local;
                remoteNode = parent->second.remote;
            }
            return ExitInfo(ExitCode::Ok);
        }
        // Each request adds one; a test compares the count after the pass, one for a pass that
        // made two remote items locally.
        void forceRemoteUpdate() override { ++remoteUpdates; }
        // Only raises a flag that the stale-row test checks after the run.
        void invalidateLocalSnapshot() override { localSnapshotInvalidated = true; }
        // Does nothing and records nothing.
        void tryToInvalidateSnapshots() override {}
        // Holds the last value passed; tests expect true after a pass that had to put an item back
        // or keep one out.
        void setRestart(bool value) override { restart = value; }
        // Only records that a pause was asked for; the back-error test resets it before each case.
        void pause() override { paused = true; }

        // SyncPalView, for the local jobs.
        int driveDbId() const override { return SettingsFixture::driveDbId; }
        // An empty target path.
        SyncPath targetPath() const override { return {}; }
        std::shared_ptr<SyncDb> syncDb() const override { return _syncDb; }

        // Every error record, in the order the executor added them.
        std::vector<Error> errors;
        // The latest status per user-facing path, as keyed by initProgress.
        std::map<SyncPath, SyncFileStatus> progress;
        // Every completion reported, in order.
        std::vector<std::pair<SyncPath, SyncFileStatus>> completions;
        // Runs on the executor's thread before a completion is recorded.
        std::function<void(const SyncPath &)> beforeProgressComplete;
        // Paths the executor counted as failed, in call order.
        std::vector<SyncPath> counted;
        // Paths kept out for a while, from both blacklistTemporarily and the access-denied
        // handlers, duplicates included.
        std::vector<SyncPath> blacklisted;
        // The paths whose access was refused, in order.
        std::vector<SyncPath> denied;
        struct DeniedParent {
                SyncPath path;
                NodePtr local;
                NodePtr remote;
        };
        // By the refused item's path: the parent kept out in its place.
        std::map<SyncPath, DeniedParent> deniedParents;
        // Ok by default, so the node overload goes on to blacklist; a test stores a failure here
        // to have it returned unchanged.
        ExitInfo deniedResult = ExitInfo(ExitCode::Ok);
        // Items kept out of the sync for a while, by side, with the path they had when set aside and their id.
        struct OutOfSyncItem {
                // The side whose item is kept out; queries on the other side skip it.
                ReplicaSide side;
                // The path recorded when the item was set aside; it may no longer match the item's
                // current place.
                SyncPath path;
                NodeId id;
        };
        // Read both by path, through itemsOutOfSyncOnPath, and by id, through idsOutOfSync.
        std::vector<OutOfSyncItem> outOfSync;
        // More of them, by id only.
        NodeSet localIdsOut;
        // Ids added to idsOutOfSync for the remote side without any path.
        NodeSet remoteIdsOut;
        // Filled by initProgress and read by the look-ups above and by tests checking a move's
        // item.
        std::map<UniqueId, SyncFileItem> items;
        // Incremented by forceRemoteUpdate only.
        int remoteUpdates = 0;
        bool restart = false;
        bool paused = false;
        bool localSnapshotInvalidated = false;
        // The virtual file mode the executor reads; the placeholder setup sets Win.
        VirtualFileMode mode = VirtualFileMode::Off;

    private:
        // The sync folder's absolute root.
        SyncPath _localPath;
        // Shared with the fixture and the worker, so rows written by local jobs are the ones tests
        // read back.
        std::shared_ptr<SyncDb> _syncDb;
};

// The user and group id given to folders that must belong to someone other than the root user
// running the test; chown to 0 gives them back.
constexpr uid_t nobodyId = 65534;

// A placeholder back end on plain files: a placeholder is a real empty file, its state and pin are remembered per
// absolute path. Items it never heard of are plain hydrated files.
class RecordingVfs : public VfsOff {
    public:
        // root is the sync folder: createPlaceholder joins relative paths onto it, while every
        // other call takes its path as given, so all maps are keyed by absolute path.
        explicit RecordingVfs(SyncPath root) : _root(std::move(root)) {}

        // Reports Win regardless of the host, which the fixture sets to match.
        VirtualFileMode mode() const override { return VirtualFileMode::Win; }
        ExitInfo createPlaceholder(const SyncPath &relativeLocalPath, const SyncFileItem &) override {
            // The placeholder is a real empty file, so it has a local id that the row can record.
            const SyncPath path = _root / relativeLocalPath;
            // A failed write gives SystemError with FileAccessError and records no status.
            if (!writeFile(path, "")) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
            // The same status markDehydrated gives: a placeholder whose content is not on disk
            // yet.
            states[path] = VfsStatus{true, false, false, 0};
            return ExitInfo(ExitCode::Ok);
        }
        ExitInfo convertToPlaceholder(const SyncPath &path, const SyncFileItem &) override {
            // A path already known keeps its recorded status; an unknown one becomes a placeholder
            // that stays hydrated, like the plain files status reports for unknown paths.
            if (!states.contains(path)) states[path] = VfsStatus{true, true, false, 0};
            return ExitInfo(ExitCode::Ok);
        }
        ExitInfo updateMetadata(const SyncPath &path, int64_t, int64_t, int64_t size, const NodeId &) override {
            // Only the size is kept, so a test can compare it with the drive's new size; the dates
            // and id are dropped.
            metadataSizes[path] = size;
            return ExitInfo(ExitCode::Ok);
        }
        ExitInfo setPinState(const SyncPath &path, PinState state) override {
            // A later call for the same path replaces the earlier pin.
            pins[path] = state;
            return ExitInfo(ExitCode::Ok);
        }
        PinState pinState(const SyncPath &path) override {
            const auto it = pins.find(path);
            // Paths never pinned read as OnlineOnly, so a new remote file stays an empty
            // placeholder unless a test pins its path AlwaysLocal.
            return it == pins.end() ? PinState::OnlineOnly : it->second;
        }
        ExitInfo status(const SyncPath &path, VfsStatus &vfsStatus) override {
            const auto it = states.find(path);
            // Paths never recorded answer as hydrated files that are not placeholders, so files a
            // test writes directly behave as ordinary content.
            vfsStatus = it == states.end() ? VfsStatus{false, true, false, 0} : it->second;
            return ExitInfo(ExitCode::Ok);
        }
        ExitInfo forceStatus(const SyncPath &path, const VfsStatus &vfsStatus) override {
            // Overwrites whatever was recorded before, whether by createPlaceholder or
            // markDehydrated.
            states[path] = vfsStatus;
            return ExitInfo(ExitCode::Ok);
        }
        // Gives an existing file the status of a fresh placeholder, as if its content had been
        // taken off the disk; the file itself is not changed.
        void markDehydrated(const SyncPath &path) { states[path] = VfsStatus{true, false, false, 0}; }

        // Status per absolute path.
        std::map<SyncPath, VfsStatus> states;
        // Pins per absolute path.
        std::map<SyncPath, PinState> pins;
        // The last size updateMetadata saw, per absolute path.
        std::map<SyncPath, int64_t> metadataSizes;

    private:
        // The sync folder that createPlaceholder resolves relative paths against.
        SyncPath _root;
};

// A job manager that keeps every job it starts and tells when a job's end has been reported: its own callback runs
// after the job's owner has heard of the end.
class WatchingJobManager : public JobManager {
    public:
        // Stops the manager and its jobs before the mutex and condition variable below are
        // destroyed, since every started job's callback points at this object.
        ~WatchingJobManager() override {
            stop();
            stopAll();
        }
        // Returns a copy taken under the lock, so the caller can run the jobs again without
        // holding it.
        std::vector<std::shared_ptr<AbstractJob>> started() const {
            const std::scoped_lock lock(_mutex);
            return _started;
        }
        // False only when the jobs never end, which keeps a broken run from hanging.
        [[nodiscard]] bool waitForEnds(size_t count) {
            std::unique_lock lock(_mutex);
            // The predicate is checked under the lock before waiting and after each wake-up, so an
            // end reported before the call is not missed.
            return _endedCondition.wait_for(lock, std::chrono::seconds(60), [&] { return _ended >= count; });
        }

    protected:
        // Called before each job runs. It replaces the job's main callback with one that reports
        // to this manager, keeps the job so a test can run it again, and lets every job run.
        bool canRunJob(const std::shared_ptr<AbstractJob> &job) const override {
            // The override is const, while the callback must reach the non-const jobEnded.
            auto *self = const_cast<WatchingJobManager *>(this);
            job->setMainCallback([self](int64_t jobId) { self->jobEnded(jobId); });
            const std::scoped_lock lock(_mutex);
            _started.push_back(job);
            return true;
        }

    private:
        // Runs on the job's thread when the job reports its end.
        void jobEnded(int64_t jobId) {
            (void)_data.removeJob(jobId); // the manager forgets the job, as its own callback does
            const std::scoped_lock lock(_mutex);
            // Incremented and notified under the lock, so a waiter cannot miss the change between
            // checking the count and starting to wait.
            ++_ended;
            _endedCondition.notify_all();
        }

        // Also the mutex waitForEnds waits on.
        mutable std::mutex _mutex; // guards _started and _ended
        // Mutable because canRunJob, which is const, appends to it.
        mutable std::vector<std::shared_ptr<AbstractJob>> _started;
        // Counts ends cumulatively and is never reset.
        size_t _ended = 0;
        // Woken after each end so waitForEnds rechecks its count.
        std::condition_variable _endedCondition;
};

// A real sync: the emulator's drive, a temporary sync folder, a real sync database and both update trees. Items known
// to the database exist on both sides with the same content.
class ExecutorTest : public DriveFixture, public UpdateTreePair {
    protected:
        void SetUp() override {
            // A fresh database file in its own temporary folder, apart from the sync folder, so
            // the database never sits among the items the executor handles.
            _syncDb = std::make_shared<SyncDb>((_dbDir.path() / ".sync.db").string(), syncDbTestVersion, rootId());
            // The trees are rooted at the database's root row, so init must succeed first; a
            // failed init stops the test here.
            ASSERT_TRUE(_syncDb->init(syncDbTestVersion));
            initTrees(_syncDb->rootNode());
            // The host is given the same database the worker gets, so rows written by local jobs
            // and rows the tests read are the same.
            _host = std::make_shared<RecordingExecutorHost>(_syncDir.path(), _syncDb);
            // Each test starts with an empty operation list; tests with several cases replace it
            // between cases.
            _ops = std::make_shared<SyncOperationList>();
        }
        // Only the trees are cleared here.
        void TearDown() override { clearTrees(); }

        // A node below `parent` (null: the root) in the side's tree.
        NodePtr attach(ReplicaSide side, std::optional<DbNodeId> dbId, const SyncName &name, NodeType type, const NodeId &id,
                       const NodePtr &parent, int64_t size = 1) {
            // size defaults to 1, the byte count of the "x" that known writes.
            return UpdateTreePair::attach(side, dbId, name, type, id, size, parent ? parent : tree(side)->rootNode());
        }

        // An item present on both sides and in the database.
        Pair known(const SyncName &name, NodeType type = NodeType::File, const Pair &parent = {}) {
            // The item is made on the drive under the parent's remote id, then on disk under the
            // parent's tree path, so a parent must itself come from known before its children do.
            const bool dir = type == NodeType::Directory;
            // A default parent Pair means the roots of both trees.
            const NodePtr localParent = parent.local ? parent.local : _localTree->rootNode();
            const NodePtr remoteParent = parent.remote ? parent.remote : _remoteTree->rootNode();
            const std::string remoteId = addItem(*remoteParent->id(), name, dir);
            // The disk path follows the local parent's tree path, which must therefore match where
            // the folder lies on disk.
            const SyncPath path = _syncDir.path() / localParent->getPath() / name;
            if (dir) {
                std::filesystem::create_directory(path);
            } else {
                // Files hold the single byte "x"; the row's size of 1 and the tests' "x" checks
                // rely on it.
                EXPECT_TRUE(writeFile(path, "x"));
            }
            NodeId localId;
            EXPECT_TRUE(IoHelper::getNodeId(path, localId));
            // The local dates as the sync records them: the row describes the item on disk.
            FileStat stat;
            IoError ioError = IoError::Success;
            EXPECT_TRUE(IoHelper::getFileStat(path, &stat, ioError) && ioError == IoError::Success);
            // Set by insertNode and shared by both tree nodes, which is how the local and remote
            // nodes of a Pair point to the same row.
            DbNodeId dbId = 0;
            bool constraintError = false;
            // The row names the item the same on both sides and records a file's size as 1 and a
            // folder's as 0.
            EXPECT_TRUE(_syncDb->insertNode(DbNode(*localParent->idb(), name, name, localId, remoteId, stat.creationTime,
                                                   stat.modtime, 1000, type, dir ? 0 : 1, std::nullopt),
                                            dbId, constraintError));
            return {attach(ReplicaSide::Local, dbId, name, type, localId, localParent),
                    attach(ReplicaSide::Remote, dbId, name, type, remoteId, remoteParent)};
        }

        // Operations are pushed in call order; a failed push fails the test, but the operation is
        // still returned so the test can go on setting it up.
        SyncOpPtr addOp(OperationType type, const NodePtr &affected, const NodePtr &corresponding, ReplicaSide target) {
            auto op = std::make_shared<SyncOperation>();
            op->setType(type);
            op->setAffectedNode(affected);
            op->setCorrespondingNode(corresponding);
            op->setTargetSide(target);
            EXPECT_TRUE(_ops->pushOp(op));
            return op;
        }

        // The sync runs in the Cumulo mode with the recording back end.
        std::shared_ptr<RecordingVfs> useCumulo() {
            // Must be called before runExecutor, which reads _vfs when it builds the worker.
            auto vfs = std::make_shared<RecordingVfs>(_syncDir.path());
            // Replaces the VfsOff default for the rest of the test.
            _vfs = vfs;
            // Keeps the host's mode in step with RecordingVfs, which reports Win.
            _host->mode = VirtualFileMode::Win;
            return vfs;
        }
        // A new local item, not yet known to the database.
        NodePtr newLocal(const SyncName &name, const std::string &content, NodePtr parent = nullptr) {
            // The path follows the parent node's tree path; a null parent means the sync folder's
            // root.
            const SyncPath path = _syncDir.path() / (parent ? parent->getPath() : SyncPath()) / name;
            EXPECT_TRUE(writeFile(path, content));
            NodeId id;
            EXPECT_TRUE(IoHelper::getNodeId(path, id));
            // The node has no row, and its size is the content's byte count: newLocal("a.txt",
            // "data") makes a node of size 4.
            return attach(ReplicaSide::Local, std::nullopt, name, NodeType::File, id, parent,
                          static_cast<int64_t>(content.size()));
        }

        ExitCode runExecutor(const std::shared_ptr<JobManager> &jobManager = SyncJobManager::instance()) {
            // Only the code; use runExecutorForResult when the cause matters too.
            return runExecutorForResult(jobManager).code();
        }
        // The step's code and cause.
        ExitInfo runExecutorForResult(const std::shared_ptr<JobManager> &jobManager = SyncJobManager::instance()) {
            // On the heap, so that the address sanitizer sees anything that reaches the executor once it is gone.
            const auto worker = std::make_shared<ExecutorWorker>(_host, "Executor", "EXEC", _localTree, _remoteTree, _syncDb,
                                                                 _ops, _host, _vfs, jobManager);
            // The worker runs the whole operation list on its own thread.
            worker->start();
            // Blocks until the pass has ended, so every assertion after it sees a finished pass.
            worker->waitForExit();
            // Read before the worker goes out of scope at the end of this call.
            return ExitInfo(worker->exitCode(), worker->exitCause());
        }
        // Runs the executor as a user who may not enter the folder (it belongs to someone else when the test runs as
        // root), then gives the folder back.
        ExitInfo runExecutorWithFolderClosed(const SyncPath &relativeFolder) {
            const SyncPath folder = _syncDir.path() / relativeFolder;
            // As root, the folder's permissions alone would not keep the executor out, so the
            // folder also goes to another owner.
            const bool root = ::geteuid() == 0;
            if (root) EXPECT_EQ(::chown(folder.c_str(), nobodyId, nobodyId), 0);
            std::filesystem::permissions(folder, std::filesystem::perms::none);
            ExitInfo result;
            // The run goes through runWithoutAccessOverride, which must answer true for the test
            // to pass.
            EXPECT_TRUE(runWithoutAccessOverride([&] { result = runExecutorForResult(); }));
            // The owner and full rights come back whatever the run's result, so later steps and
            // cases can read and remove the folder.
            if (root) EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            return result;
        }

        // The database row of the item known on that side by that id.
        std::optional<DbNode> row(ReplicaSide side, const NodeId &id) {
            DbNode node;
            bool found = false;
            // A failed query fails the test; a row not found gives nullopt.
            EXPECT_TRUE(_syncDb->node(side, id, node, found));
            return found ? std::optional(node) : std::nullopt;
        }

        Poco::JSON::Object::Ptr remoteAt(const std::string &path) const {
            try {
                // The drive's admin interface resolves a path into the item's JSON, which tests
                // read for id, name and size.
                return _emulator.adminObject("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) +
                                                            "/resolve?path=" + path);
            } catch (const std::exception &) {
                // Any exception the emulator raises becomes null, which the tests take as the item
                // being absent.
                return nullptr;
            }
        }

        // Holds the database file, and some tests park removed local items here so their inode
        // numbers are not freed.
        TempDir _dbDir;
        // The sync folder all local paths are relative to.
        TempDir _syncDir;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<RecordingExecutorHost> _host;
        std::shared_ptr<SyncOperationList> _ops;
        // VfsOff unless the test installs RecordingVfs.
        std::shared_ptr<Vfs> _vfs = std::make_shared<VfsOff>();
};

// A remote folder and a file inside it, created locally in that order so the folder exists on disk
// before the file arrives there.
TEST_F(ExecutorTest, RemoteCreationsArriveLocallyWithTheirRows) {
    const std::string dirId = addItem(rootId(), "docs", true);
    const std::string fileId = addItem(dirId, "a.txt", false, "remote content");
    // Folders get size 0; the file's 14 below is the byte count of "remote content".
    const auto dir = attach(ReplicaSide::Remote, std::nullopt, "docs", NodeType::Directory, dirId, nullptr, 0);
    const auto file = attach(ReplicaSide::Remote, std::nullopt, "a.txt", NodeType::File, fileId, dir, 14);
    // No corresponding node: the item exists only on the remote side.
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Local);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "docs" / "a.txt"), "remote content");
    const auto fileRow = row(ReplicaSide::Remote, fileId);
    ASSERT_TRUE(fileRow);
    NodeId localId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "docs" / "a.txt", localId));
    // The row pairs the remote id with the id the downloaded file has on disk.
    EXPECT_EQ(fileRow->nodeIdLocal(), localId);
    // The file's row hangs under the folder's row, whose id the executor set on the remote folder
    // node.
    EXPECT_EQ(fileRow->parentNodeId(), dir->idb());
    // The executor adds the new local node to the local tree at the same relative path.
    ASSERT_TRUE(_localTree->getNodeById(localId));
    EXPECT_EQ(_localTree->getNodeById(localId)->getPath(), SyncPath("docs/a.txt"));
    EXPECT_EQ(_host->progress[SyncPath("docs/a.txt")], SyncFileStatus::Success);
    // One remote update request for the whole pass, not one per creation.
    EXPECT_EQ(_host->remoteUpdates, 1);
}

TEST_F(ExecutorTest, LocalCreationsReachTheDriveWithTheirRows) {
    // The local folder and file exist on disk before their nodes are attached, so their real ids
    // can be read.
    std::filesystem::create_directory(_syncDir.path() / "up");
    ASSERT_TRUE(writeFile(_syncDir.path() / "up" / "b.txt", "local content"));
    NodeId dirId, fileId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "up", dirId));
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "up" / "b.txt", fileId));
    const auto dir = attach(ReplicaSide::Local, std::nullopt, "up", NodeType::Directory, dirId, nullptr, 0);
    // 13 is the byte count of "local content".
    const auto file = attach(ReplicaSide::Local, std::nullopt, "b.txt", NodeType::File, fileId, dir, 13);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    const auto remote = remoteAt("/up/b.txt");
    ASSERT_TRUE(remote);
    const auto fileRow = row(ReplicaSide::Local, fileId);
    ASSERT_TRUE(fileRow);
    // The row pairs the local id with the id the drive gave the new item.
    EXPECT_EQ(fileRow->nodeIdRemote(), remote->getValue<std::string>("id"));
    // The remote tree now holds a node under the id the drive gave, at the same relative path.
    ASSERT_TRUE(_remoteTree->getNodeById(*fileRow->nodeIdRemote()));
    EXPECT_EQ(_remoteTree->getNodeById(*fileRow->nodeIdRemote())->getPath(), SyncPath("up/b.txt"));
}

TEST_F(ExecutorTest, EditsTravelBothWays) {
    const Pair up = known("up.txt");
    const Pair down = known("down.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "up.txt", "new local"));
    // 9 is the byte count of "new local".
    up.local->setSize(9);
    const std::string newRemote = "new remote";
    (void)_emulator.admin("PUT", "/admin/items/" + *down.remote->id() + "/content", "{\"content\":\"" + newRemote + "\"}");
    down.remote->setSize(static_cast<int64_t>(newRemote.size()));
    addOp(OperationType::Edit, up.local, up.remote, ReplicaSide::Remote);
    addOp(OperationType::Edit, down.remote, down.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "down.txt"), newRemote);
    // The drive's size matches the uploaded edit.
    EXPECT_EQ(remoteItem(*up.remote->id())->getValue<int64_t>("size"), 9);
    const auto downRow = row(ReplicaSide::Remote, *down.remote->id());
    ASSERT_TRUE(downRow);
    // The download replaces the local file, so the row must carry the local node's id after the
    // pass.
    EXPECT_EQ(downRow->nodeIdLocal(), down.local->id()) << "the downloaded file's new id is recorded";
}

// A save through a temporary file: the local file now has a new id, and its row still the old one.
TEST_F(ExecutorTest, AnEditOfAFileReplacedUnderANewIdUpdatesItsRow) {
    // The file starts known, so its row holds the first local id.
    const Pair saved = known("saved.txt");
    const NodeId oldId = *saved.local->id();
    ASSERT_TRUE(writeFile(_syncDir.path() / "saved.txt.tmp", "saved anew"));
    // Writing a new file and renaming it over the old one gives the name a new inode.
    std::filesystem::rename(_syncDir.path() / "saved.txt.tmp", _syncDir.path() / "saved.txt");
    NodeId newId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "saved.txt", newId));
    // Without a new id the case would test nothing.
    ASSERT_NE(newId, oldId);
    // The tree node takes the new id, keeps the old one as its previous id, and carries an Edit
    // event and the new file's birth time, as the update detection would have recorded them.
    ASSERT_TRUE(_localTree->updateNodeId(saved.local, newId));
    saved.local->setPreviousId(oldId);
    saved.local->insertChangeEvent(OperationType::Edit);
    // 10 is the byte count of "saved anew".
    saved.local->setSize(10);
    FileStat newFile;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileStat(_syncDir.path() / "saved.txt", &newFile, ioError));
    ASSERT_NE(newFile.creationTime, 1000);
    saved.local->setCreatedAt(newFile.creationTime);
    addOp(OperationType::Edit, saved.local, saved.remote, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(remoteItem(*saved.remote->id())->getValue<int64_t>("size"), 10);
    const auto savedRow = row(ReplicaSide::Remote, *saved.remote->id());
    ASSERT_TRUE(savedRow);
    // The row follows the new id rather than keeping the old one.
    EXPECT_EQ(savedRow->nodeIdLocal(), newId);
    EXPECT_EQ(savedRow->size(), 10);
    // Else the next pass finds the id under another birth time and takes it for a number reused by another file.
    EXPECT_EQ(savedRow->created(), std::optional<SyncTime>(newFile.creationTime)) << "the new file's birth time is recorded";
}

TEST_F(ExecutorTest, MovesAndDeletesOnEachSide) {
    // Four known items at the root, three of them changed below on one side each.
    const Pair dir = known("dir", NodeType::Directory);
    const Pair renamed = known("old.txt");
    const Pair moved = known("m.txt");
    const Pair gone = known("gone.txt");
    // Local rename old.txt -> new.txt, carried to the drive.
    std::filesystem::rename(_syncDir.path() / "old.txt", _syncDir.path() / "new.txt");
    renamed.local->setName("new.txt");
    addOp(OperationType::Move, renamed.local, renamed.remote, ReplicaSide::Remote);
    // Remote move m.txt -> dir/m.txt, carried to the folder.
    (void)_emulator.admin("POST", "/admin/items/" + *moved.remote->id() + "/move",
                          "{\"parent_id\":" + *dir.remote->id() + ",\"name\":\"m.txt\"}");
    _remoteTree->rootNode()->deleteChildren(moved.remote);
    ASSERT_TRUE(moved.remote->setParentNode(dir.remote));
    ASSERT_TRUE(dir.remote->insertChildren(moved.remote));
    addOp(OperationType::Move, moved.remote, moved.local, ReplicaSide::Local);
    // Remote deletion of gone.txt, carried to the folder.
    (void)_emulator.admin("DELETE", "/admin/items/" + *gone.remote->id(), "{}");
    addOp(OperationType::Delete, gone.remote, gone.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(remoteItem(*renamed.remote->id())->getValue<std::string>("name"), "new.txt");
    // The rename carried to the drive also renames the row's remote side.
    EXPECT_EQ(row(ReplicaSide::Local, *renamed.local->id())->nameRemote(), "new.txt");
    EXPECT_TRUE(std::filesystem::exists(_syncDir.path() / "dir" / "m.txt"));
    EXPECT_EQ(moved.local->getPath(), SyncPath("dir/m.txt"));
    // The moved file's row now hangs under dir's row, whose id both dir nodes share.
    EXPECT_EQ(row(ReplicaSide::Remote, *moved.remote->id())->parentNodeId(), dir.local->idb());
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "gone.txt"));
    // The deleted item's row and local node both go.
    EXPECT_FALSE(row(ReplicaSide::Remote, *gone.remote->id()));
    EXPECT_FALSE(_localTree->exists(*gone.local->id()));
}

TEST_F(ExecutorTest, ARefusedRemoteMoveBringsTheLocalItemBack) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("keep.txt");
    // The local move is made on disk, and the tree node records the root and the old name as its
    // origin.
    std::filesystem::rename(_syncDir.path() / "keep.txt", _syncDir.path() / "dir" / "keep.txt");
    // The origin is what the item is taken back to when the drive refuses the move.
    file.local->setMoveOriginInfos(Node::MoveOriginInfos("keep.txt", *_localTree->rootNode()->id()));
    _localTree->rootNode()->deleteChildren(file.local);
    ASSERT_TRUE(file.local->setParentNode(dir.local));
    ASSERT_TRUE(dir.local->insertChildren(file.local));
    file.local->insertChangeEvent(OperationType::Move);
    addOp(OperationType::Move, file.local, file.remote, ReplicaSide::Remote);
    // The emulator's move route answers 403 from here on.
    failRoute("move", 403, "forbidden");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // Back on disk at its old name with its content.
    EXPECT_EQ(readFile(_syncDir.path() / "keep.txt"), "x") << "the item is back where it was, never deleted";
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "dir" / "keep.txt"));
    // A refused move asks for another pass.
    EXPECT_TRUE(_host->restart);
    // The row still places the file at the root.
    EXPECT_EQ(row(ReplicaSide::Local, *file.local->id())->parentNodeId(), _syncDb->rootNode().nodeId());
}

// Both sides moved the file to different places, and the local move is undone: back at its origin, its row stays as
// it was; sent aside under a conflict name, its row follows it, so that the next pass finds the drive's item moved
// from there and the item is not met as moved by both sides again.
TEST_F(ExecutorTest, TheRowOfAnUndoneLocalMoveFollowsTheItem) {
    const struct {
            const char *name;
            bool toOrigin;
    } cases[] = {{"back to its origin", true}, {"aside under a conflict name", false}};
    for (const auto &undo : cases) {
        SCOPED_TRACE(undo.name);
        // Each case uses its own folder names, because the items of the previous case stay on disk
        // and in the database.
        const SyncName dirName = undo.toOrigin ? "from" : "from2";
        const Pair from = known(dirName, NodeType::Directory);
        const Pair there = known(dirName + "-there", NodeType::Directory);
        const Pair file = known("f.txt", NodeType::File, from);
        // Records the node's current path and parent as its move origin before detaching it, then
        // reparents and renames it and marks a Move event, as the update detection would.
        const auto relink = [](const NodePtr &node, const NodePtr &parent, const SyncName &name) {
            node->setMoveOriginInfos(Node::MoveOriginInfos(node->getPath(), *node->parentNode()->id()));
            node->parentNode()->deleteChildren(node);
            ASSERT_TRUE(node->setParentNode(parent));
            node->setName(name);
            ASSERT_TRUE(parent->insertChildren(node));
            node->insertChangeEvent(OperationType::Move);
        };
        const SyncName movedName = dirName + "-g.txt";
        // Locally the file left its folder for the root under a new name.
        std::filesystem::rename(_syncDir.path() / dirName / "f.txt", _syncDir.path() / movedName);
        relink(file.local, _localTree->rootNode(), movedName);
        // On the drive it went to the other folder as h.txt: both sides moved it, to different
        // places.
        relink(file.remote, there.remote, "h.txt");
        // The resolver's answer: the local item is moved again, either back to its origin or aside
        // at the root under a conflict name.
        auto op = addOp(OperationType::Move, file.remote, file.local, ReplicaSide::Local);
        const SyncName newName = undo.toOrigin ? "f.txt" : dirName + "_conflict.txt";
        op->setNewParentNode(undo.toOrigin ? from.local : _localTree->rootNode());
        op->setNewName(newName);
        op->setConflict(Conflict(file.local, file.remote, ConflictType::MoveMoveSource));

        ASSERT_EQ(runExecutor(), ExitCode::Ok);
        // Back to its origin, the file lies at from/f.txt; aside, it lies at the root under the
        // conflict name.
        EXPECT_EQ(readFile(_syncDir.path() / (undo.toOrigin ? SyncPath(dirName) / newName : SyncPath(newName))), "x");
        const auto fileRow = row(ReplicaSide::Local, *file.local->id());
        ASSERT_TRUE(fileRow);
        // The row's parent is the origin folder's row when the item went back, the root row when
        // it went aside.
        EXPECT_EQ(fileRow->parentNodeId(), undo.toOrigin ? from.local->idb() : _syncDb->rootNode().nodeId());
        EXPECT_EQ(fileRow->nameLocal(), newName);
        EXPECT_EQ(fileRow->nameRemote(), newName);
        // A fresh list, so the next case runs only its own operation.
        _ops = std::make_shared<SyncOperationList>();
    }
}

// a.txt and b.txt swapped their names on one side: the other side's a.txt takes a temporary name to break the cycle.
// Carried out or only recorded, the row takes that name on both sides and stays in its folder: the name a.txt is free
// on both, and the next pass finds the swapped item moved from the temporary name and finishes the move.
TEST_F(ExecutorTest, ACycleBreakingRenameRecordsTheTemporaryNameOnBothSides) {
    const struct {
            const char *name;
            const char *folder;
            ReplicaSide target;
            bool databaseOnly;
    } cases[] = {{"carried out locally", "local", ReplicaSide::Local, false},
                 {"carried out on the drive", "remote", ReplicaSide::Remote, false},
                 {"recorded only", "recorded", ReplicaSide::Remote, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Pair dir = known(c.folder, NodeType::Directory);
        const Pair a = known("a.txt", NodeType::File, dir);
        const Pair b = known("b.txt", NodeType::File, dir);
        const SyncPath folder = _syncDir.path() / dir.local->getPath();
        // The swap is seen on the side opposite the target; changedNode picks that side's node and
        // targetNode the other side's.
        const ReplicaSide changed = c.target == ReplicaSide::Local ? ReplicaSide::Remote : ReplicaSide::Local;
        const auto changedNode = [&](const Pair &pair) { return changed == ReplicaSide::Local ? pair.local : pair.remote; };
        const auto targetNode = [&](const Pair &pair) { return changed == ReplicaSide::Local ? pair.remote : pair.local; };
        // The swap, made where it was seen (on both sides when it is only recorded).
        const auto swapLocally = [&] {
            std::filesystem::rename(folder / "a.txt", folder / "swaptmp");
            std::filesystem::rename(folder / "b.txt", folder / "a.txt");
            std::filesystem::rename(folder / "swaptmp", folder / "b.txt");
        };
        const auto swapRemotely = [&] {
            for (const auto &[id, name] : {std::pair{*a.remote->id(), "swaptmp"}, std::pair{*b.remote->id(), "a.txt"},
                                           std::pair{*a.remote->id(), "b.txt"}})
                (void)_emulator.admin("POST", "/admin/items/" + id + "/rename", std::string(R"({"name":")") + name + "\"}");
        };
        // For the recorded-only case both sides are swapped, so nothing is left for the executor
        // to carry out on either side.
        if (changed == ReplicaSide::Local || c.databaseOnly) swapLocally();
        if (changed == ReplicaSide::Remote || c.databaseOnly) swapRemotely();
        // The changed nodes take each other's names with a Move event, as the update detection
        // would record the swap.
        for (const auto &[pair, name] : {std::pair{a, "b.txt"}, std::pair{b, "a.txt"}}) {
            const NodePtr node = changedNode(pair);
            node->setMoveOriginInfos(Node::MoveOriginInfos(node->getPath(), *node->parentNode()->id()));
            node->setName(name);
            node->insertChangeEvent(OperationType::Move);
        }
        // A fixed name, free on both sides.
        const SyncName temporary = "a.txt-0123456789";
        // The operation moves a.txt on the target side to the temporary name, in its own folder.
        auto op = addOp(OperationType::Move, changedNode(a), targetNode(a), c.target);
        op->setNewParentNode(targetNode(a)->parentNode());
        op->setNewName(temporary);
        op->setIsBreakingCycleOp(true);
        // Omitted, the move is only recorded; the disk and the drive stay as the swap left them.
        op->setOmit(c.databaseOnly);

        ASSERT_EQ(runExecutor(), ExitCode::Ok);
        // In every case the row takes the temporary name on both sides and keeps its folder.
        const auto aRow = row(ReplicaSide::Local, *a.local->id());
        ASSERT_TRUE(aRow);
        EXPECT_EQ(aRow->nameLocal(), temporary);
        EXPECT_EQ(aRow->nameRemote(), temporary);
        EXPECT_EQ(aRow->parentNodeId(), dir.local->idb());
        const std::string remoteName = remoteItem(*a.remote->id())->getValue<std::string>("name");
        // Recorded only, the swap stands on both sides; carried out locally, the temporary name
        // exists on disk and a.txt is free there; carried out on the drive, the remote item bears
        // the temporary name and the local b.txt keeps its content.
        if (c.databaseOnly) {
            EXPECT_EQ(readFile(folder / "b.txt"), "x");
            EXPECT_FALSE(std::filesystem::exists(folder / temporary));
            EXPECT_EQ(remoteName, "b.txt");
        } else if (c.target == ReplicaSide::Local) {
            EXPECT_TRUE(std::filesystem::exists(folder / temporary));
            EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
            EXPECT_EQ(remoteName, "b.txt");
        } else {
            EXPECT_EQ(remoteName, temporary);
            EXPECT_EQ(readFile(folder / "b.txt"), "x");
        }
        // A fresh list for the next case, whose items live under another folder.
        _ops = std::make_shared<SyncOperationList>();
    }
}

TEST_F(ExecutorTest, AnEditedFileWhoseRemoteWasDeletedIsRescued) {
    const Pair file = known("edited.txt");
    // The local edit that would be lost if the file were simply deleted.
    ASSERT_TRUE(writeFile(_syncDir.path() / "edited.txt", "precious"));
    // One already rescued file of that name: the next one takes the next name.
    std::filesystem::create_directory(_syncDir.path() / FileRescuer::rescueFolderName);
    ASSERT_TRUE(writeFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited.txt", "older"));
    // A rescue is a Move to the local side flagged as a rescue, with the item's path as origin and
    // an EditDelete conflict.
    auto op = addOp(OperationType::Move, file.local, file.remote, ReplicaSide::Local);
    op->setIsRescueOperation(true);
    op->setOriginPath("edited.txt");
    Conflict conflict(file.local, file.remote, ConflictType::EditDelete);
    op->setConflict(conflict);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // edited.txt is taken in the rescue folder, so the file gets the next name, edited (1).txt,
    // and the older rescue is untouched.
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited (1).txt"), "precious");
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited.txt"), "older");
    // One record for the rescue, a DataError with FileRescued whose destination is the name
    // actually used.
    ASSERT_EQ(_host->errors.size(), 1u);
    EXPECT_EQ(_host->errors[0].cancelType(), CancelType::FileRescued);
    EXPECT_EQ(_host->errors[0].exitCode(), ExitCode::DataError);
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::FileRescued);
    EXPECT_EQ(_host->errors[0].destinationPath().filename(), "edited (1).txt");
}

// The rescued file's row and nodes go: kept, the next pass would see the file moved into the rescue folder while its
// remote item is gone, and rescue it again, onto itself, for ever.
TEST_F(ExecutorTest, ARescuedFileLeavesTheDatabaseAndTheTrees) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("edited.txt", NodeType::File, dir);
    ASSERT_TRUE(writeFile(_syncDir.path() / "dir" / "edited.txt", "precious"));
    // Here affected and corresponding are both the local node, and the conflict lists the remote
    // node first.
    auto op = addOp(OperationType::Move, file.local, file.local, ReplicaSide::Local);
    op->setIsRescueOperation(true);
    op->setOriginPath(SyncPath("dir") / "edited.txt");
    op->setConflict(Conflict(file.remote, file.local, ConflictType::EditDelete));

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited.txt"), "precious");
    // The row and both nodes go, while the file itself sits in the rescue folder.
    EXPECT_FALSE(row(ReplicaSide::Local, *file.local->id()));
    EXPECT_FALSE(_localTree->getNodeById(*file.local->id()));
    EXPECT_FALSE(_remoteTree->getNodeById(*file.remote->id()));
    // Only the rescued file's row goes; the parent's row stays.
    EXPECT_TRUE(row(ReplicaSide::Local, *dir.local->id())) << "the folder is another item";
    ASSERT_EQ(_host->errors.size(), 1u);
    EXPECT_EQ(_host->errors[0].cancelType(), CancelType::FileRescued);
}

// A new file has no row: the rescue leaves the database as it was.
TEST_F(ExecutorTest, ARescuedNewFileLeavesTheOtherRowsAlone) {
    const Pair dir = known("dir", NodeType::Directory);
    // newLocal gives no row, so the rescue has no row to remove.
    const NodePtr created = newLocal("new.txt", "made locally", dir.local);
    auto op = addOp(OperationType::Move, created, created, ReplicaSide::Local);
    op->setIsRescueOperation(true);
    op->setOriginPath(SyncPath("dir") / "new.txt");
    // The conflict pairs the parent's remote node with the new file.
    op->setConflict(Conflict(dir.remote, created, ConflictType::CreateParentDelete));

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "new.txt"), "made locally");
    // The parent's row and remote node are untouched.
    EXPECT_TRUE(row(ReplicaSide::Local, *dir.local->id()));
    EXPECT_TRUE(_remoteTree->getNodeById(*dir.remote->id()));
}

TEST_F(ExecutorTest, AFolderDeletedOnTheDriveGoesWithoutTheItemsTheSyncNeverSaw) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair sub = known("sub", NodeType::Directory, dir);
    (void)known("synced.txt", NodeType::File, sub);
    // Neither in the database nor in the trees: a twin set aside by the observer, a file made since the snapshot.
    ASSERT_TRUE(writeFile(_syncDir.path() / "dir" / "sub" / "unseen.txt", "never synced"));
    std::filesystem::create_directory(_syncDir.path() / "dir" / "new");
    ASSERT_TRUE(writeFile(_syncDir.path() / "dir" / "new" / "inner.txt", "also new"));
    (void)_emulator.admin("DELETE", "/admin/items/" + *dir.remote->id(), "{}");
    addOp(OperationType::Delete, dir.remote, dir.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // The folder itself goes from disk.
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "dir"));
    const SyncPath rescue = _syncDir.path() / FileRescuer::rescueFolderName;
    // Items neither in the rows nor in the trees are rescued, keeping their place below the
    // deleted folder: new/inner.txt ends as new/inner.txt in the rescue folder.
    EXPECT_EQ(readFile(rescue / "unseen.txt"), "never synced");
    EXPECT_EQ(readFile(rescue / "new" / "inner.txt"), "also new");
    EXPECT_FALSE(std::filesystem::exists(rescue / "synced.txt")) << "what the drive deleted is not kept";
}

// A known item whose row does not describe what the disk holds was never synced as it is: a new item on an inode number
// that a delete freed (another birth time, another type), or a file edited since the snapshot. The folder's delete
// takes only what the row describes, and nothing whose remote item is out of the sync, changed or not.
TEST_F(ExecutorTest, AFolderDeletedOnTheDriveGoesWithoutTheItemsItsRowsDoNotDescribe) {
    struct Case {
            const char *name;
            std::function<void(DbNode &row, const SyncPath &path)> change; // of the row or of the file
            bool rescued;
            bool remoteOutOfSync = false;
    };
    // Each case changes one thing and says whether the file must end in the rescue folder; the
    // second one keeps the file as it is but puts its remote item out of the sync.
    const std::vector<Case> cases = {
            {"unchanged", [](DbNode &, const SyncPath &) {}, false},
            {"unchanged, its remote item out of the sync", [](DbNode &, const SyncPath &) {}, true, true},
            {"new item on a reused number", [](DbNode &row, const SyncPath &) { row.setCreated(*row.created() - 100); }, true},
            {"new item of another type on a reused number", [](DbNode &row, const SyncPath &) { row.setType(NodeType::Directory); },
             true},
            {"edited, another size", [](DbNode &, const SyncPath &path) { ASSERT_TRUE(writeFile(path, "longer edit")); }, true},
            {"edited, same size",
             [](DbNode &, const SyncPath &path) {
                 // The modification time moves an hour ahead and the size stays 1: only the date
                 // tells this edit apart.
                 std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::hours(1));
             },
             true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses the name dir, since the previous case's folder was deleted from disk.
        const Pair dir = known("dir", NodeType::Directory);
        const Pair file = known("doc.txt", NodeType::File, dir);
        const SyncPath path = _syncDir.path() / "dir" / "doc.txt";
        // The row is read back, changed and written again before the delete, so each case differs
        // from the unchanged one by one field or by the file itself.
        DbNode fileRow = *row(ReplicaSide::Local, *file.local->id());
        c.change(fileRow, path);
        bool found = false;
        ASSERT_TRUE(_syncDb->updateNode(fileRow, found) && found);
        // Read after the change, so the rescued copy is compared with what the disk held when the
        // pass ran.
        const std::string content = readFile(path);
        // Only the second case puts the file's remote id out of the sync.
        if (c.remoteOutOfSync) _host->remoteIdsOut = {*file.remote->id()};
        (void)_emulator.admin("DELETE", "/admin/items/" + *dir.remote->id(), "{}");
        addOp(OperationType::Delete, dir.remote, dir.local, ReplicaSide::Local);

        ASSERT_EQ(runExecutor(), ExitCode::Ok);
        EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "dir"));
        const SyncPath rescue = _syncDir.path() / FileRescuer::rescueFolderName / "doc.txt";
        // Rescued cases keep the file's content under its own name, doc.txt, and add one
        // FileRescued record for its old path.
        EXPECT_EQ(std::filesystem::exists(rescue), c.rescued);
        if (c.rescued) {
            EXPECT_EQ(readFile(rescue), content);
            ASSERT_EQ(_host->errors.size(), 1u);
            EXPECT_EQ(_host->errors[0].cancelType(), CancelType::FileRescued);
            EXPECT_EQ(_host->errors[0].path(), SyncPath("dir") / "doc.txt");
        } else {
            EXPECT_TRUE(_host->errors.empty());
        }
        // The rescue folder goes between cases, so the next rescue again lands at doc.txt rather
        // than a numbered name.
        std::filesystem::remove_all(_syncDir.path() / FileRescuer::rescueFolderName);
        _host->errors.clear();
        _host->remoteIdsOut.clear();
        _ops = std::make_shared<SyncOperationList>();
    }
}

// An item whose remote item is kept out of the sync (a name twin the drive's observer set aside) had no local change
// looked at: an edit made in the folder, or a move into it, was never seen. The folder's delete does not take it.
TEST_F(ExecutorTest, AFolderDeletedOnTheDriveGoesWithoutTheItemsWhoseRemoteItemIsOutOfTheSync) {
    const Pair dir = known("dir", NodeType::Directory);
    // A file edited in the folder on disk while its remote item is out of the sync.
    const Pair edited = known("edited.txt", NodeType::File, dir);
    // A file at the root moved into the folder on disk, unseen, and then edited.
    const Pair movedIn = known("moved.txt", NodeType::File);
    (void)known("synced.txt", NodeType::File, dir);
    ASSERT_TRUE(writeFile(_syncDir.path() / "dir" / "edited.txt", "unseen edit"));
    std::filesystem::rename(_syncDir.path() / "moved.txt", _syncDir.path() / "dir" / "moved.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "dir" / "moved.txt", "unseen move"));
    // Both remote ids are out of the sync, by id only.
    _host->remoteIdsOut = {*edited.remote->id(), *movedIn.remote->id()};
    (void)_emulator.admin("DELETE", "/admin/items/" + *dir.remote->id(), "{}");
    addOp(OperationType::Delete, dir.remote, dir.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "dir"));
    const SyncPath rescue = _syncDir.path() / FileRescuer::rescueFolderName;
    EXPECT_EQ(readFile(rescue / "edited.txt"), "unseen edit");
    EXPECT_EQ(readFile(rescue / "moved.txt"), "unseen move");
    // The synced file, whose remote id is not out of the sync, goes with the folder.
    EXPECT_FALSE(std::filesystem::exists(rescue / "synced.txt")) << "what the drive deleted is not kept";
}

// The other side deleted an item that, on this side, is kept out of the sync for a while, lies in a folder kept out, or
// holds such an item (a name twin the observer set aside may hold the only copy of an edit): the item stays and waits.
TEST_F(ExecutorTest, AnItemOutOfTheSyncOrHoldingOneIsNotDeleted) {
    struct Case {
            const char *name;
            ReplicaSide target;
            bool folderOut;         // else the file in it is out
            bool fileDeleted;       // else the folder is
            bool outItemStillThere; // on the local side, the rescue may have taken it already
            bool stays;
    };
    // Fields per case: the deletion's target side, whether the folder rather than the file is out
    // of the sync, whether the file rather than the folder is deleted, whether the out item is
    // still on disk, and whether the deleted item must stay.
    const Case cases[] = {{"a folder on the drive holding one", ReplicaSide::Remote, false, false, true, true},
                          {"a folder in the sync folder holding one", ReplicaSide::Local, false, false, true, true},
                          {"a file in a folder kept out", ReplicaSide::Local, true, true, true, true},
                          {"a folder whose item left since", ReplicaSide::Local, false, false, false, false}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The case's index in the array gives each case its own folder name: dir-0, dir-1 and so
        // on.
        const SyncName folderName = std::string("dir-") + std::to_string(&test - cases);
        const Pair dir = known(folderName, NodeType::Directory);
        const Pair file = known("kept.txt", NodeType::File, dir);
        const Pair &deleted = test.fileDeleted ? file : dir;
        const SyncPath outPath = test.folderOut ? SyncPath(folderName) : SyncPath(folderName) / "kept.txt";
        // In the last case the out item is gone from disk before the run, so the folder holds
        // nothing out of the sync any more and its delete goes through.
        if (!test.outItemStillThere) std::filesystem::remove(_syncDir.path() / outPath);
        const Pair &out = test.folderOut ? dir : file;
        // One item out of the sync per case, recorded on the target side by path and by that
        // side's id.
        _host->outOfSync = {{test.target, outPath, *(test.target == ReplicaSide::Local ? out.local : out.remote)->id()}};
        // The local folder of a remote delete stays on disk: its inode numbers, freed, would come back as the ids of the
        // next case's items, whose rows the kept rows would then refuse.
        const bool remoteTarget = test.target == ReplicaSide::Remote;
        // Only a local target has the drive really delete; for a remote target the drive keeps the
        // item, which is what the check after the run relies on.
        if (!remoteTarget) (void)_emulator.admin("DELETE", "/admin/items/" + *deleted.remote->id(), "{}");
        // The affected node is on the side the deletion was seen on, the corresponding one on the
        // target side.
        addOp(OperationType::Delete, remoteTarget ? deleted.local : deleted.remote, remoteTarget ? deleted.remote : deleted.local,
              test.target);

        ASSERT_EQ(runExecutor(), ExitCode::Ok);
        const SyncPath deletedPath = deleted.local->getPath();
        if (remoteTarget) {
            EXPECT_TRUE(remoteAt(deletedPath.string())) << "the drive keeps it";
        } else {
            // For a local target the item is on disk exactly when it must stay.
            EXPECT_EQ(std::filesystem::exists(_syncDir.path() / deletedPath), test.stays);
        }
        // A kept item keeps its row; a deleted one loses it.
        EXPECT_EQ(row(ReplicaSide::Local, *deleted.local->id()).has_value(), test.stays) << "the row waits with it";
        // An item that stays is blacklisted under its own path, found among all the paths recorded
        // this pass.
        const bool setAside =
                std::find(_host->blacklisted.begin(), _host->blacklisted.end(), deletedPath) != _host->blacklisted.end();
        EXPECT_EQ(setAside, test.stays) << "it waits out of the sync for a while";
        // Blacklisted paths are cleared per case so each case checks only its own.
        _host->blacklisted.clear();
    }
}

// Whether a delete takes an item kept out of the sync is told by identity, not by the path the item had when it was set
// aside: a folder renamed since still holds what its row holds, an item that moved away since is no longer held, and a
// remote item waits with its local item kept out.
TEST_F(ExecutorTest, TheDeleteGuardKnowsItemsOutOfTheSyncByTheirIds) {
    struct Case {
            const char *name;
            ReplicaSide target;
            bool stays;
    };
    const Case cases[] = {{"a local file in a folder kept out, renamed since", ReplicaSide::Local, true},
                          {"a remote file in a folder kept out, renamed on the drive since", ReplicaSide::Remote, true},
                          {"a remote folder an item kept out has left since", ReplicaSide::Remote, false},
                          {"a remote folder holding the remote item of a local item kept out", ReplicaSide::Remote, true}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The case's index picks its setup below and gives its names a unique suffix.
        const size_t index = static_cast<size_t>(&test - cases);
        const std::string suffix = std::to_string(index);
        const Pair dir = known("dir" + suffix, NodeType::Directory);
        const Pair file = known("f" + suffix + ".txt", NodeType::File, dir);
        // The first two cases delete the file, the last two the folder.
        const Pair &deleted = index < 2 ? file : dir;
        const SyncName renamed = "renamed" + suffix;
        switch (index) {
            case 0:
                // The kept-out folder is renamed on disk and recorded out of the sync under its
                // new name with its id.
                std::filesystem::rename(_syncDir.path() / dir.local->name(), _syncDir.path() / renamed);
                // A new file the sync never saw now stands at the recorded path.
                std::filesystem::create_directory(_syncDir.path() / dir.local->name());
                // A new file, never synced, now stands at the file's recorded path inside a new
                // folder of the old name.
                ASSERT_TRUE(writeFile(_syncDir.path() / file.local->getPath(), "never synced"));
                _host->outOfSync = {{ReplicaSide::Local, renamed, *dir.local->id()}};
                break;
            case 1:
                (void)_emulator.admin("POST", "/admin/items/" + *dir.remote->id() + "/move",
                                      "{\"parent_id\":" + rootId() + ",\"name\":\"" + renamed + "\"}");
                _host->outOfSync = {{ReplicaSide::Remote, renamed, *dir.remote->id()}};
                break;
            case 2: {
                // Set aside while it lay in the folder; moved out since, and its row with it.
                const Pair left = known("left" + suffix + ".txt");
                // The recorded path lies inside the folder, but the item was made at the root: by
                // id, the folder no longer holds it.
                _host->outOfSync = {{ReplicaSide::Remote, dir.remote->getPath() / "left.txt", *left.remote->id()}};
                break;
            }
            case 3:
                // The local item left the folder before the folder was deleted, unseen.
                std::filesystem::rename(_syncDir.path() / file.local->getPath(), _syncDir.path() / ("kept" + suffix + ".txt"));
                _host->localIdsOut = {*file.local->id()};
                break;
            default:
                break;
        }
        // A local target has the drive delete first; a remote target deletes from the drive what
        // disappeared locally.
        if (test.target == ReplicaSide::Local) {
            (void)_emulator.admin("DELETE", "/admin/items/" + *deleted.remote->id(), "{}");
            addOp(OperationType::Delete, deleted.remote, deleted.local, ReplicaSide::Local);
        } else {
            // Out of the sync folder but kept: freed inode numbers would come back as the ids of the next case's items,
            // whose rows the kept rows would then refuse.
            std::filesystem::rename(_syncDir.path() / deleted.local->getPath(), _dbDir.path() / ("gone" + suffix));
            addOp(OperationType::Delete, deleted.local, deleted.remote, ReplicaSide::Remote);
        }

        ASSERT_EQ(runExecutor(), ExitCode::Ok);
        if (test.target == ReplicaSide::Local) {
            EXPECT_TRUE(std::filesystem::exists(_syncDir.path() / renamed / file.local->name())) << "the file stays";
            EXPECT_EQ(readFile(_syncDir.path() / file.local->getPath()), "never synced") << "so does the new one";
        } else {
            // In case 1 the file lies under the renamed folder on the drive; in the others the
            // deleted folder's path is checked.
            const SyncPath remotePath = index == 1 ? SyncPath(renamed) / file.remote->name() : dir.remote->getPath();
            EXPECT_EQ(remoteAt("/" + remotePath.string()) != nullptr, test.stays) << "the drive keeps it";
        }
        // The row stays exactly when the item stays.
        EXPECT_EQ(row(ReplicaSide::Local, *deleted.local->id()).has_value(), test.stays) << "the row waits with it";
        const SyncPath deletedPath = deleted.local->getPath();
        const bool setAside =
                std::find(_host->blacklisted.begin(), _host->blacklisted.end(), deletedPath) != _host->blacklisted.end();
        EXPECT_EQ(setAside, test.stays) << "it waits out of the sync for a while";
        // Every input and recording is reset so the next case starts clean.
        _host->outOfSync.clear();
        _host->localIdsOut.clear();
        _host->blacklisted.clear();
        _ops = std::make_shared<SyncOperationList>();
    }
}

// The two folders changed places locally, and the drive deleted the inner one; the outer one, now inside it, is out of
// the sync on the drive. The rescue takes it out of the sync folder, and its row, which lies above the deleted folder's,
// goes too: back in the sync, the remote folder then comes back as a new one, not as one deleted locally.
TEST_F(ExecutorTest, AnItemRescuedFromADeletedFolderLeavesItsRowWhereverTheRowLies) {
    const Pair top = known("top", NodeType::Directory);
    const Pair sub = known("sub", NodeType::Directory, top);
    (void)known("in.txt", NodeType::File, top);
    // Three renames swap the nesting on disk, with flip as a step that frees the name top:
    // afterwards sub is at the root and top inside it.
    std::filesystem::rename(_syncDir.path() / "top", _syncDir.path() / "flip");
    std::filesystem::rename(_syncDir.path() / "flip" / "sub", _syncDir.path() / "sub");
    std::filesystem::rename(_syncDir.path() / "flip", _syncDir.path() / "sub" / "top");
    // The local tree is rearranged to match: sub under the root, top under sub.
    top.local->parentNode()->deleteChildren(top.local);
    sub.local->parentNode()->deleteChildren(sub.local);
    ASSERT_TRUE(sub.local->setParentNode(_localTree->rootNode()));
    ASSERT_TRUE(_localTree->rootNode()->insertChildren(sub.local));
    ASSERT_TRUE(top.local->setParentNode(sub.local));
    ASSERT_TRUE(sub.local->insertChildren(top.local));
    // The remote folder top, now inside the folder being deleted locally, is out of the sync on
    // the drive.
    _host->remoteIdsOut = {*top.remote->id()};
    (void)_emulator.admin("DELETE", "/admin/items/" + *sub.remote->id(), "{}");
    // The drive deletes sub, so the executor deletes the local sub, which now holds top.
    addOp(OperationType::Delete, sub.remote, sub.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "sub"));
    // top is rescued with its content, keeping its name inside the rescue folder.
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "top" / "in.txt"), "x");
    // The row of top, which lay above sub's row, goes too.
    EXPECT_FALSE(row(ReplicaSide::Remote, *top.remote->id())) << "no row sends a delete of the remote folder later";
}

TEST_F(ExecutorTest, ACreationWithAnIncompleteRowInsertsNothing) {
    const std::string dirId = addItem(rootId(), "undated", true);
    const auto dir = attach(ReplicaSide::Remote, std::nullopt, "undated", NodeType::Directory, dirId, nullptr, 0);
    // Without a last-modified date the row for the new folder cannot be filled.
    dir->setLastmodified(std::nullopt);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // No row, no db id on the node, no local node, and the folder is kept out for a while under
    // its path.
    EXPECT_FALSE(row(ReplicaSide::Remote, dirId));
    EXPECT_FALSE(dir->idb());
    EXPECT_EQ(_localTree->rootNode()->children().size(), 0u);
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"undated"});
}

TEST(FileRescuerNames, NextNameKeepsTheExtension) {
    // The first argument is null; only names are asked for here.
    const FileRescuer rescuer(nullptr, "/sync");
    const SyncPath folder = SyncPath("/sync") / FileRescuer::rescueFolderName;
    // The counter goes before the last extension only: archive.tar.gz becomes archive.tar (1).gz,
    // a name without a dot gets the counter at its end, and .profile counts as having no
    // extension.
    const std::vector<std::pair<std::string, std::string>> cases = {{"report.txt", "report (1).txt"},
                                                                    {"archive.tar.gz", "archive.tar (1).gz"},
                                                                    {"notes", "notes (1)"},
                                                                    {".profile", ".profile (1)"}};
    for (const auto &[name, next] : cases) {
        // Attempt 0 keeps the name; attempt 1 adds (1).
        EXPECT_EQ(rescuer.getDestinationPath(SyncPath("a") / name, 0), folder / name);
        EXPECT_EQ(rescuer.getDestinationPath(SyncPath("a") / name, 1), folder / next);
    }
}

// Every name up to the cap taken: the rescue gives up and the item stays where it is.
TEST(FileRescuerNames, EveryNameTakenFailsAndMovesNothing) {
    const TempDir dir;
    const SyncPath folder = dir.path() / FileRescuer::rescueFolderName;
    std::filesystem::create_directory(folder);
    // The plain name and every numbered name up to maxAttempts minus one are taken, maxAttempts
    // names in all, each with its own content so any overwrite shows.
    ASSERT_TRUE(writeFile(folder / "x.txt", "0"));
    for (int attempt = 1; attempt < FileRescuer::maxAttempts; ++attempt)
        ASSERT_TRUE(writeFile(folder / ("x (" + std::to_string(attempt) + ").txt"), std::to_string(attempt)));
    ASSERT_TRUE(writeFile(dir.path() / "x.txt", "precious"));

    const FileRescuer rescuer(nullptr, dir.path());
    SyncPath destination;
    // With every name taken the rescue answers DataError with FileExists.
    EXPECT_EQ(rescuer.rescue("x.txt", destination), ExitInfo(ExitCode::DataError, ExitCause::FileExists));
    // The source file stays at its place, unchanged.
    EXPECT_EQ(readFile(dir.path() / "x.txt"), "precious");
    EXPECT_EQ(readFile(folder / "x.txt"), "0");
    for (int attempt = 1; attempt < FileRescuer::maxAttempts; ++attempt)
        ASSERT_EQ(readFile(folder / ("x (" + std::to_string(attempt) + ").txt")), std::to_string(attempt));
    // The folder still holds the same maxAttempts entries: no file was added or replaced.
    const auto entries = std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, FileRescuer::maxAttempts);
}

TEST_F(ExecutorTest, AFailingUploadKeepsTheItemOutForAWhileAndTheOthersGoOn) {
    ASSERT_TRUE(writeFile(_syncDir.path() / "refused.txt", "data"));
    const std::string okId = addItem(rootId(), "fine.txt", false, "fine");
    NodeId localId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "refused.txt", localId));
    const auto refused = attach(ReplicaSide::Local, std::nullopt, "refused.txt", NodeType::File, localId, nullptr, 4);
    // 4 is the byte count of "fine".
    const auto fine = attach(ReplicaSide::Remote, std::nullopt, "fine.txt", NodeType::File, okId, nullptr, 4);
    addOp(OperationType::Create, refused, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, fine, nullptr, ReplicaSide::Local);
    // Every upload answers 403 with access_denied, while downloads go through.
    failRoute("upload", 403, "access_denied");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "fine.txt"), "fine");
    EXPECT_EQ(readFile(_syncDir.path() / "refused.txt"), "data");
    // The refused item gets no row and leaves the local tree, so the next pass finds it again as
    // new.
    EXPECT_FALSE(row(ReplicaSide::Local, localId)) << "no row for an item that did not arrive";
    // Only the refused item is kept out, under its own path.
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"refused.txt"});
    EXPECT_FALSE(_localTree->exists(localId)) << "the next pass sees the item afresh";
}

TEST_F(ExecutorTest, FilesAboveTheSingleRequestLimitGoThroughAnUploadSession) {
    // Sparse files: the size counts, not the bytes on disk.
    const auto sparse = [&](const SyncName &name, uint64_t size) {
        const auto node = newLocal(name, "");
        std::filesystem::resize_file(_syncDir.path() / name, size);
        node->setSize(static_cast<int64_t>(size));
        return node;
    };
    // One file at the size the test takes as the limit and one a byte above it.
    const auto atLimit = sparse("at-limit.bin", 104857600);
    const auto aboveLimit = sparse("above-limit.bin", 104857601);
    addOp(OperationType::Create, atLimit, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, aboveLimit, nullptr, ReplicaSide::Remote);
    // An edit that grows a known file past the limit overwrites it through a session too.
    const Pair grown = known("grown.bin");
    std::filesystem::resize_file(_syncDir.path() / "grown.bin", 104857601);
    grown.local->setSize(104857601);
    addOp(OperationType::Edit, grown.local, grown.remote, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    for (const auto &[name, size] :
         {std::pair<std::string, int64_t>{"at-limit.bin", 104857600}, {"above-limit.bin", 104857601}}) {
        const auto remote = remoteAt("/" + name);
        ASSERT_TRUE(remote) << name;
        EXPECT_EQ(remote->getValue<int64_t>("size"), size) << name;
        NodeId localId;
        ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / name, localId));
        const auto fileRow = row(ReplicaSide::Local, localId);
        ASSERT_TRUE(fileRow) << name;
        // Each new file's row pairs its local id with the id the drive gave it.
        EXPECT_EQ(fileRow->nodeIdRemote(), remote->getValue<std::string>("id")) << name;
    }
    EXPECT_EQ(remoteItem(*grown.remote->id())->getValue<int64_t>("size"), 104857601);
    EXPECT_EQ(row(ReplicaSide::Local, *grown.local->id())->size(), 104857601);
    // requestCount counts the emulator's requests per route: some uploads finished a session, and
    // at least one went through the plain upload route.
    EXPECT_GT(_emulator.requestCount("session_finish"), 0) << "the larger files went through sessions";
    EXPECT_GT(_emulator.requestCount("upload"), 0) << "the file at the limit went in one request";
}

TEST_F(ExecutorTest, InTheCumuloModeNewRemoteFilesBecomePlaceholdersWithoutADownload) {
    // Installs RecordingVfs and sets the host's mode to Win.
    const auto vfs = useCumulo();
    const std::string onlineId = addItem(rootId(), "online.txt", false, "remote content");
    const std::string pinnedId = addItem(rootId(), "pinned.txt", false, "remote content");
    const auto online = attach(ReplicaSide::Remote, std::nullopt, "online.txt", NodeType::File, onlineId, nullptr, 14);
    const auto pinned = attach(ReplicaSide::Remote, std::nullopt, "pinned.txt", NodeType::File, pinnedId, nullptr, 14);
    // Pins are keyed by absolute path, as RecordingVfs keys them; online.txt stays unpinned and so
    // reads as OnlineOnly.
    vfs->pins[_syncDir.path() / "pinned.txt"] = PinState::AlwaysLocal;
    addOp(OperationType::Create, online, nullptr, ReplicaSide::Local);
    addOp(OperationType::Create, pinned, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // Neither file is downloaded during the pass.
    EXPECT_EQ(_emulator.requestCount("download"), 0);
    for (const auto &[name, id] : {std::pair<std::string, std::string>{"online.txt", onlineId}, {"pinned.txt", pinnedId}}) {
        const SyncPath path = _syncDir.path() / name;
        // Each local file is the empty placeholder createPlaceholder wrote, recorded as a
        // placeholder.
        EXPECT_EQ(readFile(path), "") << "a placeholder holds no content yet: " << name;
        EXPECT_TRUE(vfs->states[path].isPlaceholder) << name;
        NodeId localId;
        ASSERT_TRUE(IoHelper::getNodeId(path, localId));
        const auto placeholderRow = row(ReplicaSide::Remote, id);
        ASSERT_TRUE(placeholderRow) << name;
        EXPECT_EQ(placeholderRow->nodeIdLocal(), localId) << name;
        // The row records the remote size, 14, not the empty file's.
        EXPECT_EQ(placeholderRow->size(), 14) << name;
    }
    EXPECT_EQ(_host->progress[SyncPath("online.txt")], SyncFileStatus::Success);
    // The pinned placeholder is left Syncing rather than Success.
    EXPECT_EQ(_host->progress[SyncPath("pinned.txt")], SyncFileStatus::Syncing) << "its content is on its way";
}

TEST_F(ExecutorTest, ADehydratedPlaceholderIsNeverUploaded) {
    const auto vfs = useCumulo();
    // A placeholder copied in locally, and a known file dehydrated meanwhile: neither has content to send.
    const auto created = newLocal("copied.txt", "");
    // An empty new local file marked as a placeholder without content.
    vfs->markDehydrated(_syncDir.path() / "copied.txt");
    const Pair edited = known("edited.txt");
    vfs->markDehydrated(_syncDir.path() / "edited.txt");
    // The local node of a dehydrated file has size 0.
    edited.local->setSize(0);
    addOp(OperationType::Create, created, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Edit, edited.local, edited.remote, ReplicaSide::Remote);
    // A hydrated one next to them goes up as usual.
    const auto hydrated = newLocal("hydrated.txt", "local content");
    addOp(OperationType::Create, hydrated, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(remoteAt("/copied.txt"));
    // The drive keeps its single byte "x" rather than taking the empty placeholder.
    EXPECT_EQ(remoteItem(*edited.remote->id())->getValue<int64_t>("size"), 1) << "the drive keeps its content";
    ASSERT_TRUE(remoteAt("/hydrated.txt"));
    EXPECT_EQ(remoteAt("/hydrated.txt")->getValue<int64_t>("size"), 13);
    // Both items are reported Ignored rather than failed.
    EXPECT_EQ(_host->progress[SyncPath("copied.txt")], SyncFileStatus::Ignored);
    EXPECT_EQ(_host->progress[SyncPath("edited.txt")], SyncFileStatus::Ignored);
}

TEST_F(ExecutorTest, ARemoteEditOfADehydratedPlaceholderOnlyRefreshesItsMetadata) {
    const auto vfs = useCumulo();
    const Pair file = known("meta.txt");
    const SyncPath path = _syncDir.path() / "meta.txt";
    // The file is now a placeholder without content on disk.
    vfs->markDehydrated(path);
    (void)_emulator.admin("PUT", "/admin/items/" + *file.remote->id() + "/content", "{\"content\":\"ten bytes!\"}");
    // 10 is the byte count of "ten bytes!".
    file.remote->setSize(10);
    addOp(OperationType::Edit, file.remote, file.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(_emulator.requestCount("download"), 0);
    // The placeholder's metadata and the row both carry the new size, without a download.
    EXPECT_EQ(vfs->metadataSizes[path], 10);
    EXPECT_EQ(row(ReplicaSide::Remote, *file.remote->id())->size(), 10);
}

TEST_F(ExecutorTest, ALocalDeletionForADehydratedPlaceholderWaitsWhenItWasHydratedMeanwhile) {
    // RecordingVfs reports known.txt files as hydrated, since nothing marks them dehydrated.
    useCumulo();
    const Pair file = known("hydrated.txt");
    (void)_emulator.admin("DELETE", "/admin/items/" + *file.remote->id(), "{}");
    auto op = addOp(OperationType::Delete, file.remote, file.local, ReplicaSide::Local);
    // The deletion is marked as one of a dehydrated placeholder, while the back end reports the
    // file hydrated.
    op->setIsDehydratedPlaceholder(true);

    (void)runExecutor();
    EXPECT_EQ(readFile(_syncDir.path() / "hydrated.txt"), "x");
    EXPECT_TRUE(row(ReplicaSide::Local, *file.local->id()));
}

TEST_F(ExecutorTest, AFolderTheDriveAlreadyHoldsDropsTheOperationsBelowIt) {
    (void)addItem(rootId(), "taken", true);
    std::filesystem::create_directory(_syncDir.path() / "taken");
    NodeId dirId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "taken", dirId));
    const auto dir = attach(ReplicaSide::Local, std::nullopt, "taken", NodeType::Directory, dirId, nullptr, 0);
    std::filesystem::create_directory(_syncDir.path() / "taken" / "sub");
    NodeId subId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "taken" / "sub", subId));
    const auto sub = attach(ReplicaSide::Local, std::nullopt, "sub", NodeType::Directory, subId, dir, 0);
    const auto deep = newLocal("deep.txt", "deep", sub);
    const auto beside = newLocal("beside.txt", "beside");
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, sub, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, deep, nullptr, ReplicaSide::Remote);
    // beside.txt is unrelated to the failed folder and must still go up.
    addOp(OperationType::Create, beside, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(remoteAt("/taken/sub")) << "nothing is created below a folder that did not get through";
    EXPECT_FALSE(remoteAt("/taken/sub/deep.txt"));
    EXPECT_TRUE(remoteAt("/beside.txt")) << "the others go on";
    // Only the folder is blacklisted; the items below it are dropped without being blacklisted
    // themselves.
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"taken"}) << "the items below wait for their folder, unblamed";
    // Every error record names the folder, none an item below it.
    for (const auto &error : _host->errors) EXPECT_EQ(error.path(), SyncPath("taken")) << "no record about the items below";
    EXPECT_FALSE(row(ReplicaSide::Local, dirId));
    ASSERT_FALSE(_host->errors.empty());
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::FileExists);
    EXPECT_TRUE(_host->restart);
    // The local items below the folder stay on disk untouched.
    EXPECT_EQ(readFile(_syncDir.path() / "taken" / "sub" / "deep.txt"), "deep");
}

// The drive renamed a.txt to c.txt and b.txt to a.txt; locally c.txt is taken by an item the trees do not show. The
// move onto a.txt, put behind the one that frees that name, must not run once that one failed.
TEST_F(ExecutorTest, AMoveThatFailedDropsTheMoveWaitingForTheNameItFrees) {
    const Pair first = known("a.txt");
    const Pair second = known("b.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "a.txt", "first"));
    ASSERT_TRUE(writeFile(_syncDir.path() / "b.txt", "second"));
    // c.txt is on disk but in neither tree, so moving a.txt to it fails with FileExists.
    ASSERT_TRUE(writeFile(_syncDir.path() / "c.txt", "hidden"));
    // Only the remote nodes are renamed; the local nodes keep a.txt and b.txt.
    first.remote->setName("c.txt");
    second.remote->setName("a.txt");
    const SyncOpPtr freeing = addOp(OperationType::Move, first.remote, first.local, ReplicaSide::Local);
    const SyncOpPtr waiting = addOp(OperationType::Move, second.remote, second.local, ReplicaSide::Local);
    // The move onto a.txt waits for the move that frees that name.
    waiting->addWaitFor(freeing->id());

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "a.txt"), "first");
    EXPECT_EQ(readFile(_syncDir.path() / "b.txt"), "second");
    EXPECT_EQ(readFile(_syncDir.path() / "c.txt"), "hidden");
    // The failed move's local name and target name are blacklisted, in that order; the waiting
    // move adds nothing.
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>({"c.txt", "a.txt"})) << "only the failed move's items wait";
    ASSERT_EQ(_host->errors.size(), 1u) << "no failure of its own for the move that waited";
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::FileExists);
    // The waiting move did not run, so its row keeps b.txt.
    EXPECT_EQ(row(ReplicaSide::Local, *second.local->id())->nameLocal(), "b.txt");
    EXPECT_TRUE(_host->restart);
}

TEST_F(ExecutorTest, BackErrorsThatConcernOneItemSettleThatItemOnly) {
    struct Case {
            std::string code;
            bool paused;
            InconsistencyType inconsistency;
            ExitCause recordedCause;
    };
    // Each drive error code is paired with whether the sync pauses, the inconsistency recorded,
    // and the cause recorded.
    const std::vector<Case> cases = {{"quota_exceeded_error", true, InconsistencyType::None, ExitCause::QuotaExceeded},
                                     {"validation_failed", false, InconsistencyType::ForbiddenChar, ExitCause::InvalidName},
                                     {"limit_exceeded_error", false, InconsistencyType::None, ExitCause::FileTooBig}};
    int index = 0;
    for (const auto &c : cases) {
        _host->errors.clear();
        _host->paused = false;
        // index keeps each case's file unique: refused0.txt, refused1.txt, refused2.txt.
        const SyncName name = "refused" + std::to_string(index++) + ".txt";
        const auto refused = newLocal(name, "data");
        addOp(OperationType::Create, refused, nullptr, ReplicaSide::Remote);
        (void)_emulator.admin("DELETE", "/admin/faults");
        failRoute("upload", 400, c.code);

        ASSERT_EQ(runExecutor(), ExitCode::Ok) << c.code;
        EXPECT_EQ(_host->paused, c.paused) << c.code;
        ASSERT_EQ(_host->errors.size(), 1u) << c.code;
        EXPECT_EQ(_host->errors[0].inconsistencyType(), c.inconsistency) << c.code;
        EXPECT_EQ(_host->errors[0].exitCause(), c.recordedCause) << c.code;
        EXPECT_EQ(readFile(_syncDir.path() / name), "data") << c.code;
        // In every case the file stays on disk, leaves the local tree and is reported Error.
        EXPECT_FALSE(_localTree->exists(*refused->id())) << c.code;
        EXPECT_EQ(_host->progress[SyncPath(name)], SyncFileStatus::Error) << c.code;
    }
}

TEST_F(ExecutorTest, AnEditTheDriveRefusesIsKeptUnderAnotherName) {
    const Pair file = known("refused.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "refused.txt", "my edit"));
    // 7 is the byte count of "my edit".
    file.local->setSize(7);
    addOp(OperationType::Edit, file.local, file.remote, ReplicaSide::Remote);
    failRoute("upload", 403, "access_denied");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // The refused file's name is freed for the drive's version.
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "refused.txt"));
    std::vector<std::string> kept;
    // Every entry left in the sync folder is read: exactly one, holding the edit under another
    // name.
    for (const auto &entry : std::filesystem::directory_iterator(_syncDir.path())) kept.push_back(readFile(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{"my edit"}) << "the edit survives beside the drive's version";
    // Without a row, the next pass treats the drive's version as new and brings it back.
    EXPECT_FALSE(row(ReplicaSide::Local, *file.local->id())) << "the next pass brings the drive's version back";
    EXPECT_TRUE(_host->restart);
}

TEST_F(ExecutorTest, ARefusedEditThatCannotBeMovedAsideKeepsItsRow) {
    const Pair dir = known("ro", NodeType::Directory);
    const Pair file = known("locked.txt", NodeType::File, dir);
    ASSERT_TRUE(writeFile(_syncDir.path() / "ro" / "locked.txt", "my edit"));
    file.local->setSize(7);
    addOp(OperationType::Edit, file.local, file.remote, ReplicaSide::Remote);
    failRoute("upload", 403, "access_denied");
    // The folder takes no new names and belongs to someone else (so its rights cannot be widened): the edit cannot be
    // moved aside.
    const SyncPath folder = _syncDir.path() / "ro";
    // Only root can give the folder to another owner, so the case is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another owner";
    ASSERT_EQ(::chown(folder.c_str(), nobodyId, nobodyId), 0);
    // Read and enter but no write for anyone, so no new name can be made in the folder.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec);

    // The owner and rights are restored right after the run, before the checks, so the folder can
    // be read and removed.
    ASSERT_TRUE(runWithoutAccessOverride([&] { EXPECT_EQ(runExecutor(), ExitCode::Ok); }));
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(_syncDir.path() / "ro" / "locked.txt"), "my edit");
    EXPECT_TRUE(row(ReplicaSide::Local, *file.local->id())) << "without its row the next pass would overwrite the edit";
    // The file is kept out for a while under its own path.
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"ro/locked.txt"});
}

// The folder refuses access: the sync keeps the folder out rather than the file, and nothing else is tried below it
// in this pass, on either side.
TEST_F(ExecutorTest, AnItemWhoseFolderIsKeptOutForADeniedAccessTakesTheOperationsBelowTheFolderAlong) {
    const Pair dir = known("locked", NodeType::Directory);
    const Pair first = known("a.txt", NodeType::File, dir);
    const Pair second = known("b.txt", NodeType::File, dir);
    const Pair beside = known("beside.txt");
    // Three local edits, two inside the folder about to be closed and one beside it; 6 is the byte
    // count of "edited".
    for (const auto &[pair, path] : {std::pair{first, SyncPath("locked/a.txt")}, std::pair{second, SyncPath("locked/b.txt")},
                                     std::pair{beside, SyncPath("beside.txt")}}) {
        ASSERT_TRUE(writeFile(_syncDir.path() / path, "edited"));
        pair.local->setSize(6);
        addOp(OperationType::Edit, pair.local, pair.remote, ReplicaSide::Remote);
    }
    // A remote creation inside the same folder, to be carried locally.
    const std::string newId = addItem(*dir.remote->id(), "new.txt", false, "new");
    const auto created = attach(ReplicaSide::Remote, std::nullopt, "new.txt", NodeType::File, newId, dir.remote, 3);
    addOp(OperationType::Create, created, nullptr, ReplicaSide::Local);
    // Registers locked as the parent to keep out in place of a.txt.
    _host->deniedParents["locked/a.txt"] = {"locked", dir.local, dir.remote};

    // Returns the pass's code and cause, here expected as plain Ok.
    EXPECT_EQ(runExecutorWithFolderClosed("locked"), ExitInfo(ExitCode::Ok));
    // Only a.txt reaches the handler; b.txt and new.txt are dropped with the folder.
    EXPECT_EQ(_host->denied, std::vector<SyncPath>{"locked/a.txt"}) << "the items below the folder are not tried in turn";
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"locked"});
    // b.txt was never uploaded: the drive still has its single byte.
    EXPECT_EQ(remoteItem(*second.remote->id())->getValue<int64_t>("size"), 1);
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "locked" / "new.txt"));
    // The edit beside the folder reached the drive with its 6 bytes.
    EXPECT_EQ(remoteItem(*beside.remote->id())->getValue<int64_t>("size"), 6) << "the others go on";
    EXPECT_TRUE(_host->restart);
}

// The sync could not settle the refused item: the pass ends with its answer as it was given.
TEST_F(ExecutorTest, AFailureToHandleADeniedAccessEndsThePassWithThatFailure) {
    const Pair dir = known("locked", NodeType::Directory);
    const Pair file = known("a.txt", NodeType::File, dir);
    const Pair after = known("after.txt");
    for (const auto &[pair, path] : {std::pair{file, SyncPath("locked/a.txt")}, std::pair{after, SyncPath("after.txt")}}) {
        ASSERT_TRUE(writeFile(_syncDir.path() / path, "edited"));
        pair.local->setSize(6);
        addOp(OperationType::Edit, pair.local, pair.remote, ReplicaSide::Remote);
    }
    // A database failure stands for a failed look-up in the sync.
    const ExitInfo failure(ExitCode::DbError, ExitCause::DbAccessError);
    // The host hands this failure back from the access-denied handler.
    _host->deniedResult = failure;

    // The pass ends with the handler's answer, code and cause unchanged.
    EXPECT_EQ(runExecutorWithFolderClosed("locked"), failure);
    EXPECT_EQ(_host->denied, std::vector<SyncPath>{"locked/a.txt"});
    // after.txt was never uploaded: the drive still has its single byte.
    EXPECT_EQ(remoteItem(*after.remote->id())->getValue<int64_t>("size"), 1) << "the pass stopped there";
}

TEST_F(ExecutorTest, AFileLockedOnTheDriveWaitsAndTheOthersGoOn) {
    const Pair locked = known("locked.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "locked.txt", "my edit"));
    locked.local->setSize(7);
    (void)_emulator.admin("POST", "/admin/items/" + *locked.remote->id() + "/lock", "{\"locked\":true}");
    addOp(OperationType::Edit, locked.local, locked.remote, ReplicaSide::Remote);
    const auto other = newLocal("other.txt", "other");
    addOp(OperationType::Create, other, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_TRUE(remoteAt("/other.txt"));
    EXPECT_EQ(readFile(_syncDir.path() / "locked.txt"), "my edit");
    // The edit stays on disk and its row stays.
    EXPECT_TRUE(row(ReplicaSide::Local, *locked.local->id()));
    ASSERT_FALSE(_host->errors.empty());
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::FileLocked);
    // The same path is blacklisted twice during the pass.
    EXPECT_EQ(_host->blacklisted, (std::vector<SyncPath>{"locked.txt", "locked.txt"}));
}

TEST_F(ExecutorTest, BothSidesEditedKeepsBothVersionsAndForgetsTheOldPairing) {
    const Pair file = known("both.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "both.txt", "local edit"));
    (void)_emulator.admin("PUT", "/admin/items/" + *file.remote->id() + "/content", "{\"content\":\"remote edit\"}");
    // The resolver's answer: the local version moves aside under a conflict name.
    auto op = addOp(OperationType::Move, file.remote, file.local, ReplicaSide::Local);
    op->setNewName("both_conflict.txt");
    op->setOriginPath("both.txt");
    op->setDestinationPath("both_conflict.txt");
    op->setConflict(Conflict(file.local, file.remote, ConflictType::EditEdit));

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "both_conflict.txt"), "local edit");
    // Neither side's id keeps a row: the next pass finds the local file and the drive's item as
    // separate items.
    EXPECT_FALSE(row(ReplicaSide::Local, *file.local->id()))
            << "a row pairing the renamed local file with the remote one would let the next pass overwrite the edit";
    EXPECT_FALSE(row(ReplicaSide::Remote, *file.remote->id()));
    ASSERT_EQ(_host->errors.size(), 1u);
    // One record, naming the conflict type and where the local version went.
    EXPECT_EQ(_host->errors[0].conflictType(), ConflictType::EditEdit);
    EXPECT_EQ(_host->errors[0].destinationPath(), SyncPath("both_conflict.txt"));
}

TEST_F(ExecutorTest, NothingIsCreatedInTheDrivesSharedFolderAndTheLocalItemStays) {
    // A folder named Shared at the root, known to both sides.
    const Pair shared = known("Shared", NodeType::Directory);
    const auto file = newLocal("mine.txt", "mine", shared.local);
    // A new local file inside it, to be created on the drive.
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(remoteAt("/Shared/mine.txt"));
    EXPECT_EQ(readFile(_syncDir.path() / "Shared" / "mine.txt"), "mine");
    ASSERT_EQ(_host->errors.size(), 1u);
    EXPECT_EQ(_host->errors[0].cancelType(), CancelType::Create);
    // The creation is refused before reaching the drive, recorded as a cancelled creation with
    // InvalidDestination.
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::InvalidDestination);
    // The item leaves the local tree, while the file stays on disk.
    EXPECT_FALSE(_localTree->exists(*file->id()));
}

TEST_F(ExecutorTest, ANewItemReplacesAStaleRowThatStillHoldsItsRemoteId) {
    const std::string fileId = addItem(rootId(), "new.txt", false, "fresh");
    DbNodeId staleId = 0;
    bool constraintError = false;
    // A stale row that holds the new item's remote id with an older name and a local id other than
    // the one the new file will get.
    ASSERT_TRUE(_syncDb->insertNode(DbNode(_syncDb->rootNode().nodeId(), "old.txt", "old.txt", "999999999", fileId, 1000, 1000,
                                           1000, NodeType::File, 1, std::nullopt),
                                    staleId, constraintError));
    const auto file = attach(ReplicaSide::Remote, std::nullopt, "new.txt", NodeType::File, fileId, nullptr, 5);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "new.txt"), "fresh");
    const auto fileRow = row(ReplicaSide::Remote, fileId);
    ASSERT_TRUE(fileRow);
    EXPECT_EQ(fileRow->nameLocal(), "new.txt");
    // The stale local id's row goes, replaced by the new item's row.
    EXPECT_FALSE(row(ReplicaSide::Local, "999999999"));
    // The host's local snapshot is invalidated, so what the stale row described is looked at
    // again.
    EXPECT_TRUE(_host->localSnapshotInvalidated) << "what the stale row described is looked at afresh";
}

TEST_F(ExecutorTest, AMoveIsShownFromWhereItCameToWhereItWent) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("f.txt");
    std::filesystem::rename(_syncDir.path() / "f.txt", _syncDir.path() / "dir" / "g.txt");
    // The move origin records the root and the old name f.txt.
    file.local->setMoveOriginInfos(Node::MoveOriginInfos("f.txt", *_localTree->rootNode()->id()));
    _localTree->rootNode()->deleteChildren(file.local);
    ASSERT_TRUE(file.local->setParentNode(dir.local));
    file.local->setName("g.txt");
    ASSERT_TRUE(dir.local->insertChildren(file.local));
    const SyncOpPtr move = addOp(OperationType::Move, file.local, file.remote, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    // The drive's item at dir/g.txt is the same item, moved rather than created again.
    EXPECT_EQ(remoteAt("/dir/g.txt")->getValue<std::string>("id"), *file.remote->id());
    // The item stored at initProgress shows where the move started and where it ended.
    const SyncFileItem &item = _host->items[move->id()];
    EXPECT_EQ(item.path(), SyncPath("f.txt"));
    EXPECT_EQ(item.newPath(), std::optional<SyncPath>("dir/g.txt"));
    EXPECT_EQ(item.instruction(), SyncFileInstruction::Move);
    // The status is kept under the destination, as initProgress keys it.
    EXPECT_EQ(_host->progress[SyncPath("dir/g.txt")], SyncFileStatus::Success);
}

TEST_F(ExecutorTest, AFolderTheDriveForbidsWaitsWithWhatWasToGoInside) {
    std::filesystem::create_directory(_syncDir.path() / "nope");
    NodeId dirId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "nope", dirId));
    const auto dir = attach(ReplicaSide::Local, std::nullopt, "nope", NodeType::Directory, dirId, nullptr, 0);
    const auto inside = newLocal("inside.txt", "inside", dir);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, inside, nullptr, ReplicaSide::Remote);
    // The drive's folder creation answers 403 with forbidden_error.
    failRoute("mkdir", 403, "forbidden_error");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(remoteAt("/nope"));
    EXPECT_EQ(readFile(_syncDir.path() / "nope" / "inside.txt"), "inside");
    // Only the folder is kept out; the file inside waits with it without a record of its own.
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"nope"});
    ASSERT_EQ(_host->errors.size(), 1u) << "one record, about the folder";
    EXPECT_EQ(_host->errors[0].path(), SyncPath("nope"));
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::HttpErrForbidden);
}

TEST_F(ExecutorTest, ADownloadThatWouldFillTheDiskStopsThePassBeforeItStarts) {
    const std::string fileId = addItem(rootId(), "huge.bin", false, "small on the drive, said to be huge");
    // More than any disk here can hold beside the reserve.
    const auto huge = attach(ReplicaSide::Remote, std::nullopt, "huge.bin", NodeType::File, fileId, nullptr, int64_t{1} << 60);
    addOp(OperationType::Create, huge, nullptr, ReplicaSide::Local);

    // The pass ends with SystemError before anything is written or downloaded.
    EXPECT_EQ(runExecutor(), ExitCode::SystemError);
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "huge.bin"));
    EXPECT_EQ(_emulator.requestCount("download"), 0);
    ASSERT_FALSE(_host->errors.empty());
    // The first record says why: NotEnoughDiskSpace.
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::NotEnoughDiskSpace);
}

// A job thread may call the callback it copied just before a cancel cleared it, after the executor is gone. Here the
// kept jobs run again once the executor is destroyed, which reports each end once more: that must reach nothing of
// the executor (the address sanitizer watches its freed memory).
TEST_F(ExecutorTest, AJobEndReportedAfterTheExecutorIsGoneReachesNothingOfIt) {
    const std::string fileId = addItem(rootId(), "late.txt", false, "late");
    const auto file = attach(ReplicaSide::Remote, std::nullopt, "late.txt", NodeType::File, fileId, nullptr, 4);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Local);
    // Keeps every job the pass starts, so they can run again after the worker is gone.
    const auto jobManager = std::make_shared<WatchingJobManager>();

    // The worker is destroyed when runExecutor returns.
    ASSERT_EQ(runExecutor(jobManager), ExitCode::Ok);
    const auto jobs = jobManager->started();
    ASSERT_FALSE(jobs.empty());
    // Each kept job runs again on the test thread, and its end goes to the callback the manager
    // set; the file is still intact afterwards.
    for (const auto &job : jobs) job->run();
    EXPECT_EQ(readFile(_syncDir.path() / "late.txt"), "late");
}

// Fails the next commit of the sync database once armed. Installed on the connections to that file opened while the
// object lives.
class FailingCommit {
    public:
        explicit FailingCommit(const SyncPath &dbPath) {
            // Kept in a static, since the entry point gets no user data to compare against.
            _dbPath = dbPath;
            // Registers install for every connection opened from now on; sqlite3_auto_extension
            // takes a function pointer of another signature, hence the cast.
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
        }
        // Unregisters install, so connections opened later get no hook; those already hooked keep
        // theirs.
        ~FailingCommit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
        FailingCommit(const FailingCommit &) = delete;
        FailingCommit &operator=(const FailingCommit &) = delete;

        // The flag is static and shared by all hooked connections: the first commit on any of them
        // after arming fails.
        static void arm() { _armed = true; }
        static bool armed() { return _armed; }

    private:
        static int install(sqlite3 *db, const char **, const void *) {
            const char *name = sqlite3_db_filename(db, "main");
            // Errors from either canonical form go into ec rather than throwing.
            std::error_code ec;
            // Only connections whose main database resolves to the same path as the sync database
            // get the hook; an empty or missing filename, as for an in-memory database, is
            // skipped.
            if (name && *name && std::filesystem::weakly_canonical(name, ec) == std::filesystem::weakly_canonical(_dbPath, ec))
                sqlite3_commit_hook(db, &onCommit, nullptr);
            // The connection opens normally whether hooked or not.
            return SQLITE_OK;
        }
        // Non-zero turns the commit into a rollback, and COMMIT fails.
        static int onCommit(void *) { return _armed.exchange(false) ? 1 : 0; }

        // Set by each constructor; shared by install across all connections.
        static inline SyncPath _dbPath;
        // Atomic because commits run on the executor's and job threads while the test arms it.
        static inline std::atomic<bool> _armed{false};
};

class ExecutorFailedCommitTest : public ExecutorTest {
    protected:
        // Built with the fixture, after the base's _dbDir exists and before SetUp opens the
        // database, so every connection to that file gets the hook.
        FailingCommit _failingCommit{_dbDir.path() / ".sync.db"};
};

// Transfers that end together are recorded in one commit. When that commit fails, every one of them is reported once,
// as failed, none keeps a row, and the database is free for the next writer.
TEST_F(ExecutorFailedCommitTest, AFailedBatchCommitReportsEachTransferOnceAndWritesNoRow) {
    // Two one-byte files and a folder, all created locally from the drive.
    const std::string aId = addItem(rootId(), "a.txt", false, "a");
    const std::string bId = addItem(rootId(), "b.txt", false, "b");
    const std::string dirId = addItem(rootId(), "c", true);
    addOp(OperationType::Create, attach(ReplicaSide::Remote, std::nullopt, "a.txt", NodeType::File, aId, nullptr, 1), nullptr,
          ReplicaSide::Local);
    addOp(OperationType::Create, attach(ReplicaSide::Remote, std::nullopt, "b.txt", NodeType::File, bId, nullptr, 1), nullptr,
          ReplicaSide::Local);
    // A folder made at once: the executor's thread waits in its report until both downloads have ended, so that their
    // ends are handled together, in one batch.
    addOp(OperationType::Create, attach(ReplicaSide::Remote, std::nullopt, "c", NodeType::Directory, dirId, nullptr, 0), nullptr,
          ReplicaSide::Local);
    const auto jobManager = std::make_shared<WatchingJobManager>();
    // When the folder's completion arrives, the hook waits for both downloads to end, then arms
    // the failure so the next commit, the one holding both downloads, fails.
    _host->beforeProgressComplete = [&jobManager](const SyncPath &path) {
        if (path != SyncPath("c")) return;
        EXPECT_TRUE(jobManager->waitForEnds(2));
        FailingCommit::arm();
    };

    // The pass ends with DbError.
    EXPECT_EQ(runExecutor(jobManager), ExitCode::DbError);
    // The armed flag was consumed, so the failing commit did happen.
    EXPECT_FALSE(FailingCommit::armed()) << "the batch was never committed";
    const std::vector<std::pair<SyncPath, SyncFileStatus>> expected = {
            {"c", SyncFileStatus::Success}, {"a.txt", SyncFileStatus::Error}, {"b.txt", SyncFileStatus::Error}};
    // The folder is reported first; the order of the two failed downloads is not fixed, so only
    // the rest is sorted before comparing.
    auto reported = _host->completions;
    std::sort(reported.begin() + 1, reported.end());
    EXPECT_EQ(reported, expected);
    EXPECT_FALSE(row(ReplicaSide::Remote, aId));
    EXPECT_FALSE(row(ReplicaSide::Remote, bId));
    // The folder's row was committed on its own, before the batch.
    EXPECT_TRUE(row(ReplicaSide::Remote, dirId)) << "the folder's own row was committed before";
    // The failed batch ended its transaction and let go of the database: the next batch commits.
    SyncDb::WriteBatch next(*_syncDb);
    ASSERT_TRUE(next.begin());
    DbNodeId dbId = 0;
    bool constraintError = false;
    EXPECT_TRUE(_syncDb->insertNode(DbNode(_syncDb->rootNode().nodeId(), "after.txt", "after.txt", "l-after", "r-after", 1000,
                                           1000, 1000, NodeType::File, 1, std::nullopt),
                                    dbId, constraintError));
    EXPECT_TRUE(next.commit());
}

} // namespace
} // namespace ZYN::test
