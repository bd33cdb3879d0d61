/*
 * Tests the remote observer against a running emulator. Each test makes items through admin calls,
 * takes the initial snapshot, changes the drive, then runs one change-detection pass and checks
 * the live snapshot, the cursor and what the fake host was told. SteppedRemoteObserver exposes the
 * protected steps, so a test calls generateInitialSnapshot and then processEvents itself, in that
 * order, instead of through the thread loop. A few tests start the real thread to check stopping,
 * catch-up and back-off. The host collects the errors, blacklisted items and cursor that the
 * assertions read.
 */
#include "fakeobserverhost.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/support/emulator.h"
#include "libsyncengine/support/settingsfixture.h"
#include "libsyncengine/update_detection/file_system_observer/remotefilesystemobserverworker.h"
#include "support/tempdir.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace ZYN::test {

namespace {

using namespace std::chrono_literals;

// Exposes the steps of the observer's thread loop, so that a test can run them one by one.
class SteppedRemoteObserver : public RemoteFileSystemObserverWorker {
    public:
        using RemoteFileSystemObserverWorker::checkForUnsupportedCharacters;
        using RemoteFileSystemObserverWorker::checkRightsAndUpdateItem;
        using RemoteFileSystemObserverWorker::generateInitialSnapshot;
        using RemoteFileSystemObserverWorker::processEvents;
        using RemoteFileSystemObserverWorker::RemoteFileSystemObserverWorker;
        using RemoteFileSystemObserverWorker::setForbiddenBackoff;
        // Clears the initializing state through the protected setter; initialSnapshot calls it
        // only once a first listing has produced a valid snapshot.
        void initialized() { setInitializing(false); }
};

// A sync of the drive's folder "Sync" against the real emulator. Items changed through the emulator's admin
// calls count as changes made on another device.
class RemoteFileSystemObserverWorkerTest : public ::testing::Test {
    protected:
        // Members are built in declaration order, so the emulator runs before the settings fixture
        // that takes it is built. _host already exists, from its default member initializer, when
        // the body sets its drive.
        RemoteFileSystemObserverWorkerTest() : _emulator({"--longpoll-max", "1"}), _settings(_emulator) {
            _host->drive = SettingsFixture::driveDbId;
            // The synced folder "Sync" is a real item under the account root, so items made under
            // the root but outside Sync stand for changes beyond the sync.
            _syncRoot = makeItem(_settings.account().rootId, "Sync", "dir");
            // The database file lives in the temporary folder and is rooted at Sync's remote id;
            // snapshot paths then come out relative to Sync, as the first test checks.
            _syncDb = std::make_shared<SyncDb>((_dir.path() / ".sync.db").string(), "3.8.5", std::to_string(_syncRoot));
            EXPECT_TRUE(_syncDb->init("3.8.5"));
            // The observer shares the host and database with the fixture, and takes the
            // process-wide job manager and template cache.
            _observer = std::make_unique<SteppedRemoteObserver>(_host, _syncDb, SyncJobManager::instance(),
                                                                ExclusionTemplateCache::instance(), "Remote File System Observer",
                                                                "RFSO");
        }
        // The observer goes first, before any member such as the emulator or the database is
        // destroyed.
        ~RemoteFileSystemObserverWorkerTest() override { _observer.reset(); }

        // Creates an item by an admin call and returns the id the emulator gives it. Every file
        // gets the content "bytes", so each is 5 bytes long; the size checks below rely on this.
        int64_t makeItem(int64_t parentId, const std::string &name, const std::string &type) const {
            return _emulator
                    .adminObject("POST", "/admin/items",
                                 "{\"parent_id\":" + std::to_string(parentId) + ",\"name\":\"" + name + "\",\"type\":\"" + type +
                                         "\",\"content\":\"bytes\"}")
                    ->getValue<int64_t>("id");
        }
        // Moves, renames, restores and trashes go through admin calls whose replies are ignored;
        // the observer sees them only on its next processEvents pass.
        void move(int64_t id, int64_t parentId) const {
            (void)_emulator.admin("POST", "/admin/items/" + std::to_string(id) + "/move",
                                  "{\"parent_id\":" + std::to_string(parentId) + "}");
        }
        void rename(int64_t id, const std::string &name) const {
            (void)_emulator.admin("POST", "/admin/items/" + std::to_string(id) + "/rename", "{\"name\":\"" + name + "\"}");
        }
        void restore(int64_t id) const { (void)_emulator.admin("POST", "/admin/items/" + std::to_string(id) + "/restore"); }
        // Writes a database row for the remote id with this name, so the item is one the sync
        // already knows.
        void knowRemote(int64_t remoteId, const SyncName &name) { knowRemoteItem(*_syncDb, std::to_string(remoteId), name); }
        void trash(int64_t id) const { (void)_emulator.admin("DELETE", "/admin/items/" + std::to_string(id)); }

