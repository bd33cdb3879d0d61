/*
 * Tests the OperationProcessor helpers that detect pseudo conflicts, find a node's counterpart in
 * the other tree, decide whether an edit must be propagated and test ancestry. ProbeProcessor only
 * gives the abstract processor a body, so these helpers can be called on one built over the
 * fixture's trees and database. A fake host stands in for the real one; tests register remote
 * checksums in it, keyed by side and node id. For files, the pseudo-conflict answer depends on
 * whether such a checksum is present and whether it matches the local bytes.
 */
#include "reconciliationfixture.h"

#include "libsyncengine/reconciliation/operationprocessor.h"

namespace ZYN {
namespace {

using ProcessorHost = test::FakeReconciliationHost<OperationProcessorHost>;

// A concrete processor whose execute ends the job at once with Ok. It exists only so the helpers
// can be reached.
class ProbeProcessor : public OperationProcessor {
    public:
        using OperationProcessor::OperationProcessor;

    protected:
        void execute() override { setDone(ExitCode::Ok); }
};

class OperationProcessorTest : public test::ReconciliationFixture {
    protected:
        void SetUp() override {
            ReconciliationFixture::SetUp();
            // The fake host is built on the sync folder's path, where writeLocal places the local
            // file bytes.
            _host = std::make_shared<ProcessorHost>(_syncFolder.path());
            // The processor is rebuilt in every test over the same host and the fixture's trees
            // and sync database.
            _processor = std::make_unique<ProbeProcessor>(_host, "Probe", "PROB", _localTree, _remoteTree, _syncDb, true);
        }

        // The same file created on both sides with the same size and time.
        Pair twinFiles(const std::string &localContent) {
            // Both sides receive identical creation arguments, so metadata cannot tell the two
            // files apart; only their content can.
            const auto local = created(ReplicaSide::Local, "doc.txt", NodeType::File, nullptr, 3);
            const auto remote = created(ReplicaSide::Remote, "doc.txt", NodeType::File, nullptr, 3);
            writeLocal(local, localContent);
            return {local, remote};
        }

