// Local changes inside a folder that the drive deletes or replaces by a file: they end in the rescue folder, the user
// is told once, and the sync settles.
#include "e2eharness.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

const std::string pinata = "pi\xC3\xB1" "ata3";     // "piñata3", composed
const std::string aerger = "\xC3\x84" "rger5.txt"; // "Ärger5.txt", composed

std::string rescued(const std::string &name) {
    return std::string(FileRescuer::rescueFolderName) + "/" + name;
}

struct RescueCase {
        using Step = std::function<void(EndToEndSync &)>;
        const char *name;
        Step prepare; // made on either side, then synced
        Step change;  // both sides in one cycle
        std::set<std::string> expectedPaths;
        // Local path before the change -> content that must be found in the rescue folder under the same name.
        std::vector<std::pair<std::string, std::string>> rescuedFiles;
        // The drive's file that takes the folder's place ("" when the folder is only gone).
        std::string replacingFile;
};

const std::string drivesFile = "the drive's file";

void PrintTo(const RescueCase &c, std::ostream *out) {
    *out << c.name;
}

// Deletes the local file and writes a new one in the same folder on the inode number the deleted file had, as a file
// system that hands out the lowest free number does when nothing else comes first: the free numbers below it are taken
// by hidden fillers meanwhile, removed at the end. Skips the test when the number never comes back (a file system that
// does not reuse numbers cannot meet the case).
void replaceOnSameInode(EndToEndSync &s, const std::string &deleted, const std::string &created, const std::string &content) {
    const SyncPath oldPath = s.localRoot() / deleted;
    const SyncPath newPath = s.localRoot() / created;
    struct statx born {};
    ASSERT_EQ(::statx(AT_FDCWD, oldPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &born), 0);
    const ino_t freed = born.stx_ino;
    // The sync keeps birth times to the second: the new file is born in a later one, as one made by hand would be, so
    // that the sync can tell it from the deleted file (born in the same second, it looks like that file, renamed and
    // edited: another row covers that).
    if (born.stx_mask & STATX_BTIME) {
        ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > static_cast<std::time_t>(born.stx_btime.tv_sec); }));
    }
    std::filesystem::remove(oldPath);
    struct stat status {};
    std::vector<SyncPath> fillers;
    bool reused = false;
    for (int attempt = 0; attempt < 20000; ++attempt) {
        if (!writeFile(newPath, content) || ::lstat(newPath.c_str(), &status) != 0) break;
        reused = status.st_ino == freed;
        if (reused) break;
        fillers.push_back(newPath.parent_path() / (".filler" + std::to_string(attempt)));
        std::filesystem::rename(newPath, fillers.back());
    }
    for (const SyncPath &filler : fillers) std::filesystem::remove(filler);
    if (!reused) GTEST_SKIP() << "this file system does not give a freed inode number again";
}

void replaceRemoteFolderByFile(EndToEndSync &s, const std::string &parent, const std::string &name) {
    const std::string path = parent.empty() ? name : parent + "/" + name;
    s.trashRemote(path);
    s.addRemote(parent, name, false, drivesFile);
}

