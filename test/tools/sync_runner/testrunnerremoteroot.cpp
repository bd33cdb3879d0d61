// The runner on a drive other than the user's first, and on a remote folder that is gone.
#include "runnerprocess.h"

#include "libsyncengine/support/emulator.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ZYN::test {
namespace {

// Parses the whole standard output as one JSON object, without checking how many lines it has.
Poco::JSON::Object::Ptr reportLine(const RunnerRun &run) {
    return Poco::JSON::Parser().parse(run.out).extract<Poco::JSON::Object::Ptr>();
}

// The file's bytes as a string, or an empty string if the file cannot be opened.
std::string syncedText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunnerRemoteRootTest : public testing::Test {
    protected:
        void SetUp() override {
            // Skips before any account is made if the tools are missing; the emulator member has
            // already been constructed by this point.
            if (!RunnerProcess::secretServiceAvailable())
                GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
            _account = _emulator.setupAccount();
        }

        // A second drive of the same user; the service numbers its items from its own root, id 1.
        EmulatorAccount secondDrive() const {
            // Copies the first account and replaces only the drive id and root id with the new
            // drive's, keeping the user, token and account.
            const auto drive = _emulator.adminObject(
                    "POST", "/admin/drives", "{\"name\":\"Second drive\",\"user_id\":" + std::to_string(_account.userId) + "}");
            EmulatorAccount second = _account;
            second.driveId = drive->getValue<int>("id");
            second.rootId = drive->getValue<int64_t>("root_id");
            return second;
        }

        RunnerRun run(std::vector<std::string> args) const {
            // Appends a 60 s until-idle bound, and the run gives the account's refresh token on
            // standard input.
            for (const std::string extra : {"--until-idle", "--timeout", "60"}) args.push_back(extra);
            return _runner.runWithSecretService(args, _account.refreshToken + "\n");
        }

        TempDir _dir;
        std::filesystem::path _data = _dir.path() / "data";
        std::filesystem::path _local = _dir.path() / "sync";
        RunnerProcess _runner{_dir.path() / "run"};
        Emulator _emulator;
        EmulatorAccount _account;
};

TEST_F(RunnerRemoteRootTest, ASecondDriveSyncsFromItsRootWithoutAFolderId) {
    const EmulatorAccount second = secondDrive();
    // The second drive numbers its items from its own root, so its root id is 1.
    EXPECT_EQ(second.rootId, 1);
    (void)_emulator.admin("POST", "/admin/items",
                          "{\"drive_id\":" + std::to_string(second.driveId) +
                                  ",\"parent_id\":1,\"name\":\"hello.txt\",\"content\":\"from the second drive\"}");

    std::vector<std::string> args = runnerArgs(_data, _local, second, {});
    // The two arguments removed are the --remote-folder-id option and its value, so the drive's
    // root becomes the remote folder.
    args.resize(args.size() - 2); // no --remote-folder-id: the drive's root
    const RunnerRun result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // "idle" means the run ended because the sync went idle, not because the timeout ran out.
    EXPECT_EQ(reportLine(result)->getValue<std::string>("result"), "idle") << result.out;
    EXPECT_EQ(syncedText(_local / "hello.txt"), "from the second drive");
}

TEST_F(RunnerRemoteRootTest, AGoneRemoteFolderEndsTheRunAtOnceWithTheReason) {
    const auto folder =
            _emulator.adminObject("POST", "/admin/items",
                                  "{\"parent_id\":" + std::to_string(_account.rootId) + ",\"name\":\"Synced\",\"type\":\"dir\"}");
    const std::string folderId = folder->getValue<std::string>("id");
    (void)_emulator.admin("DELETE", "/admin/items/" + folderId);

    EmulatorAccount account = _account;
    // The deleted folder's id becomes the account's root, so the runner is given a remote folder
    // that no longer exists.
    account.rootId = std::stoll(folderId);
    const RunnerRun result = run(runnerArgs(_data, _local, account, {}));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("the remote folder of this sync no longer exists"), std::string::npos) << result.err;
    const auto line = reportLine(result);
    // Failed, not timed out: nothing waited for the 60 s.
    EXPECT_EQ(line->getValue<std::string>("result"), "failed") << result.out;
    // The same reason appears on standard error and in the JSON line.
    EXPECT_EQ(line->getValue<std::string>("reason"), "the remote folder of this sync no longer exists");
    // Among the reported errors, at least one must have cause RemoteSyncDirNotFound at level
    // SyncPal; other entries are allowed.
    bool recorded = false;
    const auto errors = line->getArray("errors");
    for (size_t i = 0; i < errors->size(); ++i) {
        const auto error = errors->getObject(static_cast<unsigned>(i));
        recorded = recorded || (error->getValue<std::string>("cause") == "RemoteSyncDirNotFound" &&
                                error->getValue<std::string>("level") == "SyncPal");
    }
    EXPECT_TRUE(recorded) << result.out;
}

} // namespace
} // namespace ZYN::test
