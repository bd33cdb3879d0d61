// Local changes inside a folder that the drive deletes or replaces by a file: they end in the rescue folder, the user
// is told once, and the sync settles.
#include "e2eharness.h"
#include "libsyncengine/propagation/executor/filerescuer.h"
#include "support/files.h"

#include <gtest/gtest.h>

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
        // A file of the drive that takes the folder's place, with its content ("" when the folder is only gone).
        std::string replacingFile;
        std::string replacingContent;
};

void PrintTo(const RescueCase &c, std::ostream *out) {
    *out << c.name;
}

void replaceRemoteFolderByFile(EndToEndSync &s, const std::string &parent, const std::string &name) {
    const std::string path = parent.empty() ? name : parent + "/" + name;
    s.trashRemote(path);
    s.addRemote(parent, name, false, "the drive's file");
}

const std::vector<RescueCase> &cases() {
    static const std::vector<RescueCase> table = {
            {"new file after a local delete in a folder the drive replaced by a file",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 std::filesystem::remove(s.localRoot() / "alpha2" / pinata / "doc1.txt");
                 localFile(s, "alpha2/" + pinata + "/" + aerger, "made locally");
                 replaceRemoteFolderByFile(s, "alpha2", pinata);
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2", "alpha2/" + pinata},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}},
             "alpha2/" + pinata,
             "the drive's file"},
            {"new file in a folder the drive replaced by a file",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 localFile(s, "alpha2/" + pinata + "/" + aerger, "made locally");
                 replaceRemoteFolderByFile(s, "alpha2", pinata);
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2", "alpha2/" + pinata},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}},
             "alpha2/" + pinata,
             "the drive's file"},
            {"new file after a local delete in a folder the drive deleted",
             [](EndToEndSync &s) { localFile(s, "alpha2/" + pinata + "/doc1.txt", "synced"); },
             [](EndToEndSync &s) {
                 std::filesystem::remove(s.localRoot() / "alpha2" / pinata / "doc1.txt");
                 localFile(s, "alpha2/" + pinata + "/" + aerger, "made locally");
                 s.trashRemote("alpha2/" + pinata);
             },
             {FileRescuer::rescueFolderName, rescued(aerger), "alpha2"},
             {{"alpha2/" + pinata + "/" + aerger, "made locally"}}},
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
             "Note2",
             "the drive's file"},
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
             {{"Note2/alpha", "edited locally, longer"}}},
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
             {{"Note2/alpha", "edited locally, longer"}, {"Note2/gamma", "made locally"}}},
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
    // Checked even when the sync never settles: the end state then shows where the change went.
    EXPECT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::set<std::string> paths;
    for (const auto &[path, state] : local) paths.insert(path);
    EXPECT_EQ(paths, c.expectedPaths) << local;
    if (!c.replacingFile.empty()) EXPECT_EQ(readFile(sync.localRoot() / c.replacingFile), c.replacingContent);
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