        // A failed ASSERT here returns from this helper only; the calling test goes on and fails
        // at its own checks.
        void initialSnapshot() {
            ASSERT_EQ(_observer->generateInitialSnapshot().code(), ExitCode::Ok);
            ASSERT_TRUE(_observer->liveSnapshot().isValid());
            _observer->initialized();
        }
        // One pass of change detection, as the thread loop runs it.
        void followChanges() { ASSERT_EQ(_observer->processEvents().code(), ExitCode::Ok); }

        SyncPath pathOf(int64_t id) {
            SyncPath path;
            bool ignore = false;
            return _observer->liveSnapshot().path(std::to_string(id), path, ignore) ? path : SyncPath("<none>");
        }
        bool holds(int64_t id) { return _observer->liveSnapshot().exists(std::to_string(id)); }

        Emulator _emulator;
        SettingsFixture _settings;
        TempDir _dir;
        int64_t _syncRoot = 0;
        std::shared_ptr<FakeObserverHost> _host = std::make_shared<FakeObserverHost>();
        std::shared_ptr<SyncDb> _syncDb;
        std::unique_ptr<SteppedRemoteObserver> _observer;
};

} // namespace

TEST_F(RemoteFileSystemObserverWorkerTest, TheInitialSnapshotIsTheSyncedFolderWithItsCursor) {
    const int64_t docs = makeItem(_syncRoot, "Docs", "dir");
    const int64_t report = makeItem(docs, "report.pdf", "file");
    const int64_t deep = makeItem(makeItem(docs, "2026", "dir"), "deep.txt", "file");
    // Made at the account root, beside Sync rather than inside it.
    const int64_t outside = makeItem(_settings.account().rootId, "elsewhere.txt", "file");
    initialSnapshot();

    EXPECT_EQ(pathOf(report), SyncPath("Docs/report.pdf"));
    EXPECT_EQ(pathOf(deep), SyncPath("Docs/2026/deep.txt"));
    EXPECT_FALSE(holds(outside));
    // Sync, Docs, report.pdf, 2026 and deep.txt make 5. The folder's size counts both files,
    // report.pdf directly below it and deep.txt one level deeper: 5 + 5 = 10.
    EXPECT_EQ(_observer->liveSnapshot().nbItems(), 5u);
    EXPECT_EQ(_observer->liveSnapshot().size(std::to_string(docs)), 10) << "two files of 5 bytes";
    // The first listing hands the host a cursor.
    EXPECT_FALSE(_host->cursor.empty());
    EXPECT_FALSE(_observer->isUpdating());
}

TEST_F(RemoteFileSystemObserverWorkerTest, TheLastMoveOfAnItemInAPageDecides) {
    const int64_t outside = makeItem(_settings.account().rootId, "Outside", "dir");
    const int64_t passing = makeItem(outside, "Passing", "dir"); // in, then out again
    (void)makeItem(passing, "p.txt", "file");
    const int64_t returning = makeItem(_syncRoot, "Returning", "dir"); // out, then in again
    const int64_t child = makeItem(returning, "r.txt", "file");
    initialSnapshot();
    ASSERT_TRUE(holds(child));

    // All four moves and the new file happen before a single processEvents pass, so the observer
    // meets each item's moves together, and only each item's final parent counts.
    move(passing, _syncRoot);
    move(passing, outside);
    move(returning, outside);
    move(returning, _syncRoot);
    // Created after Returning came back, so it can reach the snapshot only if the folder counts as
    // inside at the end.
    const int64_t lateChild = makeItem(returning, "late.txt", "file");
    followChanges();

    EXPECT_FALSE(holds(passing)) << "moved in then out: gone";
    EXPECT_TRUE(holds(returning));
    EXPECT_EQ(pathOf(child), SyncPath("Returning/r.txt"));
    EXPECT_EQ(pathOf(lateChild), SyncPath("Returning/late.txt"));
}

