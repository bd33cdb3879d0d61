/*
 * Starts the sync runner as a child process with posix_spawn and collects what it leaves. The
 * child's standard input, output and error are files in the work folder, so its output outlives
 * the process and can be read while it runs. run and runWithSecretService spawn the child and wait
 * for it at once. startWithSecretService keeps the pid in _started, which waitForErr and signal
 * use until finish clears it and waits. The secret-service variants wrap the runner in a private
 * D-Bus session with an unlocked keyring.
 */
#include "runnerprocess.h"

#include "platform/process.h"
#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

// The process's own environment, copied into each child's.
extern char **environ;

namespace ZYN::test {

std::vector<std::string> runnerArgs(const std::filesystem::path &data, const std::filesystem::path &local,
                                    const EmulatorAccount &account, const std::vector<std::string> &mode) {
    // A refresh token of "-" makes the runner read the token from standard input, so it stays out
    // of the command line.
    std::vector<std::string> args{"--data",
                                  data.string(),
                                  "--local",
                                  local.string(),
                                  "--drive-id",
                                  std::to_string(account.driveId),
                                  "--user-id",
                                  std::to_string(account.userId),
                                  "--refresh-token",
                                  "-",
                                  "--remote-folder-id",
                                  std::to_string(account.rootId)};
    args.insert(args.end(), mode.begin(), mode.end());
    return args;
}

bool RunnerProcess::secretServiceAvailable() {
    // Both programs are looked up in PATH, and secretServiceArgv starts the first of them by its
    // full path.
    return !Process::findInPath("dbus-run-session").empty() && !Process::findInPath("gnome-keyring-daemon").empty();
}

RunnerRun RunnerProcess::run(const std::vector<std::string> &args, const std::string &stdinText, int limitSeconds) const {
    std::vector<std::string> argv{_program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, stdinText, limitSeconds);
}

RunnerRun RunnerProcess::runWithSecretService(const std::vector<std::string> &args, const std::string &stdinText,
                                              int limitSeconds) const {
    return runProgram(secretServiceArgv(args), stdinText, limitSeconds);
}

std::vector<std::string> RunnerProcess::secretServiceArgv(const std::vector<std::string> &args) const {
    // Given a password on its input the daemon creates and unlocks a login keyring, so storing never waits for a
    // prompt. Its files go under the test's own data folder.
    const std::string script = "printf 'throwaway-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                               " && exec \"$0\" \"$@\"";
    // sh -c gives the runner's path to the script as $0 and the runner's arguments as $@. exec
    // then replaces the shell with the runner, so the spawned process is dbus-run-session and the
    // runner runs inside it.
    std::vector<std::string> argv{Process::findInPath("dbus-run-session").string(), "--", "sh", "-c", script, _program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void RunnerProcess::startWithSecretService(const std::vector<std::string> &args, const std::string &stdinText) {
    // Overwrites any pid already held, so a previous started run must be finished first.
    _started = spawn(secretServiceArgv(args), stdinText);
}

std::string RunnerProcess::errSoFar() const {
    // Reads the whole file on each call, so it sees whatever the child has written so far.
    return readFile(_workDir / "stderr");
}

bool RunnerProcess::waitForErr(const std::string &text, int limitSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (errSoFar().find(text) != std::string::npos) return true;
        siginfo_t info{};
        // WNOWAIT leaves an ended child unreaped, so finish can still collect its status. A
        // failing waitid, as when there is no such child, also counts as ended.
        if (_started != 0 && (waitid(P_PID, _started, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)) {
            // Ended (or gone): the text may still have come last.
            return errSoFar().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void RunnerProcess::signal(int number) const {
    // Does nothing when no run is started.
    if (_started != 0) (void)kill(_started, number);
}

RunnerRun RunnerProcess::finish(int limitSeconds) {
    const int pid = _started;
    // _started is cleared before waiting, so signal and waitForErr stop using a pid that may be
    // reused once it is reaped.
    _started = 0;
    return wait(pid, limitSeconds);
}

RunnerRun RunnerProcess::runProgram(const std::vector<std::string> &args, const std::string &stdinText, int limitSeconds) const {
    return wait(spawn(args, stdinText), limitSeconds);
}

int RunnerProcess::spawn(const std::vector<std::string> &args, const std::string &stdinText) const {
    std::filesystem::create_directories(_workDir);
    const auto in = _workDir / "stdin";
    const auto out = _workDir / "stdout";
    const auto err = _workDir / "stderr";
    // The stdin file is rewritten for each run, and the child opens it read-only.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << stdinText;

    std::map<std::string, std::string> env;
    // Copies the parent's environment into a sorted map; an entry without "=" is skipped.
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // The overrides from setEnv come after the copy: a value replaces the variable, and nullopt
    // removes it.
    for (const auto &[name, value] : _env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
#ifdef ZYN_TSAN_SUPPRESSIONS
    // The child's reports from inside uninstrumented system libraries are not about our code (see the file).
    if (std::string &options = env["TSAN_OPTIONS"]; options.find("suppressions=") == std::string::npos)
        options += std::string(options.empty() ? "" : ":") + "suppressions=" ZYN_TSAN_SUPPRESSIONS;
#endif
    // envText owns the strings while envp and argv point into them; both pointer lists end with
    // nullptr, as posix_spawn requires.
    std::vector<std::string> envText;
    for (const auto &[name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // Output files are truncated, so each run's files hold only that run.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

RunnerRun RunnerProcess::wait(int pid, int limitSeconds) const {
    const auto out = _workDir / "stdout";
    const auto err = _workDir / "stderr";
    RunnerRun result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // Polls every 20 ms, because a blocking waitpid could not enforce the limit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Past the limit the child is killed and then reaped, and status -1 keeps exitCode at -1.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal is not WIFEXITED, so its exitCode also stays -1.
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

} // namespace ZYN::test
