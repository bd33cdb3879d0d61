#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/syncpalview.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/propagation/executor/executorworker.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "libsyncengine/syncpal/syncfileitem.h"
#include "libsyncengine/update_detection/update_detector/node.h"
#include "libsyncengine/update_detection/update_detector/updatetree.h"
#include "../../db/syncdbfixture.h"
#include "../../jobs/network/zyndro_api/drivefixture.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ZYN::test {
namespace {

// The sync as the executor sees it: a real sync folder, and what the executor reports back, recorded.
class RecordingExecutorHost : public ExecutorHost, public SyncPalView {
    public:
        RecordingExecutorHost(SyncPath localPath, std::shared_ptr<SyncDb> syncDb) :
            _localPath(std::move(localPath)),
            _syncDb(std::move(syncDb)) {}

        int syncDbId() const override { return 1; }
        void addError(const Error &error) override { errors.push_back(error); }
        SyncPath localPath() const override { return _localPath; }
        bool isLink(ReplicaSide, const NodeId &) const override { return false; }
        std::string contentChecksum(ReplicaSide, const NodeId &) const override { return {}; }
        VirtualFileMode virtualFileMode() const override { return VirtualFileMode::Off; }
        bool initProgress(const SyncFileItem &item) override {
            progress[item.path()] = SyncFileStatus::Unknown;
            return true;
        }
        bool getSyncFileItem(const SyncPath &, SyncFileItem &) override { return false; }
        void setProgressComplete(const SyncPath &path, SyncFileStatus status, const NodeId &) override { progress[path] = status; }
        void increaseErrorCount(const NodeId &, NodeType, const SyncPath &path, ReplicaSide, const ExitInfo &) override {
            counted.push_back(path);
        }
        void blacklistTemporarily(const NodeId &, const SyncPath &path, ReplicaSide) override { blacklisted.push_back(path); }
        ExitInfo handleAccessDeniedItem(const SyncPath &path, ExitCause) override {
            blacklisted.push_back(path);
            return ExitInfo(ExitCode::Ok);
        }
        void forceRemoteUpdate() override { ++remoteUpdates; }
        void invalidateLocalSnapshot() override {}
        void tryToInvalidateSnapshots() override {}
        void setRestart(bool value) override { restart = value; }
        void pause() override {}

        // SyncPalView, for the local jobs.
        int driveDbId() const override { return SettingsFixture::driveDbId; }
        SyncPath targetPath() const override { return {}; }
        std::shared_ptr<SyncDb> syncDb() const override { return _syncDb; }

        std::vector<Error> errors;
        std::map<SyncPath, SyncFileStatus> progress;
        std::vector<SyncPath> counted;
        std::vector<SyncPath> blacklisted;
        int remoteUpdates = 0;
        bool restart = false;

    private:
        SyncPath _localPath;
        std::shared_ptr<SyncDb> _syncDb;
};

// A real sync: the emulator's drive, a temporary sync folder, a real sync database and both update trees. Items known
// to the database exist on both sides with the same content.
class ExecutorTest : public DriveFixture {
    protected:
        void SetUp() override {
            _syncDb = std::make_shared<SyncDb>((_dbDir.path() / ".sync.db").string(), syncDbTestVersion, rootId());
            ASSERT_TRUE(_syncDb->init(syncDbTestVersion));
            const DbNode root = _syncDb->rootNode();
            _localTree = std::make_shared<UpdateTree>(ReplicaSide::Local, root);
            _remoteTree = std::make_shared<UpdateTree>(ReplicaSide::Remote, root);
            _localTree->init();
            _remoteTree->init();
            _host = std::make_shared<RecordingExecutorHost>(_syncDir.path(), _syncDb);
            _ops = std::make_shared<SyncOperationList>();
        }
        void TearDown() override {
            _localTree->clear();
            _remoteTree->clear();
        }

        std::shared_ptr<UpdateTree> tree(ReplicaSide side) const { return side == ReplicaSide::Local ? _localTree : _remoteTree; }

        struct Pair {
                NodePtr local;
                NodePtr remote;
        };

        NodePtr attach(ReplicaSide side, std::optional<DbNodeId> dbId, const SyncName &name, NodeType type, const NodeId &id,
                       NodePtr parent, int64_t size = 1) {
            if (!parent) parent = tree(side)->rootNode();
            auto node = std::make_shared<Node>(dbId, side, name, type, OperationType::None, id, 1000, 1000, size, parent);
            EXPECT_TRUE(parent->insertChildren(node));
            tree(side)->insertNode(node);
            return node;
        }