TEST_F(RemoteFileSystemObserverWorkerTest, AFolderMovedInFromOutsideArrivesWithItsContent) {
    const int64_t outside = makeItem(_settings.account().rootId, "Outside", "dir");
    const int64_t album = makeItem(outside, "Album", "dir");
    const int64_t photo = makeItem(album, "photo.jpg", "file");
    const int64_t nested = makeItem(makeItem(album, "Raw", "dir"), "raw.cr2", "file");
    initialSnapshot();
    // The snapshot never held Album, so photo.jpg and Raw/raw.cr2 can only arrive through the
    // observer taking in the folder's content along with its one move.
    ASSERT_FALSE(holds(album));

    move(album, _syncRoot);
    followChanges();

    EXPECT_EQ(pathOf(album), SyncPath("Album"));
    EXPECT_EQ(pathOf(photo), SyncPath("Album/photo.jpg"));
    EXPECT_EQ(pathOf(nested), SyncPath("Album/Raw/raw.cr2"));
    EXPECT_FALSE(_observer->isUpdating());
}

TEST_F(RemoteFileSystemObserverWorkerTest, ATrashedFolderLeavesWithEverythingBelowIt) {
    const int64_t folder = makeItem(_syncRoot, "Old", "dir");
    const int64_t inside = makeItem(makeItem(folder, "Sub", "dir"), "x.txt", "file");
    const int64_t kept = makeItem(_syncRoot, "kept.txt", "file");
    initialSnapshot();
    ASSERT_TRUE(holds(inside));

    // Only the folder is trashed; Sub and x.txt must leave with it.
    trash(folder);
    followChanges();

    EXPECT_FALSE(holds(folder));
    // findItem is used rather than holds: the file must be gone from the snapshot entirely.
    EXPECT_FALSE(_observer->liveSnapshot().findItem(std::to_string(inside)));
    EXPECT_TRUE(holds(kept));
}

TEST_F(RemoteFileSystemObserverWorkerTest, ARenamedOrRestoredFolderKeepsOrRegainsItsContent) {
    const int64_t folder = makeItem(_syncRoot, "Projects", "dir");
    const int64_t plan = makeItem(folder, "plan.txt", "file");
    const int64_t bin = makeItem(_syncRoot, "Bin", "dir");
    const int64_t binned = makeItem(bin, "b.txt", "file");
    initialSnapshot();

    // The rename and the trash are seen in the same pass.
    rename(folder, "Projects 2026");
    trash(bin);
    followChanges();
    EXPECT_EQ(pathOf(plan), SyncPath("Projects 2026/plan.txt"));
    EXPECT_FALSE(holds(binned));

    restore(bin); // a folder the snapshot no longer holds: listed with what it holds
    followChanges();
    EXPECT_EQ(pathOf(binned), SyncPath("Bin/b.txt"));
}

TEST_F(RemoteFileSystemObserverWorkerTest, OfTwoItemsNamedAlikeTheOneTheDatabaseKnowsStays) {
    // Names that differ only by Unicode normalisation are distinct for the service but one name locally.
    const int64_t plain = makeItem(_syncRoot, "Plain", "dir");
    const int64_t plainFirst = makeItem(plain, "caf" + nfcE, "file");
    const int64_t plainSecond = makeItem(plain, "caf" + nfdE, "file");
    const int64_t known = makeItem(_syncRoot, "Known", "dir");
    const int64_t knownFirst = makeItem(known, "caf" + nfcE, "file");
    const int64_t knownSecond = makeItem(known, "caf" + nfdE, "file");
    // Only the NFC-named file in Known gets a database row, and that row decides the clash there.
    knowRemote(knownFirst, "caf" + nfcE);
    initialSnapshot();

    // Neither known: the first one listed stays, whichever that is.
    const int64_t plainKept = holds(plainFirst) ? plainFirst : plainSecond;
    const int64_t plainRefused = plainKept == plainFirst ? plainSecond : plainFirst;
    EXPECT_TRUE(holds(plainKept));
    EXPECT_FALSE(holds(plainRefused));
    EXPECT_TRUE(holds(knownFirst)) << "the known one stays";
    EXPECT_FALSE(holds(knownSecond));
    // Copied into a set so the check ignores the order in which the host was told.
    std::set<std::pair<NodeId, SyncPath>> blacklisted(_host->blacklisted.begin(), _host->blacklisted.end());
    // The refused plain file's own name, whichever form it has, makes its expected path.
    const SyncName refusedName = "caf" + (plainRefused == plainFirst ? nfcE : nfdE);
    EXPECT_EQ(blacklisted,
              (std::set<std::pair<NodeId, SyncPath>>{{std::to_string(plainRefused), SyncPath("Plain") / refusedName},
                                                     {std::to_string(knownSecond), SyncPath("Known") / ("caf" + nfdE)}}));
    std::set<NodeId> reported;
    // Each error must be a temporary blacklisting for a name clash, and together the errors must
    // name the same two refused ids.
    for (const auto &error : _host->errors) {
        EXPECT_EQ(error.cancelType(), CancelType::TmpBlacklisted);
        EXPECT_EQ(error.exitCause(), ExitCause::NameClash);
        reported.insert(error.remoteNodeId());
    }
    EXPECT_EQ(reported, (std::set<NodeId>{std::to_string(plainRefused), std::to_string(knownSecond)}));
}

