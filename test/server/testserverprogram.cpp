// The server program as a session starts it: a child process in a folder tree of its own, the real emulator and a
// real Secret Service where a sync runs.
#include "serverprocess.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/db/db.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/support/emulator.h"
#include "support/files.h"
#include "support/waitfor.h"
#include "version.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sqlite3.h>

namespace ZYN::test {
namespace {

// The key written on the user row and seeded into the session keyring, so the server can find the
// token under it.
constexpr const char *keychainKey = "server-test-key";

// The settings rows of one signed-in user with one drive and a sync per folder, as a sign-in and the additions of
// the syncs leave them; then the file is closed for the server.
void seedSettings(const ServerTree &tree, const EmulatorAccount &account, const std::vector<std::filesystem::path> &syncFolders) {
    std::filesystem::create_directories(tree.dataDir());
    std::filesystem::permissions(tree.dataDir(), std::filesystem::perms::owner_all);
    // The default exclusion list is read beside the program, as the server reads it.
    CommonUtility::setWorkingDirPath(std::filesystem::path(ZYN_SERVER_BINARY).parent_path());
    // Opened with its last flag false, unlike the unit-test fixture; lastOpenError explains a
    // failed open.
    const auto db = ParmsDb::instance(tree.settingsPath(), ZYNDRO_VERSION_STR, false, false);
    ASSERT_TRUE(db) << ParmsDb::lastOpenError();
    ASSERT_TRUE(db->insertUser(User(1, account.userId, keychainKey, "User", "user@example.test", "", nullptr, false)));
    ASSERT_TRUE(db->insertAccount(Account(1, account.accountId, 1, "Account")));
    ASSERT_TRUE(db->insertDrive(Drive(1, account.driveId, 1, "Drive", 0, "", true, true)));
    // Sync ids count from 1 in folder order, and each sync's database is named from the user,
    // account, drive and that id; the test later builds the same name to inspect sync 1.
    int syncDbId = 0;
    for (const auto &folder : syncFolders) {
        ++syncDbId;
        const SyncPath syncDb = tree.dataDir() /
                                (Db::defaultDbFileName(account.userId, account.accountId, account.driveId, syncDbId) + ".db");
        ASSERT_TRUE(db->insertSync(Sync(syncDbId, 1, folder, NodeId(), SyncPath(), std::to_string(account.rootId), false, false,
                                        VirtualFileMode::Off, true, syncDb, false, "", "", 0)));
    }
    // Closes this process's instance before a server child opens the same file.
    ParmsDb::reset();
}

// Error rows of the settings database with this cause, read with plain SQLite while the server runs.
int errorCount(const ServerTree &tree, ExitCause cause) {
    sqlite3 *db = nullptr;
    // Stays -1 when the file cannot be opened or the query fails, so a wait for an exact count
    // keeps waiting.
    int count = -1;
    if (sqlite3_open_v2(tree.settingsPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        // The cause is matched by its integer value in the error table.
        const std::string query = "SELECT COUNT(*) FROM error WHERE exitCause=" + std::to_string(toInt(cause));
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // Finalize and close also run after a failed prepare or open; SQLite accepts null handles
        // for both.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// Replaces the default arguments, so a caller that still wants no client must pass --noClient
// itself.
ServerProcess::Options withArgs(std::vector<std::string> args) {
    ServerProcess::Options options;
    options.args = std::move(args);
    return options;
}

// An account that no service knows: for starts that never reach the service.
EmulatorAccount unknownAccount() {
    EmulatorAccount account;
    account.userId = 7;
    account.driveId = 8;
    account.rootId = 1;
    account.accountId = 9;
    return account;
}

// Whether a server answers on the socket: a file left by a killed one refuses the connection.
bool answers(const std::filesystem::path &socketPath) {
    // A fresh socket for each probe, closed every time. If socket() fails, connect on -1 fails and
    // the result is false.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zeroed last byte stays as the terminator;
    // a longer path would be cut off.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

int nodeCount(const std::filesystem::path &syncDb) {
    sqlite3 *db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(syncDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM node", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

bool serving(const ServerTree &tree) {
    // Only checks that the socket file exists; a killed server leaves it behind, so answers() is
    // needed to tell whether a server is live.
    return std::filesystem::exists(tree.runtimeDir() / "Zyndro.sock");
}

// The stop sequence ran whole and in its order.
void expectOrderlyStop(const ServerTree &tree, const ServerRun &run) {
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // In a sanitizer build the server's own findings end up here.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    const std::string log = tree.log();
    // Each line is searched from where the previous one was found, so a line logged too early is
    // missed. For example, if 'ParmsDb closed' came before 'Vfs(s) stopped', its search starts at
    // the Vfs line and fails.
    size_t at = 0;
    for (const char *line : {"Stop signal received", "AppServer::cleanup", "SyncJobManager stopped", "Syncpal(s) stopped",
                             "Vfs(s) stopped", "ParmsDb closed", "AppServer::cleanup done"}) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "not logged in order: " << line;
        // A missing line leaves the position unchanged, so the lines after it are still checked.
        if (found != std::string::npos) at = found;
    }
    // Nothing left in use: the socket is gone, the lock file stays and is free.
    EXPECT_FALSE(serving(tree));
    EXPECT_TRUE(std::filesystem::exists(tree.runtimeDir() / "Zyndro.lock"));
    EXPECT_TRUE(lockIsFree(tree.runtimeDir() / "Zyndro.lock"));
}

std::string remotePaths(const Emulator &emulator, const EmulatorAccount &account) {
    // Reads the drive's tree from the emulator's admin interface and puts a newline after each
    // path, so a search for '/local.txt\n' only matches a path that ends with that name.
    const auto items = emulator.admin("GET", "/admin/drives/" + std::to_string(account.driveId) + "/tree")
                               .extract<Poco::JSON::Array::Ptr>();
    std::string paths;
    for (std::size_t i = 0; i < items->size(); ++i) paths += items->getObject(static_cast<unsigned int>(i))->getValue<std::string>("path") + "\n";
    return paths;
}

TEST(ServerProgram, SyncsUntilIdleThenStopsInOrderOnSigterm) {
    // The token reaches the server only through a keyring in a private D-Bus session.
    if (!secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    Emulator emulator;
    const EmulatorAccount account = emulator.setupAccount();
    (void)emulator.adminObject("POST", "/admin/items",
                               "{\"parent_id\":" + std::to_string(account.rootId) +
                                       ",\"name\":\"remote.txt\",\"type\":\"file\",\"content\":\"from the service\"}");
    ServerTree tree;
    const auto local = tree.root() / "sync";
    std::filesystem::create_directories(local);
    std::ofstream(local / "local.txt") << "from this computer";
    seedSettings(tree, account, {local});

    ServerProcess::Options options;
    options.keyringToken = std::make_pair(std::string(keychainKey), account.rawToken);
    ServerProcess server(tree, options, "server");
    server.start();
    // Allows up to two minutes for both directions.
    const bool synced = waitFor(
            [&] {
                return std::filesystem::exists(local / "remote.txt") &&
                       remotePaths(emulator, account).find("/local.txt\n") != std::string::npos;
            },
            std::chrono::seconds(120));
    EXPECT_TRUE(synced) << tree.log();
    if (synced) {
        EXPECT_EQ(readFile(local / "remote.txt"), "from the service");
    }

    // SIGTERM asks for the orderly stop that expectOrderlyStop then checks in the log.
    server.signal(SIGTERM);
    expectOrderlyStop(tree, server.wait());

    // Forgetting what the sync knows of its items keeps its root.
    const auto syncDb = tree.dataDir() / (Db::defaultDbFileName(account.userId, account.accountId, account.driveId, 1) + ".db");
    // More than one node means items were recorded besides the root; after --clearSyncNodes
    // exactly one is left.
    EXPECT_GT(nodeCount(syncDb), 1);
    // A one-shot start of its own, run after the server has stopped.
    const ServerRun cleared = ServerProcess::run(tree, withArgs({"--clearSyncNodes"}), "clear");
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(nodeCount(syncDb), 1);
}

TEST(ServerProgram, ASecondStartHandsItsMessageOverAndEndsWithZero) {
    ServerTree tree;
    // The first server, with default options and no client; every later start in the loop finds it
    // running.
    ServerProcess first(tree, {}, "first");
    first.start();
    ASSERT_TRUE(waitFor([&] { return serving(tree); })) << tree.log();

    struct Case {
            std::vector<std::string> args;
            std::string message;
            bool newClientLine;
    };
    // Without options, a second start asks for a new client; --settings and --synthesis send their
    // own message and skip the newClient line.
    const std::vector<Case> cases{{{}, "restartClient", true},
                                  {{"--settings"}, "showSettings", false},
                                  {{"--synthesis"}, "showSynthesis", false}};
    int index = 0;
    for (const auto &c : cases) {
        const ServerRun second = ServerProcess::run(tree, withArgs(c.args), "second" + std::to_string(index++));
        EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("Server already running"), std::string::npos) << second.out;
        EXPECT_EQ(second.out.find("Asking the running server to start a newClient.") != std::string::npos, c.newClientLine)
                << second.out;
        const std::string received = "Message received from another Zyndro process: '" + c.message + "'";
        // The message shows up in the first server's log after the second process has ended, so
        // the test waits for it.
        EXPECT_TRUE(waitFor([&] { return tree.log().find(received) != std::string::npos; })) << c.message;
    }
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    expectOrderlyStop(tree, first.wait());
}

TEST(ServerProgram, AServerKilledHardDoesNotBlockTheNextStart) {
    ServerTree tree;
    {
        ServerProcess killed(tree, {}, "killed");
        killed.start();
        ASSERT_TRUE(waitFor([&] { return serving(tree); })) << tree.log();
        killed.signal(SIGKILL);
        // Ended by SIGKILL, the server ran no cleanup.
        EXPECT_EQ(killed.wait().signal, SIGKILL);
    }
    // The killed server's socket file is still there; its lock went with it.
    ASSERT_TRUE(serving(tree));
    // A refused connection on the stale file and a free lock: the state that the next start must
    // recover from.
    EXPECT_FALSE(answers(tree.runtimeDir() / "Zyndro.sock"));
    EXPECT_TRUE(lockIsFree(tree.runtimeDir() / "Zyndro.lock"));

    ServerProcess next(tree, ServerProcess::Options(), "next");
    next.start();
    // Serving again: the next start replaced the stale socket with its own.
    ASSERT_TRUE(waitFor([&] { return answers(tree.runtimeDir() / "Zyndro.sock"); }))
            << tree.log();
    // A third start reaches the new server through the replaced socket, as the new server's log
    // shows.
    const ServerRun third = ServerProcess::run(tree, withArgs({"--synthesis"}), "third");
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    EXPECT_TRUE(waitFor([&] { return tree.log().find("'showSynthesis'") != std::string::npos; })) << tree.log();
    EXPECT_TRUE(next.running());

    next.signal(SIGTERM);
    expectOrderlyStop(tree, next.wait());
}

TEST(ServerProgram, NestedSyncsAreRefusedWithTheirCause) {
    ServerTree tree;
    const auto outer = tree.root() / "outer";
    // All three syncs are nested: 'outer', 'alias', which resolves into 'outer/inner', and a
    // folder inside the data folder. All three are expected to carry the nesting cause.
    std::filesystem::create_directories(outer / "inner");
    // Beside the outer folder by its name, inside it in truth.
    std::filesystem::create_directory_symlink(outer / "inner", tree.root() / "alias");
    // And one inside the program's own settings folder.
    const auto own = tree.dataDir() / "inside";
    std::filesystem::create_directories(own);
    seedSettings(tree, unknownAccount(), {outer, tree.root() / "alias", own});

    ServerProcess server(tree, {}, "server");
    server.start();
    // errorCount gives -1 while the file cannot be read, so the wait ends only when there are
    // exactly three rows.
    EXPECT_TRUE(waitFor([&] { return errorCount(tree, ExitCause::SyncDirNestingError) == 3; })) << tree.log();
    EXPECT_NE(tree.log().find("Nested syncs - (1) dbId=1"), std::string::npos);

    server.signal(SIGTERM);
    expectOrderlyStop(tree, server.wait());
}

TEST(ServerProgram, AnUnreadableSettingsDatabaseStopsTheStartAndIsLeftAsItWas) {
    ServerTree tree;
    seedSettings(tree, unknownAccount(), {});
    const std::string before = readFile(tree.settingsPath());
    // No permission for anyone, the owner included.
    std::filesystem::permissions(tree.settingsPath(), std::filesystem::perms::none);
    // The names of every entry in the data folder, used to show that the failed start added or
    // removed no file there.
    const auto listing = [&] {
        std::string names;
        for (const auto &entry : std::filesystem::directory_iterator(tree.dataDir())) names += entry.path().filename().string() + "\n";
        return names;
    };
    const std::string filesBefore = listing();
    // As a plain user: root reads any file.
    constexpr uid_t nobody = 65534;
    // The tree is handed to an unprivileged user, so the server, run as that user, is refused by
    // the permissions alone.
    tree.giveTo(nobody, nobody);

    ServerProcess::Options options;
    options.uid = nobody;
    const ServerRun run = ServerProcess::run(tree, options, "unreadable");
    // A failed initialisation ends with 255, and the message names the database file.
    EXPECT_EQ(run.exitCode, 255) << run.out << run.err;
    EXPECT_NE(run.err.find("Zyndro server initialization error: Unable to initialize ParmsDb."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(tree.settingsPath().string()), std::string::npos) << run.err;
    // The file's bytes and the folder's entries are the same as before the start.
    EXPECT_EQ(readFile(tree.settingsPath()), before);
    EXPECT_EQ(listing(), filesBefore);
}

TEST(ServerProgram, ASecondCrashWithinTheWindowStopsTheServerWithAMessage) {
    ServerTree tree;
    seedSettings(tree, unknownAccount(), {});
    // The first start with --crashRecovered stores the restart date and keeps running.
    ServerProcess first(tree, withArgs({"--noClient", "--crashRecovered"}), "first");
    first.start();
    ASSERT_TRUE(waitFor([&] { return tree.log().find("Server crashed once, restarting") != std::string::npos; })) << tree.log();
    first.signal(SIGTERM);
    // The stored date survives this clean stop, so the next crash restart falls inside the window.
    EXPECT_EQ(first.wait().exitCode, 0);

    // Started straight away and still within the window, it quits with exit code 0, a fatal-error
    // message and no socket.
    const ServerRun again = ServerProcess::run(tree, withArgs({"--noClient", "--crashRecovered"}), "again");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("Zyndro application will close due to a fatal error."), std::string::npos) << again.err;
    EXPECT_NE(tree.log().find("Crash loop detected"), std::string::npos);
    EXPECT_FALSE(serving(tree));
}

TEST(ServerProgram, ACrashLeavesAMarkerThatTheNextStartLogsAndRemoves) {
    ServerTree tree;
    {
        ServerProcess::Options options;
        // A sanitizer build would take the signal itself instead of the server's handler.
        for (const char *variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *value = std::getenv(variable);
            options.extraEnv[variable] = std::string(value ? value : "") + (value && *value ? ":" : "") + "handle_segv=0";
        }
        ServerProcess crashed(tree, options, "crashed");
        crashed.start();
        ASSERT_TRUE(waitFor([&] { return serving(tree); })) << tree.log();
        // A segmentation fault signal sent from outside; the process still ends by that signal
        // after the marker is written.
        crashed.signal(SIGSEGV);
        EXPECT_EQ(crashed.wait().signal, SIGSEGV);
    }
    const auto marker = tree.tmpRoot() / "zyndro.crash";
    ASSERT_TRUE(std::filesystem::exists(marker));
    // The marker holds the signal number followed by a newline.
    EXPECT_EQ(readFile(marker), std::to_string(SIGSEGV) + "\n");

    ServerProcess next(tree, ServerProcess::Options(), "next");
    next.start();
    // Both the log line and the marker's removal come after the start returns, so each one is
    // awaited.
    EXPECT_TRUE(waitFor([&] { return tree.log().find("Restarting after a ") != std::string::npos; })) << tree.log();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(marker); }));
    next.signal(SIGTERM);
    expectOrderlyStop(tree, next.wait());
}

TEST(ServerProgram, OneShotOptionsAndUnknownOptions) {
    ServerTree tree;
    // --help wins over --clearSyncNodes: it prints the options and exits with 0.
    const ServerRun help = ServerProcess::run(tree, withArgs({"--help", "--clearSyncNodes"}), "help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--noClient"), std::string::npos) << help.out;
    // A one-shot option runs before anything is opened.
    EXPECT_FALSE(std::filesystem::exists(tree.settingsPath()));

    const ServerRun version = ServerProcess::run(tree, withArgs({"-v"}), "version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find(ZYNDRO_VERSION_STR), std::string::npos) << version.out;

    // An unknown option makes the start fail with a nonzero exit code and an error naming the
    // option, again before any database exists.
    const ServerRun unknown = ServerProcess::run(tree, withArgs({"--noClient", "--frobnicate"}), "unknown");
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("Unrecognized option '--frobnicate'"), std::string::npos) << unknown.err;
    EXPECT_FALSE(std::filesystem::exists(tree.settingsPath()));
}

} // namespace
} // namespace ZYN::test