const std::vector<RescueCase> &cases() {
    static const std::vector<RescueCase> table = {
            {"new file after a local delete in a folder the drive replaced by a file",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 replaceRemoteFolderByFile(s, "alpha2", pinata);
                 // Last: a skip leaves the rest of the change undone.
                 replaceOnSameInode(s, "alpha2/" + pinata + "/doc1.txt", "alpha2/" + pinata + "/" + aerger, "made locally");
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2", "alpha2/" + pinata},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}},
             "alpha2/" + pinata},
            {"edited file renamed in a folder the drive replaced by a file",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 const SyncPath folder = s.localRoot() / "alpha2" / pinata;
                 std::filesystem::rename(folder / "doc1.txt", folder / aerger);
                 localFile(s, "alpha2/" + pinata + "/" + aerger, "edited locally");
                 replaceRemoteFolderByFile(s, "alpha2", pinata);
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2", "alpha2/" + pinata},
             {{"alpha2/" + pinata + "/" + aerger, "edited locally"}},
             "alpha2/" + pinata},
            {"new file in a folder the drive replaced by a file",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 localFile(s, "alpha2/" + pinata + "/" + aerger, "made locally");
                 replaceRemoteFolderByFile(s, "alpha2", pinata);
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2", "alpha2/" + pinata},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}},
             "alpha2/" + pinata},
            {"new file after a local delete in a folder the drive deleted",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 s.trashRemote("alpha2/" + pinata);
                 // Last: a skip leaves the rest of the change undone.
                 replaceOnSameInode(s, "alpha2/" + pinata + "/doc1.txt", "alpha2/" + pinata + "/" + aerger, "made locally");
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2"},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}},
             ""},
            {"edit in a folder the drive replaced by a file",
             [](EndToEndSync &s) {
                 s.addRemote("", "Note2", true);
                 s.addRemote("Note2", "alpha", false, "before");
             },
             [](EndToEndSync &s) {
                 localFile(s, "Note2/alpha", "edited locally, longer");
                 replaceRemoteFolderByFile(s, "", "Note2");
             },
             {FileRescuer::rescueFolderName, rescued("alpha"), "Note2"},
             {{"Note2/alpha", "edited locally, longer"}},
             "Note2"},
            {"edit in a folder the drive deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "Note2", true);
                 s.addRemote("Note2", "alpha", false, "before");
             },
             [](EndToEndSync &s) {
                 localFile(s, "Note2/alpha", "edited locally, longer");
                 s.trashRemote("Note2");
             },
             {FileRescuer::rescueFolderName, rescued("alpha")},
             {{"Note2/alpha", "edited locally, longer"}},
             ""},
            {"edit and a new file in a folder the drive deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "Note2", true);
                 s.addRemote("Note2", "alpha", false, "before");
                 s.addRemote("Note2", "beta", false, "unchanged");
             },
             [](EndToEndSync &s) {
                 localFile(s, "Note2/alpha", "edited locally, longer");
                 localFile(s, "Note2/gamma", "made locally");
                 s.trashRemote("Note2");
             },
             {FileRescuer::rescueFolderName, rescued("alpha"), rescued("gamma")},
             {{"Note2/alpha", "edited locally, longer"}, {"Note2/gamma", "made locally"}},
             ""},
    };
    return table;
}

class EndToEndRescue : public ::testing::TestWithParam<RescueCase> {};

TEST_P(EndToEndRescue, LocalChangesEndInTheRescueFolderAndTheSyncSettles) {
    const RescueCase &c = GetParam();
    EndToEndSync sync;
    c.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    EXPECT_TRUE(sync.changeBothSidesAtOnce([&] { c.change(sync); })) << "not one cycle for both changes";
    if (IsSkipped()) return;
    // Checked even when the sync never settles: the end state then shows where the change went.
    EXPECT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::set<std::string> paths;
    for (const auto &[path, state] : local) paths.insert(path);
    EXPECT_EQ(paths, c.expectedPaths) << local;
    if (!c.replacingFile.empty()) {
        EXPECT_EQ(readFile(sync.localRoot() / c.replacingFile), drivesFile);
    }
    sync.expectDatabaseMatches(local);

    // Each rescued item is reported once, at the place the user left it; nothing else is an error.
    std::multiset<std::string> reported;
    for (const Error &error : sync.errors()) {
        if (error.cancelType() == CancelType::FileRescued) {
            reported.insert(error.path().generic_string());
            continue;
        }
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << toString(error.exitCode()) << " "
                      << toString(error.exitCause()) << " " << error.path();
    }
    std::multiset<std::string> expectedReports;
    for (const auto &[path, content] : c.rescuedFiles) {
        expectedReports.insert(path);
        const std::string name = std::filesystem::path(path).filename().string();
        EXPECT_EQ(readFile(sync.localRoot() / rescued(name)), content) << name;
    }
    EXPECT_EQ(reported, expectedReports) << "the rescues reported";
}

INSTANTIATE_TEST_SUITE_P(Rescue, EndToEndRescue, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RescueCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
} // namespace ZYN::test