TEST_F(RemoteFileSystemObserverWorkerTest, ExcludedItemsStayOutWithWhatTheyHold) {
    const auto templates = ExclusionTemplateCache::instance();
    ASSERT_TRUE(templates);
    // The second argument, set to true only for Thumbs.db, marks the one template that reports an
    // error, as the check further down expects.
    ASSERT_EQ(templates->update(false,
                                {ExclusionTemplate(".DS_Store", false, false), ExclusionTemplate("$RECYCLE.BIN", false, false),
                                 ExclusionTemplate("Thumbs.db", true, false)}),
              ExitCode::Ok);
    // .DS_Store and $RECYCLE.BIN match templates at the first listing, and the file inside the
    // excluded folder is swept too.
    const int64_t listed = makeItem(_syncRoot, ".DS_Store", "file");
    const int64_t excludedDir = makeItem(_syncRoot, "$RECYCLE.BIN", "dir");
    const int64_t below = makeItem(excludedDir, "kept.txt", "file");
    const int64_t normal = makeItem(_syncRoot, "normal.txt", "file");
    initialSnapshot();
    EXPECT_FALSE(holds(listed));
    EXPECT_FALSE(_observer->liveSnapshot().findItem(std::to_string(below))) << "swept as an orphan";
    EXPECT_TRUE(holds(normal));

    // Created after the first listing, so this exclusion goes through the change pass, which must
    // also leave no orphan behind.
    const int64_t created = makeItem(_syncRoot, "Thumbs.db", "file");
    followChanges();
    EXPECT_FALSE(holds(created));
    EXPECT_TRUE(_observer->liveSnapshot().orphans().empty());
    ASSERT_EQ(_host->errors.size(), 1u) << "only the template that asks for a warning reports";
    EXPECT_EQ(_host->errors[0].cancelType(), CancelType::ExcludedByTemplate);
    EXPECT_EQ(_host->errors[0].exitCause(), ExitCause::ExcludedByTemplate);
    EXPECT_EQ(_host->errors[0].remoteNodeId(), std::to_string(created));
    // The cache is the process-wide instance, so the templates are emptied for later tests.
    ASSERT_EQ(templates->update(false, {}), ExitCode::Ok);
}

TEST_F(RemoteFileSystemObserverWorkerTest, TheRightsCheckTellsAGoneItemFromAFailure) {
    const int64_t file = makeItem(_syncRoot, "shared.txt", "file");
    // The item starts with only its id; the call fills it from the drive's information, including
    // the size of 5.
    SnapshotItem item(std::to_string(file));
    bool hasRights = false;
    ASSERT_EQ(_observer->checkRightsAndUpdateItem(std::to_string(file), hasRights, item).code(), ExitCode::Ok);
    EXPECT_TRUE(hasRights);
    EXPECT_EQ(item.size(), 5) << "taken from the item's information";

    // An id no item was given: a missing item is Ok with no rights, not an error.
    ASSERT_EQ(_observer->checkRightsAndUpdateItem("987654321", hasRights, item).code(), ExitCode::Ok);
    EXPECT_FALSE(hasRights) << "an item the drive does not show";

    // A server error on the information route gives BackError, so a failure is told apart from an
    // item that is gone.
    _emulator.addFault(R"({"route":"file_info","kind":"status","status":500,"code":"internal_error"})");
    EXPECT_EQ(_observer->checkRightsAndUpdateItem(std::to_string(file), hasRights, item).code(), ExitCode::BackError);
}

TEST_F(RemoteFileSystemObserverWorkerTest, NamesThatWouldLeaveTheirFolderAreRefused) {
    // The cases are empty, ".", "..", a path climbing out of its folder, and a name with a zero
    // byte. The length 3 keeps that byte, where a plain literal would end the name at it.
    for (const SyncName &name : {SyncName(), SyncName("."), SyncName(".."), SyncName("a/../../b"), SyncName("x\0y", 3)}) {
        EXPECT_EQ(_observer->checkForUnsupportedCharacters(name, "1", NodeType::File).cause(), ExitCause::InvalidName) << name;
    }
    // Names that only look close to those: three dots, a leading dot, a backslash and a decomposed
    // accent are all accepted.
    for (const SyncName &name : {SyncName("..."), SyncName(".hidden"), SyncName("a\\b"), SyncName("caf" + nfdE)}) {
        EXPECT_EQ(_observer->checkForUnsupportedCharacters(name, "1", NodeType::File).code(), ExitCode::Ok) << name;
    }
}

