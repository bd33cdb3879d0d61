// The side jobs of a sync: conflict fixing, exclusion changes, and how the SyncPal stops and restarts around them.
#include "syncpalfixture.h"

#include "libparms/db/exclusiontemplate.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/syncpal/conflictingfilescorrector.h"
#include "libsyncengine/syncpal/excludelistpropagator.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <chrono>
#include <functional>
#include <thread>

namespace ZYN::test {
namespace {

// Reads the file system id of an existing path. A failed lookup fails the current test through
// EXPECT_TRUE, names the path in the message, and still returns whatever id holds afterwards, so
// the caller goes on.
NodeId nodeIdOf(const SyncPath &path) {
    NodeId id;
    EXPECT_TRUE(IoHelper::getNodeId(path, id)) << path;
    return id;
}

// Adds two helpers over the parms database to the SyncPal fixture. One stores a conflict record
// that points at a set-aside copy. The other tells whether a record of a given dbId is still
// stored after fixConflictingFiles ran.
class ConflictingFilesCorrectorTest : public SyncPalWithErrorsTest {
    protected:
        // A conflict record as the engine stores it: the local version set aside at `copy`.
        Error storeConflict(const SyncPath &path, const SyncPath &copy, const NodeId &copyNodeId) {
            // Every record here is an EditEdit conflict for a file with the same remote id
            // "remote-id". The copy's path and node id are what the corrector compares with the
            // disk before acting.
            Error error(syncDbId, copyNodeId, "remote-id", NodeType::File, path, ConflictType::EditEdit, InconsistencyType::None,
                        CancelType::None, copy, ExitCode::Unknown, ExitCause::Unknown);
            EXPECT_TRUE(_parmsDb->insertError(error));
            return error;
        }
        bool recordExists(int64_t dbId) {
            std::vector<Error> conflicts;
            // Querying with ConflictType::None must return the EditEdit records stored above,
            // since recordExists(keepLocal.dbId()) is expected to be true in the refusal test.
            EXPECT_TRUE(_parmsDb->selectConflicts(syncDbId, ConflictType::None, conflicts));
            return std::any_of(conflicts.begin(), conflicts.end(), [dbId](const Error &e) { return e.dbId() == dbId; });
        }
};

// The copy was moved by the user to another folder: the local version goes back to the record's own path, not to a
// same-named file beside the copy.
TEST_F(ConflictingFilesCorrectorTest, KeepLocalPutsTheCopyBackAtTheRecordsPath) {
    std::filesystem::create_directories(localPath() / "a");
    std::filesystem::create_directories(localPath() / "c");
    ASSERT_TRUE(writeFile(localPath() / "a" / "b.txt", "remote version"));
    ASSERT_TRUE(writeFile(localPath() / "c" / "b_conflict.txt", "local version"));
    // c/b.txt has the record file's name and sits beside the copy. Writing the local version there
    // instead of at a/b.txt would change its content and fail the check below.
    ASSERT_TRUE(writeFile(localPath() / "c" / "b.txt", "unrelated"));
    const Error error = storeConflict("a/b.txt", "c/b_conflict.txt", nodeIdOf(localPath() / "c" / "b_conflict.txt"));
    // Two seconds before now, so a modification time kept in whole seconds still compares as not
    // older.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    // The copy is dated two days back. If the local version kept the copy's own time, the
    // freshness check on a/b.txt would fail.
    std::filesystem::last_write_time(localPath() / "c" / "b_conflict.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));

    std::vector<int> removed;
    // The first list holds records whose local version is kept, the second those whose remote
    // version is kept. removed receives the dbId of each record that was deleted.
    ASSERT_EQ(_syncPal->fixConflictingFiles({error}, {}, removed), ExitCode::Ok);

    EXPECT_EQ(readFile(localPath() / "a" / "b.txt"), "local version");
    EXPECT_FALSE(std::filesystem::exists(localPath() / "c" / "b_conflict.txt"));
    EXPECT_EQ(readFile(localPath() / "c" / "b.txt"), "unrelated");
    FileStat fileStat;
    IoError ioError = IoError::Success;
    ASSERT_TRUE(IoHelper::getFileStat(localPath() / "a" / "b.txt", &fileStat, ioError));
    EXPECT_GE(fileStat.modtime, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count())
            << "dated now, so that the next pass uploads it";
    EXPECT_EQ(removed, std::vector<int>{static_cast<int>(error.dbId())});
    EXPECT_FALSE(recordExists(error.dbId()));
}

TEST_F(ConflictingFilesCorrectorTest, ACopyThatIsNoLongerTheRecordedItemIsRefused) {
    ASSERT_TRUE(writeFile(localPath() / "b.txt", "remote version"));
    ASSERT_TRUE(writeFile(localPath() / "b_conflict.txt", "something else now"));
    // Both records name a node id that no file has, so b_conflict.txt is no longer the copy they
    // recorded. Neither keeping the local version nor keeping the remote one may touch it.
    const Error keepLocal = storeConflict("b.txt", "b_conflict.txt", "no-such-node");
    const Error keepRemote = storeConflict("b.txt", "b_conflict.txt", "no-such-node");
    std::optional<uint64_t> reported;
    // Only the second argument, the error count of the run, is kept.
    _syncPal->_fixConflictingFilesCompletedCallback = [&reported](int, uint64_t nbErrors) { reported = nbErrors; };

    std::vector<int> removed;
    ASSERT_EQ(_syncPal->fixConflictingFiles({keepLocal}, {keepRemote}, removed), ExitCode::Ok);

    EXPECT_EQ(readFile(localPath() / "b.txt"), "remote version");
    EXPECT_EQ(readFile(localPath() / "b_conflict.txt"), "something else now");
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(recordExists(keepLocal.dbId()));
    // Two, one refusal for each of the two records, while the call itself still returns Ok.
    EXPECT_EQ(reported, std::optional<uint64_t>(2));
}

TEST_F(ConflictingFilesCorrectorTest, KeepRemoteRemovesOnlyTheCopyAndAMissingCopyOnlyTheRecord) {
    ASSERT_TRUE(writeFile(localPath() / "b.txt", "remote version"));
    ASSERT_TRUE(writeFile(localPath() / "b_conflict.txt", "local version"));
    const Error present = storeConflict("b.txt", "b_conflict.txt", nodeIdOf(localPath() / "b_conflict.txt"));
    // This record's copy was never written and its node id is empty. Nothing is left on disk to
    // remove, and only the record goes.
    const Error gone = storeConflict("x.txt", "x_conflict.txt", "");

    std::vector<int> removed;
    ASSERT_EQ(_syncPal->fixConflictingFiles({gone}, {present}, removed), ExitCode::Ok);

    EXPECT_EQ(readFile(localPath() / "b.txt"), "remote version");
    EXPECT_FALSE(std::filesystem::exists(localPath() / "b_conflict.txt"));
    // The record passed in the keep-local list is listed before the one passed in the keep-remote
    // list.
    EXPECT_EQ(removed, (std::vector<int>{static_cast<int>(gone.dbId()), static_cast<int>(present.dbId())}));
}

class ExcludeListPropagatorTest : public SyncPalWithErrorsTest {
    protected:
        void SetUp() override {
            SyncPalWithErrorsTest::SetUp();
            // The template cache is process-wide. Resetting it before and after each test keeps
            // templates set here from reaching other tests.
            ExclusionTemplateCache::reset();
        }
        void TearDown() override {
            ExclusionTemplateCache::reset();
            SyncPalWithErrorsTest::TearDown();
        }
};

// A folder named like a file is reported as the folder it is.
TEST_F(ExcludeListPropagatorTest, ExcludedItemsLoseTheirRowsAndWarningsAreReportedWithTheirOwnType) {
    std::filesystem::create_directory(localPath() / "photos.tmp");
    ASSERT_TRUE(writeFile(localPath() / "photos.tmp" / "inside.jpg"));
    // notes.bak has a row, never synced.bak has none, and kept.txt matches no template. photos.tmp
    // is a directory with a file inside it.
    ASSERT_TRUE(writeFile(localPath() / "notes.bak"));
    ASSERT_TRUE(writeFile(localPath() / "never synced.bak"));
    ASSERT_TRUE(writeFile(localPath() / "kept.txt"));
    const DbNodeId folderRow = insertRow("photos.tmp", "r-photos");
    // The inside file's row is a child of the folder's row and matches no template itself, so its
    // removal below comes from the folder being excluded.
    insertRow("photos.tmp/inside.jpg", "r-inside", folderRow);
    insertRow("notes.bak", "r-notes");
    insertRow("kept.txt", "r-kept");
    const auto cache = ExclusionTemplateCache::instance();
    ASSERT_TRUE(cache);
    // Of the two templates, only the one built with true as its second argument leads to a
    // reported error below. The *.bak matches lose their rows without one.
    ASSERT_EQ(cache->update(false, {ExclusionTemplate("*.tmp", true, false), ExclusionTemplate("*.bak", false, false)}),
              ExitCode::Ok);

    const auto job = std::make_shared<ExcludeListPropagator>(_syncPal);
    ASSERT_EQ(job->runSynchronously().code(), ExitCode::Ok);

    EXPECT_FALSE(hasRow("photos.tmp"));
    EXPECT_FALSE(hasRow("photos.tmp/inside.jpg"));
    EXPECT_FALSE(hasRow("notes.bak"));
    EXPECT_TRUE(hasRow("kept.txt"));
    for (const char *name : {"photos.tmp/inside.jpg", "notes.bak", "never synced.bak", "kept.txt"})
        EXPECT_TRUE(std::filesystem::exists(localPath() / name)) << "files are never touched: " << name;
    const auto reported = errors();
    // One error only: the excluded folder, not the file inside it, nor either .bak file.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front().path(), SyncPath("photos.tmp"));
    EXPECT_EQ(reported.front().cancelType(), CancelType::ExcludedByTemplate);
    EXPECT_EQ(reported.front().nodeType(), NodeType::Directory);
}

// A job that fails still brings back the sync it stopped.
TEST_F(SyncPalWithErrorsTest, ASideJobRestartsTheSyncItStoppedEvenWhenItFails) {
    _syncPal->start();
    ASSERT_TRUE(_syncPal->isRunning());
    // The root row names the sync folder itself: blacklisting it must fail, and remove nothing.
    ASSERT_TRUE(writeFile(localPath() / "file.txt"));
    // The root row's remote id. value_or("") turns a missing one into the empty string that the
    // next assertion refuses.
    const NodeId rootRemoteId = _syncPal->syncDb()->rootNode().nodeIdRemote().value_or("");
    ASSERT_FALSE(rootRemoteId.empty());
    ASSERT_EQ(_syncPal->setSyncIdSet(SyncNodeType::BlackList, NodeSet{rootRemoteId}), ExitCode::Ok);

    // Asks for the side job that applies the new blacklist. With the root listed it fails, and the
    // waits below check that the failure becomes an error and that the sync runs again.
    ASSERT_EQ(_syncPal->syncListUpdated(true), ExitCode::Ok);
    ASSERT_TRUE(waitFor([this] { return !errors().empty(); })) << "the failure is reported";
    ASSERT_TRUE(waitFor([this] { return _syncPal->isRunning(); })) << "the sync was not started again";
    EXPECT_TRUE(std::filesystem::exists(localPath() / "file.txt"));
    // The failure is recorded at the SyncPal level, not against a single file.
    EXPECT_EQ(errors().front().level(), ErrorLevel::SyncPal);
}

} // namespace
} // namespace ZYN::test
