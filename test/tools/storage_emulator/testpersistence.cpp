/*
 * Checks that emulator state stays on disk across a stop and a start. The kept state covers
 * tokens, file contents, listing cursors, offline changes made with the binary's admin command,
 * and each folder's set of taken names. runAdminCli runs the binary's admin subcommand on the
 * stopped emulator's state folder and returns its exit code.
 */
#include "emulatorharness.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace ZYN::test::emulator {
namespace {

// argv points into args, which stays alive until the child is waited for. posix_spawn does not
// search PATH, so ZYN_EMULATOR_BINARY is used as a path.
int runAdminCli(const EmulatorProcess &emulator, const std::string &method, const std::string &path, const std::string &json) {
    std::vector<std::string> args{ZYN_EMULATOR_BINARY, "admin", "--state", emulator.stateDir().string(), method, path, json};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null, so the command's output stays out of the test
    // log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns the exit code, or -1 when the child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmulatorPersistenceTest, StateSurvivesARestart) {
    EmulatorProcess emulator;
    emulator.start();
    const Account account = setupAccount(emulator);
    const int64_t dir = makeItem(emulator, account.rootId, "Kept", true);
    const int64_t file = makeItem(emulator, dir, "kept.txt", false, "still here");
    const auto listing =
            emulator.call({"POST", drivePath(account, "/files/listing/full?directory_id=" + std::to_string(account.rootId)), "",
                           "application/json", account.accessToken});
    // The cursor is taken before the stop, so the offline rename must show up as the only change
    // after it.
    const std::string cursor = listing.headers.at("x-zyndro-cursor");
    // The server is stopped first, so the command line works on the state folder while no server
    // runs on it.
    emulator.stop();

    // Changes made offline through the command line are history like any other.
    ASSERT_EQ(runAdminCli(emulator, "POST", "/admin/items/" + std::to_string(file) + "/rename", R"({"name":"renamed.txt"})"), 0);
    emulator.start();

    const auto download = emulator.call({"GET", drivePath(account, "/files/" + std::to_string(file) + "/download"), "",
                                         "application/json", account.accessToken});
    EXPECT_EQ(download.status, 200) << "the token outlives the restart";
    EXPECT_EQ(download.body, "still here");
    const auto next = emulator.call({"POST", drivePath(account, "/files/listing/continue?cursor=" + cursor), "",
                                     "application/json", account.accessToken});
    ASSERT_EQ(next.status, 200) << next.body;
    const auto actions = next.json()->getObject("data")->getArray("actions");
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("action"), "file_rename");
    EXPECT_EQ(actions->getObject(0)->getValue<std::string>("destination"), "/Kept/renamed.txt");
}

// A folder knows at once which of its names are taken; every change and a restart must keep that right.
TEST(EmulatorPersistenceTest, NamesAreTakenAndFreedByEveryChangeAndAfterARestart) {
    EmulatorProcess emulator;
    emulator.start();
    const Account account = setupAccount(emulator);
    const int64_t root = account.rootId;
    const int64_t docs = makeItem(emulator, root, "Docs", true);
    // Sends the admin secret header and no token, and returns the whole reply, so error codes can
    // be checked.
    const auto adminCall = [&](const std::string &method, const std::string &path, const std::string &json) {
        return emulator.call({method, path, json, "application/json", "", {{"X-Admin-Secret", emulator.adminSecret()}}});
    };
    // The error code of creating a file, empty when it was made; ids of made files go to made.
    std::vector<int64_t> made;
    // Returns the error code of a refused create, or an empty string on success; made ids go to
    // made in order.
    const auto create = [&](int64_t parent, const std::string &name) -> std::string {
        const auto reply = adminCall("POST", "/admin/items",
                                     "{\"parent_id\":" + std::to_string(parent) + ",\"name\":" + quoteJson(name) + "}");
        if (reply.status != 200) return reply.errorCode();
        made.push_back(reply.json()->getObject("data")->getValue<int64_t>("id"));
        return {};
    };
    const std::string taken = "destination_already_exists";
    const auto item = [](int64_t id) { return "/admin/items/" + std::to_string(id); };

    // "a" is made as first and then refused again; renaming first to b frees "a" for second;
    // trashing second frees it again; restoring second is refused because a third "a" now holds
    // the name.
    ASSERT_EQ(create(root, "a"), "");
    const int64_t first = made.back();
    EXPECT_EQ(create(root, "a"), taken);
    EXPECT_EQ(adminCall("POST", item(first) + "/rename", R"({"name":"b"})").status, 200);
    ASSERT_EQ(create(root, "a"), "") << "a rename frees the old name";
    const int64_t second = made.back();
    EXPECT_EQ(adminCall("DELETE", item(second), "").status, 200);
    ASSERT_EQ(create(root, "a"), "") << "the trash frees a name";
    EXPECT_EQ(adminCall("POST", item(second) + "/restore", "").errorCode(), taken);
    // Moving first (named b) into Docs frees "b" in root and takes it in Docs.
    EXPECT_EQ(adminCall("POST", item(first) + "/move", "{\"parent_id\":" + std::to_string(docs) + "}").status, 200);
    EXPECT_EQ(create(root, "b"), "") << "a move frees the name where it left";
    EXPECT_EQ(create(docs, "b"), taken) << "and takes it where it arrived";

    // After the restart, Docs holds b (first), and root holds a (the third one) and the b made
    // just above, so only Docs/a is free.
    emulator.stop();
    emulator.start();
    EXPECT_EQ(create(docs, "b"), taken);
    EXPECT_EQ(create(root, "a"), taken);
    EXPECT_EQ(create(docs, "a"), "");
    const auto found = emulator.adminObject("GET", "/admin/drives/" + std::to_string(account.driveId) + "/resolve?path=/Docs/b");
    // Resolving /Docs/b after the restart must still find the first file.
    EXPECT_EQ(found->getValue<int64_t>("id"), first);
}

} // namespace
} // namespace ZYN::test::emulator
