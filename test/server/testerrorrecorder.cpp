/*
 * Tests ErrorRecorder on the fixture's database, checking both the stored error rows and the
 * notifications a recording channel receives. nodeError builds a file-level error for sync 1 whose
 * ids derive from its path, and withTime stamps a copy. The fixture's stored and storedPaths read
 * the rows back by level and sync. Most tests share one recorder and channel, but the merge test
 * makes a fresh pair per case.
 */
#include "settingsdb.h"

#include "server/clientchannel.h"
#include "server/errorrecorder.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/user.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

namespace ZYN::test {
namespace {

// What the client was told, in order.
class RecordingChannel : public ClientChannel {
    public:
        // Each notification becomes one text entry, such as 'added 5' or 'cleared 1'; the other
        // overrides ignore their calls.
        void errorAdded(const Error &error) override { note("added " + std::to_string(error.dbId())); }
        void errorRemoved(int64_t errorDbId) override { note("removed " + std::to_string(errorDbId)); }
        void errorsCleared(int syncDbId) override { note("cleared " + std::to_string(syncDbId)); }
        void userUpdated(const User &user) override { note("user " + std::to_string(user.dbId())); }
        void syncCompletedItem(int, const SyncFileItem &) override {}
        void conflictsFixed(int, uint64_t) override {}
        void showSettings() override {}
        void showSynthesis() override {}
        void authorizationCodeReceived(const std::string &, const std::string &) override {}

        // Returns a copy taken under the lock, because recorders on other threads may still call
        // note while a test reads.
        std::vector<std::string> calls() {
            const std::scoped_lock lock(_mutex);
            return _calls;
        }

    private:
        void note(const std::string &call) {
            const std::scoped_lock lock(_mutex);
            _calls.push_back(call);
        }
        std::mutex _mutex;
        std::vector<std::string> _calls;
};

// The path also forms the local and remote ids, so two calls with the same path give errors that
// differ only in code, cause and inconsistency.
Error nodeError(const SyncPath &path, ExitCode code, ExitCause cause, InconsistencyType inconsistency = InconsistencyType::None) {
    return Error(1, "l-" + path.string(), "r-" + path.string(), NodeType::File, path, ConflictType::None, inconsistency,
                 CancelType::None, SyncPath(), code, cause);
}

Error withTime(Error error, int64_t time) {
    error.setTime(time);
    return error;
}

class ErrorRecorderTest : public SettingsDbTest {
    protected:
        std::vector<Error> stored(ErrorLevel level, int sync) {
            std::vector<Error> errors;
            // The int maximum as the limit returns every row of that level and sync.
            EXPECT_TRUE(_db->selectAllErrors(level, sync, std::numeric_limits<int>::max(), errors));
            return errors;
        }
        std::vector<SyncPath> storedPaths() {
            std::vector<SyncPath> paths;
            for (const auto &error : stored(ErrorLevel::Node, syncDbId)) paths.push_back(error.path());
            // Sorted, so the comparisons do not depend on the order in which the database returns
            // rows.
            std::sort(paths.begin(), paths.end());
            return paths;
        }