        // An item present on both sides and in the database.
        Pair known(const SyncName &name, NodeType type = NodeType::File, const Pair &parent = {}) {
            const bool dir = type == NodeType::Directory;
            const NodePtr localParent = parent.local ? parent.local : _localTree->rootNode();
            const NodePtr remoteParent = parent.remote ? parent.remote : _remoteTree->rootNode();
            const std::string remoteId = addItem(*remoteParent->id(), name, dir);
            const SyncPath path = _syncDir.path() / localParent->getPath() / name;
            if (dir) {
                std::filesystem::create_directory(path);
            } else {
                EXPECT_TRUE(writeFile(path, "x"));
            }
            NodeId localId;
            EXPECT_TRUE(IoHelper::getNodeId(path, localId));
            DbNodeId dbId = 0;
            bool constraintError = false;
            EXPECT_TRUE(_syncDb->insertNode(DbNode(*localParent->idb(), name, name, localId, remoteId, 1000, 1000, 1000, type,
                                                   dir ? 0 : 1, std::nullopt),
                                            dbId, constraintError));
            return {attach(ReplicaSide::Local, dbId, name, type, localId, localParent),
                    attach(ReplicaSide::Remote, dbId, name, type, remoteId, remoteParent)};
        }

        SyncOpPtr addOp(OperationType type, const NodePtr &affected, const NodePtr &corresponding, ReplicaSide target) {
            auto op = std::make_shared<SyncOperation>();
            op->setType(type);
            op->setAffectedNode(affected);
            op->setCorrespondingNode(corresponding);
            op->setTargetSide(target);
            EXPECT_TRUE(_ops->pushOp(op));
            return op;
        }

        ExitCode runExecutor() {
            ExecutorWorker worker(_host, "Executor", "EXEC", _localTree, _remoteTree, _syncDb, _ops, _host, _vfs,
                                  SyncJobManager::instance());
            worker.start();
            worker.waitForExit();
            return worker.exitCode();
        }

        // The database row of the item known on that side by that id.
        std::optional<DbNode> row(ReplicaSide side, const NodeId &id) {
            DbNode node;
            bool found = false;
            EXPECT_TRUE(_syncDb->node(side, id, node, found));
            return found ? std::optional(node) : std::nullopt;
        }

        Poco::JSON::Object::Ptr remoteAt(const std::string &path) const {
            try {
                return _emulator.adminObject("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) +
                                                            "/resolve?path=" + path);
            } catch (const std::exception &) {
                return nullptr;
            }
        }

        TempDir _dbDir;
        TempDir _syncDir;
        std::shared_ptr<SyncDb> _syncDb;
        std::shared_ptr<UpdateTree> _localTree;
        std::shared_ptr<UpdateTree> _remoteTree;
        std::shared_ptr<RecordingExecutorHost> _host;
        std::shared_ptr<SyncOperationList> _ops;
        std::shared_ptr<Vfs> _vfs = std::make_shared<VfsOff>();
};

TEST_F(ExecutorTest, RemoteCreationsArriveLocallyWithTheirRows) {
    const std::string dirId = addItem(rootId(), "docs", true);
    const std::string fileId = addItem(dirId, "a.txt", false, "remote content");
    const auto dir = attach(ReplicaSide::Remote, std::nullopt, "docs", NodeType::Directory, dirId, nullptr, 0);
    const auto file = attach(ReplicaSide::Remote, std::nullopt, "a.txt", NodeType::File, fileId, dir, 14);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Local);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "docs" / "a.txt"), "remote content");
    const auto fileRow = row(ReplicaSide::Remote, fileId);
    ASSERT_TRUE(fileRow);
    NodeId localId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "docs" / "a.txt", localId));
    EXPECT_EQ(fileRow->nodeIdLocal(), localId);
    EXPECT_EQ(fileRow->parentNodeId(), dir->idb());
    ASSERT_TRUE(_localTree->getNodeById(localId));
    EXPECT_EQ(_localTree->getNodeById(localId)->getPath(), SyncPath("docs/a.txt"));
    EXPECT_EQ(_host->progress[SyncPath("docs/a.txt")], SyncFileStatus::Success);
    EXPECT_EQ(_host->remoteUpdates, 1);
}

