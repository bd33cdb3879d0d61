// Conflict records read back from the settings database are not trusted: a record that could make the corrector
// delete or replace anything but a conflict copy inside the sync folder is refused and kept.
#include "syncpalfixture.h"

#include "libsyncengine/syncpal/conflictingfilescorrector.h"
#include "support/files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

namespace fs = std::filesystem;

// Every item below `dir`, links not followed: its kind and its content or link target.
std::map<std::string, std::string> listTree(const fs::path &dir) {
    std::map<std::string, std::string> items;
    // The iterator does not enter linked folders, so a link is listed with its target, and
    // anything reached through it is compared at its real place.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(dir);
        if (it->is_symlink()) {
            items[relative.string()] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            items[relative.string()] = "folder";
        } else {
            // Content is kept so that a file replaced under the same name still shows as a change.
            items[relative.string()] = "file " + readFile(it->path());
        }
    }
    return items;
}

class ConflictRecordCheckTest : public SyncPalWithErrorsTest {
    protected:
        // A second sync row, so a record from another sync can be tried against this SyncPal.
        static constexpr int otherSyncDbId = 2;

        void SetUp() override {
            SyncPalWithErrorsTest::SetUp();
            // A fatal failure in the base SetUp leaves no SyncPal to set up further.
            if (HasFatalFailure()) return;
            fs::create_directory(_syncDir.path() / "other");
            ASSERT_TRUE(_parmsDb->insertSync(Sync(otherSyncDbId, 1, _syncDir.path() / "other", "", "/other", "r2", false, true,
                                                  VirtualFileMode::Off, false, SyncPath(), false, "", "", 0)));
            // Keeps the error count of the last run; each case resets it before calling.
            _syncPal->_fixConflictingFilesCompletedCallback = [this](int, uint64_t nbErrors) { _reported = nbErrors; };
        }

        // The parent of the sync folder, so listing it covers the sync folder, the other sync and
        // everything beside them.
        SyncPath outsideDir() const { return _syncDir.path(); }

        // The sync folder with a conflict (b.txt and its copy), a folder, and links that lead out of it; files beside
        // the sync folder and in a folder elsewhere.
        void makeLayout() {
            // Everything is removed, sync folder included, so each case starts from the same tree.
            for (const auto &entry : fs::directory_iterator(outsideDir())) fs::remove_all(entry.path());
            fs::create_directories(localPath() / "folder");
            fs::create_directories(outsideDir() / "elsewhere");
            fs::create_directories(outsideDir() / "other");
            ASSERT_TRUE(writeFile(localPath() / "b.txt", "remote version"));
            ASSERT_TRUE(writeFile(localPath() / "b_conflict.txt", "local version"));
            ASSERT_TRUE(writeFile(localPath() / "folder" / "inside.txt", "inside"));
            ASSERT_TRUE(writeFile(outsideDir() / "outside.txt", "outside"));
            ASSERT_TRUE(writeFile(outsideDir() / "elsewhere" / "outside.txt", "elsewhere"));
            ASSERT_TRUE(writeFile(outsideDir() / "other" / "b_conflict.txt", "other sync"));
            // Both links lie inside the sync folder and lead out: one to a folder, one to a file.
            fs::create_directory_symlink(outsideDir() / "elsewhere", localPath() / "link");
            fs::create_symlink(outsideDir() / "outside.txt", localPath() / "escape.txt");
        }

        Error store(const Error &error) {
            // insertError fills in the stored record's dbId, which the returned copy carries.
            Error stored = error;
            EXPECT_TRUE(_parmsDb->insertError(stored));
            return stored;
        }
        bool recordExists(int64_t dbId) {
            std::vector<Error> errors;
            // At most 1000 records are read back, more than these tests store.
            EXPECT_TRUE(_parmsDb->selectAllErrors(1000, errors));
            return std::any_of(errors.begin(), errors.end(), [dbId](const Error &e) { return e.dbId() == dbId; });
        }

        std::optional<uint64_t> _reported;
};

Error nodeRecord(int syncId, ConflictType type, const SyncPath &path, const SyncPath &destination) {
    // A node-level record with a remote id, a path and a destination; only the sync, conflict
    // type, path and destination vary.
    return Error(syncId, NodeId(), "remote-id", NodeType::File, path, type, InconsistencyType::None, CancelType::None,
                 destination, ExitCode::Unknown, ExitCause::Unknown);
}

