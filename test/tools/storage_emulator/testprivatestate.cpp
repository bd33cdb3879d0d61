// The emulator in a folder other users can reach: its state folder, secret and port file stay its own.
#include "support/spawn.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace ZYN::test::emulator {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a planted link is seen as the link itself; when the path is
// missing, exists is false and st stays zeroed.
struct Lstat {
        bool exists = false;
        struct stat st {};
};

Lstat lstatOf(const fs::path &path) {
    Lstat result;
    result.exists = lstat(path.c_str(), &result.st) == 0;
    return result;
}

// A missing file gives an empty string, so log checks simply fail to match.
std::string readAll(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A serving emulator on plain HTTP in `state`, stopped at the end.
class Serving {
    public:
        // Port 0 lets the emulator pick a free port and write it to the port file; extra options
        // go after the fixed ones, and output goes to log.
        Serving(const fs::path &state, const fs::path &portFile, const fs::path &log, std::vector<std::string> extra = {}) {
            std::vector<std::string> args{
                    ZYN_EMULATOR_BINARY, "serve",           "--state",           state.string(), "--plain-http", "--port", "0",
                    "--port-file",       portFile.string(), "--exit-with-parent"};
            args.insert(args.end(), extra.begin(), extra.end());
            _pid = spawnWithLog(args, log);
        }
        ~Serving() { stop(); }

        // Waits until the port file is a regular file (not a link someone left there), or the emulator ended.
        bool waitForPortFile(const fs::path &portFile) {
            // Up to 400 checks 25 ms apart (about 10 s). An empty file is not enough, and the wait
            // ends early once the process has exited.
            for (int i = 0; i < 400; ++i) {
                const Lstat found = lstatOf(portFile);
                if (found.exists && S_ISREG(found.st.st_mode) && found.st.st_size > 0) return true;
                if (exited()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            return false;
        }
        // The exit status once it ended by itself; -1 while it runs.
        int exitStatus() {
            // Waits up to about 10 s for the process to end by itself; a process still running or
            // killed by a signal gives -1.
            for (int i = 0; i < 400 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return _exited && WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
        }
        void stop() {
            // Does nothing if the process never started or has already been reaped; otherwise
            // sends SIGTERM and blocks until it ends.
            if (_pid <= 0 || exited()) return;
            kill(_pid, SIGTERM);
            waitpid(_pid, &_status, 0);
            _exited = true;
        }

    private:
        bool exited() {
            // Reaps without blocking and records the status once, so later calls never wait on the
            // same pid again.
            if (!_exited && waitpid(_pid, &_status, WNOHANG) == _pid) _exited = true;
            return _exited;
        }

        int _pid = 0;
        int _status = 0;
        bool _exited = false;
};

// What stands at the state folder's name before the start.
struct StateCase {
        const char *name;
        std::function<void(const fs::path &state, const fs::path &scratch)> make;
        // An empty string means the start must succeed; otherwise it is text the log must contain.
        const char *refusalWords; // empty: accepted
};

// Each folder is made with 0700 and then chmod-ed, since chmod sets the exact mode whatever the
// umask removed from mkdir's. The 0755 folder is accepted and must end up 0700.
const StateCase stateCases[] = {
        {"fresh", [](const fs::path &, const fs::path &) {}, ""},
        {"readable by others: taken back",
         [](const fs::path &state, const fs::path &) { mkdir(state.c_str(), 0700), chmod(state.c_str(), 0755); }, ""},
        {"group-writable",
         [](const fs::path &state, const fs::path &) { mkdir(state.c_str(), 0700), chmod(state.c_str(), 0770); },
         "can be written by other users (mode 0770)"},
        {"shared like /tmp",
         [](const fs::path &state, const fs::path &) { mkdir(state.c_str(), 0700), chmod(state.c_str(), 01777); },
         "can be written by other users (mode 1777)"},
        {"owned by another user",
         [](const fs::path &state, const fs::path &) {
             mkdir(state.c_str(), 0700);
             // chown needs root; a failed ASSERT here leaves only this lambda, and the emulator
             // still starts on the 0700 folder.
             ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0) << "only root can give a folder away";
         },
         "belongs to uid 65534"},
        {"link to a private folder",
         [](const fs::path &state, const fs::path &scratch) {
             mkdir((scratch / "elsewhere").c_str(), 0700);
             // state becomes a link to a private folder; the emulator must refuse it rather than
             // follow it.
             fs::create_directory_symlink(scratch / "elsewhere", state);
         },
         "is a symbolic link"},
};

TEST(EmulatorPrivateStateTest, StateFolderThatOthersControlIsRefused) {
    for (const auto &c : stateCases) {
        // Each case gets a fresh temporary folder, so no case sees what another left.
        const TempDir dir;
        const fs::path state = dir.path() / "state";
        const fs::path portFile = dir.path() / "port";
        c.make(state, dir.path());
        Serving emulator(state, portFile, dir.path() / "emulator.log", {"--admin-secret", "s"});
        if (*c.refusalWords == '\0') {
            ASSERT_TRUE(emulator.waitForPortFile(portFile)) << c.name << ": " << readAll(dir.path() / "emulator.log");
            // The 07777 mask keeps the setuid, setgid and sticky bits, so a leftover 01777 would
            // show.
            EXPECT_EQ(lstatOf(state).st.st_mode & 07777, 0700u) << c.name;
            continue;
        }
        EXPECT_EQ(emulator.exitStatus(), 1) << c.name;
        const std::string log = readAll(dir.path() / "emulator.log");
        EXPECT_NE(log.find(c.refusalWords), std::string::npos) << c.name << ": " << log;
        EXPECT_NE(log.find(state.string()), std::string::npos) << c.name << ": " << log;
        // A refused start must create no database, neither at the state path nor in a link's
        // target.
        EXPECT_FALSE(fs::exists(state / "state.db")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "state.db")) << c.name;
    }
}

TEST(EmulatorPrivateStateTest, EverythingItWritesIsPrivate) {
    const TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path portFile = dir.path() / "port";
    // The child inherits the umask at spawn time, so it is set only around the constructor and
    // restored right after.
    const mode_t previous = umask(022); // what a shell gives it
    Serving emulator(state, portFile, dir.path() / "emulator.log");
    umask(previous);
    ASSERT_TRUE(emulator.waitForPortFile(portFile)) << readAll(dir.path() / "emulator.log");

    EXPECT_EQ(lstatOf(portFile).st.st_mode & 07777, 0600u);
    ASSERT_TRUE(fs::exists(state / "admin-secret"));
    ASSERT_TRUE(fs::exists(state / "state.db"));
    // Entries are checked with lstat, so a link inside the state folder shows its own mode,
    // matches neither 0700 nor 0600, and fails.
    for (const auto &entry : fs::recursive_directory_iterator(state)) {
        const Lstat found = lstatOf(entry.path());
        const unsigned expected = S_ISDIR(found.st.st_mode) ? 0700u : 0600u;
        EXPECT_EQ(found.st.st_mode & 07777, expected) << entry.path();
    }
}

// Links planted where the emulator writes are replaced or refused, never written through.
TEST(EmulatorPrivateStateTest, NothingIsWrittenThroughALink) {
    const TempDir dir;
    const fs::path victim = dir.path() / "victim";
    // The victim's content and 0644 mode are the reference that must stay unchanged.
    std::ofstream(victim) << "precious";
    chmod(victim.c_str(), 0644);
    {
        const fs::path state = dir.path() / "state";
        const fs::path portFile = dir.path() / "port";
        // Both the port file and the temporary name next to it point at the victim, yet the port
        // must still end up in a regular file.
        fs::create_symlink(victim, portFile);
        fs::create_symlink(victim, dir.path() / "port.tmp"); // the name a naive writer would use
        Serving emulator(state, portFile, dir.path() / "emulator.log", {"--admin-secret", "s"});
        ASSERT_TRUE(emulator.waitForPortFile(portFile)) << readAll(dir.path() / "emulator.log");
        EXPECT_EQ(readAll(victim), "precious");
        // A positive number shows the port file holds a port.
        EXPECT_GT(std::atoi(readAll(portFile).c_str()), 0);
    }
    {
        const fs::path state = dir.path() / "state2";
        mkdir(state.c_str(), 0700);
        // A link in place of the secret file, in an otherwise private folder with no secret given,
        // must make the start fail with exit status 1 and leave the victim as it was.
        fs::create_symlink(victim, state / "admin-secret");
        Serving emulator(state, dir.path() / "port2", dir.path() / "emulator2.log");
        EXPECT_EQ(emulator.exitStatus(), 1);
        EXPECT_EQ(readAll(victim), "precious");
        EXPECT_EQ(lstatOf(victim).st.st_mode & 07777, 0644u);
    }
}

// The secret from the environment keeps it off the command line; no file is made for it.
TEST(EmulatorPrivateStateTest, AdminSecretFromTheEnvironment) {
    const TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path portFile = dir.path() / "port";
    // Set before the spawn so the child inherits it, and unset right after so later tests start
    // without it.
    setenv("ZYNDRO_EMULATOR_ADMIN_SECRET", "from-the-environment", 1);
    Serving emulator(state, portFile, dir.path() / "emulator.log");
    unsetenv("ZYNDRO_EMULATOR_ADMIN_SECRET");
    ASSERT_TRUE(emulator.waitForPortFile(portFile)) << readAll(dir.path() / "emulator.log");
    EXPECT_FALSE(fs::exists(state / "admin-secret"));
}

// The start-up message says where the admin secret really is, so that a person finds it.
TEST(EmulatorPrivateStateTest, TheStartUpMessageNamesWhereTheSecretIs) {
    const TempDir dir;
    // The two "made" cases share one state folder: the first run creates the secret and says
    // "(made now)", and the second reuses it.
    const struct {
            std::string name;
            const char *environment; // ZYNDRO_EMULATOR_ADMIN_SECRET, or none
            std::vector<std::string> args;
            std::string line;
    } cases[] = {
            {"environment", "secret", {}, "  admin secret from ZYNDRO_EMULATOR_ADMIN_SECRET\n"},
            {"option", nullptr, {"--admin-secret", "s"}, "  admin secret from --admin-secret\n"},
            {"made", nullptr, {}, "  admin secret in " + (dir.path() / "made" / "admin-secret").string() + " (made now)\n"},
            {"made", nullptr, {}, "  admin secret in " + (dir.path() / "made" / "admin-secret").string() + "\n"},
    };
    for (const auto &c : cases) {
        const fs::path state = dir.path() / c.name;
        const fs::path portFile = dir.path() / (c.name + ".port");
        const fs::path log = dir.path() / (c.name + ".log");
        // Removes a port file left by an earlier run of the same name, so the wait sees the new
        // run's file.
        fs::remove(portFile);
        if (c.environment) setenv("ZYNDRO_EMULATOR_ADMIN_SECRET", c.environment, 1);
        Serving emulator(state, portFile, log, c.args);
        unsetenv("ZYNDRO_EMULATOR_ADMIN_SECRET");
        ASSERT_TRUE(emulator.waitForPortFile(portFile)) << readAll(log);
        // Each run is stopped before the next case starts, so two runs never share a state folder.
        emulator.stop();
        EXPECT_NE(readAll(log).find(c.line), std::string::npos) << c.name << ": " << readAll(log);
    }
}

} // namespace
} // namespace ZYN::test::emulator
