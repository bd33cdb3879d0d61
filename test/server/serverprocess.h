#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {

// The folders of one user's session for a server started as a child: XDG folders, the temporary root and the
// runtime folder, under a short fresh path (a local socket path must stay short). Removed with the object.
class ServerTree {
    public:
        ServerTree();
        ~ServerTree();
        ServerTree(const ServerTree &) = delete;
        ServerTree &operator=(const ServerTree &) = delete;

        const std::filesystem::path &root() const { return _root; }
        std::filesystem::path dataDir() const { return _root / "data/Zyndro"; }
        std::filesystem::path settingsPath() const { return dataDir() / ".parms.db"; }
        std::filesystem::path runtimeDir() const { return _root / "run/Zyndro"; }
        std::filesystem::path tmpRoot() const { return _root / "tmp"; }
        // The variables that point the server at this tree.
        std::map<std::string, std::string> env() const;
        // Every log file the server wrote, in one text.
        std::string log() const;
        // Hands the whole tree to another user (the tree's parent stays traversable).
        void giveTo(uid_t uid, gid_t gid) const;

    private:
        std::filesystem::path _root;
};

struct ServerRun {
        int exitCode = -1; // -1: killed at the bound, or ended by a signal
        int signal = 0;    // the signal that ended it
        std::string out;
        std::string err;
};

// The server program as a child process in a tree. Optionally inside a private D-Bus session with an unlocked keyring
// seeded with one token, and optionally as another user.
class ServerProcess {
    public:
        struct Options {
                std::vector<std::string> args{"--noClient"};
                // Seeds the session's keyring: key and token record. Without it no Secret Service is started.
                std::optional<std::pair<std::string, std::string>> keyringToken;
                std::optional<uid_t> uid;
                std::map<std::string, std::string> extraEnv;
        };

        ServerProcess(const ServerTree &tree, Options options, const std::string &name);
        ~ServerProcess(); // kills a server still running

        void start();
        // The server's own pid (inside the session when there is one); 0 until known.
        pid_t serverPid() const;
        void signal(int signalNumber) const;
        // Waits for the end within the bound; a run past it is killed (exitCode -1).
        ServerRun wait(int boundSeconds = 60);
        bool running();

        // Starts and waits.
        static ServerRun run(const ServerTree &tree, Options options, const std::string &name, int boundSeconds = 60);

    private:
        std::string programFor(const std::optional<uid_t> &uid) const;

        const ServerTree &_tree;
        Options _options;
        std::filesystem::path _dir;
        pid_t _pid = 0;
        int _status = 0;
        bool _ended = false;
};

// Whether a D-Bus session with a keyring can be made on this machine.
bool secretServiceAvailable();
// Whether the lock file can be taken now (nobody holds it).
bool lockIsFree(const std::filesystem::path &lockFile);

} // namespace ZYN::test