// A catch-up is served by a listing that begins after it, not by waiting on the long poll; a failed listing
// serves nothing.
TEST_F(RemoteFileSystemObserverWorkerTest, ACatchUpIsServedByTheNextListingThatWorks) {
    // The ticket is taken before any listing, so the initial listing, which starts later, serves
    // it.
    const uint64_t beforeStart = _observer->askCatchUp();
    initialSnapshot();
    EXPECT_TRUE(_observer->caughtUp(beforeStart)) << "the initial listing began after the request";

    const int64_t late = makeItem(_syncRoot, "late.txt", "file");
    // The fault fails one continuation request, so the pass below fails and the ticket stays open;
    // "times":1 lets the next request through.
    _emulator.addFault(R"({"route":"listing_continue","kind":"status","status":500,"times":1})");
    const uint64_t ticket = _observer->askCatchUp();
    EXPECT_NE(_observer->processEvents().code(), ExitCode::Ok);
    EXPECT_FALSE(_observer->caughtUp(ticket));
    EXPECT_FALSE(holds(late));

    // The next pass works and serves the ticket taken before the failure.
    followChanges(); // lists at once: the request stands
    EXPECT_TRUE(_observer->caughtUp(ticket));
    EXPECT_TRUE(holds(late));
}

// The service answers 404 for a folder it no longer has: the sync cannot go on, and must say why.
TEST_F(RemoteFileSystemObserverWorkerTest, AGoneSyncFolderEndsTheObserverWithItsCause) {
    // The sync folder itself is trashed before any listing.
    trash(_syncRoot);
    const ExitInfo result = _observer->generateInitialSnapshot();
    EXPECT_EQ(result.code(), ExitCode::InvalidSync);
    EXPECT_EQ(result.cause(), ExitCause::RemoteSyncDirNotFound);
    EXPECT_FALSE(_observer->liveSnapshot().isValid());
    const auto errors = _host->errorsNow();
    // A single error, at SyncPal level, carries the cause.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().level(), ErrorLevel::SyncPal);
    EXPECT_EQ(errors.front().exitCause(), ExitCause::RemoteSyncDirNotFound);
}

TEST_F(RemoteFileSystemObserverWorkerTest, AStopDuringTheListingLeavesTheSnapshotInvalid) {
    // The full listing is delayed 3 seconds, so the stop after 300 ms lands while it is still in
    // flight. The observer must still exit with Ok and no valid snapshot.
    _emulator.addFault(R"({"route":"listing_full","kind":"latency","latency_ms":3000})");
    _observer->start();
    std::this_thread::sleep_for(300ms);
    _observer->stop();
    _observer->waitForExit();
    EXPECT_EQ(_observer->exitCode(), ExitCode::Ok);
    EXPECT_FALSE(_observer->liveSnapshot().isValid());
}

TEST_F(RemoteFileSystemObserverWorkerTest, ARefusedListingIsReportedOnceAndNotAskedAgainAtOnce) {
    // Continuation requests are refused with a forbidden error; the full listing has no fault.
    _emulator.addFault(R"({"route":"listing_continue","kind":"status","status":400,"code":"forbidden_error"})");
    // A back-off far longer than the test means that any request seen in the 1.5 s window below
    // would break the back-off.
    _observer->setForbiddenBackoff(60s);
    _observer->start();
    // One deadline bounds both waits, so a hang fails the test after about 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!_observer->liveSnapshot().isValid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(_observer->liveSnapshot().isValid());
    // Kept to show that a refused continuation does not move the cursor.
    const std::string cursor = _host->cursor;
    // Changes are waiting, so a long poll would answer at once: only the back-off keeps the observer quiet.
    (void)makeItem(_syncRoot, "new.txt", "file");
    // Polls the host's errors while the observer thread is still running.
    const auto refused = [this] {
        for (const auto &error : _host->errorsNow()) {
            if (error.exitCause() == ExitCause::HttpErrForbidden) return true;
        }
        return false;
    };
    while (!refused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(refused());
    // Requests counted once the refusal is reported; none may follow during the next 1.5 s.
    const int requests = _emulator.requestCount("listing_continue");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(_emulator.requestCount("listing_continue"), requests);

    _observer->stop();
    _observer->waitForExit();
    EXPECT_EQ(_observer->exitCode(), ExitCode::Ok);
    EXPECT_EQ(_host->cursor, cursor);
    // One refusal gives exactly one error, since the back-off keeps the request from being made
    // again.
    EXPECT_EQ(_host->errors.size(), 1u);
}

} // namespace ZYN::test