        RecordingChannel _channel;
};

TEST_F(ErrorRecorderTest, AnErrorEqualToStoredOnesRefreshesTheOldestInsteadOfAddingARow) {
    struct Case {
            const char *name;
            Error stored;
            Error added;
            bool same;
    };
    const std::vector<Case> cases{
            {"server, same place and result", Error("APP:1", ExitCode::SystemError, ExitCause::Unknown),
             Error("APP:1", ExitCode::SystemError, ExitCause::Unknown), true},
            {"server, other result", Error("APP:1", ExitCode::SystemError, ExitCause::Unknown),
             Error("APP:1", ExitCode::DbError, ExitCause::Unknown), false},
            {"sync, same worker and result", Error(syncDbId, "Executor", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace),
             Error(syncDbId, "Executor", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace), true},
            {"sync, other worker", Error(syncDbId, "Executor", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace),
             Error(syncDbId, "Sync", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace), false},
            // An item's error is the item's, whatever result reported it.
            {"item, other result", nodeError("a.txt", ExitCode::SystemError, ExitCause::Unknown),
             nodeError("a.txt", ExitCode::BackError, ExitCause::ApiErr), true},
            {"item, other item", nodeError("a.txt", ExitCode::SystemError, ExitCause::Unknown),
             nodeError("b.txt", ExitCode::SystemError, ExitCause::Unknown), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no errors at its level, so rows from the previous case are not
        // counted.
        ASSERT_TRUE(_db->deleteErrors(c.stored.level()));
        Error older = withTime(c.stored, 100);
        Error newer = withTime(c.stored, 200);
        // Two equal stored rows at times 100 and 200, with the newer one inserted first, so
        // picking the first-inserted row would pick the wrong one.
        ASSERT_TRUE(_db->insertError(newer));
        ASSERT_TRUE(_db->insertError(older));
        RecordingChannel channel;
        ErrorRecorder recorder(_db, channel, Log::mainLogger());

        recorder.addError(withTime(c.added, 300));

        const auto rows = stored(c.stored.level(), c.stored.syncDbId());
        // If the errors are equal, the two rows stay and one is updated; if not, a third row is
        // added.
        ASSERT_EQ(rows.size(), c.same ? 2u : 3u);
        if (!c.same) continue;
        // Only the oldest takes the new time; the client sees it leave and come back.
        for (const auto &row : rows) EXPECT_EQ(row.time(), row.dbId() == older.dbId() ? 300 : 200);
        // The client is told of a removal and then an addition, both carrying the older row's id.
        const std::string id = std::to_string(older.dbId());
        EXPECT_EQ(channel.calls(), (std::vector<std::string>{"removed " + id, "added " + id}));
    }
}

TEST_F(ErrorRecorderTest, AnUnreadableFolderRemovesOnlyTheErrorsOfItemsBelowIt) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    // Five file errors on distinct paths, so none merge; 'dirx/c.txt' only shares a text prefix
    // with 'dir' and is not inside it.
    for (const char *path : {"dir/a.txt", "dir/sub/b.txt", "dirx/c.txt", "dir", "other.txt"})
        recorder.addError(nodeError(path, ExitCode::SystemError, ExitCause::NotEnoughDiskSpace, InconsistencyType::Case));

    // An access error on 'dir' removes the errors of 'dir/a.txt' and 'dir/sub/b.txt' but keeps the
    // earlier 'dir' error, so 'dir' appears twice.
    recorder.addError(nodeError("dir", ExitCode::SystemError, ExitCause::FileAccessError));

    // The folder's own errors, the new one among them, stay: the user must see why the folder is not synced.
    EXPECT_EQ(storedPaths(), (std::vector<SyncPath>{"dir", "dir", "dirx/c.txt", "other.txt"}));
    // The removal reaches the client as a clear of sync 1, the last call made.
    EXPECT_EQ(_channel.calls().back(), "cleared 1");
}

TEST_F(ErrorRecorderTest, AnUnreadableItemAtServerOrSyncLevelRemovesNothing) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    // Four access errors, each at a different place or worker, so none merge and none has a path
    // to clear below; all four rows stay.
    recorder.addError(Error("APP:1", ExitCode::SystemError, ExitCause::FileAccessError));
    recorder.addError(Error("APP:2", ExitCode::SystemError, ExitCause::FileAccessError));
    recorder.addError(Error(syncDbId, "Executor", ExitCode::SystemError, ExitCause::FileAccessError));
    recorder.addError(Error(syncDbId, "Sync", ExitCode::SystemError, ExitCause::FileAccessError));

    EXPECT_EQ(stored(ErrorLevel::Server, 0).size(), 2u);
    EXPECT_EQ(stored(ErrorLevel::SyncPal, syncDbId).size(), 2u);
}

TEST_F(ErrorRecorderTest, ARowDeletedBehindItsBackIsWrittenAgain) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    const Error error(syncDbId, "Executor", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);
    recorder.addError(error);
    const auto rows = stored(ErrorLevel::SyncPal, syncDbId);
    ASSERT_EQ(rows.size(), 1u);
    bool found = false;
    // The row disappears without the recorder's knowledge, so adding the same error again must
    // write a new row rather than refresh the missing one.
    ASSERT_TRUE(_db->deleteError(rows.front().dbId(), found));

    recorder.addError(error);

    EXPECT_EQ(stored(ErrorLevel::SyncPal, syncDbId).size(), 1u);
}

TEST_F(ErrorRecorderTest, EqualErrorsFromManyThreadsAtOnceMakeOneRow) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    std::vector<std::thread> threads;
    // Eight threads adding the same error twenty times each: 160 adds racing on one stored row
    // must still leave a single row.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&recorder] {
            for (int j = 0; j < 20; ++j)
                recorder.addError(nodeError("same.txt", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace, InconsistencyType::Case));
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(stored(ErrorLevel::Node, syncDbId).size(), 1u);
}

TEST_F(ErrorRecorderTest, ARefusedTokenSignsTheUserOutAndTellsTheClient) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    // An InvalidToken result at sync level empties the user's keychain key and sends the updated
    // user as the last notification.
    recorder.addError(Error(syncDbId, "Sync", ExitCode::InvalidToken, ExitCause::Unknown));

    User user;
    bool found = false;
    ASSERT_TRUE(_db->selectUser(userDbId, user, found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(user.keychainKey().empty());
    EXPECT_EQ(_channel.calls().back(), "user " + std::to_string(userDbId));
}

TEST_F(ErrorRecorderTest, ClearingTheServerErrorsEmptiesThemAndTheIndex) {
    ErrorRecorder recorder(_db, _channel, Log::mainLogger());
    const Error error("APP:1", ExitCode::SystemError, ExitCause::Unknown);
    recorder.addError(error);
    ASSERT_EQ(recorder.clearErrors(0, true), ExitCode::Ok);
    EXPECT_TRUE(stored(ErrorLevel::Server, 0).empty());

    // After clearing, the same error must be written again as a new row; an index still holding it
    // would turn the add into a refresh of a row that is gone.
    recorder.addError(error);
    EXPECT_EQ(stored(ErrorLevel::Server, 0).size(), 1u);
}

} // namespace
} // namespace ZYN::test