TEST_F(ConflictRecordCheckTest, RecordsThatCouldTouchAnythingButACopyInTheSyncFolderAreRefusedAndKept) {
    struct Case {
            const char *name;
            Error record;
            bool keepLocalOnly = false; // the record's own path is used only to put the local version back
    };
    const SyncPath absoluteOutside = outsideDir() / "outside.txt";
    const auto editEdit = [](const SyncPath &path, const SyncPath &destination) {
        return nodeRecord(syncDbId, ConflictType::EditEdit, path, destination);
    };
    // Each case misses one condition: a path or destination inside the sync folder naming a file,
    // an EditEdit conflict, this sync, or the node level; "climbs out and back" reaches the real
    // copy yet is still refused.
    const Case cases[] = {
            {"empty destination", editEdit("b.txt", "")},
            {"destination climbs out", editEdit("b.txt", "../outside.txt")},
            {"destination climbs out and back", editEdit("b.txt", "folder/../../sync/b_conflict.txt")},
            {"absolute destination", editEdit("b.txt", absoluteOutside)},
            {"destination is the sync folder", editEdit("b.txt", ".")},
            {"destination is a folder", editEdit("b.txt", "folder")},
            {"destination names a folder", editEdit("b.txt", "b_conflict.txt/")},
            {"destination through a link out", editEdit("b.txt", "link/outside.txt")},
            {"destination is a link out", editEdit("b.txt", "escape.txt")},
            {"path climbs out", editEdit("../outside.txt", "b_conflict.txt")},
            {"absolute path", editEdit(absoluteOutside, "b_conflict.txt")},
            {"path through a link out", editEdit("link/outside.txt", "b_conflict.txt"), true},
            {"empty path", editEdit("", "b_conflict.txt")},
            {"another conflict type", nodeRecord(syncDbId, ConflictType::MoveCreate, "b.txt", "b_conflict.txt")},
            {"no conflict", nodeRecord(syncDbId, ConflictType::None, "b.txt", "b_conflict.txt")},
            {"another sync's record", nodeRecord(otherSyncDbId, ConflictType::EditEdit, "b.txt", "b_conflict.txt")},
            {"not a node-level record",
             Error(0, 0, ErrorLevel::SyncPal, "", syncDbId, "worker", ExitCode::Unknown, ExitCause::Unknown, NodeId(),
                   "remote-id", NodeType::File, "b.txt", ConflictType::EditEdit, InconsistencyType::None, CancelType::None,
                   "b_conflict.txt")},
    };
    for (const auto &c : cases) {
        for (const auto strategy : {ConflictResolutionStrategy::KeepLocal, ConflictResolutionStrategy::KeepRemote}) {
            if (c.keepLocalOnly && strategy == ConflictResolutionStrategy::KeepRemote) continue;
            const std::string label =
                    std::string(c.name) + (strategy == ConflictResolutionStrategy::KeepLocal ? ", keep local" : ", keep remote");
            makeLayout();
            if (HasFatalFailure()) return;
            // The whole tree around the sync folder, taken before the call, must come out
            // unchanged.
            const auto before = listTree(outsideDir());
            const Error record = store(c.record);
            _reported.reset();

            std::vector<int> removed;
            const bool keepLocal = strategy == ConflictResolutionStrategy::KeepLocal;
            // Keep local passes the record in the first list, keep remote in the second; the other
            // list is empty.
            EXPECT_EQ(_syncPal->fixConflictingFiles(keepLocal ? std::vector{record} : std::vector<Error>{},
                                                    keepLocal ? std::vector<Error>{} : std::vector{record}, removed),
                      ExitCode::Ok)
                    << label;

            // The sync folder must survive, nothing anywhere may change, no record is reported
            // removed, the record stays stored, and the refusal counts as one error.
            EXPECT_TRUE(fs::is_directory(localPath())) << label;
            EXPECT_EQ(listTree(outsideDir()), before) << label;
            EXPECT_TRUE(removed.empty()) << label;
            EXPECT_TRUE(recordExists(record.dbId())) << label;
            EXPECT_EQ(_reported, std::optional<uint64_t>(1)) << label;
        }
    }
}

// Refused records do not hold up the good ones, and a link that stays inside the sync folder is followed.
TEST_F(ConflictRecordCheckTest, GoodRecordsBesideRefusedOnesAreResolved) {
    makeLayout();
    fs::create_directories(localPath() / "real");
    // A link that stays inside the sync folder, so following it is allowed.
    fs::create_directory_symlink(localPath() / "real", localPath() / "alias");
    ASSERT_TRUE(writeFile(localPath() / "real" / "c.txt", "remote c"));
    ASSERT_TRUE(writeFile(localPath() / "real" / "c_conflict.txt", "local c"));
    // Two refused records, one per list, next to two good ones; the remote good one is a
    // CreateCreate conflict.
    const Error badRemote = store(nodeRecord(syncDbId, ConflictType::EditEdit, "b.txt", "../outside.txt"));
    const Error goodRemote = store(nodeRecord(syncDbId, ConflictType::CreateCreate, "b.txt", "b_conflict.txt"));
    const Error badLocal = store(nodeRecord(syncDbId, ConflictType::EditEdit, "b.txt", ""));
    const Error goodLocal = store(nodeRecord(syncDbId, ConflictType::EditEdit, "alias/c.txt", "alias/c_conflict.txt"));

    std::vector<int> removed;
    // Local list: badLocal, goodLocal; remote list: badRemote, goodRemote.
    ASSERT_EQ(_syncPal->fixConflictingFiles({badLocal, goodLocal}, {badRemote, goodRemote}, removed), ExitCode::Ok);

    // Keeping local put the copy's content back on c.txt through the link and removed the copy.
    EXPECT_EQ(readFile(localPath() / "real" / "c.txt"), "local c");
    EXPECT_FALSE(fs::exists(localPath() / "real" / "c_conflict.txt"));
    // Keeping remote left b.txt as it was and deleted its copy.
    EXPECT_EQ(readFile(localPath() / "b.txt"), "remote version");
    EXPECT_FALSE(fs::exists(localPath() / "b_conflict.txt"));
    EXPECT_EQ(readFile(outsideDir() / "outside.txt"), "outside");
    // Only the good records are removed, local list before remote; the refused two stay and count
    // as 2 errors.
    EXPECT_EQ(removed, (std::vector<int>{static_cast<int>(goodLocal.dbId()), static_cast<int>(goodRemote.dbId())}));
    EXPECT_TRUE(recordExists(badLocal.dbId()));
    EXPECT_TRUE(recordExists(badRemote.dbId()));
    EXPECT_EQ(_reported, std::optional<uint64_t>(2));
}

} // namespace
} // namespace ZYN::test
