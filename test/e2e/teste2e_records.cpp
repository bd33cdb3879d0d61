// End to end: what the sync records for the user. A run whose trees end equal records no error; a record that the
// user is shown names its own cause.
#include "e2eharness.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "support/files.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>

namespace ZYN::test {
namespace {

std::string describe(const Error &error) {
    return toString(error.exitCode()) + "-" + toString(error.exitCause()) + " " + error.path().string() + " cancel " +
           toString(error.cancelType()) + " conflict " + toString(error.conflictType());
}

// The way editors save: the new content goes to a temporary file that then takes the original's name. The temporary
// file is new, and may get the number of an item deleted just before (the local id the sync knows that item by).
void editorSave(EndToEndSync &sync, const std::string &path, const std::string &content) {
    const SyncPath target = sync.localRoot() / path;
    const SyncPath temporary = target.parent_path() / ".goutputstream-1Q2W3E";
    ASSERT_TRUE(writeFile(temporary, content));
    std::filesystem::rename(temporary, target);
}

using Change = std::function<void(EndToEndSync &)>;

struct ConvergeCase {
        const char *name;
        std::array<int, 3> order; // of the changes below
};

// m.txt moves out of d on the drive; s.txt, beside d, is saved by an editor; d is deleted here. In several orders: a
// local delete before the save frees item numbers that the editor's temporary file may take.
const ConvergeCase convergeCases[] = {
        {"move, save, delete", {0, 1, 2}},
        {"move, delete, save", {0, 2, 1}},
        {"delete, move, save", {2, 0, 1}},
        {"delete, save, move", {2, 1, 0}},
};

TEST(EndToEndRecords, AMoveOutOfAFolderDeletedHereBesideAnEditorSaveRecordsNoError) {
    const std::array<Change, 3> changes = {
            [](EndToEndSync &s) { s.moveRemote("d/m.txt", ""); },
            [](EndToEndSync &s) { editorSave(s, "s.txt", "saved by an editor"); },
            [](EndToEndSync &s) { std::filesystem::remove_all(s.localRoot() / "d"); },
    };
    for (const ConvergeCase &c : convergeCases) {
        SCOPED_TRACE(c.name);
        EndToEndSync sync;
        std::filesystem::create_directories(sync.localRoot() / "d" / "sub");
        localFile(sync, "d/m.txt", "moved");
        localFile(sync, "d/sub/e.txt", "beside");
        localFile(sync, "s.txt", "before");
        sync.start();
        ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";

        EXPECT_TRUE(sync.changeBothSidesAtOnce([&] {
            for (const int change : c.order) changes[change](sync);
        })) << "not one cycle for the changes";
        EXPECT_TRUE(sync.runUntilIdle()) << "the sync of the changes did not settle";

        const TreeState local = sync.localTree();
        const TreeState remote = sync.remoteTree();
        EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
        EXPECT_FALSE(local.contains("d")) << local;
        // The saved content is kept (under s.txt, or under m.txt when the temporary file stood for m.txt moved).
        bool saved = false;
        for (const auto &[path, item] : local) saved |= !item.dir && readFile(sync.localRoot() / path) == "saved by an editor";
        EXPECT_TRUE(saved) << local;
        sync.expectDatabaseMatches(local);
        for (const Error &error : sync.errors()) {
            // A conflict is shown to the user, as it should be (the temporary file may stand for m.txt moved here).
            if (error.conflictType() != ConflictType::None) continue;
            ADD_FAILURE() << "error recorded: " << describe(error);
        }
    }
}

// A local file created in a folder the drive deleted goes to the rescue folder; its record says so, and where.
TEST(EndToEndRecords, ARescueSaysWhereTheItemWent) {
    EndToEndSync sync;
    std::filesystem::create_directory(sync.localRoot() / "d");
    localFile(sync, "d/old.txt");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    EXPECT_TRUE(sync.changeBothSidesAtOnce([&] {
        localFile(sync, "d/new.txt", "made locally");
        sync.trashRemote("d");
    }));
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the changes did not settle";

    const SyncPath rescued = SyncPath(FileRescuer::rescueFolderName) / "new.txt";
    EXPECT_EQ(readFile(sync.localRoot() / rescued), "made locally");
    ASSERT_EQ(sync.errors().size(), 1u);
    const Error &record = sync.errors().front();
    EXPECT_EQ(record.cancelType(), CancelType::FileRescued) << describe(record);
    EXPECT_EQ(record.exitCode(), ExitCode::DataError) << describe(record);
    EXPECT_EQ(record.exitCause(), ExitCause::FileRescued) << describe(record);
    EXPECT_EQ(record.path(), SyncPath("d/new.txt"));
    const SyncPath destination = record.destinationPath();
    EXPECT_TRUE(destination == rescued || destination == sync.localRoot() / rescued) << destination;
}

// Two local names that differ only by normalisation clash: the second one waits out of the sync, and its record names
// the clash.
TEST(EndToEndRecords, ANameClashSaysItIsOne) {
    EndToEndSync sync;
    std::filesystem::create_directory(sync.localRoot() / "d");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    localFile(sync, "d/caf" + nfcE + ".txt", "first");
    ASSERT_TRUE(sync.runUntilIdle()) << "the first name did not settle";
    localFile(sync, "d/caf" + nfdE + ".txt", "second");
    ASSERT_TRUE(sync.runUntilIdle()) << "the clash did not settle";

    // The observer may tell the clash more than once; every record names it.
    ASSERT_FALSE(sync.errors().empty());
    for (const Error &record : sync.errors()) {
        EXPECT_EQ(record.cancelType(), CancelType::TmpBlacklisted) << describe(record);
        EXPECT_EQ(record.exitCode(), ExitCode::DataError) << describe(record);
        EXPECT_EQ(record.exitCause(), ExitCause::NameClash) << describe(record);
        EXPECT_EQ(record.path(), SyncPath("d") / ("caf" + nfdE + ".txt"));
    }
    EXPECT_TRUE(sync.remoteTree().contains("d/caf" + nfcE + ".txt"));
}

} // namespace
} // namespace ZYN::test
