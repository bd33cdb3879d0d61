// The runner program as a person or a script starts it: a child process, the real emulator, a real Secret Service.
#include "runnerprocess.h"

#include "libcommon/utility/types.h"
#include "libsyncengine/support/connectproxy.h"
#include "libsyncengine/support/emulator.h"
#include "support/tempdir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

namespace ZYN::test {
namespace {

// Fails the test unless the output has exactly one newline, then parses the whole output as a JSON
// object; the parse throws on anything that is not a JSON object.
Poco::JSON::Object::Ptr jsonLine(const RunnerRun &run) {
    // Exactly one line on standard output, and it is JSON.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    return Poco::JSON::Parser().parse(run.out).extract<Poco::JSON::Object::Ptr>();
}

// Reads the whole file as bytes, so the token search sees every byte; a file that cannot be opened
// gives an empty string.
std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first column of the first row of a query on the runner's settings database, read with plain SQLite.
std::string settingsValue(const std::filesystem::path &dataDir, const std::string &query) {
    sqlite3 *db = nullptr;
    // This marker is returned when the database cannot be opened, the query fails, or it gives no
    // row or a NULL. rowCount's stoi then throws on it instead of reading a count.
    std::string value = "<no value>";
    // Opened read-only, so checking the settings cannot change them.
    if (sqlite3_open_v2((dataDir / ".parms.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        // Both cleanup calls accept a null handle, so they run the same way on every path.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// A statement run on the runner's settings database with plain SQLite; whether it worked.
bool changeSettings(const std::filesystem::path &dataDir, const std::string &statement) {
    sqlite3 *db = nullptr;
    bool done = false;
    if (sqlite3_open_v2((dataDir / ".parms.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        done = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) == 1;
    sqlite3_close(db);
    return done;
}

int rowCount(const std::filesystem::path &dataDir, const std::string &table) {
    // The table name is pasted into the SQL unquoted, so callers pass only fixed table names.
    return std::stoi(settingsValue(dataDir, "SELECT COUNT(*) FROM " + table));
}

// Each test gets its own temporary folder holding the data folder, the local sync folder and the
// runner's own folder. _data and _local are not created in advance, so a test can check that a
// refused run created neither.
class RunnerProgramTest : public testing::Test {
    protected:
        // Arguments for a bounded until-idle run of the given account. The 120 s default leaves
        // room for a real sync, and tests that only check the settings pass a shorter timeout.
        std::vector<std::string> args(const EmulatorAccount &account, const std::string &timeout = "120") const {
            return runnerArgs(_data, _local, account, {"--until-idle", "--timeout", timeout});
        }

        TempDir _dir;
        std::filesystem::path _data = _dir.path() / "data";
        std::filesystem::path _local = _dir.path() / "sync";
        RunnerProcess _runner{_dir.path() / "run"};
};

TEST_F(RunnerProgramTest, ARefusedCommandLineSaysWhyAndTouchesNothing) {
    // A complete command line with no mode but with a --timeout, so it is refused for the missing
    // mode.
    const RunnerRun run = _runner.run({"--data", _data.string(), "--local", _local.string(), "--drive-id", "1", "--user-id", "2",
                                       "--refresh-token", "-", "--timeout", "5"});
    // Exit code 1, with the usage on standard error and a failed JSON line on standard output.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("give exactly one of --until-idle and --watch"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: zyndro_sync_runner"), std::string::npos) << run.err;
    EXPECT_EQ(jsonLine(run)->getValue<std::string>("result"), "failed");
    // The refusal happens before the data folder or the local folder is created.
    EXPECT_FALSE(std::filesystem::exists(_data));
    EXPECT_FALSE(std::filesystem::exists(_local));
}

TEST_F(RunnerProgramTest, ATokenOnTheCommandLineOrInAnOpenFileIsRefused) {
    const auto tokenFile = _dir.path() / "token";
    std::ofstream(tokenFile) << "token-in-an-open-file\n";
    // Mode 0644 makes the file readable by group and others, so the runner refuses it.
    std::filesystem::permissions(tokenFile, std::filesystem::perms(0644));
    const struct {
            std::vector<std::string> source;
            std::string message;
    } cases[] = {
            {{"--refresh-token", "literal-token"}, "use - for standard input or --refresh-token-file F"},
            {{"--refresh-token-file", tokenFile.string()},
             "the token file " + tokenFile.string() + " is open to group or others"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--data", _data.string(), "--local", _local.string(), "--drive-id",
                                      "1",      "--user-id",    "2",       "--until-idle"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        const RunnerRun run = _runner.run(args);
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(jsonLine(run)->getValue<std::string>("result"), "failed");
        // Neither refusal gets as far as creating the data folder.
        EXPECT_FALSE(std::filesystem::exists(_data));
    }
}

TEST_F(RunnerProgramTest, WithoutASecretServiceItSaysHowToStartOneAndKeepsTheTokenNowhere) {
    // Without a session bus address, the child has no Secret Service to hand the token to.
    _runner.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string token = "refresh-token-that-must-stay-secret";
    const RunnerRun run = _runner.run({"--data", _data.string(), "--local", _local.string(), "--drive-id", "1", "--user-id", "2",
                                       "--refresh-token", "-", "--until-idle"},
                                      token + "\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("no Secret Service took the token"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("dbus-run-session"), std::string::npos) << run.err;
    const auto line = jsonLine(run);
    EXPECT_EQ(line->getValue<std::string>("result"), "failed");
    EXPECT_NE(line->getValue<std::string>("reason").find("no Secret Service"), std::string::npos);
    // The settings were prepared up to the user; no sync yet, and the token is in no file of the data folder.
    EXPECT_EQ(rowCount(_data, "user"), 1);
    EXPECT_EQ(rowCount(_data, "sync"), 0);
    // Every regular file under the data folder, the databases included, is searched for the raw
    // token text.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(_data)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readText(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }
}

TEST_F(RunnerProgramTest, ARefusedRefreshTokenEndsTheRunWithTheReason) {
    // These tests need a session bus with a keyring daemon; when those tools are missing they skip
    // instead of failing.
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    (void)emulator.admin("POST", "/admin/tokens/revoke", "{\"user_id\":" + std::to_string(account.userId) + "}");

    // The account's tokens were revoked just above, so the runner's first token request is refused
    // and no sync row is written.
    const RunnerRun run = _runner.runWithSecretService(args(account), account.refreshToken + "\n");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("the login service refused the refresh token"), std::string::npos) << run.err;
    EXPECT_EQ(jsonLine(run)->getValue<std::string>("result"), "failed");
    EXPECT_EQ(rowCount(_data, "sync"), 0);
}

TEST_F(RunnerProgramTest, TheRequestsGoThroughTheProxyOfTheSettings) {
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    (void)emulator.admin("POST", "/admin/tokens/revoke", "{\"user_id\":" + std::to_string(account.userId) + "}");
    // A first run writes the settings; the token request of a second one must go through their proxy.
    (void)_runner.runWithSecretService(args(account), account.refreshToken + "\n");
    // The proxy records the target of each connection made through it.
    ConnectProxy proxy;
    // The proxy settings are written straight into the parameters table created by the first run,
    // with the HTTP proxy type stored as its integer. changeSettings must report exactly one
    // changed row.
    ASSERT_TRUE(changeSettings(_data, "UPDATE parameters SET proxyType=" + std::to_string(toInt(ProxyType::HTTP)) +
                                              ", proxyHostName='127.0.0.1', proxyPort=" + std::to_string(proxy.port()) +
                                              ", proxyNeedsAuth=0"));

    // The token is still revoked, so this run also fails, but only after its token request went
    // through the proxy.
    const RunnerRun run = _runner.runWithSecretService(args(account), account.refreshToken + "\n");
    EXPECT_NE(run.err.find("the login service refused the refresh token"), std::string::npos) << run.err;
    const auto connects = proxy.connects();
    ASSERT_FALSE(connects.empty()) << "the proxy saw no connection";
    // The first connection through the proxy went to the emulator's port on 127.0.0.1.
    EXPECT_EQ(connects.front().target, "127.0.0.1:" + std::to_string(emulator.port()));
}

TEST_F(RunnerProgramTest, AWatchedSyncWhoseTokenIsRevokedSaysSoOnOneLineAndEnds) {
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    // Adds a small file under the account's root; the watched sync downloads it into _local.
    const auto addRemoteFile = [&](const std::string &name) {
        (void)emulator.admin("POST", "/admin/items",
                             "{\"parent_id\":" + std::to_string(account.rootId) + ",\"name\":\"" + name +
                                     "\",\"type\":\"file\",\"content\":\"x\"}");
    };
    addRemoteFile("before.txt");
    // Once the sync runs, the token is revoked; a new remote file makes the sync ask the service again.
    std::thread revoker([&] {
        // Waits up to 1200 × 50 ms = 60 s for the first file to arrive, then revokes the token and
        // adds a second file. If the file never arrives, it revokes anyway, and the check after
        // the run reports the missing file.
        for (int i = 0; i < 1200 && !std::filesystem::exists(_local / "before.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)emulator.admin("POST", "/admin/tokens/revoke", "{\"user_id\":" + std::to_string(account.userId) + "}");
        // The new remote file makes the watching sync call the service again, this time with the
        // revoked token.
        addRemoteFile("after.txt");
    });
    const RunnerRun run =
            _runner.runWithSecretService(runnerArgs(_data, _local, account, {"--watch"}), account.refreshToken + "\n", 90);
    // Joined before any check, so the thread, which uses the emulator and _local by reference,
    // ends before they do.
    revoker.join();

    EXPECT_TRUE(std::filesystem::exists(_local / "before.txt")) << "the sync ran before the revocation";
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // The runner's own lines (the session's bus may add its own).
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
        // Keeps only the lines that start with the runner's prefix; rfind at position 0 tests
        // whether the line starts with it.
        if (line.rfind("zyndro_sync_runner:", 0) == 0) lines.push_back(line);
    }
    // Exactly one runner line: the stop reason is reported once, together with what to do next.
    EXPECT_EQ(lines, std::vector<std::string>{"zyndro_sync_runner: the sync stopped: the service refused the refresh token "
                                              "(revoked or expired); sign in again and give the new token"})
            << run.err;
    // Standard error must not contain the text ExitInfo.
    EXPECT_EQ(run.err.find("ExitInfo"), std::string::npos) << run.err;
}

TEST_F(RunnerProgramTest, AFirstRunPreparesTheSettingsAndLaterRunsReuseThem) {
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    (void)emulator.admin("POST", "/admin/drives",
                         "{\"name\":\"Other drive\",\"user_id\":" + std::to_string(account.userId) + "}");

    std::string syncDbPath;
    // Two identical runs, while the user also has a second drive on the service. The first run
    // creates the settings and the second must find them and add no rows. syncDbPath carries the
    // first run's sync database path into the second run's check.
    for (int run = 0; run < 2; ++run) {
        // Only the settings matter here, whatever the sync does.
        const RunnerRun result = _runner.runWithSecretService(args(account, "3"), account.refreshToken + "\n");
        // A 3 s timeout is enough; the run may time out, but it must not fail on the token or the
        // Secret Service.
        EXPECT_EQ(result.err.find("refresh token"), std::string::npos) << run << ": " << result.err;
        EXPECT_EQ(result.err.find("Secret Service"), std::string::npos) << run << ": " << result.err;
        // Exactly one row in each of these tables after either run.
        for (const char *table : {"user", "account", "drive", "sync"})
            EXPECT_EQ(rowCount(_data, table), 1) << run << " " << table;
        // What the service says of the drive, and the sync's own database beside the settings.
        EXPECT_EQ(settingsValue(_data, "SELECT driveName FROM drive"), "My Drive");
        EXPECT_EQ(settingsValue(_data, "SELECT accountId FROM account"), std::to_string(account.accountId));
        EXPECT_EQ(settingsValue(_data, "SELECT localPath FROM sync"), _local.string());
        const std::string path = settingsValue(_data, "SELECT dbPath FROM sync");
        // The sync's own database sits directly in the data folder.
        EXPECT_EQ(std::filesystem::path(path).parent_path(), _data);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        if (run == 1) {
            // The second run reuses the sync database of the first.
            EXPECT_EQ(path, syncDbPath);
        }
        syncDbPath = path;
        EXPECT_TRUE(std::filesystem::is_directory(_local));
    }

    // A data folder keeps its one sync: another drive is refused, and nothing is added.
    auto other = account;
    // Same user and token, but the next drive id. The data folder already holds a sync for the
    // first drive, so this run is refused.
    other.driveId += 1;
    const RunnerRun refused = _runner.runWithSecretService(args(other), account.refreshToken + "\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("give the same arguments, or another --data"), std::string::npos) << refused.err;
    // The refused run adds no drive row.
    EXPECT_EQ(rowCount(_data, "drive"), 1);
}

} // namespace
} // namespace ZYN::test
