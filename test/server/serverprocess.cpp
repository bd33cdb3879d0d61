/*
 * Runs the server program under test as a child process in a throwaway folder tree. ServerTree
 * makes a temporary root with home, XDG and temp folders and gives their paths as environment
 * variables; it can hand the whole tree to another user. ServerProcess builds the argument and
 * environment lists, forks, redirects output to files in its own folder and execs; with a keyring
 * token it first starts a private session bus with a keyring and stores the token there. The order
 * is start, then signal or running, then wait; run does all three, and the destructor kills a
 * server still running.
 */
#include "serverprocess.h"

#include "platform/process.h"
#include "support/files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

// The parent's environment, copied into the child's before the tree's variables are applied.
extern char **environ;

namespace ZYN::test {

// mkdtemp makes a uniquely named folder; the permissions below then add search rights for group
// and others.
ServerTree::ServerTree() {
    std::string templ = "/tmp/zsv-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a server tree");
    _root = templ;
    // Traversable, so that a server run as another user reaches its own folders below.
    std::filesystem::permissions(_root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                std::filesystem::perms::group_exec);
    // run and tmp are set back to owner-only access after creation.
    for (const char *dir : {"home", "data", "config", "cache", "run", "tmp", "appcache", "systmp"}) std::filesystem::create_directories(_root / dir);
    for (const char *dir : {"run", "tmp"}) std::filesystem::permissions(_root / dir, std::filesystem::perms::owner_all);
}

// The error_code overload keeps the destructor from throwing when removal fails.
ServerTree::~ServerTree() {
    std::error_code ec;
    std::filesystem::remove_all(_root, ec);
}

std::map<std::string, std::string> ServerTree::env() const {
    return {{"HOME", (_root / "home").string()},          {"XDG_DATA_HOME", (_root / "data").string()},
            {"XDG_CONFIG_HOME", (_root / "config").string()}, {"XDG_CACHE_HOME", (_root / "cache").string()},
            {"XDG_RUNTIME_DIR", (_root / "run").string()},    {"ZYNDRO_TMP_PATH", tmpRoot().string()},
            {"ZYNDRO_CACHE_PATH", (_root / "appcache").string()}, {"TMPDIR", (_root / "systmp").string()}};
}

// Joins every .log file under Zyndro-logdir in tmpRoot(); if that folder is missing, ec is set,
// the loop does not run and the result is empty.
std::string ServerTree::log() const {
    std::string text;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(tmpRoot() / "Zyndro-logdir", ec)) {
        if (entry.path().extension() == ".log") text += readFile(entry.path());
    }
    return text;
}

// lchown changes symlinks themselves rather than their targets; failures are ignored entry by
// entry.
void ServerTree::giveTo(uid_t uid, gid_t gid) const {
    (void)::lchown(_root.c_str(), uid, gid);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(_root)) (void)::lchown(entry.path().c_str(), uid, gid);
}

// Both tools must be found in PATH.
bool secretServiceAvailable() {
    return !Process::findInPath("dbus-run-session").empty() && !Process::findInPath("gnome-keyring-daemon").empty();
}

// True when the file cannot be opened or an exclusive non-blocking flock succeeds; closing the
// descriptor releases the lock taken here.
bool lockIsFree(const std::filesystem::path &lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// _dir, root/"proc-<name>", holds this process's stdout, stderr, token and pid files.
ServerProcess::ServerProcess(const ServerTree &tree, Options options, const std::string &name) :
    _tree(tree), _options(std::move(options)), _dir(tree.root() / ("proc-" + name)) {}

// Kills the server first, then the direct child, and reaps the child.
ServerProcess::~ServerProcess() {
    if (_pid > 0 && !_ended) {
        if (const pid_t server = serverPid(); server > 0) ::kill(server, SIGKILL);
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &_status, 0);
    }
}