TEST_F(ExecutorTest, LocalCreationsReachTheDriveWithTheirRows) {
    std::filesystem::create_directory(_syncDir.path() / "up");
    ASSERT_TRUE(writeFile(_syncDir.path() / "up" / "b.txt", "local content"));
    NodeId dirId, fileId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "up", dirId));
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "up" / "b.txt", fileId));
    const auto dir = attach(ReplicaSide::Local, std::nullopt, "up", NodeType::Directory, dirId, nullptr, 0);
    const auto file = attach(ReplicaSide::Local, std::nullopt, "b.txt", NodeType::File, fileId, dir, 13);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, file, nullptr, ReplicaSide::Remote);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    const auto remote = remoteAt("/up/b.txt");
    ASSERT_TRUE(remote);
    const auto fileRow = row(ReplicaSide::Local, fileId);
    ASSERT_TRUE(fileRow);
    EXPECT_EQ(fileRow->nodeIdRemote(), remote->getValue<std::string>("id"));
    ASSERT_TRUE(_remoteTree->getNodeById(*fileRow->nodeIdRemote()));
    EXPECT_EQ(_remoteTree->getNodeById(*fileRow->nodeIdRemote())->getPath(), SyncPath("up/b.txt"));
}

TEST_F(ExecutorTest, EditsTravelBothWays) {
    const Pair up = known("up.txt");
    const Pair down = known("down.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "up.txt", "new local"));
    up.local->setSize(9);
    const std::string newRemote = "new remote";
    (void) _emulator.admin("PUT", "/admin/items/" + *down.remote->id() + "/content", "{\"content\":\"" + newRemote + "\"}");
    down.remote->setSize(static_cast<int64_t>(newRemote.size()));
    addOp(OperationType::Edit, up.local, up.remote, ReplicaSide::Remote);
    addOp(OperationType::Edit, down.remote, down.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "down.txt"), newRemote);
    EXPECT_EQ(remoteItem(*up.remote->id())->getValue<int64_t>("size"), 9);
    const auto downRow = row(ReplicaSide::Remote, *down.remote->id());
    ASSERT_TRUE(downRow);
    EXPECT_EQ(downRow->nodeIdLocal(), down.local->id()) << "the downloaded file's new id is recorded";
}

TEST_F(ExecutorTest, MovesAndDeletesOnEachSide) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair renamed = known("old.txt");
    const Pair moved = known("m.txt");
    const Pair gone = known("gone.txt");
    // Local rename old.txt -> new.txt, carried to the drive.
    std::filesystem::rename(_syncDir.path() / "old.txt", _syncDir.path() / "new.txt");
    renamed.local->setName("new.txt");
    addOp(OperationType::Move, renamed.local, renamed.remote, ReplicaSide::Remote);
    // Remote move m.txt -> dir/m.txt, carried to the folder.
    (void) _emulator.admin("POST", "/admin/items/" + *moved.remote->id() + "/move", "{\"parent_id\":" + *dir.remote->id() + ",\"name\":\"m.txt\"}");
    _remoteTree->rootNode()->deleteChildren(moved.remote);
    ASSERT_TRUE(moved.remote->setParentNode(dir.remote));
    ASSERT_TRUE(dir.remote->insertChildren(moved.remote));
    addOp(OperationType::Move, moved.remote, moved.local, ReplicaSide::Local);
    // Remote deletion of gone.txt, carried to the folder.
    (void) _emulator.admin("DELETE", "/admin/items/" + *gone.remote->id(), "{}");
    addOp(OperationType::Delete, gone.remote, gone.local, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(remoteItem(*renamed.remote->id())->getValue<std::string>("name"), "new.txt");
    EXPECT_EQ(row(ReplicaSide::Local, *renamed.local->id())->nameRemote(), "new.txt");
    EXPECT_TRUE(std::filesystem::exists(_syncDir.path() / "dir" / "m.txt"));
    EXPECT_EQ(moved.local->getPath(), SyncPath("dir/m.txt"));
    EXPECT_EQ(row(ReplicaSide::Remote, *moved.remote->id())->parentNodeId(), dir.local->idb());
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "gone.txt"));
    EXPECT_FALSE(row(ReplicaSide::Remote, *gone.remote->id()));
    EXPECT_FALSE(_localTree->exists(*gone.local->id()));
}

TEST_F(ExecutorTest, ARefusedRemoteMoveBringsTheLocalItemBack) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("keep.txt");
    std::filesystem::rename(_syncDir.path() / "keep.txt", _syncDir.path() / "dir" / "keep.txt");
    file.local->setMoveOriginInfos(Node::MoveOriginInfos("keep.txt", *_localTree->rootNode()->id()));
    _localTree->rootNode()->deleteChildren(file.local);
    ASSERT_TRUE(file.local->setParentNode(dir.local));
    ASSERT_TRUE(dir.local->insertChildren(file.local));
    file.local->insertChangeEvent(OperationType::Move);
    addOp(OperationType::Move, file.local, file.remote, ReplicaSide::Remote);
    failRoute("move", 403, "forbidden");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "keep.txt"), "x") << "the item is back where it was, never deleted";
    EXPECT_FALSE(std::filesystem::exists(_syncDir.path() / "dir" / "keep.txt"));
    EXPECT_TRUE(_host->restart);
    EXPECT_EQ(row(ReplicaSide::Local, *file.local->id())->parentNodeId(), _syncDb->rootNode().nodeId());
}