        std::shared_ptr<ProcessorHost> _host;
        std::unique_ptr<ProbeProcessor> _processor;
};

TEST_F(OperationProcessorTest, SameSizeAndTimeWithDifferentBytesIsNoPseudoConflict) {
    const Pair files = twinFiles("abc");
    // The remote checksum is for abd while the local file holds abc. Equal size and time are not
    // enough to make a pseudo conflict.
    _host->checksums[{ReplicaSide::Remote, *files.remote->id()}] = "xxh3:" + xxh3("abd");
    EXPECT_FALSE(_processor->isPseudoConflict(files.local, files.remote));
}

TEST_F(OperationProcessorTest, SameBytesMakeAPseudoConflict) {
    const Pair files = twinFiles("abc");
    _host->checksums[{ReplicaSide::Remote, *files.remote->id()}] = "xxh3:" + xxh3("abc");
    // With equal bytes the answer is true, and swapping the arguments gives the same answer.
    EXPECT_TRUE(_processor->isPseudoConflict(files.local, files.remote));
    EXPECT_TRUE(_processor->isPseudoConflict(files.remote, files.local));
}

TEST_F(OperationProcessorTest, UnknownRemoteContentIsNoPseudoConflictWhateverTheMetadata) {
    const Pair files = twinFiles("abc");
    // No remote checksum is registered, so the remote content is unknown and the answer is false.
    EXPECT_FALSE(_processor->isPseudoConflict(files.local, files.remote));
}

TEST_F(OperationProcessorTest, DirectoriesCreatedOnBothSidesAndMovesToTheSamePlaceArePseudoConflicts) {
    const auto localDir = created(ReplicaSide::Local, "d1", NodeType::Directory);
    const auto remoteDir = created(ReplicaSide::Remote, "other", NodeType::Directory);
    // A directory created on each side is a pseudo conflict even though the names differ, d1 and
    // other.
    EXPECT_TRUE(_processor->isPseudoConflict(localDir, remoteDir));

    const Pair target = known("target", NodeType::Directory);
    const Pair file = known("f.txt");
    move(file.local, target.local, "g.txt");
    move(file.remote, target.remote, "g.txt");
    // Both sides moved the file to the same place, target/g.txt.
    EXPECT_TRUE(_processor->isPseudoConflict(file.local, file.remote));

    const Pair file2 = known("f2.txt");
    move(file2.local, target.local, "h.txt");
    move(file2.remote, target.remote, "i.txt");
    // Both moves go into the same folder but under different names, h.txt and i.txt, so this is a
    // real conflict.
    EXPECT_FALSE(_processor->isPseudoConflict(file2.local, file2.remote));
}

TEST_F(OperationProcessorTest, CorrespondingNodeOfANewItemIsFoundThroughItsKnownAncestor) {
    const Pair dir = known("dir", NodeType::Directory);
    const auto localNewDir = created(ReplicaSide::Local, "new", NodeType::Directory, dir.local);
    const auto localFile = created(ReplicaSide::Local, "f.txt", NodeType::File, localNewDir);
    // new exists only locally, so the local f.txt has no counterpart yet.
    EXPECT_EQ(_processor->correspondingNodeInOtherTree(localFile), nullptr);

    const auto remoteNewDir = created(ReplicaSide::Remote, "new", NodeType::Directory, dir.remote);
    const auto remoteFile = created(ReplicaSide::Remote, "f.txt", NodeType::File, remoteNewDir);
    // Once remote new/f.txt exists under the same known dir, the counterpart is found from the
    // shared ancestor down. A known node maps straight to its own pair.
    EXPECT_EQ(_processor->correspondingNodeInOtherTree(localFile), remoteFile);
    EXPECT_EQ(_processor->correspondingNodeInOtherTree(dir.local), dir.remote);
}

// The local side renamed a known folder to g, and the remote side made a new folder g: each side has a d in its own
// g. The two g are different items, so the two d are no counterparts of each other.
TEST_F(OperationProcessorTest, ANewItemHasNoCounterpartInAKnownFolderOfTheSameName) {
    const Pair dir = known("k", NodeType::Directory);
    move(dir.local, _localTree->rootNode(), "g");
    const auto localFile = created(ReplicaSide::Local, "d", NodeType::File, dir.local);
    const auto remoteNewDir = created(ReplicaSide::Remote, "g", NodeType::Directory);
    const auto remoteFile = created(ReplicaSide::Remote, "d", NodeType::File, remoteNewDir);
    // The local g is the known k after its rename, while the remote g is a new item. Same names
    // under different items give no counterpart, whichever side the lookup starts from.
    EXPECT_EQ(_processor->correspondingNodeInOtherTree(remoteFile), nullptr);
    EXPECT_EQ(_processor->correspondingNodeInOtherTree(localFile), nullptr);
}

TEST_F(OperationProcessorTest, OnlyACreationTimeChangeIsNotPropagated) {
    // The trailing argument sets a value on the pair; the local node then has its last-modified
    // time cleared and only a creation time set.
    const Pair file = known("f.txt", NodeType::File, {}, 10);
    // The database row has no times; the node carries its own.
    file.local->setLastmodified(std::nullopt);
    file.local->setCreatedAt(5);
    bool propagate = true;
    // The call succeeds, and a change limited to the creation time is judged not worth
    // propagating.
    ASSERT_TRUE(_processor->editChangeShouldBePropagated(file.local, propagate));
    EXPECT_FALSE(propagate);

    file.local->setLastmodified(7);
    // Once a last-modified time is present again, the edit must be propagated.
    ASSERT_TRUE(_processor->editChangeShouldBePropagated(file.local, propagate));
    EXPECT_TRUE(propagate);

    // The untouched remote node also reports an edit to propagate.
    ASSERT_TRUE(_processor->editChangeShouldBePropagated(file.remote, propagate));
    EXPECT_TRUE(propagate);
}

TEST_F(OperationProcessorTest, IsUnderCountsTheNodeItselfButNeverTheRoot) {
    const Pair dir = known("dir", NodeType::Directory);
    const Pair file = known("f.txt", NodeType::File, dir);
    // isUnder counts a node as under itself. It is false whenever the root is the would-be
    // ancestor, even when the root is tested against itself.
    EXPECT_TRUE(OperationProcessor::isUnder(file.local, dir.local));
    EXPECT_TRUE(OperationProcessor::isUnder(file.local, file.local));
    EXPECT_FALSE(OperationProcessor::isUnder(dir.local, file.local));
    EXPECT_FALSE(OperationProcessor::isUnder(file.local, _localTree->rootNode()));
    EXPECT_FALSE(OperationProcessor::isUnder(_localTree->rootNode(), _localTree->rootNode()));
}

} // namespace
} // namespace ZYN