// Another user may not reach the build tree (a checkout in root's home): the program and the files beside it are
// copied into the tree, which that user owns.
std::string ServerProcess::programFor(const std::optional<uid_t> &uid) const {
    // Without a uid the program runs from where it was built; otherwise it and the .lst files
    // beside it are copied into the tree's bin folder.
    const std::filesystem::path program = ZYN_SERVER_BINARY;
    if (!uid) return program.string();
    const std::filesystem::path bin = _tree.root() / "bin";
    std::filesystem::create_directories(bin);
    for (const auto &entry : std::filesystem::directory_iterator(program.parent_path())) {
        if (entry.path() != program && entry.path().extension() != ".lst") continue;
        std::filesystem::copy_file(entry.path(), bin / entry.path().filename(), std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);
    return (bin / program.filename()).string();
}

void ServerProcess::start() {
    std::filesystem::create_directories(_dir);
    std::vector<std::string> args;
    // The token is written to an owner-only file and fed to the seed program on its input. In the
    // script $1 is the seed program, $2 the key, $3 the token file and $4 the pid file; after
    // shift 4, exec runs the server and its arguments in the shell's own process, so the $$
    // written to the pid file is the server's pid.
    if (_options.keyringToken) {
        const auto tokenFile = _dir / "token";
        {
            std::ofstream(tokenFile, std::ios::binary) << _options.keyringToken->second;
        }
        std::filesystem::permissions(tokenFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Given a password on its input the daemon creates and unlocks a login keyring, so storing never waits for a
        // prompt. The server keeps the shell's pid, written first, so the test can signal the server itself.
        const std::string script = "printf 'throwaway-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                                   " && \"$1\" \"$2\" < \"$3\" && echo $$ > \"$4\" && shift 4 && exec \"$@\"";
        args = {Process::findInPath("dbus-run-session").string(), "--", "sh", "-c", script, "sh", ZYN_SERVER_SEED_BINARY,
                _options.keyringToken->first, tokenFile.string(), (_dir / "pid").string()};
    }
    // Appended after the script's four arguments, so the program and its arguments become "$@"
    // after the shift.
    args.push_back(programFor(_options.uid));
    args.insert(args.end(), _options.args.begin(), _options.args.end());

    std::map<std::string, std::string> env;
    // Later writes win: the inherited environment, then the tree's variables, then extraEnv.
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (const auto eq = text.find('='); eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto &[name, value] : _tree.env()) env[name] = value;
    for (const auto &[name, value] : _options.extraEnv) env[name] = value;
    // A session bus of the machine must not be used: the session is the test's own or none.
    if (!_options.keyringToken) env.erase("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> envText;
    for (const auto &[name, value] : env) envText.push_back(name + "=" + value);

    // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
    std::vector<char *> envp;
    // These pointers point into envText and args, which must not change until execve.
    for (auto &text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (_dir / "stdout").string();
    const std::string err = (_dir / "stderr").string();
    // Copied before fork; in the child, groups and group id are dropped before setuid, since after
    // it they can no longer be changed.
    const std::optional<uid_t> uid = _options.uid;

    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("cannot fork");
    if (_pid == 0) {
        // Setup failures in the child exit with 126; a returning execve exits with 127.
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(126);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        // The child's input is /dev/null; with a keyring token the seed program reads from the
        // token file instead.
        if (nullFd < 0 || ::dup2(nullFd, 0) < 0) ::_exit(126);
        // A test of refused access runs the server as a plain user: root passes every access check.
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

// Without a keyring the direct child is the server; otherwise the pid comes from the file the
// shell writes, and 0 while it is not there yet.
pid_t ServerProcess::serverPid() const {
    if (!_options.keyringToken) return _pid;
    std::ifstream in(_dir / "pid");
    pid_t pid = 0;
    return (in >> pid) ? pid : 0;
}

void ServerProcess::signal(int signalNumber) const {
    if (const pid_t pid = serverPid(); pid > 0) ::kill(pid, signalNumber);
}

// Non-blocking check; once the child is reaped, _status keeps its wait status and later calls
// return false without waiting again.
bool ServerProcess::running() {
    if (_ended) return false;
    const pid_t done = ::waitpid(_pid, &_status, WNOHANG);
    if (done == _pid) _ended = true;
    return !_ended;
}

// Polls every 20 ms, e.g. about 250 times for a 5 second bound. On timeout both processes are
// killed and _status is set to -1, so the result has neither exit code nor signal.
ServerRun ServerProcess::wait(int boundSeconds) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    while (running()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            signal(SIGKILL);
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &_status, 0);
            _ended = true;
            _status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ServerRun result;
    // exitCode is set only for a normal exit and signal only for death by a signal.
    if (_status != -1 && WIFEXITED(_status)) result.exitCode = WEXITSTATUS(_status);
    if (_status != -1 && WIFSIGNALED(_status)) result.signal = WTERMSIG(_status);
    result.out = readFile(_dir / "stdout");
    result.err = readFile(_dir / "stderr");
    return result;
}

// Starts a process and waits for it with the given bound; the process object is destroyed on
// return.
ServerRun ServerProcess::run(const ServerTree &tree, Options options, const std::string &name, int boundSeconds) {
    ServerProcess process(tree, std::move(options), name);
    process.start();
    return process.wait(boundSeconds);
}

} // namespace ZYN::test