TEST_F(ExecutorTest, AnEditedFileWhoseRemoteWasDeletedIsRescued) {
    const Pair file = known("edited.txt");
    ASSERT_TRUE(writeFile(_syncDir.path() / "edited.txt", "precious"));
    // One already rescued file of that name: the next one takes the next name.
    std::filesystem::create_directory(_syncDir.path() / FileRescuer::rescueFolderName);
    ASSERT_TRUE(writeFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited.txt", "older"));
    auto op = addOp(OperationType::Move, file.local, file.remote, ReplicaSide::Local);
    op->setIsRescueOperation(true);
    op->setOriginPath("edited.txt");
    Conflict conflict(file.local, file.remote, ConflictType::EditDelete);
    op->setConflict(conflict);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited (1).txt"), "precious");
    EXPECT_EQ(readFile(_syncDir.path() / FileRescuer::rescueFolderName / "edited.txt"), "older");
    ASSERT_EQ(_host->errors.size(), 1u);
    EXPECT_EQ(_host->errors[0].cancelType(), CancelType::FileRescued);
}

TEST_F(ExecutorTest, ACreationWithAnIncompleteRowInsertsNothing) {
    const std::string dirId = addItem(rootId(), "undated", true);
    const auto dir = attach(ReplicaSide::Remote, std::nullopt, "undated", NodeType::Directory, dirId, nullptr, 0);
    dir->setLastmodified(std::nullopt);
    addOp(OperationType::Create, dir, nullptr, ReplicaSide::Local);

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_FALSE(row(ReplicaSide::Remote, dirId));
    EXPECT_FALSE(dir->idb());
    EXPECT_EQ(_localTree->rootNode()->children().size(), 0u);
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"undated"});
}

TEST(FileRescuerNames, NextNameKeepsTheExtension) {
    const FileRescuer rescuer(nullptr, "/sync");
    const SyncPath folder = SyncPath("/sync") / FileRescuer::rescueFolderName;
    const std::vector<std::pair<std::string, std::string>> cases = {{"report.txt", "report (1).txt"},
                                                                    {"archive.tar.gz", "archive.tar (1).gz"},
                                                                    {"notes", "notes (1)"},
                                                                    {".profile", ".profile (1)"}};
    for (const auto &[name, next] : cases) {
        EXPECT_EQ(rescuer.getDestinationPath(SyncPath("a") / name, 0), folder / name);
        EXPECT_EQ(rescuer.getDestinationPath(SyncPath("a") / name, 1), folder / next);
    }
}

TEST_F(ExecutorTest, AFailingUploadKeepsTheItemOutForAWhileAndTheOthersGoOn) {
    ASSERT_TRUE(writeFile(_syncDir.path() / "refused.txt", "data"));
    const std::string okId = addItem(rootId(), "fine.txt", false, "fine");
    NodeId localId;
    ASSERT_TRUE(IoHelper::getNodeId(_syncDir.path() / "refused.txt", localId));
    const auto refused = attach(ReplicaSide::Local, std::nullopt, "refused.txt", NodeType::File, localId, nullptr, 4);
    const auto fine = attach(ReplicaSide::Remote, std::nullopt, "fine.txt", NodeType::File, okId, nullptr, 4);
    addOp(OperationType::Create, refused, nullptr, ReplicaSide::Remote);
    addOp(OperationType::Create, fine, nullptr, ReplicaSide::Local);
    failRoute("upload", 403, "access_denied");

    ASSERT_EQ(runExecutor(), ExitCode::Ok);
    EXPECT_EQ(readFile(_syncDir.path() / "fine.txt"), "fine");
    EXPECT_EQ(readFile(_syncDir.path() / "refused.txt"), "data");
    EXPECT_FALSE(row(ReplicaSide::Local, localId)) << "no row for an item that did not arrive";
    EXPECT_EQ(_host->blacklisted, std::vector<SyncPath>{"refused.txt"});
    EXPECT_FALSE(_localTree->exists(localId)) << "the next pass sees the item afresh";
}

} // namespace
} // namespace ZYN::test
