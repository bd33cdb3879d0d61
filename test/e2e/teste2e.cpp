#include "e2eharness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

struct Scenario {
        const char *name;
        // The state both sides start from (made on either side, then synced).
        std::function<void(EndToEndSync &)> prepare;
        // The change under test.
        std::function<void(EndToEndSync &)> change;
        // What both trees must hold at the end.
        std::vector<std::string> expectedPaths;
};

void PrintTo(const Scenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> table = {
            {"local file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { localFile(s, "a.txt"); }, {"a.txt"}},
            {"local folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/b.txt");
             },
             {"d", "d/b.txt"}},
            {"remote file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { s.addRemote("", "r.txt", false); }, {"r.txt"}},
            {"remote folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 s.addRemote("", "rd", true);
                 s.addRemote("rd", "in.txt", false);
             },
             {"rd", "rd/in.txt"}},
            {"local file edited",
             [](EndToEndSync &s) { localFile(s, "e.txt", "before"); },
             [](EndToEndSync &s) { localFile(s, "e.txt", "after, longer"); },
             {"e.txt"}},
            {"remote file edited",
             [](EndToEndSync &s) { s.addRemote("", "e.txt", false, "before"); },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("PUT", "/admin/items/" + s.remoteId("e.txt") + "/content",
                                          R"({"content":"after, longer"})");
             },
             {"e.txt"}},
            {"local file renamed",
             [](EndToEndSync &s) { localFile(s, "old.txt"); },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "old.txt", s.localRoot() / "new.txt"); },
             {"new.txt"}},
            {"remote file renamed",
             [](EndToEndSync &s) { s.addRemote("", "old.txt", false); },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("POST", "/admin/items/" + s.remoteId("old.txt") + "/rename", R"({"name":"new.txt"})");
             },
             {"new.txt"}},
            {"local file moved",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "to");
                 localFile(s, "m.txt");
             },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "to" / "m.txt"); },
             {"to", "to/m.txt"}},
            {"remote file moved",
             [](EndToEndSync &s) {
                 s.addRemote("", "to", true);
                 s.addRemote("", "m.txt", false);
             },
             [](EndToEndSync &s) {
                 (void)s.emulator().admin("POST", "/admin/items/" + s.remoteId("m.txt") + "/move",
                                          "{\"parent_id\":" + s.remoteId("to") + "}");
             },
             {"to", "to/m.txt"}},
            {"local file deleted",
             [](EndToEndSync &s) {
                 localFile(s, "gone.txt");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove(s.localRoot() / "gone.txt"); }, {"kept.txt"}},
            {"local folder deleted",
             [](EndToEndSync &s) {
                 std::filesystem::create_directories(s.localRoot() / "d" / "sub");
                 localFile(s, "d/a.txt");
                 localFile(s, "d/sub/b.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove_all(s.localRoot() / "d"); }, {}},
            {"remote file deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "gone.txt", false);
                 s.addRemote("", "kept.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("gone.txt"); }, {"kept.txt"}},
            {"remote folder deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "d", true);
                 s.addRemote("d", "sub", true);
                 s.addRemote("d", "a.txt", false);
                 s.addRemote("d/sub", "b.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("d"); }, {}},
    };
    return table;
}

class EndToEnd : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndToEnd, BothSidesConverge) {
    const Scenario &scenario = GetParam();
    EndToEndSync sync;
    scenario.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    scenario.change(sync);
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::vector<std::string> paths;
    for (const auto &[path, state] : local) paths.push_back(path);
    EXPECT_EQ(paths, scenario.expectedPaths) << local;
    sync.expectDatabaseMatches(local);
    for (const Error &error : sync.errors())
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << static_cast<int>(error.exitCode()) << " "
                      << static_cast<int>(error.exitCause()) << " " << error.path();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEnd, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
} // namespace ZYN::test
